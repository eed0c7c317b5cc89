#!/usr/bin/env bash
# App frames drawn offscreen, as ratios to the 8 ms frame budget (targets:
# a full frame under 1.0, a spinner frame under 0.125).
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
dir=$1
json=$(mktemp)
"$dir/bench/bench_tui_frame" --benchmark_format=json --benchmark_min_time=0.5 >"$json" 2>/dev/null
python3 - "$json" <<'PY' | bench_rows_from_stdin
import json, sys
data = json.load(open(sys.argv[1]))
for b in data["benchmarks"]:
    ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    print(f'{b["name"]:<22} {ms:8.3f} ms  ratio to 8 ms {ms / 8:.3f}')
    print(f'@row\t{b["name"]}\t{ms:.3f}\tms\tbudget\t{1 if "spinner" in b["name"] else 8}\t<1')
PY
rm -f "$json"
