#!/usr/bin/env bash
# zarn audit verify against `unzip -p bundle.zip audit.jsonl | sha256sum` on the same
# bundle: time ratio (hyperfine, both measured in this run) and peak RSS (/usr/bin/time -v),
# at 10,000, 1,000,000 and 4,000,000 rows; then the peak RSS of a bundle whose one archived
# segment unpacks to the 512 MiB cap in tiny rows.
#   bench/audit_verify.sh RELEASE_BUILD_DIR      (ROWS="10000 1000000" to choose the sizes)
set -euo pipefail
build=${1:?usage: $0 RELEASE_BUILD_DIR}
zarn=$build/zarn
gen=$build/bench/bench_audit_verify_gen
[ -x "$gen" ] || gen=$build/bench_audit_verify_gen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Peak RSS in KiB of a command, whatever its exit status (a bundle with findings exits 2).
peak_kib() {
  { /usr/bin/time -v "$@" 2>&1 >/dev/null || true; } |
    awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'
}

for rows in ${ROWS:-10000 1000000 4000000}; do
  bundle=$work/bundle-$rows.zip
  "$gen" "$bundle" "$rows"
  echo "== $rows rows ($(du -h "$bundle" | cut -f1) bundle)"
  runs=5
  [ "$rows" -le 100000 ] && runs=30
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/h.json" \
    -n zarn "$zarn audit verify $bundle" \
    -n anchor "unzip -p $bundle audit.jsonl | sha256sum" >/dev/null
  python3 - "$work/h.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
z, a = r["zarn"], r["anchor"]
print(f"zarn audit verify  {z['mean']*1000:8.1f} ms ± {z['stddev']*1000:.1f}  (user {z['user']*1000:.0f} ms)")
print(f"anchor             {a['mean']*1000:8.1f} ms ± {a['stddev']*1000:.1f}  (user {a['user']*1000:.0f} ms)")
print(f"ratio              {z['mean']/a['mean']:8.2f}x (target <= 1.0x)")
PY
  rss=$(peak_kib "$zarn" audit verify "$bundle")
  echo "peak RSS           $((rss / 1024)) MiB ($rss KiB; target < 64 MiB)"
  rm -f "$bundle"
done

echo "== one archived segment at the 512 MiB unpacked cap, tiny rows"
"$gen" "$work/segment.zip" 0 --big-segment
rss=$(peak_kib "$zarn" audit verify "$work/segment.zip")
echo "peak RSS           $((rss / 1024)) MiB ($rss KiB; target < 64 MiB)"
