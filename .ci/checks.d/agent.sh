#!/usr/bin/env bash
# The systemd unit must pass `systemd-analyze verify`. The unit names the
# installed binary, so a copy pointing at the built one is verified; the
# exposure rating is printed for the record.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=""
for d in build-ci build; do
  if [ -x "$d/tnw-ferrowatch" ]; then bin="$PWD/$d/tnw-ferrowatch"; break; fi
done
if [ -z "$bin" ]; then
  echo "agent.sh: no built tnw-ferrowatch found" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|/usr/local/bin/tnw-ferrowatch|$bin|g" packaging/tnw-ferrowatch.service \
  > "$tmp/tnw-ferrowatch.service"
systemd-analyze verify "$tmp/tnw-ferrowatch.service"
systemd-analyze security --offline=true "$tmp/tnw-ferrowatch.service" | tail -n 1
