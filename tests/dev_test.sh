#!/usr/bin/env bash
# ./dev's package selection and installing, on a table of cases, without
# installing anything: dpkg-query, apt-get, sudo, id, cmake and ctest are
# stubs that log their calls, and PATH holds nothing else. A copy of the script and its
# package list runs in a scratch tree whose build/release/ffnn is a stub too.
# Usage: dev_test.sh SOURCE_DIR WORK_DIR
# The stubs' bodies are in single quotes: the stubs expand them.
# shellcheck disable=SC2016
set -euo pipefail
source_dir=$1 work=$2
rm -rf "$work" && mkdir -p "$work/bin" "$work/repo/tools" "$work/repo/build/release"
cp "$source_dir/dev" "$work/repo/dev"
cp "$source_dir/tools/packages.txt" "$work/repo/tools/packages.txt"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

program="cmake ninja-build g++ libcli11-dev nlohmann-json3-dev"
tests="libgtest-dev libgmock-dev python3 strace"
bench="libbenchmark-dev time"
plots="gnuplot-nox fonts-ipafont-gothic"
study="python3-optuna python3-scipy"
report="chromium"
sanitizers="clang libclang-rt-14-dev libomp-dev"
cluster="slurmctld slurmd slurm-client munge"
everything="$program $tests $bench $plots $study $report $sanitizers $cluster"

# --- Stubs (builtins only: PATH has nothing but them) -------------------------
stub() {
  printf '#!%s\n%s\n' "$BASH" "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
# dpkg-query -W -f='${Status}' PKG: the status listed in $STUB_INSTALLED.
stub dpkg-query '[[ $# == 3 && $1 == -W && $2 == "-f=\${Status}" ]] || { echo "dpkg-query stub: unexpected $*" >&2; exit 99; }
while read -r name status; do
  [[ $name == "$3" ]] && { printf "%s" "$status"; exit 0; }
done <"$STUB_INSTALLED"
echo "dpkg-query: no packages found matching $3" >&2
exit 1'
stub apt-get 'echo "DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} apt-get $*" >>"$STUB_LOG"
exit "${STUB_APT_STATUS:-0}"'
stub sudo 'printf "sudo " >>"$STUB_LOG"
while [[ $1 == *=* ]]; do export "$1"; shift; done
exec "$@"'
mv "$work/bin/sudo" "$work/sudo"  # put in place by the cases that have sudo
stub id '[[ $* == -u ]] || exit 99
echo "$STUB_UID"'
stub cmake 'echo "cmake $* (in ${PWD#$STUB_REPO})" >>"$STUB_LOG"'
stub ctest 'echo "ctest $* (in ${PWD#$STUB_REPO})" >>"$STUB_LOG"'
printf '#!%s\necho "ffnn $* (in ${PWD#$STUB_REPO})" >>"$STUB_LOG"\n' "$BASH" >"$work/repo/build/release/ffnn"
chmod +x "$work/repo/build/release/ffnn"

export STUB_LOG=$work/log STUB_INSTALLED=$work/installed STUB_REPO=$work/repo
# The job counts a case sets itself; none from the caller's environment.
unset CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

# check NAME UID SUDO INSTALLED STATUS EXPECTED_LOG STDERR_PATTERN -- ARG...
#   SUDO: yes or no. INSTALLED: the packages dpkg-query reports installed
#   ("all" for every one; "PKG=STATUS" for another status, _ for spaces),
#   or "" for none. STATUS: the expected exit status. EXPECTED_LOG:
#   the calls of the stubs, lines joined with " | ". STDERR_PATTERN: a glob
#   that standard error must match.
check() {
  local name=$1 uid=$2 sudo=$3 installed=$4 status=$5 expected=$6 pattern=$7
  shift 8
  local p state log="" line err rc=0
  [[ $installed == all ]] && installed=$everything
  : >"$STUB_INSTALLED"
  for p in $installed; do
    if [[ $p == *=* ]]; then
      state=${p#*=}
      echo "${p%%=*} ${state//_/ }" >>"$STUB_INSTALLED"
    else
      echo "$p install ok installed" >>"$STUB_INSTALLED"
    fi
  done
  : >"$STUB_LOG"
  if [[ $sudo == yes ]]; then cp "$work/sudo" "$work/bin/sudo"; else rm -f "$work/bin/sudo"; fi
  out=$(cd "$work" && PATH=$work/bin STUB_UID=$uid STUB_APT_STATUS=${STUB_APT_STATUS:-0} \
        "$BASH" repo/dev "$@" </dev/null 2>"$work/err") || rc=$?
  err=$(<"$work/err")
  while IFS= read -r line; do log+="${log:+ | }$line"; done <"$STUB_LOG"
  [[ $rc == "$status" ]] || fail "$name: exit status $rc, expected $status; stderr: $err"
  [[ $log == "$expected" ]] || fail "$name: calls
    $log
  expected
    $expected"
  # shellcheck disable=SC2053
  [[ $err == $pattern ]] || fail "$name: stderr '$err' does not match '$pattern'"
}
# quiet NAME: the last case printed one line at most.
quiet() { [[ $out != *$'\n'* ]] || fail "$1: more than one line of output: $out"; }

root="DEBIAN_FRONTEND=noninteractive apt-get"
update="$root update -qq"
install="$root install -y -q --no-install-recommends"
hint="apt-get install -y --no-install-recommends"

#     name                    uid  sudo installed  status calls / stderr                                     command
check "run: all present"      0    no   all        0 "" "" -- deps run
quiet "run: all present"
check "test: all present"     1000 no   all        0 "" "" -- deps test
quiet "test: all present"
check "ci: all present"       0    no   all        0 "" "" -- deps ci
quiet "ci: all present"
check "run: none"             0    no   ""         0 "$update | $install $program" "" -- deps run
check "test: none"            0    no   ""         0 "$update | $install $program $tests $bench $plots $study $report $cluster" "" -- deps test
check "deps defaults to test" 0    no   ""         0 "$update | $install $program $tests $bench $plots $study $report $cluster" "" -- deps
check "ci: none"              0    no   ""         0 "$update | $install $everything" "" -- deps ci
# The peer study's PyTorch is no group of test or ci: installed by its own step only.
check "peer: all of ci present" 0  no   all        0 "$update | $install python3-torch" "" -- deps peer
check "only the missing ones" 0    no   "$program $tests libbenchmark-dev $plots $study $report slurmd munge" 0 \
  "$update | $install time slurmctld slurm-client" "" -- deps test
check "removed, config kept"  0    no   "cmake g++ libcli11-dev nlohmann-json3-dev ninja-build=deinstall_ok_config-files" 0 \
  "$update | $install ninja-build" "" -- deps run
check "user with sudo"        1000 yes  "$tests"   0 "sudo $update | sudo $install $program" "" -- deps run
check "user without sudo"     1000 no   "cmake g++" 1 "" \
  "dev: missing packages for run; as root, run: $hint ninja-build libcli11-dev nlohmann-json3-dev" -- deps run
STUB_APT_STATUS=1 \
check "apt-get fails"         0    no   ""         1 "$update" \
  "dev: installing failed; as root, run: apt-get update && $hint $program" -- deps run
check "root ignores sudo"     0    yes  ""         0 "$update | $install $program" "" -- deps run
check "run installs, builds"  0    no   "$tests"   0 \
  "$update | $install $program | cmake --preset program (in ) | cmake --build --preset program (in ) | ffnn --eta 0.02 (in )" \
  "" -- run -- --eta 0.02
check "run without --"        0    no   all        0 \
  "cmake --preset program (in ) | cmake --build --preset program (in ) | ffnn --eta 0.02 (in )" "" -- run --eta 0.02
check "run stops when stuck"  1000 no   "$tests"   1 "" "dev: missing packages for run; *" -- run
check "run -j N"              0    no   all        0 \
  "cmake --preset program (in ) | cmake --build --preset program -j 3 (in ) | ffnn --eta 0.02 (in )" "" -- run -j 3 -- --eta 0.02
check "run -jN, no --"        0    no   all        0 \
  "cmake --preset program (in ) | cmake --build --preset program -j 2 (in ) | ffnn --eta 0.02 (in )" "" -- run -j2 --eta 0.02
check "run: -j after -- is the program's" 0 no all 0 \
  "cmake --preset program (in ) | cmake --build --preset program (in ) | ffnn -j 3 (in )" "" -- run -- -j 3
check "run -j 0"              0    no   ""         2 "" "dev: -j takes a number of jobs from 1, not '0' *" -- run -j 0
check "run -j alone"          0    no   ""         2 "" "dev: -j takes a number of jobs from 1, not '' *" -- run -j
configure="cmake --preset release (in )"
build="cmake --build --preset release"
suite="ctest --preset release"
check "test: the workflow"    0    no   all        0 "$configure | $build (in ) | $suite (in )" "" -- test
check "test -j N"             0    no   all        0 "$configure | $build -j 3 (in ) | $suite -j 3 (in )" "" -- test -j 3
check "test -jN"              0    no   all        0 "$configure | $build -j 2 (in ) | $suite -j 2 (in )" "" -- test -j2
CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=3 \
check "test: the levels"      0    no   all        0 "$configure | $build -j 2 (in ) | $suite -j 3 (in )" "" -- test
CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=3 \
check "test: -j over levels"  0    no   all        0 "$configure | $build -j 4 (in ) | $suite -j 4 (in )" "" -- test -j 4
check "test -j 0"             0    no   ""         2 "" "dev: -j takes a number of jobs from 1, not '0' *" -- test -j 0
check "test -j alone"         0    no   ""         2 "" "dev: -j takes a number of jobs from 1, not '' *" -- test -j
check "test, other argument"  0    no   ""         2 "" "dev: test takes -j N, not '--verbose' *" -- test --verbose
check "test stops when stuck" 1000 no   "$program" 1 "" "dev: missing packages for test; *" -- test
check "unknown command"       0    no   all        2 "" "dev: unknown command 'build' (see ./dev --help)" -- build
check "unknown deps group"    0    no   all        2 "" "dev: deps takes run, test, ci or peer, not 'all' *" -- deps all
check "help"                  0    no   ""         0 "" "" -- --help
[[ $out == Usage:* ]] || fail "help: no usage on standard output: $out"
check "no command"            0    no   ""         0 "" "" --
[[ $out == Usage:* ]] || fail "no command: no usage on standard output: $out"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all dev cases passed"
