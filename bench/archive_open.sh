#!/usr/bin/env bash
# `zarn archive open --identity` on a recipient-mode archive, served by a small local
# instance, and `zarn archive decrypt` on the same age file, against `age -d | zstd -d` on
# it: the median wall time of hyperfine runs and the peak memory of one more run
# (/usr/bin/time -v), ratios in the same run. Two archives: 1.2 million events (a few MB
# of ciphertext), and blank lines that inflate to the 256 MiB cap from a few KB.
# Usage: bench/archive_open.sh RELEASE_BUILD_DIR [ZARN_BINARY]
# ARCHIVE_RUNS sets hyperfine's runs per command (15); ARCHIVE_KEEP=DIR keeps the
# generated archives in DIR and reuses them on the next run.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 RELEASE_BUILD_DIR [ZARN_BINARY]}
zarn=${2:-$build/zarn}
for tool in age age-keygen zstd python3 hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
runs=${ARCHIVE_RUNS:-15}

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export ZARN_HOME="$work/home" TMPDIR="$work"
mkdir -p "$ZARN_HOME"

data=${ARCHIVE_KEEP:-$work}
mkdir -p "$data"
if [ ! -s "$data/cap.answer" ]; then
  age-keygen -o "$data/key" 2>/dev/null
  recipient=$(age-keygen -y "$data/key")

  # Meeting-like events: a sequence number, a time, a speaker and a sentence.
  python3 - "$data/events.jsonl" <<'PY'
import json, random, sys
random.seed(7)
words = "the a we you to of and budget plan ticket agent review later ok yes no think need".split()
with open(sys.argv[1], "w") as f:
    for i in range(1_200_000):
        f.write(json.dumps({"seq": i, "type": "said", "at": f"2024-05-01T10:{i // 60000 % 60:02d}:{i // 1000 % 60:02d}.{i % 1000:03d}Z",
                            "who": f"user_{random.randrange(12)}",
                            "text": " ".join(random.choices(words, k=random.randrange(3, 14)))}) + "\n")
PY
  # Blank lines up to the cap: the smallest answer with the most output.
  python3 -c 'import sys; sys.stdout.write((" " * 1023 + "\n") * 262144)' | zstd -q -19 --no-check -o "$data/cap.zst"
  zstd -q -3 "$data/events.jsonl" -o "$data/events.zst"
  rm -f "$data/events.jsonl"
  for name in events cap; do
    age -e -r "$recipient" -o "$data/$name.age" "$data/$name.zst"
    python3 - "$data/$name.age" "$data/$name.answer" <<'PY'
import base64, json, sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "w").write(json.dumps({"mode": "recipient", "ciphertext": base64.b64encode(data).decode()}))
PY
  done
fi

# The instance: answers every open with the answer file the meeting id names.
cat >"$work/serve.py" <<'PY'
import http.server, sys
work = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        name = self.path.split("/")[4]
        body = open(f"{work}/{name}.answer", "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$work/serve.py" "$data" >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export ZARN_URL="http://127.0.0.1:$(cat "$work/port")" ZARN_TOKEN=bench

# "SECONDS KIB": hyperfine's median over $runs runs (-N: no shell in between; standard
# output goes to /dev/null), and the peak memory of one run under /usr/bin/time -v.
measure() {
  hyperfine -N --style none --warmup 1 --runs "$runs" --output null --export-json "$work/hf.json" \
    -- "$(printf '%q ' "$@")" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  /usr/bin/time -v -o "$work/tv" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  local median kib
  median=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/hf.json")
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/tv")
  echo "$median $kib"
}

row() {  # label "ours" "anchor"
  awk -v l="$1" -v n="$name" -v a="$2" -v b="$3" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%-34s %7.3f s %8.1f MiB | anchor %7.3f s %8.1f MiB | time %.2fx  memory %.2fx\n",
      l, x[1], x[2] / 1024, y[1], y[2] / 1024, x[1] / y[1], x[2] / y[2]
    printf "@row\t%s: %s time\t%.3f\ts\tage -d | zstd -d\t%.3f\t<=1.00\n", n, l, x[1], y[1]
    printf "@row\t%s: %s peak\t%.1f\tMiB\tage -d | zstd -d\t%.1f\t-\n", n, l, x[2] / 1024, y[2] / 1024
  }' | bench_rows_from_stdin
}

echo "target: time at most 1.00x of age -d | zstd -d; memory a small constant"
for name in events cap; do
  size=$(stat -c %s "$data/$name.age")
  anchor_out=$(measure sh -c "age -d -i '$data/key' '$data/$name.age' | zstd -q -d -o '$work/anchor.out' -f")
  anchor_std=$(measure sh -c "age -d -i '$data/key' '$data/$name.age' | zstd -q -d")
  ours_out=$(measure "$zarn" archive open "$name" --approval a --identity "$data/key" --out "$work/ours.out")
  ours_std=$(measure "$zarn" archive open "$name" --approval a --identity "$data/key")
  dec_out=$(measure "$zarn" archive decrypt "$data/$name.age" --identity "$data/key" --out "$work/ours.out")
  dec_std=$(measure "$zarn" archive decrypt "$data/$name.age" --identity "$data/key")
  echo "-- $name: $(awk -v s="$size" 'BEGIN { printf "%.1f MB", s / 1e6 }') of ciphertext"
  row "archive open --out FILE" "$ours_out" "$anchor_out"
  row "archive open >/dev/null" "$ours_std" "$anchor_std"
  row "archive decrypt --out FILE" "$dec_out" "$anchor_out"
  row "archive decrypt >/dev/null" "$dec_std" "$anchor_std"
  rm -f "$work/ours.out" "$work/anchor.out"
done
