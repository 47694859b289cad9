#!/usr/bin/env bash
# Builds the Debian packages halvern and halvern-server from this tree with
# dpkg-buildpackage, then checks them with lintian, appstreamcli and
# desktop-file-validate. The packages land in the output folder (default
# build/deb); tests and benchmarks are not built (DEB_BUILD_OPTIONS=nocheck)
# unless --check is given.
#
#   scripts/build-packages.sh [--out DIR] [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

out="$PWD/build/deb"
options="nocheck"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    --check) options=""; shift ;;
    *) echo "usage: $0 [--out DIR] [--check]" >&2; exit 2 ;;
  esac
done

version="$(dpkg-parsechangelog -S Version)"
source="$out/halvern-$version"
# dpkg-buildpackage writes beside the source folder: build a copy of the
# tracked files (and the uncommitted changes to them) inside the output.
rm -rf "$source"
mkdir -p "$source"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
  if [ -e "$file" ]; then cp --parents -P "$file" "$source"; fi
done
rm -f "$out"/halvern*_"$version"_*.deb "$out"/halvern*_"$version"_*.ddeb "$out"/halvern_"$version"_*.{buildinfo,changes}

# The copy always sits at the same path, so the compiler cache hits across runs;
# debhelper gives the build a home of its own, so name the cache outright.
export CCACHE_BASEDIR="$source"
if command -v ccache > /dev/null; then export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"; fi
(cd "$source" && DEB_BUILD_OPTIONS="$options parallel=$(nproc)" dpkg-buildpackage -b -uc -us)

cd "$out"
debs=(halvern_"$version"_*.deb halvern-server_"$version"_*.deb)
# An error fails the build; warnings and notes are shown.
lintian --fail-on error --info "${debs[@]}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "${debs[0]}" "$work"
appstreamcli validate --no-net "$work/usr/share/metainfo/halvern.metainfo.xml"
desktop-file-validate "$work/usr/share/applications/halvern.desktop"
echo "packages: ${debs[*]/#/$out/}"
