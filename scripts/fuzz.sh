#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in build/fuzz and runs each one for
# the given number of seconds (default 15). A finding stops the script; the
# input that caused it is kept in build/fuzz/ (crash-<hash>, leak-<hash>...).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
seconds="${1:-15}"
fuzzers=(method_codec server_message history_file identity_file contacts_file config)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DHALVERN_BUILD_FUZZERS=ON -DHALVERN_BUILD_BENCH=OFF
cmake --build build/fuzz --target "${fuzzers[@]/#/fuzz_}"

for name in "${fuzzers[@]}"; do
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  if [ -d "tests/fuzz/corpus/$name" ]; then seeds=("tests/fuzz/corpus/$name"); fi
  log="build/fuzz/fuzz_$name.log"
  if ! "build/fuzz/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix=build/fuzz/ "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$name: finding, input kept under build/fuzz/"
    exit 1
  fi
  echo "fuzz_$name: $(grep -o 'number_of_executed_units: [0-9]*' "$log") in ${seconds}s"
done
