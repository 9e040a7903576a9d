"""Test bed for whole-agent runs: two network namespaces joined by a veth
pair, dnsmasq serving names in one of them, conntrack accounting on in the
other, where the agent and its clients run.

Everything made here is named after the process id and removed again by
close(), which also ends every process started here, by its pid.
"""
import json
import os
import signal
import subprocess
import tempfile
import time

A_ADDR = "198.51.100.1"
B_ADDR = "198.51.100.2"
HERE = os.path.dirname(os.path.abspath(__file__))


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kw)


class Bed:
    def __init__(self, tag, track=True, dns_extra=()):
        pid = os.getpid()
        self.dns_extra = list(dns_extra)
        self.track = track
        self.ns_a = f"fwa{tag}{pid}"
        self.ns_b = f"fwb{tag}{pid}"
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix=f"fw-e2e-{tag}-")
        self.made_a = self.made_b = False
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        sh("ip", "netns", "add", self.ns_a)
        self.made_a = True
        sh("ip", "netns", "add", self.ns_b)
        self.made_b = True
        va, vb = f"va{os.getpid()}", f"vb{os.getpid()}"
        sh("ip", "link", "add", va, "type", "veth", "peer", "name", vb)
        sh("ip", "link", "set", va, "netns", self.ns_a)
        sh("ip", "link", "set", vb, "netns", self.ns_b)
        for ns, dev, addr in ((self.ns_a, va, A_ADDR), (self.ns_b, vb, B_ADDR)):
            sh("ip", "-n", ns, "link", "set", dev, "name", "eth0")
            sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
        # conntrack only tracks a namespace once a rule uses it (a bed
        # without tracking is a plain host with an empty ruleset).
        if self.track:
            rules = ("table inet t {\n chain o { type filter hook output priority 0; ct state new counter; }\n"
                     " chain i { type filter hook input priority 0; ct state new counter; }\n}\n")
            sh("ip", "netns", "exec", self.ns_a, "nft", "-f", "-", input=rules)
        sh("ip", "netns", "exec", self.ns_a, "sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1")
        self.dnsmasq = self.spawn_b(
            ["dnsmasq", "--no-daemon", "-C", "/dev/null", "--pid-file=", "--no-resolv", "--no-hosts",
             "--bind-interfaces", "--listen-address=" + B_ADDR,
             "--address=/example.test/203.0.113.7", "--address=/nx.test/", "--user=root",
             *self.dns_extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Wait until the DNS server answers.
        for _ in range(100):
            if self.dig("ready.example.test", check=False).returncode == 0:
                break
            time.sleep(0.05)
        # The probes above left tracked connections behind: remove them now,
        # before any agent subscribes, so tests can count exactly.
        self.flush_conntrack()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def spawn(self, ns, argv, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, **kw)
        self.procs.append(p)
        return p

    def spawn_a(self, argv, **kw):
        return self.spawn(self.ns_a, argv, **kw)

    def spawn_b(self, argv, **kw):
        return self.spawn(self.ns_b, argv, **kw)

    def run_a(self, *argv, check=True):
        return sh("ip", "netns", "exec", self.ns_a, *argv, check=check)

    def dig(self, name, tcp=False, check=True):
        argv = ["dig", "@" + B_ADDR, name, "A", "+time=2", "+tries=1"]
        if tcp:
            argv.append("+tcp")
        return self.run_a(*argv, check=check)

    def flush_conntrack(self):
        # Turns every tracked connection into a DESTROY event now.
        self.run_a("conntrack", "-F", check=False)

    def collector(self, port=8080, fail_file=""):
        out, ready = self.path("collected.jsonl"), self.path("collector.ready")
        argv = ["python3", os.path.join(HERE, "agent_collector.py"), "--port", str(port),
                "--out", out, "--ready", ready]
        if fail_file:
            argv += ["--fail-file", fail_file]
        self.spawn_a(argv)
        wait_for(lambda: os.path.exists(ready), 10, "collector did not start")
        return out

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        # `ip netns exec` replaces itself with the program, so the pids above
        # are the programs; anything left in the namespaces goes with them.
        for ns, made in ((self.ns_a, self.made_a), (self.ns_b, self.made_b)):
            if made:
                sh("ip", "netns", "pids", ns, check=False)
                sh("ip", "netns", "del", ns, check=False)
        subprocess.run(["rm", "-rf", self.tmp], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out: " + what)


def read_events(path):
    """Event objects in a file of one JSON object per line (a trailing partial
    line is ignored)."""
    try:
        with open(path) as f:
            data = f.read()
    except FileNotFoundError:
        return []
    lines = data.split("\n")[:-1]
    return [json.loads(l) for l in lines if l.strip()]


def write_config(path, text):
    with open(path, "w") as f:
        f.write(text)


class StartedAgent:
    """`binary` in namespace A on the config `text`, once its start-up event
    has come; standard output and error in the bed's files."""

    def __init__(self, bed, binary, text):
        self.cfg = bed.path("agent.yaml")
        write_config(self.cfg, text)
        self.out, self.err = bed.path("agent.out"), bed.path("agent.err")
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC")}
        with open(self.out, "w") as o, open(self.err, "w") as e:
            self.proc = bed.spawn_a([binary, "-config", self.cfg], stdout=o, stderr=e, env=env)
        wait_for(lambda: any(ev["operation"] == "agent-startup" for ev in self.events()), 15,
                 "agent did not start: " + open(self.err).read())

    def events(self):
        return read_events(self.out)

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=30)
        return self.events()
