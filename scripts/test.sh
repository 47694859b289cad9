#!/usr/bin/env bash
# Builds everything with address and undefined-behaviour sanitizers and runs all tests,
# then the end-to-end journeys on the same build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler-cache hits across clones of the tree.
export CCACHE_BASEDIR="$PWD"

bash scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel 2
# Two clients and the server as installed, driven through accessibility.
# Leaks are the unit tests' business: LeakSanitizer's exit scan of a whole
# program with GStreamer's threads can itself crash.
ASAN_OPTIONS=detect_leaks=0 bash scripts/e2e.sh --build build/asan
# Each libFuzzer harness briefly, built with clang in build/fuzz.
bash scripts/fuzz.sh 15
# The Debian packages: built, checked, installed, run and purged. It changes
# the system (root only, as in CI).
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/test-packages.sh
else
  echo "test.sh: scripts/test-packages.sh skipped: it installs system packages and needs root"
fi
