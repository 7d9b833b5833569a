#!/usr/bin/env bash
# The same small sweep on this machine and as a Slurm job array on a
# single-node cluster started for the test: their results.csv agree in every
# column but the timings, the array carries --jobs and --slurm-option, and a
# second --slurm run submits nothing.
# Exits 77 (skipped) unless it runs as root with munge and Slurm installed.
# Usage: sweep_slurm_test.sh SWEEP SLURM_LOCAL PROGRAM WORK_DIR [PROGRAM OPTION...]
set -euo pipefail
sweep=$1 slurm_local=$2 program=$3 work=$4
shift 4
for tool in munged slurmctld slurmd sbatch sinfo; do
  command -v "$tool" >/dev/null || { echo "$tool not installed: skipped"; exit 77; }
done
((EUID == 0)) || { echo "not root, cannot start a cluster: skipped"; exit 77; }

rm -rf "$work" && mkdir -p "$work"
cluster=$work/cluster
trap '"$slurm_local" stop "$cluster"' EXIT
eval "$("$slurm_local" start "$cluster")"

definition=(--grid rule=0,1 --seeds 1-2 --program "$program" "$@")
status=0
"$sweep" run "$work/local" "${definition[@]}" --jobs 2 2>"$work/local.err" || status=$?
((status == 0)) || { cat "$work/local.err"; echo "FAIL: the local sweep exited $status"; exit 1; }
"$sweep" run "$work/slurm" "${definition[@]}" --slurm --jobs 2 --slurm-option --time=5 2>"$work/slurm.err" || status=$?
((status == 0)) || { cat "$work/slurm.err"; echo "FAIL: the Slurm sweep exited $status"; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[[ -x $work/slurm/slurm/array.sh ]] || fail "no slurm/array.sh"
grep -q "run-one $work/slurm" "$work/slurm/slurm/array.sh" || fail "array.sh does not run 'sweep run-one'"
[[ $(cat "$work/slurm/slurm/tasks-1.txt") == $'rule=0/seed-1\nrule=0/seed-2\nrule=1/seed-1\nrule=1/seed-2' ]] || fail "the task list does not name the four runs by their folders"
# --jobs 2 is the array's throttle (%2), --slurm-option reaches sbatch.
job=$(cut -d';' -f1 "$work/slurm/slurm/sbatch-1.out")
scontrol show job "$job" >"$work/job.txt" 2>&1 || fail "no job $job: $(cat "$work/job.txt")"
grep -q 'ArrayTaskThrottle=2' "$work/job.txt" || fail "the array is not throttled to 2 tasks"
grep -q 'TimeLimit=00:05:00' "$work/job.txt" || fail "the time limit did not reach sbatch"
python3 - "$work/local/results.csv" "$work/slurm/results.csv" <<'EOF' || fail "results differ"
import csv, sys
tables = []
for path in sys.argv[1:]:
    with open(path, newline="") as f:
        tables.append([{k: v for k, v in row.items() if k != "wall_seconds"} for row in csv.DictReader(f)])
local, slurm = tables
assert len(local) == 4 and all(r["status"] == "ok" for r in local), local
for a, b in zip(local, slurm):
    if a != b:
        sys.exit(f"local {a}\nslurm {b}")
assert len(local) == len(slurm)
EOF
cmp -s "$work/local/summary.csv" "$work/slurm/summary.csv" || fail "summary.csv differs"

# Complete: run again, nothing is submitted.
"$sweep" run "$work/slurm" "${definition[@]}" --slurm 2>"$work/again.err" || fail "the second Slurm sweep failed"
grep -q "4 complete already, 0 to run" "$work/again.err" || fail "the second Slurm sweep ran something: $(cat "$work/again.err")"
[[ ! -e $work/slurm/slurm/tasks-2.txt ]] || fail "the second Slurm sweep submitted an array"

((failures == 0)) && echo "local and Slurm sweeps agree"
exit $((failures > 0))
