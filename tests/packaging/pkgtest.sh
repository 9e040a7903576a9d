#!/usr/bin/env bash
# Package tests. Never installs anything on the build machine: every install
# happens in a throw-away Debian 12 root made from the machine's apt mirror
# and run with systemd-nspawn (its own PID, mount and network namespaces).
#   pkgtest.sh build     WORK   the package, lintian, an upgrade made from it
#                               (a bumped version and a changed packaged
#                               configuration), and the base root
#   pkgtest.sh lifecycle WORK   install, upgrade, remove, purge
#   pkgtest.sh systemd   WORK   the unit under a real systemd (systemd_inside.sh)
# The base root is a tarball cached in WORK/cache (or FW_ROOTFS_CACHE), keyed
# by its package list and refreshed after a week.
set -euo pipefail
cmd=$1
work=$(mkdir -p "$2" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
debs=$work/debs
cache=${FW_ROOTFS_CACHE:-$work/cache}

version=$(sed -n 's/^project(tnw-ferrowatch VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
upgrade=$version+upgrade1
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
old_deb=$debs/tnw-ferrowatch_${version}_$arch.deb
new_deb=$debs/tnw-ferrowatch_${upgrade}_$arch.deb

log() { echo "pkgtest: $*"; }
need() {
  for t in "$@"; do
    command -v "$t" >/dev/null || { log "missing tool $t (scripts/install-deps.sh)"; exit 1; }
  done
}

mirror() {
  # The first Debian archive the machine's apt uses.
  local m
  m=$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian' 'Codename: bookworm' 2>/dev/null |
      head -n 1)
  echo "${m:-http://deb.debian.org/debian/}"
}

# The base root: minbase plus systemd (PID 1 for the systemd test) and the
# agent's run-time libraries, read from the built package so that dpkg -i
# needs no network inside the root.
base_root() {
  local deps include key tarball
  deps=$(dpkg-deb -f "$old_deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' |
         grep -v '^$' | sort -u | tr '\n' ',')
  include="${deps}systemd-sysv,dbus"
  key=$(echo "bookworm $include" | sha256sum | cut -c1-12)
  tarball=$cache/bookworm-$key.tar
  mkdir -p "$cache"
  if [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime -7)" ]; then
    echo "$tarball"
    return
  fi
  need mmdebstrap
  log "making the base root ($include) from $(mirror)" >&2
  mmdebstrap --quiet --variant=minbase --format=tar --include="$include" \
    bookworm "$tarball.part" "deb $(mirror) bookworm main" >&2
  mv "$tarball.part" "$tarball"
  find "$cache" -name 'bookworm-*.tar' ! -name "bookworm-$key.tar" -delete
  echo "$tarball"
}

fresh_root() {
  local dir=$1 tarball
  tarball=$(ls "$cache"/bookworm-*.tar 2>/dev/null | head -n 1)
  [ -n "$tarball" ] || { log "no base root; run the build step first"; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -C "$dir" -xf "$tarball"
}

case $cmd in
build)
  need dpkg-buildpackage lintian mmdebstrap systemd-nspawn
  mkdir -p "$debs"
  rm -f "$debs"/*.deb
  t0=$SECONDS
  bash "$src/packaging/build-deb.sh" "$debs" >/dev/null
  log "built and checked $(basename "$old_deb") in $((SECONDS - t0)) s"
  # The upgrade is the same build repacked under a higher version with a
  # changed packaged configuration: what an upgrade tests (maintainer
  # scripts, the conffile prompt, kept state) lies in the package, and a
  # second compile would only double the build time.
  t0=$SECONDS
  tree=$work/upgrade-tree
  rm -rf "$tree"
  dpkg-deb -R "$old_deb" "$tree"
  sed -i "s/^Version: .*/Version: $upgrade/" "$tree/DEBIAN/control"
  echo "# changed by the $upgrade package" >> "$tree/etc/tarnwick/ferrowatch.yaml"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
     LC_ALL=C sort -z | xargs -0 md5sum > DEBIAN/md5sums)
  dpkg-deb --root-owner-group -Zxz -b "$tree" "$new_deb" >/dev/null
  rm -rf "$tree"
  log "made $(basename "$new_deb") from it in $((SECONDS - t0)) s"
  t0=$SECONDS
  base_root >/dev/null
  log "base root ready in $((SECONDS - t0)) s"
  ;;
lifecycle)
  need systemd-nspawn
  [ -f "$old_deb" ] && [ -f "$new_deb" ] || { log "packages missing; run the build step"; exit 1; }
  root=$work/lifecycle-root
  fresh_root "$root"
  trap 'rm -rf "$root"' EXIT
  systemd-nspawn --quiet --register=no --keep-unit --private-network --pipe \
    -M "fwpkg-$$" -D "$root" \
    --bind-ro="$debs:/debs" --bind-ro="$here/lifecycle_inside.sh:/lifecycle.sh" \
    /bin/sh /lifecycle.sh "/debs/$(basename "$old_deb")" "/debs/$(basename "$new_deb")" \
    "$version" "$upgrade"
  ;;
systemd)
  need systemd-nspawn nsenter python3
  [ -f "$old_deb" ] || { log "package missing; run the build step"; exit 1; }
  root=$work/systemd-root
  fresh_root "$root"
  bash "$here/systemd_test.sh" "$root" "$old_deb" "$version"
  ;;
*)
  log "unknown step $cmd"; exit 2 ;;
esac
