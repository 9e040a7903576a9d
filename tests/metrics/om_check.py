#!/usr/bin/python3
"""Parses an OpenMetrics page with prometheus_client's parser and lists it.

Usage: om_check.py FILE | om_check.py URL

A URL is fetched with urllib, asking for OpenMetrics; the first output line is
then "C|<content type>". Each family gives "F|<name>|<type>|<unit>|<help hex>",
each sample "S|<name>|<k>=<value hex>,...|<value>", labels sorted; label values
and help as hex of their UTF-8 so the caller compares bytes, not escapes.
Exit 3 when prometheus_client is missing, 1 when the page does not parse.
"""
import sys
import urllib.request

try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed", file=sys.stderr)
    sys.exit(3)


def main():
    src = sys.argv[1]
    if src.startswith("http://"):
        req = urllib.request.Request(src, headers={
            "Accept": "application/openmetrics-text; version=1.0.0,text/plain;q=0.5"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            print("C|" + resp.headers.get("Content-Type", ""))
            text = resp.read().decode("utf-8")
    else:
        with open(src, encoding="utf-8") as f:
            text = f.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser raises ValueError and friends
        print("parse error: %r" % (e,), file=sys.stderr)
        sys.exit(1)
    for fam in families:
        print("F|%s|%s|%s|%s" % (fam.name, fam.type, fam.unit,
                                 fam.documentation.encode().hex()))
        for s in fam.samples:
            labels = ",".join("%s=%s" % (k, v.encode().hex())
                              for k, v in sorted(s.labels.items()))
            print("S|%s|%s|%r" % (s.name, labels, float(s.value)))


main()
