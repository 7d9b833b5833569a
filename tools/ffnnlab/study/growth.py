"""A study that grows: `study run` again on the same OUT with more trials,
tuning seeds or final seeds that hold the old ones, or more studies
(definition.grown_definition says which definitions grow a kept one).

study.db holds the trials asked and told for one definition: every Optuna
study in it carries, as a user attribute, the fingerprint of the definition
its trials were asked for (the fields they depend on: all but the final
seeds, the targets and the database's identity). When study.json has grown
past it, study.db is stale and is rebuilt by replaying the rounds into new
studies in memory (store.py), so that the grown study is what
the same definition run in one go is: every trial is asked again, round by
round, with a sampler of its own, and told from its runs once they are all
complete. A run is reused when its record holds the command the trial now
gives (its settings and seed included); the first round with runs still to
run is left asked, and each study's flow (rounds.study_flow) completes it and
the rest as it completes any round, setting aside the runs of settings the
study no longer has (runs.set_aside). When every round is told, the new
studies are saved over study.db whole (store.py), and the final
runs follow: those of a tuned setting the grown study chose anew are made,
the old ones set aside.

Interrupted, a growth leaves study.db as it was, stale, study.json grown and
the runs done; the next `study run` replays again and reuses them. The
rebuilt database carries the identity study.json records."""
import hashlib
import json
import os
import stat

from .. import safefs
from ..definition import UsageError
from ..runs import Stop
from . import rounds, store
from .definition import study_name
from .runs import complete, run_result

# The user attribute of each Optuna study that holds the fingerprint of the definition it was asked for.
STAMP_ATTRIBUTE = "ffnn_trials_of"
# Where an older version rebuilt a grown study's database; a leftover is removed.
REBUILD = ".study.db.rebuild"
# Fields of a definition its trials do not depend on.
NOT_OF_TRIALS = ("format", "database", "final_seeds", "targets", "loss_floor")


def fingerprint(definition):
    """A digest of what the trials of DEFINITION depend on."""
    fields = {k: v for k, v in definition.items() if k not in NOT_OF_TRIALS}
    return hashlib.sha256(json.dumps(fields, sort_keys=True).encode()).hexdigest()[:32]


def found_studies(optuna, out):
    """The studies in OUT/study.db (Optuna's FrozenStudy), read and let go."""
    rounds.storage_of(optuna, out, False, load=False)
    return store.read_studies(out, rounds.DATABASE)


def stale(found, definition):
    """Whether studies FOUND were asked for another definition (a study kept
    before the fingerprints, carrying none, was asked for its study.json's)."""
    wanted = fingerprint(definition)
    return any(s.user_attrs.get(STAMP_ATTRIBUTE) not in (None, wanted) for s in found)


def stamp(studies, definition):
    """Stamps STUDIES with DEFINITION's fingerprint, saved when one changed."""
    wanted = fingerprint(definition)
    changed = False
    for study in studies.values():
        if study.user_attrs.get(STAMP_ATTRIBUTE) != wanted:
            study.set_user_attr(STAMP_ATTRIBUTE, wanted)
            changed = True
    if changed:
        store.save(studies)


def check_identity(out, definition, found):
    """UsageError unless every study FOUND carries the id study.json records
    (rounds.check_database's when it finds what differs)."""
    wanted = (definition.get("database") or {}).get("id")
    other = sorted({str(s.user_attrs.get(rounds.ID_ATTRIBUTE)) for s in found
                    if s.user_attrs.get(rounds.ID_ATTRIBUTE) != wanted or wanted is None})
    if other:
        rounds.open_studies(out, definition)
        raise UsageError(f"{os.path.join(out, rounds.DATABASE)}: not this study's database: its studies carry "
                         f"the study id {', '.join(other)}, study.json records {wanted or '(none)'}")


def write_definition(out, definition):
    with safefs.Folder.open(out) as folder:
        folder.publish("study.json", json.dumps(definition, indent=2) + "\n")


def open_studies(out, definition, create=False, record=False, grown=None):
    """(optuna, {key: Optuna study}, rebuild) of the study of DEFINITION (its
    study.json), as rounds.open_studies opens them, the studies stamped with
    the definition they are asked for when CREATE or RECORD (`study run`).
    GROWN (with RECORD): the definition DEFINITION grows to; study.json is
    written with it, carrying the database's identity. When study.db is stale
    for the definition (now), the studies are a Rebuild's (rebuild, else
    None), its told rounds replayed; without RECORD that is a UsageError."""
    optuna = rounds.optuna_module()
    if create:
        optuna, studies = rounds.open_studies(out, definition, create=True, record=record)
        stamp(studies, definition)
        return optuna, studies, None
    found = found_studies(optuna, out)
    if not stale(found, definition):
        optuna, studies = rounds.open_studies(out, definition, record=record)
        if record:
            stamp(studies, definition)
        if grown is None:
            return optuna, studies, None
    if grown is not None:
        check_identity(out, definition, found)
        identity = dict(definition["database"], studies=rounds.new_identity(grown)["studies"])
        definition = dict(grown, database=identity)
        write_definition(out, definition)
        found = found_studies(optuna, out)
        if not stale(found, definition):
            optuna, studies = rounds.open_studies(out, definition, record=record)
            return optuna, studies, None
    check_identity(out, definition, found)
    if not record:
        raise UsageError(f"{out}: the study has grown and its trials are not all asked again yet; run "
                         f"'study run' with its definition (study.json) to complete it")
    rebuild = Rebuild(optuna, out, definition)
    return optuna, rebuild.studies, rebuild


class Rebuild:
    """The studies of DEFINITION, new, in memory (an older version's leftover
    OUT/.study.db.rebuild removed first), carrying the identity study.json
    records, with every round whose runs are all complete told (replay);
    publish() saves them over study.db."""

    def __init__(self, optuna, out, definition):
        self.out, self.definition = out, definition
        with safefs.Folder.open(out) as folder:
            for name in (REBUILD, REBUILD + "-journal"):
                info = folder.lstat(name)
                if info is not None and not stat.S_ISREG(info.st_mode):
                    raise UsageError(f"{folder.name(name)}: not a regular file; refused, not followed (remove it)")
                folder.remove(name)
        # Rebuilt in memory, written to study.db by publish() alone.
        self.storage = store.open_storage(out, None, True, saved=False)
        identity, wanted = definition["database"]["id"], fingerprint(definition)
        self.studies = {}
        for key in rounds.study_keys(definition):
            study = optuna.create_study(storage=self.storage, study_name=study_name(*key), direction="minimize")
            study.set_user_attr(rounds.ID_ATTRIBUTE, identity)
            study.set_user_attr(STAMP_ATTRIBUTE, wanted)
            self.studies[key] = study
        replay(out, definition, optuna, self.studies)

    def publish(self):
        """Publishes the rebuilt database over study.db whole; returns the studies opened there."""
        Stop.deferring = True
        try:
            self.storage.target = rounds.DATABASE
            self.storage.save()
        finally:
            Stop.deferring = False
        Stop.check()
        return self.studies


def complete_on_disk(out):
    """The complete runs (ok or diverged) found in OUT/runs, read without
    following a link: those of before a growth, kept or not."""
    count = 0
    try:
        walk = os.fwalk(os.path.join(out, "runs"), follow_symlinks=False)
        for _, _, files, folder in walk:
            if "run.json" not in files:
                continue
            try:
                handle = os.open("run.json", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
            except OSError:
                continue
            with os.fdopen(handle, "rb") as f:
                if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                    continue
                try:
                    record = safefs.loads(f.read(safefs.MAX_INPUT_BYTES))
                except ValueError:
                    continue
            if isinstance(record, dict) and record.get("status") in ("ok", "diverged"):
                count += 1
    except OSError:
        pass
    return count


def replay(out, definition, optuna, studies):
    """Asks the rounds of STUDIES (fresh ones) and tells each from its runs,
    reused, as long as all of a round's runs are complete; the first round
    that has runs to run is left asked."""
    program = definition["program"]
    K, R = definition["trials"], definition["round"]
    for start in range(0, K, R):
        asked, _ = rounds.ask_all(out, definition, optuna, studies, range(start, min(start + R, K)))
        results = [[run_result(r, program) for r in runs] for _, _, runs in asked]
        if not all(complete(r) for rs in results for r in rs):
            return
        rounds.tell_all(optuna, definition, asked, results)
