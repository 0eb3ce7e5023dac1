#!/usr/bin/env bash
# Checks that a change leaves the solver's results as they were, bit for bit: `record` solves a fixed
# set of generated instances with a build and keeps each partition and the solve's figures (metric,
# fuel, runtime signature, launches); `compare` solves them again with another build and cmp's the
# partitions and compares the figures. Timings are left out. Usage:
#   bash bench/solver/same_results.sh record  <build> <dir>    # before the change
#   bash bench/solver/same_results.sh compare <build> <dir>    # after it; exit 1 on any difference
# <dir> lies outside the tree. The instances: 3 000 (seed 1), 10 000 (1, 2, 3), 30 000 (1) and
# 100 000 hyperedges (0, 1, 2); SAME_RESULTS_INSTANCES="N:S ..." picks others.
set -euo pipefail
mode=${1:?usage: same_results.sh record|compare <build> <dir>}
build=$(cd "${2:?build directory}" && pwd)
dir=${3:?directory for the instances and results}
instances=${SAME_RESULTS_INSTANCES:-3000:1 10000:1 10000:2 10000:3 30000:1 100000:0 100000:1 100000:2}
export LD_LIBRARY_PATH="$build/simgpu/lib"
host="$build/host/kav-host"
mkdir -p "$dir/now"
status=0
for ns in $instances; do
  name="n${ns%:*}s${ns#*:}"
  case $mode in
    record)
      "$host" generate -q --seed "${ns#*:}" --hyperedges "${ns%:*}" --hmetis "$dir/$name.hgr" >/dev/null
      out="$dir/$name" ;;
    compare) out="$dir/now/$name" ;;
    *) echo "same_results.sh: unknown mode $mode" >&2; exit 2 ;;
  esac
  "$host" solve -q --instance "$dir/$name.hgr" --partition "$out.part" --json >"$out.json"
  [ "$mode" = record ] && { echo "$name: recorded"; continue; }
  if cmp -s "$dir/$name.part" "$out.part" && python3 - "$dir/$name.json" "$out.json" <<'PY'
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:])
figures = [k for k in before if "seconds" not in k and k != "partition"]
changed = {k: (before[k], after.get(k)) for k in figures if before[k] != after.get(k)}
if changed:
    print("  changed:", changed)
    sys.exit(1)
PY
  then echo "$name: same"; else echo "$name: DIFFERENT"; status=1; fi
done
exit $status
