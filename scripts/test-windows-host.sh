#!/usr/bin/env bash
# Cross-builds the Windows host with mingw-w64 against the test embedding and
# runs its tests under Wine on a private virtual display.
#   scripts/test-windows-host.sh [BUILD_DIR]   (default build/windows-host)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$source_dir/build/windows-host}"
# Compiler-cache hits across clones of the tree.
export CCACHE_BASEDIR="$source_dir"

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$source_dir/host/windows" -B "$build_dir" -G Ninja \
  --toolchain "$source_dir/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j2
exec /usr/bin/python3 "$source_dir/tests/host_windows/test_windows_host.py" "$build_dir"
