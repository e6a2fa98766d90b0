#!/usr/bin/python3
"""A private Postfix instance that takes mail for submission, as providers do.

Everything lives in one folder: configuration, queue, data, mailboxes, the
log. Three listeners on loopback ports of their own:

  implicit   TLS from the first byte (as port 465), login required
  starttls   STARTTLS required before anything else (as port 587), login required
  plain      neither TLS nor login, for loopback clients only (as a relay on port 25)

Logins are checked by Cyrus SASL against a sasldb of the instance (PLAIN and
LOGIN, over TLS only). Mail for the instance's domain goes to Maildirs in the
folder, or is discarded after it has been queued (--discard, for benchmarks).

As a program (for the benchmarks): starts the instance, prints
"PORTS <implicit> <starttls> <plain>" and keeps it up until its standard
input closes, then stops it and removes the folder. Logins come from a file
of "user:password" lines, never from an argument.

Needs root (Postfix's master) and Debian's postfix, sasl2-bin and
libsasl2-modules.
"""
import argparse
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

POSTFIX = "/usr/sbin/postfix"
SASLPASSWD = "/usr/sbin/saslpasswd2"
DOMAIN = "farnpost.test"

MASTER_CF = """\
# TLS from the first byte, as on port 465.
127.0.0.1:{implicit} inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
# STARTTLS required, as on port 587.
127.0.0.1:{starttls} inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
  -o smtpd_tls_auth_only=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
# Neither, for this machine's own programs.
127.0.0.1:{plain} inet n - n - - smtpd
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
myhostname = submission.{domain}
mydestination =
alias_maps =
alias_database =
smtpd_peername_lookup = no
inet_protocols = ipv4
inet_interfaces = loopback-only
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
message_size_limit = 0
virtual_mailbox_limit = 0

smtpd_tls_cert_file = {root}/etc/server.pem
smtpd_tls_key_file = {root}/etc/server.key
smtpd_tls_security_level = may
smtpd_tls_protocols = >=TLSv1.2
smtpd_tls_received_header = yes
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = {root}/etc/sasl
smtpd_sasl_security_options = noanonymous
smtpd_sasl_local_domain = {domain}

virtual_mailbox_domains = {domain}
virtual_mailbox_base = {root}/mail
virtual_mailbox_maps = static:mailbox/
virtual_minimum_uid = 1
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
{transport}
"""

SMTPD_CONF = """\
pwcheck_method: auxprop
auxprop_plugin: sasldb
mech_list: PLAIN LOGIN
sasldb_path: {root}/etc/sasldb2
"""


def skip_reason():
    for program, package in ((POSTFIX, "postfix"), (SASLPASSWD, "sasl2-bin")):
        if not os.path.exists(program):
            return "%s is not installed (Debian's %s)" % (program, package)
    if os.geteuid() != 0:
        return "Postfix's master process must be started as root; run as root"
    for user in ("postfix", "nobody"):
        try:
            pwd.getpwnam(user)
        except KeyError:
            return "there is no user '%s' for Postfix's daemons and mailboxes" % user
    return None


def free_ports(count):
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def write(path, data, mode=0o644):
    with open(path, "wb" if isinstance(data, bytes) else "w") as out:
        out.write(data)
    os.chmod(path, mode)


class Failed(Exception):
    pass


class SubmissionPostfix:
    """The instance; logins maps users (without the domain) to passwords."""

    def __init__(self, root, certificate, key, logins, discard=False):
        self.root = root
        self.etc = os.path.join(root, "etc")
        self.implicit, self.starttls, self.plain = free_ports(3)
        os.mkdir(root)
        os.chmod(root, 0o755)  # the daemons pass through it to their folders
        postfix = pwd.getpwnam("postfix")
        nobody = pwd.getpwnam("nobody")
        for sub in ("etc", "queue", "data", "mail"):
            os.mkdir(os.path.join(root, sub))
        os.chown(os.path.join(root, "data"), postfix.pw_uid, -1)
        os.chown(os.path.join(root, "mail"), nobody.pw_uid, nobody.pw_gid)
        shutil.copy(certificate, os.path.join(self.etc, "server.pem"))
        shutil.copy(key, os.path.join(self.etc, "server.key"))
        os.chmod(os.path.join(self.etc, "server.key"), 0o600)
        write(os.path.join(self.etc, "main.cf"), MAIN_CF.format(
            root=root, domain=DOMAIN, uid=nobody.pw_uid, gid=nobody.pw_gid,
            transport="virtual_transport = discard" if discard else ""))
        write(os.path.join(self.etc, "master.cf"), MASTER_CF.format(
            implicit=self.implicit, starttls=self.starttls, plain=self.plain))
        # Debian's Postfix looks for it in the configuration's sasl folder.
        os.mkdir(os.path.join(self.etc, "sasl"))
        write(os.path.join(self.etc, "sasl", "smtpd.conf"), SMTPD_CONF.format(root=root))
        sasldb = os.path.join(self.etc, "sasldb2")
        for user, password in logins.items():
            # The password goes in on standard input, never as an argument.
            result = subprocess.run([SASLPASSWD, "-p", "-c", "-f", sasldb, "-u", DOMAIN, user],
                                    input=password, capture_output=True)
            if result.returncode != 0:
                raise Failed("saslpasswd2 failed: %s" % result.stderr.decode(errors="replace"))
        # smtpd reads the logins as the postfix user; nobody else may.
        os.chown(sasldb, 0, postfix.pw_gid)
        os.chmod(sasldb, 0o640)

    def tool(self, program, *arguments):
        result = subprocess.run([program, "-c", self.etc] + list(arguments),
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise Failed("%s %s failed (%d): %s%s\n%s" % (
                program, " ".join(arguments), result.returncode, result.stdout, result.stderr,
                self.log()))

    def start(self):
        self.tool(POSTFIX, "start")
        deadline = time.monotonic() + 20
        for port in (self.plain, self.starttls):
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as probe:
                        greeting = probe.recv(512)
                        probe.sendall(b"QUIT\r\n")
                        if not greeting.startswith(b"220 "):
                            raise Failed("Postfix greeted with %r" % greeting)
                        break
                except ConnectionRefusedError:
                    if time.monotonic() > deadline:
                        raise Failed("Postfix did not listen on port %d\n%s" % (port, self.log()))
                    time.sleep(0.1)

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

    def delivered(self):
        """The files of the mails delivered so far (one Maildir for the domain)."""
        folder = os.path.join(self.root, "mail", "mailbox", "new")
        if not os.path.isdir(folder):
            return []
        return sorted(os.path.join(folder, name) for name in os.listdir(folder))


def read_logins(path):
    logins = {}
    with open(path, "rb") as source:
        for line in source.read().splitlines():
            if b":" in line:
                user, password = line.split(b":", 1)
                logins[user.decode()] = password
    return logins


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--logins", required=True, help="file of user:password lines")
    parser.add_argument("--discard", action="store_true", help="discard mail once queued")
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        print("SKIP " + reason, flush=True)
        return 77
    # A termination ends the instance as the end of our input does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    folder = tempfile.mkdtemp(prefix="farnpost-submission-")
    os.chmod(folder, 0o755)  # Postfix's daemons pass through it
    postfix = SubmissionPostfix(os.path.join(folder, "postfix"), args.cert, args.key,
                                read_logins(args.logins), args.discard)
    try:
        postfix.start()
        print("PORTS %d %d %d" % (postfix.implicit, postfix.starttls, postfix.plain), flush=True)
        sys.stdin.read()  # until the parent closes our input
    finally:
        postfix.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
