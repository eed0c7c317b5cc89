#!/usr/bin/env bash
# zarn audit verify against `unzip -p bundle.zip audit.jsonl | sha256sum` on the same
# bundle: time ratio (hyperfine) and peak RSS (/usr/bin/time -v), at 1,000,000 and 10,000
# rows.   bench/audit_verify.sh RELEASE_BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 RELEASE_BUILD_DIR}
zarn=$build/zarn
gen=$build/bench/bench_audit_verify_gen
[ -x "$gen" ] || gen=$build/bench_audit_verify_gen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'; }

for rows in 1000000 10000; do
  bundle=$work/bundle-$rows.zip
  "$gen" "$bundle" "$rows"
  echo "== $rows rows ($(du -h "$bundle" | cut -f1) bundle)"
  hyperfine --warmup 1 --runs 5 --export-json "$work/h.json" \
    -n zarn "$zarn audit verify $bundle" \
    -n anchor "unzip -p $bundle audit.jsonl | sha256sum" >/dev/null
  python3 - "$work/h.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
z, a = r["zarn"]["mean"], r["anchor"]["mean"]
print(f"zarn audit verify  {z*1000:8.1f} ms ± {r['zarn']['stddev']*1000:.1f}")
print(f"anchor             {a*1000:8.1f} ms ± {r['anchor']['stddev']*1000:.1f}")
print(f"ratio              {z/a:8.2f}x (target <= 2.5x)")
PY
  rss=$(peak_kib "$zarn" audit verify "$bundle")
  echo "peak RSS           $((rss / 1024)) MiB ($rss KiB; target < 64 MiB)"
done
