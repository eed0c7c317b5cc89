#!/usr/bin/env bash
# zarn audit verify against `unzip -p bundle.zip audit.jsonl | sha256sum` on the same
# bundle: time ratio (hyperfine, both measured in this run), CPU time (user + sys) and peak
# RSS (/usr/bin/time -v), at 10,000, 1,000,000, 4,000,000 and 10,000,000 rows; then a
# bundle whose one archived segment unpacks to the 512 MiB cap in tiny rows, against
# unpacking and hashing that segment.
# Targets: at most 1.0x the anchor's time at 1,000,000 and 4,000,000 rows; the other sizes
# are reported. Peak memory under 64 MiB at every size.
#   bench/audit_verify.sh RELEASE_BUILD_DIR      (ROWS="10000 1000000" to choose the sizes)
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
build=${1:?usage: $0 RELEASE_BUILD_DIR}
zarn=$build/zarn
gen=$build/bench/bench_audit_verify_gen
[ -x "$gen" ] || gen=$build/bench_audit_verify_gen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "PEAK_KIB CPU_SECONDS" of a command, whatever its exit status (findings exit 2).
peak_cpu() {
  { /usr/bin/time -f '%M %U %S' "$@" 2>&1 >/dev/null || true; } | tail -1 |
    awk '{ printf "%d %.3f\n", $1, $2 + $3 }'
}

# Times two commands with hyperfine and prints their detail, then records the time row.
#   compare FIGURE RUNS TARGET OURS ANCHOR_NAME ANCHOR   ($status_ok: extra hyperfine flags)
status_ok=()
compare() {
  hyperfine ${status_ok[@]+"${status_ok[@]}"} --warmup "$([ "$2" -ge 5 ] && echo 1 || echo 0)" --runs "$2" \
    --export-json "$work/h.json" -n zarn "$4" -n anchor "$6" >/dev/null
  python3 - "$work/h.json" "$1" "$3" "$5" <<'PY' | bench_rows_from_stdin
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
z, a = r["zarn"], r["anchor"]
figure, target, anchor = sys.argv[2], sys.argv[3], sys.argv[4]
print(f"zarn audit verify  {z['mean']*1000:8.1f} ms ± {z['stddev']*1000:.1f}  (user {z['user']*1000:.0f} ms, sys {z['system']*1000:.0f} ms)")
print(f"anchor             {a['mean']*1000:8.1f} ms ± {a['stddev']*1000:.1f}  (user {a['user']*1000:.0f} ms, sys {a['system']*1000:.0f} ms)")
print(f"ratio              {z['mean']/a['mean']:8.2f}x (target {target})")
print(f"@row\t{figure} time\t{z['mean']*1000:.1f}\tms\t{anchor}\t{a['mean']*1000:.1f}\t{target}")
PY
}

# Peak RSS and CPU time of zarn on a bundle, against the 64 MiB budget and the anchor's CPU.
memory() {  # FIGURE BUNDLE ANCHOR_COMMAND ANCHOR_NAME
  local ours anchor
  ours=$(peak_cpu "$zarn" audit verify "$2")
  anchor=$(peak_cpu sh -c "$3")
  read -r kib cpu <<<"$ours"
  read -r _ anchor_cpu <<<"$anchor"
  echo "peak RSS           $((kib / 1024)) MiB ($kib KiB; target < 64 MiB)"
  echo "CPU time           ${cpu} s (anchor ${anchor_cpu} s)"
  bench_row "$1 peak" "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')" MiB budget 64 "<1"
  bench_row "$1 CPU" "$cpu" s "$4" "$anchor_cpu" -
}

for rows in ${ROWS:-10000 1000000 4000000 10000000}; do
  bundle=$work/bundle-$rows.zip
  "$gen" "$bundle" "$rows"
  echo "== $rows rows ($(du -h "$bundle" | cut -f1) bundle)"
  runs=5 target=-
  [ "$rows" -le 100000 ] && runs=30
  [ "$rows" -ge 10000000 ] && runs=3
  [ "$rows" -ge 1000000 ] && [ "$rows" -le 4000000 ] && target="<=1.0"
  anchor="unzip -p $bundle audit.jsonl | sha256sum"
  compare "$rows rows" "$runs" "$target" "$zarn audit verify $bundle" "unzip -p | sha256sum" \
    "$anchor"
  memory "$rows rows" "$bundle" "$anchor" "unzip -p | sha256sum"
  rm -f "$bundle"
done

echo "== one archived segment at the 512 MiB unpacked cap, tiny rows"
"$gen" "$work/segment.zip" 0 --big-segment
member=$(unzip -Z1 "$work/segment.zip" 'archive/*')
anchor="unzip -p $work/segment.zip $member | gzip -dc | sha256sum"
status_ok=(-i)  # its rows do not chain: the verdict is FAILED, exit 2
compare "512 MiB segment" 3 - "$zarn audit verify $work/segment.zip" \
  "unzip -p | gzip -dc | sha256sum" "$anchor"
memory "512 MiB segment" "$work/segment.zip" "$anchor" "unzip -p | gzip -dc | sha256sum"
