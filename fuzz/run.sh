#!/usr/bin/env bash
# Builds fuzz_graph (clang, libFuzzer, ASan + UBSan) and fuzzes for a while.
#
#   fuzz/run.sh [seconds] [build-dir] [more libFuzzer flags...]
#
# First every saved finding in fuzz/regressions/ is run once; then the
# fuzzer starts from the seeds (fuzz/corpus/, with the minimized inputs of
# earlier long runs in fuzz/corpus/found/) and the findings, with two
# workers, for `seconds` (default 60). New inputs go to build-dir/corpus
# (kept between runs), crashes to build-dir/artifacts/. Any crash, hang
# (10 s on one input), leak or sanitizer report makes the script fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build/fuzz}
shift $(( $# < 2 ? $# : 2 ))

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORVANE_FUZZ=ON -DPython_EXECUTABLE="$(command -v python3)" > "$build/cmake.log"
cmake --build "$build" --target fuzz_graph > "$build/build.log" || { cat "$build/build.log"; exit 1; }
fuzzer=$build/fuzz/fuzz_graph

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
shopt -s nullglob
regressions=("$root"/fuzz/regressions/*)
if (( ${#regressions[@]} )); then
  "$fuzzer" -runs=1 "${regressions[@]}" > "$build/regressions.log" 2>&1 || { cat "$build/regressions.log"; exit 1; }
  echo "fuzz: ${#regressions[@]} saved findings pass"
fi

mkdir -p "$build/corpus" "$build/artifacts"
"$fuzzer" -fork=2 -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$@" \
  "$build/corpus" "$root/fuzz/corpus" "$root/fuzz/regressions" > "$build/fuzz.log" 2>&1 \
  || { tail -n 60 "$build/fuzz.log"; echo "fuzz: failed, inputs in $build/artifacts/"; exit 1; }
grep -E '^#[0-9]+: ' "$build/fuzz.log" | tail -n 1 | sed 's/^/fuzz: /'
echo "fuzz: ${seconds} s, no finding; corpus $(ls "$build/corpus" | wc -l) inputs"
