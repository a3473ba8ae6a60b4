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
# Then fuzz_graph_file, over graph file images, for a third of that time
# (seeds: fuzz/corpus_graph_file/, each a graph file and a last byte of
# fix-ups; new inputs in build-dir/corpus_graph_file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build/fuzz}
shift $(( $# < 2 ? $# : 2 ))

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORVANE_FUZZ=ON -DPython_EXECUTABLE="$(command -v python3)" > "$build/cmake.log"
cmake --build "$build" --target fuzz_graph fuzz_graph_file > "$build/build.log" || { cat "$build/build.log"; exit 1; }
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

# The graph file images.
file_seconds=$(( seconds / 3 > 10 ? seconds / 3 : 10 ))
mkdir -p "$build/corpus_graph_file"
"$build/fuzz/fuzz_graph_file" -fork=2 -max_total_time="$file_seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus_graph_file" "$root/fuzz/corpus_graph_file" > "$build/fuzz_graph_file.log" 2>&1 \
  || { tail -n 60 "$build/fuzz_graph_file.log"; echo "fuzz: graph files failed, inputs in $build/artifacts/"; exit 1; }
grep -E '^#[0-9]+: ' "$build/fuzz_graph_file.log" | tail -n 1 | sed 's/^/fuzz (graph files): /'
echo "fuzz: graph files ${file_seconds} s, no finding"
