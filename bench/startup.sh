#!/usr/bin/env bash
# Start-up of quick commands (no network) against /bin/true and `age --version`, a
# Go binary: median wall time, minor page faults and, where valgrind is installed,
# the instructions executed (stable under load, unlike the times).
# A C++ hello world linked like zarn (static runtime) is measured too: the floor.
# Targets: --version, env list and agents list --help within 1.5x of /bin/true;
# completion bash under 0.5x of age --version.
# Usage: bench/startup.sh RELEASE_BUILD_DIR
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 RELEASE_BUILD_DIR}
zarn="$build/zarn"
for tool in hyperfine jq age /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZARN_HOME="$work/home"
mkdir -p "$ZARN_HOME"

# Median wall time in seconds (hyperfine, no shell, output discarded).
median() {
  hyperfine -N --warmup 30 --runs "${RUNS:-300}" --export-json "$work/t.json" "$1" >/dev/null 2>&1
  jq '.results[0].median' "$work/t.json"
}
faults() {
  # shellcheck disable=SC2086
  /usr/bin/time -f '%R' $1 2>&1 >/dev/null | tail -1
}
instructions() {
  command -v valgrind >/dev/null || { echo "-"; return; }
  # Valgrind does not always get through a Go program: no count then, not a failure.
  local n
  # shellcheck disable=SC2086
  n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null $1 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF }') || true
  echo "${n:--}"
}

# The floor for a C++ program linked as zarn is: its runtime, static, and a string.
floor="$work/hello"
printf '#include <cstdio>\n#include <string>\nint main(int, char** v) { std::string s(v[0]); std::puts(s.c_str()); }\n' >"$work/hello.cpp"
c++ -O2 -static-libstdc++ -static-libgcc -Wl,-z,pack-relative-relocs "$work/hello.cpp" -o "$floor" 2>/dev/null ||
  c++ -O2 -static-libstdc++ -static-libgcc "$work/hello.cpp" -o "$floor"

true_t=$(median /bin/true)
age_t=$(median "age --version")
row() {  # name command target-text [seconds already measured]
  local t f i
  t=${4:-$(median "$2")}
  f=$(faults "$2")
  i=$(instructions "$2")
  awk -v n="$1" -v t="$t" -v tt="$true_t" -v at="$age_t" -v f="$f" -v i="$i" -v g="$3" 'BEGIN {
    printf "  %-22s %6.2f ms  %5.2fx true  %5.2fx age  %4d faults  %9s instr  (target %s)\n",
      n, t * 1000, t / tt, t / at, f, i, g
  }'
  local ms against anchor_t
  ms=$(awk -v t="$t" 'BEGIN { printf "%.3f", t * 1000 }')
  if [ "$3" = anchor ]; then
    against=- anchor_t=-
    [ "$1" = /bin/true ] && true_i=$i
  elif [[ $3 == *true ]]; then
    against=/bin/true anchor_t=$(awk -v t="$true_t" 'BEGIN { printf "%.3f", t * 1000 }')
  else
    against="age --version" anchor_t=$(awk -v t="$age_t" 'BEGIN { printf "%.3f", t * 1000 }')
  fi
  local target=${3%x *}
  case $3 in anchor | "- "*) target=- ;; esac
  bench_row "$1" "$ms" ms "$against" "$anchor_t" "${target// /}"
  [ "$i" = - ] || bench_row "$1 instructions" "$i" instr /bin/true "${true_i:--}" -
}
row "/bin/true" /bin/true "anchor" "$true_t"
row "age --version" "age --version" "anchor" "$age_t"
row "C++ hello (floor)" "$floor" "- against true"
row "zarn --version" "$zarn --version" "<= 1.50x true"
row "zarn env list" "$zarn env list" "<= 1.50x true"
row "zarn agents list --help" "$zarn agents list --help" "<= 1.50x true"
row "zarn completion bash" "$zarn completion bash" "< 0.50x age"
relocs=$(readelf -r "$zarn" | grep -c R_X86_64_RELATIVE || true)
relr_hex=$(readelf -S -W "$zarn" | awk '$2 == ".relr.dyn" { print $6 }')
relr=$((16#${relr_hex:-0} / 8))
needed=$(readelf -d "$zarn" | awk -F'[][]' '/NEEDED/ { printf "%s ", $2 }')
echo "  zarn: ${relocs} RELA relative relocations, ${relr} RELR words; needs: ${needed}"
