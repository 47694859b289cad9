#!/usr/bin/env bash
# Builds everything with address and undefined-behaviour sanitizers and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler-cache hits across clones of the tree.
export CCACHE_BASEDIR="$PWD"

bash scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel 2
# Each libFuzzer harness briefly, built with clang in build/fuzz.
bash scripts/fuzz.sh 15
