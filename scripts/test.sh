#!/usr/bin/env bash
# The whole test suite: the checks of the layout's order and of the
# pointers into docs/DEVELOPING.md, C++ tests (plain, under AddressSanitizer
# + UndefinedBehaviorSanitizer with the standard library's assertions, and
# under ThreadSanitizer) through ctest, then the Python tests through pytest
# against the installed module and again against one built with the
# standard library's assertions, and the fork tests again on Python 3.12
# and 3.13 where this machine has them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

if [ -z "${VARDLE_TEST_DATA:-}" ] && [ -d ../shared/data ]; then
  VARDLE_TEST_DATA=$(cd ../shared/data && pwd)
fi
export VARDLE_TEST_DATA=${VARDLE_TEST_DATA:-}
jobs=$(nproc)

# Checks of the sources themselves, which need no build.
echo "== the layout's order, and the pointers into the developer's guide"
bash scripts/check-layout.sh
python3 scripts/check-doc-pointers.py

echo "== C++ tests"
# The project's own sources build without a warning: any warning fails.
werror=-DVARDLE_WARNINGS_AS_ERRORS=ON
cmake -S . -B build/test -G Ninja -DVARDLE_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release "$werror" >/dev/null
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"

echo "== no guarded static outside src/platform/"
bash scripts/check-statics.sh build/test

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, with the standard library's checks"
# -D_GLIBCXX_ASSERTIONS as well: an empty optional read or an index past a
# container's end fails the tests instead of passing by accident.
cmake -S . -B build/asan -G Ninja -DVARDLE_BUILD_PYTHON=OFF -DVARDLE_SANITIZE=ON -DVARDLE_GLIBCXX_ASSERTIONS=ON \
  "$werror" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== C++ tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DVARDLE_BUILD_PYTHON=OFF -DVARDLE_TSAN=ON "$werror" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan -j"$jobs"
# Each test case is a ctest test of its own in this build (tests/cpp/CMakeLists.txt).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan --output-on-failure -j"$jobs"

if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzz targets (smoke run)"
  bash scripts/fuzz-smoke.sh
fi

# The build folder of the module for the environment $1.
module_build_dir() { echo "build/module-${1#.}"; }

# Builds and installs the module into the environment $1, with the CMake
# definitions that follow it (NAME=VALUE) besides.
install_module() {
  local venv=$1 define
  shift
  local settings=(--config-settings=cmake.define.VARDLE_WARNINGS_AS_ERRORS=ON
                  --config-settings=build-dir="$(module_build_dir "$venv")")
  for define in "$@"; do settings+=("--config-settings=cmake.define.$define"); done
  "$venv/bin/python" -m pip install -q --no-build-isolation "${settings[@]}" .
}

echo "== Python tests"
install_module .venv
# The module's own objects (python/src) as well.
bash scripts/check-statics.sh "$(module_build_dir .venv)"
# Run from the tests folder so the installed module is the one imported.
.venv/bin/python -m pytest -q -p no:cacheprovider tests/python

# An interpreter on PATH, else one that pyenv installed beside the default.
find_python() {
  local minor=$1 cand
  for cand in "python$minor" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$minor".*/bin/"python$minor"; do
    if "$cand" -c 'import sys' >/dev/null 2>&1; then
      echo "$cand"
      return
    fi
  done
}

# The Python tests again, against a module built with the standard library's
# assertions: they reach code that the C++ tests do not (forks, reads under an
# address-space limit, where an empty optional read once aborted, and every
# conversion of the Python layer), for about six minutes more.
echo "== Python tests with the standard library's assertions"
VARDLE_VENV=.venv-assert bash scripts/install-deps.sh
install_module .venv-assert VARDLE_GLIBCXX_ASSERTIONS=ON
.venv-assert/bin/python -m pytest -q -p no:cacheprovider tests/python

# Python warns of a fork with threads running from 3.12 on: the fork tests,
# and the process pools under each start method (whose "fork" case checks
# that no warning is given), run again on each of those interpreters that
# this machine has, against a module built for it.
for minor in 3.12 3.13; do
  py=$(find_python "$minor")
  if [ -z "$py" ]; then
    echo "== fork and process-pool tests on Python $minor: skipped, no python$minor on this machine"
    continue
  fi
  echo "== fork and process-pool tests on Python $minor"
  venv=.venv-$minor
  PYTHON=$py VARDLE_VENV=$venv bash scripts/install-deps.sh
  install_module "$venv"
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python/test_fork.py tests/python/test_processes.py
done
