#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run tnw-ferrowatch.
# Idempotent: does nothing when every package is already present. Shared by the
# Makefile and .ci/run so that a fresh machine and CI install the same set.
#
#   scripts/install-deps.sh          the build, test and run set
#   scripts/install-deps.sh peers    also the tools the side-by-side harness
#                                    (bench/peers, `make bench-peers`) measures against
set -euo pipefail

PKGS=(
  # toolchain
  g++ cmake ninja-build make pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libyaml-dev liburiparser-dev libmnl-dev libcurl4-openssl-dev libssl-dev
  libsimdjson-dev libexpected-dev libfmt-dev linux-libc-dev
  # the headers of libnftables, opened at run time for capture.flows.ensure_tracking
  libnftables-dev
  # libpsl (opened at run time) and the Public Suffix List, for dns_signals
  libpsl5 publicsuffix
  # the HTTP sink's body compression
  zlib1g-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the metrics endpoint's HTTP server, and the parser its test checks the page with;
  # prometheus for its promtool, which the tests run on the page (tests only)
  libmicrohttpd-dev python3-prometheus-client prometheus
  # the NATS JetStream sink's client, and the server its tests run
  libnats-dev nats-server
  # man pages (scdoc sources turned into roff at build time)
  scdoc
  # the Debian package and its tests: build, lint, throw-away roots under
  # systemd-nspawn (the package is never installed on the build machine)
  dpkg-dev debhelper lintian mmdebstrap systemd-container
  # test bed peers and tools
  iproute2 nftables conntrack dnsmasq bind9-dnsutils dnsperf tcpdump openssl
  # syslog receivers for the syslog sink's tests (TCP, TLS, RELP, UDP)
  rsyslog rsyslog-relp rsyslog-openssl
  python3 procps systemd kmod util-linux
)
if [ "${1:-}" = peers ]; then
  # capture, flow-log and parser peers, and perf for profiles under the same load;
  # dnspython for the parser comparison's corpus, valgrind for instruction
  # counts of the handlers (bench/callgrind_handlers.sh)
  PKGS+=(dnscap ulogd2 ulogd2-json libldns-dev linux-perf time python3-dnspython valgrind)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# dnsmasq's package starts a system-wide service; the tests run their own instances.
# ulogd2's likewise; the harness runs its own inside a namespace.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now dnsmasq >/dev/null 2>&1 || true
  systemctl disable --now rsyslog >/dev/null 2>&1 || true
  systemctl disable --now ulogd2 >/dev/null 2>&1 || true
  # prometheus is here for promtool only.
  systemctl disable --now prometheus prometheus-node-exporter >/dev/null 2>&1 || true
fi
# Where no service manager runs, rsyslog's package may still have started
# its daemon; the syslog tests run their own receivers.
if command -v service >/dev/null 2>&1; then
  service rsyslog stop >/dev/null 2>&1 || true
fi
