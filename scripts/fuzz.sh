#!/usr/bin/env bash
# Longer fuzz runs of one libFuzzer target.
#
#   scripts/fuzz.sh <target> <seconds> [processes]
#   scripts/fuzz.sh all <seconds> [processes]     # every built target in turn
#
# <target> is a name from fuzz/ without ".cpp" (l2_decode_volume, level3_product,
# sniff, ...). Runs [processes] (default 1) independent fuzzer processes on the
# target for <seconds> each, sharing the working corpus build/fuzz/corpus/<target>
# (seeded from the sample files, see fuzz/make_seeds.py) and writing any
# crashing, leaking or hanging input to build/fuzz/artifacts/<target>/. With
# VARDLE_FUZZ_RUNS=N each process stops after N executions instead. Prints the
# total number of executions and exits non-zero when any process found a fault.
# Needs clang (scripts/install-deps.sh installs it) and the sample data
# (VARDLE_TEST_DATA, else ../shared/data).
set -euo pipefail
cd "${VARDLE_ROOT:-$(dirname "$0")/..}"

target=${1:?usage: scripts/fuzz.sh <target|all> <seconds> [processes]}
seconds=${2:?usage: scripts/fuzz.sh <target|all> <seconds> [processes]}
procs=${3:-1}
build=${VARDLE_FUZZ_BUILD:-build/fuzz}

if [ -z "${VARDLE_TEST_DATA:-}" ] && [ -d ../shared/data ]; then
  VARDLE_TEST_DATA=$(cd ../shared/data && pwd)
fi

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVARDLE_FUZZ=ON -DVARDLE_BUILD_PYTHON=OFF \
    -DVARDLE_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"${VARDLE_FUZZ_BUILD_JOBS:-4}" >/dev/null

seeds=$(mktemp -d "${TMPDIR:-/tmp}/vardle-fuzz-seeds.XXXXXX")
trap 'rm -rf "$seeds"' EXIT
if [ -n "${VARDLE_TEST_DATA:-}" ] && [ -d "$VARDLE_TEST_DATA" ]; then
  python3 fuzz/make_seeds.py "$VARDLE_TEST_DATA" "$seeds"
else
  echo "note: no sample data; fuzzing from the regression inputs only" >&2
fi

# Largest input each target is given: small enough that a mutated input stays
# cheap to decode, large enough to hold a metadata record or a whole product.
max_len() {
  case "$1" in
    sniff) echo 512 ;;
    dealias) echo 8192 ;;
    l2_messages|l2_record_moment) echo 40000 ;;
    *) echo 65536 ;;
  esac
}

run_one() {
  local name=$1 bin="$build/fuzz/fuzz_$1"
  [ -x "$bin" ] || { echo "no such fuzz target: $name (built: $(tr '\n' ' ' < "$build/fuzz/targets.txt"))" >&2; return 2; }
  local corpus="$build/corpus/$name" art="$build/artifacts/$name" logs="$build/logs/$name"
  mkdir -p "$corpus" "$art" "$logs"
  local dirs=("$corpus")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  [ -d "fuzz/regressions/$name" ] && dirs+=("fuzz/regressions/$name")
  local runs=()
  [ -n "${VARDLE_FUZZ_RUNS:-}" ] && runs=(-runs="$VARDLE_FUZZ_RUNS")
  local pids=() i
  for ((i = 0; i < procs; i++)); do
    "$bin" -max_total_time="$seconds" "${runs[@]}" -timeout=20 -rss_limit_mb=2560 \
      -malloc_limit_mb=2048 -max_len="$(max_len "$name")" -print_final_stats=1 \
      -artifact_prefix="$art/" -seed=$((RANDOM * 32768 + RANDOM + i)) "${dirs[@]}" \
      >"$logs/run$i.log" 2>&1 &
    pids+=($!)
  done
  local failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "== fuzz_$name process $i found a fault; its log ends:" >&2
      grep -E "ERROR|SUMMARY|Test unit written|fuzz oracle" "$logs/run$i.log" | head -20 >&2 || true
    fi
  done
  local execs
  execs=$(cat "$logs"/run*.log | awk '/stat::number_of_executed_units/ {s += $NF} END {print s + 0}')
  echo "fuzz_$name: $execs executions in $procs process(es) of ${seconds}s$([ $failed = 0 ] && echo ", no fault" || echo ", FAULT FOUND")"
  return $failed
}

status=0
if [ "$target" = all ]; then
  while read -r t; do
    [ -n "$t" ] || continue
    run_one "${t#fuzz_}" || status=1
  done < "$build/fuzz/targets.txt"
else
  run_one "$target" || status=1
fi
exit $status
