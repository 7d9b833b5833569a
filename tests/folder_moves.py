"""What the sweep's and the study's tests do to a results folder: move it,
copy it, pack and unpack it, give it the absolute paths a folder of before
recorded, and swap a link in above a run's folder as the program starts."""
import json
import os
import shutil
import subprocess

# How a folder travels: each moves SRC to DST (SRC is gone after).
MODES = ("mv", "cp -a", "tar", "absolute paths of before")

# A wrapper of the program that, started for a run (its working folder below
# $SWAP_OUT), swaps the run's parent folder for a link to $SWAP_OUTSIDE (with
# a folder of the run's name there), then runs $SWAP_PROGRAM as it was asked:
# what a user who can write OUT could do between the tool's check and the
# program's first open.
SWAP_WRAPPER = """#!/usr/bin/env python3
import os, sys
here = os.getcwd()
if "--summary" in sys.argv and here.startswith(os.environ["SWAP_OUT"] + os.sep):
    parent = os.path.dirname(here)
    if not os.path.islink(parent):
        os.rename(parent, parent + ".moved")
        os.makedirs(os.path.join(os.environ["SWAP_OUTSIDE"], os.path.basename(here)), exist_ok=True)
        os.symlink(os.environ["SWAP_OUTSIDE"], parent)
os.execv(os.environ["SWAP_PROGRAM"], [os.environ["SWAP_PROGRAM"]] + sys.argv[1:])
"""


def write_swap_wrapper(path):
    with open(path, "w") as f:
        f.write(SWAP_WRAPPER)
    os.chmod(path, 0o755)
    return path


def files_below(path):
    """Every file (not folder) below PATH."""
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(path) for name in names)


def with_absolute_paths(out):
    """Rewrites every run's run.json and summary.json in OUT as a folder of
    before the relative paths wrote them: --output, --summary and the
    summary's files as absolute paths of where OUT is now."""
    out = os.path.abspath(out)
    for folder, _, names in os.walk(os.path.join(out, "runs")):
        if "run.json" in names:
            path = os.path.join(folder, "run.json")
            with open(path) as f:
                record = json.load(f)
            command = record["command"]
            for i in range(len(command) - 1):
                if command[i] in ("--output", "--summary"):
                    command[i + 1] = os.path.join(folder, command[i + 1])
            with open(path, "w") as f:
                json.dump(record, f, indent=2)
        if "summary.json" in names:
            path = os.path.join(folder, "summary.json")
            with open(path) as f:
                summary = json.load(f)
            summary["files"] = [os.path.join(folder, p) for p in summary["files"]]
            with open(path, "w") as f:
                json.dump(summary, f)


def relocate(mode, src, dst):
    """Moves the folder SRC to DST (whose parent exists) as MODE says."""
    if mode == "mv":
        subprocess.run(["mv", src, dst], check=True)
    elif mode == "cp -a":
        subprocess.run(["cp", "-a", src, dst], check=True)
        shutil.rmtree(src)
    elif mode == "tar":
        archive = dst + ".tar"
        subprocess.run(["tar", "-C", os.path.dirname(src), "-cf", archive, os.path.basename(src)], check=True)
        shutil.rmtree(src)
        os.makedirs(os.path.join(os.path.dirname(dst), "unpacked"))
        subprocess.run(["tar", "-C", os.path.join(os.path.dirname(dst), "unpacked"), "-xf", archive], check=True)
        os.rename(os.path.join(os.path.dirname(dst), "unpacked", os.path.basename(src)), dst)
    else:
        with_absolute_paths(src)
        subprocess.run(["mv", src, dst], check=True)
