#!/bin/sh
# Whole run of the Release program with its built-in settings beside the
# plain whole-run floor (bench/floor_ensemble.cpp), wall times as medians of
# RUNS rounds (default 5), each round running every configuration once in
# turn, so that a change in the machine's load touches all of them alike:
# the program with OMP_NUM_THREADS=1, 2 and the default thread count, the
# floor with 1 and 10 threads. Prints the table, peak resident memory, and
# the three ratios: program / floor on 1 thread, program on the default
# threads / floor on 10, and the program's speed-up / the floor's. Beside
# them, the floor with stages of SHORT_EPOCHS epochs (default 250), about
# as short as the program's now: what joining the threads after every
# stage costs on this machine at that stage length. Last, ten
# single-thread copies of the program, and ten of the short-stage floor,
# started together and never joined before they end: how far this machine
# scales each code when nothing waits for anything, the ceiling of any
# ensemble of it that joins its threads. A second build of the program
# (for example one with FFNN_ISA=avx2, the release-avx2 preset) runs in the
# same rounds on one thread and on the default threads, with its own
# ratios. Each program's kernel level (from --version) heads its ratios.
#
# Usage: bench/whole_run.sh [path/to/ffnn [path/to/floor_ensemble [path/to/second/ffnn]]]
#        (defaults build/release/ffnn, build/release/bench/floor_ensemble and
#        build/release-avx2/ffnn when it exists)
# Each run happens in a fresh temporary directory with standard input
# from /dev/null, so the program's output files land there.
set -eu

program=$(realpath "${1:-build/release/ffnn}")
floor=$(realpath "${2:-$(dirname "$program")/bench/floor_ensemble}")
second=${3:-$(dirname "$program")/../release-avx2/ffnn}
if [ -x "$second" ]; then second=$(realpath "$second"); else second=""; fi
runs=${RUNS:-5}
short_epochs=${SHORT_EPOCHS:-250}
[ -x "$program" ] || { echo "whole_run.sh: no program at $program (build the release preset first)" >&2; exit 1; }
[ -x "$floor" ] || { echo "whole_run.sh: no floor at $floor (build the release preset first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "whole_run.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# the built-in ensemble's networks: the floor's threads and the copies run
# that many, and the program starts one thread per network, at most one per core
networks=10
default_threads=$(env -u OMP_NUM_THREADS nproc)
[ "$default_threads" -le "$networks" ] || default_threads=$networks

# measure KEY EXECUTABLE ARGUMENT [VAR=VALUE]: one run; appends "KEY seconds peak_kib" to results
measure() {
    key=$1
    executable=$2
    argument=$3
    shift 3
    rm -rf "$work/run" && mkdir "$work/run"
    (cd "$work/run" && env "$@" /usr/bin/time -v -o "$work/time.txt" "$executable" $argument </dev/null >/dev/null)
    awk -v key="$key" -F': ' '
        /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k] }
        /Maximum resident set size/ { kib = $2 }
        END { print key, s, kib }' "$work/time.txt" >>"$work/results"
}

# measure_copies KEY EXECUTABLE ARGUMENT: $networks single-thread copies at once,
# each in its own folder; appends "KEY seconds-until-the-last-ends 0"
measure_copies() {
    key=$1
    executable=$2
    argument=$3
    rm -rf "$work/copies" && mkdir "$work/copies"
    start=$(date +%s%N)
    c=0
    while [ "$c" -lt "$networks" ]; do
        mkdir "$work/copies/$c"
        (cd "$work/copies/$c" && OMP_NUM_THREADS=1 "$executable" $argument </dev/null >/dev/null) &
        c=$((c + 1))
    done
    wait
    end=$(date +%s%N)
    awk -v key="$key" -v start="$start" -v end="$end" 'BEGIN { printf "%s %.3f 0\n", key, (end - start) / 1e9 }' >>"$work/results"
}

: >"$work/results"
i=0
while [ "$i" -lt "$runs" ]; do
    measure program_default "$program" "" -u OMP_NUM_THREADS
    measure program_1 "$program" "" OMP_NUM_THREADS=1
    measure program_2 "$program" "" OMP_NUM_THREADS=2
    if [ -n "$second" ]; then
        measure second_default "$second" "" -u OMP_NUM_THREADS
        measure second_1 "$second" "" OMP_NUM_THREADS=1
    fi
    measure floor_10 "$floor" "" OMP_NUM_THREADS="$networks"
    measure floor_1 "$floor" "" OMP_NUM_THREADS=1
    measure short_10 "$floor" "$short_epochs" OMP_NUM_THREADS="$networks"
    measure short_1 "$floor" "$short_epochs" OMP_NUM_THREADS=1
    measure_copies program_copies "$program" ""
    measure_copies short_copies "$floor" "$short_epochs"
    i=$((i + 1))
done

# the kernel level of a program: the last word of --version, without its parenthesis
level() { "$1" --version | awk '{ sub(/\)$/, "", $NF); print $NF }'; }
echo "whole run of $program beside $floor, median of $runs rounds"
echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
second_level=""
[ -z "$second" ] || second_level=$(level "$second")
sort -k1,1 -k2,2n "$work/results" | awk -v networks="$networks" -v default_threads="$default_threads" -v short_epochs="$short_epochs" \
    -v level="$(level "$program")" -v second="$second" -v second_level="$second_level" '
    { t[$1, ++n[$1]] = $2; if ($3 > peak[$1]) peak[$1] = $3 }
    function median(key,    c) { c = n[key]; return (c % 2) ? t[key, (c + 1) / 2] : (t[key, c / 2] + t[key, c / 2 + 1]) / 2 }
    END {
        split("program_default program_1 program_2 floor_10 floor_1 short_10 short_1 program_copies short_copies", keys, " ")
        label["program_default"] = "program, default(" default_threads ")"
        label["program_1"] = "program, 1 thread"
        label["program_2"] = "program, 2 threads"
        label["floor_10"] = "floor, " networks " threads"
        label["floor_1"] = "floor, 1 thread"
        label["short_10"] = "floor, " short_epochs " epochs, " networks " thr"
        label["short_1"] = "floor, " short_epochs " epochs, 1 thr"
        label["program_copies"] = "program, " networks " copies at once"
        label["short_copies"] = "floor, " short_epochs " ep., " networks " copies"
        printf "%-26s %10s %12s %12s\n", "run", "wall s", "vs 1 thread", "peak MiB"
        for (i = 1; i <= 9; i++) {
            k = keys[i]; m[k] = median(k)
            one = (k ~ /^floor/) ? median("floor_1") : (k ~ /^short/) ? median("short_1") : median("program_1")
            # the copies do the work of that many runs: speed-up = copies x one run alone / their wall
            if (k ~ /copies$/)
                printf "%-26s %10.3f %11.2fx %12s\n", label[k], m[k], networks * one / m[k], "-"
            else
                printf "%-26s %10.3f %11.2fx %12.1f\n", label[k], m[k], one / m[k], peak[k] / 1024
        }
        p1 = m["program_1"]; pd = m["program_default"]; f1 = m["floor_1"]; f10 = m["floor_10"]
        printf "\nkernels %s\n", level
        printf "%-48s %7.3f  (target <= %s)\n", "1 thread: program / floor", p1 / f1, level == "avx512" ? "0.12" : "0.19"
        printf "%-48s %7.3f  (target <= 0.25)\n", "default threads: program / floor on " networks " threads", pd / f10
        printf "%-48s %7.3f  (target >= 0.95)\n", "speed-up: program " sprintf("%.2fx", p1 / pd) " / floor " sprintf("%.2fx", f1 / f10), (p1 / pd) / (f1 / f10)
        printf "%-48s %7.3f\n", "speed-up: program / floor of " short_epochs "-epoch stages", (p1 / pd) / (m["short_1"] / m["short_10"])
        pc = networks * p1 / m["program_copies"]; fc = networks * m["short_1"] / m["short_copies"]
        printf "%-48s %7.3f\n", networks " copies, nothing joined: program " sprintf("%.2fx", pc) " / floor " sprintf("%.2fx", fc), pc / fc
        printf "%-48s %7.3f\n", "speed-up: program / its own copies", (p1 / pd) / pc
        printf "%-48s %7.3f\n", "speed-up: " short_epochs "-epoch floor / its own copies", (m["short_1"] / m["short_10"]) / fc
        if (second != "") {
            s1 = median("second_1"); sd = median("second_default")
            printf "\nkernels %s: %s\n", second_level, second
            printf "%-48s %10.3f s\n", "1 thread", s1
            printf "%-48s %10.3f s\n", "default(" default_threads ")", sd
            printf "%-48s %7.3f  (target <= %s)\n", "1 thread: program / floor", s1 / f1, second_level == "avx512" ? "0.12" : "0.19"
            printf "%-48s %7.3f  (target <= 0.25)\n", "default threads: program / floor on " networks " threads", sd / f10
            printf "%-48s %7.3f  (target >= 0.95)\n", "speed-up: program " sprintf("%.2fx", s1 / sd) " / floor " sprintf("%.2fx", f1 / f10), (s1 / sd) / (f1 / f10)
            printf "%-48s %7.3f\n", "1 thread: " level " / " second_level, p1 / s1
        }
    }'
