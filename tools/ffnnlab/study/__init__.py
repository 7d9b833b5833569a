"""The study (tools/study): every update rule tuned with the same declared
budget from its own search space on each problem, the chosen settings re-run
on fresh seeds, and the results reported per problem and across problems.

One Optuna study per (problem, rule), kept in OUT/study.db (SQLite, written by
this process only). Trials are asked in rounds: every unfinished study gets up
to ROUND trials, their runs (one per tuning seed) go out, and when all of that
study's are back its trials are told and its next round is asked, while the
other studies' runs keep the workers busy (on Slurm the rounds of every study
go in step, one array each). A trial's sampler is made afresh from the study seed, the
study's name and the trial's number, and sees only the trials told before its
round, so the trials depend on the definition alone: not on --jobs, on where
the runs ran, or on how often the study was stopped and resumed; and a study
run again with more trials or seeds (growth) is that study run in one go.

The modules, each importing only those above it:
  definition  the definition (options, problems, rules, search spaces, study.json)
  runs        one run of a trial or a final run; running them, locally or on Slurm
  profiles    pure arithmetic: quantiles, targets, epochs to target, profiles
  analysis    a study's numbers: medians over studies, distributions, the stratified
              bootstrap, probability of improvement, edges, cost, targets
  schedule    the studies' flows: their runs in one queue, each study resumed when its runs are back
  rounds      the Optuna studies: asks, seeding per trial, rounds, tells, final runs
  pruned      a pruned study's rounds (--pruner), rung by rung, told as they stop
  growth      a grown study: its rounds replayed into a new study.db, published whole
  report      the tables, plots and page (report.html)
  command     what tools/study calls: run, report, run-one
"""
