"""A real session's capture, edited as imperfect captures come, through
telnet-replay beside the capture as it was made.

    edited_captures.py telnetd REPLAY SESSION.pcap
    edited_captures.py server-alone REPLAY SESSION.pcap

"telnetd" takes an inetutils telnetd session whose server, after the
login, writes a listing a line at a time while the client only
acknowledges, and which the client then answers with a line of its own
before "bye". Numbers that no byte of the stream explains (an
acknowledgement moved ahead, every acknowledgement of one side offset, a
FIN or a reset numbered far beyond the window) must leave the events of
each side and the streams as they are, without a gap; bytes that the
capture lost (a segment in the middle of a direction, its last one before
its FIN or a reset) are the gap they were, exactly. A SYN on the ports of a
connection that has not ended yet opens a connection of its own; a reset's
payload is no data; a capture read from a pipe that stays open gives its
lines as its packets come, and SIGINT or SIGTERM ends the replay after it
has written what it parsed. "server-alone" takes any session: its server's
packets alone (and the client's acknowledgements, where they carry no
byte), with the client's sequence numbers as they were and 2^31 lower,
give the same lines and no gap. The exit status is 1 when any check
fails."""
import collections
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.dont_write_bytecode = True  # (nothing is written beside the tests)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_edit  # noqa: E402
from capture_edit import ACK, FIN, RST, SYN  # noqa: E402

mode, replay, capture = sys.argv[1], sys.argv[2], sys.argv[3]
tmp = tempfile.mkdtemp(prefix="analyzer-edited-")
header, made = capture_edit.read(capture)
server = made[0].dport if made[0].has(SYN) else made[0].sport
failures = []


def check(ok, what, detail=""):
    print(f"{'ok' if ok else 'FAILED'}: {what}")
    if not ok:
        failures.append(what)
        if detail:
            print(detail)


def copies(segments):
    return [s.copy() for s in segments]


def from_server(s):
    return s.sport == server


def run(segments, *args):
    path = f"{tmp}/trial.pcap"
    capture_edit.write(path, header, segments)
    return subprocess.run([replay, *args, path], capture_output=True, text=True, check=True).stdout


def sides(out):
    """Each side's lines (T, F) and the lines of the replay's own (gaps,
    data after the end)."""
    d = collections.defaultdict(list)
    for line in out.splitlines():
        m = re.match(r"(\S+) \[[^]]*\], ([TF])(, |$)", line)
        kind = "own" if m and m.group(1) in ("content_gap", "data_after_end") else m.group(2) if m else "other"
        d[kind].append(line)
    return d


def gaps(out):
    return re.findall(r"^content_gap \[.*\], ([TF]), (\d+), (\d+)$", out, re.M)


def same_events(what, out, want):
    o, w = sides(out), sides(want)
    differ = [k for k in ("T", "F", "other", "own") if o[k] != w[k]]
    check(not differ, what, "\n".join(f"{k}: {len(o[k])} lines, {len(w[k])} as delivered cleanly; first other: "
                                      f"{next((a for a, b in zip(o[k] + [''], w[k] + ['']) if a != b), '')}"
                                      for k in differ))


def spaced(segments, step=0.1):
    """The capture with its packets `step` seconds apart, as a slower
    session spaces them: a second passes over ten packets."""
    out = copies(segments)
    for k, s in enumerate(out):
        s.time = made[0].time + k * step
    return out


def data_segments(segments, of_server):
    return [i for i, s in enumerate(segments) if from_server(s) == of_server and s.payload]


def server_alone():
    """The server's packets alone, the client's numbers as they were and 2^31
    lower: the same lines, no gap."""
    alone = [s for s in made if from_server(s) or not (s.payload or s.has(SYN) or s.has(FIN))]
    lower = copies(alone)
    for s in lower:
        if from_server(s):
            s.ack -= 2**31
        else:
            s.seq -= 2**31
    args = ("--port", str(server))
    out, out_lower = run(alone, *args), run(lower, *args)
    check(not gaps(out) and not gaps(out_lower), "the server's packets alone: no gap in the client's direction",
          "\n".join(l for l in (out + out_lower).splitlines() if l.startswith("content_gap")))
    check(out == out_lower, "the server's packets alone, the client's numbers 2^31 lower: the same lines")
    check(any(", F, " in line for line in out.splitlines()), "the server's packets alone are parsed")


class TelnetdSession:
    """The telnetd session as made and spaced out, with what the checks
    need of it."""

    def __init__(self):
        self.clean = spaced(made)
        self.want, self.want_made = run(self.clean), run(made)
        run(self.clean, "--dump-streams", f"{tmp}/full")
        self.full = {side: open(f"{tmp}/full.0.{name}", "rb").read() for side, name in (("T", "orig"), ("F", "resp"))}
        check(b"listing line 40" in self.full["F"] and b"after the listing" in self.full["T"],
              "the session has its listing and the client's line after it")
        syn = next(s for s in made if s.has(SYN) and not s.has(ACK))
        self.synack = next(s for s in made if s.has(SYN | ACK))
        self.isn = {"T": syn.seq + 1, "F": self.synack.seq + 1}
        # Where the server writes its listing: the server's data segment
        # after which the most packets pass before the client's next bytes.
        self.served = data_segments(self.clean, True)
        self.client = data_segments(self.clean, False)
        nexts = {i: min([j for j in self.client if j > i] or [len(self.clean)]) for i in self.served}
        self.listing = max(self.served, key=lambda i: nexts[i] - i)
        quiet = nexts[self.listing] - self.listing
        check(quiet > 16, f"the client sends nothing over the {quiet} packets after the listing starts")

    def numbers_no_byte_explains(self):
        """Acknowledgements moved ahead or offset, a FIN and a reset far
        beyond the window: the same events, no gap."""
        clean, want = self.clean, self.want
        for ahead in (945, 2**30, 2**31 - 1):
            for i in (self.served[0], self.listing, self.served[-1]):
                trial = copies(clean)
                trial[i].ack += ahead
                same_events(f"the ACK of server segment {i} moved ahead by {ahead}", run(trial), want)
        trial = copies(clean)
        trial[made.index(self.synack)].ack += 945
        same_events("the SYN+ACK's ACK moved ahead by 945", run(trial), want)
        for with_synack in (True, False):
            trial = copies(clean)
            for s in trial:
                if from_server(s) and s.has(ACK) and (with_synack or not s.has(SYN)):
                    s.ack += 1000
            same_events(f"every server ACK{'' if with_synack else ' but the SYN+ACK'}'s offset by +1000",
                        run(trial), want)
        # A FIN and a reset numbered 1.5 GB past the client's bytes, before
        # its line after the listing.
        later = self.client[-2]
        for flags, what in ((FIN | ACK, "FIN"), (RST | ACK, "reset")):
            trial = copies(clean)
            stray = trial[later].copy()
            stray.payload, stray.flags, stray.seq = b"", flags, stray.seq + 1500000000
            trial.insert(later, stray)
            same_events(f"a stray {what} 1.5 GB past the client's bytes", run(trial), want)

    def bytes_lost(self):
        """A segment in the middle of each direction, the last one of each
        with its FIN kept or a reset in place of the FIN, in the session as
        made and spaced out: the gap they were, exactly."""
        for segments, how, want in ((made, "as made", self.want_made), (self.clean, "spaced", self.want)):
            for side in ("T", "F"):
                sent = data_segments(segments, side == "F")
                fins = [i for i, s in enumerate(segments) if from_server(s) == (side == "F") and s.has(FIN)]
                middle = sent[len(sent) // 2]
                for lost, end in ((middle, None), (sent[-1], "FIN"), (sent[-1], "reset")):
                    trial = copies(segments)
                    gone = trial[lost]
                    offset, length = (gone.seq - self.isn[side]) % 2**32, len(gone.payload)
                    if gone.has(FIN):
                        # The FIN rode on the segment: it stays, without the
                        # bytes.
                        gone.seq, gone.payload = gone.seq + length, b""
                    else:
                        trial[lost] = None
                    if end == "reset":
                        fin = trial[fins[0]]
                        fin.flags = fin.flags & ~FIN | RST
                    out = run([s for s in trial if s is not None], "--dump-streams", f"{tmp}/lost")
                    kept = open(f"{tmp}/lost.0.{'orig' if side == 'T' else 'resp'}", "rb").read()
                    other = "F" if side == "T" else "T"
                    what = (f"{how}: the {'client' if side == 'T' else 'server'}'s "
                            f"{'middle' if end is None else 'last'} segment lost"
                            f"{'' if end is None else ', its FIN kept' if end == 'FIN' else ', a reset for its FIN'}")
                    ok = gaps(out) == [(side, str(offset), str(length))] and kept == self.full[side][:offset]
                    if end is None:
                        ok = ok and sides(out)[other] == sides(want)[other]
                    check(ok, f"{what}: content_gap {side}, {offset}, {length}",
                          f"gaps {gaps(out)}, {len(kept)} bytes")

    def ports_used_again(self):
        """A SYN on the same ports with new initial numbers: 0.05 s after a
        connection whose client's last segment was lost, while it waits for
        its window after both FINs; 10 s after one that never showed its
        end. Each is a connection of its own."""
        clean = self.clean
        again = copies(clean)
        for s in again:
            s.seq += 9000000 if not from_server(s) else 7000000
            s.ack += 7000000 if not from_server(s) else 9000000
        lost = copies(clean)
        del lost[self.client[-1]]
        ended = [i for i, s in enumerate(clean) if s.has(FIN)][0]
        for first, pause, what in ((lost, 0.05, "0.05 s after both FINs, the client's last bytes lost"),
                                   (clean[:ended], 10, "10 s after a connection that never showed its end")):
            second = copies(again)
            for s in second:
                s.time += first[-1].time - clean[0].time + pause
            out = run(first + second)
            check(out == run(first) + self.want, f"a new connection on the same ports {what}",
                  "\n".join(out.splitlines()[-5:]))

    def reset_with_text(self):
        """A reset from the server that carries a text, after its prompt."""
        prompt = next(i for i, s in enumerate(made) if from_server(s) and s.payload.endswith(b"name: "))
        head = copies(made[:prompt + 1])
        p = made[prompt]
        reset = p.copy()
        reset.seq, reset.flags = p.seq + len(p.payload), RST | ACK
        reset.payload = b"connection refused by policy"
        bare = reset.copy()
        bare.payload = b""
        out = run(head + [reset])
        check(out == run(head + [bare]) and "refused" not in out, "a reset's text is no data")

    def through_a_pipe(self):
        """A live capture through a pipe: its lines come before the input
        ends; a stop signal writes what was parsed, and the replay ends by
        it."""
        out, rc = piped(made, len(self.want_made.splitlines()), signal.SIGINT)
        check(out == self.want_made and rc == -signal.SIGINT,
              "through a pipe left open, every line comes; SIGINT then ends the replay by it",
              f"status {rc}, {len(out.splitlines())} of {len(self.want_made.splitlines())} lines")
        part = made[:self.listing + 10]
        want = run(part)
        out, rc = piped(part, None, signal.SIGTERM)
        check(out == want and rc == -signal.SIGTERM,
              "part of the capture through a pipe left open, then SIGTERM: what was parsed is written",
              f"status {rc}, {len(out.splitlines())} of {len(want.splitlines())} lines")


def piped(segments, lines, stop):
    """telnet-replay reading `segments` from a pipe that stays open: waits
    for `lines` lines of output, or (None) until the replay waits for more
    input, then sends it `stop`; its output and exit status."""
    capture_edit.write(f"{tmp}/piped.pcap", header, segments)
    p = subprocess.Popen([replay, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(open(f"{tmp}/piped.pcap", "rb").read())
    p.stdin.flush()
    out = b""
    deadline = time.monotonic() + 60
    if lines is not None:
        while out.count(b"\n") < lines and time.monotonic() < deadline:
            if select.select([p.stdout], [], [], 1)[0]:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
    else:
        # At rest: the pipe drained, the replay asleep, its processor time
        # the same over three looks.
        last, still = None, 0
        while still < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
            queued = fcntl.ioctl(p.stdin.fileno(), termios.FIONREAD, b"\0\0\0\0")
            stat = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
            now = (stat[0], stat[11], stat[12])
            still = still + 1 if queued == b"\0\0\0\0" and now[0] == "S" and now == last else 0
            last = now
    p.send_signal(stop)
    try:
        rest = p.communicate(timeout=60)[0]
    except subprocess.TimeoutExpired:
        p.kill()
        rest = p.communicate()[0]
    return (out + rest).decode(), p.returncode


try:
    if mode == "telnetd":
        telnetd = TelnetdSession()
        telnetd.numbers_no_byte_explains()
        telnetd.bytes_lost()
        telnetd.ports_used_again()
        telnetd.reset_with_text()
        telnetd.through_a_pipe()
        server_alone()
    elif mode == "server-alone":
        server_alone()
    else:
        failures.append(f"unknown mode {mode}")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if failures else 0)
