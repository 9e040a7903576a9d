#!/usr/bin/env python3
"""Whole-agent tests: the real binary inside a network namespace, real
conntrack events, real DNS traffic from dig to dnsmasq.

Usage: agent_e2e.py <path to tnw-ferrowatch> <case>
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_bed import A_ADDR, B_ADDR, Bed, read_events, wait_for, write_config  # noqa: E402

BINARY = ""
PROBE = ""  # the NATS client of the nats case


class Agent:
    """The agent running in namespace A, stdout and stderr in files."""

    def __init__(self, bed, config_text, env=None, extra_args=(), stdout_path=None):
        self.bed = bed
        self.cfg = bed.path("agent.yaml")
        write_config(self.cfg, config_text)
        self.out = stdout_path or bed.path("agent.out")
        self.err = bed.path("agent.err")
        full_env = dict(os.environ)
        full_env.pop("NOTIFY_SOCKET", None)
        full_env.pop("WATCHDOG_USEC", None)
        full_env.update(env or {})
        with open(self.out, "w" if stdout_path is None else "a") as o, open(self.err, "w") as e:
            self.proc = bed.spawn_a([BINARY, "-config", self.cfg, *extra_args], stdout=o,
                                    stderr=e, env=full_env)

    def events(self):
        return read_events(self.out)

    def log(self):
        with open(self.err) as f:
            return f.read()

    def wait_log(self, text, timeout=10):
        wait_for(lambda: text in self.log(), timeout, f"log line {text!r}:\n{self.log()}")

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def stop(self, timeout=20):
        self.signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)


def base_config(mode="stdout", window=60, heartbeat=60, aggregate=False, extra=""):
    return f"""host_name: e2e-host
capture:
  flows:
    protocols: [tcp, udp]
  dns:
    interfaces: [auto]
aggregate:
  enabled: {"true" if aggregate else "false"}
  window_seconds: {window}
output:
  mode: {mode}
  url: http://127.0.0.1:8080/ingest
  token: secret-token
  batch_seconds: 1
  spool_dir: SPOOL
limits:
  max_events_per_sec: 0
heartbeat_seconds: {heartbeat}
{extra}"""


def cfg(bed, **kw):
    return base_config(**kw).replace("SPOOL", bed.path("spool"))


def ops(events, op):
    return [e for e in events if e["operation"] == op]


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def traffic(bed):
    """Two UDP lookups and one TCP lookup, then every connection destroyed."""
    bed.dig("www.example.test")
    bed.dig("foo.nx.test")
    bed.dig("tcp.example.test", tcp=True)
    time.sleep(0.2)
    bed.flush_conntrack()


COMMON = {
    "type": "network", "host_name": "e2e-host", "app_name": "tnw-ferrowatch",
    "source_name": "tnw-ferrowatch", "source_type": "host-network", "vendor": "tarnwick",
    "product": "ferrowatch", "app_version": "0.5.6",
}


# The request's header names as the collector sees them, at the defaults.
REQUEST_HEADERS = "accept,authorization,content-length,content-type,host"


def strip(e, *keep_out):
    """The event without the common and time fields, for exact comparison."""
    return {k: v for k, v in e.items()
            if k not in COMMON and k not in ("timestamp", "event_first_seen", "event_last_seen",
                                             "_auth", "_headers", "_type") + keep_out}


# --- cases ------------------------------------------------------------------


def case_stdout_events():
    """Aggregation off: one event per connection record and DNS message, and a
    heartbeat whose counters match the traffic exactly."""
    with Bed("s") as bed:
        # A collector configuration run dry: standard output, no HTTP sink.
        ag = Agent(bed, cfg(bed, mode="collector"), extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        start = ops(ag.events(), "agent-startup")[0]
        for k, v in COMMON.items():
            check(start[k] == v, f"start-up {k}: {start}")
        check(strip(start, "event_config_hash") == {
            "operation": "agent-startup", "outcome": "success", "event_conntrack_acct": True,
            "event_interfaces": "eth0", "event_capture_modes": "flows,dns",
            "message_text": "tnw-ferrowatch 0.5.6 started; output=stdout; dns-scope=host; "
                            "self-exclusion=127.0.0.1:8080"}, start)
        check("DNS capture: interfaces=eth0 scope=host" in ag.log(), ag.log())
        check("TLS:" not in ag.log(), "dry run builds no HTTP sink")

        traffic(bed)
        wait_for(lambda: len(ops(ag.events(), "network-connection-close")) >= 3, 10,
                 "three close events")
        time.sleep(0.3)
        check(ag.stop() == 0, "exit status")
        evs = ag.events()

        dns = [strip(e, "ip_src_port") for e in ops(evs, "dns-query")]
        q = {"operation": "dns-query", "ip_src_address": A_ADDR, "ip_dst_address": B_ADDR,
             "ip_dst_port": 53, "network_protocol": "UDP", "dns_type": "A"}
        want = [
            dict(q, dns_domain="www.example.test", dns_flags="RD,AD"),
            dict(q, dns_domain="www.example.test", outcome="success", dns_rcode="NOERROR",
                 dns_answers="203.0.113.7"),
            dict(q, dns_domain="foo.nx.test", dns_flags="RD,AD"),
            dict(q, dns_domain="foo.nx.test", outcome="failure", dns_rcode="NXDOMAIN"),
        ]
        check(len(dns) == 4, f"dns events: {dns}")
        for got, w in zip(dns, want):
            flags = got.pop("dns_flags")
            if w.get("dns_flags"):
                check(flags == w.pop("dns_flags"), f"flags {flags} for {got}")
            else:
                check(flags.startswith("QR,"), f"response flags {flags}")
            check(got == w, f"dns event\n got {got}\nwant {w}")
        # The client port is the same in the query and its response.
        qs = ops(evs, "dns-query")
        check(qs[0]["ip_src_port"] == qs[1]["ip_src_port"] != 53, "client port")

        conns = ops(evs, "network-connection")
        closes = ops(evs, "network-connection-close")
        key = lambda e: (e["network_protocol"], e.get("ip_src_port"))
        check(sorted(e["network_protocol"] for e in conns) == ["TCP", "UDP", "UDP"], conns)
        check(sorted(map(key, conns)) == sorted(map(key, closes)), (conns, closes))
        for e in conns + closes:
            check(e["ip_src_address"] == A_ADDR and e["ip_dst_address"] == B_ADDR and
                  e["ip_dst_port"] == 53 and e["network_direction"] == "outbound" and
                  e["outcome"] == "success", e)
        for e in closes:
            check(e["network_bytes"] == e["network_input_bytes"] + e["network_output_bytes"] and
                  e["network_input_bytes"] > 0 and e["network_output_bytes"] > 0, e)
        check(not [e for e in conns if "network_bytes" in e], "no bytes on new connections")

        hb = ops(evs, "agent-heartbeat")
        check(len(hb) == 1 and evs[-1]["operation"] == "agent-heartbeat", "last is the heartbeat")
        hb = hb[0]
        want_hb = {"event_flows_emitted": 6, "event_dns_emitted": 4, "event_dropped_packets": 0,
                   "event_netlink_enobufs": 0, "event_spooled": 0, "event_dropped_output": 0,
                   "event_agg_overflows": 0, "event_ct_new": 3, "event_ct_destroy": 3,
                   "event_conntrack_acct": True, "event_config_hash": start["event_config_hash"]}
        for k, v in want_hb.items():
            check(hb.get(k) == v, f"heartbeat {k}={hb.get(k)}, want {v}: {hb}")
        # Everything before the heartbeat was delivered before it was built,
        # except what was still queued: at most all other events.
        check(hb["event_sent"] <= len(evs) - 1, hb)
        check("shutting down" in ag.log(), ag.log())


def case_collector_summaries():
    """Aggregation on, long window: SIGTERM ends the window; the summaries and
    then the last heartbeat reach the collector, and the agent exits 0."""
    with Bed("c") as bed:
        out = bed.collector()
        ag = Agent(bed, cfg(bed, mode="collector", aggregate=True, window=60))
        wait_for(lambda: ops(read_events(out), "agent-startup"), 10, "start-up event at collector")
        check("TLS: " in ag.log(), ag.log())
        traffic(bed)
        # The detail event of the first new destination arrives in the window.
        wait_for(lambda: ops(read_events(out), "network-connection"), 10, "detail event")
        time.sleep(1.5)
        check(not ops(read_events(out), "network-flow-summary"), "no summary before the window ends")
        check(ag.stop() == 0, "exit status")
        evs = read_events(out)
        check(all(e["_auth"] == "Bearer secret-token" for e in evs), "bearer token")
        # With the delivery settings at their defaults the request carries
        # exactly the headers it always had: no encoding, no batch id.
        check({e["_headers"] for e in evs} == {REQUEST_HEADERS}, {e["_headers"] for e in evs})
        check(all(e["_type"] == "application/json" for e in evs), "content type")

        details = ops(evs, "network-connection")
        check(len(details) == 1 and details[0]["network_protocol"] == "UDP", details)
        check(not ops(evs, "network-connection-close"), "no close events when aggregating")

        flows = [strip(e) for e in ops(evs, "network-flow-summary")]
        base = {"operation": "network-flow-summary", "outcome": "success",
                "ip_src_address": A_ADDR, "ip_dst_address": B_ADDR, "ip_dst_port": 53,
                "network_direction": "outbound", "event_window_sec": 60}
        check(len(flows) == 2, flows)
        udp, tcp = flows
        for got, proto, count in ((udp, "UDP", 4), (tcp, "TCP", 2)):
            b = got.pop("network_bytes")
            check(b == got.pop("network_input_bytes") + got.pop("network_output_bytes") and b > 0, got)
            check(got == dict(base, network_protocol=proto, event_count=count), got)

        dns = [strip(e, "dns_flags") for e in ops(evs, "dns-summary")]
        d = {"operation": "dns-summary", "ip_src_address": A_ADDR, "network_protocol": "UDP",
             "dns_type": "A", "event_count": 2, "event_window_sec": 60, "dns_rcode": "NOERROR"}
        check(dns == [dict(d, dns_domain="foo.nx.test", dns_rcode="NXDOMAIN"),
                      dict(d, dns_domain="www.example.test", dns_answers="203.0.113.7")], dns)

        # Order at the end: flow summaries, DNS summaries, the last heartbeat.
        tail = [e["operation"] for e in evs[-5:]]
        check(tail == ["network-flow-summary"] * 2 + ["dns-summary"] * 2 + ["agent-heartbeat"],
              tail)
        hb = evs[-1]
        check(hb["event_dns_emitted"] == 4 and hb["event_ct_new"] >= 3 and
              hb["event_ct_destroy"] >= 3 and hb["event_dropped_output"] == 0, hb)


def case_reload():
    """SIGHUP with the same file, a changed file and a broken file."""
    with Bed("r") as bed:
        ag = Agent(bed, cfg(bed, heartbeat=1), extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        h0 = ops(ag.events(), "agent-startup")[0]["event_config_hash"]

        def reloads():
            return [e for e in ag.events()
                    if e["operation"] in ("agent-startup", "application-error")][1:]

        ag.signal(signal.SIGHUP)
        wait_for(lambda: len(reloads()) == 1, 10, "first reload")
        msg = f"config reloaded (hash {h0} -> {h0})"
        check(reloads()[0]["message_text"] == msg and reloads()[0]["event_config_hash"] == h0,
              reloads())
        check(f"tnw-ferrowatch: {msg}\n" in ag.log(), ag.log())

        changed = cfg(bed, heartbeat=1).replace("interfaces: [auto]", "interfaces: [auto]\n    scope: ALL")
        changed = changed.replace("host_name: e2e-host", "host_name: renamed-host")
        changed = changed.replace("8080/ingest", "8081/ingest")
        write_config(ag.cfg, changed)
        ag.signal(signal.SIGHUP)
        wait_for(lambda: len(reloads()) == 2, 10, "second reload")
        ev = reloads()[1]
        h1 = ev["event_config_hash"]
        check(h1 != h0 and ev["host_name"] == "renamed-host", ev)
        check(ev["message_text"] == f"config reloaded (hash {h0} -> {h1}); these need a restart "
              "to take effect: capture.dns, output", ev)

        write_config(ag.cfg, changed.replace("window_seconds: 60", "window_seconds: 0"))
        ag.signal(signal.SIGHUP)
        wait_for(lambda: len(reloads()) == 3, 10, "failed reload")
        ev = reloads()[2]
        check(strip(ev) == {"operation": "application-error", "outcome": "failure",
                            "error_message": "aggregate.window_seconds must be >= 1",
                            "message_text": "config reload failed; continuing with the previous "
                                            "configuration"}, ev)
        check(ev["host_name"] == "renamed-host", ev)
        check("reload FAILED, keeping the previous config: aggregate.window_seconds must be >= 1"
              in ag.log(), ag.log())
        n = len(ops(ag.events(), "agent-heartbeat"))
        wait_for(lambda: len(ops(ag.events(), "agent-heartbeat")) > n, 10, "later heartbeat")
        check(ops(ag.events(), "agent-heartbeat")[-1]["event_config_hash"] == h1, "hash kept")
        # Events follow the new host name; the capture keeps its start-up scope.
        bed.dig("after.example.test")
        wait_for(lambda: ops(ag.events(), "dns-query"), 10, "dns event after reload")
        check(ops(ag.events(), "dns-query")[0]["host_name"] == "renamed-host", "host name")

        # heartbeat_seconds is applied at reload: from once a second to once an
        # hour, with no restart notice; a token change is named for a restart.
        slow = changed.replace("heartbeat_seconds: 1", "heartbeat_seconds: 3600")
        write_config(ag.cfg, slow.replace("token: secret-token", "token: other-token"))
        ag.signal(signal.SIGHUP)
        wait_for(lambda: len(reloads()) == 4, 10, "heartbeat reload")
        ev = reloads()[3]
        check(ev["message_text"].endswith("these need a restart to take effect: output"), ev)
        time.sleep(0.5)  # a heartbeat already due when the signal came may still be written
        n = len(ops(ag.events(), "agent-heartbeat"))
        time.sleep(3.5)
        check(len(ops(ag.events(), "agent-heartbeat")) == n, "heartbeats kept the old period")
        write_config(ag.cfg, changed)
        ag.signal(signal.SIGHUP)
        wait_for(lambda: len(reloads()) == 5, 10, "heartbeat reload back")
        wait_for(lambda: len(ops(ag.events(), "agent-heartbeat")) >= n + 2, 10,
                 "heartbeats at the period of one second again")
        check(ag.stop() == 0, "exit status")


def case_early_flush():
    """Full tables are drained the moment they fill, long before the window
    ends, and the heartbeat counts the overflow. The row that fills them
    holds only its query: the answer lands in the next window, which the
    stop flushes."""
    with Bed("e") as bed:
        text = cfg(bed, aggregate=True, window=300, heartbeat=1).replace(
            "window_seconds: 300", "window_seconds: 300\n  max_keys: 2")
        ag = Agent(bed, text, extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        t0 = time.monotonic()
        bed.dig("one.example.test")
        bed.dig("two.example.test")
        wait_for(lambda: len(ops(ag.events(), "dns-summary")) >= 2, 10, "early summaries")
        check(time.monotonic() - t0 < 5, "flushed long before the window's end")
        wait_for(lambda: [h for h in ops(ag.events(), "agent-heartbeat")
                          if h["event_agg_overflows"] >= 1], 10, "overflow in heartbeat")
        check(ag.stop() == 0, "exit status")
        counts = {}
        for e in ops(ag.events(), "dns-summary"):
            check(e["event_window_sec"] == 300, e)
            counts[e["dns_domain"]] = counts.get(e["dns_domain"], 0) + e["event_count"]
        check(counts == {"one.example.test": 2, "two.example.test": 2}, counts)


def case_notify():
    """READY=1 once started, then WATCHDOG=1 at half the watchdog period."""
    with Bed("n") as bed:
        path = bed.path("notify.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(10)
        try:
            t0 = time.monotonic()
            ag = Agent(bed, cfg(bed), env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "600000"},
                       extra_args=["-dry-run"])
            got = [sock.recv(64).decode()]
            # A reload sent the moment the agent says it is ready is queued
            # for the loop, never fatal.
            ag.signal(signal.SIGHUP)
            got += [sock.recv(64).decode() for _ in range(3)]
            elapsed = time.monotonic() - t0
            check(got == ["READY=1"] + ["WATCHDOG=1"] * 3, got)
            # Three pings at 0.3 s intervals, not a burst and not one a second.
            check(0.8 < elapsed < 5, f"pings took {elapsed:.2f}s")
            wait_for(lambda: len(ops(ag.events(), "agent-startup")) == 2, 10, "reload event")
            check("config reloaded" in ag.log(), ag.log())
            check(ag.stop() == 0, "exit status")
        finally:
            sock.close()


def case_startup_failure():
    """A capture that cannot open after the watcher has started: exit 1, the
    fatal line last, no start-up event."""
    with Bed("f") as bed:
        ag = Agent(bed, cfg(bed, extra="").replace("interfaces: [auto]", "interfaces: [eth0, nosuch0]"),
                   extra_args=["-dry-run"])
        check(ag.proc.wait(timeout=20) == 1, "exit status")
        lines = ag.log().splitlines()
        check(lines[-1].startswith("tnw-ferrowatch: capture: interface nosuch0: "), lines)
        check(not [l for l in lines if "started;" in l], lines)
        check(ag.events() == [], "no event at all")

        # A syslog receiver's settings run in a dry run and print to stdout.
        sys_cfg = cfg(bed).replace("mode: stdout", "mode: syslog").replace(
            "http://127.0.0.1:8080/ingest", "127.0.0.1:514")
        ag = Agent(bed, sys_cfg, extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "dry-run start-up")
        check(ag.stop() == 0, "exit status")


def flood(bed, seconds):
    """Starts DNS queries for random names from namespace A, each from a new
    socket (so each is a new connection too), for `seconds`."""
    code = f"""
import os, random, socket, struct, time
end = time.monotonic() + {seconds}
while time.monotonic() < end:
    name = b"".join(bytes([len(l)]) + l for l in (os.urandom(6).hex().encode(), b"example", b"test"))
    q = struct.pack("!HHHHHH", random.getrandbits(16), 0x0100, 1, 0, 0, 0) + name + b"\\0\\0\\1\\0\\1"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(q, ("{B_ADDR}", 53))
    s.close()
    time.sleep(0.001)
"""
    return bed.spawn_a(["python3", "-c", code])


def case_stop_drains():
    """SIGTERM while traffic still flows: the capture and the watcher are
    closed before the last flush, so every message and flow the heartbeat
    counts is in a summary, and nothing observed is left out."""
    with Bed("d") as bed:
        ag = Agent(bed, cfg(bed, aggregate=True, window=300, heartbeat=1),
                   extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        gen = flood(bed, 60)
        try:
            # Stop in the middle of the flood, once it is well under way.
            wait_for(lambda: [h for h in ops(ag.events(), "agent-heartbeat")
                              if h["event_dns_emitted"] > 100], 30, "flood seen")
            check(ag.stop() == 0, "exit status")
        finally:
            gen.kill()
            gen.wait()
        evs = ag.events()
        check("shutting down" in ag.log(), ag.log())
        hb = ops(evs, "agent-heartbeat")[-1]
        check(evs[-1] is hb, "the last heartbeat comes last")
        dns = sum(e["event_count"] for e in ops(evs, "dns-summary"))
        flows = sum(e["event_count"] for e in ops(evs, "network-flow-summary"))
        check(hb["event_dns_emitted"] > 100, f"traffic seen: {hb}")
        check(dns == hb["event_dns_emitted"],
              f"dns summaries count {dns}, heartbeat {hb['event_dns_emitted']}")
        check(flows == hb["event_flows_emitted"],
              f"flow summaries count {flows}, heartbeat {hb['event_flows_emitted']}")
        check(hb["event_dropped_output"] == 0, hb)


def case_stop_after_lookups():
    """SIGTERM the moment the last of N queries left, each from a new socket:
    every query and every connection it opened is in the final summaries and
    heartbeat, though the capture had them for only a few milliseconds."""
    n = 200
    with Bed("l") as bed:
        # A neighbour that never answers, so the count is the queries alone.
        quiet = "198.51.100.99"
        bed.run_a("ip", "neigh", "add", quiet, "lladdr", "02:00:00:00:00:99", "dev", "eth0")
        ag = Agent(bed, cfg(bed, aggregate=True, window=300), extra_args=["-dry-run"])
        wait_for(lambda: "started;" in ag.log(), 10, "start-up line")
        code = f"""
import random, socket, struct
for i in range({n}):
    name = b"".join(bytes([len(l)]) + l for l in (b"q%d" % i, b"example", b"test"))
    q = struct.pack("!HHHHHH", random.getrandbits(16), 0x0100, 1, 0, 0, 0) + name + b"\\0\\0\\1\\0\\1"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 20000 + i))  # a port of its own: a new connection each
    s.sendto(q, ("{quiet}", 53))
    s.close()
"""
        bed.run_a("python3", "-c", code)
        check(ag.stop() == 0, "exit status")
        evs = ag.events()
        hb = ops(evs, "agent-heartbeat")[-1]
        dns = sum(e["event_count"] for e in ops(evs, "dns-summary"))
        flows = sum(e["event_count"] for e in ops(evs, "network-flow-summary"))
        check((dns, flows) == (n, n), f"dns summaries count {dns}, flow summaries {flows}, sent {n}")
        check((hb["event_dns_emitted"], hb["event_flows_emitted"]) == (n, n), hb)
        check(hb["event_dropped_packets"] == 0 and hb["event_netlink_enobufs"] == 0, hb)


def spool_files(d):
    out = {}
    for n in sorted(os.listdir(d)):
        with open(os.path.join(d, n), "rb") as f:
            out[n] = f.read()
    return out


def case_dry_run_spool():
    """A dry run on a collector configuration, and a run in standard output
    mode, neither replays nor deletes the batches waiting in the spool, adds
    nothing to it when standard output fails, and creates no spool directory
    where there is none."""
    with Bed("y") as bed:
        spool = bed.path("spool")
        os.makedirs(spool)
        marker = {"operation": "spooled-by-an-earlier-run", "type": "network"}
        for name in ("1700000000000000000-1.json", "1700000000000000001-1.json"):
            with open(os.path.join(spool, name), "w") as f:
                json.dump([marker], f)
        before = spool_files(spool)
        # batch_seconds 1: a replay pass would come every 3 seconds.
        ag = Agent(bed, cfg(bed, mode="collector", heartbeat=1), extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        traffic(bed)
        time.sleep(4)
        check(ag.stop() == 0, "exit status")
        check(not ops(ag.events(), marker["operation"]), "spooled batch replayed to stdout")
        check(ops(ag.events(), "dns-query"), "events printed")
        check(spool_files(spool) == before, f"spool changed: {sorted(spool_files(spool))}")

        # Standard output mode on the collector's spool directory: the batches
        # there are the collector's, not printed and deleted.
        ag = Agent(bed, cfg(bed, mode="stdout", heartbeat=1))
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        traffic(bed)
        time.sleep(4)
        check(ag.stop() == 0, "exit status")
        check(not ops(ag.events(), marker["operation"]), "spooled batch replayed in stdout mode")
        check(ops(ag.events(), "dns-query"), "events printed")
        check(spool_files(spool) == before, f"spool changed: {sorted(spool_files(spool))}")
        ag = Agent(bed, cfg(bed, mode="stdout", heartbeat=1), stdout_path="/dev/full")
        wait_for(lambda: "started;" in ag.log(), 10, "start-up line")
        traffic(bed)
        time.sleep(4)
        check(ag.stop() == 0, "exit status")
        check(spool_files(spool) == before, f"spool changed: {sorted(spool_files(spool))}")

        # Standard output that fails every write: events are dropped, not spooled.
        ag = Agent(bed, cfg(bed, mode="collector", heartbeat=1), extra_args=["-dry-run"],
                   stdout_path="/dev/full")
        wait_for(lambda: "started;" in ag.log(), 10, "start-up line")
        traffic(bed)
        time.sleep(4)
        check(ag.stop() == 0, "exit status")
        check(spool_files(spool) == before, f"spool changed: {sorted(spool_files(spool))}")

        # No spool directory: the dry run does not create one.
        os.rename(spool, spool + ".kept")
        ag = Agent(bed, cfg(bed, mode="collector"), extra_args=["-dry-run"],
                   stdout_path="/dev/full")
        wait_for(lambda: "started;" in ag.log(), 10, "start-up line")
        check(ag.stop() == 0, "exit status")
        check(not os.path.exists(spool), "dry run created the spool directory")
        ag = Agent(bed, cfg(bed, mode="stdout"), stdout_path="/dev/full")
        wait_for(lambda: "started;" in ag.log(), 10, "start-up line")
        check(ag.stop() == 0, "exit status")
        check(not os.path.exists(spool), "stdout mode created the spool directory")


def caps(status_path):
    out = {}
    with open(status_path) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
                out[k] = int(v.strip(), 16)
    return out


def case_privileges():
    """Started as root, the agent holds no capability in any thread once it
    runs: the sockets are open, the groups joined, and every thread started
    after the drop. A spool directory it cannot use is a start-up error."""
    with Bed("p") as bed:
        ag = Agent(bed, cfg(bed), extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        # Still observing without privileges: flows and DNS both arrive.
        bed.dig("www.example.test")
        bed.flush_conntrack()
        wait_for(lambda: len(ops(ag.events(), "dns-query")) == 2, 10, "dns events")
        wait_for(lambda: ops(ag.events(), "network-connection-close"), 10, "close event")
        tasks = os.listdir(f"/proc/{ag.proc.pid}/task")
        check(len(tasks) >= 4, f"threads: {tasks}")
        for tid in tasks:
            got = caps(f"/proc/{ag.proc.pid}/task/{tid}/status")
            check(got == {"CapEff": 0, "CapPrm": 0, "CapInh": 0, "CapAmb": 0},
                  f"thread {tid}: {got}")
        check(ag.stop() == 0, "exit status")
        hb = ops(ag.events(), "agent-heartbeat")[-1]
        check(hb["event_dns_emitted"] == 2 and hb["event_ct_new"] >= 1, hb)

        blocker = bed.path("not-a-dir")
        with open(blocker, "w") as f:
            f.write("x")
        # A collector configuration: standard output mode keeps no spool.
        text = cfg(bed, mode="collector").replace(bed.path("spool"),
                                                  os.path.join(blocker, "spool"))
        ag = Agent(bed, text)
        check(ag.proc.wait(timeout=20) == 1, "exit status")
        lines = ag.log().splitlines()
        check(lines[-1].startswith("tnw-ferrowatch: create spool dir: "), lines)
        check(not [l for l in lines if "started;" in l], lines)


def scrape(bed, port, accept):
    """GET /metrics from inside namespace A with urllib, a real HTTP client."""
    code = ("import sys, urllib.request\n"
            f"r = urllib.request.Request('http://127.0.0.1:{port}/metrics', "
            f"headers={{'Accept': '{accept}'}})\n"
            "resp = urllib.request.urlopen(r, timeout=5)\n"
            "sys.stdout.write(resp.headers['Content-Type'] + '\\n' + resp.read().decode())\n")
    r = bed.run_a("python3", "-c", code, check=False)
    if r.returncode != 0:
        raise AssertionError(f"scrape failed: {r.stderr}")
    out = r.stdout
    ctype, _, body = out.partition("\n")
    return ctype, body


def case_metrics():
    """metrics.listen set: the endpoint serves the heartbeat's counters,
    which the OpenMetrics parser of prometheus_client accepts, and follows
    the traffic; it is gone once the agent stops."""
    try:
        from prometheus_client.openmetrics.parser import text_string_to_metric_families
    except ImportError:
        raise AssertionError("prometheus_client is missing (python3-prometheus-client)")
    with Bed("m") as bed:
        port = 9464
        ag = Agent(bed, cfg(bed, aggregate=False,
                            extra=f"metrics:\n  listen: 127.0.0.1:{port}\n"
                                  "enrich:\n  dns_names: true\ndns_health:\n  enabled: true\n"),
                   extra_args=["-dry-run"])
        wait_for(lambda: ops(ag.events(), "agent-startup"), 10, "start-up event")
        bed.dig("www.example.test")
        bed.flush_conntrack()
        wait_for(lambda: len(ops(ag.events(), "dns-query")) >= 2, 10, "dns events")
        ctype, body = scrape(bed, port, "application/openmetrics-text; version=1.0.0")
        check(ctype.startswith("application/openmetrics-text"), ctype)
        fams = {f.name: f for f in text_string_to_metric_families(body)}
        val = lambda name: fams[name].samples[0].value
        check(val("ferrowatch_dns_emitted") == 2, body)
        check(val("ferrowatch_ct_new") >= 1 and val("ferrowatch_flows_emitted") >= 1, body)
        check(fams["ferrowatch_build"].samples[0].labels == {"version": "0.5.6"}, body)
        check(val("ferrowatch_uptime_seconds") > 0, body)
        parse = {s.labels.get("source"): s.value for s in fams["ferrowatch_parse_errors"].samples}
        check(parse.get("dns") == 0, parse)
        # The events read above were delivered, to standard output here.
        check(val("ferrowatch_last_delivery_timestamp_seconds") > 1.6e9, body)
        causes = {s.labels.get("cause") for s in fams["ferrowatch_delivery_failures"].samples}
        check({"network", "timeout", "http_4xx", "http_5xx"} <= causes, causes)
        drops = fams["ferrowatch_capture_kernel_drops"].samples
        check(len(drops) >= 1 and all(s.labels.get("interface") for s in drops), body)
        # The older text format for clients that do not ask for OpenMetrics.
        ctype, body = scrape(bed, port, "*/*")
        check(ctype.startswith("text/plain; version=0.0.4"), ctype)
        check("ferrowatch_dns_emitted_total 2" in body, body)
        with open(bed.path("metrics-excerpt.txt"), "w") as f:
            f.write(body)
        # Prometheus's own linter accepts the page as it stands.
        lint = subprocess.run(["promtool", "check", "metrics"], input=body, text=True,
                              capture_output=True)
        check(lint.returncode == 0, f"promtool: {lint.stdout}{lint.stderr}")
        check("ferrowatch_spooled_total" not in body, "the spool's level exposed as a counter")
        check(fams["ferrowatch_spooled_events"].type == "gauge", body)
        check(fams["ferrowatch_sent"].documentation ==
              "Events written to standard output since start.", fams["ferrowatch_sent"])
        check(val("process_cpu_seconds") >= 0, body)
        for name in ("process_resident_memory_bytes", "process_virtual_memory_bytes",
                     "process_open_fds", "process_max_fds", "process_start_time_seconds"):
            check(name in fams and val(name) > 0, f"{name}: {body}")
        check(abs(val("process_start_time_seconds") - time.time()) < 60, body)
        # The enrichment tables: the lookup's answer is remembered, its query
        # was answered, nothing was refused.
        check(val("ferrowatch_enrich_names_entries") >= 1, body)
        check(val("ferrowatch_dns_health_pending_queries") == 0, body)
        check(val("ferrowatch_enrich_hold_refused") == 0, body)
        check({s.labels["table"]: s.value for s in fams["ferrowatch_dns_health_refused"].samples}
              == {"pending": 0, "pairs": 0}, body)
        hb_hash = ops(ag.events(), "agent-startup")[0]["event_config_hash"]
        check(fams["ferrowatch_config"].samples[0].labels == {"hash": hb_hash}, body)
        check(not fams["ferrowatch_config_last_reload_successful"].samples, body)

        # A failed reload and a good one, as the endpoint reports them.
        good = open(ag.cfg).read()
        write_config(ag.cfg, good.replace("window_seconds: 60", "window_seconds: 0"))
        ag.signal(signal.SIGHUP)
        ag.wait_log("reload FAILED")
        _, body = scrape(bed, port, "application/openmetrics-text; version=1.0.0")
        fams = {f.name: f for f in text_string_to_metric_families(body)}
        check(val("ferrowatch_config_last_reload_successful") == 0, body)
        check(abs(val("ferrowatch_config_last_reload_timestamp_seconds") - time.time()) < 30, body)
        write_config(ag.cfg, good + "# changed\n")
        ag.signal(signal.SIGHUP)
        ag.wait_log("config reloaded")
        _, body = scrape(bed, port, "application/openmetrics-text; version=1.0.0")
        fams = {f.name: f for f in text_string_to_metric_families(body)}
        check(val("ferrowatch_config_last_reload_successful") == 1, body)
        check(fams["ferrowatch_config"].samples[0].labels["hash"] != hb_hash, body)

        # Debian's Prometheus scrapes the endpoint (it asks for OpenMetrics)
        # and stores every family.
        prom_cfg = bed.path("prometheus.yml")
        with open(prom_cfg, "w") as f:
            f.write("global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
                    "scrape_configs:\n  - job_name: agent\n"
                    f"    static_configs: [{{targets: ['127.0.0.1:{port}']}}]\n")
        bed.spawn_a(["prometheus", f"--config.file={prom_cfg}",
                     f"--storage.tsdb.path={bed.path('tsdb')}",
                     "--web.listen-address=127.0.0.1:9099"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def query(q):
            code = ("import json, sys, urllib.parse, urllib.request\n"
                    "u = 'http://127.0.0.1:9099/api/v1/query?query=' + urllib.parse.quote(sys.argv[1])\n"
                    "print(json.dumps(json.load(urllib.request.urlopen(u, timeout=5))))\n")
            r = bed.run_a("python3", "-c", code, q, check=False)
            return json.loads(r.stdout)["data"]["result"] if r.returncode == 0 else []

        def scraped():
            up = query("up")
            return up and up[0]["value"][1] == "1"

        wait_for(scraped, 30, "a successful Prometheus scrape")
        for q in ("ferrowatch_dns_emitted_total", "ferrowatch_spooled_events",
                  "ferrowatch_config_info", "process_cpu_seconds_total",
                  "ferrowatch_config_last_reload_successful"):
            check(query(q), f"Prometheus stored nothing for {q}")
        check(ag.stop() == 0, "exit status")

        # A port that is taken is a clear start-up error.
        ready = bed.path("blocker.ready")
        blocker = bed.spawn_a(["python3", "-c",
                               "import socket,time; s=socket.socket(); "
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                               f"s.bind(('127.0.0.1',{port})); s.listen(); "
                               f"open('{ready}','w').close(); time.sleep(60)"])
        wait_for(lambda: os.path.exists(ready), 10, "port taken")
        ag = Agent(bed, cfg(bed, extra=f"metrics:\n  listen: 127.0.0.1:{port}\n"),
                   extra_args=["-dry-run"])
        check(ag.proc.wait(timeout=20) == 1, "exit status")
        lines = ag.log().splitlines()
        check(lines[-1] == f"tnw-ferrowatch: metrics: listen 127.0.0.1:{port}: "
              "Address already in use", lines)
        blocker.kill()


RSYSLOG_CONF = """global(workDirectory="{dir}" maxMessageSize="64k")
module(load="imtcp")
module(load="imrelp")
template(name="fields" type="string"
         string="%protocol-version%|%pri%|%hostname%|%app-name%|%procid%|%msgid%|%msg%\\n")
ruleset(name="relp") {{ action(type="omfile" file="{dir}/relp.log" template="fields") }}
ruleset(name="tcp") {{ action(type="omfile" file="{dir}/tcp.log" template="fields") }}
input(type="imrelp" address="{addr}" port="2514" ruleset="relp")
input(type="imtcp" address="{addr}" port="2601" ruleset="tcp")
"""


def syslog_lines(path):
    try:
        with open(path) as f:
            return [l.split("|", 6) for l in f.read().split("\n")[:-1]]
    except FileNotFoundError:
        return []


def case_syslog():
    """Syslog mode to Debian's rsyslog in the other namespace, over RELP and
    TCP: every event arrives as one RFC 5424 message whose fields come from
    the event and whose MSG is the event's JSON object; a receiver that is
    gone meanwhile only delays what then arrives from the spool."""
    with Bed("s") as bed:
        d = bed.path("rsyslog")
        os.makedirs(d)
        with open(os.path.join(d, "rsyslog.conf"), "w") as f:
            f.write(RSYSLOG_CONF.format(dir=d, addr=B_ADDR))

        def receiver():
            return bed.spawn_b(["rsyslogd", "-n", "-f", os.path.join(d, "rsyslog.conf"),
                                "-i", os.path.join(d, "rsyslog.pid")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        rs = receiver()
        wait_for(lambda: bed.run_a("bash", "-c", f"exec 3<>/dev/tcp/{B_ADDR}/2514",
                                   check=False).returncode == 0, 10, "rsyslog listening")
        for transport, port in (("relp", 2514), ("tcp", 2601)):
            extra = f"  syslog:\n    transport: {transport}\n    facility: local3\n"
            text = cfg(bed).replace("mode: stdout", "mode: syslog").replace(
                "http://127.0.0.1:8080/ingest", f"{B_ADDR}:{port}").replace(
                "  batch_seconds: 1\n", "  batch_seconds: 1\n" + extra)
            ag = Agent(bed, text)
            ag.wait_log("started;")
            check(f"output=syslog {transport} {B_ADDR}:{port}" in ag.log(), ag.log())
            bed.dig("www.example.test")
            bed.dig("foo.nx.test")
            log = os.path.join(d, transport + ".log")
            wait_for(lambda: len([l for l in syslog_lines(log) if l[5] == "dns-query"]) >= 4, 15,
                     f"dns-query messages over {transport}")
            check(ag.stop() == 0, "exit status")
            lines = syslog_lines(log)
            ops_seen = [l[5] for l in lines]
            check(ops_seen.count("agent-startup") == 1, ops_seen)
            check(ops_seen.count("agent-heartbeat") == 1, ops_seen)  # the last one, at stop
            for version, pri, host, app, procid, msgid, msg in lines:
                e = json.loads(msg)
                check((version, host, app, procid) == ("1", "e2e-host", "tnw-ferrowatch",
                                                       str(ag.proc.pid)), lines)
                check(msgid == e["operation"], (msgid, e))
                severity = 4 if e.get("outcome") == "failure" else (
                    5 if e["operation"].startswith("agent-") else 6)
                check(int(pri) == 19 * 8 + severity, (pri, e))
            # The addresses the agent sent its messages to are its own traffic.
            flows = [json.loads(l[6]) for l in lines if l[5].startswith("network-connection")]
            check(not [e for e in flows if e.get("ip_dst_port") == port], flows)

        # The receiver is killed while the agent runs: the batches it refuses
        # meanwhile wait in the spool and arrive once it is back.
        text = cfg(bed).replace("mode: stdout", "mode: syslog").replace(
            "http://127.0.0.1:8080/ingest", f"{B_ADDR}:2514").replace(
            "  batch_seconds: 1\n", "  batch_seconds: 1\n  syslog: {transport: relp}\n")
        ag = Agent(bed, text)
        ag.wait_log("started;")
        os.kill(rs.pid, signal.SIGKILL)
        rs.wait()
        for i in range(5):
            bed.dig(f"gone{i}.example.test")
        ag.wait_log("delivery: ", timeout=15)
        rs = receiver()
        log = os.path.join(d, "relp.log")
        wait_for(lambda: sum(1 for l in syslog_lines(log)
                             if '"dns_domain":"gone' in l[6] and '"dns_answers"' in l[6]) >= 5, 30,
                 "the spooled lookups after the receiver came back")
        check(ag.stop() == 0, "exit status")
def case_self_by_name():
    """A receiver named by host name: the agent leaves out its own delivery
    connections to the address the name resolved to, and says so in a
    readable start-up line; other connections to that host still show."""
    with Bed("n") as bed:
        d = bed.path("rsyslog")
        os.makedirs(d)
        with open(os.path.join(d, "rsyslog.conf"), "w") as f:
            f.write(RSYSLOG_CONF.format(dir=d, addr=B_ADDR))
        bed.spawn_b(["rsyslogd", "-n", "-f", os.path.join(d, "rsyslog.conf"),
                     "-i", os.path.join(d, "rsyslog.pid")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: bed.run_a("bash", "-c", f"exec 3<>/dev/tcp/{B_ADDR}/2601",
                                   check=False).returncode == 0, 10, "rsyslog listening")
        # `ip netns exec` shows a namespace's own hosts file as /etc/hosts.
        etc = f"/etc/netns/{bed.ns_a}"
        os.makedirs(etc, exist_ok=True)
        try:
            with open(f"{etc}/hosts", "w") as f:
                f.write(f"127.0.0.1 localhost\n{B_ADDR} logs.test\n")
            text = cfg(bed).replace("mode: stdout", "mode: syslog").replace(
                "http://127.0.0.1:8080/ingest", "logs.test:2601").replace(
                "  batch_seconds: 1\n", "  batch_seconds: 1\n  syslog: {transport: tcp}\n")
            ag = Agent(bed, text)
            ag.wait_log("started;")
            check("self-exclusion=logs.test:2601 (each address as the sink connects)" in ag.log(),
                  ag.log())
            bed.dig("www.example.test")
            # Another connection to the receiver's host, on another port.
            bed.run_a("bash", "-c", f"exec 3<>/dev/tcp/{B_ADDR}/2514", check=False)
            time.sleep(2.5)
            bed.flush_conntrack()
            log = os.path.join(d, "tcp.log")
            wait_for(lambda: [l for l in syslog_lines(log) if l[5] == "network-connection-close"
                              and '"ip_dst_port":2514' in l[6]], 15, "the other connection")
            check(ag.stop() == 0, "exit status")
            flows = [json.loads(l[6]) for l in syslog_lines(log)
                     if l[5].startswith("network-connection")]
            check(not [e for e in flows if e.get("ip_dst_port") == 2601], flows)
        finally:
            subprocess.run(["rm", "-rf", etc], check=False)


NATS_CONF = """server_name: e2e
listen: {addr}:4222
jetstream {{ store_dir: "{dir}/store" }}
"""


def case_nats():
    """Mode nats to a nats-server with JetStream in the other namespace: every
    event lands once in the stream, on <subject>.<host>.<operation>, its body
    the event's JSON object and its Nats-Msg-Id made of its batch's and its
    index; the heartbeat carries the publish counts; a server that is gone
    meanwhile only delays what then arrives from the spool, each event still
    once; a stream that is missing stops the start. The server is named by
    host name, and the agent's own connections to it are left out of its
    flow events."""
    with Bed("j") as bed:
        d = bed.path("nats")
        os.makedirs(d)
        with open(os.path.join(d, "server.conf"), "w") as f:
            f.write(NATS_CONF.format(dir=d, addr=B_ADDR))

        def server():
            return bed.spawn_b(["nats-server", "-c", os.path.join(d, "server.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        url = f"nats://{B_ADDR}:4222"
        srv = server()

        # From the server's own namespace: the agent sees only its own
        # connections to the server.
        def probe(*argv, check=True):
            return subprocess.run(["ip", "netns", "exec", bed.ns_b, PROBE, *argv], check=check,
                                  capture_output=True, text=True)

        wait_for(lambda: probe("add", url, "FW", "fw.>", check=False).returncode == 0,
                 15, "the stream made")

        def stored():
            out = probe("dump", url, "FW").stdout
            return [l.split("\t", 2) for l in out.split("\n") if l]

        # `ip netns exec` shows a namespace's own hosts file as /etc/hosts.
        etc = f"/etc/netns/{bed.ns_a}"
        os.makedirs(etc, exist_ok=True)
        try:
            with open(f"{etc}/hosts", "w") as f:
                f.write(f"127.0.0.1 localhost\n{B_ADDR} nats.test\n")
            named = "nats://nats.test:4222"
            nats = ("  nats:\n    servers: [\"" + named + "\"]\n    subject: fw\n    stream: FW\n")
            text = cfg(bed, heartbeat=2).replace("mode: stdout", "mode: nats").replace(
                "  token: secret-token\n", "").replace("  batch_seconds: 1\n",
                                                       "  batch_seconds: 1\n" + nats)
            bad = Agent(bed, text.replace("stream: FW", "stream: NOPE"))
            check(bad.proc.wait(timeout=20) == 1, "exit status with a missing stream")
            check(bad.log().endswith('tnw-ferrowatch: output.nats.stream "NOPE" does not exist\n'),
                  bad.log())

            ag = Agent(bed, text)
            ag.wait_log("started;")
            check(f"output=nats {named} stream FW" in ag.log(), ag.log())
            check("self-exclusion=nats.test:4222 (each address as the sink connects)" in ag.log(),
                  ag.log())
            bed.dig("www.example.test")
            bed.dig("foo.nx.test")
            wait_for(lambda: len([m for m in stored() if m[0] == "fw.e2e-host.dns-query"]) >= 4, 15,
                     "dns-query messages in the stream")
            wait_for(lambda: [m for m in stored() if m[0] == "fw.e2e-host.agent-heartbeat"], 15,
                     "a heartbeat in the stream")
            hb = json.loads([m for m in stored() if m[0] == "fw.e2e-host.agent-heartbeat"][0][2])
            check(hb["event_nats_published"] >= 1 and "event_nats_acked" in hb, hb)

            # The server is killed while the agent runs: the batches meanwhile
            # wait in the spool and arrive once it is back.
            os.kill(srv.pid, signal.SIGKILL)
            srv.wait()
            for i in range(5):
                bed.dig(f"gone{i}.example.test")
            ag.wait_log("delivery: ", timeout=15)
            srv = server()
            wait_for(lambda: sum(1 for m in stored()
                                 if '"dns_domain":"gone' in m[2] and '"dns_answers"' in m[2])
                     >= 5, 30,
                     "the spooled lookups after the server came back")
            # The connection the kill ended and the one made since are the
            # agent's own; another one to the server's host still shows.
            bed.run_a("bash", "-c", f"exec 3<>/dev/tcp/{B_ADDR}/2514", check=False)
            time.sleep(2.5)
            bed.flush_conntrack()
            wait_for(lambda: [m for m in stored() if m[0] == "fw.e2e-host.network-connection-close"
                              and '"ip_dst_port":2514' in m[2]], 15, "the other connection")
            status = ag.stop()
            check(status == 0, f"exit status {status}: {ag.log()}")
            msgs = stored()
            flows = [json.loads(m[2]) for m in msgs
                     if m[0].startswith("fw.e2e-host.network-connection")]
            check(not [e for e in flows if e.get("ip_dst_port") == 4222], flows)
            ids = [m[1] for m in msgs]
            check(len(set(ids)) == len(ids), ids)
            bodies = [m[2] for m in msgs]
            check(len(set(bodies)) == len(bodies), "an event stored twice")
            for subject, mid, body in msgs:
                e = json.loads(body)
                check(subject == "fw.e2e-host." + e["operation"], (subject, e))
                check(mid.rsplit("-", 1)[1].isdigit(), mid)
            check(ops([json.loads(m[2]) for m in msgs], "agent-startup") != [],
                  "the start-up event")
        finally:
            subprocess.run(["rm", "-rf", etc], check=False)


TRACKING_OFF = "WARNING: the kernel tracks no connections in this network namespace"


def case_tracking():
    """A host whose ruleset uses no conntrack: the agent says once that no
    connection events can come; with capture.flows.ensure_tracking its own
    table makes the kernel track, connection events come, and the table is
    gone again after the stop."""
    with Bed("k", track=False) as bed:
        ag = Agent(bed, cfg(bed))
        ag.wait_log("started;")
        for i in range(3):
            bed.dig(f"www{i}.example.test")
        ag.wait_log(TRACKING_OFF, timeout=15)
        check(ops(ag.events(), "network-connection") == [], "no connection events")
        check(ag.stop() == 0, "exit status")
        check(ag.log().count(TRACKING_OFF) == 1, ag.log())

        ag = Agent(bed, cfg(bed).replace("    protocols: [tcp, udp]\n",
                                         "    protocols: [tcp, udp]\n    ensure_tracking: true\n"))
        ag.wait_log("started;")
        check("connection tracking: nftables table inet tnw_ferrowatch" in ag.log(), ag.log())
        listed = bed.run_a("nft", "list", "table", "inet", "tnw_ferrowatch")
        check("ct state new" in listed.stdout and "hook prerouting" in listed.stdout
              and "hook output" in listed.stdout, listed.stdout)
        check("accept" not in listed.stdout.replace("policy accept", ""), listed.stdout)
        bed.dig("www.example.test")
        wait_for(lambda: [e for e in ops(ag.events(), "network-connection")
                          if e.get("ip_dst_port") == 53], 10, "a connection event")
        time.sleep(6)  # past the settling time of the warning
        check(ag.stop() == 0, "exit status")
        check(TRACKING_OFF not in ag.log(), ag.log())
        tables = bed.run_a("nft", "list", "tables").stdout
        check("tnw_ferrowatch" not in tables, tables)


def main():
    global BINARY, PROBE
    BINARY = os.path.abspath(sys.argv[1])
    case = sys.argv[2]
    if len(sys.argv) > 3:
        PROBE = os.path.abspath(sys.argv[3])
    globals()["case_" + case]()
    print(f"agent e2e {case}: ok")


if __name__ == "__main__":
    main()
