#!/usr/bin/python3
"""A capture SMTP server on loopback for tests, benchmarks and the demo.

Every mail it accepts is stored in the given folder as two files: NNNNNN.env
holds the envelope ("HELO <id>", "MAIL <sender>", one "RCPT <recipient>" line
each) and "SIZE <n>", the size of the message data, and NNNNNN.eml the
message data exactly as received, after the server's own dot handling. The
.eml file is renamed into place last, so a reader that sees it sees the whole
mail. The listening port is printed as "PORT <n>" on the
first line of standard output. The server runs until it is terminated or its
standard input is closed.
"""
import argparse
import asyncio
import os
import signal
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


class SinkSMTP(SMTP):
    # Header lines of mails to many recipients are long; accept them.
    line_length_limit = 1 << 24


class SinkHandler:
    def __init__(self, folder, refused, data_reply, discard):
        self.folder = folder
        self.refused = set(refused)
        self.data_reply = data_reply
        self.discard = discard
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.data_reply:
            return self.data_reply
        self.count += 1
        base = os.path.join(self.folder, "%06d" % self.count)
        lines = ["HELO " + (session.host_name or "")]
        lines.append("MAIL " + (envelope.mail_from or ""))
        lines += ["RCPT " + rcpt for rcpt in envelope.rcpt_tos]
        lines.append("SIZE %d" % len(envelope.original_content))
        with open(base + ".env", "w", encoding="utf-8", errors="surrogateescape") as env:
            env.write("\n".join(lines) + "\n")
        content = b"" if self.discard else envelope.original_content
        with open(base + ".tmp", "wb") as eml:
            eml.write(content)
        os.replace(base + ".tmp", base + ".eml")
        return "250 Message accepted"


class SinkController(Controller):
    def __init__(self, handler, size_limit=None, **kwargs):
        super().__init__(handler, **kwargs)
        self.size_limit = size_limit

    def factory(self):
        # A mail over the limit is read to its end and refused with 552.
        return SinkSMTP(self.handler, data_size_limit=self.size_limit, enable_SMTPUTF8=False,
                        decode_data=False, hostname="sink.localhost")


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(handler, port, size_limit=None):
    # A port picked free may be taken by someone else before we bind it: retry.
    for attempt in range(10):
        chosen = port or free_port()
        controller = SinkController(handler, size_limit=size_limit, hostname="127.0.0.1",
                                    port=chosen)
        try:
            controller.start()
            return controller, chosen
        except Exception:
            if port or attempt == 9:
                raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="folder that receives the mails")
    parser.add_argument("--port", type=int, default=0, help="port; 0 picks a free one")
    parser.add_argument("--refuse-rcpt", action="append", default=[],
                        help="recipient address to refuse with 550 (repeatable)")
    parser.add_argument("--data-reply", default="",
                        help="reply to every end of data instead of accepting, e.g. '554 No'")
    parser.add_argument("--discard", action="store_true",
                        help="store envelopes only, not the message data")
    parser.add_argument("--size-limit", type=int, default=0,
                        help="refuse mails larger than this many bytes with 552")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    handler = SinkHandler(args.dir, args.refuse_rcpt, args.data_reply, args.discard)
    controller, port = start(handler, args.port, args.size_limit or None)
    print("PORT %d" % port, flush=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        sys.stdin.read()  # until the parent closes our input
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
