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
    RDBStorage: what the last save wrote (or the load read), which each save
    brings up to date (update) before it copies it to the file."""

    def __init__(self, connection=None):
        from sqlalchemy.pool import StaticPool
        self.connection = connection or sqlite3.connect(":memory:", check_same_thread=False)
        self.storage = _optuna().storages.RDBStorage(
            "sqlite://", engine_kwargs={"creator": lambda: self.connection, "poolclass": StaticPool})
        self.studies = {}  # {study name: (its id here, its user attributes, its system attributes)}
        self.ids = {}  # {study name: [the id here of each trial, by number]}
        # {study name: {number: the trial (MEMORY's FrozenTrial) last written while not finished,
        # or None when read from the file}}
        self.open = {}

    def read(self):
        """What the database holds, noted as written: [(FrozenStudy, its directions, its trials)]."""
        found = []
        for study in self.storage.get_all_studies():
            name = study.study_name
            sid = self.storage.get_study_id_from_name(name)
            trials = self.storage.get_all_trials(sid, deepcopy=False)
            self.studies[name] = (sid, dict(study.user_attrs), dict(study.system_attrs))
            self.ids[name] = [t._trial_id for t in trials]
            self.open[name] = {t.number: None for t in trials if t.state.name not in FINISHED}
            found.append((study, self.storage.get_study_directions(sid), trials))
        return found

    def update(self, memory):
        """Writes what differs in the studies of MEMORY (an Optuna storage): new
        studies, changed attributes, new trials, and the trials written while
        not finished that changed since. (Optuna's in-memory storage makes a
        new FrozenTrial for every change of a trial, never changing one in
        place: a trial that is still the object written is unchanged.)"""
        for study in memory.get_all_studies():
            name = study.study_name
            sid = memory.get_study_id_from_name(name)
            if name not in self.studies:
                mid = self.storage.create_new_study(memory.get_study_directions(sid), name)
                self.studies[name] = (mid, {}, {})
                self.ids[name], self.open[name] = [], {}
            mid, users, systems = self.studies[name]
            for key, value in study.user_attrs.items():
                if key not in users or users[key] != value:
                    self.storage.set_study_user_attr(mid, key, value)
            for key, value in study.system_attrs.items():
                if key not in systems or systems[key] != value:
                    self.storage.set_study_system_attr(mid, key, value)
            self.studies[name] = (mid, dict(study.user_attrs), dict(study.system_attrs))
            trials = memory.get_all_trials(sid, deepcopy=False)
            ids, open_ = self.ids[name], self.open[name]
            changed = [t for t in trials if t.number >= len(ids) or t.number in open_ and open_[t.number] is not t]
            for trial, trial_id in zip(changed, write_trials(self.storage, mid, changed, ids)):
                if trial.number >= len(ids):
                    ids.append(trial_id)
                if trial.state.name in FINISHED:
                    open_.pop(trial.number, None)
                else:
                    open_[trial.number] = trial

    def close(self):
        self.storage.remove_session()
        self.storage.engine.dispose()
        self.connection.close()


def copy_database(out, name):
    """An in-memory copy (an sqlite3 connection) of the database OUT/NAME."""
    path = os.path.join(out, name)
    source = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=rw", uri=True)
    try:
        # The read lock first, taken as SQLite takes one (waiting its 5 s for a
        # writer, then "database is locked"): a backup would wait for ever.
        source.execute("BEGIN")
        source.execute("SELECT count(*) FROM sqlite_master").fetchall()
        copy = sqlite3.connect(":memory:", check_same_thread=False)
        source.backup(copy)
        source.rollback()
    finally:
        source.close()
    return copy


def read_studies(out, name):
    """The studies of the database OUT/NAME (Optuna's FrozenStudy), without their trials."""
    mirror = Mirror(copy_database(out, name))
    try:
        return mirror.storage.get_all_studies()
    finally:
        mirror.close()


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
            mirror = Mirror(copy_database(self.out, name))
            for study, directions, trials in mirror.read():
                mine = self.create_new_study(directions, study.study_name)
                for key, value in study.user_attrs.items():
                    self.set_study_user_attr(mine, key, value)
                for key, value in study.system_attrs.items():
                    self.set_study_system_attr(mine, key, value)
                for trial in trials:
                    self.create_new_trial(mine, template_trial=trial)
            self.mirror = mirror

        def update_mirror(self):
            if self.mirror is None:
                self.mirror = Mirror()
            self.mirror.update(self)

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


CHILD_TABLES = ("TrialParamModel", "TrialValueModel", "TrialUserAttributeModel", "TrialSystemAttributeModel",
                "TrialIntermediateValueModel")


def write_trials(storage, study_id, trials, ids):
    """Writes TRIALS (FrozenTrial) into study STUDY_ID of the RDBStorage STORAGE
    in one transaction, the rows Optuna's own create_new_trial(template_trial=...)
    writes, through Optuna's tables and SQLAlchemy's encoding of their columns
    (without the ORM's queries and commit for each trial and value): a trial
    whose number IDS (its trials' ids by number) holds is written over, the
    others are added. Returns the trials' ids."""
    if not trials:
        return []
    import json
    from optuna import distributions
    from optuna.storages._rdb import models
    trial_table = models.TrialModel.__table__
    tables = {name: getattr(models, name).__table__ for name in CHILD_TABLES}
    rows = {name: [] for name in tables}
    written = []
    with storage.engine.begin() as connection:
        for trial in trials:
            row = {"number": trial.number, "study_id": study_id, "state": trial.state,
                   "datetime_start": trial.datetime_start, "datetime_complete": trial.datetime_complete}
            if trial.number < len(ids):
                trial_id = ids[trial.number]
                connection.execute(trial_table.update().where(trial_table.c.trial_id == trial_id), row)
                for table in tables.values():
                    connection.execute(table.delete().where(table.c.trial_id == trial_id))
            else:
                trial_id = connection.execute(trial_table.insert(), row).inserted_primary_key[0]
            written.append(trial_id)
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
    return written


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


