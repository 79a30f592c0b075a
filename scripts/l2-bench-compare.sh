#!/usr/bin/env bash
# Builds bench_l2_read (bench/l2_read.cpp) at two git revisions and runs them
# alternately, round by round, so that both see the same machine: for each
# round, each pool size in L2_BENCH_THREADS (default "1 4 8") and each
# revision (the order swapped every round), one run of REPEATS reads per input
# (default 10; the run reports the best and the median). Prints, per input
# and pool size, the best read and decode_volume of each revision over all
# rounds, their change, the peak RSS of one read, and the load average
# beside each run.
#
#   scripts/l2-bench-compare.sh REV_A REV_B [ROUNDS] [REPEATS] [--only NAME]
#
# Each revision is checked out in a worktree under /tmp (removed at the end),
# with the bench source of this checkout (bench/l2_read.cpp), so both time the
# same loop. Outputs are kept in L2_BENCH_OUT (default /tmp/l2-bench-compare).
# Samples come from VARDLE_TEST_DATA (default: ../shared/data beside the
# checkout).
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
rev_a=$1 rev_b=$2
shift 2
rounds=5 repeats=10 only=()
if [ $# -gt 0 ] && [[ $1 != --* ]]; then rounds=$1; shift; fi
if [ $# -gt 0 ] && [[ $1 != --* ]]; then repeats=$1; shift; fi
if [ $# -ge 2 ] && [ "$1" = --only ]; then only=(--only "$2"); fi

src=$(cd "$(dirname "$0")/.." && pwd)
threads=${L2_BENCH_THREADS:-1 4 8}
out=${L2_BENCH_OUT:-/tmp/l2-bench-compare}
if [ -z "${VARDLE_TEST_DATA:-}" ] && [ -d "$src/../shared/data" ]; then
  export VARDLE_TEST_DATA=$(cd "$src/../shared/data" && pwd)
fi
jobs=$(nproc)
mkdir -p "$out"
rm -f "$out"/run-*.txt

source "$src/scripts/worktrees.sh"

# Builds the bench at revision $1; sets `bin` to the program.
build_rev() {
  local rev=$1
  add_worktree "$rev" l2-bench
  cp "$src/bench/l2_read.cpp" "$wt/bench/l2_read.cpp"
  echo "== $rev (${sha:0:7}): building" >&2
  if ! { cmake -S "$wt" -B "$wt/build" -G Ninja -DVARDLE_BUILD_PYTHON=OFF -DVARDLE_BUILD_TESTS=OFF \
           -DVARDLE_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$wt/build" -j"$jobs" --target bench_l2_read; } > "$out/build-${sha:0:7}.log" 2>&1; then
    echo "build failed at $rev: see $out/build-${sha:0:7}.log" >&2
    exit 2
  fi
  bin="$wt/build/bench/bench_l2_read"
}

build_rev "$rev_a"; bin_a=$bin
build_rev "$rev_b"; bin_b=$bin

for ((r = 1; r <= rounds; r++)); do
  for t in $threads; do
    if (( r % 2 )); then order="a b"; else order="b a"; fi
    for which in $order; do
      if [ "$which" = a ]; then b=$bin_a; else b=$bin_b; fi
      echo "== round $r, $t workers, $which" >&2
      VARDLE_NUM_THREADS=$t "$b" "$repeats" "${only[@]}" > "$out/run-$which-t$t-r$r.txt"
    done
  done
done

python3 - "$out" "$rev_a" "$rev_b" $threads <<'EOF'
import pathlib, re, sys
out, rev_a, rev_b, *threads = sys.argv[1:]
runs = {}
for f in sorted(pathlib.Path(out).glob("run-*.txt")):
    which, t, r = re.match(r"run-(\w)-t(\d+)-r(\d+)\.txt", f.name).groups()
    name = None
    for line in f.read_text().splitlines():
        if m := re.match(r"(\S+) .*bytes", line):
            name = m.group(1)
        key = (name, int(t), which)
        rec = runs.setdefault(key, {"read": [], "decode": [], "peak": [], "load": []})
        if m := re.search(r"load average ([\d.]+) before, ([\d.]+) after", line):
            rec["load"].append(f"{m.group(1)}/{m.group(2)}")
        if m := re.match(r"\s+read\s+best\s+([\d.]+) ms", line):
            rec["read"].append(float(m.group(1)))
        if m := re.search(r"decode_volume best ([\d.]+) ms", line):
            rec["decode"].append(float(m.group(1)))
        if m := re.search(r"read minus idle ([\d.]+) MiB", line):
            rec["peak"].append(float(m.group(1)))
names = sorted({k[0] for k in runs if k[0]})
print(f"A = {rev_a}, B = {rev_b}: best over rounds (ms), change of B against A")
for name in names:
    for t in map(int, threads):
        a, b = runs.get((name, t, "a")), runs.get((name, t, "b"))
        if not a or not b or not a["read"] or not b["read"]:
            continue
        ra, rb = min(a["read"]), min(b["read"])
        da, db = min(a["decode"]), min(b["decode"])
        pa = min(a["peak"]) if a["peak"] else float("nan")
        pb = min(b["peak"]) if b["peak"] else float("nan")
        print(f"{name:6} {t:2} workers  read {ra:8.2f} / {rb:8.2f} ({100 * (rb / ra - 1):+5.1f}%)  "
              f"decode_volume {da:8.2f} / {db:8.2f} ({100 * (db / da - 1):+5.1f}%)  "
              f"peak {pa:6.1f} / {pb:6.1f} MiB  loads A {' '.join(a['load'])}  B {' '.join(b['load'])}")
        print(f"{'':6} {'':10}  rounds A {' '.join(f'{x:.2f}' for x in a['read'])}")
        print(f"{'':6} {'':10}  rounds B {' '.join(f'{x:.2f}' for x in b['read'])}")
EOF
echo "outputs in $out"
