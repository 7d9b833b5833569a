#!/usr/bin/env bash
# compare_rules.sh: builds the program once per update rule (0 plain,
# 1 momentum, 2 accumulated-square, 3 decaying-square), each in its own
# Release build tree build/rule<N>, runs the four programs one after another
# from one working directory, so that all their files land in its "output"
# directory (the base names differ by rule), and plots them with plot.sh,
# the comparison of the four runs included.
#
#   tools/compare_rules.sh
#
# Environment:
#   DELTA_ITERATIONS  epochs per stage (default 1000, the built-in setting);
#                     e.g. DELTA_ITERATIONS=50 for a quick look
#   FFNN_SEED         a fixed training seed for reproducible runs (default: none)
#   RUN_DIR           the working directory of the runs (default: the source tree)
#   JOBS              parallel build jobs (default 8)
#
# Writes RUN_DIR/output/FFNN_F_type<N>_1-10-1_xx{,_epoch,_weight}.txt, their
# .png/.svg images and FFNN_compare_rules.png/.svg; each run's console
# output goes to build/rule<N>/console.txt.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
delta=${DELTA_ITERATIONS:-1000}
seed=${FFNN_SEED:-}
run_dir=${RUN_DIR:-$source_dir}
jobs=${JOBS:-8}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

[[ $delta =~ ^[1-9][0-9]*$ ]] || { echo "compare_rules.sh: DELTA_ITERATIONS must be a positive integer" >&2; exit 1; }
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)

epoch_logs=()
tables=()
for rule in 0 1 2 3; do
  build=$source_dir/build/rule$rule
  echo "== rule $rule: building in $build"
  # Every setting is passed each time, so a build tree never keeps an older value.
  cmake -S "$source_dir" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DFFNN_BUILD_TESTS=OFF -DFFNN_BUILD_BENCH=OFF \
    -DFFNN_TYPE_OF_LEARNING=$rule -DFFNN_DELTA_ITERATIONS="$delta" -DFFNN_SEED="$seed" >/dev/null
  cmake --build "$build" --target ffnn -j "$jobs" >/dev/null
  echo "== rule $rule: running in $run_dir"
  start=$SECONDS
  (cd "$run_dir" && "$build/ffnn" </dev/null >"$build/console.txt")
  echo "   $(grep -a 'Loss=' "$build/console.txt" | iconv -f CP932 -t UTF-8) ($((SECONDS - start)) s)"
  base=$run_dir/output/FFNN_F_type${rule}_1-10-1_xx
  epoch_logs+=("${base}_epoch.txt")
  tables+=("$base.txt")
done

echo "== plotting"
"$source_dir/tools/plot.sh" -o "$run_dir/output/FFNN_compare_rules" "${epoch_logs[@]}" "${tables[@]}"
