#!/usr/bin/env bash
# Builds everything with address and undefined-behaviour sanitizers and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel 2
