#!/usr/bin/env bash
# List commands of 10,000 and 100,000 items, fetch included, from a local instance,
# in every output format, against `jq -S .` reading the same body from a file.
# Peak memory of each against its budget of 8 MiB plus four times the body, and,
# where valgrind is installed, the instructions executed (stable under load, unlike
# the times, which are shown with the load average they were taken under).
# Usage: bench/lists.sh RELEASE_BUILD_DIR
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 RELEASE_BUILD_DIR}
zarn="$build/zarn"
server="$build/bench/bench_list_server"
[ -x "$server" ] || { echo "missing $server (configure with -DZARN_BENCH=ON)" >&2; exit 1; }
for tool in jq hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  # The stopped server's status (143) is no failure of the script's.
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
export ZARN_HOME="$work/home" ZARN_TOKEN=bench-token
mkdir -p "$ZARN_HOME"

# Mean wall time in seconds of one command (hyperfine, output discarded).
mean() {
  hyperfine -N --warmup 3 --runs "${RUNS:-20}" --export-json "$work/t.json" "$1" >/dev/null 2>&1
  jq '.results[0].mean' "$work/t.json"
}
# Peak resident set of one command, in KiB.
peak() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}
# Instructions one command executes, in millions ("-" without valgrind).
instructions() {
  command -v valgrind >/dev/null || { echo "-"; return; }
  local n
  # shellcheck disable=SC2086
  n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null $1 2>&1 >/dev/null |
    awk '/Collected :/ { printf "%.0f", $NF / 1e6 }') || true
  echo "${n:--}"
}
load() { cut -d' ' -f1 /proc/loadavg; }
fmt_row() {  # name seconds anchor-seconds rss-kib budget-kib minstr load
  awk -v n="$1" -v t="$2" -v a="$3" -v r="$4" -v b="$5" -v i="$6" -v l="$7" 'BEGIN {
    printf "  %-24s %8.1f ms  ratio %.2f  %6s M instr  peak %6.1f MiB (budget %.1f MiB)  load %s%s\n",
      n, t * 1000, t / a, i, r / 1024, b / 1024, l, (r > b ? "  OVER" : "")
  }'
  local fig="$kind list $n -o $1" ms
  ms=$(awk -v t="$2" 'BEGIN { printf "%.1f", t * 1000 }')
  bench_row "$fig time" "$ms" ms "jq -S ." "$(awk -v t="$3" 'BEGIN { printf "%.1f", t * 1000 }')" "<=0.40"
  bench_row "$fig time" "$ms" ms budget "$([ "$n" -le 10000 ] && echo 100 || echo 1000)" "<1"
  bench_row "$fig peak" "$(awk -v r="$4" 'BEGIN { printf "%.1f", r / 1024 }')" MiB budget \
    "$(awk -v b="$5" 'BEGIN { printf "%.1f", b / 1024 }')" "<1"
}

for n in 10000 100000; do
  "$server" gen agents "$n" "$work/agents.json"
  "$server" gen tickets "$n" "$work/tickets.json"
  [ -n "$pid" ] && kill "$pid" && wait "$pid" 2>/dev/null || true
  coproc SERVER { exec "$server" serve "$work"; }
  pid=$SERVER_PID
  read -r port <&"${SERVER[0]}"
  export ZARN_URL="http://127.0.0.1:$port"

  if [ "$n" = 10000 ]; then
    # What any command that talks to an instance costs before its payload.
    printf 'fixed cost (zarn version against the same instance): peak %.1f MiB\n' \
      "$(awk -v r="$(peak "$zarn" version)" 'BEGIN { print r / 1024 }')"
  fi
  for kind in agents tickets; do
    body="$work/$kind.json"
    bytes=$(stat -c %s "$body")
    budget=$((8 * 1024 + 4 * bytes / 1024))
    anchor_load=$(load)
    anchor=$(mean "jq -S . $body")
    printf '%s list, %d items (%.1f MB body); anchor jq -S . %.1f ms, load %s (target: at most 0.40 of it, 10,000 under 100 ms, 100,000 under 1 s)\n' \
      "$kind" "$n" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" \
      "$(awk -v a="$anchor" 'BEGIN { print a * 1000 }')" "$anchor_load"
    extra=()
    [ "$kind" = tickets ] && extra=(--limit "$n")
    for format in table json yaml; do
      cmd="$zarn $kind list ${extra[*]} -o $format"
      [ "$format" = table ] && cmd="$zarn $kind list ${extra[*]}"
      # shellcheck disable=SC2086
      "$zarn" $kind list ${extra[@]+"${extra[@]}"} -o "$format" >/dev/null 2>&1 ||
        { echo "  $cmd failed" >&2; exit 1; }
      l=$(load)
      t=$(mean "$cmd")
      # shellcheck disable=SC2086
      rss=$(peak $cmd)
      fmt_row "$format" "$t" "$anchor" "$rss" "$budget" "$(instructions "$cmd")" "$l"
    done
    jq_rss=$(peak jq -S . "$body")
    printf '  %-24s peak %6.1f MiB\n' "jq -S . (anchor)" "$(awk -v r="$jq_rss" 'BEGIN { print r / 1024 }')"
  done
done
