#!/usr/bin/env bash
# Builds everything with address and undefined-behaviour sanitizers and runs all tests,
# then builds the program as released and runs the end-to-end journeys on it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler-cache hits across clones of the tree.
export CCACHE_BASEDIR="$PWD"

bash scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel 2
# Two clients and the server as installed, driven through accessibility.
bash scripts/e2e.sh
