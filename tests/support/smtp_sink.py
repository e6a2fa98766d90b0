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

With --tls-cert and --tls-key it speaks TLS: from the first byte
(--tls-mode implicit) or after STARTTLS, which it then requires before any
mail (--tls-mode starttls). With --logins FILE (lines "user:password"; a file,
so that no password stands in an argument list) it offers PLAIN and LOGIN
over TLS and takes mail only after a login. Then the .env file also holds
"TLS <version>" (or "TLS none") and "AUTH <user>" (or "AUTH none").

For the tests of what a client does when a server says "later" or goes
away, it can be made to answer a recipient with 451 or with 421 and a
closed connection, to refuse every sender, to offer PIPELINING, to hold
back the 354 to a recipient's DATA, to stop reading a recipient's
message text after its 354, or to store a recipient's mail and hold back
the reply to its end of data; each the first N times (ADDR=N). With
--dialogue FILE it appends every MAIL, RCPT, DATA, end of data and login
to FILE as "<connection>\t<verb>\t<argument>\t<reply>", and the .env file
holds "SESSION <connection>": which commands came on which connection.
"""
import argparse
import asyncio
import logging
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


# Long enough that a client waiting for a reply has been cut off before it
# comes: the connection goes first, and the wait with it.
HOLD_SECONDS = 3600


class SinkSMTP(SMTP):
    # Header lines of mails to many recipients are long; accept them.
    line_length_limit = 1 << 24

    def __init__(self, handler, number, **options):
        super().__init__(handler, **options)
        self.sink = handler
        self.number = number
        self.close_after_reply = False

    async def smtp_RCPT(self, arg):
        await super().smtp_RCPT(arg)
        if self.close_after_reply and self.transport is not None:
            # The reply is flushed before the connection closes.
            self.transport.close()

    async def smtp_DATA(self, arg):
        if self.sink.take(self.sink.hold_data, self.envelope.rcpt_tos):
            # The client waits for the go-ahead until it goes away.
            self.sink.record(self, "DATA", "", "")
            await asyncio.sleep(HOLD_SECONDS)
            return
        if not self.sink.stalls(self.envelope.rcpt_tos):
            await super().smtp_DATA(arg)
            return
        # The client is left sending into full buffers: nothing more is read.
        self.transport.pause_reading()
        self.sink.record(self, "DATA", "", "354 End data with <CR><LF>.<CR><LF>")
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        await asyncio.sleep(HOLD_SECONDS)


def times_by_address(entries):
    """ADDR=N entries as {ADDR: N}; a bare ADDR counts once."""
    times = {}
    for entry in entries:
        address, equals, count = entry.rpartition("=")
        if not equals:
            address, count = entry, "1"
        times[address] = times.get(address, 0) + int(count)
    return times


class SinkHandler:
    def __init__(self, folder, args):
        self.implicit = False
        self.folder = folder
        self.refused = set(args.refuse_rcpt)
        self.data_reply = args.data_reply
        self.discard = args.discard
        self.refuse_sender = args.refuse_sender
        self.pipelining = args.pipelining
        self.defer = times_by_address(args.defer_rcpt)
        self.close_on = times_by_address(args.close_on_rcpt)
        self.stall = times_by_address(args.stall_data)
        self.hold_data = times_by_address(args.hold_data)
        self.hold = times_by_address(args.hold_reply)
        self.dialogue = open(args.dialogue, "a", encoding="utf-8",
                             errors="surrogateescape") if args.dialogue else None
        self.count = 0
        self.connections = 0

    def next_connection(self):
        self.connections += 1
        return self.connections

    def record(self, server, verb, argument, reply):
        if self.dialogue:
            self.dialogue.write("%d\t%s\t%s\t%s\n" % (server.number, verb, argument, reply))
            self.dialogue.flush()

    @staticmethod
    def take(times, addresses):
        """True, once less, while an address still has times left."""
        for address in addresses:
            if times.get(address, 0) > 0:
                times[address] -= 1
                return True
        return False

    def stalls(self, addresses):
        return self.take(self.stall, addresses)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        # aiosmtpd reads pipelined commands in order; it just does not say so.
        if self.pipelining:
            responses.insert(len(responses) - 1, "250-PIPELINING")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.refuse_sender:
            reply = "550 5.7.1 Sender refused"
        else:
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            reply = "250 OK"
        self.record(server, "MAIL", address, reply)
        return reply

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            reply = "550 5.1.1 Mailbox unavailable"
        elif self.take(self.defer, [address]):
            reply = "451 4.7.1 Try again later"
        elif self.take(self.close_on, [address]):
            reply = "421 4.3.2 Closing"
            server.close_after_reply = True
        else:
            envelope.rcpt_tos.append(address)
            reply = "250 OK"
        self.record(server, "RCPT", address, reply)
        return reply

    async def handle_DATA(self, server, session, envelope):
        if self.data_reply:
            self.record(server, ".", "", self.data_reply)
            return self.data_reply
        self.count += 1
        base = os.path.join(self.folder, "%06d" % self.count)
        lines = ["HELO " + (session.host_name or "")]
        if self.dialogue:
            lines.append("SESSION %d" % server.number)
        lines.append("MAIL " + (envelope.mail_from or ""))
        lines += ["RCPT " + rcpt for rcpt in envelope.rcpt_tos]
        lines.append("SIZE %d" % len(envelope.original_content))
        if server.tls_context is not None or self.implicit:
            cipher = server.transport.get_extra_info("cipher") if server.transport else None
            lines.append("TLS " + (cipher[1] if cipher else "none"))
            lines.append("AUTH " + (session.auth_data.login.decode("utf-8", "surrogateescape")
                                    if isinstance(session.auth_data, LoginPassword) else "none"))
        with open(base + ".env", "w", encoding="utf-8", errors="surrogateescape") as env:
            env.write("\n".join(lines) + "\n")
        content = b"" if self.discard else envelope.original_content
        with open(base + ".tmp", "wb") as eml:
            eml.write(content)
        os.replace(base + ".tmp", base + ".eml")
        if self.take(self.hold, envelope.rcpt_tos):
            # Stored, but the client hears nothing until it goes away.
            await asyncio.sleep(HOLD_SECONDS)
        self.record(server, ".", "", "250 Message accepted")
        return "250 Message accepted"


class SinkController(Controller):
    def __init__(self, handler, smtp_options, **kwargs):
        self.smtp_options = smtp_options
        super().__init__(handler, **kwargs)

    def factory(self):
        options = dict(data_size_limit=None, enable_SMTPUTF8=False, decode_data=False,
                       hostname="sink.localhost")
        options.update(self.smtp_options)
        return SinkSMTP(self.handler, self.handler.next_connection(), **options)


def read_logins(path):
    logins = {}
    with open(path, "rb") as source:
        for line in source.read().splitlines():
            if b":" in line:
                user, password = line.split(b":", 1)
                logins[user] = password
    return logins


def authenticator(logins, handler):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and
              logins.get(auth_data.login) == auth_data.password)
        user = (auth_data.login.decode("utf-8", "surrogateescape")
                if isinstance(auth_data, LoginPassword) else "")
        handler.record(server, "AUTH", user, "235" if ok else "535")
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return check


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(handler, port, smtp_options, server_tls):
    # A port picked free may be taken by someone else before we bind it: retry.
    for attempt in range(10):
        chosen = port or free_port()
        controller = SinkController(handler, smtp_options, hostname="127.0.0.1", port=chosen,
                                    ssl_context=server_tls)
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
    parser.add_argument("--tls-cert", help="certificate (chain) file for TLS")
    parser.add_argument("--tls-key", help="its private key")
    parser.add_argument("--tls-mode", choices=["implicit", "starttls"], default="starttls")
    parser.add_argument("--logins", help="file of user:password lines; a login is then required")
    parser.add_argument("--defer-rcpt", action="append", default=[], metavar="ADDR=N",
                        help="answer RCPT TO for ADDR with 451 the first N times (repeatable)")
    parser.add_argument("--close-on-rcpt", action="append", default=[], metavar="ADDR=N",
                        help="answer RCPT TO for ADDR with 421 and close, the first N times")
    parser.add_argument("--refuse-sender", action="store_true",
                        help="answer every MAIL FROM with 550")
    parser.add_argument("--hold-data", action="append", default=[], metavar="ADDR=N",
                        help="answer nothing to the DATA for ADDR, the first N times")
    parser.add_argument("--stall-data", action="append", default=[], metavar="ADDR=N",
                        help="after the 354 for ADDR read nothing more, the first N times")
    parser.add_argument("--hold-reply", action="append", default=[], metavar="ADDR=N",
                        help="store the mail to ADDR but hold back its 250, the first N times")
    parser.add_argument("--pipelining", action="store_true",
                        help="offer PIPELINING in the reply to EHLO")
    parser.add_argument("--dialogue", help="file to append the commands and replies to")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    handler = SinkHandler(args.dir, args)
    smtp_options = {}
    if args.size_limit:
        # A mail over the limit is read to its end and refused with 552.
        smtp_options["data_size_limit"] = args.size_limit
    server_tls = None
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_mode == "implicit":
            server_tls = context
            handler.implicit = True
        else:
            smtp_options.update(tls_context=context, require_starttls=True)
    if args.logins:
        # aiosmtpd warns of logins without STARTTLS, not knowing that TLS
        # from the first byte covers them.
        warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
        logging.getLogger("mail.log").setLevel(logging.ERROR)
        # Over TLS from the first byte, the whole session is TLS.
        smtp_options.update(authenticator=authenticator(read_logins(args.logins), handler),
                            auth_required=True, auth_require_tls=server_tls is None)
    controller, port = start(handler, args.port, smtp_options, server_tls)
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
