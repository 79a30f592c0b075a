#!/usr/bin/env bash
# Builds the Level II digest tool (tests/tools/l2_digest.cpp) at two git
# revisions and diffs what it prints: the same lines mean that every Level II
# entry returns the same arrays, coordinates, metadata and errors at both.
#
#   scripts/l2-digest-compare.sh REV_A REV_B
#
# Each revision is checked out in a worktree under /tmp (removed at the end)
# and its libraries are built in Release. The tool's own source, the digest
# it prints and the synthetic-volume builders it uses (tests/tools/,
# tests/cpp/volume_digest.hpp, tests/cpp/nexrad/l2_fixtures.hpp) are taken
# from this checkout for both revisions, so that both read the same inputs
# with the same digest code, also at a revision older than the tool. The
# digest names every member of the output records, so both revisions must
# have the records of volume.hpp that this checkout has.
#
# Each build runs once per pool size in L2_DIGEST_THREADS (default "1 2 8");
# the runs of one revision must print the same lines, and a difference
# between them is shown as well. Outputs are kept in L2_DIGEST_OUT (default
# /tmp/l2-digest-compare) as l2-digests-<rev>-t<threads>.txt, and as
# l2-digests-<rev>.txt when all pool sizes agree. Samples come from
# VARDLE_TEST_DATA (default: ../shared/data beside the checkout).
#
# The "per-ray" lines are compared only where both revisions print them: a
# revision from before the per-ray values prints none.
#
# Exit status: 0 when both revisions print the same lines at every pool size,
# 1 when they differ, 2 on a usage or build failure.
set -euo pipefail

if [ $# -ne 2 ]; then
  sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

src=$(cd "$(dirname "$0")/.." && pwd)
threads=${L2_DIGEST_THREADS:-1 2 8}
out=${L2_DIGEST_OUT:-/tmp/l2-digest-compare}
data=${VARDLE_TEST_DATA:-}
if [ -z "$data" ] && [ -d "$src/../shared/data" ]; then data=$(cd "$src/../shared/data" && pwd); fi
data_arg=()
if [ -n "$data" ]; then
  data_arg=("$data")
else
  echo "note: no sample data (set VARDLE_TEST_DATA): the synthetic volumes alone are compared" >&2
fi
jobs=$(nproc)
mkdir -p "$out"

source "$src/scripts/worktrees.sh"

# Builds the tool at revision $1 and runs it at every pool size. Sets
# rev_short to the revision's short name and same_pools to false when two
# pool sizes printed different lines.
digest_rev() {
  local rev=$1 short
  add_worktree "$rev" l2-digest
  short=${sha:0:7}
  mkdir -p "$wt/tests/tools" "$wt/tests/cpp/nexrad"
  cp "$src"/tests/tools/* "$wt/tests/tools/"
  cp "$src/tests/cpp/nexrad/l2_fixtures.hpp" "$wt/tests/cpp/nexrad/l2_fixtures.hpp"
  cp "$src/tests/cpp/volume_digest.hpp" "$wt/tests/cpp/volume_digest.hpp"
  # A revision older than the tool does not build tests/tools: add it there.
  if ! grep -q 'add_subdirectory(tests/tools)' "$wt/CMakeLists.txt"; then
    printf '\nif(VARDLE_BUILD_TESTS)\n  add_subdirectory(tests/tools)\nendif()\n' >> "$wt/CMakeLists.txt"
  fi
  echo "== $rev ($short): building" >&2
  if ! { cmake -S "$wt" -B "$wt/build" -G Ninja -DVARDLE_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$wt/build" -j"$jobs" --target l2_digest; } > "$out/build-$short.log" 2>&1; then
    echo "build failed at $rev: see $out/build-$short.log" >&2
    exit 2
  fi
  local first="" t
  for t in $threads; do
    echo "== $rev ($short): VARDLE_NUM_THREADS=$t" >&2
    VARDLE_NUM_THREADS=$t "$wt/build/tests/tools/l2_digest" "${data_arg[@]}" > "$out/l2-digests-$short-t$t.txt"
    if [ -z "$first" ]; then
      first=$t
    elif ! cmp -s "$out/l2-digests-$short-t$first.txt" "$out/l2-digests-$short-t$t.txt"; then
      echo "!! $rev: the output differs between VARDLE_NUM_THREADS=$first and $t:" >&2
      diff "$out/l2-digests-$short-t$first.txt" "$out/l2-digests-$short-t$t.txt" >&2 || true
      same_pools=false
    fi
  done
  if $same_pools; then cp "$out/l2-digests-$short-t$first.txt" "$out/l2-digests-$short.txt"; fi
  rev_short=$short
}

same_pools=true
digest_rev "$1"
a=$rev_short pools_a=$same_pools
same_pools=true
digest_rev "$2"
b=$rev_short pools_b=$same_pools

# The "<entry> per-ray" lines (the per-ray values' own digest) are compared
# apart: a revision older than those values prints none, and its other lines
# must still match.
per_ray=$'\t[^\t]* per-ray\t'
status=0
only_one_side=""
for t in $threads; do
  fa="$out/l2-digests-$a-t$t.txt" fb="$out/l2-digests-$b-t$t.txt"
  if ! cmp -s <(grep -v "$per_ray" "$fa") <(grep -v "$per_ray" "$fb"); then
    echo "== $1 ($a) and $2 ($b) differ at VARDLE_NUM_THREADS=$t:"
    diff <(grep -v "$per_ray" "$fa") <(grep -v "$per_ray" "$fb") || true
    status=1
  fi
  ra=$(grep -c "$per_ray" "$fa" || true) rb=$(grep -c "$per_ray" "$fb" || true)
  if [ "$ra" -gt 0 ] && [ "$rb" -gt 0 ]; then
    if ! cmp -s <(grep "$per_ray" "$fa") <(grep "$per_ray" "$fb"); then
      echo "== $1 ($a) and $2 ($b) differ in the per-ray values at VARDLE_NUM_THREADS=$t:"
      diff <(grep "$per_ray" "$fa") <(grep "$per_ray" "$fb") || true
      status=1
    fi
  elif [ "$ra" -gt 0 ]; then
    only_one_side="$1 ($a): $ra"
  elif [ "$rb" -gt 0 ]; then
    only_one_side="$2 ($b): $rb"
  fi
done
lines=$(grep -vc "$per_ray" "$out/l2-digests-$a-t${threads%% *}.txt" || true)
if [ $status -eq 0 ]; then
  echo "== $1 ($a) and $2 ($b): the same $lines lines at VARDLE_NUM_THREADS=$threads"
  if [ -n "$only_one_side" ]; then
    echo "== per-ray lines at one revision only (the other has no per-ray values), $only_one_side"
  fi
fi
$pools_a || echo "!! $1 ($a) is not the same at every pool size (see above)"
$pools_b || echo "!! $2 ($b) is not the same at every pool size (see above)"
echo "outputs in $out"
exit $status
