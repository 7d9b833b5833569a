#!/usr/bin/env bash
# The tiny study (two studies of each problem and rule) on this machine and as
# Slurm job arrays (one per round and one for the final runs) on a single-node
# cluster started for the test: the
# same trials and final runs (every column but the timings), the arrays carry
# --jobs and --slurm-option, and a second --slurm run submits nothing.
# PROGRAM runs the study when it has the study's options, else FAKE does.
# Exits 77 (skipped) unless it runs as root with munge, Slurm and Optuna.
# Usage: study_slurm_test.sh STUDY SLURM_LOCAL PROGRAM FAKE WORK_DIR
set -euo pipefail
study=$1 slurm_local=$2 program=$3 fake=$4 work=$5
for tool in munged slurmctld slurmd sbatch sinfo; do
  command -v "$tool" >/dev/null || { echo "$tool not installed: skipped"; exit 77; }
done
((EUID == 0)) || { echo "not root, cannot start a cluster: skipped"; exit 77; }
/usr/bin/python3 -c 'import optuna' 2>/dev/null || { echo "no python3-optuna: skipped"; exit 77; }
# The fake lists the real program's rules and settings.
export FAKE_STUDY_PROGRAM=$program
last_rule=$("$program" --list-settings | /usr/bin/python3 -I -B -c '
import json, sys
print(next(s for s in json.load(sys.stdin) if s["name"] == "rule")["choices"][-1]["value"])')
"$program" --dry-run --target sine --rule "$last_rule" >/dev/null 2>&1 || program=$fake

rm -rf "$work" && mkdir -p "$work"
cluster=$work/cluster
trap '"$slurm_local" stop "$cluster"' EXIT
eval "$("$slurm_local" start "$cluster")"

definition=(--problems parabola,sine --rules 0,3 --trials 4 --round 2 --tuning-seeds 1-2
            --final-seeds 11-13 --studies 2 --set delta-iterations=10 --set stages=5 --set mean-n=100
            --program "$program")
status=0
"$study" run "$work/local" "${definition[@]}" --jobs 2 2>"$work/local.err" || status=$?
((status == 0)) || { cat "$work/local.err"; echo "FAIL: the local study exited $status"; exit 1; }
"$study" run "$work/slurm" "${definition[@]}" --slurm --jobs 3 --slurm-option --time=5 \
  2>"$work/slurm.err" || status=$?
((status == 0)) || { cat "$work/slurm.err"; echo "FAIL: the Slurm study exited $status"; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Two rounds and the final runs: three arrays, 32 + 32 + 36 runs (each of the 8
# studies' tuned runs, each (problem, rule)'s defaults once).
for n in 1 2 3; do [[ -s $work/slurm/slurm/tasks-$n.txt ]] || fail "no slurm/tasks-$n.txt"; done
[[ ! -e $work/slurm/slurm/tasks-4.txt ]] || fail "more than three arrays"
[[ $(wc -l <"$work/slurm/slurm/tasks-3.txt") == 36 ]] || fail "the final array is not 36 runs"
job=$(cut -d';' -f1 "$work/slurm/slurm/sbatch-1.out")
scontrol show job "$job" >"$work/job.txt" 2>&1 || fail "no job $job: $(cat "$work/job.txt")"
grep -q 'ArrayTaskThrottle=3' "$work/job.txt" || fail "the array is not throttled to 3 tasks"
grep -q 'TimeLimit=00:05:00' "$work/job.txt" || fail "the time limit did not reach sbatch"
for table in trials.csv final.csv; do
  /usr/bin/python3 - "$work/local/$table" "$work/slurm/$table" <<'PY' || fail "$table differs"
import csv, sys
tables = []
for path in sys.argv[1:]:
    with open(path, newline="") as f:
        tables.append([{k: v for k, v in row.items() if k != "wall_seconds"} for row in csv.DictReader(f)])
local, slurm = tables
assert local and all(r["status"] == "ok" for r in local if "trial" not in r), local
for a, b in zip(local, slurm):
    if a != b:
        sys.exit(f"local {a}\nslurm {b}")
assert len(local) == len(slurm)
PY
done

"$study" run "$work/slurm" "${definition[@]}" --slurm 2>"$work/again.err" || fail "the second Slurm study failed"
grep -q "100 runs, 100 complete already" "$work/again.err" || fail "the second Slurm study ran something: $(cat "$work/again.err")"
[[ ! -e $work/slurm/slurm/tasks-4.txt ]] || fail "the second Slurm study submitted an array"

# A pruned study, one round: its runs at 1 stage (rung folders, --stages 1) go out as an array too,
# to the same trials.
for where in local slurm; do
  "$study" run "$work/pruned-$where" "${definition[@]}" --round 4 --pruner sha --min-stages 1 \
    $([[ $where == slurm ]] && echo --slurm) --jobs 4 2>"$work/pruned-$where.err" \
    || fail "the pruned $where study failed: $(tail -2 "$work/pruned-$where.err")"
done
cmp -s <(sed 's/,[^,]*$//' "$work/pruned-local/trials.csv") <(sed 's/,[^,]*$//' "$work/pruned-slurm/trials.csv") \
  || fail "the pruned study's trials differ on Slurm"
grep -q ',pruned,1,true,' "$work/pruned-slurm/trials.csv" || fail "the pruned Slurm study pruned no trial"

((failures == 0)) && echo "local and Slurm studies agree"
exit $((failures > 0))
