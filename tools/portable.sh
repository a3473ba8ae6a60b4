#!/usr/bin/env bash
# Builds the module, the test probe and the command-line tool with
# -DLORVANE_PORTABLE=ON (no x86 intrinsics, GNU vector extensions or
# __int128: the scalar code that other processors take) and runs the whole
# test suite on that build, on this machine.
#
#   tools/portable.sh [build-dir] [pytest arguments...]
#
# The modules come from the build through PYTHONPATH and the tool through
# LORVANE_CLI; both are checked to be the build's before the suite runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/portable}
shift || true
mkdir -p "$build" && build=$(cd "$build" && pwd)
python=$(python3 -c 'import sys; print(sys.executable)')

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DLORVANE_PORTABLE=ON -DLORVANE_TEST_MODULE=ON -DPython_EXECUTABLE="$python" > "$build/cmake.log"
cmake --build "$build" > "$build/build.log" || { cat "$build/build.log"; exit 1; }

export PYTHONPATH=$build${PYTHONPATH:+:$PYTHONPATH}
export LORVANE_CLI=$build/lorvane

# Every source of the build is compiled with the switch, and the modules
# and the tool under test are this build's, not an installed one.
"$python" - "$build" <<'EOF'
import json, os, sys
build = sys.argv[1]
commands = json.load(open(os.path.join(build, "compile_commands.json")))
missing = [c["file"] for c in commands if "-DLORVANE_PORTABLE=1" not in c["command"]]
assert commands and not missing, f"compiled without LORVANE_PORTABLE=1: {missing}"
import lorvane, _lorvane_probe
for module in (lorvane, _lorvane_probe):
    assert module.__file__.startswith(build + os.sep), f"{module.__name__} from {module.__file__}"
assert os.access(os.environ["LORVANE_CLI"], os.X_OK), os.environ["LORVANE_CLI"]
print(f"portable: {len(commands)} sources built with LORVANE_PORTABLE=1")
EOF

cd "$root"
"$python" -m pytest -q -p no:cacheprovider "$@"
