#!/usr/bin/env bash
# Builds the module and the test probe with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC, -DLORVANE_SANITIZE=ON) and runs the whole
# test suite under them.
#
#   tools/sanitize.sh [build-dir] [pytest arguments...]
#
# The interpreter is not instrumented, so the ASan runtime is preloaded and
# Python's own allocator is switched to malloc: then Python objects (the str
# and list objects the module fills in) are checked byte for byte as well.
# Any ASan or UBSan report aborts the process. Leaks are checked at exit.
# Reports go to files (pytest would swallow them with the test's output, and
# programs that tests start would print them into the output they check);
# every report that names lorvane's code is shown and fails the run. Others
# (the interpreter and other extensions keeping memory until exit) are only
# counted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/sanitize}
shift || true
mkdir -p "$build" && build=$(cd "$build" && pwd)
python=$(python3 -c 'import sys; print(sys.executable)')  # not a wrapper script: it would be preloaded too

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORVANE_SANITIZE=ON -DLORVANE_TEST_MODULE=ON -DPython_EXECUTABLE="$python" > "$build/cmake.log"
cmake --build "$build" > "$build/build.log" || { cat "$build/build.log"; exit 1; }

log=$build/pytest.log
reports=$build/reports
rm -rf "$reports" && mkdir -p "$reports"
# libstdc++ goes in with it: ASan finds the C++ runtime's throw when it
# starts, and the interpreter itself does not load that runtime.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# A 32 MiB quarantine instead of 256: freed memory still stays poisoned for a
# while, and it fills early, so tests that watch resident memory see it settle.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:exitcode=0:strict_string_checks=1:detect_stack_use_after_return=1:quarantine_size_mb=32:log_path=$reports/asan
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan
export PYTHONMALLOC=malloc
export PYTHONPATH=$build${PYTHONPATH:+:$PYTHONPATH}

# The modules under test must be the sanitized ones, not an installed build.
"$python" - "$build" <<'EOF'
import sys, lorvane, _lorvane_probe
for module in (lorvane, _lorvane_probe):
    assert module.__file__.startswith(sys.argv[1]), f"{module.__name__} from {module.__file__}"
EOF

cd "$root"
status=0
"$python" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$log" || status=$?
unset LD_PRELOAD

# Reports are blocks separated by blank lines; ours name a file of the
# build or of the sources (symbolized frames carry the source path).
ours=$(cat "$reports"/* 2>/dev/null | awk -v build="$build/" -v src="$root/src/" -v probe="$root/tests/probe.cpp" '
  /^$/ { if (index(block, build) || index(block, src) || index(block, probe)) print block "\n"; block = ""; next }
  { block = block "\n" $0 }
  END { if (index(block, build) || index(block, src) || index(block, probe)) print block }')
others=$(ls "$reports" | wc -l)
if [ -n "$ours" ]; then
  echo "sanitize: reports in lorvane's code:"
  echo "$ours"
  exit 1
fi
if [ "$status" -ne 0 ] && [ "$others" -gt 0 ]; then
  echo "sanitize: pytest failed; sanitizer reports of other code:"
  cat "$reports"/*
fi
echo "sanitize: no report in lorvane's code ($others report files of other code in $reports)"
exit $status
