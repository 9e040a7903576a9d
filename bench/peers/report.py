#!/usr/bin/env python3
"""Prints the table of bench/peers/run.sh from its results (one JSON object a
line) and writes everything, with the ratios, as one JSON file.

    report.py RESULTS.jsonl OUT.json [REVISION]
"""
import json
import statistics
import sys


def ratio(a, b):
    return round(a / b, 2) if a is not None and b else None


def fmt(v, pattern=""):
    if v is None:
        return "-"
    return format(v, pattern)


# The figures a before/after comparison reads, as medians over the runs.
FIGURES = {
    "dns": ["agent.cpu_s_per_100k", "tcpdump.cpu_s_per_100k", "dnscap.cpu_s_per_100k",
            "ratio_agent_to_tcpdump", "ratio_agent_to_dnscap", "agent.seen_of_generated",
            "tcpdump.seen_of_generated", "dnscap.seen_of_generated", "agent.drops", "tcpdump.drops",
            "dnscap.drops",
            "agent.rss_idle_kb", "agent.rss_peak_kb", "packets_generated",
            "agent_enriched.cpu_s_per_100k", "ratio_enriched_to_agent"],
    "flows": ["agent.cpu_us_per_event", "conntrack.cpu_us_per_event", "ulogd2.cpu_us_per_event",
              "ratio_agent_to_conntrack", "ratio_agent_to_ulogd2", "agent.seen_of_generated",
              "conntrack.seen_of_generated", "ulogd2.seen_of_generated", "agent.enobufs",
              "conntrack.enobufs", "ulogd2.enobufs", "agent.rss_peak_kb", "events_generated"],
    "parse": ["dnsparse_msgs_per_s", "ldns_msgs_per_s", "ratio"],
    "dump": ["agent.cpu_us_per_entry", "conntrack.cpu_us_per_entry", "ratio_agent_to_conntrack",
             "agent.wall_ms", "conntrack.wall_ms", "agent.rss_peak_kb", "entries", "churn.enobufs",
             "churn.ct_new", "churn.flows_generated"],
}


def summarize(rows):
    summary = {}
    for scenario, keys in FIGURES.items():
        these = [r for r in rows if r["scenario"] == scenario]
        for key in keys:
            vals = []
            for r in these:
                v = r
                for part in key.split("."):
                    v = v.get(part) if isinstance(v, dict) else None
                if v is not None:
                    vals.append(v)
            if vals:
                summary[f"{scenario}.{key}"] = round(statistics.median(vals), 4)
    return summary


def main():
    rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
    rev = sys.argv[3] if len(sys.argv) > 3 else None
    out = []
    for r in rows:
        if r["scenario"] == "dns":
            for name in ("agent", "tcpdump", "dnscap"):
                r[name]["seen_of_generated"] = ratio(r[name]["seen"], r["packets_generated"])
            a = r["agent"]
            r["ratio_agent_to_tcpdump"] = ratio(a["cpu_s_per_100k"], r["tcpdump"]["cpu_s_per_100k"])
            r["ratio_agent_to_dnscap"] = ratio(a["cpu_s_per_100k"], r["dnscap"]["cpu_s_per_100k"])
            if "agent_enriched" in r:
                e = r["agent_enriched"]
                e["seen_of_generated"] = ratio(e["seen"], r["packets_generated"])
                r["ratio_enriched_to_agent"] = ratio(e["cpu_s_per_100k"], a["cpu_s_per_100k"])
        elif r["scenario"] == "flows":
            for name in ("agent", "conntrack", "ulogd2"):
                r[name]["seen_of_generated"] = ratio(r[name]["seen"], r["events_generated"])
            a = r["agent"]
            r["ratio_agent_to_conntrack"] = ratio(a["cpu_us_per_event"], r["conntrack"]["cpu_us_per_event"])
            r["ratio_agent_to_ulogd2"] = ratio(a["cpu_us_per_event"], r["ulogd2"]["cpu_us_per_event"])
        elif r["scenario"] == "dump":
            r["ratio_agent_to_conntrack"] = ratio(r["agent"]["cpu_us_per_entry"],
                                                  r["conntrack"]["cpu_us_per_entry"])
        out.append(r)

    p = print
    if rev:
        p(f"agent and parser built from {rev}")
    for r in (x for x in out if x["scenario"] == "dns"):
        p(f"\nDNS capture, run {r['run']}: dnsperf {r['qps']} q/s for {r['seconds']} s; "
          f"queries sent {r['queries_sent']}, completed {r['queries_completed']}; "
          f"DNS packets generated {r['packets_generated']}")
        p(f"  {'tool':<18}{'CPU s':>8}{'seen':>10}{'seen/gen':>10}{'drops':>8}"
          f"{'CPU s/100k pkt':>16}{'peak RSS MB':>13}")
        for name, label in (("agent", "agent"), ("agent_enriched", "agent, enriched"),
                            ("tcpdump", "tcpdump -w null"), ("dnscap", "dnscap -g")):
            if name not in r:
                continue
            t = r[name]
            gen = r["packets_generated"]
            p(f"  {label:<18}{t['cpu_s']:>8.2f}{t['seen']:>10}{fmt(ratio(t['seen'], gen), '.3f'):>10}"
              f"{fmt(t['drops']):>8}{fmt(t['cpu_s_per_100k'], '.4f'):>16}{t['rss_peak_kb'] / 1024:>13.1f}")
        p(f"  agent idle RSS {r['agent']['rss_idle_kb'] / 1024:.1f} MB; agent/tcpdump CPU per packet "
          f"{fmt(r['ratio_agent_to_tcpdump'])}x, agent/dnscap {fmt(r['ratio_agent_to_dnscap'])}x")
        if "ratio_enriched_to_agent" in r:
            p(f"  enriched/plain agent CPU per packet {fmt(r['ratio_enriched_to_agent'])}x")
    for r in (x for x in out if x["scenario"] == "flows"):
        p(f"\nFlow churn, run {r['run']}: {r['rate']} UDP flows/s for {r['seconds']} s; "
          f"flows {r['flows_generated']}, conntrack events generated {r['events_generated']}")
        p(f"  {'tool':<18}{'CPU s':>8}{'seen':>10}{'seen/gen':>10}{'ENOBUFS':>8}"
          f"{'CPU us/event':>16}{'peak RSS MB':>13}")
        for name, label in (("agent", "agent"), ("conntrack", "conntrack -E"), ("ulogd2", "ulogd2 NFCT>JSON")):
            t = r[name]
            gen = r["events_generated"]
            p(f"  {label:<18}{t['cpu_s']:>8.2f}{t['seen']:>10}{fmt(ratio(t['seen'], gen), '.3f'):>10}"
              f"{fmt(t['enobufs']):>8}{fmt(t['cpu_us_per_event'], '.2f'):>16}{t['rss_peak_kb'] / 1024:>13.1f}")
        p(f"  agent idle RSS {r['agent']['rss_idle_kb'] / 1024:.1f} MB; agent/conntrack CPU per event "
          f"{fmt(r['ratio_agent_to_conntrack'])}x, agent/ulogd2 {fmt(r['ratio_agent_to_ulogd2'])}x")
    parse = [x for x in out if x["scenario"] == "parse"]
    if parse:
        r0 = parse[0]
        p(f"\nDNS parse, one core, {r0['messages']} messages ({r0['responses']} responses, "
          f"mean {r0['mean_bytes']} bytes), best of 5 rounds")
        p(f"  {'run':<6}{'dnsparse msg/s':>16}{'ldns_wire2pkt msg/s':>22}{'ratio':>8}")
        for r in parse:
            p(f"  {r['run']:<6}{r['dnsparse_msgs_per_s']:>16,.0f}{r['ldns_msgs_per_s']:>22,.0f}{r['ratio']:>8.2f}")
    for r in (x for x in out if x["scenario"] == "dump"):
        a, c = r["agent"], r["conntrack"]
        p(f"\nTable read, run {r['run']}: {r['entries']} idle connections")
        p(f"  {'reader':<28}{'listed':>9}{'wall ms':>10}{'CPU ms':>9}{'CPU us/entry':>14}"
          f"{'peak RSS MB':>13}")
        for label, t in (("agent, first read", a["first_read"]), ("agent, steady read", a["steady_read"])):
            p(f"  {label:<28}{t['entries']:>9}{t['wall_ms']:>10.1f}{t['cpu_ms']:>9.1f}"
              f"{t['cpu_us_per_entry']:>14.3f}{a['rss_peak_kb'] / 1024:>13.1f}")
        p(f"  {'conntrack -L -o extended':<28}{c['listed']:>9}{c['wall_ms']:>10.1f}{c['cpu_ms']:>9.1f}"
          f"{fmt(c['cpu_us_per_entry'], '.3f'):>14}{c['rss_peak_kb'] / 1024:>13.1f}")
        p(f"  agent/conntrack CPU per entry {fmt(r['ratio_agent_to_conntrack'])}x")
        ch = r["churn"]
        p(f"  agent reading it every 10 s under {ch['flows_generated']} new flows: NEW events seen "
          f"{fmt(ch['ct_new'])}, ENOBUFS {fmt(ch['enobufs'])}, reads {fmt(ch['reads'])} "
          f"({fmt(ch['entries_read'])} entries), agent CPU {fmt(ch['agent_cpu_s'])} s")
    summary = summarize(out)
    if summary:
        p("\nMedians over runs")
        for k, v in summary.items():
            p(f"  {k:<40}{fmt(v)}")
    with open(sys.argv[2], "w") as f:
        json.dump({"revision": rev, "runs": out, "median": summary}, f, indent=1)
    p(f"\nwritten to {sys.argv[2]}")


if __name__ == "__main__":
    main()
