#!/usr/bin/python3
"""Baseline sender for the benchmarks: Python's smtplib, one connection reused.

Loads the mails of a folder in the capture sink's format (NNNNNN.env with
"MAIL <sender>" and "RCPT <recipient>" lines, NNNNNN.eml with the message data
as the server stores it, so without dot-stuffing), then connects to the given
port on 127.0.0.1, says HELO and sends every mail in order with sendmail,
which stuffs the dots again: the bytes on the wire are those the mails were
first sent with. Prints "SECONDS <s>": the time from the connect to the
answer to the last mail's data, before QUIT, as the Farnpost side counts it.
"""
import argparse
import os
import smtplib
import sys
import time


def load(folder):
    mails = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".eml"):
            continue
        base = os.path.join(folder, name[:-4])
        sender, recipients = "", []
        with open(base + ".env", encoding="utf-8", errors="surrogateescape") as env:
            for line in env.read().splitlines():
                if line.startswith("MAIL "):
                    sender = line[5:]
                elif line.startswith("RCPT "):
                    recipients.append(line[5:])
        with open(base + ".eml", "rb") as eml:
            mails.append((sender, recipients, eml.read()))
    return mails


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mails", required=True, help="folder of .env/.eml pairs")
    parser.add_argument("--helo", default="bench.localhost")
    args = parser.parse_args()

    mails = load(args.mails)
    if not mails:
        sys.exit("no mails in " + args.mails)
    start = time.perf_counter()
    client = smtplib.SMTP("127.0.0.1", args.port)
    client.helo(args.helo)
    for sender, recipients, data in mails:
        refused = client.sendmail(sender, recipients, data)
        if refused:
            sys.exit("refused: %r" % refused)
    seconds = time.perf_counter() - start
    client.quit()
    print("SECONDS %.6f" % seconds, flush=True)


if __name__ == "__main__":
    main()
