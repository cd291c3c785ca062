#!/usr/bin/env python3
"""Installs the build into a prefix of its own and uses it as a user would.

Every expected deliverable must be installed, the programs must run from the
prefix without the build tree, and each C example of the READMEs given with
--readme (a fenced block after a line
"<!-- example FILE.c needs PACKAGE [args ARG...] -->")
must compile with `cc FILE.c $(pkg-config --cflags --libs PACKAGE)` against
the prefix and print exactly the block after "<!-- output FILE.c -->"; the
shell lines its README gives after the example (indented by four blanks)
must do the same when run as written, with its prefix /opt/sensor standing
for the test's (in a build without sanitizers, whose libraries a plain `cc`
can load). A
Python peer of an example (a block after "<!-- peer FILE.py for FILE.c -->")
runs with Debian's python3 while the example runs with the arguments
PORT SECONDS, and must print the block after "<!-- output FILE.py -->".
"""
import argparse
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def run(cmd, env=None, cwd=None, timeout=120):
    return subprocess.run(cmd, env=env, cwd=cwd, timeout=timeout, capture_output=True, text=True)


def fenced_block(lines, start, with_end=False):
    """The fenced code block that starts at or after line `start` (and the
    index of its closing line)."""
    i = start
    while i < len(lines) and not lines[i].startswith("```"):
        i += 1
    body = []
    i += 1
    while i < len(lines) and not lines[i].startswith("```"):
        body.append(lines[i])
        i += 1
    return ("".join(body), i) if with_end else "".join(body)


def indented_lines(lines, start):
    """The lines indented by four blanks that follow line `start`, past
    blank lines, without their indent."""
    i = start + 1
    while i < len(lines) and not lines[i].strip():
        i += 1
    out = []
    while i < len(lines) and lines[i].startswith("    "):
        out.append(lines[i][4:])
        i += 1
    return "".join(out)


def examples(readmes):
    found, outputs, peers, commands = [], {}, {}, {}
    for readme in readmes:
        with open(readme, encoding="utf-8") as f:
            examples_of(f.readlines(), found, outputs, peers, commands)
    return found, outputs, peers, commands


def examples_of(lines, found, outputs, peers, commands):
    for n, line in enumerate(lines):
        m = re.match(r"<!-- example (\S+\.c) needs (\S+)(?: args (.*?))? -->", line)
        if m:
            code, end = fenced_block(lines, n + 1, with_end=True)
            found.append((m.group(1), m.group(2), shlex.split(m.group(3) or ""), code))
            commands[m.group(1)] = indented_lines(lines, end)
        m = re.match(r"<!-- output (\S+\.(?:c|py)) -->", line)
        if m:
            outputs[m.group(1)] = fenced_block(lines, n + 1)
        m = re.match(r"<!-- peer (\S+\.py) for (\S+\.c) -->", line)
        if m:
            peers[m.group(2)] = (m.group(1), fenced_block(lines, n + 1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_peer(work, env, name, code, expected):
    """Runs the example as a publisher on a free port and the peer beside it;
    the README's port (the first 5-digit number in the peer) is replaced
    wherever it appears."""
    port = str(free_port())
    m = re.search(r"\b\d{5}\b", code)
    if m:
        code = re.sub(r"\b%s\b" % m.group(0), port, code)
    with open(os.path.join(work, name), "w") as f:
        f.write(code)
    publisher = subprocess.Popen(["./example", port, "120"], env=env, cwd=work,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        r = run(["/usr/bin/python3", name], env=env, cwd=work, timeout=90)
        if r.returncode != 0 or r.stdout != expected:
            fail("%s: status %d, printed\n%s\nthe README says\n%s\nstderr: %s" %
                 (name, r.returncode, r.stdout, expected, r.stderr))
    except subprocess.TimeoutExpired:
        fail(name + " printed nothing in 90 s")
    finally:
        publisher.kill()
        publisher.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    # One for each library's README; the examples of all of them are taken.
    ap.add_argument("--readme", action="append", default=[])
    ap.add_argument("--libdir", required=True)
    ap.add_argument("--bindir", required=True)
    ap.add_argument("--expect", default="")
    ap.add_argument("--packages", default="")
    ap.add_argument("--cflags", default="")
    a = ap.parse_args()
    expected = [p for p in a.expect.split(";") if p]
    packages = [p for p in a.packages.split(";") if p]
    build = os.path.realpath(a.build)

    with tempfile.TemporaryDirectory(prefix="sensor-install-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        r = run(["cmake", "--install", build, "--prefix", prefix], timeout=240)
        if r.returncode != 0:
            fail("cmake --install failed:\n" + r.stdout + r.stderr)
            return
        for path in expected:
            if not os.path.exists(os.path.join(prefix, path)):
                fail("not installed: " + path)

        # Nothing installed may lean on the build tree.
        for root, _, files in os.walk(prefix):
            for name in files:
                path = os.path.join(root, name)
                if os.path.islink(path) or not (os.access(path, os.X_OK) or ".so" in name):
                    continue
                dyn = run(["readelf", "-d", path])
                if build in dyn.stdout:
                    fail(os.path.relpath(path, prefix) + " still points into the build tree")

        # A clean environment: the programs find their parts from the prefix.
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp}
        bindir = os.path.join(prefix, a.bindir)
        libdir = os.path.join(prefix, a.libdir)
        if os.path.exists(os.path.join(bindir, "skerrow")):
            r = run([os.path.join(bindir, "skerrow"), "version"], env=env)
            if r.returncode != 0 or not r.stderr.startswith("version: "):
                fail("installed skerrow version: status %d, %s" % (r.returncode, r.stderr.strip()))
        if os.path.exists(os.path.join(bindir, "parrystep")):
            r = run([os.path.join(bindir, "parrystep"), "-h"], env=env)
            if "-ifs" not in r.stdout + r.stderr:
                fail("installed parrystep -h: " + r.stdout + r.stderr)
        replay = os.path.join(bindir, "telnet-replay")
        if os.path.exists(replay):
            script = os.path.join(tmp, "s.txt")
            with open(script, "w") as f:
                f.write('< ff fd 18\n> ff fb 18\n< "login: "\n')
            r = run([replay, "--script", script], env=env)
            # The events come from telnet.zeek beside the installed module.
            if r.returncode != 0 or "Telnet::control_code" not in r.stdout or "confirm_protocol" not in r.stdout:
                fail("installed telnet-replay: status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))

        found, outputs, peers, commands = examples(a.readme)
        shown = {pkg for _, pkg, _, _ in found}
        for pkg in packages:
            if pkg not in shown:
                fail("no README has a C example for " + pkg)
        pcenv = dict(env, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        for name, pkg, args, code in found:
            if pkg not in packages:
                continue
            if name not in outputs:
                fail("the README shows no output of " + name)
                continue
            work = os.path.join(tmp, name[:-2])
            os.makedirs(work)
            with open(os.path.join(work, name), "w") as f:
                f.write(code)
            flags = run(["pkg-config", "--cflags", "--libs", pkg], env=pcenv)
            if flags.returncode != 0:
                fail("pkg-config %s: %s" % (pkg, flags.stderr))
                continue
            cc = ["cc", "-std=c11", "-Wall", "-Wextra", "-Werror"] + a.cflags.split() + \
                 [name, "-o", "example"] + flags.stdout.split()
            r = run(cc, env=pcenv, cwd=work)
            if r.returncode != 0:
                fail("%s does not build: %s\n%s" % (name, " ".join(cc), r.stderr))
                continue
            r = run(["./example"] + args, env=dict(env, LD_LIBRARY_PATH=libdir), cwd=work)
            if r.returncode != 0 or r.stdout != outputs[name]:
                fail("%s: status %d, printed\n%s\nthe README says\n%s\nstderr: %s" %
                     (name, r.returncode, r.stdout, outputs[name], r.stderr))
            if not a.cflags and a.libdir == "lib":
                as_written = commands.get(name, "")
                if "/opt/sensor" not in as_written or name not in as_written:
                    fail("the README gives no commands for %s against /opt/sensor:\n%s" % (name, as_written))
                else:
                    shell = os.path.join(tmp, name[:-2] + "-as-written")
                    os.makedirs(shell)
                    with open(os.path.join(shell, name), "w") as f:
                        f.write(code)
                    r = run(["/bin/bash", "-euc", as_written.replace("/opt/sensor", prefix)],
                            env=env, cwd=shell)
                    if r.returncode != 0 or r.stdout != outputs[name]:
                        fail("%s as the README says to build and run it: status %d, printed\n%s\n"
                             "the README says\n%s\nstderr: %s" %
                             (name, r.returncode, r.stdout, outputs[name], r.stderr))
            if name in peers:
                peer, peer_code = peers[name]
                if peer not in outputs:
                    fail("the README shows no output of " + peer)
                    continue
                run_peer(work, dict(env, LD_LIBRARY_PATH=libdir), peer, peer_code, outputs[peer])


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
