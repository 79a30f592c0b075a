#!/usr/bin/env bash
# Fails when code outside src/platform/ has a function-local static that is
# made on first use under the C++ runtime's guard (__cxa_guard_acquire). A
# fork while another thread holds such a guard leaves it held in the child,
# whose first use then waits for good (docs/DEVELOPING.md, "Fork"). Outside
# src/platform/ every such static is constexpr or constinit, which the
# compiler proves needs no guard, or is made at load or per call.
#
#   scripts/check-statics.sh [--sources DIR]... [BUILD_DIR...]
#
# Two checks:
#  - the sources: an indented declaration with `static` (a function-local
#    static, or a class's static data member) in src/ outside src/platform/
#    or in python/src/ that is neither constexpr nor constinit (each
#    --sources DIR instead, whole, when given: tests/python/test_check_statics.py
#    feeds it every form);
#  - each BUILD_DIR given (a Ninja build of this project, built): every
#    object compiled from those sources that calls __cxa_guard_acquire,
#    named with its guard variables.
set -euo pipefail
sources=()
while [ "${1:-}" = --sources ]; do
  sources+=("$(cd "$2" && pwd)")
  shift 2
done
cd "$(dirname "$0")/.."
if [ "${#sources[@]}" -eq 0 ]; then sources=(src python/src); fi

failed=0

# Declaration specifiers and attributes ([[maybe_unused]], alignas(8)), then
# `static`, then no constexpr/constinit before the declarator's end. A `(`
# before `=`, `{` or `;` is a function's parameters, unless a literal opens
# it: `static std::string name("text");` is a variable made by its
# constructor.
specifiers='((const|volatile|thread_local|inline)\s+|\[\[[^]]*\]\]\s*|alignas\s*\([^)]*\)\s*)*'
literal='((u8|[uUL])?R?"|(u8|[uUL])?'"'"'|[-+]?\.?[0-9]|(true|false|nullptr)\b)'
decl="^\\s+${specifiers}static\\s+(?![^=;{(]*\\bconst(expr|init)\\b)[^=;{(]*([=;{]|\\(\\s*${literal})"
if found=$(grep -rnP "$decl" "${sources[@]}" --include='*.cpp' --include='*.hpp' --include='*.h' \
             | grep -v '^src/platform/'); then
  echo "check-statics: a static outside src/platform/ that is neither constexpr nor constinit:" >&2
  echo "$found" >&2
  failed=1
fi

for dir in "$@"; do
  # The objects that the build's own rules name, so that one left over
  # from a removed source does not count.
  objects=$(cmake --build "$dir" -- -t targets all \
              | sed -nE 's%^(CMakeFiles/[^:/]+\.dir/(src|python/src)/[^:]+\.o):.*%\1%p' \
              | grep -v '\.dir/src/platform/' || true)
  if [ -z "$objects" ]; then
    echo "check-statics: no object of src/ or python/src/ in $dir" >&2
    failed=1
    continue
  fi
  for obj in $objects; do
    if [ ! -f "$dir/$obj" ]; then
      echo "check-statics: $dir/$obj is not built" >&2
      failed=1
    elif nm -u "$dir/$obj" | grep -qw '__cxa_guard_acquire'; then
      echo "check-statics: $dir/$obj takes a guard for:" >&2
      nm -C "$dir/$obj" | sed -n 's/^.* guard variable for /  /p' >&2
      failed=1
    fi
  done
done

exit "$failed"
