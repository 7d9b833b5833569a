"""Where the studies' trials are kept: in memory (Optuna's InMemoryStorage)
while a command works, and in OUT/study.db on disk, an SQLite database of
Optuna's own schema that Optuna's API and CLI open like any other.

Optuna's SQLite storage commits, and syncs, on every call: an ask is a dozen
transactions. So a command reads study.db once into memory (Memory.load:
SQLite's backup copies the file into an in-memory database, whose studies
and trials are copied into the InMemoryStorage the Optuna studies work on),
and save() writes it back whole: the trials new since the last save are
added to that in-memory database (a mirror of the file), which is copied
into a fresh file beside study.db (OUT/.study.db.new) and published over
study.db (synced, renamed over it, the folder synced). study.db is
therefore always a whole database of the studies as they stood at a save,
never one half written; what was asked or told after the last save is lost
when the command is killed, and asked again (with the same samplers, so the
same settings) by the next one. The study saves after each round is told.
"""
import os
import sqlite3
import stat
import urllib.parse

from .. import safefs

# The file a save writes before it is renamed over the database.
SAVING = ".study.db.new"
FINISHED = ("COMPLETE", "FAIL", "PRUNED")


def _optuna():
    import optuna
    return optuna


def _remove_regular(folder, name):
    """Removes NAME from FOLDER when it is a regular file; refuses anything else."""
    info = folder.lstat(name)
    if info is None:
        return
    if not stat.S_ISREG(info.st_mode):
        raise safefs.UnsafePath(folder.name(name), "not a regular file; refused, not followed (remove it)")
    folder.remove(name)


class Mirror:
    """An in-memory SQLite database of Optuna's schema through Optuna's
    RDBStorage: what the last save wrote (or the load read), to which a save
    adds what is new."""

    def __init__(self, connection=None):
        from sqlalchemy.pool import StaticPool
        self.connection = connection or sqlite3.connect(":memory:", check_same_thread=False)
        self.storage = _optuna().storages.RDBStorage(
            "sqlite://", engine_kwargs={"creator": lambda: self.connection, "poolclass": StaticPool})
        self.counts = {}  # {study name: trials written}
        self.unfinished = False  # a trial written while running: the next save writes everything again

    def close(self):
        self.storage.remove_session()
        self.storage.engine.dispose()
        self.connection.close()


def memory_class():
    """The class of the working storage, made once Optuna is imported."""
    global _MEMORY
    if _MEMORY is not None:
        return _MEMORY
    optuna = _optuna()

    class MemoryStorage(optuna.storages.InMemoryStorage):
        """Optuna's in-memory storage, loaded from OUT/NAME and saved to OUT/TARGET
        (none: save() only brings the mirror up to date, a rebuild in progress)."""

        def __init__(self, out, target):
            super().__init__()
            self.out, self.target = out, target
            self.mirror = None

        def load(self, name):
            """Copies the studies and trials of OUT/NAME (a regular file) into memory."""
            path = os.path.join(self.out, name)
            source = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=rw", uri=True)
            try:
                copy = sqlite3.connect(":memory:", check_same_thread=False)
                source.backup(copy)
            finally:
                source.close()
            mirror = Mirror(copy)
            for study in mirror.storage.get_all_studies():
                sid = mirror.storage.get_study_id_from_name(study.study_name)
                mine = self.create_new_study(mirror.storage.get_study_directions(sid), study.study_name)
                for key, value in study.user_attrs.items():
                    self.set_study_user_attr(mine, key, value)
                for key, value in study.system_attrs.items():
                    self.set_study_system_attr(mine, key, value)
                trials = mirror.storage.get_all_trials(sid, deepcopy=False)
                for trial in trials:
                    self.create_new_trial(mine, template_trial=trial)
                    mirror.unfinished |= trial.state.name not in FINISHED
                mirror.counts[study.study_name] = len(trials)
            self.mirror = mirror

        def update_mirror(self):
            if self.mirror is None or self.mirror.unfinished:
                if self.mirror is not None:
                    self.mirror.close()
                self.mirror = Mirror()
            mirror = self.mirror
            mirror_storage = mirror.storage
            known = {s.study_name: s for s in mirror_storage.get_all_studies()}
            for study in self.get_all_studies():
                name = study.study_name
                sid = self.get_study_id_from_name(name)
                if name not in known:
                    mid = mirror_storage.create_new_study(self.get_study_directions(sid), name)
                    had_user, had_system = {}, {}
                else:
                    mid = mirror_storage.get_study_id_from_name(name)
                    had_user, had_system = known[name].user_attrs, known[name].system_attrs
                for key, value in study.user_attrs.items():
                    if had_user.get(key, self) != value:
                        mirror_storage.set_study_user_attr(mid, key, value)
                for key, value in study.system_attrs.items():
                    if had_system.get(key, self) != value:
                        mirror_storage.set_study_system_attr(mid, key, value)
                trials = self.get_all_trials(sid, deepcopy=False)
                new = trials[mirror.counts.get(name, 0):]
                add_trials(mirror_storage, mid, new)
                mirror.unfinished |= any(t.state.name not in FINISHED for t in new)
                mirror.counts[name] = len(trials)

        def save(self):
            """Writes the studies whole to OUT/TARGET (see the top of this file)."""
            self.update_mirror()
            if self.target is None:
                return
            with safefs.Folder.open(self.out) as folder:
                for name in (SAVING, SAVING + "-journal"):
                    _remove_regular(folder, name)
                path = os.path.join(self.out, SAVING)
                target = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=rwc", uri=True)
                try:
                    # The copy is synced and renamed whole below: SQLite need not journal it.
                    target.execute("PRAGMA journal_mode = OFF")
                    target.execute("PRAGMA synchronous = OFF")
                    self.mirror.connection.backup(target)
                finally:
                    target.close()
                # A journal left by an older version's killed commit would be played onto the new file.
                _remove_regular(folder, self.target + "-journal")
                folder.publish_file(SAVING, self.target)

        def close(self):
            if self.mirror is not None:
                self.mirror.close()
                self.mirror = None

    _MEMORY = MemoryStorage
    return _MEMORY


_MEMORY = None


def add_trials(storage, study_id, trials):
    """Adds TRIALS (FrozenTrial, numbered on from the study's last) to study
    STUDY_ID of the RDBStorage STORAGE in one transaction: the rows Optuna's
    create_new_trial(template_trial=...) writes, through Optuna's own tables
    and SQLAlchemy's encoding of their columns, without the ORM's queries and
    commit for each trial and each of its values."""
    if not trials:
        return
    import json
    from optuna import distributions
    from optuna.storages._rdb import models
    tables = {name: getattr(models, name).__table__ for name in (
        "TrialModel", "TrialParamModel", "TrialValueModel", "TrialUserAttributeModel",
        "TrialSystemAttributeModel", "TrialIntermediateValueModel")}
    rows = {name: [] for name in tables}
    with storage.engine.begin() as connection:
        for trial in trials:
            done = connection.execute(tables["TrialModel"].insert(), {
                "number": trial.number, "study_id": study_id, "state": trial.state,
                "datetime_start": trial.datetime_start, "datetime_complete": trial.datetime_complete})
            trial_id = done.inserted_primary_key[0]
            values = trial.values if trial.values is not None else []
            for objective, value in enumerate(values):
                stored, kind = models.TrialValueModel.value_to_stored_repr(value)
                rows["TrialValueModel"].append({"trial_id": trial_id, "objective": objective,
                                                "value": stored, "value_type": kind})
            for name, value in trial.params.items():
                distribution = trial.distributions[name]
                rows["TrialParamModel"].append({
                    "trial_id": trial_id, "param_name": name, "param_value": distribution.to_internal_repr(value),
                    "distribution_json": distributions.distribution_to_json(distribution)})
            for table, attrs in (("TrialUserAttributeModel", trial.user_attrs),
                                 ("TrialSystemAttributeModel", trial.system_attrs)):
                for key, value in attrs.items():
                    rows[table].append({"trial_id": trial_id, "key": key, "value_json": json.dumps(value)})
            for step, value in trial.intermediate_values.items():
                stored, kind = models.TrialIntermediateValueModel.intermediate_value_to_stored_repr(value)
                rows["TrialIntermediateValueModel"].append({
                    "trial_id": trial_id, "step": step, "intermediate_value": stored,
                    "intermediate_value_type": kind})
        for name, batch in rows.items():
            if batch:
                connection.execute(tables[name].insert(), batch)


def open_storage(out, name, create, saved=True):
    """The working storage of OUT/NAME: loaded from it unless CREATE (then
    empty), saved to it (with SAVED false, saves only keep the mirror, until
    the caller names a target: a rebuild in progress)."""
    storage = memory_class()(out, name if saved else None)
    if not create:
        storage.load(name)
    return storage


def save(studies):
    """Saves the storage of STUDIES ({key: Optuna study}, all in one storage)."""
    for study in studies.values():
        study._storage.save()
        return


