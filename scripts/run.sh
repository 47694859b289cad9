#!/usr/bin/env bash
# Builds the program (release, no tests), installs it into ./install and runs halvern with the given
# arguments (e.g. --profile alice). Starts a local halvern-server first when
# one is built and nothing listens on its port yet.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler-cache hits across clones of the tree.
export CCACHE_BASEDIR="$PWD"
prefix="$PWD/install"

bash scripts/install-deps.sh
cmake --preset app
cmake --build --preset app
cmake --install build/app --prefix "$prefix" >/dev/null

if [ -x "$prefix/halvern-server" ] && ! nc -z 127.0.0.1 8765 2>/dev/null; then
  "$prefix/halvern-server" --listen 127.0.0.1:8765 --db "$prefix/halvern-server.sqlite" &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do nc -z 127.0.0.1 8765 2>/dev/null && break; sleep 0.1; done
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session: run on a virtual display.
  xvfb-run -a -s "-screen 0 1280x800x24" "$prefix/halvern" "$@"
else
  "$prefix/halvern" "$@"
fi
