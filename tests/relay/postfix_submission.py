#!/usr/bin/python3
"""Whole runs of both programs into a private Postfix that takes mail for
submission as a provider does: TLS from the first byte on one port,
STARTTLS required on another, a login checked by Cyrus SASL on both.

The test makes its own PKI (tests/support/make_pki.py) and trusts its CA
through SSL_CERT_FILE; the accounts file (its own XDG_CONFIG_HOME) names the
user, and a password command prints the password. farnpost-batch sends over
TLS from the first byte; the window (the test's run helper, every question
answered OK, closed by SIGTERM at the end) over STARTTLS. Every delivered
mail is read back from its Maildir and compared with the message as
farnpost-batch --preview writes it: byte for byte but for the Date and
Message-ID lines of each mail and the line ends of a Maildir. Postfix must
have taken each mail over TLS with the login, and the password must be in
no log or output of ours.

Exits 77 (skipped) with the reason where Postfix or Cyrus SASL's tools are
missing or we are not root.
"""
import argparse
import email
import email.policy
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_postfix  # noqa: E402

SKIPPED = 77
USER = "ann"
SECRET = "Submission-Marker-93d1"
SENDER = "ann@farnpost.test"
RECIPIENTS = ["bob@farnpost.test", "carol@farnpost.test"]
WAIT_SECONDS = 60


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def write(path, data, mode=0o644):
    with open(path, "wb" if isinstance(data, bytes) else "w") as out:
        out.write(data)
    os.chmod(path, mode)


def normalized(message):
    """A message with its Date, Message-ID and the time in its MIME boundary
    made alike, and with LF line ends."""
    message = message.replace(b"\r\n", b"\n")
    message = re.sub(rb"(?m)^Date: .*$", b"Date: D", message)
    message = re.sub(rb"(?m)^Message-ID: <[^>]*>$", b"Message-ID: <id>", message)
    return re.sub(rb"=54535\d{1,2}:\d\d:\d\d=", b"=54535T=", message)


def without_postfix_lines(stored):
    """The stored mail without the lines Postfix puts on top of it."""
    lines = stored.split(b"\n")
    added = (b"Return-Path:", b"X-Original-To:", b"Delivered-To:", b"Received:")
    while lines and (lines[0].startswith(added) or lines[0][:1] in (b" ", b"\t")):
        lines.pop(0)
    return b"\n".join(lines)


def wait_for(what, condition, postfix):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise CheckFailed("waited %d s for %s\n%s" % (WAIT_SECONDS, what, postfix.log()))


def control_file(folder, port, files):
    lines = ["localhost", str(port), "client.farnpost.test", "Ann Example", SENDER,
             "Figures over TLS"]
    for recipient in RECIPIENTS:
        lines += [recipient] + files
    write(os.path.join(folder, "Farnpost.IN"), "".join(line + "\r\n" for line in lines))


def expected_mails(batch, folder, environment):
    """The messages as the server should store them, from a preview."""
    preview = os.path.join(folder, "preview")
    result = subprocess.run([batch, "--preview", preview, folder], env=environment,
                            capture_output=True, timeout=WAIT_SECONDS)
    check(result.returncode == 0, "the preview failed: %r" % result)
    shutil.copy(os.path.join(folder, "Farnpost.OUT"), os.path.join(folder, "preview.OUT"))
    os.remove(os.path.join(folder, "Farnpost.OUT"))
    mails = []
    for number in range(1, len(RECIPIENTS) + 1):
        with open(os.path.join(preview, "%03d.eml" % number), "rb") as source:
            mails.append(normalized(source.read()))
    shutil.rmtree(preview)
    return mails


def check_run(postfix, folder, expected, before, how):
    wait_for("%d mails delivered" % (before + len(RECIPIENTS)),
             lambda: len(postfix.delivered()) >= before + len(RECIPIENTS), postfix)
    delivered = postfix.delivered()
    check(len(delivered) == before + len(RECIPIENTS), "%d mails delivered" % len(delivered))
    by_recipient = {}
    for path in delivered:
        with open(path, "rb") as source:
            stored = source.read()
        parsed = email.message_from_bytes(stored, policy=email.policy.compat32)
        by_recipient.setdefault(parsed["Delivered-To"], []).append((parsed, stored))
    for recipient, message in zip(RECIPIENTS, expected):
        parsed, stored = by_recipient[recipient][-1]
        received = parsed["Received"]
        check("with ESMTPSA" in received and "(using TLSv1.3" in received,
              "%s (%s): not taken over TLS with a login: %s" % (recipient, how, received))
        check(normalized(without_postfix_lines(stored)) == message,
              "%s (%s): the stored mail differs from the previewed one" % (recipient, how))
    log = postfix.log()
    check(log.count("sasl_method=PLAIN, sasl_username=%s@%s" % (USER, private_postfix.DOMAIN))
          >= 1, "Postfix logged no login:\n" + log)
    with open(os.path.join(folder, "Farnpost.OUT"), "rb") as source:
        run_log = source.read().decode("utf-8", "replace")
    check("certificate of localhost verified" in run_log and
          "Logged in as %s" % USER in run_log and run_log.count(": Success") == len(RECIPIENTS),
          "%s: run log:\n%s" % (how, run_log))
    check(SECRET not in run_log, "the password is in the run log")
    os.remove(os.path.join(folder, "Farnpost.OUT"))


def run(root, batch, window, make_pki):
    pki = os.path.join(root, "pki")
    subprocess.run(["/usr/bin/python3", make_pki, pki], check=True)
    folder = os.path.join(root, "run")
    config = os.path.join(root, "config")
    os.makedirs(os.path.join(config, "farnpost"))
    os.mkdir(folder)
    files = []
    for name, data in (("every-byte.bin", bytes(range(256)) * 40),
                       ("points.txt", b".\r\n..two\r\n.\nlast"),
                       ("large.bin", os.urandom(400 * 1024))):
        files.append(os.path.join(root, name))
        write(files[-1], data)
    secret_file = os.path.join(root, "secret")
    write(secret_file, SECRET + "\n", 0o600)

    postfix = private_postfix.SubmissionPostfix(
        os.path.join(root, "postfix"), os.path.join(pki, "server.pem"),
        os.path.join(pki, "server.key"), {USER: SECRET.encode()})
    environment = dict(os.environ, SSL_CERT_FILE=os.path.join(pki, "ca.pem"),
                       XDG_CONFIG_HOME=config, QT_QPA_PLATFORM="offscreen")
    environment.pop("DBUS_SESSION_BUS_ADDRESS", None)
    try:
        postfix.start()
        accounts = ""
        for port, tls in ((postfix.implicit, "implicit"), (postfix.starttls, "starttls")):
            accounts += ("account %s\nhost localhost\nport %d\ntls %s\nuser %s\n"
                         "password-command cat %s\n\n" % (tls, port, tls, USER, secret_file))
        write(os.path.join(config, "farnpost", "accounts"), accounts, 0o600)

        # farnpost-batch, TLS from the first byte.
        control_file(folder, postfix.implicit, files)
        expected = expected_mails(batch, folder, environment)
        result = subprocess.run([batch, folder], env=environment, capture_output=True,
                                text=True, timeout=WAIT_SECONDS * 2)
        check(result.returncode == 0 and "Sanitizer" not in result.stderr,
              "farnpost-batch exited %d:\n%s%s" % (result.returncode, result.stdout,
                                                   result.stderr))
        check(SECRET not in result.stdout + result.stderr, "the password is in the output")
        check_run(postfix, folder, expected, 0, "farnpost-batch, implicit TLS")

        # The window, STARTTLS.
        control_file(folder, postfix.starttls, files)
        expected = expected_mails(batch, folder, environment)
        helper = subprocess.Popen([window, folder], env=environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        log_path = os.path.join(folder, "Farnpost.OUT")

        def ended():
            try:
                with open(log_path, "rb") as source:
                    text = source.read()
            except OSError:
                return False
            return text.count(b": Success") + text.count(b": Reason: ") >= len(RECIPIENTS)

        try:
            wait_for("the window's run", ended, postfix)
        finally:
            helper.send_signal(signal.SIGTERM)
            output = helper.communicate(timeout=WAIT_SECONDS)[0].decode("utf-8", "replace")
        check(helper.returncode == 0 and "Sanitizer" not in output,
              "the window exited %d:\n%s" % (helper.returncode, output))
        check(SECRET not in output, "the password is in the window's output")
        check_run(postfix, folder, expected, len(RECIPIENTS), "the window, STARTTLS")
    finally:
        postfix.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", required=True, help="the farnpost-batch program")
    parser.add_argument("--window", required=True, help="the window's run helper program")
    parser.add_argument("--pki", required=True, help="tests/support/make_pki.py")
    args = parser.parse_args()

    reason = private_postfix.skip_reason()
    if reason:
        print("Skipped: " + reason)
        return SKIPPED

    root = tempfile.mkdtemp(prefix="farnpost-submission-")
    os.chmod(root, 0o755)  # Postfix's daemons pass through it to their folders
    try:
        run(root, os.path.abspath(args.batch), os.path.abspath(args.window),
            os.path.abspath(args.pki))
    except CheckFailed as failure:
        print("FAILED: %s\n(the folder is kept: %s)" % (failure, root))
        return 1
    shutil.rmtree(root)
    print("Passed: both programs sent over TLS with a login, and Postfix stored what they sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
