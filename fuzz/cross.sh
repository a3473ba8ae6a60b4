#!/usr/bin/env bash
# The core on code paths this machine's own build never takes:
#   - aarch64 (g++-aarch64-linux-gnu, run under qemu-aarch64): none of the
#     x86 blocks (__SSE2__, __x86_64__), so the scalar scanning, UTF-8 check
#     and hashing, and the generator's refill four blocks at a time;
#   - x86 with -DLORVANE_PORTABLE=ON: the scalar code in place of the
#     intrinsics, vector extensions and __int128.
# Each build runs the fuzz target over every saved input (fuzz/corpus,
# fuzz/corpus/found, fuzz/regressions) with a plain main instead of
# libFuzzer (fuzz_graph_replay): any result that differs from the target's
# models aborts. Then paths_digest prints digests of the random stream and of
# paths over the same inputs in each build, and they must equal the x86
# build's: the models share the generator, this compares it across builds.
#
#   fuzz/cross.sh [build-dir]
#
# Needs g++-aarch64-linux-gnu, qemu-user, cmake, ninja and clang (for
# libFuzzer's FuzzedDataProvider.h, in libclang-rt-dev).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/cross}
mkdir -p "$build" && build=$(cd "$build" && pwd)
inputs=("$root/fuzz/corpus" "$root/fuzz/corpus/found" "$root/fuzz/regressions")
qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)

# configure_build NAME [cmake arguments...]: builds the two programs in $build/NAME.
configure_build() {
  local dir=$build/$1
  shift
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVANE_PYTHON=OFF \
    -DLORVANE_FUZZ_REPLAY=ON "$@" > "$dir/cmake.log" || { cat "$dir/cmake.log"; exit 1; }
  cmake --build "$dir" --target fuzz_graph_replay paths_digest > "$dir/build.log" \
    || { cat "$dir/build.log"; exit 1; }
}

# The code chooses its x86 blocks by these macros; the cross compiler must
# define none of them, and must make aarch64 programs (ELF machine 0xb7).
if aarch64-linux-gnu-g++ -std=c++20 -dM -E -x c++ /dev/null | grep -E '#define (__SSE[0-9_]*__|__AVX[0-9A-Z_]*__|__x86_64__|__i386__) '; then
  echo "cross: the aarch64 compiler defines x86 macros"; exit 1
fi
configure_build x86 -DCMAKE_CXX_COMPILER=g++
configure_build x86-portable -DCMAKE_CXX_COMPILER=g++ -DLORVANE_PORTABLE=ON
configure_build aarch64 -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++
for program in fuzz_graph_replay paths_digest; do
  machine=$(od -An -tx2 -j18 -N2 "$build/aarch64/fuzz/$program" | tr -d ' ')
  [ "$machine" = 00b7 ] || { echo "cross: $program is not an aarch64 program (ELF machine $machine)"; exit 1; }
done

# run NAME [launcher...]: the fuzz target over the inputs, then the digests.
run() {
  local name=$1 replay
  shift
  replay=$("$@" "$build/$name/fuzz/fuzz_graph_replay" "${inputs[@]}") || { echo "cross: $name: failed"; exit 1; }
  echo "cross: $name: $replay"
  (cd "$root" && "$@" "$build/$name/fuzz/paths_digest" fuzz/corpus/* fuzz/corpus/found/* fuzz/regressions/*) \
    > "$build/$name/digests.txt"
}
run x86
run x86-portable
run aarch64 "${qemu[@]}"
for name in x86-portable aarch64; do
  diff "$build/x86/digests.txt" "$build/$name/digests.txt" > "$build/$name/digests.diff" \
    || { head -n 20 "$build/$name/digests.diff"; echo "cross: $name: streams or paths differ from x86's"; exit 1; }
done
echo "cross: x86, x86-portable and aarch64 give the same streams and paths ($(wc -l < "$build/x86/digests.txt") digests)"
