#!/usr/bin/env python3
"""Whole-agent checks of connection updates on the real kernel: flows that
move data at a steady rate for 35 s, with updates every 10 s, must give
interim records of about rate x 10 s each whose bytes, with the close's, add
up exactly to the close's totals and to nftables counters on each flow, in
each direction (TCP, UDP and TCP over IPv6 at once); with aggregation on and
a 10 s window every window inside the transfer carries its share; without
byte accounting the agent warns and sends no update.

Usage: updates_e2e.py <path to tnw-ferrowatch> <case>
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_bed import B_ADDR, Bed, read_events, sh, wait_for, write_config, StartedAgent  # noqa: E402

BINARY = ""
A6, B6 = "2001:db8::1", "2001:db8::2"
SECONDS = 35
PERIOD = 10
# Bytes per second of payload each way, per flow.
UP, DOWN = 60000, 15000

# (name, family, transport, server address, port)
FLOWS = [("tcp4", "4", "tcp", B_ADDR, 5001), ("udp4", "4", "udp", B_ADDR, 5002),
         ("tcp6", "6", "tcp", B6, 5003)]

SERVER = r"""
import socket, sys, threading
def tcp(fam, addr, port, down, up):
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port)); s.listen(1)
    c, _ = s.accept()
    owed = 0
    while True:
        b = c.recv(65536)
        if not b: break
        owed += len(b) * down // up
        if owed >= 1000:
            c.sendall(b"d" * owed); owed = 0
    c.close()
def udp(fam, addr, port, down, up):
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.bind((addr, port))
    while True:
        b, peer = s.recvfrom(65536)
        if b == b"end": break
        s.sendto(b"d" * (len(b) * down // up), peer)
up, down = int(sys.argv[1]), int(sys.argv[2])
ts = []
for flow in sys.argv[3:]:
    kind, fam, addr, port = flow.split(",")
    fam = socket.AF_INET6 if fam == "6" else socket.AF_INET
    f = tcp if kind == "tcp" else udp
    ts.append(threading.Thread(target=f, args=(fam, addr, int(port), down, up)))
for t in ts: t.start()
print("ready", flush=True)
for t in ts: t.join()
"""

CLIENT = r"""
import socket, sys, threading, time
def run(kind, fam, addr, port, up, seconds):
    t = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(fam, t)
    s.connect((addr, port))
    if kind == "tcp":
        threading.Thread(target=lambda: [None for _ in iter(lambda: s.recv(65536), b"")],
                         daemon=True).start()
    else:
        s.settimeout(0.2)
    t0 = time.monotonic(); sent = 0
    while True:
        el = time.monotonic() - t0
        if el >= seconds: break
        want = int(up * el) - sent
        if want >= 1000:
            if kind == "tcp":
                s.sendall(b"u" * want)
            else:
                s.send(b"u" * min(want, 1400))
                want = min(want, 1400)
                try: s.recv(65536)
                except socket.timeout: pass
            sent += want
        time.sleep(0.01)
    time.sleep(0.5)
    if kind == "udp":
        s.send(b"end")
    else:
        s.shutdown(socket.SHUT_WR)
        time.sleep(0.5)
    s.close()
up, seconds = int(sys.argv[1]), float(sys.argv[2])
ts = []
for flow in sys.argv[3:]:
    kind, fam, addr, port = flow.split(",")
    fam = socket.AF_INET6 if fam == "6" else socket.AF_INET
    ts.append(threading.Thread(target=run, args=(kind, fam, addr, int(port), up, seconds)))
for t in ts: t.start()
for t in ts: t.join()
"""


def config(bed, aggregate, window=30):
    return f"""host_name: e2e-host
capture:
  flows:
    protocols: [tcp, udp]
    update_seconds: {PERIOD}
  dns:
    enabled: false
aggregate:
  enabled: {str(aggregate).lower()}
  window_seconds: {window}
  detail_new_destinations: false
output:
  mode: stdout
  batch_seconds: 1
  spool_dir: {bed.path("spool")}
limits:
  max_events_per_sec: 0
heartbeat_seconds: 3600
"""


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def Agent(bed, text):
    return StartedAgent(bed, BINARY, text)


def prepare(bed):
    for ns, addr in ((bed.ns_a, A6), (bed.ns_b, B6)):
        sh("ip", "-n", ns, "addr", "add", addr + "/64", "dev", "eth0", "nodad")
    rules = "table inet fwc {\n"
    for name, _, l4, _, port in FLOWS:
        rules += f" counter {name}_up {{}}\n counter {name}_down {{}}\n"
    rules += " chain o { type filter hook output priority 0;\n"
    for name, _, l4, _, port in FLOWS:
        rules += f"  {l4} dport {port} counter name {name}_up\n"
    rules += " }\n chain i { type filter hook input priority 0;\n"
    for name, _, l4, _, port in FLOWS:
        rules += f"  {l4} sport {port} counter name {name}_down\n"
    rules += " }\n}\n"
    sh("ip", "netns", "exec", bed.ns_a, "nft", "-f", "-", input=rules)


def nft_bytes(bed, name):
    out = bed.run_a("nft", "list", "counter", "inet", "fwc", name).stdout
    return int(out.split("bytes ")[1].split()[0])


def transfer(bed):
    specs = [f"{l4},{fam},{addr},{port}" for _, fam, l4, addr, port in FLOWS]
    srv = bed.spawn_b(["python3", "-c", SERVER, str(UP), str(DOWN)] + specs,
                      stdout=subprocess.PIPE, text=True)
    check(srv.stdout.readline().strip() == "ready", "server did not start")
    t0 = time.monotonic()
    cli = bed.spawn_a(["python3", "-c", CLIENT, str(UP), str(SECONDS)] + specs)
    cli.wait(timeout=SECONDS + 30)
    srv.wait(timeout=10)
    time.sleep(0.3)
    bed.flush_conntrack()
    return t0


def by_flow(events):
    out = {}
    for name, _, l4, addr, port in FLOWS:
        out[name] = [e for e in events if e.get("ip_dst_address") == addr and
                     e.get("ip_dst_port") == port and e.get("network_protocol") == l4.upper()]
    return out


def case_events():
    with Bed("upe") as bed:
        prepare(bed)
        agent = Agent(bed, config(bed, aggregate=False))
        transfer(bed)
        wait_for(lambda: all(any(e["operation"] == "network-connection-close" for e in evs)
                             for evs in by_flow(agent.events()).values()), 10, "no close events")
        events = agent.stop()
        figures = []
        for name, evs in by_flow(events).items():
            ups = [e for e in evs if e["operation"] == "network-connection-update"]
            close = [e for e in evs if e["operation"] == "network-connection-close"]
            check(len(close) == 1, f"{name}: closes {close}")
            close = close[0]
            check(len(ups) >= 3, f"{name}: {len(ups)} updates")
            # The first covers the transfer's start to the first read; the
            # others a whole period each.
            rate = None
            for u in ups[1:]:
                want_out = UP * PERIOD
                got = u["network_output_bytes"]
                check(abs(got - want_out) <= 0.25 * want_out,
                      f"{name}: update with {got} output bytes, want about {want_out}")
                check(u["event_duration_ms"] > 0, f"{name}: no age in {u}")
            sum_in = sum(e.get("network_input_bytes", 0) for e in ups + [close])
            sum_out = sum(e.get("network_output_bytes", 0) for e in ups + [close])
            check(sum_in == close["network_total_input_bytes"],
                  f"{name}: input {sum_in} != total {close['network_total_input_bytes']}")
            check(sum_out == close["network_total_output_bytes"],
                  f"{name}: output {sum_out} != total {close['network_total_output_bytes']}")
            nft_up, nft_down = nft_bytes(bed, name + "_up"), nft_bytes(bed, name + "_down")
            check(sum_out == nft_up, f"{name}: output {sum_out} != nftables {nft_up}")
            check(sum_in == nft_down, f"{name}: input {sum_in} != nftables {nft_down}")
            figures.append(f"{name}: {len(ups)} updates, output per period "
                           f"{[u['network_output_bytes'] for u in ups]}, totals {sum_out}/{sum_in} "
                           f"= nftables")
        print("; ".join(figures))


def case_windows():
    with Bed("upw") as bed:
        prepare(bed)
        agent = Agent(bed, config(bed, aggregate=True, window=PERIOD))
        t0 = time.monotonic()
        start_wall = time.time()
        transfer(bed)
        time.sleep(PERIOD + 1)
        events = agent.stop()
        figures = []
        for name, evs in by_flow(events).items():
            rows = [e for e in evs if e["operation"] == "network-flow-summary"]
            total_out = sum(r.get("network_output_bytes", 0) for r in rows)
            nft_up = nft_bytes(bed, name + "_up")
            check(total_out == nft_up, f"{name}: window bytes {total_out} != nftables {nft_up}")
            # Windows with a read inside the transfer carry a period's share:
            # all but the first and last rows of the flow.
            inner = rows[1:-1]
            check(len(inner) >= 2, f"{name}: rows {rows}")
            for r in inner:
                want = UP * PERIOD
                got = r.get("network_output_bytes", 0)
                check(abs(got - want) <= 0.25 * want,
                      f"{name}: window with {got} output bytes, want about {want}")
                check("event_count" not in r, f"{name}: interim-only row counted records: {r}")
            figures.append(f"{name}: windows {[r.get('network_output_bytes', 0) for r in rows]}")
        print("; ".join(figures))


def case_acct_off():
    with Bed("upo") as bed:
        bed.run_a("sysctl", "-qw", "net.netfilter.nf_conntrack_acct=0")
        agent = Agent(bed, config(bed, aggregate=False))
        events = agent.stop()
        err = open(agent.err).read()
        want = ("WARNING: capture.flows.update_seconds is set, but byte counters are OFF "
                "(nf_conntrack_acct=0): no connection updates will be sent")
        check(err.count(want) == 1, err)
        beats = [e for e in events if e["operation"] == "agent-heartbeat"]
        check(beats and "event_update_dumps" not in beats[-1], f"heartbeat {beats}")
        print("acct off: one warning, no update counters")


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv[1])
    case = sys.argv[2]
    globals()["case_" + case]()
    print(f"updates e2e {case}: ok")


if __name__ == "__main__":
    main()
