#!/usr/bin/python3
"""A whole run of farnpost-batch through a real Postfix.

Brings up Debian's Postfix as a private instance: its own configuration,
queue and data folders in a temporary folder, a listener on a free loopback
port, and the relay settings of docs/relay.md. Mail for farnpost.test is
delivered to Maildirs in the same folder; any other domain goes to the relay
host, which here is a capture server that offers no TLS, so Postfix must keep
that mail queued rather than hand it on in clear. Then farnpost-batch sends a
control file of several recipients with attachments, and every delivered mail
is read back: envelope, headers (the Date and Message-ID Farnpost wrote, kept
by Postfix), each attachment's declared type and bytes, and SpamAssassin's
verdict with its local rules on the mail as Postfix stored it.

Nothing outside the temporary folder is touched; the instance is stopped and
the folder removed at the end (kept, and named, when a check fails).
Exits 77 (skipped) with the reason when Postfix is missing or we are not root.
"""
import argparse
import email
import email.policy
import email.utils
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
POSTFIX = "/usr/sbin/postfix"
DOMAIN = "farnpost.test"
SENDER_NAME = "Farnpost Relay Test"
SENDER = "mailer@sender.example"
SUBJECT = "Quarterly figures via the local relay"
HELO_ID = "farnpost.localhost"
# Stands for the provider login of docs/relay.md; it must never leave Postfix.
SASL_SECRET = "not-a-real-password-7f3a"
WAIT_SECONDS = 60


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def skip_reason():
    if not os.path.exists(POSTFIX):
        return "Postfix is not installed (scripts/test installs Debian's postfix where apt may)"
    if os.geteuid() != 0:
        return "Postfix's master process must be started as root; run the suite as root"
    for user in ("postfix", "nobody"):
        try:
            pwd.getpwnam(user)
        except KeyError:
            return "there is no user '%s' for Postfix's daemons and mailboxes" % user
    return None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write(path, data, mode=0o644):
    with open(path, "wb" if isinstance(data, bytes) else "w") as out:
        out.write(data)
    os.chmod(path, mode)


MASTER_CF = """\
# The listener: loopback only, on a port of this instance's own.
127.0.0.1:{port} inet n - n - - smtpd
pickup    unix  n - n 60    1 pickup
cleanup   unix  n - n -     0 cleanup
qmgr      unix  n - n 300   1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n -     - trivial-rewrite
bounce    unix  - - n -     0 bounce
defer     unix  - - n -     0 bounce
trace     unix  - - n -     0 bounce
verify    unix  - - n -     1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -     - proxymap
smtp      unix  - - n -     - smtp
relay     unix  - - n -     - smtp
showq     unix  n - n -     - showq
error     unix  - - n -     - error
retry     unix  - - n -     - error
discard   unix  - - n -     - discard
local     unix  - n n -     - local
virtual   unix  - n n -     - virtual
lmtp      unix  - - n -     - lmtp
anvil     unix  - - n -     1 anvil
scache    unix  - - n -     1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
myhostname = relay.farnpost.test
mydestination =
alias_maps =
alias_database =
smtpd_peername_lookup = no
# A test machine may have no IPv6 loopback.
inet_protocols = ipv4

# The relay settings of docs/relay.md, with the capture server as provider.
inet_interfaces = loopback-only
mynetworks = 127.0.0.0/8 [::1]/128
smtpd_relay_restrictions = permit_mynetworks, reject
relayhost = [127.0.0.1]:{provider_port}
smtp_sasl_auth_enable = yes
smtp_sasl_password_maps = hash:{root}/etc/sasl_passwd
smtp_sasl_security_options = noanonymous
smtp_sasl_tls_security_options = noanonymous
smtp_tls_security_level = secure
smtp_tls_CApath = /etc/ssl/certs

# In place of the provider: the test domain goes to Maildirs here.
virtual_mailbox_domains = {domain}
virtual_mailbox_base = {root}/mail
virtual_mailbox_maps = texthash:{root}/etc/mailboxes
virtual_minimum_uid = 1
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
"""


class PrivatePostfix:
    """A Postfix instance that lives entirely in one folder."""

    def __init__(self, root, mailboxes, provider_port):
        self.root = root
        self.etc = os.path.join(root, "etc")
        self.port = free_port()
        os.mkdir(root)
        nobody = pwd.getpwnam("nobody")
        for sub in ("etc", "queue", "data", "mail"):
            os.mkdir(os.path.join(root, sub))
        os.chown(os.path.join(root, "data"), pwd.getpwnam("postfix").pw_uid, -1)
        os.chown(os.path.join(root, "mail"), nobody.pw_uid, nobody.pw_gid)
        write(os.path.join(self.etc, "main.cf"),
              MAIN_CF.format(root=root, domain=DOMAIN, provider_port=provider_port,
                             uid=nobody.pw_uid, gid=nobody.pw_gid))
        write(os.path.join(self.etc, "master.cf"), MASTER_CF.format(port=self.port))
        write(os.path.join(self.etc, "mailboxes"),
              "".join("%s %s/\n" % (address, address.split("@")[0]) for address in mailboxes))
        sasl = os.path.join(self.etc, "sasl_passwd")
        write(sasl, "[127.0.0.1]:%d relay-user:%s\n" % (provider_port, SASL_SECRET), 0o600)
        self.tool("/usr/sbin/postmap", "hash:" + sasl)
        mode = stat.S_IMODE(os.stat(sasl + ".db").st_mode)
        check(mode == 0o600, "the login map is readable beyond root: mode %o" % mode)

    def tool(self, program, *arguments):
        # Postfix's commands report to a terminal or to the instance's log only.
        result = subprocess.run([program, "-c", self.etc] + list(arguments),
                                capture_output=True, text=True)
        check(result.returncode == 0, "%s %s failed (%d): %s%s\n%s" % (
            program, " ".join(arguments), result.returncode, result.stdout, result.stderr,
            self.log()))

    def start(self):
        self.tool(POSTFIX, "start")  # checks the configuration and the folders first
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as probe:
                    greeting = probe.recv(512)
                    probe.sendall(b"QUIT\r\n")
                    check(greeting.startswith(b"220 "), "Postfix greeted with %r" % greeting)
                    return
            except ConnectionRefusedError:
                time.sleep(0.1)
        raise CheckFailed("Postfix did not listen on port %d\n%s" % (self.port, self.log()))

    def master_pid(self):
        try:
            with open(os.path.join(self.root, "queue", "pid", "master.pid")) as pid:
                return int(pid.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        pid = self.master_pid()
        subprocess.run([POSTFIX, "-c", self.etc, "stop"], capture_output=True)
        # The master ends its daemons before it goes; only then may the folder go.
        deadline = time.monotonic() + 20
        while pid and time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        if pid:
            subprocess.run([POSTFIX, "-c", self.etc, "abort"], capture_output=True)

    def log(self):
        try:
            with open(os.path.join(self.root, "maillog"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def maildir(self, address):
        return os.path.join(self.root, "mail", address.split("@")[0], "new")


class Provider:
    """The capture SMTP server standing in for the provider: it offers no TLS."""

    def __init__(self, sink, folder):
        self.folder = folder
        self.process = subprocess.Popen(["/usr/bin/python3", sink, "--dir", folder],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        check(line.startswith("PORT "), "the capture server did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)

    def mails(self):
        return [name for name in os.listdir(self.folder) if name.endswith(".eml")]


def attachments_for(files):
    """Files with the awkward shapes: every byte value, a text whose lines begin
    with a point, an empty file, a size that ends a base64 line mid-group, and
    one large enough to take many packets."""
    every_byte = bytes(range(256)) * 12
    dotted = b".\r\n..two points\r\n.\nlast line without an end"
    os.makedirs(files)
    shapes = {
        "every-byte.bin": every_byte,
        "points.txt": dotted,
        "empty.dat": b"",
        "odd size.bin": os.urandom(57 * 3 + 2),
        "large.bin": os.urandom(300 * 1024),
    }
    paths = {}
    for name, data in shapes.items():
        paths[name] = os.path.join(files, name)
        write(paths[name], data)
    return paths


def read_mail(path):
    with open(path, "rb") as raw:
        return email.message_from_binary_file(raw, policy=email.policy.compat32)


# Declared by name and content: a text as text, other files as bytes.
EXPECTED_TYPES = {"points.txt": "text/plain"}


def spam_verdict(path, home):
    """SpamAssassin's score and rules for a stored mail, local rules only."""
    result = subprocess.run(["/usr/bin/spamassassin", "-L", "-t"], stdin=open(path, "rb"),
                            capture_output=True, env=dict(os.environ, HOME=home))
    status = re.search(rb"X-Spam-Status: \w+, score=(-?[\d.]+) required=[\d.]+ "
                       rb"tests=((?:[^\n]*)(?:\n[ \t][^\n]*)*)", result.stdout)
    check(status, "spamassassin gave no verdict: %r" % result.stderr[-400:])
    rules = status.group(2).split(b"autolearn=")[0].decode()
    return float(status.group(1)), re.findall(r"[A-Z0-9_]+", rules)


def about_form_or_types(rule):
    return (rule.startswith(("MISSING_", "INVALID_", "MSGID", "DATE_", "OBFU_", "T_OBFU_",
                             "MIME_", "T_MIME_", "HEADER_", "FROM_", "T_FROM_", "TO_", "T_TO_"))
            or "NO_BRKTS" in rule or "_ATTACH" in rule)


def check_delivered(mail, recipient, files, message_id, stored_at):
    where = "mail to %s" % recipient
    check(mail["Return-Path"] == "<%s>" % SENDER,
          "%s: envelope sender %r" % (where, mail["Return-Path"]))
    check(mail.get_all("Delivered-To") == [recipient],
          "%s: envelope recipient %r" % (where, mail.get_all("Delivered-To")))
    check(email.utils.parseaddr(mail["From"]) == (SENDER_NAME, SENDER),
          "%s: From %r" % (where, mail["From"]))
    check(mail["To"] == recipient, "%s: To %r" % (where, mail["To"]))
    check(mail["Subject"] == SUBJECT, "%s: Subject %r" % (where, mail["Subject"]))
    check(mail["X-Mailer"], "%s: no X-Mailer" % where)
    # Farnpost writes both; the relay keeps them.
    check(mail.get_all("Message-ID") == [message_id],
          "%s: Message-ID %r, the batch output named %r" % (where, mail.get_all("Message-ID"),
                                                            message_id))
    dates = mail.get_all("Date") or []
    check(len(dates) == 1, "%s: Date lines %r" % (where, dates))
    sent = email.utils.parsedate_to_datetime(dates[0]).timestamp()
    check(abs(sent - stored_at) <= 60, "%s: dated %r, stored %d s later" % (
        where, dates[0], stored_at - sent))
    received = mail.get_all("Received")
    check(len(received) == 1 and "from %s (" % HELO_ID in received[0],
          "%s: one hop from the HELO id expected, got %r" % (where, received))

    if not files:
        check(not mail.is_multipart(), "%s: multipart without attachments" % where)
        # The header is followed by two empty lines: the second is the
        # message's first body line.
        text = mail.get_payload(decode=True)
        check(text.startswith(b"\r\n") or text.startswith(b"\n"),
              "%s: no empty first body line: %r" % (where, text[:40]))
        text = text.split(b"\n", 1)[1]
    else:
        check(mail.get_content_type() == "multipart/mixed",
              "%s: content type %s" % (where, mail.get_content_type()))
        parts = mail.get_payload()
        check(len(parts) == 1 + len(files), "%s: %d parts for %d files" % (where, len(parts), len(files)))
        text = parts[0].get_payload(decode=True)
        for part, path in zip(parts[1:], files):
            name = os.path.basename(path)
            check(part.get_filename() == name, "%s: part named %r, not %r" % (where, part.get_filename(), name))
            expected_type = EXPECTED_TYPES.get(name, "application/octet-stream")
            check(part.get_content_type() == expected_type,
                  "%s: %s is declared %s, not %s" % (where, name, part.get_content_type(),
                                                     expected_type))
            with open(path, "rb") as original:
                expected = original.read()
            got = part.get_payload(decode=True)
            check(got == expected, "%s: %s differs: %d bytes arrived of %d sent" % (
                where, name, len(got), len(expected)))
    lines = text.decode("ascii").splitlines()
    check(len(lines) == 4 and lines[0].startswith("This Mail is generated automatically by Farnpost")
          and lines[2] == "-" * 80 and lines[3] == ".",
          "%s: body text %r" % (where, lines))


def wait_for(what, condition, postfix):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise CheckFailed("waited %d s for %s\n%s" % (WAIT_SECONDS, what, postfix.log()))


def run(root, batch, sink):
    run_folder = os.path.join(root, "run")
    os.mkdir(run_folder)
    paths = attachments_for(os.path.join(root, "files"))
    local = ["ann@" + DOMAIN, "bob@" + DOMAIN, "carol@" + DOMAIN]
    unknown = "nobody@" + DOMAIN
    outside = "dave@outside.example"
    # Recipient, then the files of its mail, in control-file order.
    plan = [
        (local[0], [paths["every-byte.bin"], paths["points.txt"], paths["empty.dat"]]),
        (unknown, [paths["points.txt"]]),  # refused by the relay: the run goes on
        (local[1], [paths["large.bin"], paths["odd size.bin"]]),
        (outside, [paths["points.txt"]]),
        (local[2], []),
    ]

    provider = Provider(sink, os.path.join(root, "provider"))
    postfix = None
    try:
        postfix = PrivatePostfix(os.path.join(root, "postfix"), local, provider.port)
        postfix.start()
        lines = ["127.0.0.1", str(postfix.port), HELO_ID, SENDER_NAME, SENDER, SUBJECT]
        for recipient, files in plan:
            lines += [recipient] + files
        write(os.path.join(run_folder, "Farnpost.IN"), "".join(line + "\r\n" for line in lines))

        result = subprocess.run([batch, run_folder], capture_output=True, text=True,
                                timeout=WAIT_SECONDS * 2)
        with open(os.path.join(run_folder, "Farnpost.OUT"), errors="replace") as out:
            run_log = out.read()
        check(result.returncode == 1 and "Sanitizer" not in result.stderr,
              "farnpost-batch exited %d, not 1 for one refused mail:\n%s%s%s"
              % (result.returncode, result.stdout, result.stderr, run_log))
        check(run_log.count(": Success") == 4 and
              run_log.count(": ---Failure Sending Mail to ") == 1 and
              ": ---Failure Sending Mail to %s!---" % unknown in run_log,
              "run log:\n" + run_log)

        expected = {recipient: files for recipient, files in plan if recipient in local}
        wait_for("the delivery of %d mails" % len(expected),
                 lambda: all(os.path.isdir(postfix.maildir(r)) and os.listdir(postfix.maildir(r))
                             for r in expected), postfix)
        # "[n/5] recipient  sent; Message-ID: <id>": what the output names each mail.
        named = dict(re.findall(r"^\[\d+/\d+\] (\S+)  \w+.*?; Message-ID: (<[^<> ]+>)",
                                result.stdout, re.M))
        spam_home = os.path.join(root, "spamassassin")
        os.mkdir(spam_home)
        for recipient, files in expected.items():
            names = os.listdir(postfix.maildir(recipient))
            check(len(names) == 1, "%s has %d mails" % (recipient, len(names)))
            path = os.path.join(postfix.maildir(recipient), names[0])
            check_delivered(read_mail(path), recipient, files, named.get(recipient),
                            os.stat(path).st_mtime)
            score, rules = spam_verdict(path, spam_home)
            check(score <= 0.5 and not any(about_form_or_types(rule) for rule in rules),
                  "mail to %s: SpamAssassin gives %.1f for %s" % (recipient, score, rules))

        # The outside mail is taken, then held back: the provider offers no TLS.
        wait_for("the outside mail to be deferred",
                 lambda: "to=<%s>" % outside in postfix.log() and "status=deferred" in postfix.log(),
                 postfix)
        deferred = [line for line in postfix.log().splitlines() if "to=<%s>" % outside in line]
        check(any("TLS is required, but was not offered" in line for line in deferred),
              "the outside mail was not held for want of TLS:\n" + "\n".join(deferred))
        check(provider.mails() == [], "the provider got mail without TLS")
    finally:
        if postfix:
            postfix.stop()
        provider.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", required=True, help="the farnpost-batch program")
    parser.add_argument("--sink", required=True, help="tests/support/smtp_sink.py")
    args = parser.parse_args()

    reason = skip_reason()
    if reason:
        print("Skipped: " + reason)
        return SKIPPED

    root = tempfile.mkdtemp(prefix="farnpost-postfix-")
    os.chmod(root, 0o755)  # Postfix's daemons pass through it to their folders
    try:
        run(root, os.path.abspath(args.batch), os.path.abspath(args.sink))
    except CheckFailed as failure:
        print("FAILED: %s\n(the instance's folder is kept: %s)" % (failure, root))
        return 1
    shutil.rmtree(root)
    print("Passed: every mail arrived through Postfix as sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
