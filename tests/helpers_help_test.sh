#!/usr/bin/env bash
# Every helper answers --help and -h with its usage on standard output and
# exit status 0, writes nothing on standard error and creates nothing.
# Usage: helpers_help_test.sh SOURCE_DIR FFNN_EVAL WORK_DIR
set -euo pipefail
source_dir=$1 eval=$2 work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
helpers=("$source_dir/tools/sweep" "$source_dir/tools/slurm-local" "$source_dir/tools/plot.sh"
  "$source_dir/tools/compare_rules.sh" "$eval")
[[ -x $source_dir/tools/study ]] && helpers+=("$source_dir/tools/study")
for helper in "${helpers[@]}"; do
  name=$(basename "$helper")
  for flag in --help -h; do
    status=0
    "$helper" "$flag" >out.txt 2>err.txt </dev/null || status=$?
    ((status == 0)) || fail "$name $flag: exit status $status: $(head -c 300 err.txt)"
    grep -qF "$name" out.txt || fail "$name $flag: its usage does not name it: $(head -c 300 out.txt)"
    [[ ! -s err.txt ]] || fail "$name $flag: wrote on standard error: $(head -c 300 err.txt)"
    leftovers=$(ls -A | grep -vx -e out.txt -e err.txt || true)
    [[ -z $leftovers ]] || { fail "$name $flag created: $leftovers"; rm -rf $leftovers; }
  done
done
((failures == 0)) || { echo "$failures failures" >&2; exit 1; }
echo "every helper answers --help and -h"
