"""The study's runs kept going across its studies: every study (and the
shared default runs) is a flow, a generator that does its own asks and
tells in its own order and yields each batch of runs it must wait for
(Batch); the drivers here run the batches and resume each flow once its
batch is back.

Locally (run_flows without --slurm) a flow is resumed as soon as its own
batch ends, not when every study's round does: its tells, its next asks and
one save of study.db (store.py) happen at once, and its next runs join the
queue of runs still waiting, the runs of the earliest step first. So the
workers keep going while one study's round waits for its slowest run, and
each study still asks and tells exactly as it would alone: its trials, and
so every table, are the same at any --jobs. A kill loses at most the batch
in flight of each study (its asks are saved before its runs start).

On Slurm (and wherever one array a step is wanted) the flows go in step: each
step's batches of every flow go out together, as one array (run_in_step).

Progress (Steps): the live line names the earliest step some flow is still
in; a step's line is written once every flow is past it."""
import os

from . import store
from .runs import run_all, set_aside
from ..local import run_local


class Batch:
    """What a flow waits for: RUNS (none complete), taken by the queue at RANK
    (its step: the lower first); FINAL for final runs; FILLER for runs that
    wait for nothing and nothing waits for (the shared default runs: in
    step, they go with the first final runs)."""

    def __init__(self, runs, rank, final=False, filler=False):
        self.runs, self.rank, self.final, self.filler = list(runs), rank, final, filler


class StudyError(RuntimeError):
    """A flow that cannot go on (a batch whose runs left no result): the
    other flows go on, and the first such error is raised at the end."""


class Steps:
    """The steps every flow goes through, in order (LABELS: "round 1/3", ...),
    and the progress lines: a flow calls done(flow, i, counts) once past step
    i, COUNTS the {name: count} of what it told there, or None when it had
    nothing to do in it, and finished(flow) at its end; NOTE(i, counts summed
    over the flows) gives the end of step i's line."""

    def __init__(self, progress, labels, note):
        self.progress, self.labels, self.note = progress, list(labels), note
        self.reached = {}
        self.sums = [None] * len(self.labels)
        self.shown = 0

    def add(self, flow):
        """Makes FLOW one of those the lines wait for; returns it."""
        self.reached[flow] = 0
        return flow

    def begin(self):
        if self.labels:
            self.progress.begin(self.labels[0])

    def done(self, flow, step, counts=None):
        self.reached[flow] = max(self.reached[flow], step + 1)
        if counts is not None:
            total = self.sums[step] or {}
            self.sums[step] = {k: total.get(k, 0) + v for k, v in counts.items()}
        self.write()

    def finished(self, flow):
        self.reached[flow] = len(self.labels)
        self.write()

    def write(self):
        lowest = min(self.reached.values(), default=len(self.labels))
        while self.shown < lowest:
            if self.sums[self.shown] is not None:
                self.progress.label = self.labels[self.shown]
                self.progress.end(self.note(self.shown, self.sums[self.shown]))
            self.shown += 1
            if self.shown < len(self.labels):
                self.progress.begin(self.labels[self.shown])


class Flows:
    """The flows of one `study run` and what each waits for."""

    def __init__(self, out, definition, studies, flows, progress):
        self.out, self.definition, self.studies, self.progress = out, definition, studies, progress
        self.flows = list(flows)
        self.waiting = {}  # {flow: the count of its runs still going}
        self.owner = {}  # {id(run): its flow}
        self.last = {}  # {flow: the batch it yielded last}
        self.errors = []
        self.unsaved = False

    def advance(self, flow):
        """Resumes FLOW until it yields a batch with runs, or ends: that Batch, or None."""
        while True:
            try:
                batch = next(flow)
            except StopIteration:
                batch = None
            except StudyError as e:
                self.errors.append(e)
                batch = None
            # A flow told or asked something unless it ended after its final runs.
            last = self.last.get(flow)
            if batch is not None or last is None or not (last.final or last.filler):
                self.unsaved = True
            self.last[flow] = batch
            if batch is None:
                self.last.pop(flow)
                return None
            if batch.runs:
                self.waiting[flow] = len(batch.runs)
                for run in batch.runs:
                    self.owner[id(run)] = flow
                return batch

    def prepare(self, runs):
        """Saves the asks and tells made (before any of their runs starts) and
        sets aside the folders of RUNS that hold runs of settings the study
        no longer has."""
        if self.unsaved:
            store.save(self.studies)
            self.unsaved = False
        moved = set_aside(self.out, runs, self.definition["program"]) if runs else 0
        if moved:
            self.progress.say(f"{moved} run{'s' if moved != 1 else ''} of settings the study no longer has set "
                              f"aside under {os.path.join(self.out, 'aside')}/")

    def end(self):
        if self.unsaved:
            store.save(self.studies)
        if self.errors:
            raise self.errors[0]


def run_flows(out, definition, studies, flows, args, progress):
    """Runs every flow of FLOWS to its end (see the top of this file)."""
    if args.slurm:
        return run_in_step(out, definition, studies, flows, args, progress)
    state = Flows(out, definition, studies, flows, progress)

    def resume(flows):
        ranked = []
        for flow in flows:
            batch = state.advance(flow)
            if batch is not None:
                ranked += [(batch.rank, run) for run in batch.runs]
        state.prepare([run for _, run in ranked])
        return ranked

    def more(ended):
        ready = []
        for run, _ in ended:
            flow = state.owner.pop(id(run))
            state.waiting[flow] -= 1
            if not state.waiting[flow]:
                ready.append(flow)
        return resume(ready) if ready else []

    first = resume(state.flows)
    if first:
        run_local(definition["program"], first, args.jobs or os.cpu_count() or 1, progress, more=more)
    state.end()


def run_in_step(out, definition, studies, flows, args, progress):
    """The flows in step: every flow's next batch, then all of them run
    together (one Slurm array), and so on; the filler batches wait for the
    first final runs (or for no other flow to be left)."""
    state = Flows(out, definition, studies, flows, progress)
    active, held = list(state.flows), {}
    while active:
        runs, final = [], False
        for flow in [f for f in active if f not in held]:
            batch = state.advance(flow)
            if batch is None:
                active.remove(flow)
            elif batch.filler:
                held[flow] = batch
            else:
                runs += batch.runs
                final = final or batch.final
        if final or all(f in held for f in active):
            for batch in held.values():
                runs += batch.runs
            held = {}
        state.prepare(runs)
        if runs:
            run_all(out, definition, runs, args, progress)
    state.end()
