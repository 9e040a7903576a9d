#!/usr/bin/env python3
"""Whole-agent checks of the DNS enrichment on the real kernel: names on
connections opened right after their lookup (also of names that share an
address), lookup round trips against
dig's own figure, unanswered queries counted exactly, and DNS over TCP giving
the events UDP gives, and summaries that keep the transport and the window.

Usage: enrich_e2e.py <path to tnw-ferrowatch> <case>
Each case prints its figures on one line ("names: 200/200 named ...").
"""
import datetime
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_bed import A_ADDR, B_ADDR, Bed, read_events, sh, wait_for, write_config, StartedAgent  # noqa: E402

BINARY = ""
HERE = os.path.dirname(os.path.abspath(__file__))


def config(bed, names=False, health=False, tcp=False, timeout=5, window=60, aggregate=False):
    return f"""host_name: e2e-host
capture:
  flows:
    protocols: [tcp, udp]
  dns:
    interfaces: [auto]
    tcp: {str(tcp).lower()}
aggregate:
  enabled: {str(aggregate).lower()}
  window_seconds: {window}
enrich:
  dns_names: {str(names).lower()}
dns_health:
  enabled: {str(health).lower()}
  timeout_seconds: {timeout}
output:
  mode: stdout
  batch_seconds: 1
  spool_dir: {bed.path("spool")}
limits:
  max_events_per_sec: 0
heartbeat_seconds: 3600
"""


def Agent(bed, text):
    return StartedAgent(bed, BINARY, text)


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def ops(events, op):
    return [e for e in events if e["operation"] == op]


# A client that resolves one name and at once sends a datagram to the address
# it got, many times over, from its own source port each time (so that each
# connection event can be matched to its lookup). Each name has its own
# address, so a name from an earlier round cannot pass for the right one.
LOOKUP_THEN_CONNECT = r"""
import socket, struct, sys
server, rounds, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(rounds):
    name = f"h{i}.{tag}.test"
    q = struct.pack(">HHHHHH", i + 1, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    q += struct.pack(">HH", 1, 1)
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.settimeout(2)
    r.sendto(q, (server, 53))
    resp, _ = r.recvfrom(4096)
    r.close()
    addr = socket.inet_ntoa(resp[-4:])  # the one A record ends the message
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.bind(("0.0.0.0", 20000 + i))
    c.sendto(b"x", (addr, 9))
    c.close()
"""


# The same, for names that share one address: round i looks up name i % 4
# of the list given and connects from port 20000 + i at once, then uses the
# connection for 2 ms (a short request) before the next round. The agent
# dates a connection by when its report reached it, a wake-up after the
# kernel sent it, so rounds far shorter than a scheduling delay could not
# be told apart.
SHARED_LOOKUPS = r"""
import socket, struct, sys, time
server, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
for i in range(rounds):
    name = names[i % len(names)]
    q = struct.pack(">HHHHHH", i + 1, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    q += struct.pack(">HH", 1, 1)
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.settimeout(2)
    r.sendto(q, (server, 53))
    resp, _ = r.recvfrom(4096)
    r.close()
    addr = socket.inet_ntoa(resp[-4:])
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.bind(("0.0.0.0", 20000 + i))
    c.sendto(b"x", (addr, 9))
    time.sleep(0.002)
    c.close()
"""


# Lookups timed by the client itself, from the moment the query is sent to
# the moment the response is read; one "port microseconds" line each.
TIMED_LOOKUPS = r"""
import socket, struct, sys, time
server, rounds = sys.argv[1], int(sys.argv[2])
for i in range(rounds):
    name = f"t{i}.example.test"
    q = struct.pack(">HHHHHH", 100 + i, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    q += struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 31000 + i))
    s.settimeout(2)
    t0 = time.perf_counter_ns()
    s.sendto(q, (server, 53))
    s.recvfrom(4096)
    t1 = time.perf_counter_ns()
    s.close()
    print(31000 + i, (t1 - t0) // 1000)
"""


def threads_with_capabilities(pid):
    """The agent's threads that still hold a capability, with their sets."""
    held = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            sets = [line.strip() for line in f
                    if line.split(":")[0] in ("CapEff", "CapPrm") and int(line.split(":")[1], 16)]
        if sets:
            held[tid] = sets
    return held


def second_resolver(bed, lines, routed, probe):
    """A dnsmasq at 198.51.100.3 in the second namespace answering from a hosts
    file of `lines`, with the addresses of `routed` reached through it; returns
    once it answers `probe`, rather than after a fixed time, which a loaded
    machine can outlast."""
    hosts = bed.path("hosts")
    with open(hosts, "w") as f:
        f.writelines(line + "\n" for line in lines)
    # The address first: a resolver bound to an address that is not there
    # yet gives up at once.
    sh("ip", "-n", bed.ns_b, "addr", "add", "198.51.100.3/24", "dev", "eth0")
    bed.spawn_b(["dnsmasq", "--no-daemon", "-C", "/dev/null", "--pid-file=", "--no-resolv",
                 "--no-hosts", "--addn-hosts=" + hosts, "--bind-interfaces",
                 "--listen-address=198.51.100.3", "--user=root"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sh("ip", "-n", bed.ns_a, "route", "add", routed, "via", B_ADDR)
    wait_for(lambda: bed.run_a("dig", "@198.51.100.3", probe, "+time=1", "+tries=1",
                               check=False).returncode == 0, 15, "second resolver")


def case_names():
    rounds = 200
    with Bed("nm") as bed:
        tag = f"t{os.getpid()}"
        lines = [f"10.77.{i // 250}.{i % 250 + 1} h{i}.{tag}.test" for i in range(rounds)]
        second_resolver(bed, lines, "10.77.0.0/16", f"h0.{tag}.test")
        agent = Agent(bed, config(bed, names=True))
        client = bed.path("client.py")
        with open(client, "w") as f:
            f.write(LOOKUP_THEN_CONNECT)
        bed.run_a("python3", client, "198.51.100.3", str(rounds), tag)

        def conns():
            return [e for e in ops(agent.events(), "network-connection")
                    if e.get("ip_dst_port") == 9 and e["ip_dst_address"].startswith("10.77.")]
        wait_for(lambda: len(conns()) >= rounds, 20, "connection events")
        # The thread that releases held events starts, as every other, once
        # the agent has given up its privileges.
        held = threads_with_capabilities(agent.proc.pid)
        check(not held, f"threads still privileged: {held}")
        events = agent.stop()
        got = {e["ip_src_port"]: e for e in ops(events, "network-connection")
               if e.get("ip_dst_port") == 9}
        named = sum(1 for i in range(rounds)
                    if got.get(20000 + i, {}).get("dns_domain") == f"h{i}.{tag}.test")
        wrong = sum(1 for i in range(rounds) if got.get(20000 + i, {}).get("dns_domain")
                    not in (None, f"h{i}.{tag}.test"))
        print(f"names: {named}/{rounds} named ({100.0 * named / rounds:.1f}%), {wrong} wrong")
        check(wrong == 0, f"{wrong} connections carry another lookup's name")
        check(named * 100 >= rounds * 99, f"only {named} of {rounds} connections named")


def case_shared():
    """Four names of one address looked up in turn, each followed at once by a
    connection: every connection carries the name looked up just before it,
    from its new event to its close."""
    rounds, width = 200, 4
    with Bed("sh") as bed:
        tag = f"s{os.getpid()}"
        names = [f"n{k}.{tag}.test" for k in range(width)]
        second_resolver(bed, [f"10.79.0.1 {n}" for n in names], "10.79.0.0/16", names[0])
        agent = Agent(bed, config(bed, names=True))
        client = bed.path("client.py")
        with open(client, "w") as f:
            f.write(SHARED_LOOKUPS)
        bed.run_a("python3", client, "198.51.100.3", str(rounds), ",".join(names))

        def count(op):
            return len([e for e in ops(agent.events(), op)
                        if e.get("ip_dst_port") == 9 and e["ip_dst_address"] == "10.79.0.1"])
        wait_for(lambda: count("network-connection") >= rounds, 20, "connection events")
        # The closes now, each of which names its connection again.
        sh("ip", "netns", "exec", bed.ns_a, "conntrack", "-F")
        wait_for(lambda: count("network-connection-close") >= rounds, 20, "close events")
        events = agent.stop()
        opened = {e["ip_src_port"]: e.get("dns_domain") for e in ops(events, "network-connection")
                  if e.get("ip_dst_port") == 9}
        closed = {e["ip_src_port"]: e.get("dns_domain")
                  for e in ops(events, "network-connection-close") if e.get("ip_dst_port") == 9}
        want = {20000 + i: names[i % width] for i in range(rounds)}
        right = sum(1 for p, n in want.items() if opened.get(p) == n)
        wrong = [(p, n, opened.get(p)) for p, n in want.items() if opened.get(p) not in (None, n)]
        changed = [(p, opened.get(p), closed.get(p)) for p in want
                   if closed.get(p) != opened.get(p)]
        print(f"shared: {right}/{rounds} named rightly, {len(wrong)} wrong, "
              f"{len(changed)} closes named otherwise than their opening")
        check(not wrong, f"connections named by another lookup: {wrong[:5]}")
        check(right == rounds, f"only {right} of {rounds} connections named")
        check(not changed, f"closes named otherwise: {changed[:5]}")


def stamp(e):
    return datetime.datetime.fromisoformat(e["timestamp"].replace("Z", "+00:00"))


def case_times():
    """Each lookup's query and response are stamped when the kernel received
    them, and the connection that used the answer when the kernel reported it:
    in event time, every lookup comes before its connection."""
    rounds = 40
    with Bed("tm") as bed:
        tag = f"m{os.getpid()}"
        second_resolver(bed, [f"10.78.0.{i + 1} h{i}.{tag}.test" for i in range(rounds)],
                        "10.78.0.0/16", f"h0.{tag}.test")
        agent = Agent(bed, config(bed))
        client = bed.path("client.py")
        with open(client, "w") as f:
            f.write(LOOKUP_THEN_CONNECT)
        bed.run_a("python3", client, "198.51.100.3", str(rounds), tag)

        def conns():
            return [e for e in ops(agent.events(), "network-connection")
                    if e.get("ip_dst_port") == 9 and e["ip_dst_address"].startswith("10.78.")]
        wait_for(lambda: len(conns()) >= rounds, 20, "connection events")
        events = agent.stop()
        conn = {e["ip_src_port"]: e for e in ops(events, "network-connection")
                if e.get("ip_dst_port") == 9}
        lookups = {}
        for e in ops(events, "dns-query"):
            lookups.setdefault(e.get("dns_domain"), {})["r" if "dns_rcode" in e else "q"] = e
        late = []
        for i in range(rounds):
            name = f"h{i}.{tag}.test"
            got = lookups.get(name, {})
            check("q" in got and "r" in got, f"{name}: query or response missing: {got}")
            c = conn.get(20000 + i)
            check(c is not None, f"no connection event for round {i}")
            if not stamp(got["q"]) <= stamp(got["r"]) <= stamp(c):
                late.append((name, got["q"]["timestamp"], got["r"]["timestamp"], c["timestamp"]))
        print(f"times: {rounds - len(late)}/{rounds} lookups stamped before their connection")
        check(not late, f"lookups stamped after their connection: {late[:5]}")


# Lookups timed by dig in the health case.
DIG_LOOKUPS = 12


def dig_query_ms(out):
    m = re.search(r"Query time: (\d+) msec", out)
    return int(m.group(1)) if m else None


def case_health():
    with Bed("hl") as bed:
        # Queries from source port 5300 never reach dnsmasq.
        rules = "table inet drop53 {\n chain i { type filter hook input priority -10; udp sport 5300 drop; }\n}\n"
        sh("ip", "netns", "exec", bed.ns_b, "nft", "-f", "-", input=rules)
        agent = Agent(bed, config(bed, health=True, timeout=1, window=3600))
        # dig reports its query time from a coarse clock here (whole
        # milliseconds, in steps of up to 4 ms), so the reference is a client
        # that times each exchange itself, with dig's figure kept beside it.
        client = bed.path("timed.py")
        with open(client, "w") as f:
            f.write(TIMED_LOOKUPS)
        out = bed.run_a("python3", client, B_ADDR, "20").stdout
        client_us = {int(p): int(us) for p, us in (l.split() for l in out.split("\n") if l)}
        dig_ms = {}
        for i in range(DIG_LOOKUPS):
            out = bed.run_a("dig", "@" + B_ADDR, f"d{i}.example.test", "A", "+time=2", "+tries=1",
                            "-b", f"{A_ADDR}#{32000 + i}").stdout
            dig_ms[32000 + i] = dig_query_ms(out)
        for i in range(2):
            bed.run_a("dig", "@" + B_ADDR, "foo.nx.test", "A", "+time=2", "+tries=1", check=False)
        dropped = 3
        for i in range(dropped):
            bed.run_a("dig", "@" + B_ADDR, f"lost{i}.example.test", "A", "+time=1", "+tries=1",
                      "-b", f"{A_ADDR}#5300", check=False)
        time.sleep(1.5)  # past the timeout
        events = agent.stop()
        answers = [e for e in ops(events, "dns-query") if "dns_rcode" in e]
        check(all("dns_rtt_us" in e for e in answers), "an answer without its round trip")
        worst, worst_dig, pairs = 0.0, 0.0, []
        for e in answers:
            port = e["ip_src_port"]
            if port in client_us:
                diff = abs(e["dns_rtt_us"] - client_us[port]) / 1000.0
                worst = max(worst, diff)
                pairs.append((e["dns_rtt_us"], client_us[port]))
            if port in dig_ms:
                worst_dig = max(worst_dig, abs(e["dns_rtt_us"] / 1000.0 - dig_ms[port]))
        check(len(pairs) == 20, f"matched {len(pairs)} of 20 timed lookups")
        sums = ops(events, "dns-resolver-summary")
        check(len(sums) == 1, f"summaries: {sums}")
        s = sums[0]
        check(s["ip_src_address"] == A_ADDR and s["ip_dst_address"] == B_ADDR, str(s))
        answered = 20 + DIG_LOOKUPS + 2
        want = {"event_count": answered + dropped, "dns_answered": answered,
                "dns_unanswered": dropped, "dns_noerror": answered - 2, "dns_nxdomain": 2}
        for k, v in want.items():
            check(s.get(k) == v, f"{k}: {s.get(k)} want {v} in {s}")
        close1 = sum(1 for us, cl in pairs if abs(us - cl) <= 1000)
        dig_pairs = [(e["dns_rtt_us"] / 1000.0, dig_ms[e["ip_src_port"]])
                     for e in answers if e["ip_src_port"] in dig_ms]
        dig_close = sum(1 for ms, d in dig_pairs if abs(ms - d) <= 1.0)
        print(f"health: {close1}/20 round trips within 1 ms of the client's own timing "
              f"(worst {worst:.3f} ms), {DIG_LOOKUPS} within {worst_dig:.3f} ms of dig's coarse "
              f"figure, {dig_close} within 1 ms; "
              f"unanswered {s['dns_unanswered']}/{dropped}; summary {s}")
        # The wire round trip never exceeds what the client saw; a stall of the
        # client's own process (a busy shared machine) lengthens only the
        # client's figure, so a few may differ by more.
        check(all(us <= cl + 1000 for us, cl in pairs), f"longer than the client's: {pairs}")
        # Most agree within 1 ms (20 of 20 on a quiet machine; a loaded one
        # stalls the client now and then, so the test asks for a majority: a
        # round trip taken from the wrong packet or clock misses on all).
        check(close1 * 2 > len(pairs), f"only {close1} of 20 within 1 ms of the client's: {pairs}")
        # dig's figure is whole milliseconds taken from a coarse clock (steps
        # of 4 ms here): an exchange that crosses a step reads 4 ms longer,
        # and a 2 ms one inside a step reads 0, so no bound holds for a single
        # lookup. Most lookups cross no step, and their figure agrees within
        # 1 ms: at least one of the twelve must (7 to 11 do here).
        check(len(dig_pairs) == DIG_LOOKUPS,
              f"matched {len(dig_pairs)} of {DIG_LOOKUPS} dig lookups")
        check(dig_close >= 1, f"none within 1 ms of dig's: {dig_pairs}")


def case_tcp():
    with Bed("tc") as bed:
        agent = Agent(bed, config(bed, tcp=True))
        bed.dig("same.example.test")
        bed.dig("same.example.test", tcp=True)
        bed.dig("foo.nx.test", tcp=True)
        wait_for(lambda: len(ops(agent.events(), "dns-query")) >= 6, 10, "dns events")
        events = agent.stop()
        dq = ops(events, "dns-query")
        skip = ("timestamp", "ip_src_port", "network_protocol")
        udp = [{k: v for k, v in e.items() if k not in skip} for e in dq
               if e["network_protocol"] == "UDP" and e["dns_domain"] == "same.example.test"]
        tcp = [{k: v for k, v in e.items() if k not in skip} for e in dq
               if e["network_protocol"] == "TCP" and e["dns_domain"] == "same.example.test"]
        check(len(udp) == 2 and udp == tcp, f"udp {udp}\ntcp {tcp}")
        nx = [e for e in dq if e["network_protocol"] == "TCP" and e["dns_domain"] == "foo.nx.test"]
        check(len(nx) == 2 and any(e.get("dns_rcode") == "NXDOMAIN" for e in nx), str(nx))
        print(f"tcp: {len(tcp)} TCP events equal to their UDP twins but for the protocol")


def case_summaries():
    # Aggregation on, with a short window: the same name looked up over UDP
    # and over TCP gives one row per transport, each naming its own; the
    # resolver summaries of a running window, like those of the last flush,
    # carry the window length.
    window = 2
    with Bed("sm") as bed:
        agent = Agent(bed, config(bed, health=True, tcp=True, aggregate=True, window=window))
        bed.dig("same.example.test")
        bed.dig("same.example.test", tcp=True)
        bed.dig("same.example.test", tcp=True)
        wait_for(lambda: ops(agent.events(), "dns-resolver-summary"), 3 * window + 5,
                 "a resolver summary from a window flush")
        events = agent.stop()
        rows = [e for e in ops(events, "dns-summary") if e["dns_domain"] == "same.example.test"]
        counts = {}
        for e in rows:
            counts[e["network_protocol"]] = counts.get(e["network_protocol"], 0) + e["event_count"]
        check(counts == {"UDP": 2, "TCP": 4}, f"messages by transport {counts} in {rows}")
        sums = ops(events, "dns-resolver-summary")
        check(all(e.get("event_window_sec") == window for e in sums),
              f"resolver summaries without the window length: {sums}")
        queries = sum(e["event_count"] for e in sums)
        answered = sum(e.get("dns_answered", 0) for e in sums)
        check(queries == 3 and answered == 3, f"queries {queries}, answered {answered}: {sums}")
        print(f"summaries: rows by transport {counts}; {len(sums)} resolver summaries, "
              f"each with event_window_sec {window}")


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv[1])
    case = sys.argv[2]
    globals()["case_" + case]()
    print(f"enrich e2e {case}: ok")


if __name__ == "__main__":
    main()
