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
# Any ASan or UBSan report aborts the run. Leaks are checked at exit: a leak
# whose allocation stack goes through lorvane's code fails the run; the
# interpreter's own allocations that it keeps until exit are only shown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/sanitize}
shift || true
python=$(python3 -c 'import sys; print(sys.executable)')  # not a wrapper script: it would be preloaded too

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORVANE_SANITIZE=ON -DLORVANE_TEST_MODULE=ON -DPython_EXECUTABLE="$python" > "$build/cmake.log"
cmake --build "$build" > "$build/build.log" || { cat "$build/build.log"; exit 1; }

log=$build/pytest.log
export LD_PRELOAD=$(g++ -print-file-name=libasan.so)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:exitcode=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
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

# Leak reports whose stack names lorvane's code (the module, the probe or
# the core's functions) are failures.
ours=$(awk '/^(Direct|Indirect) leak of/ { block = $0; inside = 1; next }
            inside && /^$/ { if (block ~ /lorvane/) print block "\n"; inside = 0; next }
            inside { block = block "\n" $0 }' "$log")
if [ -n "$ours" ]; then
  echo "sanitize: leaks in lorvane's code:"
  echo "$ours"
  exit 1
fi
if grep -q "LeakSanitizer: detected memory leaks" "$log"; then
  echo "sanitize: the interpreter kept some allocations until exit (none from lorvane)"
fi
if grep -qE "ERROR: AddressSanitizer|runtime error:" "$log"; then
  echo "sanitize: sanitizer report above"
  exit 1
fi
exit $status
