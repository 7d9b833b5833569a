"""ffnnlab: the sweep (tools/sweep) and the study (tools/study) of the ffnn
program as a package.

  definition  the sweep's definition: grids, seeds, settings, its folder
  runs        one run: starting the program, checking what it left, its record
  local       running runs on this machine
  slurm       running runs as Slurm job arrays
  stats       quantiles, medians, the whole distribution, the probability of
              improvement, paired comparisons and the stratified bootstrap
  report      the tables (results.csv, summary.csv, summary.md)
  plots       the sweep's plots
  gnuplot     the one way strings and numbers go into a gnuplot script
  study       the study (tools/study): definition, runs, rounds, analysis, report

Programs and tools meet at the command line and in files: the package runs
the program and reads its --list-settings, --dry-run and run summaries.
"""
