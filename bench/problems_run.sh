#!/bin/sh
# Whole runs on one core (OMP_NUM_THREADS=1) of a user's problem beside the
# built-in parabola: the parabola's formula twin, (x - 0.5) * 4 * (x - 0.5),
# and a data file of 1,000 points of the parabola (--target data:FILE), each
# against the built-in parabola in pairs timed in turn (built-in, twin,
# built-in, data, ...), so that a change in the machine's load touches both
# runs of a pair alike. Prints the median wall seconds of each and the
# median of the pair-by-pair ratios, with the load average before and after.
# The budget: twin / built-in at most 1.15, data / built-in at most 1.25.
#
# Usage: bench/problems_run.sh [path/to/ffnn]   (default build/release/ffnn)
#        RUNS pairs of each (default 5); the settings of every run: the
#        built-in ones with --seed 1 (100 stages of 1000 epochs).
set -eu

program=$(realpath "${1:-build/release/ffnn}")
runs=${RUNS:-5}
[ -x "$program" ] || { echo "problems_run.sh: no program at $program (build the release preset first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 1,000 points of the parabola over [0, 1].
awk 'BEGIN { for (i = 0; i < 1000; i++) { x = i / 999; printf "%.17g %.17g\n", x, (x - 0.5) * 4 * (x - 0.5) } }' \
    >"$work/points.txt"

# seconds KIND: one run's wall seconds (the clock's nanoseconds around it).
seconds() {
    case $1 in
        builtin) target=parabola ;;
        twin) target='formula:(x - 0.5) * 4 * (x - 0.5)' ;;
        data) target="data:$work/points.txt" ;;
    esac
    rm -rf "$work/run" && mkdir "$work/run"
    start=$(date +%s%N)
    (cd "$work/run" && OMP_NUM_THREADS=1 "$program" --seed 1 --quiet --target "$target" </dev/null >/dev/null 2>&1)
    end=$(date +%s%N)
    echo "$start $end" | awk '{ printf "%.3f\n", ($2 - $1) / 1e9 }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/times"
for round in $(seq "$runs"); do
    for kind in twin data; do
        a=$(seconds builtin)
        b=$(seconds "$kind")
        echo "$kind $a $b" >>"$work/times"
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "whole runs on one core, $runs pairs each, $(nproc) cores, load average $load_before before, $load_after after"
awk '
    function median(v, n,    i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { k = $1; n[k]++; base[k, n[k]] = $2; own[k, n[k]] = $3; ratio[k, n[k]] = $3 / $2 }
    END {
        split("twin data", kinds, " ")
        limit["twin"] = 1.15; limit["data"] = 1.25
        for (q = 1; q <= 2; q++) {
            k = kinds[q]
            for (i = 1; i <= n[k]; i++) { b[i] = base[k, i]; o[i] = own[k, i]; r[i] = ratio[k, i] }
            printf "%-5s built-in %.3f s, %s %.3f s, median ratio %.3f (budget %.2f)\n", k, median(b, n[k]), k,
                   median(o, n[k]), median(r, n[k]), limit[k]
        }
    }' "$work/times"
