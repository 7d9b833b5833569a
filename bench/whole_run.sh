#!/bin/sh
# Whole run of the Release program with its built-in settings: wall time,
# median of RUNS runs (default 5), with the default thread count,
# OMP_NUM_THREADS=1 and OMP_NUM_THREADS=2, and the peak resident memory
# (/usr/bin/time -v), printed as a small table.
#
# Usage: bench/whole_run.sh [path/to/ffnn]   (default build/release/ffnn)
# Each run happens in a fresh temporary directory with standard input
# from /dev/null, so the program's output files land there.
set -eu

program=$(realpath "${1:-build/release/ffnn}")
runs=${RUNS:-5}
[ -x "$program" ] || { echo "whole_run.sh: no program at $program (build the release preset first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "whole_run.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure LABEL [VAR=VALUE]: prints "LABEL median_seconds peak_kib"
measure() {
    label=$1
    shift
    : >"$work/times"
    peak=0
    i=0
    while [ "$i" -lt "$runs" ]; do
        rm -rf "$work/run" && mkdir "$work/run"
        (cd "$work/run" && env "$@" /usr/bin/time -v -o "$work/time.txt" "$program" </dev/null >/dev/null)
        awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' \
            "$work/time.txt" >>"$work/times"
        kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
        [ "$kib" -gt "$peak" ] && peak=$kib
        i=$((i + 1))
    done
    median=$(sort -n "$work/times" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    echo "$label $median $peak"
}

{
    measure "default($(env -u OMP_NUM_THREADS nproc))" -u OMP_NUM_THREADS
    measure "OMP_NUM_THREADS=1" OMP_NUM_THREADS=1
    measure "OMP_NUM_THREADS=2" OMP_NUM_THREADS=2
} >"$work/results"

echo "whole run of $program, median of $runs runs"
awk '
    { label[NR] = $1; t[NR] = $2; kib[NR] = $3 }
    END {
        printf "%-22s %10s %12s %12s\n", "threads", "wall s", "vs 1 thread", "peak MiB"
        for (i = 1; i <= NR; i++)
            printf "%-22s %10.2f %11.2fx %12.1f\n", label[i], t[i], t[2] / t[i], kib[i] / 1024
    }' "$work/results"
