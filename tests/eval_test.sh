#!/usr/bin/env bash
# ffnn_eval against the program's own files: the table it computes from the
# weight file matches the run's function table (the dump keeps six
# significant digits), and every faulty input ends with a message on standard
# error, a non-zero status and no table.
# Usage: eval_test.sh FFNN_EXE FFNN_EVAL_EXE WORK_DIR
set -euo pipefail
ffnn=$1 eval=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
cd "$work"
echo 0 | "$ffnn" >console.txt
base=output/FFNN_F_type0_1-10-1_xx
weights=${base}_weight.txt
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The grid table: same x and f(x) text, outputs within the rounding of the dump.
"$eval" "$weights" >table.txt || fail "ffnn_eval failed on the run's weight file"
grep -v '#' "$base.txt" >expected.txt
[[ $(wc -l <table.txt) -eq 101 ]] || fail "table has $(wc -l <table.txt) lines, expected 101"
paste -d' ' table.txt expected.txt | awk '
  { if ($1 != $4 || $2 != $5) { print "x or f(x) differs on line " NR ": " $0; bad = 1 }
    d = $3 - $6; if (d < 0) d = -d; a = $6 < 0 ? -$6 : $6
    if (d > 1e-4 * (1 + a)) { print "output differs on line " NR ": " $0; bad = 1 }
    if (d > worst) worst = d }
  END { printf "largest output difference %g\n", worst; exit bad }' || fail "table does not match the run's"
# Points on the command line give the same numbers as the grid.
[[ $("$eval" "$weights" 0.5 0.25) == "$(sed -n '51p;26p' table.txt | sort -r)" ]] ||
  fail "points on the command line differ from the grid"

# Faulty inputs, one per line: name | how to make the file | expected words in the message.
row1=$(($(grep -n '^#W' "$weights" | cut -d: -f1) + 1))   # first weight row
bias1=$(($(grep -n '^#B' "$weights" | cut -d: -f1) + 1))  # first bias line
sjis_units=$(printf '##\x83\x86\x83\x6a\x83\x62\x83\x67\x90\x94\x81\x46')
cases=(
  "missing file|rm -f bad.txt|No such file"
  "directory|rm -f bad.txt; mkdir -p bad.txt|not a regular file"
  "other structure|sed 's/^\\(${sjis_units}\\)1-10-1/\\11-5-1/' $weights >bad.txt|structure is 1-5-1"
  "no structure line|grep -av '^${sjis_units}' $weights >bad.txt|no structure line"
  "header only|head -n 12 $weights >bad.txt|no network dump"
  "no biases|sed '/^#B/,\$d' $weights >bad.txt|no biases"
  "truncated weights|head -n 20 $weights >bad.txt|no biases"
  "missing weight row|sed '${row1}d' $weights >bad.txt|has 9 rows"
  "missing bias line|sed '\$d' $weights >bad.txt|1 of 2 bias lines"
  "short bias line|sed '${bias1}s/ [^ ]*\$//' $weights >bad.txt|values, expected"
  "word for a weight|sed '${row1}s/.*/abc/' $weights >bad.txt|not a number"
  "nan weight|sed '${row1}s/.*/nan/' $weights >bad.txt|line ${row1}: a weight that is not finite: nan"
  "infinite weight|sed '$((row1 + 11))s/ [^ ]*/ -inf/' $weights >bad.txt|line $((row1 + 11)): a weight that is not finite: -inf"
  "bias overflowing to infinity|sed '${bias1}s/ [^ ]*/ 1e999/' $weights >bad.txt|line ${bias1}: a bias that is not finite: 1e999"
  "empty file|: >bad.txt|no structure line"
  "blank line inside a layer|sed '$((row1 + 4))a\\\\' $weights >bad.txt|has 5 rows"
  "extra blank between layers|sed '$((row1 + 10))a\\\\' $weights >bad.txt|layer 1 has 0 rows"
  "blank before the biases|sed '$((bias1 - 1))a\\\\' $weights >bad.txt|a bias line of 0 values"
  "second #W|sed '$((bias1 - 1))i#W' $weights >bad.txt|a second"
  "row turned into a comment, one row added|sed '${row1}s/.*/999 # corrupted/; ${row1}a 0.5' $weights >bad.txt|line ${row1}: a '#' inside"
  "comment after a bias line|sed '${bias1}s/\$/ # note/' $weights >bad.txt|line ${bias1}: a '#' inside"
  "range too wide to compute|{ head -n 12 $weights; printf '##x_min\\x81\\x46-1e308\\n##x_max\\x81\\x461e308\\n'; tail -n +13 $weights; } >bad.txt|not all finite"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name make words <<<"$c"
  rm -rf bad.txt
  eval "$make"
  status=0
  "$eval" bad.txt >out.txt 2>err.txt || status=$?
  ((status != 0)) || fail "$name: exit status 0"
  [[ ! -s out.txt ]] || fail "$name: printed a table"
  grep -q -- "$words" err.txt || fail "$name: message lacks '$words': $(cat err.txt)"
done
# Bad arguments.
for args in "" "$weights 0.5x" "$weights nan"; do
  status=0
  # shellcheck disable=SC2086
  "$eval" $args >out.txt 2>err.txt || status=$?
  ((status != 0)) && [[ -s err.txt && ! -s out.txt ]] || fail "arguments '$args' not refused"
done

((failures == 0)) && echo "ffnn_eval checks passed"
exit $((failures > 0))
