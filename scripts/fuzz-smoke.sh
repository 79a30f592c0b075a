#!/usr/bin/env bash
# Smoke run of every fuzz target for CI: builds the libFuzzer targets with
# AddressSanitizer and UndefinedBehaviorSanitizer, replays the committed
# regression inputs, then fuzzes each target for a few seconds from seeds cut
# out of the sample files. Fails on any crash, leak, hang or broken promise.
# Longer runs: scripts/fuzz.sh <target> <seconds> [processes].
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VARDLE_FUZZ_SMOKE_SECONDS:-4}
build=${VARDLE_FUZZ_BUILD:-build/fuzz}
export VARDLE_FUZZ_BUILD=$build

if [ -z "${VARDLE_TEST_DATA:-}" ] && [ -d ../shared/data ]; then
  VARDLE_TEST_DATA=$(cd ../shared/data && pwd)
fi
export VARDLE_TEST_DATA=${VARDLE_TEST_DATA:-}
if ! command -v clang++ >/dev/null; then
  echo "fuzz smoke: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVARDLE_FUZZ=ON -DVARDLE_BUILD_PYTHON=OFF \
  -DVARDLE_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDLE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j"${VARDLE_FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null

# Every committed regression input must pass its target as a plain replay.
status=0
for dir in fuzz/regressions/*/; do
  [ -d "$dir" ] || continue
  name=$(basename "$dir")
  bin="$build/fuzz/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz smoke: fuzz/regressions/$name has no built target" >&2
    status=1
    continue
  fi
  if ! "$bin" -runs=1 "$dir"* >"$build/regress-$name.log" 2>&1; then
    echo "fuzz smoke: a regression input of $name fails:" >&2
    tail -30 "$build/regress-$name.log" >&2
    status=1
  fi
done

# Level III products have no Python reader function, so their damaged copies
# (truncations and byte flips of every sample product) go through the
# decoder target here.
if [ -n "${VARDLE_TEST_DATA:-}" ] && [ -d "$VARDLE_TEST_DATA/nexrad_level3" ] &&
   [ -x "$build/fuzz/fuzz_level3_product" ]; then
  damaged=$(mktemp -d "${TMPDIR:-/tmp}/vardle-level3-damaged.XXXXXX")
  counts="16 24"  # as the Python corruption sweep; VARDLE_STRESS=1: 64 and 200
  [ "${VARDLE_STRESS:-}" = 1 ] && counts="64 200"
  # shellcheck disable=SC2086
  python3 fuzz/make_seeds.py --damaged-level3 "$VARDLE_TEST_DATA" "$damaged" $counts
  if "$build/fuzz/fuzz_level3_product" -runs=0 "$damaged" >"$build/level3-damaged.log" 2>&1; then
    echo "fuzz smoke: $(ls "$damaged" | wc -l) damaged Level III products decoded or refused as documented"
  else
    echo "fuzz smoke: a damaged Level III product broke the decoder's promises:" >&2
    tail -30 "$build/level3-damaged.log" >&2
    status=1
  fi
  rm -rf "$damaged"
fi

rm -rf "$build/corpus"  # each smoke run starts from the seeds alone
while read -r t; do
  [ -n "$t" ] || continue
  bash scripts/fuzz.sh "${t#fuzz_}" "$seconds" 1 || status=1
done < "$build/fuzz/targets.txt"
exit $status
