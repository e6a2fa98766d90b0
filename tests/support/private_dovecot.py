#!/usr/bin/python3
"""A private Dovecot IMAP server on loopback, for the copies in the Sent folder.

Everything lives in one temporary folder: configuration, runtime sockets,
state, the log and the Maildirs. Two listeners on free loopback ports:

  implicit   TLS from the first byte (as port 993)
  starttls   STARTTLS, required before a login (as port 143)

Logins come from a file of "user:password" lines (never an argument) and are
checked against a passwd-file of the instance. Messages are kept with their
CR LF line ends, so a stored file holds exactly the bytes a client appended.
No system configuration is read or touched.

As a program: prints "PORTS <implicit> <starttls>" and "MAIL <folder>" (the
folder that holds one Maildir per user, each mailbox in ".<name>"), keeps the
server up until its standard input closes or a SIGTERM comes, then stops it
and removes the folder; the server never outlives this script. --sent NAME makes a mailbox NAME that the server marks \\Sent
(RFC 6154) for every user.

Run as root, the server's processes take Dovecot's own users (dovecot,
dovenull); otherwise they run as the caller.
"""
import argparse
import ctypes
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

DOVECOT = "/usr/sbin/dovecot"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(folder, cert, key, implicit, starttls, sent, internal, login, uid, gid):
    special = ""
    if sent:
        special = """
namespace inbox {
  inbox = yes
  mailbox "%s" {
    special_use = \\Sent
    auto = create
  }
}
""" % sent
    return """\
base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/dovecot.log
instance_name = farnpost-test-{implicit}
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login
default_internal_user = {internal}
default_internal_group = {internal_group}
default_login_user = {login}
first_valid_uid = {uid}
mail_location = maildir:{folder}/mail/%u
mail_save_crlf = yes
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {folder}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={folder}/home/%u
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {starttls}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {implicit}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
{special}""".format(folder=folder, cert=cert, key=key, implicit=implicit, starttls=starttls,
                    internal=internal, internal_group=internal, login=login, uid=uid, gid=gid,
                    special=special)


def dies_with(parent):
    """For the server's start: it gets SIGTERM when this script ends, even
    by SIGKILL (as a test that timed out gets it), so that no Dovecot
    outlives its test."""
    def arrange():
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        # The script may have ended before the request was made.
        if os.getppid() != parent:
            os._exit(1)
    return arrange


def await_end():
    """Returns once the input closes or a SIGTERM comes, SIGTERM held from
    then on: a SIGTERM that follows the closed input (as the tests send)
    must not cut the clean-up short."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})

    def read_input():
        sys.stdin.read()
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=read_input, daemon=True).start()
    signal.sigwait({signal.SIGTERM})


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--logins", required=True, help="file of user:password lines")
    parser.add_argument("--sent", default="")
    args = parser.parse_args()

    # A SIGTERM (as the tests' child processes get) stops the server too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    folder = tempfile.mkdtemp(prefix="farnpost-dovecot-")
    server = None
    try:
        # Dovecot's own users must reach the runtime sockets and the mail.
        os.chmod(folder, 0o755)
        if os.geteuid() == 0:
            internal, login = "dovecot", "dovenull"
            owner = pwd.getpwnam("dovecot")
            uid, gid = owner.pw_uid, owner.pw_gid
        else:
            me = pwd.getpwuid(os.geteuid())
            internal = login = me.pw_name
            uid, gid = me.pw_uid, me.pw_gid
        for sub in ("run", "state", "mail", "home"):
            os.mkdir(os.path.join(folder, sub))
        for sub in ("mail", "home"):
            os.chown(os.path.join(folder, sub), uid, gid)
        # The certificate and key, readable by the instance whoever runs it.
        for name, source in (("cert.pem", args.cert), ("key.pem", args.key)):
            shutil.copyfile(source, os.path.join(folder, name))
        with open(args.logins) as logins, open(os.path.join(folder, "passwd"), "w") as passwd:
            for line in logins:
                line = line.rstrip("\n")
                if line:
                    user, _, password = line.partition(":")
                    passwd.write("%s:{PLAIN}%s\n" % (user, password))
        implicit, starttls = free_port(), free_port()
        conf = os.path.join(folder, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(config(folder, os.path.join(folder, "cert.pem"),
                           os.path.join(folder, "key.pem"), implicit, starttls, args.sent,
                           internal, login, uid, gid))
        server = subprocess.Popen([DOVECOT, "-F", "-c", conf], stdin=subprocess.DEVNULL,
                                  start_new_session=True, preexec_fn=dies_with(os.getpid()))
        deadline = time.monotonic() + 20
        while not (listening(implicit) and listening(starttls)):
            if server.poll() is not None or time.monotonic() > deadline:
                log = os.path.join(folder, "dovecot.log")
                sys.stderr.write(open(log).read() if os.path.exists(log) else "no log\n")
                sys.exit(1)
            time.sleep(0.05)
        print("PORTS %d %d" % (implicit, starttls), flush=True)
        print("MAIL %s" % os.path.join(folder, "mail"), flush=True)
        await_end()
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        if server is not None and server.poll() is None:
            os.killpg(server.pid, signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
