#!/usr/bin/env bash
# compare_rules.sh: every update rule of the program (as its --list-settings
# lists them: 0 plain, 1 momentum, 2 accumulated-square, 3 decaying-square,
# 4 Adam, ...) over several seeds, as one sweep (tools/sweep), then plot.sh's single
# plots of each rule's first seed.
#
#   tools/compare_rules.sh [OUT]
#
# OUT is the sweep's folder (default: output/compare_rules of the source
# tree). Running it again completes or reuses the sweep in OUT; other
# settings need another OUT.
#
# Environment:
#   SEEDS             the seeds of every rule (default 1-8)
#   DELTA_ITERATIONS  epochs per stage (default: the program's, 1000);
#                     e.g. DELTA_ITERATIONS=50 for a quick look
#   JOBS              runs at once (default: the number of cores)
#   PROGRAM           the program (default: build/release/ffnn, built if missing)
#   SLURM=1           run the sweep as a Slurm job array (sweep run --slurm)
#
# Writes OUT/summary.md, summary.csv and results.csv (the rules' losses
# with their spread over the seeds), OUT/plots/epoch_loss.png/.svg (each
# rule's median best loss per stage with the band of its middle half of
# seeds), OUT/plots/best_loss.png/.svg (every run's best loss per rule), and
# .png/.svg images beside the files of each rule's first seed.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 0
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$source_dir/output/compare_rules}
seeds=${SEEDS:-1-8}
program=${PROGRAM:-$source_dir/build/release/ffnn}

if [[ -z ${PROGRAM:-} && ! -x $program ]]; then
  echo "== building $program"
  (cd "$source_dir" && cmake --preset release >/dev/null && cmake --build --preset release --target ffnn >/dev/null)
fi
rules=$("$program" --list-settings | python3 -I -B -c '
import json, sys
rows = [row for row in json.load(sys.stdin) if row.get("name") == "rule"]
print(",".join(str(choice["value"]) for choice in rows[0]["choices"]) if rows else "")') || rules=
[[ $rules =~ ^[0-9]+(,[0-9]+)*$ ]] ||
  { echo "compare_rules.sh: $program does not list its rules (--list-settings)" >&2; exit 1; }
args=(run "$out" --grid "rule=$rules" --seeds "$seeds" --program "$program")
if [[ -n ${DELTA_ITERATIONS:-} ]]; then
  [[ $DELTA_ITERATIONS =~ ^[1-9][0-9]*$ ]] ||
    { echo "compare_rules.sh: DELTA_ITERATIONS must be a positive integer" >&2; exit 1; }
  args+=(--set "delta-iterations=$DELTA_ITERATIONS")
fi
[[ -n ${JOBS:-} ]] && args+=(--jobs "$JOBS")
[[ ${SLURM:-} == 1 ]] && args+=(--slurm)

status=0
"$source_dir/tools/sweep" "${args[@]}" || status=$?
((status == 0 || status == 1)) || exit $status

first=${seeds%%-*}
files=()
for rule in ${rules//,/ }; do
  for file in "$out/runs/rule=$rule/seed-$first"/output/*_epoch.txt; do
    [[ -f $file ]] && files+=("$file" "${file%_epoch.txt}.txt")
  done
done
if ((${#files[@]})); then
  echo "== plotting the runs of seed $first"
  FFNN=$program "$source_dir/tools/plot.sh" --within "$out" -o "$out/plots/seed-${first}_compare" "${files[@]}" >/dev/null
fi
echo "== $out/summary.md"
cat "$out/summary.md"
exit $status
