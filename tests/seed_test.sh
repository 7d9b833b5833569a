#!/usr/bin/env bash
# Reproducible runs: a seeded build gives byte-identical files on every run
# and with any thread count, another seed gives other files, and an unseeded
# build writes no seed line (its header keeps twelve lines).
# Usage: seed_test.sh SEED42_EXE UNSEEDED_EXE WORK_DIR
set -euo pipefail
seed42=$1 unseeded=$2 work=$3
base=FFNN_F_type0_1-10-1_xx
files=("$base.txt" "$base""_epoch.txt" "$base""_weight.txt")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run NAME EXE [THREADS [OPTION...]]: runs EXE in WORK_DIR/NAME, answering 0 at the end.
run() {
  local dir=$work/$1 exe=$2 threads=${3:-}
  shift 3 2>/dev/null || shift $#
  rm -rf "$dir" && mkdir -p "$dir"
  if [[ -n $threads ]]; then
    (cd "$dir" && echo 0 | OMP_NUM_THREADS=$threads "$exe" "$@" >console.txt 2>/dev/null)
  else
    (cd "$dir" && echo 0 | env -u OMP_NUM_THREADS "$exe" "$@" >console.txt)
  fi
}
same() {  # same DIR_A DIR_B: every output file equal
  for f in "${files[@]}"; do
    cmp -s "$work/$1/output/$f" "$work/$2/output/$f" || fail "$1 and $2 differ in $f"
  done
}

run a "$seed42"
run b "$seed42"
run t1 "$seed42" 1
run t3 "$seed42" 3
run other "$seed42" 2 --seed 7
run plain "$unseeded"

for f in "${files[@]}"; do [[ -s $work/a/output/$f ]] || fail "seeded run wrote no $f"; done
same a b
same a t1
same a t3
for f in "${files[@]}"; do
  cmp -s <(sed 13d "$work/a/output/$f") <(sed 13d "$work/other/output/$f") && fail "seeds 42 and 7 give the same $f"
done

# The seed line is the header's 13th line, "##seed：42" in Shift_JIS, and only there.
seed_line=$(printf '##seed\x81\x4642')
for f in "${files[@]}"; do
  [[ $(sed -n 13p "$work/a/output/$f") == "$seed_line" ]] || fail "line 13 of seeded $f is not the seed line"
  grep -q '^##seed' "$work/plain/output/$f" && fail "unseeded $f carries a seed line"
  # Apart from the seed line both builds write the same header and plot lines.
  cmp -s <(sed -n '1,12p;14p' "$work/a/output/$f") <(sed -n 1,13p "$work/plain/output/$f") ||
    fail "unseeded $f does not have the twelve-line header of the seeded one without its seed line"
done
# The learning did happen: the seeded log holds 101 stages after 13 + 7 header lines.
[[ $(wc -l <"$work/a/output/${files[1]}") -eq 121 ]] || fail "seeded epoch log is not 121 lines"

((failures == 0)) && echo "seeded runs reproducible"
exit $((failures > 0))
