#!/usr/bin/python3
"""A TCP proxy on loopback that delays each direction by a fixed time.

The kernel here has no netem: this stands for a distant server. Every piece
read from one side is written to the other DELAY milliseconds after it was
read, in the order read. Each direction holds at most --most-bytes not yet
written; past that it stops reading until the writer catches up, so a fast
sender is slowed down instead of filling memory.

Usage: delay_proxy.py --delay-ms 10 --to PORT
Prints "PORT <n>" (the port it listens on, 127.0.0.1) on the first line of
standard output and runs until its standard input closes.
"""
import argparse
import asyncio
import collections
import sys


class Direction:
    def __init__(self, reader, writer, delay, most_bytes):
        self.reader = reader
        self.writer = writer
        self.delay = delay
        self.most_bytes = most_bytes
        self.pending = collections.deque()
        self.held = 0
        self.changed = asyncio.Event()

    async def read(self):
        loop = asyncio.get_running_loop()
        while True:
            while self.held >= self.most_bytes:
                self.changed.clear()
                await self.changed.wait()
            data = await self.reader.read(65536)
            self.pending.append((loop.time() + self.delay, data))
            self.held += len(data)
            self.changed.set()
            if not data:
                return

    async def write(self):
        loop = asyncio.get_running_loop()
        while True:
            while not self.pending:
                self.changed.clear()
                await self.changed.wait()
            due, data = self.pending[0]
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            self.pending.popleft()
            self.held -= len(data)
            self.changed.set()
            if not data:
                # The peer's end goes on, delayed like the bytes before it.
                if self.writer.can_write_eof():
                    self.writer.write_eof()
                return
            self.writer.write(data)
            await self.writer.drain()


async def serve_one(client_reader, client_writer, port, delay, most_bytes):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        client_writer.close()
        return
    up = Direction(client_reader, server_writer, delay, most_bytes)
    down = Direction(server_reader, client_writer, delay, most_bytes)
    tasks = [asyncio.ensure_future(t) for t in (up.read(), up.write(), down.read(), down.write())]
    try:
        await asyncio.gather(*tasks)
    except (ConnectionError, OSError):
        pass
    finally:
        for task in tasks:
            task.cancel()
        client_writer.close()
        server_writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay-ms", type=float, required=True, help="delay of each direction")
    parser.add_argument("--to", type=int, required=True, help="the server's loopback port")
    parser.add_argument("--most-bytes", type=int, default=4 << 20,
                        help="bytes held per direction before reading stops")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0

    server = await asyncio.start_server(
        lambda r, w: serve_one(r, w, args.to, delay, args.most_bytes), "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    # Runs until standard input closes.
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
