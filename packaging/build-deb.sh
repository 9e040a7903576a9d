#!/usr/bin/env bash
# Builds the Debian package from a clean copy of the source tree:
#   packaging/build-deb.sh OUTDIR [VERSION]
# The copy holds the tracked and new (not ignored) files of the work tree, so
# build trees and earlier package builds never leak into it. The .deb,
# .buildinfo and .changes land in OUTDIR, and lintian checks the result
# (LINTIAN=0 skips it). VERSION, when given, adds a changelog entry to the copy
# (tests build an upgrade that way); otherwise debian/changelog must name the
# version of CMakeLists.txt. FW_DEB_CONF_NOTE, when set, is appended as a line
# to the packaged configuration in the copy (the upgrade test needs a changed
# conffile).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "$1" && cd "$1" && pwd)"
want="${2:-}"

cmake_version=$(sed -n 's/^project(tnw-ferrowatch VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
if [ "$cmake_version" != "$deb_version" ]; then
  echo "build-deb: CMakeLists.txt says $cmake_version but debian/changelog says $deb_version;" \
       "add a changelog entry" >&2
  exit 1
fi
version="${want:-$cmake_version}"

# One copy path whatever the version, so that ccache (when present) serves a
# rebuild with another version from the objects of the last one.
copy="$out/tnw-ferrowatch-src"
rm -rf "$copy"
mkdir -p "$copy"
(cd "$src" && git ls-files -z -c -o --exclude-standard | \
   grep -zv -e '^build' -e '^debian/tnw-ferrowatch/' -e '^debian/\.debhelper/' -e '^obj-' | \
   xargs -0 cp --parents -t "$copy" 2>/dev/null) || true
[ -f "$copy/CMakeLists.txt" ] && [ -f "$copy/debian/rules" ] || {
  echo "build-deb: copying the source tree failed" >&2; exit 1; }

if [ -n "$want" ] && [ "$want" != "$cmake_version" ]; then
  {
    printf 'tnw-ferrowatch (%s) bookworm; urgency=medium\n\n' "$want"
    printf '  * Rebuild as %s.\n\n' "$want"
    printf ' -- Tarnwick Packaging <packaging@tarnwick.example>  %s\n\n' "$(date -R)"
    cat "$copy/debian/changelog"
  } > "$copy/debian/changelog.new"
  mv "$copy/debian/changelog.new" "$copy/debian/changelog"
fi

if [ -n "${FW_DEB_CONF_NOTE:-}" ]; then
  printf '%s\n' "$FW_DEB_CONF_NOTE" >> "$copy/packaging/ferrowatch.example.yaml"
fi

if [ -z "${FW_CMAKE_EXTRA:-}" ] && command -v ccache >/dev/null 2>&1; then
  export FW_CMAKE_EXTRA="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
(cd "$copy" && dpkg-buildpackage -b -us -uc -j2 >"$out/build-$version.log" 2>&1) || {
  tail -n 40 "$out/build-$version.log" >&2
  echo "build-deb: dpkg-buildpackage failed; full log in $out/build-$version.log" >&2
  exit 1
}
deb="$out/tnw-ferrowatch_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
[ -f "$deb" ] || { echo "build-deb: $deb was not made" >&2; exit 1; }
rm -rf "$copy"

if [ "${LINTIAN:-1}" != 0 ]; then
  lintian --fail-on error,warning --display-info \
    "$out/tnw-ferrowatch_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes"
fi
echo "$deb"
