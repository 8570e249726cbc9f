#!/usr/bin/env python3
"""End to end under faults: `pelmod --once` against the test Dovecot, broken
on purpose, must never lose a message and never store one twice.

Usage: fault-injection.py PELMOD   (under scripts/with-test-servers.sh)

Four scenarios, each with a fresh base folder and a few hundred varied
messages (Subject "reject-me" -> deleted on the server and stored nowhere,
"accept-me" -> inbox, a body word of a Body reject rule -> trash, the rest
-> quarantine):

  kill    runs killed with SIGKILL at several moments (fixed delays, in
          the middle of the run judged from the number of stored files,
          random delays, and as its QUIT reaches the server), each
          restarted with a new batch on the server, then a run that is let
          finish;
  cut     runs through a cutting proxy that ends the connection in the
          middle of a RETR reply, right after a RETR's status line, and in
          place of forwarding QUIT, then a normal run;
  power   runs killed before their commit, each followed by what a power
          cut could leave on top (a stored file cut short, one gone, the
          journal's last record torn), then a normal run;
  store   runs with the inbox, then the quarantine, then the trash replaced
          by a regular file (which stops root too), each restored after the
          run, then a normal run.

After every run: nothing is gone from the server unless stored (or
rejected), nothing is stored twice (a kill between the two steps of a move
from the quarantine to the trash may leave one copy in each until the next
run), a rejected message is stored nowhere, and every stored copy holds the
delivered bytes (CR LF line ends, the dot-stuffing and the "." line of the
stored form, and the stamp lines "Received: <note> by Pelmo; <date>"
aside). A run whose connection was cut or whose download could not be
stored exits non-zero (EXPECT_FAILED_RUN_STATUS). After the run that is let
finish, also: the server mailbox is empty, each message is in exactly one
place, its own folder, no "*.tmp" file is left, and pelmod exited with 0.

Each problem is printed with the message (id and subject), where it was
found and what was expected. PELMO_FAULT_SEED changes the messages.
Exits 77 (skipped) without the test server, unless CI=true or
PELMO_REQUIRE_PEERS=1 is set: then a missing peer is a failure.
"""

import base64
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SKIP = 77
# `pelmod --once` exits non-zero when an account failed: a run whose
# connection was cut, or that could not store a download, must say so.
# (Switch off to look at the rest with a pelmod that does not do this yet.)
EXPECT_FAILED_RUN_STATUS = True

FOLDERS = ("inbox", "quarantine", "trash")
ACCOUNT = "faults"
RUN_TIMEOUT = 60  # seconds for a run that is let finish


def peers_required():
    flag = os.environ.get("PELMO_REQUIRE_PEERS", "")
    return (flag not in ("", "0")) or os.environ.get("CI", "") in ("true", "1")


def missing_peer(why):
    if peers_required():
        print(f"FAIL: {why} (a missing test peer fails when CI=true or PELMO_REQUIRE_PEERS=1)")
        sys.exit(1)
    print(why)
    sys.exit(SKIP)


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            key, eq, value = line.rstrip("\n").partition("=")
            if eq:
                env[key] = value
    return env


def scrambled(password):
    key = "pElMo"
    return "".join("%04X" % (ord(c) ^ ord(key[i % 5])) for i, c in reversed(list(enumerate(password))))


def crlf(text):
    return text.replace("\n", "\r\n")


# --- the messages ----------------------------------------------------------

WORDS = ("mail", "server", "folder", "meeting", "report", "invoice", "garden", "train", "coffee", "river",
         "number", "window", "market", "letter", "winter", "summer", "question", "answer", "paper", "stone")
BODY_WORD = "zq-trash-body"  # matched by the Body reject rule


class Message:
    def __init__(self, ident, kind, subject, data):
        self.ident = ident  # also in the X-Fault-Id header
        self.kind = kind  # reject, accept, trash, quarantine
        self.subject = subject
        self.data = data  # the delivered bytes (LF line ends)

    def expected_folder(self):
        return {"reject": None, "accept": "inbox", "trash": "trash", "quarantine": "quarantine"}[self.kind]

    def name(self):
        return f"{self.ident} ({self.subject!r}, {len(self.data)} bytes)"


def text_line(rng, length):
    words = []
    while sum(len(w) + 1 for w in words) < length:
        words.append(rng.choice(WORDS))
    return " ".join(words)


def make_body(rng, size, body_word):
    lines = []
    total = 0
    while total < size:
        pick = rng.random()
        if pick < 0.06:
            line = rng.choice([".", "..", ".leading dot", "..two dots", ". space"])
        elif pick < 0.09:
            line = ""
        elif pick < 0.11:
            line = "8-bit caf\xe9 na\xefve \xff\x80 bytes"
        elif pick < 0.12:
            line = "x" * rng.randint(990, 2100)  # longer than a POP3 line should be
        elif pick < 0.13:
            line = "From the start of a line"
        else:
            line = text_line(rng, rng.randint(10, 76))
        lines.append(line)
        total += len(line) + 1
    if body_word:
        lines.insert(rng.randint(0, len(lines)), f"and here is {BODY_WORD} in a line")
    return "\n".join(lines) + "\n"


def make_message(rng, ident, kind, number):
    subject = {"reject": "reject-me", "accept": "accept-me", "trash": "note", "quarantine": "note"}[kind]
    subject = (rng.choice(["", "Re: ", "Fwd: "]) + subject + f" {ident}"
               + rng.choice(["", " about the " + rng.choice(WORDS)]))
    headers = []
    for hop in range(rng.choice([0, 0, 1, 2, 3])):
        headers.append(f"Received: from relay{hop}.example.org (relay{hop}.example.org [192.0.2.{10 + hop}])\n"
                       f"\tby mx.example.net with ESMTP id {ident}{hop}; Sat, 05 Dec 2026 10:00:{hop:02d} +0000")
    headers += [
        f"From: \"Sender {number}\" <sender{number % 17}@example.org>",
        "To: bob@example.net",
        f"Subject: {subject}",
        f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(time.time() - number * 60))}",
        f"Message-ID: <{ident}.{number}@example.org>",
        f"X-Fault-Id: {ident}",
    ]
    if rng.random() < 0.3:
        headers.append("X-Folded: a header that goes on\n\tover a second line\n  and a third")
    pick = rng.random()
    size = rng.randint(200, 4000) if pick < 0.85 else rng.randint(20000, 90000) if pick < 0.97 \
        else rng.randint(200000, 450000)
    body_word = kind == "trash" or (kind in ("reject", "accept") and rng.random() < 0.2)
    if rng.random() < 0.15:
        # MIME with a base64 attachment; the body word sits in the text part.
        boundary = f"b-{ident}-{rng.randint(0, 10**6)}"
        raw = bytes(rng.getrandbits(8) for _ in range(min(size, 30000)))
        b64 = base64.encodebytes(raw).decode()
        headers += ["MIME-Version: 1.0", f"Content-Type: multipart/mixed; boundary=\"{boundary}\""]
        body = (f"--{boundary}\nContent-Type: text/plain; charset=iso-8859-1\n\n{make_body(rng, 300, body_word)}"
                f"--{boundary}\nContent-Type: application/octet-stream; name=\"f.bin\"\n"
                f"Content-Transfer-Encoding: base64\n\n{b64}--{boundary}--\n")
    elif kind != "trash" and rng.random() < 0.03:
        body = ""
    else:
        body = make_body(rng, size, body_word)
    text = "\n".join(headers) + "\n\n" + body
    return Message(ident, kind, subject, text.encode("latin-1"))


def make_messages(rng, prefix, count):
    kinds = ["reject"] * 15 + ["accept"] * 30 + ["trash"] * 10 + ["quarantine"] * 45
    return [make_message(rng, f"{prefix}{n:03d}", rng.choice(kinds), n) for n in range(count)]


# --- what is where ---------------------------------------------------------

ID_RE = re.compile(rb"^X-Fault-Id: (\S+)", re.M)
STAMP_RE = re.compile(rb"^Received: [A-Za-z -]+ by Pelmo; .*$")


def fault_id(data):
    head = data.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]
    m = ID_RE.search(head)
    return m.group(1).decode("latin-1") if m else None


def unstored(stored):
    """The delivered form of a stored file: LF line ends, no stamp lines in
    the header, no "." end line, no stuffed dots."""
    lines = stored.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if lines and lines[-1] == b".":
        lines.pop()
    out = []
    in_header = True
    for line in lines:
        if in_header and line == b"":
            in_header = False
        if in_header and STAMP_RE.match(line):
            continue
        out.append(line[1:] if line.startswith(b".") else line)
    return b"\n".join(out) + b"\n"


def first_difference(want, got):
    a, b = want.split(b"\n"), got.split(b"\n")
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else None
        y = b[i] if i < len(b) else None
        if x != y:
            short = lambda v: "(none)" if v is None else repr(v[:80]) + ("..." if len(v) > 80 else "")
            return f"line {i + 1}: delivered {short(x)}, stored {short(y)}"
    return "same lines"


class Fixture:
    def __init__(self, env, pelmod, work):
        self.env = env
        self.pelmod = pelmod
        self.work = work
        self.maildir = env["MAILDIR5"]
        self.problems = []
        self.delivered = {}  # Maildir base name -> message id
        self.run_number = 0

    # The server mailbox: the Maildir files, named as they were delivered.
    # Dovecot moves a file from new/ to cur/ (adding ":2,<flags>") while a
    # session opens the mailbox, even one whose client was just killed:
    # new/ is listed first, so a moving file is seen once or twice, never
    # missed, and counted once by its base name.
    def server_ids(self):
        names = set()
        for sub in ("new", "cur"):
            folder = os.path.join(self.maildir, sub)
            names.update(name.split(":", 1)[0] for name in (os.listdir(folder) if os.path.isdir(folder) else []))
        ids = {}
        for name in names:
            ident = self.delivered.get(name, f"(a file not delivered by this test: {name})")
            ids[ident] = ids.get(ident, 0) + 1
        return ids

    def empty_mailbox(self):
        for sub in ("new", "cur", "tmp"):
            folder = os.path.join(self.maildir, sub)
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                os.unlink(os.path.join(folder, name))

    def deliver(self, messages):
        st = os.stat(self.maildir)
        for n, m in enumerate(messages):
            name = f"{int(time.time())}.M{n}P{os.getpid()}.{m.ident}.fault-test"
            tmp = os.path.join(self.maildir, "tmp", name)
            with open(tmp, "wb") as f:
                f.write(m.data)
            if os.getuid() == 0:
                os.chown(tmp, st.st_uid, st.st_gid)
            os.rename(tmp, os.path.join(self.maildir, "new", name))
            self.delivered[name] = m.ident

    def new_home(self, label, port=None):
        self.home = os.path.join(self.work, label)
        self.account = os.path.join(self.home, "accounts", ACCOUNT)
        os.makedirs(self.account)
        self.write_options(port)
        with open(os.path.join(self.home, "pelmo.ini"), "w", newline="") as f:
            f.write(crlf("[options]\ntimerenabled=0\nserver=0\npurgedays=0\n"))
        with open(os.path.join(self.account, "filters"), "w", newline="") as f:
            f.write(crlf('"rejects","Reject","Subject","reject-me","1"\n'
                         '"accepts","Accept","Subject","accept-me","1"\n'
                         f'"body words","Reject","Body","{BODY_WORD}","1"\n'))

    def write_options(self, port=None):
        with open(os.path.join(self.account, "options.ini"), "w", newline="") as f:
            f.write(crlf(f"[options]\nname={ACCOUNT}\nemail=bob@example.net\npopserver={self.env['HOST']}\n"
                         f"popport={port or self.env['PORT']}\nloginname={self.env['USER5']}\n"
                         f"password={scrambled(self.env['PASS5'])}\nenablefetch=1\nenablefilters=1\n"
                         "enablesend=0\nnodelete=0\nnodownload=0\nrejectkb=0\nrejectownemail=0\n"
                         "rejectinvalidrecipient=0\nrejectolddates=0\nrejectillegalips=0\naway=0\n"
                         "rejectresponse=0\nenableredirect=0\nenablemailbot=0\n"))

    def stored(self):
        """{id: [(folder, path)]}, and the files that name no delivered message."""
        found, strays = {}, []
        for folder in FOLDERS:
            path = os.path.join(self.account, folder)
            if not os.path.isdir(path):
                continue
            for name in sorted(os.listdir(path)):
                if not name.endswith(".msg"):
                    continue
                file = os.path.join(path, name)
                with open(file, "rb") as f:
                    ident = fault_id(f.read(65536))
                if ident is None:
                    strays.append(file)
                else:
                    found.setdefault(ident, []).append((folder, file))
        return found, strays

    def stored_count(self):
        n = 0
        for folder in FOLDERS:
            path = os.path.join(self.account, folder)
            if os.path.isdir(path):
                n += sum(1 for name in os.listdir(path) if name.endswith(".msg"))
        return n

    def temp_files(self):
        out = []
        for folder in FOLDERS + ("queue",):
            path = os.path.join(self.account, folder)
            if os.path.isdir(path):
                out += [os.path.join(path, name) for name in sorted(os.listdir(path)) if name.endswith(".tmp")]
        return out

    # --- runs --------------------------------------------------------------

    def start(self):
        self.run_number += 1
        self.log_path = os.path.join(self.work, f"run{self.run_number:02d}.out")
        log = open(self.log_path, "wb")
        proc = subprocess.Popen([self.pelmod, "--home", self.home, "--once"], stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        log.close()
        return proc

    def finish(self, proc, what):
        try:
            return proc.wait(RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            self.problem(what, "hung", f"pelmod --once did not end within {RUN_TIMEOUT} s; killed "
                                       f"(output {self.log_path})")
            return None

    def run_killed(self, what, delay=None, stored_growth=None):
        """Starts a run and kills it with SIGKILL after `delay` seconds or
        once `stored_growth` more files are stored. Returns a description."""
        before = self.stored_count()
        proc = self.start()
        started = time.monotonic()
        while proc.poll() is None:
            elapsed = time.monotonic() - started
            if delay is not None and elapsed >= delay:
                break
            if stored_growth is not None and self.stored_count() - before >= stored_growth:
                break
            if elapsed > RUN_TIMEOUT:
                break
            time.sleep(0.002)
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            note = f"killed after {time.monotonic() - started:.2f} s"
        else:
            note = f"ended by itself (status {proc.returncode}) before the kill"
        temps = len(self.temp_files())
        return (f"{what}: {note}, {self.stored_count() - before:+d} stored files"
                + (f", {temps} temporary file(s) in the folders" if temps else ""))

    def run_killed_at_quit(self, what):
        """A run through a proxy that kills pelmod as its QUIT reaches the
        server. Returns a description."""
        before = self.stored_count()
        proxy = CuttingProxy((self.env["HOST"], int(self.env["PORT"])), "kill-at-quit")
        self.write_options(proxy.port)
        proc = self.start()
        proxy.victim = proc
        status = self.finish(proc, what)
        proxy.close()
        self.write_options()
        if proxy.cut is None:
            self.problem(what, "test setup", f"pelmod never sent QUIT (exit status {status}, output {self.log_path})")
        return f"{what}: {proxy.cut or 'not killed'}, {self.stored_count() - before:+d} stored files"

    def run_to_end(self, what, expect_status=0):
        proc = self.start()
        status = self.finish(proc, what)
        if status is not None and expect_status is not None and status != expect_status:
            self.problem(what, "wrong exit status", f"pelmod --once exited with {status}, expected "
                                                    f"{expect_status} (output {self.log_path}):\n{tail(self.log_path)}")
        return status

    # --- checks ------------------------------------------------------------

    def problem(self, what, kind, text, ident=None):
        self.problems.append(Problem(what, kind, text, ident))

    def check(self, what, messages, final):
        on_server = self.server_ids()
        stored, strays = self.stored()
        known = {m.ident for m in messages}
        count = 0
        moves = 0

        def report(kind, text, ident=None):
            nonlocal count
            count += 1
            self.problem(what, kind, text, ident)

        for m in messages:
            copies = stored.get(m.ident, [])
            where = ", ".join(os.path.relpath(p, self.account) for _, p in copies) or "nowhere"
            server = on_server.get(m.ident, 0)
            if m.kind == "reject":
                if copies:
                    report("rejected but stored", f"{m.name()}: rejected, yet stored in {where}", m.ident)
                if final and server:
                    report("rejected but left on the server", f"{m.name()}: rejected, yet still on the server",
                           m.ident)
                continue
            folders = sorted(f for f, _ in copies)
            if len(copies) > 1 and not final and folders == ["quarantine", "trash"] and m.kind == "trash":
                # Killed between the two steps of the body pass's move: the
                # copy in the trash is written, the quarantined one not yet
                # purged. The next run must settle it; the final check says.
                moves += 1
            elif len(copies) > 1:
                report("stored more than once", f"{m.name()}: stored {len(copies)} times: {where}", m.ident)
            if not copies and not server:
                report("LOST", f"{m.name()}: gone from the server and stored nowhere"
                               f"{log_lines(self.home, m.ident)}", m.ident)
            if final and server:
                report("left on the server" + (" (stored)" if copies else " (not stored)"),
                       f"{m.name()}: still on the server after the final run (stored: {where})"
                       f"{log_lines(self.home, m.ident)}", m.ident)
            if final and len(copies) == 1 and copies[0][0] != m.expected_folder():
                report("in the wrong folder", f"{m.name()}: in {copies[0][0]}, expected {m.expected_folder()}"
                                              f"{log_lines(self.home, m.ident)}", m.ident)
            for _, path in copies:
                with open(path, "rb") as f:
                    got = unstored(f.read())
                if got != m.data:
                    report("bytes differ", f"{m.name()}: {os.path.relpath(path, self.account)} does not hold the "
                                           f"delivered bytes; first difference at {first_difference(m.data, got)}",
                           m.ident)
        for ident in sorted(set(stored) - known):
            report("unknown stored message", f"stored files of an unknown message {ident}: "
                   + ", ".join(os.path.relpath(p, self.account) for _, p in stored[ident]), ident)
        for ident in sorted(set(on_server) - known):
            report("unknown message on the server", f"on the server: {ident}", ident)
        for path in strays:
            report("unknown stored message",
                   f"stored file without an X-Fault-Id header: {os.path.relpath(path, self.account)}", path)
        if final:
            for path in self.temp_files():
                report("temporary file left", f"{os.path.relpath(path, self.home)} is left after the final run",
                       path)
        state = (f"server {sum(on_server.values())}, " +
                 ", ".join(f"{folder} {sum(1 for c in stored.values() for f, _ in c if f == folder)}"
                           for folder in FOLDERS))
        if moves:
            state += f", {moves} in both quarantine and trash (a move to the trash cut short)"
        print(f"  check {what}: {state}" + (f" - {count} problem(s)" if count else " - ok"), flush=True)


class Problem:
    def __init__(self, check, kind, text, ident):
        self.check, self.kind, self.text, self.ident = check, kind, text, ident


def report(problems):
    """A count per check and kind, then the details: each problem the first
    time its message shows it, and every problem of a final run."""
    checks = []
    for p in problems:
        if p.check not in checks:
            checks.append(p.check)
    print("\nPer check:")
    for check in checks:
        kinds = {}
        for p in problems:
            if p.check == check:
                kinds[p.kind] = kinds.get(p.kind, 0) + 1
        print(f"  {check}: " + ", ".join(f"{kind} ({n})" for kind, n in kinds.items()))
    print("\nDetails (a problem that goes on is shown at the first check that finds it):")
    shown_before = set()
    for check in checks:
        final = "final run" in check
        limit = 30 if final else 8
        kinds = {}
        for p in problems:
            if p.check != check:
                continue
            key = (check.split(":")[0].split(" ")[0], p.kind, p.ident)
            if not final and p.ident is not None and key in shown_before:
                continue
            shown_before.add(key)
            kinds.setdefault(p.kind, []).append(p)
        for kind, items in kinds.items():
            print(f"[{check}] {kind}:")
            for p in items[:limit]:
                print(f"    {p.text}")
            if len(items) > limit:
                print(f"    ... and {len(items) - limit} more")


def tail(path, lines=15):
    try:
        with open(path, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode("latin-1")
    except OSError:
        return ""


def log_lines(home, ident, limit=4):
    """The activity-log lines that name the message, to show what pelmod did."""
    try:
        with open(os.path.join(home, "pelmo.log"), "rb") as f:
            text = f.read().decode("latin-1")
    except OSError:
        return ""
    lines = [line.strip() for line in text.splitlines() if re.search(rf"\b{re.escape(ident)}\b", line)]
    if not lines:
        return "; the log names it nowhere"
    shown = lines[-limit:]
    return "; log: " + " | ".join(shown) + (f" (+{len(lines) - limit} earlier)" if len(lines) > limit else "")


# --- the cutting proxy -----------------------------------------------------

class CuttingProxy:
    """Forwards 127.0.0.1:port to the POP3 server and ends the connection at
    one chosen moment of the first session:
      mid-retr   once `limit` bytes of the reply to the `nth` (or a later)
                 RETR have passed, when that reply is longer
      retr-line  right after the status line of the reply to the `nth` RETR
      no-quit    the client's QUIT is not forwarded: the server never
                 commits the session's deletions
      kill-at-quit  the client's QUIT is forwarded and the client killed at
                 once (SIGKILL to `victim`): the server commits the
                 deletions, the client does nothing after them
    """

    def __init__(self, target, mode, nth=1, limit=4096):
        self.target, self.mode, self.nth, self.limit = target, mode, nth, limit
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.cut = None  # what was cut, once it was
        self.retrs = 0
        self.lock = threading.Lock()
        self.victim = None  # the process that kill-at-quit kills
        self.armed = False  # the reply now passing is the one to cut
        self.reply_bytes = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def close(self):
        self.listener.close()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            threading.Thread(target=self.upstream, args=(client, server), daemon=True).start()
            threading.Thread(target=self.downstream, args=(client, server), daemon=True).start()

    def end(self, client, server, what):
        with self.lock:
            if self.cut is None:
                self.cut = what
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def upstream(self, client, server):
        pending = b""
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                pending += data
                while b"\r\n" in pending:
                    line, pending = pending.split(b"\r\n", 1)
                    command = line.split(b" ", 1)[0].upper()
                    if self.cut is None and command == b"QUIT" and self.mode == "no-quit":
                        self.end(client, server, "QUIT withheld")
                        return
                    if self.cut is None and command == b"QUIT" and self.mode == "kill-at-quit":
                        server.sendall(line + b"\r\n")
                        while self.victim is None:  # set just after the start
                            time.sleep(0.001)
                        self.victim.send_signal(signal.SIGKILL)
                        with self.lock:
                            self.cut = "pelmod killed as its QUIT reached the server"
                        # The server's reply goes nowhere; it commits anyway.
                        continue
                    if command == b"RETR":
                        with self.lock:
                            self.retrs += 1
                            if self.cut is None and self.retrs >= self.nth:
                                self.armed = True
                                self.reply_bytes = 0
                    server.sendall(line + b"\r\n")
        except OSError:
            pass
        self.end(client, server, None)

    def downstream(self, client, server):
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                with self.lock:
                    armed = self.armed and self.cut is None
                if armed and self.mode == "retr-line" and b"\r\n" in data:
                    client.sendall(data[:data.index(b"\r\n") + 2])
                    self.end(client, server, f"after the status line of RETR number {self.retrs}")
                    return
                if armed and self.mode == "mid-retr":
                    if self.reply_bytes + len(data) > self.limit:
                        keep = self.limit - self.reply_bytes
                        client.sendall(data[:keep])
                        self.end(client, server, f"{self.limit} bytes into the reply to RETR number {self.retrs}")
                        return
                    self.reply_bytes += len(data)
                    if data.endswith(b"\r\n.\r\n"):  # that reply was too short: wait for the next RETR
                        with self.lock:
                            self.armed = False
                client.sendall(data)
        except OSError:
            pass
        self.end(client, server, None)


# --- the scenarios ---------------------------------------------------------

def scenario_kill(fx, rng):
    # Each killed run but the first gets a new batch, so that every kill
    # meets a fetch under way even once the code under test makes progress
    # from run to run.
    steps = [("0.05 s", 0.05, None), ("0.3 s", 0.3, None), ("1 s", 1.0, None),
             ("20 stored", None, 20), ("45 stored", None, 45), ("3 stored", None, 3)]
    steps += [(f"random {d:.2f} s", d, None) for d in (rng.uniform(0.1, 1.5) for _ in range(3))]
    steps.insert(4, ("QUIT (1)", None, None))
    steps.append(("QUIT (2)", None, None))
    first, more = 240, 60
    messages = make_messages(rng, "k", first + more * (len(steps) - 1))
    fx.empty_mailbox()
    fx.new_home("kill")
    print(f"kill: {len(messages)} messages, {first} at first, then {more} more before each restart", flush=True)
    delivered = messages[:first]
    fx.deliver(delivered)
    for n, (label, delay, growth) in enumerate(steps):
        if n > 0:
            batch = messages[first + more * (n - 1):first + more * n]
            fx.deliver(batch)
            delivered += batch
        if label.startswith("QUIT"):
            print("  " + fx.run_killed_at_quit(f"kill at {label}"), flush=True)
        else:
            print("  " + fx.run_killed(f"kill at {label}", delay, growth), flush=True)
        fx.check(f"kill at {label}", delivered, final=False)
    fx.run_to_end("kill: final run")
    fx.check("kill: final run", delivered, final=True)


def scenario_cut(fx, rng):
    messages = make_messages(rng, "c", 240)
    fx.empty_mailbox()
    fx.deliver(messages)
    fx.new_home("cut")
    print(f"cut: {len(messages)} messages", flush=True)
    target = (fx.env["HOST"], int(fx.env["PORT"]))
    for mode, nth in (("mid-retr", 10), ("retr-line", 8), ("mid-retr", 30), ("no-quit", 1)):
        proxy = CuttingProxy(target, mode, nth)
        fx.write_options(proxy.port)
        what = f"cut {mode} from RETR {nth}"
        status = fx.run_to_end(what, expect_status=None)
        proxy.close()
        if proxy.cut is None:
            fx.problem(what, "test setup", "the proxy never cut the connection (the run ended first): the test "
                                           "needs more messages or an earlier cut")
        print(f"  {what}: cut {proxy.cut or 'never'}; pelmod exited with {status}", flush=True)
        if EXPECT_FAILED_RUN_STATUS and proxy.cut and status == 0:
            fx.problem(what, "exited with 0 after a fault", "pelmod --once exited with 0 after its connection was cut")
        fx.check(what, messages, final=False)
    fx.write_options()
    fx.run_to_end("cut: final run")
    fx.check("cut: final run", messages, final=True)


def scenario_store(fx, rng):
    messages = make_messages(rng, "s", 240)
    fx.empty_mailbox()
    fx.new_home("store")
    print(f"store: {len(messages)} messages in four deliveries", flush=True)
    # A first clean run fills the folders, so that a blocked folder has
    # stored messages to keep.
    batches = [messages[:60], messages[60:120], messages[120:180], messages[180:]]
    fx.deliver(batches[0])
    fx.run_to_end("store: first run")
    delivered = list(batches[0])
    fx.check("store: first run", delivered, final=True)
    for folder, batch in zip(FOLDERS, batches[1:]):
        fx.deliver(batch)
        delivered += batch
        path = os.path.join(fx.account, folder)
        aside = path + ".aside"
        os.rename(path, aside)
        with open(path, "wb") as f:
            f.write(b"not a folder\n")
        what = f"store: {folder} unwritable"
        status = fx.run_to_end(what, expect_status=None)
        os.unlink(path)
        if os.path.isdir(path):  # pelmod made the folder after all
            shutil.rmtree(path)
        os.rename(aside, path)
        print(f"  {what}: pelmod exited with {status}", flush=True)
        # A failed move to the trash leaves the message in the quarantine,
        # stored: that is no failed account.
        if EXPECT_FAILED_RUN_STATUS and status == 0 and folder != "trash":
            fx.problem(what, "exited with 0 after a fault", "pelmod --once exited with 0 though storing failed")
        fx.check(what, delivered, final=False)
    fx.run_to_end("store: final run")
    fx.check("store: final run", delivered, final=True)


def journal_records(path):
    """The whole records of an account's fetch journal (msgnew): dicts with
    key, folder, name, size, and the offset where the record starts."""
    records = []
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return records
    at = 0
    while True:
        end = data.find(b"\r\n", at)
        if end < 0:
            return records
        fields = data[at:end].split(b"\t")
        if len(fields) == 8 and int(fields[7], 16) == zlib.crc32(b"\t".join(fields[:7])):
            records.append({"key": fields[0].decode(), "folder": fields[2].decode(), "name": fields[3].decode(),
                            "size": int(fields[4]), "offset": at})
        at = end + 2


def scenario_power(fx, rng):
    # A run killed before its commit, then what a power cut could add on top:
    # a stored file cut short, one gone, and the journal's last record torn
    # (its file gone too). The next runs keep what is whole and fetch the
    # rest again: each message stored once, byte-identical.
    messages = make_messages(rng, "p", 240)
    fx.empty_mailbox()
    fx.deliver(messages)
    fx.new_home("power")
    print(f"power: {len(messages)} messages", flush=True)
    journal = os.path.join(fx.account, "msgnew")
    for n in (1, 2):
        what = f"power cut {n}"
        print("  " + fx.run_killed(what, stored_growth=30), flush=True)
        records = journal_records(journal)
        if len(records) < 3:
            fx.problem(what, "test setup", f"the journal holds {len(records)} record(s) after the kill: it came "
                                           "after the commit; the test needs more messages or an earlier kill")
            continue

        def file_of(r):
            folder = os.path.join(fx.account, r["folder"])
            for name in (r["name"], "fetch-%s.tmp" % r["key"]):
                if os.path.exists(os.path.join(folder, name)):
                    return os.path.join(folder, name)
            return None

        cut, gone, torn = records[0], records[len(records) // 2], records[-1]
        damage = []
        if file_of(cut):
            os.truncate(file_of(cut), cut["size"] // 2)
            damage.append("one cut short")
        if file_of(gone):
            os.unlink(file_of(gone))
            damage.append("one gone")
        if file_of(torn):
            os.unlink(file_of(torn))
        os.truncate(journal, torn["offset"] + 11)
        damage.append("the last record torn")
        print(f"  {what}: {len(records)} records in the journal; " + ", ".join(damage), flush=True)
    fx.run_to_end("power: final run")
    fx.check("power: final run", messages, final=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    pelmod = os.path.abspath(sys.argv[1])
    env_path = os.environ.get("PELMO_DOVECOT_ENV", "")
    if not env_path:
        missing_peer("no test POP3 server: run under scripts/with-test-servers.sh")
    env = read_env(env_path)
    if "MAILDIR5" not in env:
        print(f"FAIL: {env_path} names no fifth mailbox (USER5, PASS5, MAILDIR5), which this test uses alone")
        return 1
    seed = int(os.environ.get("PELMO_FAULT_SEED", "9"))
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="pelmo-faults-")
    fx = Fixture(env, pelmod, work)
    started = time.monotonic()
    print(f"seed {seed}, work folder {work}", flush=True)
    try:
        for scenario in (scenario_kill, scenario_power, scenario_cut, scenario_store):
            scenario(fx, rng)
    finally:
        fx.empty_mailbox()
    print(f"{time.monotonic() - started:.1f} s", flush=True)
    if fx.problems:
        print(f"\nFAIL: {len(fx.problems)} problem(s); work folder kept: {work}")
        report(fx.problems)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("no message lost, none stored twice, every copy byte-identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
