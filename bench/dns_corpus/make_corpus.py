#!/usr/bin/python3
"""Writes a corpus of DNS messages as a resolver's client side sees them, for
the parser comparisons (bench/peers/parse_vs_ldns.cc).

    make_corpus.py [--seed N] [--exchanges N] [--answers-only] OUT

Half queries, half responses: each exchange is a query and its answer. Most
questions are A or AAAA; answers carry 1 to 8 addresses, often behind a CNAME
chain of one to three links into a CDN's zone; some lookups fail (NXDOMAIN, or
no data of that type, with the zone's SOA in the authority section), a few ask
for HTTPS, MX or PTR. Names come from a few hundred sites whose popularity
falls off like a Zipf law, so some names recur and most are rare; TTLs are
the handful that zones publish and the random remainders that caches hand
out. dnspython writes every message with name compression, as servers do.
--answers-only keeps to A and AAAA questions that all succeed: the heaviest
case for a parser that formats addresses, a bound beside the realistic mix.

The same seed always gives the same bytes under the same dnspython (the
generator is seeded, records keep the order they were added in, messages are
written in a shuffled but fixed order); with Debian 12's dnspython 2.3.0 the
default corpus's SHA-256 begins 059203cb455a. Each message is written as a
two-byte big-endian length and the message itself (the framing of DNS over
TCP), one after the other.

dnspython is a Debian package (python3-dnspython), so this runs under the
distribution's interpreter, /usr/bin/python3.
"""
import argparse
import ipaddress
import random
import sys

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

WORDS = (
    "acme alpine amber apex arbor atlas aurora beacon birch bolt cedar cinder civic cobalt comet "
    "coral crest delta drift ember falcon fern fjord flint forge garnet glacier granite harbor "
    "hazel horizon indigo iris jade juniper kestrel lagoon lark linden lumen maple marble meadow "
    "mesa nimbus north oak onyx orbit pebble pine pixel plaza prairie quartz raven reef ridge "
    "river sage sierra slate solar spruce summit tango terra thistle tundra umber vale vertex "
    "willow zenith"
).split()
TLDS = ["com"] * 10 + ["net"] * 3 + ["org"] * 2 + ["io", "de", "co.uk", "fr", "nl", "app", "dev"]
HOSTS = (["www"] * 8 + ["api"] * 4 + ["cdn", "static", "img", "mail", "login", "auth", "app",
         "m", "assets", "push", "ws", "graph", "update", "telemetry-upload.eu-west",
         "edge.us-east-1", "metrics"])
# The zones the CNAME chains lead into, as CDNs and load balancers name them.
CDN_ZONES = ["edgekey-cdn.net", "fastedge.example.net", "lb.cloudfront-like.example",
             "global.ssl.cdn-provider.example", "trafficmanager.example.net"]
TTLS = [20, 30, 60, 60, 300, 300, 300, 600, 900, 3600, 3600, 86400]


def ttl(rng):
    # Caches count the TTL down: half the answers carry a remainder.
    t = rng.choice(TTLS)
    return rng.randint(1, t) if rng.random() < 0.5 else t


def sites(rng, n):
    out = set()
    while len(out) < n:
        w = rng.choice(WORDS)
        if rng.random() < 0.4:
            w += rng.choice(["-", ""]) + rng.choice(WORDS)
        if rng.random() < 0.15:
            w += str(rng.randint(1, 99))
        out.add(f"{w}.{rng.choice(TLDS)}")
    return sorted(out)


def zipf_pick(rng, items, s=1.1):
    # Inverse-CDF sampling over precomputed weights.
    if not hasattr(zipf_pick, "cdf") or zipf_pick.n != len(items):
        acc, cdf = 0.0, []
        for i in range(len(items)):
            acc += 1.0 / (i + 1) ** s
            cdf.append(acc)
        zipf_pick.cdf, zipf_pick.n = cdf, len(items)
    x = rng.random() * zipf_pick.cdf[-1]
    lo, hi = 0, len(items) - 1
    while lo < hi:
        mid = (lo + hi) // 2
        if zipf_pick.cdf[mid] < x:
            lo = mid + 1
        else:
            hi = mid
    return items[lo]


def address(rng, v6):
    if v6:
        prefix = rng.choice([0x20010db8, 0x26001406, 0x2a0398c0, 0x24048000])
        return str(ipaddress.IPv6Address(prefix << 96 | rng.getrandbits(64)))
    first = rng.choice([23, 34, 52, 104, 142, 151, 172, 185, 198, 203])
    return str(ipaddress.IPv4Address(first << 24 | rng.getrandbits(24)))


def n_addresses(rng):
    # Mostly one or two, round-robin sets up to eight (the parser's limit).
    return rng.choices(range(1, 9), weights=[40, 22, 8, 12, 4, 4, 2, 8])[0]


def soa(zone, rng):
    z = dns.name.from_text(zone)
    rr = dns.rrset.from_text(z, ttl(rng), "IN", "SOA",
                             f"ns1.{zone}. hostmaster.{zone}. {rng.randint(2020010100, 2026123199)} "
                             f"7200 3600 1209600 {rng.choice([60, 300, 900, 3600])}")
    return rr


def exchange(rng, site_list, qid, answers_only):
    site = zipf_pick(rng, site_list)
    kind = rng.random() * (0.90 if answers_only else 1.0)
    if kind < 0.55:
        qtype = "A"
    elif kind < 0.90:
        qtype = "AAAA"
    elif kind < 0.95:
        qtype = "HTTPS"
    elif kind < 0.975:
        qtype = "MX"
    else:
        qtype = "PTR"
    if qtype == "PTR":
        addr = ipaddress.IPv4Address(rng.choice([10, 172, 192]) << 24 | rng.getrandbits(24))
        qname = addr.reverse_pointer
    elif rng.random() < 0.1:
        # Generated-looking labels: telemetry ids, per-user subdomains.
        label = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789")
                        for _ in range(rng.randint(8, 24)))
        qname = f"{label}.{rng.choice(HOSTS)}.{site}"
    else:
        qname = f"{rng.choice(HOSTS)}.{site}"
    edns = rng.random() < 0.85
    q = dns.message.make_query(qname, qtype, use_edns=0 if edns else None,
                               payload=rng.choice([1232, 4096]) if edns else 1232)
    q.id = qid
    r = dns.message.make_response(q, recursion_available=True, our_payload=1232)
    r.id = qid
    name = dns.name.from_text(qname)
    fate = 1.0 if answers_only else rng.random()
    if qtype in ("A", "AAAA") and fate < 0.06:
        r.set_rcode(dns.rcode.NXDOMAIN)
        r.authority.append(soa(site, rng))
    elif qtype in ("A", "AAAA") and fate < 0.10:
        r.authority.append(soa(site, rng))  # NOERROR, no data of that type
    elif qtype in ("A", "AAAA"):
        owner = name
        if rng.random() < 0.3:
            # A chain of one to three links, the last into a CDN's zone.
            zone = rng.choice(CDN_ZONES)
            links = rng.choices([1, 2, 3], weights=[5, 4, 1])[0]
            for i in range(links):
                if i == links - 1:
                    target = f"e{rng.randint(1, 99999)}.{rng.choice('abcdx')}.{zone}"
                else:
                    target = f"{site.split('.')[0]}-{i}.{zone}"
                tname = dns.name.from_text(target)
                r.answer.append(dns.rrset.from_text(owner, ttl(rng), "IN", "CNAME",
                                                    tname.to_text()))
                owner = tname
        addrs = [address(rng, qtype == "AAAA") for _ in range(n_addresses(rng))]
        r.answer.append(dns.rrset.from_text_list(owner, ttl(rng), "IN", qtype, addrs))
    elif qtype == "HTTPS":
        if fate < 0.5:
            r.authority.append(soa(site, rng))
        else:
            r.answer.append(dns.rrset.from_text(name, ttl(rng), "IN", "HTTPS",
                                                '1 . alpn="h3,h2" ipv4hint=' + address(rng, False)))
    elif qtype == "MX":
        r.answer.append(dns.rrset.from_text_list(
            name, ttl(rng), "IN", "MX", [f"{10 * (i + 1)} mx{i + 1}.{site}." for i in range(2)]))
    else:
        r.answer.append(dns.rrset.from_text(name, ttl(rng), "IN", "PTR",
                                            f"host-{rng.randint(1, 254)}.{site}."))
    # Records in the order they were added: dnspython would shuffle a set.
    return q.to_wire(want_shuffle=False), r.to_wire(want_shuffle=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=28)
    ap.add_argument("--exchanges", type=int, default=2000,
                    help="query/response pairs (default 2000: 4000 messages)")
    ap.add_argument("--answers-only", action="store_true",
                    help="only A and AAAA questions, every one answered")
    ap.add_argument("out")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    site_list = sites(rng, 400)
    msgs = []
    for i in range(a.exchanges):
        msgs.extend(exchange(rng, site_list, rng.getrandbits(16), a.answers_only))
    # A fixed shuffle: the two halves of an exchange do not always follow each
    # other, and neither parser's branches learn a strict alternation.
    rng.shuffle(msgs)
    with open(a.out, "wb") as f:
        for m in msgs:
            if len(m) > 0xFFFF:
                sys.exit("make_corpus: message too long")
            f.write(len(m).to_bytes(2, "big"))
            f.write(m)


if __name__ == "__main__":
    main()
