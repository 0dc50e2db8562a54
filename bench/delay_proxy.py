#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that behaves like a link with a round-trip time, for the latency
benchmark (the kernel's netem may be missing). A new connection becomes usable one round trip
after it is accepted (the handshake), and every chunk is delivered half a round trip after it
arrived, in each direction; chunks keep their order and nothing else limits the throughput.

usage: delay_proxy.py <listen-port> <target-port> <rtt-ms>
Prints "connections <n>" to standard error for every tenth connection and on SIGTERM."""
import asyncio
import signal
import sys
import time

listen_port, target_port, rtt = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000.0
connections = 0


async def pipe(reader, writer):
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            queue.put_nowait((time.monotonic() + rtt / 2, data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((time.monotonic() + rtt / 2, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def accept(client_reader, client_writer):
    global connections
    connections += 1
    if connections % 10 == 0:
        print(f"connections {connections}", file=sys.stderr, flush=True)
    await asyncio.sleep(rtt)
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer))


async def main():
    server = await asyncio.start_server(accept, "127.0.0.1", listen_port)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()
    print(f"connections {connections}", file=sys.stderr, flush=True)


asyncio.run(main())
