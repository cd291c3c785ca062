"""A directory mounted through FUSE that a test can stall: a file system
process of its own passes every call on to a backing directory, and while
the test has that process stopped (SIGSTOP) every call on the mount that
the kernel cannot answer from its caches waits, as on a disk that has
stalled, until the test lets it go on (SIGCONT).

As a module: StallMount(backing, mountpoint) mounts, .stop() stalls,
.cont() lets it go on, .close() unmounts; stall_days(tmp, root, days) mounts
one for each day directory under root, backed below tmp, for a `with`
block; why_not() says why this machine cannot mount one (no /dev/fuse, no
python3-fuse, no right to mount), or None. As a script (run by StallMount): stallfs.py BACKING MOUNTPOINT.
"""
import contextlib
import errno
import os
import signal
import subprocess
import sys
import time

import storetest

PY = "/usr/bin/python3"


def why_not():
    """None when a StallMount can be made here, else what is missing."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    r = subprocess.run([PY, "-c", "import fuse"], capture_output=True, timeout=60)
    if r.returncode != 0:
        return "python3-fuse is not installed (scripts/install-deps.sh installs it)"
    if os.geteuid() != 0 and not any(os.path.exists(os.path.join(d, "fusermount3")) or
                                     os.path.exists(os.path.join(d, "fusermount"))
                                     for d in os.environ.get("PATH", "").split(":")):
        return "no fusermount to mount a FUSE file system as this user"
    return None


def _mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


class StallMount:
    def __init__(self, backing, mountpoint, log):
        self.mountpoint = mountpoint
        os.makedirs(mountpoint, exist_ok=True)
        self.log = open(log, "w")
        # Killed with the test, however it ends: a mount whose process is
        # gone fails every call rather than leaving them waiting.
        self.proc = subprocess.Popen([PY, os.path.abspath(__file__), backing, mountpoint],
                                     stdout=self.log, stderr=self.log, preexec_fn=storetest.die_with_parent)
        deadline = time.time() + 60
        while not _mounted(mountpoint):
            if self.proc.poll() is not None or time.time() > deadline:
                self.close()
                raise RuntimeError("the FUSE mount of %s did not come up; see %s" % (mountpoint, log))
            time.sleep(0.02)

    def stop(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def cont(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
        if _mounted(self.mountpoint):
            cmd = ["umount", "-l", self.mountpoint] if os.geteuid() == 0 else ["fusermount3", "-u", "-z",
                                                                               self.mountpoint]
            subprocess.run(cmd, capture_output=True, timeout=60)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        self.log.close()


@contextlib.contextmanager
def stall_days(tmp, root, days):
    """The StallMounts of the day directories `days` under `root` (their
    files kept below `tmp`), let go on and unmounted at the end."""
    mounts = []
    try:
        for day in days:
            back = os.path.join(tmp, "backing", day)
            os.makedirs(back)
            mounts.append(StallMount(back, os.path.join(root, day), os.path.join(tmp, day + ".fuse.log")))
        yield mounts
    finally:
        for m in mounts:
            m.close()


def _serve(backing, mountpoint):
    import fuse

    fuse.fuse_python_api = (0, 2)

    def real(path):
        return backing + path

    def errors(fn):
        def wrapped(*a, **kw):
            try:
                return fn(*a, **kw)
            except OSError as e:
                return -(e.errno or errno.EIO)
        return wrapped

    class Pass(fuse.Fuse):
        getattr = errors(lambda self, p: os.lstat(real(p)))
        readlink = errors(lambda self, p: os.readlink(real(p)))
        unlink = errors(lambda self, p: os.unlink(real(p)))
        rmdir = errors(lambda self, p: os.rmdir(real(p)))
        symlink = errors(lambda self, target, p: os.symlink(target, real(p)))
        rename = errors(lambda self, a, b: os.rename(real(a), real(b)))
        link = errors(lambda self, a, b: os.link(real(a), real(b)))
        chmod = errors(lambda self, p, m: os.chmod(real(p), m))
        chown = errors(lambda self, p, u, g: os.chown(real(p), u, g))
        truncate = errors(lambda self, p, n: os.truncate(real(p), n))
        mkdir = errors(lambda self, p, m: os.mkdir(real(p), m))
        statfs = errors(lambda self: os.statvfs(backing))

        @errors
        def readdir(self, p, offset):
            return [fuse.Direntry(n) for n in [".", ".."] + os.listdir(real(p))]

        @errors
        def utimens(self, p, ts_acc, ts_mod):
            os.utime(real(p), ns=(ts_acc.tv_sec * 10**9 + ts_acc.tv_nsec, ts_mod.tv_sec * 10**9 + ts_mod.tv_nsec))

        @errors
        def access(self, p, mode):
            if not os.access(real(p), mode):
                return -errno.EACCES

    class File:
        def __init__(self, p, flags, *mode):
            self.fd = os.open(real(p), flags, *mode)

        read = errors(lambda self, n, off: os.pread(self.fd, n, off))
        write = errors(lambda self, buf, off: os.pwrite(self.fd, buf, off))
        fgetattr = errors(lambda self: os.fstat(self.fd))
        ftruncate = errors(lambda self, n: os.ftruncate(self.fd, n))
        fsync = errors(lambda self, datasync: os.fsync(self.fd))
        flush = errors(lambda self: None)
        release = errors(lambda self, flags: os.close(self.fd))

    server = Pass(version="%prog " + fuse.__version__, usage="stallfs.py BACKING MOUNTPOINT", dash_s_do="setsingle")
    server.file_class = File
    server.multithreaded = True
    # Foreground, so that the test stops this very process.
    sys.argv = [sys.argv[0], mountpoint, "-f"]
    server.parse(errex=1)
    server.main()


if __name__ == "__main__":
    _serve(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
