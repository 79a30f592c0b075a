#!/usr/bin/env bash
# Runs the restorer's mutated-state cases (tests/python/pickle_fuzz.py)
# against the module built with AddressSanitizer and UndefinedBehaviorSanitizer,
# under Python with the ASan runtime preloaded and every Python object
# allocated with malloc (PYTHONMALLOC=malloc), so that LeakSanitizer sees
# objects as well as the module's own C++ allocations.
#
#   scripts/pickle-fuzz-asan.sh [CASES] [SEED]       (defaults: 100000 1)
#
# The environment is .venv-asan (made by install-deps.sh when missing) and
# the module's build folder build/module-asan. A memory error or undefined
# behaviour ends the run at once. At the exit, LeakSanitizer reports what the
# interpreter and NumPy never free; a report counts as the module's leak
# when a frame of its stack is in _vardle, and the script fails then,
# printing those reports. Stacks are unwound in full (slow, but the
# interpreter is built without frame pointers). A second, short run counts
# the objects the cases leave behind with the interpreter's own allocator.
set -euo pipefail
cd "$(dirname "$0")/.."

cases=${1:-100000}
seed=${2:-1}
venv=.venv-asan
if [ ! -x "$venv/bin/python" ]; then
  VARDLE_VENV=$venv bash scripts/install-deps.sh
fi
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6} "$venv/bin/python" -m pip install -q \
  --no-build-isolation --config-settings=build-dir=build/module-asan \
  --config-settings=cmake.define.VARDLE_SANITIZE=ON \
  --config-settings=cmake.define.VARDLE_GLIBCXX_ASSERTIONS=ON \
  --config-settings=cmake.define.VARDLE_WARNINGS_AS_ERRORS=ON \
  --config-settings=cmake.build-type=RelWithDebInfo .

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# allocator_may_return_null: an altered stream makes the pickle machinery
# ask for absurd sizes, which must be its MemoryError, not an ASan abort.
# The exit status of this run is LeakSanitizer's when the interpreter's own
# leaks are reported, so the run is judged by its output and the logs: it
# must print its last line, and the logs hold no error and no leak of ours.
(cd tests/python &&
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:fast_unwind_on_malloc=0:malloc_context_size=64:log_path=$logs/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
  "../../$venv/bin/python" pickle_fuzz.py --cases "$cases" --seed "$seed") | tee "$logs/run.out" || true
status=0
grep -q "no crash, no failure" "$logs/run.out" || status=1

# The objects a case leaves behind (a reference kept to an object made
# elsewhere has no frame of the module in its stack): counted by the
# interpreter's own allocator, so without PYTHONMALLOC=malloc.
(cd tests/python &&
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "../../$venv/bin/python" pickle_fuzz.py --cases 0 --seed "$seed") || status=$?

"$venv/bin/python" - "$logs" "$status" <<'EOF'
import pathlib
import re
import sys

logs, status = pathlib.Path(sys.argv[1]), int(sys.argv[2])
files = sorted(logs.glob("asan.*")) + sorted(logs.glob("ubsan.*"))
text = "".join(p.read_text(errors="replace") for p in files)
errors = re.findall(r"^==\d+==ERROR: (?!LeakSanitizer)(.*)$|^(.*runtime error: .*)$", text, re.MULTILINE)
errors = [a or b for a, b in errors]
reports = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
leaks = [r for r in reports if re.match(r"(?:Direct|Indirect) leak of ", r)]
ours = [r for r in leaks if "_vardle" in r or "vardle::" in r]
total = sum(int(m) for r in leaks for m in re.findall(r"^(?:Direct|Indirect) leak of (\d+) byte", r, re.M))
print(f"sanitizer logs: {len(files)}; errors: {len(errors)}; leak reports at exit: {len(leaks)} "
      f"({total} bytes), of which with a frame in _vardle: {len(ours)}")
for e in errors:
    print("  " + e)
for r in ours:
    print(r)
if status:
    print("a run did not end as it should (see its output above)")
sys.exit(1 if status or errors or ours else 0)
EOF
