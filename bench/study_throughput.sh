#!/bin/sh
# The tuning study of docs/studies.md's peer comparison (parabola and sine,
# rules 0-3, six trials, tuning seeds 1-2, final seeds 11-13, 100 epochs a
# stage, mean_n 1000: 144 runs) on one job and on every core, each in a fresh
# folder, ROUNDS rounds (default 3) in turn, so that a change in the machine's
# load touches both alike. For each: the median wall time of the whole
# `tools/study run` (checks, timed run, Optuna, the runs, the report), the
# sum of its runs' wall_seconds as the program measures them, the sum of the
# runs' seconds as the study measures them (start to end of each process),
# the ratio of the wall time to the first sum, and runs per second. With
# --peer, bench/torch_optuna_peer.py (one thread) runs first in every round,
# and the study on one job over the peer is given round by round (median,
# lowest, highest). The load average is printed before and after.
#
# With --growth, the growth of docs/studies.md's case follows: 25 studies
# (five problems x rule 3 x --studies 5) of 32 trials in rounds of 4, TPE,
# the tests' fake program, made once, then grown by one trial (a fresh copy
# each round, in the same folder, so that every run is kept): the median
# wall time of the growth and the study process's own processor seconds;
# with GROWTH_BASE=path/to/another/tools/study (an older tree's), that tool
# grows a copy too in every round, in turn, and the ratios are printed.
#
# With --readme, the README's comparison scaled to finish in minutes follows:
# all five problems and rules, 16 trials in rounds of 4 (TPE), tuning seeds
# 1-3, final seeds 101-110, as docs/studies.md runs it, but one study of each
# (--studies 1, not up to 11) and 20 stages a run (--set stages=20, not 100):
# 1700 runs on every core, ROUNDS times. For each: the wall time, the sum of
# the runs' wall_seconds, the ideal (that sum / jobs) over the wall time (the
# target is 0.9 or more), and the plan line's estimate of the time left
# against the wall time (the target is within 30%).
#
# Usage: bench/study_throughput.sh [--peer] [--growth] [--readme] [path/to/ffnn]
#        (default build/release/ffnn; the peer needs ./dev deps peer)
# An unknown option, a second program or a ROUNDS or STARTS that is not a
# whole number of at least 1 is refused with the usage line, exit status 2.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
usage="usage: study_throughput.sh [--peer] [--growth] [--readme] [path/to/ffnn] (ROUNDS=N and STARTS=N, N >= 1, and GROWTH_BASE in the environment)"
bad() { echo "study_throughput.sh: $*" >&2; echo "$usage" >&2; exit 2; }
peer=no
growth=no
readme=no
while :; do
    case ${1:-} in
        -h | --help) echo "$usage"; exit 0 ;;
        --peer) peer=yes; shift ;;
        --growth) growth=yes; shift ;;
        --readme) readme=yes; shift ;;
        *) break ;;
    esac
done
case ${1:-} in
    -*) bad "unknown option $1" ;;
esac
[ $# -le 1 ] || bad "one program at most"
rounds=${ROUNDS:-3}
case $rounds in
    '' | *[!0-9]* | 0*) bad "ROUNDS=$rounds: expected a whole number of at least 1" ;;
esac
start_count=${STARTS:-50}
case $start_count in
    '' | *[!0-9]* | 0*) bad "STARTS=$start_count: expected a whole number of at least 1" ;;
esac
given=${1:-$root/build/release/ffnn}
[ -x "$given" ] && [ -f "$given" ] || { echo "study_throughput.sh: no program at $given (build the release preset first)" >&2; exit 1; }
program=$(realpath -- "$given")
cores=$(nproc)
python=/usr/bin/python3
"$python" -c 'import optuna' 2>/dev/null || { echo "study_throughput.sh: python3-optuna is missing (./dev deps test)" >&2; exit 1; }
if [ "$peer" = yes ] && ! "$python" -c 'import torch' 2>/dev/null; then
    echo "study_throughput.sh: python3-torch is missing (./dev deps peer)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }

# study KEY JOBS: one study into a fresh folder; appends "KEY wall runs_wall runs_seconds runs" to results
study() {
    rm -rf "$work/study"
    start=$(now)
    "$root/tools/study" run "$work/study" --problems parabola,sine --rules 0,1,2,3 --trials 6 \
        --tuning-seeds 1-2 --final-seeds 11-13 --set delta-iterations=100 --set mean-n=1000 \
        --study-seed 7 --jobs "$2" --program "$program" >/dev/null 2>"$work/stderr" ||
        { cat "$work/stderr" >&2; exit 1; }
    end=$(now)
    "$python" - "$1" "$start" "$end" "$work/study/runs" >>"$work/results" <<'EOF'
import glob, json, os, sys
key, start, end, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
program = study = 0.0
count = 0
for path in glob.glob(os.path.join(runs, "**", "run.json"), recursive=True):
    with open(path) as f:
        study += json.load(f)["seconds"]
    with open(os.path.join(os.path.dirname(path), "summary.json")) as f:
        program += json.load(f)["wall_seconds"]
    count += 1
print(key, (end - start) / 1e9, program, study, count)
EOF
}

# the peer on one thread; appends "peer wall 0 0 runs"
peer_study() {
    start=$(now)
    "$python" "$here/torch_optuna_peer.py" --problems parabola,sine --rules 0,1,2,3 --trials 6 \
        --tuning-seeds 1-2 --final-seeds 11-13 --epochs 100 --mean-n 1000 --threads 1 >/dev/null
    end=$(now)
    awk -v start="$start" -v end="$end" 'BEGIN { printf "peer %.3f 0 0 144\n", (end - start) / 1e9 }' >>"$work/results"
}

# The growth's definition (docs/studies.md): TRIALS trials a study.
growth_args() {
    echo --problems parabola,sine,abs,step,gauss --rules 3 --studies 5 --trials "$1" --round 4 --sampler tpe \
        --tuning-seeds 1-2 --final-seeds 11-13 --set delta-iterations=10 --set stages=5 --set mean-n=100 --jobs 4 \
        --program "$root/tests/fake_study_ffnn.py"
}

# grow KEY TOOL: TOOL grows a fresh copy of the 32-trial study by one trial; appends "KEY wall cpu"
grow() {
    rm -rf "$work/grow" && cp -a "$work/grown32" "$work/grow"
    # shellcheck disable=SC2046
    SELFCPU_OUT="$work/cpu" "$python" "$work/selfcpu.py" "$2" run "$work/grow" $(growth_args 33) \
        >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
    echo "$1 $(cat "$work/cpu")" >>"$work/growth"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/results"
i=0
while [ "$i" -lt "$rounds" ]; do
    if [ "$peer" = yes ]; then peer_study; fi
    study one 1
    study all "$cores"
    i=$((i + 1))
done
# The least a run's process costs the study: /bin/true and a static hello
# (when a C compiler is there) started, waited for and recorded as the
# study starts a run (the tool's own launcher, ffnnlab.runs.RunProcess,
# one at a time), STARTS times each in turn (default 50); the median from
# the launch to the end seen, in ms, beside the program's own cost outside
# its wall_seconds.
cat >"$work/starts.py" <<'EOF'
import os, statistics, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from ffnnlab.local import Ends
from ffnnlab.runs import RunProcess

class Run:
    def __init__(self, root, name, i):
        self.root, self.dir, self.options, self.seed = root, os.path.join(root, name, str(i)), [], 1

root, count, programs = sys.argv[2], int(sys.argv[3]), [a.split("=", 1) for a in sys.argv[4:]]
seconds = {name: [] for name, _ in programs}
ends = Ends()
for i in range(count):
    for name, program in programs:
        process = RunProcess(program, Run(root, name, i), 1)
        ends.watch(process)
        while not ends.wait(5):
            pass
        process.ended()
        seconds[name].append(process.end - process.start)
        if process.finish()["exit_status"] != 0:
            sys.exit(f"{program} did not run: {process.launch_error}")
print(", ".join(f"{name} {1e3 * statistics.median(s):.2f}" for name, s in seconds.items()))
EOF
mkdir "$work/starts"
starters="bin-true=/bin/true"
printf '#include <unistd.h>\nint main(void) { return write(1, "hello\\n", 6) != 6; }\n' >"$work/hello.c"
if cc -O2 -static -o "$work/hello" "$work/hello.c" 2>/dev/null; then
    starters="$starters static-hello=$work/hello"
fi
# shellcheck disable=SC2086
starts=$("$python" "$work/starts.py" "$root/tools" "$work/starts" "$start_count" $starters)
if [ "$growth" = yes ]; then
    export FAKE_STUDY_PROGRAM="$program"
    : >"$work/growth"
    # A tool's wall time and its own processor seconds (not its runs').
    cat >"$work/selfcpu.py" <<'EOF'
import atexit, os, resource, runpy, sys, time
start = time.monotonic()
def report():
    r = resource.getrusage(resource.RUSAGE_SELF)
    with open(os.environ["SELFCPU_OUT"], "w") as f:
        f.write(f"{time.monotonic() - start} {r.ru_utime + r.ru_stime}\n")
atexit.register(report)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
EOF
    # Made in the folder the copies are grown in: the runs' records name it.
    # shellcheck disable=SC2046
    "$root/tools/study" run "$work/grow" $(growth_args 32) >/dev/null 2>"$work/stderr" ||
        { cat "$work/stderr" >&2; exit 1; }
    mv "$work/grow" "$work/grown32"
    i=0
    while [ "$i" -lt "$rounds" ]; do
        if [ -n "${GROWTH_BASE:-}" ]; then grow base "$GROWTH_BASE"; fi
        grow this "$root/tools/study"
        i=$((i + 1))
    done
fi
if [ "$readme" = yes ]; then
    : >"$work/readme"
    i=0
    while [ "$i" -lt "$rounds" ]; do
        rm -rf "$work/readme-study"
        start=$(now)
        "$root/tools/study" run "$work/readme-study" --problems parabola,sine,abs,step,gauss --rules 0,1,2,3,4 \
            --trials 16 --tuning-seeds 1-3 --final-seeds 101-110 --study-seed 1 --studies 1 --set stages=20 \
            --jobs "$cores" --program "$program" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
        end=$(now)
        "$python" - "$start" "$end" "$work/readme-study/runs" "$work/stderr" >>"$work/readme" <<'EOF'
import glob, json, os, re, sys
start, end, runs, stderr = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
program = 0.0
count = 0
for path in glob.glob(os.path.join(runs, "**", "summary.json"), recursive=True):
    with open(path) as f:
        program += json.load(f)["wall_seconds"]
    count += 1
with open(stderr) as f:
    clock = re.search(r"the rest about ((?:\d+:)?\d+:\d+)", f.read()).group(1)
estimate = 0
for part in clock.split(":"):
    estimate = estimate * 60 + int(part)
print((end - start) / 1e9, program, count, estimate)
EOF
        i=$((i + 1))
    done
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "the peer definition's study (144 runs) with $program, median of $rounds rounds"
echo "machine: $cores processors, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); load average before $load_before, after $load_after"
# median(a, key): the median of a[key, 1 .. n[key]], for both tables below.
median_awk='
    function median(a, key,    c, i, j, t, v) {
        c = n[key]
        for (i = 1; i <= c; i++) v[i] = a[key, i]
        for (i = 2; i <= c; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return (c % 2) ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
    }'
awk -v cores="$cores" "$median_awk"'
    { n[$1]++; wall[$1, n[$1]] = $2; prog[$1, n[$1]] = $3; secs[$1, n[$1]] = $4; runs[$1] = $5 }
    END {
        printf "%-22s %9s %13s %13s %12s %8s\n", "", "wall s", "runs wall s", "runs start-end", "wall / runs", "runs/s"
        label["one"] = "study, --jobs 1"; label["all"] = "study, --jobs " cores
        for (k = 1; k <= 2; k++) {
            key = k == 1 ? "one" : "all"
            w = median(wall, key); p = median(prog, key); s = median(secs, key)
            printf "%-22s %9.2f %13.2f %13.2f %12.3f %8.1f\n", label[key], w, p, s, w / p, runs[key] / w
        }
        if (n["peer"]) {
            printf "%-22s %9.2f %13s %13s %12s %8.2f\n", "peer, 1 thread", median(wall, "peer"), "-", "-", "-", runs["peer"] / median(wall, "peer")
            for (i = 1; i <= n["peer"]; i++) ratio["r", i] = wall["one", i] / wall["peer", i]
            n["r"] = n["peer"]
            lo = hi = ratio["r", 1]
            for (i = 2; i <= n["r"]; i++) { if (ratio["r", i] < lo) lo = ratio["r", i]; if (ratio["r", i] > hi) hi = ratio["r", i] }
            printf "\nstudy on one job / peer, round by round: %.3f (%.3f - %.3f)\n", median(ratio, "r"), lo, hi
        }
        printf "speed-up of %d jobs over one: %.2fx\n", cores, median(wall, "one") / median(wall, "all")
        printf "on one job, a run from start to end outside its own wall_seconds: %.2f ms\n", \
            1000 * (median(secs, "one") - median(prog, "one")) / runs["one"]
    }' "$work/results"
echo "a process started as the study starts a run, to its end seen (median of $start_count, ms): $starts"
if [ "$growth" = yes ]; then
    echo
    echo "growth of 25 studies of 32 trials by one trial (the fake program, 4 jobs), median of $rounds rounds:"
    awk "$median_awk"'
        { n[$1]++; wall[$1, n[$1]] = $2; cpu[$1, n[$1]] = $3 }
        END {
            printf "%-22s %9s %18s\n", "", "wall s", "study process cpu s"
            printf "%-22s %9.2f %18.2f\n", "this tree", median(wall, "this"), median(cpu, "this")
            if (n["base"]) {
                printf "%-22s %9.2f %18.2f\n", "GROWTH_BASE", median(wall, "base"), median(cpu, "base")
                for (i = 1; i <= n["base"]; i++) { r["w", i] = wall["this", i] / wall["base", i]; r["c", i] = cpu["this", i] / cpu["base", i] }
                n["w"] = n["c"] = n["base"]
                printf "this tree / GROWTH_BASE, round by round: wall %.3f, cpu %.3f\n", median(r, "w"), median(r, "c")
            }
        }' "$work/growth"
fi
if [ "$readme" = yes ]; then
    echo
    echo "the README's comparison, one study of each (problem, rule), 20 stages a run, --jobs $cores, median of $rounds rounds:"
    awk -v cores="$cores" '
        { n++; wall[n] = $1; prog[n] = $2; runs = $3; est[n] = $4; ideal[n] = $2 / cores / $1; plan[n] = $4 / $1 }
        function median(a,    i, j, t, v) {
            for (i = 1; i <= n; i++) v[i] = a[i]
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        END {
            printf "%9s %13s %6s %16s %14s %17s\n", "wall s", "runs wall s", "runs", "ideal s (/jobs)", "ideal / wall", "plan estimate s"
            printf "%9.2f %13.2f %6d %16.2f %14.3f %17.0f\n", median(wall), median(prog), runs, median(prog) / cores, median(ideal), median(est)
            printf "plan estimate / wall, round by round: %.3f", median(plan)
            for (i = 1; i <= n; i++) printf "%s%.3f", (i == 1 ? " (" : ", "), plan[i]
            printf ")\n"
        }' "$work/readme"
fi
