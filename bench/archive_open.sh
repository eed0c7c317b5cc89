#!/usr/bin/env bash
# `zarn archive open --identity` on a recipient-mode archive, served by a small local
# instance, and `zarn archive decrypt` on the same age file, against `age -d | zstd -d` on
# it: wall time and peak memory (/usr/bin/time -v), ratios in the same run. Two archives: 1.2 million events (a few MB of
# ciphertext), and blank lines that inflate to the 256 MiB cap from a few KB.
# Usage: bench/archive_open.sh RELEASE_BUILD_DIR [ZARN_BINARY]
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 RELEASE_BUILD_DIR [ZARN_BINARY]}
zarn=${2:-$build/zarn}
for tool in age age-keygen zstd python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
runs=${ARCHIVE_RUNS:-3}

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export ZARN_HOME="$work/home" TMPDIR="$work"
mkdir -p "$ZARN_HOME"

age-keygen -o "$work/key" 2>/dev/null
recipient=$(age-keygen -y "$work/key")

# Meeting-like events: a sequence number, a time, a speaker and a sentence.
python3 - "$work/events.jsonl" <<'PY'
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
python3 -c 'import sys; sys.stdout.write((" " * 1023 + "\n") * 262144)' | zstd -q -19 --no-check -o "$work/cap.zst"
zstd -q -3 "$work/events.jsonl" -o "$work/events.zst"
rm -f "$work/events.jsonl"
for name in events cap; do
  age -e -r "$recipient" -o "$work/$name.age" "$work/$name.zst"
  python3 - "$work/$name.age" "$work/$name.answer" <<'PY'
import base64, json, sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "w").write(json.dumps({"mode": "recipient", "ciphertext": base64.b64encode(data).decode()}))
PY
done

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
python3 "$work/serve.py" "$work" >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export ZARN_URL="http://127.0.0.1:$(cat "$work/port")" ZARN_TOKEN=bench

# "SECONDS KIB" of the best of $runs runs (time and memory taken from the same run).
measure() {
  local best="" line
  for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/tv" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    line=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = p[n] + (n > 1 ? p[n-1] * 60 : 0) }
                       /Maximum resident set size/ { k = $2 } END { print s, k }' "$work/tv")
    if [ -z "$best" ] || awk -v a="$line" -v b="$best" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[1] < y[1]) }'; then
      best=$line
    fi
  done
  echo "$best"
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
  size=$(stat -c %s "$work/$name.age")
  anchor_out=$(measure sh -c "age -d -i '$work/key' '$work/$name.age' | zstd -q -d -o '$work/anchor.out' -f")
  anchor_std=$(measure sh -c "age -d -i '$work/key' '$work/$name.age' | zstd -q -d")
  ours_out=$(measure "$zarn" archive open "$name" --approval a --identity "$work/key" --out "$work/ours.out")
  ours_std=$(measure "$zarn" archive open "$name" --approval a --identity "$work/key")
  dec_out=$(measure "$zarn" archive decrypt "$work/$name.age" --identity "$work/key" --out "$work/ours.out")
  dec_std=$(measure "$zarn" archive decrypt "$work/$name.age" --identity "$work/key")
  echo "-- $name: $(awk -v s="$size" 'BEGIN { printf "%.1f MB", s / 1e6 }') of ciphertext"
  row "archive open --out FILE" "$ours_out" "$anchor_out"
  row "archive open >/dev/null" "$ours_std" "$anchor_std"
  row "archive decrypt --out FILE" "$dec_out" "$anchor_out"
  row "archive decrypt >/dev/null" "$dec_std" "$anchor_std"
  rm -f "$work/ours.out" "$work/anchor.out"
done
