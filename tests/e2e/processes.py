"""The processes the end-to-end test starts, and their clean-up.

The test makes itself a child subreaper, so that anything its children leave
behind (WebKit's helper processes after a SIGKILL, a service started on the
session bus) becomes its own child: it can then end every one of them by its
id and reap them, and nothing outlives the test.
"""

import ctypes
import os
import signal
import subprocess
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children_of(pid):
    """Ids of the living processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        # The command name in brackets may hold spaces: read after its end.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) >= 2 and int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def running(pid):
    """True while the process pid exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode("utf-8", "replace")
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:].split()[0] != "Z"


def running_program(pid):
    """The real path of the program that process pid runs, or None."""
    try:
        return os.path.realpath(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def descendants_of(pid):
    out, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            out.append(child)
            todo.append(child)
    return out


def reap():
    """Collects every child that has ended, so none stays a zombie."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Processes:
    """Every process the test started, by name, ended in reverse order."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.started = []  # (name, Popen)

    def start(self, name, argv, env=None, stdout=None, pass_fds=(), new_session=True):
        """Starts argv with its standard error (and output unless given) in
        log_dir/name.log."""
        log = open(os.path.join(self.log_dir, name + ".log"), "ab")
        proc = subprocess.Popen(
            argv, env=env, stdin=subprocess.DEVNULL,
            stdout=log if stdout is None else stdout, stderr=log,
            pass_fds=pass_fds, start_new_session=new_session)
        log.close()
        self.started.append((name, proc))
        return proc

    def stop(self, proc, grace=10.0):
        """SIGTERM, then SIGKILL after grace seconds; returns the exit status."""
        if proc.poll() is None:
            try:
                proc.send_signal(signal.SIGTERM)
                return proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                proc.kill()
        return proc.wait()

    def stop_all(self):
        for _, proc in reversed(self.started):
            if proc.poll() is None:
                self.stop(proc, grace=5.0)
        # Whatever they left behind is ours now: end it by its id.
        deadline = time.monotonic() + 15
        while True:
            reap()
            left = descendants_of(os.getpid())
            if not left or time.monotonic() > deadline:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGTERM if time.monotonic() < deadline - 10 else signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.2)
        reap()
        return descendants_of(os.getpid())
