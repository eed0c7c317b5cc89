#!/usr/bin/env bash
# age decryption of 256 MiB: agecrypt's streaming decrypt against `age -d`, same file.
# Usage: bench/age_decrypt.sh RELEASE_BUILD_DIR
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${1:?usage: $0 RELEASE_BUILD_DIR}
bench="$build/bench/bench_age_decrypt"
[ -x "$bench" ] || { echo "missing $bench (configure with -DZARN_BENCH=ON)" >&2; exit 1; }
for tool in age age-keygen hyperfine; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((256 << 20)) /dev/urandom >"$work/plain"
age-keygen -o "$work/key" 2>/dev/null
age -e -r "$(age-keygen -y "$work/key")" -o "$work/file.age" "$work/plain"
rm -f "$work/plain"

# Both must agree the file decrypts before it is timed.
"$bench" decrypt "$work/file.age" "$work/key" 2>/dev/null
age -d -i "$work/key" -o /dev/null "$work/file.age"

hyperfine --warmup 2 --runs 10 --export-csv "$work/times.csv" \
  -n agecrypt "$bench decrypt $work/file.age $work/key" \
  -n "age -d" "age -d -i $work/key -o /dev/null $work/file.age"

# CSV columns: command,mean,stddev,median,...
awk -F, 'NR == 2 { ours = $2 } NR == 3 { theirs = $2 }
  END {
    printf "age decrypt 256 MiB: agecrypt %.1f ms, age -d %.1f ms, ratio %.2f (target < 1)\n",
      ours * 1000, theirs * 1000, ours / theirs
    printf "@row\tdecrypt 256 MiB\t%.1f\tms\tage -d\t%.1f\t<1\n", ours * 1000, theirs * 1000
  }' "$work/times.csv" | bench_rows_from_stdin
