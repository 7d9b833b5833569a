#!/usr/bin/python3
"""Cases of integrity through the real tools: a study killed at each step of
a trial's ask (the tools' test hook FFNNLAB_TEST_KILL, ffnnlab/testhook.py)
and resumed, the half-created study, a hard-linked lock, hand-edited
study.json files and malformed --list-settings listings (through the fake
programs), formula cells in every CSV the tools write, bench's refusals, and
tools/slurm-local stop in a private mount namespace.

  integrity_test.py TOOLS PROGRAM FAKE_STUDY FAKE_SWEEP WORK [unittest arguments, e.g. a class name]
"""
import csv
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

TOOLS, PROGRAM, FAKE_STUDY, FAKE_SWEEP, WORK = map(os.path.abspath, sys.argv[1:6])
STUDY, SWEEP = os.path.join(TOOLS, "study"), os.path.join(TOOLS, "sweep")
SOURCE = os.path.dirname(TOOLS)
os.environ["FAKE_STUDY_PROGRAM"] = os.environ["FAKE_FFNN_PROGRAM"] = PROGRAM
os.environ.pop("FFNNLAB_TEST_KILL", None)
SHORT = ["--set", "delta-iterations=10", "--set", "stages=5", "--set", "mean-n=100"]
# Rule 3 searches three settings: its ask has five steps.
SMALL = ["--problems", "sine", "--rules", "3", "--trials", "3", "--round", "1", "--tuning-seeds", "1",
         "--final-seeds", "2", *SHORT]
TABLES = ("trials.csv", "final.csv")


def run(*command, env=None, timeout=300):
    return subprocess.run(list(command), capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, **(env or {})), timeout=timeout)


def study(*args, program=FAKE_STUDY, env=None):
    return run("/usr/bin/python3", STUDY, *args, "--program", program, env=env)


def sweep(*args, program=FAKE_SWEEP, env=None):
    return run(sys.executable, SWEEP, *args, "--program", program, env=env)


def fresh(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    return path


def read_csv(path, drop=("wall_seconds",)):
    with open(path, newline="") as f:
        return [{k: v for k, v in row.items() if k not in drop} for row in csv.DictReader(f)]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class Case(unittest.TestCase):
    def one_line(self, done, status, message):
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertIn(message, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)


class StudyKills(Case):
    """A study killed at any step of a trial's ask, or between its database
    and its study.json, resumes to the uninterrupted study's tables."""

    @classmethod
    def setUpClass(cls):
        cls.reference = fresh("reference")
        done = study("run", cls.reference, *SMALL, "--jobs", "1")
        assert done.returncode == 0, done.stderr
        cls.tables = {t: read_csv(os.path.join(cls.reference, t)) for t in TABLES}

    def resumes(self, out, point, args=SMALL, tables=None):
        killed = study("run", out, *args, "--jobs", "1", env={"FFNNLAB_TEST_KILL": point})
        self.assertEqual(killed.returncode, -signal.SIGKILL, f"{point}: {killed.stderr}")
        done = study("run", out, *args, "--jobs", "1")
        self.assertEqual(done.returncode, 0, f"{point}: {done.stderr}")
        for table in TABLES:
            self.assertEqual(read_csv(os.path.join(out, table)), (tables or self.tables)[table], f"{point} {table}")

    def test_a_kill_at_each_step_of_an_ask(self):
        # Trial 1's ask is steps 6-10 (trial 0's 1-5): before its point is queued, after, between settings.
        for step in range(5, 11):
            with self.subTest(step=step):
                self.resumes(fresh("kill-ask"), f"ask:{step}")

    def test_a_kill_at_each_step_of_a_pruned_study_s_ask(self):
        args = ["--problems", "sine", "--rules", "3", "--trials", "4", "--round", "4", "--tuning-seeds", "1",
                "--final-seeds", "2", "--set", "delta-iterations=10", "--set", "stages=9", "--set", "mean-n=100",
                "--pruner", "sha", "--min-stages", "1", "--reduction", "3"]
        reference = fresh("pruned-reference")
        done = study("run", reference, *args, "--jobs", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        tables = {t: read_csv(os.path.join(reference, t)) for t in TABLES}
        for step in (7, 8, 9):
            with self.subTest(step=step):
                self.resumes(fresh("kill-pruned"), f"ask:{step}", args, tables)

    def test_a_half_created_study_is_begun_again(self):
        out = fresh("half")
        killed = study("run", out, *SMALL, env={"FFNNLAB_TEST_KILL": "database:1"})
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "study.db")))
        self.assertFalse(os.path.exists(os.path.join(out, "study.json")))
        done = study("run", out, *SMALL, "--jobs", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("begun again", done.stderr)
        for table in TABLES:
            self.assertEqual(read_csv(os.path.join(out, table)), self.tables[table], table)
        # An empty file is a database begun too; one with a trial is another's, refused.
        os.remove(os.path.join(out, "study.json"))
        refused = study("run", out, *SMALL)
        self.one_line(refused, 2, "a database no study.json of this folder names")
        os.remove(os.path.join(out, "study.db"))
        write(os.path.join(out, "study.db"), "")
        self.assertEqual(study("run", out, *SMALL, "--jobs", "1").returncode, 0)


class Inputs(Case):
    """Hand-edited study.json files, malformed --list-settings listings and
    other bad inputs: one line, status 2, nothing created or rewritten."""

    def test_bad_study_json_is_refused_and_nothing_rewritten(self):
        out = fresh("edited")
        self.assertEqual(study("run", out, *SMALL, "--jobs", "1").returncode, 0)
        path = os.path.join(out, "study.json")
        with open(path) as f:
            kept = json.load(f)
        cases = [("targets", {"sine": -1}, "targets.sine: -1: expected a finite positive loss"),
                 ("targets", {"sine": "0.1"}, "targets.sine: \"0.1\": expected a finite positive loss"),
                 ("final_seeds", [3, 2], "final_seeds: [3, 2]: expected [C, D]"),
                 ("final_seeds", [1, 1], "final_seeds: overlaps tuning_seeds"),
                 ("trials", "3", "trials: \"3\": expected an integer of at least 1"),
                 ("sampler", "grid", "sampler: \"grid\": expected one of tpe, random, qmc"),
                 ("space", {"3": [{"name": "eta", "low": 1, "high": 0.1, "log": False}]}, "space.3:"),
                 ("defaults", {"3": {"eta": 5.0, "mu": 0.5, "rho": 0.7}}, "defaults.3:"),
                 ("loss_floor", {"sine": -1e-11}, "loss_floor: expected a finite loss of at least 0 for each problem"),
                 ("extra", 1, "extra: not a key of a study definition")]
        before = {name: read_bytes(os.path.join(out, name)) for name in ("final.csv", "trials.csv")}
        for key, value, message in cases:
            with self.subTest(key=key, value=value):
                write(path, json.dumps(dict(kept, **{key: value})))
                for command in (["report", out], ["run", out, *SMALL, "--program", FAKE_STUDY],
                                ["configs", out]):
                    done = run("/usr/bin/python3", STUDY, *command)
                    self.one_line(done, 2, message)
                for name, data in before.items():
                    self.assertEqual(read_bytes(os.path.join(out, name)), data, name)
        # --targets-from reads a study.json as strictly: a key given twice is refused.
        with open(path, "w") as f:
            f.write(json.dumps(kept).replace('"targets": null', '"targets": {"sine": 0.5}, "targets": {"sine": 1}'))
        done = study("run", fresh("from"), *SMALL, "--targets-from", out)
        self.one_line(done, 2, "the key 'targets' is given twice")
        self.assertFalse(os.path.exists(os.path.join(WORK, "from")))

    def test_bad_inputs_and_listings_create_nothing(self):
        deep = os.path.join(WORK, "deep.json")
        write(deep, "[" * 100000 + "]" * 100000)
        listings = [("reversed", "rule 1: eta: its range has not low < high"),
                    ("text-low", "not a coefficient"),
                    ("text-default", "eta: not a setting of the listing with a number as its default"),
                    ("endless", f"--list-settings: more than {1 << 20} bytes")]
        cases = [(study, FAKE_STUDY, ["--targets", deep], {}, "nested too deeply")]
        cases += [(study, FAKE_STUDY, [], {"FAKE_STUDY_LISTING": mode}, message) for mode, message in listings]
        cases += [(sweep, FAKE_SWEEP, [], {"FAKE_FFNN_LISTING": mode}, message) for mode, message in listings]
        cases += [(study, FAKE_STUDY, [], {"FAKE_STUDY_LISTING": "not-a-list"}, "--list-settings: not a list"),
                  (sweep, FAKE_SWEEP, [], {"FAKE_FFNN_LISTING": "not-a-list"}, "--list-settings: not a list")]
        for tool, program, extra, env, message in cases:
            with self.subTest(tool=tool.__name__, message=message):
                out = fresh("nothing")
                args = SMALL if tool is study else ["--grid", "eta=0.1", "--seeds", "1", "--set", "mean-n=100"]
                done = tool("run", out, *args, *extra, program=program, env=env)
                self.one_line(done, 2, message)
                self.assertFalse(os.path.exists(out))


class FormulaCells(Case):
    """A text cell a spreadsheet would run (= + - @, tab, carriage return
    first) gets a ' before it in every CSV the tools write; numbers stay."""
    NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?(?:inf|nan)")

    def cells(self, out):
        """{CSV name: [its cells]} of every CSV in OUT, each checked inert."""
        found = {}
        for name in sorted(os.listdir(out)):
            if name.endswith(".csv"):
                with open(os.path.join(out, name), newline="") as f:
                    found[name] = [c for row in csv.reader(f) for c in row]
                for c in found[name]:
                    self.assertFalse(c[:1] in ("=", "+", "-", "@", "\t", "\r") and not self.NUMBER.fullmatch(c),
                                     f"{name}: {c!r}")
        return found

    def test_every_csv_of_a_sweep_and_a_study(self):
        out = fresh("formula-sweep")
        done = sweep("run", out, "--grid", "post-filename=@a,=1+2", "--seeds", "1-2",
                     "--set", "mean-n=100", "--set", "delta-iterations=5", "--set", "weight-factor=-0.5")
        self.assertEqual(done.returncode, 0, done.stderr)
        cells = self.cells(out)
        self.assertIn("'=1+2", cells["results.csv"])
        self.assertIn("-0.5", cells["results.csv"])
        self.assertIn("'@a", cells["summary.csv"])
        out = fresh("formula-study")
        done = study("run", out, *SMALL, env={"FAKE_STUDY_SUMMARY": "formula"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("'=HYPERLINK(\"http://x\")", self.cells(out)["final.csv"])


class Refusals(Case):
    def test_a_hard_linked_lock_is_refused_and_its_file_kept(self):
        for tool, name, args in ((sweep, ".sweep.lock", ["--grid", "eta=0.1", "--seeds", "1", "--set", "mean-n=100"]),
                                 (study, ".study.lock", SMALL)):
            with self.subTest(name):
                out = fresh("linked-lock")
                os.makedirs(out)
                other = os.path.join(WORK, "precious.txt")
                write(other, "kept\n")
                os.link(other, os.path.join(out, name))
                done = tool("run", out, *args)
                self.one_line(done, 2, f"{name}: 2 hard links, not a lock file of this folder's own")
                self.assertEqual(read_bytes(other), b"kept\n")

    def test_the_umask_is_read_never_set(self):
        # Setting the umask to read it would loosen, for that moment, the
        # mode of any file another of the tool's threads creates.
        code = ("import os, sys; sys.path.insert(0, sys.argv[1]); os.umask(0o027); from ffnnlab import safefs; "
                "os.umask = None; print(oct(safefs._umask()))")
        out = subprocess.run([sys.executable, "-I", "-B", "-c", code, TOOLS], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout.strip()), (0, "0o27"), out.stderr)

    def test_bench_refuses_unknown_options_and_bad_rounds(self):
        bench = os.path.join(SOURCE, "bench", "study_throughput.sh")
        for args, env, message in ((["--bogus"], {}, "unknown option --bogus"),
                                   (["--peer", "-x"], {}, "unknown option -x"),
                                   ([PROGRAM, PROGRAM], {}, "one program at most"),
                                   ([], {"ROUNDS": "0"}, "ROUNDS=0: expected a whole number"),
                                   ([], {"ROUNDS": "-1"}, "ROUNDS=-1: expected a whole number"),
                                   ([], {"ROUNDS": "abc"}, "ROUNDS=abc: expected a whole number"),
                                   ([], {"STARTS": "0"}, "STARTS=0: expected a whole number")):
            with self.subTest(args=args, env=env):
                done = run("sh", bench, *args, env=env)
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 2, done.stderr)
                self.assertIn(message, lines[0])
                self.assertTrue(lines[1].startswith("usage: study_throughput.sh"), done.stderr)


SLURM_LOCAL = os.path.join(TOOLS, "slurm-local")
SLURM_TOOLS = ("unshare", "mount", "munged", "slurmctld", "slurmd", "sinfo", "runuser")


def alive(pid):
    """Whether process PID runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except OSError:
        return False


class SlurmLocal(Case):
    """tools/slurm-local in a private mount namespace (a /run of its own): stop
    goes by what start recorded, never by DIR's munge link or pid files."""

    def setUp(self):
        self.assertEqual(os.environ.get("INTEGRITY_PRIVATE_RUN"), "1", "run only in a private mount namespace")
        self.bystander = subprocess.Popen(["cat"], stdin=subprocess.PIPE)  # blocked on its input until the test ends it
        self.addCleanup(self.bystander.stdin.close)
        self.addCleanup(self.bystander.wait)
        self.addCleanup(self.bystander.kill)
        # A folder outside that a link in DIR points to through munged's folder name.
        self.victim = fresh("victim")
        os.makedirs(self.victim)
        write(os.path.join(self.victim, "kept.txt"), "kept\n")

    def plant(self, folder):
        """DIR/munge a link to the victim through a /run/slurm-local.* name, DIR's pid files the bystander's."""
        munge = os.path.join(folder, "munge")
        if os.path.lexists(munge):
            os.remove(munge)
        os.symlink("/run/slurm-local.X/../.." + self.victim, munge)
        for name in ("munged", "slurmctld", "slurmd"):
            write(os.path.join(folder, f"{name}.pid"), f"{self.bystander.pid}\n")

    def untouched(self):
        self.assertTrue(alive(self.bystander.pid), "the bystander was killed")
        self.assertEqual(read_bytes(os.path.join(self.victim, "kept.txt")), b"kept\n")

    def slurm_local(self, *args):
        return run("bash", SLURM_LOCAL, *args, timeout=120)

    def started(self, folder):
        """{daemon: pid} of a cluster started in FOLDER."""
        done = self.slurm_local("start", folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        status = self.slurm_local("status", folder)
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        pids = dict(re.findall(r"^(\w+): running \((\d+)\)$", status.stdout, re.M))
        self.assertEqual(sorted(pids), ["munged", "slurmctld", "slurmd"], status.stdout)
        return {name: int(pid) for name, pid in pids.items()}

    def test_usage_errors_create_nothing(self):
        for args in (["bogus"], ["stop"], ["status"]):
            with self.subTest(args=args):
                folder = fresh("never")
                done = self.slurm_local(*args, folder)
                self.assertEqual(done.returncode, 2 if args == ["bogus"] else 1, done.stderr)
                self.assertFalse(os.path.lexists(folder))

    def test_stop_of_a_folder_it_did_not_start_touches_nothing(self):
        folder = fresh("planted")
        os.makedirs(folder)
        self.plant(folder)
        done = self.slurm_local("stop", folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("nothing stopped", done.stderr)
        self.untouched()

    def test_stop_ends_only_what_start_started(self):
        folder = fresh("cluster")
        pids = self.started(folder)
        runtime = os.readlink(os.path.join(folder, "munge"))
        self.plant(folder)
        done = self.slurm_local("stop", folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.untouched()
        self.assertEqual([n for n, pid in pids.items() if alive(pid)], [], done.stderr)
        self.assertFalse(os.path.lexists(runtime))
        self.assertFalse(os.path.lexists(os.path.join(folder, "munge")))

    def test_a_recorded_pid_that_is_another_process_now_is_left_alone(self):
        folder = fresh("reused")
        pids = self.started(folder)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in pids.values() if alive(pid)])
        state = "/run/slurm-local"
        record = os.path.join(state, os.listdir(state)[0])
        with open(record) as f:
            text = f.read()
        # As if slurmd had ended and the bystander had been given its pid.
        write(record, text.replace(f"daemon slurmd {pids['slurmd']} ", f"daemon slurmd {self.bystander.pid} "))
        done = self.slurm_local("stop", folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"slurmd ({self.bystander.pid}) is not running, or another process has its pid now", done.stderr)
        self.untouched()
        self.assertFalse(alive(pids["slurmctld"]) or alive(pids["munged"]), done.stderr)


def private_run():
    """Runs this test again in a mount namespace of its own with a fresh /run,
    so that slurm-local's records and munged's folders are the test's alone;
    exits 77 (skipped) without root, unshare, munge or Slurm."""
    missing = [tool for tool in SLURM_TOOLS if shutil.which(tool) is None]
    if os.geteuid() != 0 or missing:
        print(f"needs root and {', '.join(missing) or 'root'}: skipped")
        sys.exit(77)
    os.environ["INTEGRITY_PRIVATE_RUN"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                          'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"', "sh",
                          sys.executable, *sys.argv])


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    if "SlurmLocal" in " ".join(sys.argv[6:]) and os.environ.get("INTEGRITY_PRIVATE_RUN") != "1":
        private_run()
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=2)
