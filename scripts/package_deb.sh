#!/usr/bin/env bash
# Builds the Debian package with Debian's own tools and checks it:
#  1. holvik_<version>_<arch>.deb by dpkg-buildpackage -b, from a copy of the
#     sources (the build leaves nothing in the tree); its version must be the
#     CMake project's;
#  2. lintian with no error (warnings are printed), desktop-file-validate,
#     appstreamcli validate --no-net, and man -l on both pages without a
#     warning;
#  3. apt installs and purges the package on a private layer over the
#     machine's root (packaging/tests/apt_install.sh), and the package
#     unpacked by dpkg -x into a scratch folder runs
#     (packaging/tests/run_unpacked.sh: tavfs, the window, the real pkexec
#     path). The machine's own system is not changed.
# Usage: scripts/package_deb.sh [--no-run]   (--no-run: build and lint only)
# Environment: HOLVIK_DEB_OUT, where the package and its scratch files go
# (default: build-deb in the tree).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${HOLVIK_DEB_OUT:-$root/build-deb}
run=true
case "${1:-}" in
  --no-run) run=false ;;
  "") ;;
  *) echo "usage: scripts/package_deb.sh [--no-run]" >&2; exit 2 ;;
esac
say() { printf '== %s\n' "$*"; }
fail() { printf 'package_deb.sh: %s\n' "$*" >&2; exit 1; }

scripts/deps.sh test

version=$(sed -n 's/^project(holvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog says $changelog_version, CMakeLists.txt says $version: add a changelog entry (dch -v $version)"

# --- Build -------------------------------------------------------------------
rm -rf "$out"
mkdir -p "$out/src"
# The tracked and new files, without build trees.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$out/src"
say "building the package in $out"
start=$SECONDS
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$(nproc 2>/dev/null || echo 2)" \
  dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1) || { tail -40 "$out/build.log"; fail "dpkg-buildpackage failed (log: $out/build.log)"; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$out/holvik_${version}_${arch}.deb
[ -f "$deb" ] || fail "dpkg-buildpackage made no $deb"
say "built $(basename "$deb"): $(stat -c %s "$deb") bytes in $((SECONDS - start)) s"
dpkg-deb --info "$deb" | sed -n 's/^ \(Version\|Depends\|Installed-Size\):/  \1:/p'

# --- Lint --------------------------------------------------------------------
say "lintian"
lintian --fail-on error --display-info "$out"/holvik_"${version}"_"${arch}".changes | tee "$out/lintian.txt" ||
  fail "lintian found errors"
unpacked=$out/unpacked
dpkg -x "$deb" "$unpacked"
say "desktop-file-validate"
desktop-file-validate "$unpacked/usr/share/applications/org.holvik.Holvik.desktop"
say "appstreamcli validate --no-net"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/org.holvik.Holvik.metainfo.xml"
say "man -l"
for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
  # As lintian renders them: any groff warning fails.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { printf '%s\n' "$warnings"; fail "$(basename "$page") renders with warnings"; }
  echo "  $(basename "$page"): no warnings"
done
$run || exit 0

# --- The unpacked package runs -------------------------------------------------
say "apt install ./$(basename "$deb"), on a private layer over this machine's root"
packaging/tests/apt_install.sh "$deb"
packaging/tests/run_unpacked.sh "$unpacked"
say "package checks passed: $deb"
