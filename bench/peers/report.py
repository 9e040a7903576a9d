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
            "agent_enriched.cpu_s_per_100k", "ratio_enriched_to_agent",
            "ratio_enriched_to_tcpdump", "agent_vs.cpu_s_per_100k", "ratio_vs_to_agent"],
    "flows": ["agent.cpu_us_per_event", "conntrack.cpu_us_per_event", "ulogd2.cpu_us_per_event",
              "ratio_agent_to_conntrack", "ratio_agent_to_ulogd2", "agent.seen_of_generated",
              "conntrack.seen_of_generated", "ulogd2.seen_of_generated", "agent.enobufs",
              "conntrack.enobufs", "ulogd2.enobufs", "agent.rss_peak_kb", "events_generated"],
    "parse": ["dnsparse_msgs_per_s", "parse_into_msgs_per_s", "ldns_msgs_per_s", "ratio",
              "ratio_parse_into"],
    "dump": ["agent.cpu_us_per_entry", "conntrack.cpu_us_per_entry", "ratio_agent_to_conntrack",
             "agent.wall_ms", "conntrack.wall_ms", "agent.rss_peak_kb", "entries", "churn.enobufs",
             "churn.ct_new", "churn.flows_generated"],
}


# The flood's figures, as medians over the runs of each rate.
FLOOD_FIGURES = ["agent.ns_per_packet", "tcpdump.ns_per_packet", "ratio_agent_to_tcpdump",
                 "agent.seen_of_generated", "tcpdump.seen_of_generated", "agent.drops",
                 "tcpdump.drops", "agent.rss_peak_kb", "pps_achieved",
                 "agent_enriched.ns_per_packet", "agent_enriched.drops", "ratio_enriched_to_agent",
                 "ratio_enriched_to_tcpdump"]


def summarize(rows):
    summary = {}
    groups = [(scenario, keys, [r for r in rows if r["scenario"] == scenario])
              for scenario, keys in FIGURES.items()]
    for pps in sorted({r["pps"] for r in rows if r["scenario"] == "flood"}):
        groups.append((f"flood.{pps}", FLOOD_FIGURES,
                       [r for r in rows if r["scenario"] == "flood" and r["pps"] == pps]))
    for scenario, keys, these in groups:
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


def print_second(p, rows):
    """The second agent's CPU per packet over the measured one's and over tcpdump's, per load."""
    rows = [r for r in rows if "ratio_enriched_to_agent" in r]
    if not rows:
        return
    second = rows[0].get("second", "second")
    for label, key in ((f"{second}/agent", "ratio_enriched_to_agent"),
                       (f"{second}/tcpdump", "ratio_enriched_to_tcpdump")):
        vals = [r.get(key) for r in rows]
        got = [x for x in vals if x is not None]
        p(f"  {label} CPU per packet per load {' '.join(fmt(x, '.2f') for x in vals)}")
        if got:
            p(f"  median over {len(got)} loads {statistics.median(got):.2f}x "
              f"(min {min(got):.2f}, max {max(got):.2f})")


def print_loads(p, label, ratios):
    """The agent/tcpdump ratio of every load, then the median and range over them."""
    if not ratios:
        return
    p(f"  {label}: agent/tcpdump CPU per packet per load "
      f"{' '.join(fmt(x, '.2f') for x in ratios)}")
    got = [x for x in ratios if x is not None]
    if got:
        p(f"  median over {len(got)} loads {statistics.median(got):.2f}x "
          f"(min {min(got):.2f}, max {max(got):.2f})")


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
                r["ratio_enriched_to_tcpdump"] = ratio(e["cpu_s_per_100k"],
                                                       r["tcpdump"]["cpu_s_per_100k"])
            if "agent_vs" in r:
                r["ratio_vs_to_agent"] = ratio(r["agent_vs"]["cpu_s_per_100k"], a["cpu_s_per_100k"])
        elif r["scenario"] == "flows":
            for name in ("agent", "conntrack", "ulogd2"):
                r[name]["seen_of_generated"] = ratio(r[name]["seen"], r["events_generated"])
            a = r["agent"]
            r["ratio_agent_to_conntrack"] = ratio(a["cpu_us_per_event"], r["conntrack"]["cpu_us_per_event"])
            r["ratio_agent_to_ulogd2"] = ratio(a["cpu_us_per_event"], r["ulogd2"]["cpu_us_per_event"])
        elif r["scenario"] == "flood":
            for name in ("agent", "tcpdump"):
                r[name]["seen_of_generated"] = ratio(r[name]["seen"], r["packets_generated"])
            r["ratio_agent_to_tcpdump"] = ratio(r["agent"]["ns_per_packet"],
                                                r["tcpdump"]["ns_per_packet"])
            if "agent_enriched" in r:
                e = r["agent_enriched"]
                e["seen_of_generated"] = ratio(e["seen"], r["packets_generated"])
                r["ratio_enriched_to_agent"] = ratio(e["ns_per_packet"], r["agent"]["ns_per_packet"])
                r["ratio_enriched_to_tcpdump"] = ratio(e["ns_per_packet"],
                                                       r["tcpdump"]["ns_per_packet"])
        elif r["scenario"] == "dump":
            r["ratio_agent_to_conntrack"] = ratio(r["agent"]["cpu_us_per_entry"],
                                                  r["conntrack"]["cpu_us_per_entry"])
        out.append(r)

    p = print
    if rev:
        p(f"agent and parser built from {rev}")
    dns = [x for x in out if x["scenario"] == "dns"]
    for r in dns:
        agg = "" if r.get("aggregate", True) else ", aggregation off"
        p(f"\nDNS capture, run {r['run']}{agg}: dnsperf {r['qps']} q/s for {r['seconds']} s; "
          f"queries sent {r['queries_sent']}, completed {r['queries_completed']}; "
          f"DNS packets generated {r['packets_generated']}")
        p(f"  {'tool':<18}{'CPU s':>8}{'seen':>10}{'seen/gen':>10}{'drops':>8}"
          f"{'CPU s/100k pkt':>16}{'peak RSS MB':>13}")
        second = r.get("second", "enriched")
        for name, label in (("agent", "agent"), ("agent_enriched", f"agent, {second}"),
                            ("agent_vs", f"{second}, {r.get('vs')}"),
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
            p(f"  {second}/plain agent CPU per packet {fmt(r['ratio_enriched_to_agent'])}x")
        if "ratio_vs_to_agent" in r:
            p(f"  {second} of {r['vs']}/plain agent CPU per packet {fmt(r['ratio_vs_to_agent'])}x")
    if dns:
        agg = "on" if dns[0].get("aggregate", True) else "off"
        p(f"\nDNS capture over the loads ({dns[0]['qps']} q/s, aggregation {agg})")
        print_loads(p, "dnsperf", [r["ratio_agent_to_tcpdump"] for r in dns])
        print_second(p, dns)
        vs = [r.get("ratio_vs_to_agent") for r in dns if "ratio_vs_to_agent" in r]
        if vs:
            got = [x for x in vs if x is not None]
            p(f"  {dns[0].get('second')} of {dns[0].get('vs')}/agent CPU per packet per load "
              f"{' '.join(fmt(x, '.2f') for x in vs)}")
            if got:
                p(f"  median over {len(got)} loads {statistics.median(got):.2f}x "
                  f"(min {min(got):.2f}, max {max(got):.2f})")
    flood = [x for x in out if x["scenario"] == "flood"]
    for pps in sorted({r["pps"] for r in flood}):
        these = [r for r in flood if r["pps"] == pps]
        r0 = these[0]
        p(f"\nDNS flood at {pps:,} frames/s from {r0['senders']} sender(s): {r0['names']} names, "
          f"{r0['sources']} source(s), {'half responses' if r0['responses'] else 'queries only'}, "
          f"aggregation {'on' if r0['aggregate'] else 'off'}")
        p(f"  {'run':<5}{'sent':>10}{'frames/s':>11}{'agent seen':>12}{'drops':>9}{'ns/pkt':>8}"
          f"{'tcpdump seen':>14}{'drops':>9}{'ns/pkt':>8}{'ratio':>7}{'RSS MB':>8}")
        for r in these:
            a, t = r["agent"], r["tcpdump"]
            p(f"  {r['run']:<5}{r['packets_generated']:>10}{fmt(r['pps_achieved']):>11}{a['seen']:>12}"
              f"{fmt(a['drops']):>9}{fmt(a['ns_per_packet']):>8}{t['seen']:>14}{fmt(t['drops']):>9}"
              f"{fmt(t['ns_per_packet']):>8}{fmt(r['ratio_agent_to_tcpdump']):>7}"
              f"{a['rss_peak_kb'] / 1024:>8.1f}")
        print_loads(p, f"{pps:,} frames/s", [r["ratio_agent_to_tcpdump"] for r in these])
        print_second(p, these)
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
        rounds = r0.get("rounds")
        p(f"\nDNS parse, one core, corpus {r0.get('corpus', 'builtin')}: {r0['messages']} messages "
          f"({r0['responses']} responses, mean {r0['mean_bytes']} bytes), "
          + (f"medians of {rounds} rounds, ratios within a round" if rounds else "best of 5 rounds"))
        p(f"  {'run':<6}{'ParseInto msg/s':>17}{'Parse msg/s':>14}{'ldns_wire2pkt msg/s':>22}"
          f"{'ParseInto/ldns':>16}{'Parse/ldns':>12}")
        for r in parse:
            p(f"  {r['run']:<6}{fmt(r.get('parse_into_msgs_per_s'), ',.0f'):>17}"
              f"{r['dnsparse_msgs_per_s']:>14,.0f}{r['ldns_msgs_per_s']:>22,.0f}"
              f"{fmt(r.get('ratio_parse_into'), '.2f'):>16}{r['ratio']:>12.2f}")
            if "ratios_parse_into" in r:
                p(f"  {'':<6}per round ParseInto/ldns {' '.join(f'{x:.2f}' for x in r['ratios_parse_into'])}; "
                  f"Parse/ldns {' '.join(f'{x:.2f}' for x in r['ratios'])}")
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
