"""A test hook, for the tests alone: with FFNNLAB_TEST_KILL=POINT:N in the
environment, the process kills itself (SIGKILL, nothing deferred, nothing
cleaned up) the Nth time it reaches point(POINT), so that a test can stop a
tool at any step of a multi-step write and check that the next run resumes
as if nothing had happened. Without the variable point() does nothing."""
import os
import signal

_ENV = "FFNNLAB_TEST_KILL"
_reached = {}


def point(name):
    wanted = os.environ.get(_ENV)
    if not wanted:
        return
    where, _, count = wanted.rpartition(":")
    if where != name:
        return
    _reached[name] = _reached.get(name, 0) + 1
    if str(_reached[name]) == count:
        os.kill(os.getpid(), signal.SIGKILL)
