#!/usr/bin/env bash
# Fails when the code's includes break the layout's order: a file includes
# only files on its own floor or the floors below it, and no file of one
# wing (a format folder, the dealiaser) includes a file of another.
#
#   scripts/check-layout.sh [ROOT]
#
# ROOT (default: this checkout) holds src/ and python/src/. Every .hpp,
# .cpp and .h under them must have a floor in the table below: a file on no
# floor fails too, so that a new file is placed when it is added. An include
# in quotes names a file beside the including one, else one under src/;
# one that names neither (a system header) is not looked at.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Floor, then the paths on it (globs; the first line that matches a file
# gives its floor), from the ground up.
floors=$(cat <<'EOF'
0  src/error.*
1  src/platform/at_fork.* src/platform/datetime.* src/platform/utf8.* src/platform/numfmt.*
2  src/platform/kept_memory.*
3  src/platform/bytes.* src/platform/array2d.* src/platform/thread_start.*
4  src/platform/pool.* src/platform/bzip2.* src/platform/file_io.*
5  src/volume.*
6  src/backends/backend.* src/backends/common/*
7  src/backends/nexrad/decode/model.*
8  src/backends/nexrad/decode/*
9  src/backends/nexrad/mapping.* src/backends/nexrad/demux.*
10 src/backends/nexrad/adapter.* src/backends/nexrad/ledger.* src/backends/nexrad/built_sweeps.*
10 src/backends/nexrad/encoding.*
11 src/backends/nexrad/pipeline.*
12 src/backends/nexrad/backend.*
7  src/backends/sigmet/decode.* src/backends/sigmet/types.*
12 src/backends/sigmet/backend.*
7  src/backends/cfradial1/classic_header.* src/backends/cfradial1/netcdf_lock.*
7  src/backends/cfradial1/time_units.*
8  src/backends/cfradial1/netcdf.*
9  src/backends/cfradial1/mapping.*
12 src/backends/cfradial1/backend.*
7  src/backends/nexrad_level3/decode/header.hpp
8  src/backends/nexrad_level3/decode/header.cpp src/backends/nexrad_level3/decode/products.*
8  src/backends/nexrad_level3/decode/symbology*
9  src/backends/nexrad_level3/decode.*
12 src/backends/nexrad_level3/backend.*
13 src/backends/registry.*
5  src/transforms/dealias/numeric.* src/transforms/dealias/mod.*
6  src/transforms/dealias/label.*
7  src/transforms/dealias/network.* src/transforms/dealias/sweep.*
20 python/src/compat.*
21 python/src/pyref.* python/src/borrow.* python/src/args.* python/src/functions.* python/src/gil.*
21 python/src/numpy_api.* python/src/payloads.*
22 python/src/errors.* python/src/convert.* python/src/classes.*
23 python/src/ndarray.* python/src/class_base.* python/src/input_notes.*
24 python/src/host.* python/src/pickle_state.* python/src/held_bytes.*
25 python/src/entry.* python/src/cls_*
26 python/src/fn_*
27 python/src/module.*
EOF
)

# The wings: folders none of whose files includes a file of another.
wings="src/backends/nexrad/ src/backends/sigmet/ src/backends/cfradial1/ src/backends/nexrad_level3/
       src/transforms/dealias/"

floor_of() {
  local path=$1 floor glob
  while read -r floor globs; do
    for glob in $globs; do
      # shellcheck disable=SC2053  # the table's globs match as patterns
      if [[ $path == $glob ]]; then
        echo "$floor"
        return
      fi
    done
  done <<<"$floors"
}

wing_of() {
  local w
  for w in $wings; do
    if [[ $1 == "$w"* ]]; then
      echo "$w"
      return
    fi
  done
}

failed=0
set -f  # the table's globs are matched by floor_of, not expanded here
files=$(find src python/src -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sort)
declare -A floor_at wing_at
for file in $files; do
  floor_at[$file]=$(floor_of "$file")
  wing_at[$file]=$(wing_of "$file")
done
for file in $files; do
  floor=${floor_at[$file]}
  if [ -z "$floor" ]; then
    echo "check-layout: $file has no floor (give it one in scripts/check-layout.sh)" >&2
    failed=1
    continue
  fi
  wing=${wing_at[$file]}
  dir=$(dirname "$file")
  while IFS=: read -r line name; do
    [ -n "$name" ] || continue
    if [ -f "$dir/$name" ]; then
      target=$dir/$name
    elif [ -f "src/$name" ]; then
      target=src/$name
    else
      continue
    fi
    [[ $name != *..* ]] || target=$(realpath -m --relative-to=. "$target")
    target_floor=${floor_at[$target]:-}
    [ -n "$target_floor" ] || continue  # reported as a file of its own
    if [ "$target_floor" -gt "$floor" ]; then
      echo "check-layout: $file:$line includes $target, a higher floor ($target_floor over $floor)" >&2
      failed=1
    fi
    target_wing=${wing_at[$target]}
    if [ -n "$wing" ] && [ -n "$target_wing" ] && [ "$wing" != "$target_wing" ]; then
      echo "check-layout: $file:$line includes $target, of another wing ($target_wing)" >&2
      failed=1
    fi
  done < <(grep -noP '^\s*#\s*include\s*"\K[^"]+' "$file" || true)
done

exit "$failed"
