"""Running a sweep's runs as Slurm job arrays: each task runs
`tools/sweep run-one OUT INDEX --tasks LIST`, the same code as a local run."""
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

from . import safefs
from .definition import UsageError
from .problems import MAX_DATA_BYTES
from .runs import Stop, execute_run, run_command, run_folder, run_record, write_record

# Slurm's default MaxArraySize is 1001: larger sweeps go out as several arrays.
MAX_ARRAY_TASKS = 1000
SWEEP_COMMAND = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "sweep")
# How often squeue is asked while the arrays run, and how often a controller
# that does not answer is reported.
POLL_SECONDS = 10
SILENT_CONTROLLER_SECONDS = float(os.environ.get("SWEEP_SILENT_CONTROLLER_SECONDS", "60"))


def slurm_folder(out):
    """OUT/slurm, made when missing and reached without following a link."""
    with safefs.Folder.open(out) as top:
        return top.sub("slurm", create=True)


def write_array_script(out, program, command=SWEEP_COMMAND):
    """Publishes OUT/slurm/array.sh (for the user to read) and returns its
    text, which is what is submitted (array_descriptor). It names no path
    below OUT: Slurm would open its log files by their paths when the task
    starts, through any link swapped in meanwhile, so it writes the task's
    console nowhere, and the task (run-one --log) writes its own
    OUT/slurm/JOB_TASK.out and .err by descriptor, as it reaches its run's
    folder; it starts in /, a folder no user can swap, and reaches OUT by the
    path the user gave (a link in it is the user's). It names the PROGRAM
    the user gave, which the task runs (refusing a definition in OUT that
    names another), not one the folder names by then."""
    q = shlex.quote
    text = f"""#!/bin/bash
# One task of the sweep in {out}: runs the run that line
# $SLURM_ARRAY_TASK_ID of the task list given as the first argument names,
# its console in slurm/JOB_TASK.out and .err of that folder.
# Submitted by 'sweep run --slurm' as
#   sbatch --wait --array=0-(N-1)[%M] [--slurm-option ...] array.sh TASK_LIST
#SBATCH --job-name={q('sweep-' + os.path.basename(os.path.normpath(out)))}
#SBATCH --output=/dev/null
#SBATCH --error=/dev/null
#SBATCH --chdir=/
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
exec python3 {q(command)} run-one {q(out)} "$SLURM_ARRAY_TASK_ID" --tasks "$1" \\
  --log "${{SLURM_ARRAY_JOB_ID}}_${{SLURM_ARRAY_TASK_ID}}" --program {q(program)}
"""
    with slurm_folder(out) as folder:
        folder.publish("array.sh", text, mode=0o777)
    return text


def array_descriptor(text):
    """A descriptor of a file of this process's own (memfd) that holds TEXT:
    sbatch reads the job script from /proc/self/fd/N at submission, so what
    it submits is this text, whatever OUT/slurm/array.sh is by then."""
    fd = os.memfd_create("array.sh")
    os.write(fd, text.encode("utf-8", "surrogateescape"))
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def task_program(definition, given, where):
    """The program a Slurm task runs: GIVEN (run-one --program, the job
    script's: the user's when the array was submitted), refused when the
    definition in OUT (WHERE) names another by now; the definition's without
    GIVEN (a job script of before the option)."""
    if given is None:
        return definition["program"]
    if given != definition["program"]:
        raise UsageError(f"{where} names the program {definition['program']}, not {given}, which the "
                         f"array was submitted to run; refused")
    return given


def changed_input(options, recorded):
    """What is wrong with the files a run's OPTIONS name, a data file
    (--target data:PATH) or a rule program (--rule file:PATH), against the
    SHA-256 of each that its definition RECORDED ({path: sha256}): the first
    that cannot be read or whose content has changed, as a sentence; None
    when each is as recorded."""
    for name, value in options:
        prefix = {"target": "data:", "rule": "file:"}.get(name)
        if prefix is None or not value.startswith(prefix) or value[len(prefix):] not in recorded:
            continue
        path = value[len(prefix):]
        try:
            now = hashlib.sha256(safefs.read_input(path, MAX_DATA_BYTES)).hexdigest()
        except OSError as e:
            return f"{safefs.describe_error(e)}: the definition needs it as it was (sha256 {recorded[path][:12]}...)"
        if now != recorded[path]:
            return (f"{path} has changed since the definition was made (sha256 {recorded[path][:12]}..., now "
                    f"{now[:12]}...): a changed file is another definition; put the old content back, or "
                    f"run the new one in another folder")
    return None


def run_task(program, run, threads, recorded):
    """A Slurm task's run (execute_run), refused, with a failed run.json that
    says why and never started, when a data file or rule program it names is
    not the one its definition recorded (RECORDED, {path: sha256}; see
    changed_input); a run that ends with the file changed since is failed
    too, as is one whose summary names a rule program of another hash.
    Returns the run's record; its "refused" is true when it was not started."""
    problem = changed_input(run.options, recorded)
    if problem is not None:
        record = {"status": "failed", "error": f"not started: {problem}", "exit_status": None,
                  "seconds": 0.0, "command": run_command(program, run), "host": os.uname().nodename}
        write_record(run, record)
        return dict(record, refused=True)
    record = execute_run(program, run, threads)
    if record["status"] == "failed":
        return record
    _, summary = run_record(run)
    read = ((summary or {}).get("rule_program") or {}) if isinstance(summary, dict) else {}
    if isinstance(read, dict) and read.get("path") in recorded and read.get("sha256") != recorded[read["path"]]:
        problem = f"the program read the rule program {read['path']} with sha256 {str(read.get('sha256'))[:12]}..., " \
                  f"not the definition's {recorded[read['path']][:12]}..."
    problem = problem or changed_input(run.options, recorded)
    if problem is not None:
        record = dict(record, status="failed", error=f"its input changed while it ran: {problem}")
        write_record(run, record)
    return record


def read_task_list(out, path):
    """The bytes of a task list (run-one --tasks PATH): one below OUT (the
    tool's own, OUT/slurm/tasks-N.txt) read from OUT's descriptor without
    following a link below OUT; another as the user's own path."""
    try:
        folder, name = safefs.within(out, path)
    except ValueError:
        return safefs.read_input(path)
    with folder:
        return folder.read(name, safefs.MAX_INPUT_BYTES)


def log_task(out, name):
    """Sends this process's standard output and error to OUT/slurm/NAME.out
    and NAME.err (NAME: JOB_TASK), made anew without following a link."""
    if not re.fullmatch(r"[0-9]+_[0-9]+", name):
        raise UsageError(f"--log {name}: expected JOB_TASK (two numbers)")
    sys.stdout.flush()
    sys.stderr.flush()
    with slurm_folder(out) as folder:
        for fd, suffix in ((1, ".out"), (2, ".err")):
            folder.remove(name + suffix)
            log = folder.create(name + suffix)
            os.dup2(log, fd)
            os.close(log)


def record_stamp(run):
    """What identifies the run's run.json as it is now (None when there is none)."""
    try:
        with run_folder(run) as folder:
            info = folder.lstat("run.json")
    except OSError:
        return None
    if info is None:
        return None
    return (info.st_dev, info.st_ino, info.st_mtime_ns)


def run_slurm(out, runs, jobs, options, progress, program, command=SWEEP_COMMAND):
    """Submits RUNS as job arrays (OUT/slurm/, each task `COMMAND run-one OUT
    INDEX --tasks LIST ... --program PROGRAM`, at most JOBS at once, OPTIONS
    for sbatch) and waits for them, reporting each run to PROGRESS when its
    task has written a new run.json."""
    sbatch = shutil.which("sbatch")
    if sbatch is None:
        raise UsageError("--slurm: sbatch not found on the PATH")
    slurm_dir = os.path.join(out, "slurm")
    folder = slurm_folder(out)
    script = array_descriptor(write_array_script(out, program, command))
    names = folder.listdir()
    submission = 1
    while any(name.startswith(f"tasks-{submission}") for name in names):
        submission += 1
    arrays = []
    waiting = list(runs)
    # A run still to do may hold the record of an earlier failure: only a new one counts.
    stale = {run.index: record_stamp(run) for run in runs}

    def collect():
        for run in list(waiting):
            if record_stamp(run) == stale[run.index]:
                continue
            record, _ = run_record(run)
            if record is not None:
                waiting.remove(run)
                progress.finished(run, record)

    Stop.deferring = True
    try:
        for part, start in enumerate(range(0, len(runs), MAX_ARRAY_TASKS)):
            chunk = runs[start:start + MAX_ARRAY_TASKS]
            suffix = f"{submission}" if len(runs) <= MAX_ARRAY_TASKS else f"{submission}-{part + 1}"
            tasks = os.path.join(slurm_dir, f"tasks-{suffix}.txt")
            folder.publish(f"tasks-{suffix}.txt", "".join(f"{run.task()}\n" for run in chunk))
            array = f"--array=0-{len(chunk) - 1}" + (f"%{jobs}" if jobs else "")
            submit = [sbatch, "--wait", "--parsable", array] + options + [f"/proc/self/fd/{script}", tasks]
            log = os.path.join(slurm_dir, f"sbatch-{suffix}")
            stdout = folder.create(f"sbatch-{suffix}.out", exclusive=False)
            try:
                stderr = folder.create(f"sbatch-{suffix}.err", exclusive=False)
                try:
                    proc = subprocess.Popen(submit, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                            pass_fds=(script,))
                finally:
                    os.close(stderr)
            finally:
                os.close(stdout)
            shown = submit[:-2] + [os.path.join(slurm_dir, "array.sh"), tasks]
            arrays.append({"proc": proc, "runs": chunk, "log": log, "command": shown, "folder": folder})
        os.close(script)
        script = None
        asked = 0.0
        silent_since = None
        told = None
        while any(a["proc"].poll() is None for a in arrays):
            Stop.check()
            time.sleep(1)
            Stop.check()
            collect()
            progress.show()
            now = time.monotonic()
            if waiting and now - asked < min(POLL_SECONDS, SILENT_CONTROLLER_SECONDS):
                continue
            asked = now
            left, complaint = slurm_jobs_left(arrays)
            if complaint is None:
                silent_since = told = None
            else:
                silent_since = silent_since or now
                if now - (told or silent_since) >= SILENT_CONTROLLER_SECONDS:
                    progress.say(f"the Slurm controller does not answer ({complaint}); still waiting for "
                                 f"{len(waiting)} runs")
                    told = now
            if not waiting and not left:
                # Every task has ended; sbatch --wait notices only at its next poll, up to 30 s on.
                for a in arrays:
                    if a["proc"].poll() is None:
                        a["proc"].terminate()
                        a["proc"].wait()
    except KeyboardInterrupt:
        if script is not None:
            os.close(script)
        for a in arrays:
            job = job_id(a["log"])
            if job:
                subprocess.run(["scancel", job], stdin=subprocess.DEVNULL, check=False)
            a["proc"].terminate()
        raise
    finally:
        Stop.deferring = False
    collect()
    failed_submissions = []
    for a in arrays:
        if job_id(a["log"]) is None:
            try:
                text = folder.read(os.path.basename(a["log"]) + ".err").decode("utf-8", "replace")
            except OSError as e:
                text = safefs.describe_error(e)
            failed_submissions.append(f"{shlex.join(a['command'])}: {text.strip()}")
    folder.close()
    if failed_submissions:
        raise RuntimeError("sbatch did not submit the array: " + "; ".join(failed_submissions))
    # Tasks that ended without a record (cancelled, out of time, no node) stay failed in the report.
    for run in waiting:
        record, _ = run_record(run)
        error = "the Slurm task left no result (see OUT/slurm/*.err)"
        if record is not None and record_stamp(run) != stale[run.index]:
            error = record.get("error") or error
        progress.finished(run, {"status": "failed", "seconds": 0.0, "error": error})


def slurm_jobs_left(arrays):
    """(whether squeue still lists a task of the arrays, None) when it answers,
    (True, what went wrong) when it cannot tell."""
    jobs = [job_id(a["log"]) for a in arrays]
    if None in jobs:
        return True, None
    if shutil.which("squeue") is None:
        return True, "no squeue on the PATH"
    try:
        done = subprocess.run(["squeue", "-h", "-o", "%i", "-j", ",".join(jobs)], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        return True, "squeue did not answer within 60 s"
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return True, f"squeue: {lines[0] if lines else 'exit status ' + str(done.returncode)}"
    return bool(done.stdout.strip()), None


def job_id(log):
    try:
        with safefs.Folder.open(os.path.dirname(log)) as folder:
            text = folder.read(os.path.basename(log) + ".out").decode("utf-8", "replace").strip()
    except OSError:
        return None
    match = re.match(r"(\d+)", text)
    return match.group(1) if match else None
