#!/bin/sh
# Rule programs against the built-in rule, whole runs on one core: the
# built-in experiment (its settings, STAGES stages, default 10, so a run
# takes seconds) with --rule file:rules/adam.rule against --rule 4, and
# with a five-statement program (bench/five-statements.rule) against
# --rule 4, each pair timed in turn by farm-bench --vs (A B A B ...), so
# that the machine's load touches both alike; the ratio is the median of
# the pairs' A/B. Quote the medians and ratios of one call with the load.
#
# Usage: bench/rule_programs.sh [path/to/ffnn]   (default build/release/ffnn)
#        RUNS (default 9) pairs per comparison.
set -eu

program=$(realpath "${1:-build/release/ffnn}")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-9}
stages=${STAGES:-10}
[ -x "$program" ] || { echo "rule_programs.sh: no program at $program (build the release preset first)" >&2; exit 1; }
command -v farm-bench >/dev/null || { echo "rule_programs.sh: farm-bench is not on PATH" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
common="--seed 1 --stages $stages --quiet"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $stages stages, OMP_NUM_THREADS=1"
for rule in "$source_dir/rules/adam.rule" "$source_dir/bench/five-statements.rule"; do
    echo "== --rule file:$(basename "$rule") (A) against --rule 4 (B)"
    OMP_NUM_THREADS=1 farm-bench -n "$runs" --timeout 1200 \
        --vs "$program $common --rule 4 --output $work/builtin" \
        -- "$program" $common --rule "file:$rule" --output "$work/program"
done
