# shellcheck shell=bash
# Sourced by bench/*.sh. Besides its own detail, each benchmark hands every figure to
# bench_row, which appends it as one tab-separated line to the file $ZARN_BENCH_ROWS names
# (scripts/bench sets it and prints all the lines as one table at the end; run alone, a
# benchmark records nothing). The columns:
#   benchmark  figure  value  unit  anchor  anchor-value  target
# target bounds value / anchor-value ("<=1.0", "<0.5", ">1"); "-" reports a figure without
# one. A fixed budget is an anchor too: anchor "budget", anchor-value 64, unit MiB.

BENCH_NAME=${BENCH_NAME:-$(basename "$0" .sh)}

# bench_row FIGURE VALUE UNIT ANCHOR ANCHOR_VALUE TARGET
bench_row() {
  if [ $# -ne 6 ]; then
    echo "bench_row: 6 fields expected, $# given: $*" >&2
    return 1
  fi
  [ -n "${ZARN_BENCH_ROWS:-}" ] || return 0
  local field
  for field in "$@"; do
    case $field in *$'\t'* | *$'\n'*) echo "bench_row: a tab or newline in '$field'" >&2 && return 1 ;; esac
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$BENCH_NAME" "$@" >>"$ZARN_BENCH_ROWS"
}

# Copies standard input to standard output, except lines "@row<TAB>FIGURE<TAB>…<TAB>TARGET",
# which go to bench_row instead: for figures that an embedded program (python, awk) prints.
bench_rows_from_stdin() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line == @row$'\t'* ]]; then
      local -a f
      IFS=$'\t' read -r -a f <<<"${line#@row$'\t'}"
      bench_row "${f[@]}"
    else
      printf '%s\n' "$line"
    fi
  done
}
