#!/usr/bin/env python3
"""DNS signals on the real kernel: a simulated tunnel, a burst of NXDOMAIN
from a second client address and ordinary lookups, through the real agent
with a real resolver in the other namespace.

Usage: signals_e2e.py <path to tnw-ferrowatch> <case>
"""
import os
import random
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402
from agent_bed import A_ADDR, B_ADDR, Bed, wait_for  # noqa: E402
from agent_e2e import Agent, cfg, check, ops  # noqa: E402

SECOND_CLIENT = "198.51.100.11"
BASE32 = "abcdefghijklmnopqrstuvwxyz234567"

# dnsmasq answers every name under .test with NXDOMAIN but those of
# example.test, and every name under .example with an address.
DNS_EXTRA = ["--address=/test/", "--address=/example/198.51.100.99",
             "--address=/dns.google/198.51.100.13", "--address=/plain.example.test/198.51.100.12"]
DOH_ADDR, PLAIN_ADDR = "198.51.100.13", "198.51.100.12"

CLIENT = r'''
import random, socket, struct, sys
src, server, names_file = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
s.settimeout(1.0)
for line in open(names_file):
    name, qtype = line.split()
    q = struct.pack(">HHHHHH", random.randrange(65536), 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", int(qtype), 1)
    s.sendto(q, (server, 53))
    try:
        s.recv(2048)
    except socket.timeout:
        pass
'''


def ask(bed, src, names, ns_cmd=None):
    """Sends each (name, qtype) from `src` and waits for each answer."""
    path = bed.path(f"names-{src}-{len(names)}-{random.randrange(1 << 30)}")
    with open(path, "w") as f:
        for n, t in names:
            f.write(f"{n} {t}\n")
    client = bed.path("client.py")
    with open(client, "w") as f:
        f.write(CLIENT)
    argv = ns_cmd or ["ip", "netns", "exec", bed.ns_a]
    subprocess.run(argv + ["python3", client, src, B_ADDR, path], check=True)


def b32(n):
    return "".join(random.choice(BASE32) for _ in range(n))


def signals_config(bed, extra=""):
    return cfg(bed, extra="dns_signals:\n  enabled: true\n  window_seconds: 10\n" + extra)


def case_tunnel_and_burst():
    """The tunnel's row and the bursting client are flagged, each with the
    right client; nothing of the ordinary traffic is."""
    random.seed(7)
    with Bed("g", dns_extra=DNS_EXTRA) as bed:
        bed.run_a("ip", "addr", "add", SECOND_CLIENT + "/24", "dev", "eth0")
        ag = Agent(bed, signals_config(bed))
        ag.wait_log("started;")
        tunnel = [(b32(random.randint(40, 60)) + ".t.tunnel.example.test", 16 if i % 2 else 1)
                  for i in range(300)]
        ask(bed, A_ADDR, tunnel)
        burst = [(b32(10) + ".test", 1) for _ in range(120)]
        ask(bed, SECOND_CLIENT, burst)
        labels = ["www", "mail", "api", "cdn", "static", "login", "shop", "blog", "news", "img",
                  "m", "docs", "status", "app", "auth"]
        ordinary = [(f"{l}.site{d}.example", t) for d in range(20) for l in labels for t in (1, 28)]
        ask(bed, A_ADDR, ordinary)
        wait_for(lambda: ops(ag.events(), "dns-domain-summary"), 20, "domain summaries")
        check(ag.stop() == 0, "exit status")
        events = ag.events()
        domains = ops(events, "dns-domain-summary")
        clients = ops(events, "dns-client-summary")
        suspects = [e for e in domains if e.get("dns_tunnel_suspect")]
        check(len(suspects) == 1, suspects)
        t = suspects[0]
        check(t["dns_domain"] == "example.test" and t["ip_src_address"] == A_ADDR, t)
        check(t["event_count"] >= 300 and t["dns_distinct_names"] >= 280, t)
        check(t["dns_unusual_queries"] >= 150 and t["dns_max_label_len"] >= 40, t)
        check(t["dns_label_entropy_milli"] > 4000, t)
        for e in domains:
            if e is not t:
                check(e.get("dns_tunnel_suspect") is False, e)
        dga = [e for e in clients if e.get("dns_dga_suspect")]
        check(len(dga) == 1 and dga[0]["ip_src_address"] == SECOND_CLIENT, clients)
        check(dga[0]["dns_nxdomain_domains"] >= 110, dga[0])
        check(not [e for e in clients if e["ip_src_address"] == A_ADDR and e.get("dns_dga_suspect")],
              clients)


LISTEN = r'''
import socket, sys, threading
for port in sys.argv[2:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], int(port)))
    s.listen(16)
    def serve(s=s):
        while True:
            c, _ = s.accept()
            c.close()
    threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
'''

CONNECT = r'''
import socket, sys, time
for port in sys.argv[2:]:
    c = socket.create_connection((sys.argv[1], int(port)), timeout=2)
    c.close()
    time.sleep(0.05)
'''


def case_encrypted_dns():
    """A connection to port 853 is "dot"; one to an address the client had
    looked up as a DoH resolver's name is "doh", in events and in the
    summary key; a connection to the same port under another name is not."""
    for aggregate in (False, True):
        with Bed("e", dns_extra=DNS_EXTRA) as bed:
            listen = bed.path("listen.py")
            with open(listen, "w") as f:
                f.write(LISTEN)
            for addr, ports in ((DOH_ADDR, ["443", "853"]), (PLAIN_ADDR, ["8443"])):
                sh_b = ["ip", "netns", "exec", bed.ns_b, "ip", "addr", "add", addr + "/24", "dev",
                        "eth0"]
                subprocess.run(sh_b, check=True)
                srv = bed.spawn_b(["python3", listen, addr, *ports], stdout=subprocess.PIPE,
                                  text=True)
                check(srv.stdout.readline().strip() == "ready", "listener")
            extra = "enrich:\n  dns_names: true\n"
            ag = Agent(bed, signals_config(bed, extra=extra).replace(
                "enabled: false\n  window_seconds: 60", f"enabled: {'true' if aggregate else 'false'}\n  window_seconds: 2"))
            ag.wait_log("started;")
            connect = bed.path("connect.py")
            with open(connect, "w") as f:
                f.write(CONNECT)
            ask(bed, A_ADDR, [("dns.google", 1)])
            bed.run_a("python3", connect, DOH_ADDR, "443")
            bed.run_a("python3", connect, DOH_ADDR, "853")
            time.sleep(0.5)
            ask(bed, A_ADDR, [("plain.example.test", 1)])
            bed.run_a("python3", connect, PLAIN_ADDR, "8443")
            time.sleep(0.5)
            bed.flush_conntrack()
            if aggregate:
                wait_for(lambda: [e for e in ops(ag.events(), "network-flow-summary")
                                  if e.get("ip_dst_port") == 8443], 15, "summaries")
            else:
                wait_for(lambda: [e for e in ops(ag.events(), "network-connection-close")
                                  if e.get("ip_dst_port") == 8443], 15, "close events")
            check(ag.stop() == 0, "exit status")
            kinds = ("network-flow-summary",) if aggregate else ("network-connection",
                                                                   "network-connection-close")
            flows = [e for e in ag.events() if e["operation"] in kinds]
            marks = {(e["ip_dst_port"], e.get("network_dns_encrypted", "")) for e in flows
                     if e.get("ip_dst_port") in (443, 853, 8443)}
            check(marks == {(443, "doh"), (853, "dot"), (8443, "")}, (aggregate, marks, flows))


def case_ecs():
    """A query that carries an EDNS client subnet has it in its event; one
    without has no such key."""
    with Bed("c", dns_extra=DNS_EXTRA) as bed:
        ag = Agent(bed, signals_config(bed))
        ag.wait_log("started;")
        bed.run_a("dig", "@" + B_ADDR, "www.example.test", "A", "+subnet=198.51.100.0/24",
                  "+time=2", "+tries=1")
        bed.run_a("dig", "@" + B_ADDR, "v6.example.test", "AAAA", "+subnet=2001:db8:12::/48",
                  "+time=2", "+tries=1")
        bed.dig("plain.example.test")
        wait_for(lambda: [e for e in ops(ag.events(), "dns-query")
                          if e["dns_domain"] == "plain.example.test"], 10, "dns events")
        check(ag.stop() == 0, "exit status")
        queries = {e["dns_domain"]: e for e in ops(ag.events(), "dns-query") if "outcome" not in e}
        check(queries["www.example.test"].get("dns_ecs") == "198.51.100.0/24", queries)
        check(queries["v6.example.test"].get("dns_ecs") == "2001:db8:12::/48", queries)
        check("dns_ecs" not in queries["plain.example.test"], queries)


def case_off_by_default():
    """Without the setting, none of the new events or keys appear."""
    with Bed("h", dns_extra=DNS_EXTRA) as bed:
        ag = Agent(bed, cfg(bed))
        ag.wait_log("started;")
        ask(bed, A_ADDR, [(b32(50) + ".t.tunnel.example.test", 16) for _ in range(40)])
        time.sleep(1.5)
        check(ag.stop() == 0, "exit status")
        for e in ag.events():
            check(not e["operation"].startswith("dns-domain") and
                  not e["operation"].startswith("dns-client"), e)
            check(not [k for k in e if k.startswith("dns_tunnel") or k == "dns_distinct_names"], e)


def main():
    agent_e2e.BINARY = os.path.abspath(sys.argv[1])
    globals()["case_" + sys.argv[2]]()
    print(f"signals e2e {sys.argv[2]}: ok")


if __name__ == "__main__":
    main()
