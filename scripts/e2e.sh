#!/usr/bin/env bash
# Runs the end-to-end user journeys: the installed halvern-server and halvern
# clients on free loopback ports, each client on its own Xvfb display, in a
# private D-Bus session, driven through AT-SPI. Screenshots of every step and
# the logs go to the output folder (default build/e2e).
#
#   scripts/e2e.sh [--build DIR] [--out DIR] [--figures] [--scale RATIO] [JOURNEY ...]
#
# --build takes an already built tree; without it the release `app` preset is
# built. --figures also measures the README's figures. --scale runs the clients
# at that device pixel ratio (QT_SCALE_FACTOR) on displays large enough for it.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"

build=""
out="$PWD/build/e2e"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --figures) extra+=(--figures); shift ;;
    --scale) export HALVERN_E2E_SCALE="$2"; shift 2 ;;
    *) extra+=(--only "$1"); shift ;;
  esac
done

if [ -z "$build" ]; then
  cmake --preset app >/dev/null
  cmake --build --preset app
  build=build/app
fi

rm -rf "$out"
mkdir -p "$out"
cmake --install "$build" --prefix "$out/product" >/dev/null

# The runner and everything it starts record their process ids here, so that
# an interruption, or whatever survives a crash of the runner, is stopped on
# the way out: the runner first (it stops what it started), then the rest.
pids="$out/pids"
: >"$pids"
runner=""
cleanup() {
  while read -r pid; do
    kill -TERM "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done <"$pids"
  for _ in $(seq 100); do
    [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null || break
    sleep 0.2
  done
  while read -r pid; do
    kill -KILL "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done <"$pids"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Debian's interpreter: python3-pyatspi is installed for it. No byte-code
# files in the source tree.
export PYTHONDONTWRITEBYTECODE=1
timeout --kill-after=10 900 dbus-run-session -- /usr/bin/python3 tests/e2e/run.py \
  --install "$out/product" --out "$out" --pids "$pids" "${extra[@]}" &
runner=$!
wait "$runner"
