#!/usr/bin/env python3
"""Honest latencies of qel-registry alone and beside each admission attack; see registry_admission.sh.

Run by bench/registry_admission.sh, which prepares a template data directory (an administrator token
with the admin, publish and read scopes, and a 16 MiB release "big" 1.0.0 to download). Every
scenario copies the template, starts its own registry (under its descriptor limit), measures the
honest client alone, starts the attack in a child process (so that the attack's own work cannot
delay the honest client's event loop), measures the honest client again beside it, and stops both.

Honest client: publishes of a 5 MB release at 500 KB/s from 127.0.0.1 with the valid token (sent as
curl does: "Expect: 100-continue", and the body after 1 s without an answer), and GET
/api/v1/health requests from 127.0.0.2, started at fixed times whatever came of the earlier ones.
Attackers use 127.0.0.10 and up. Every request and every attack ends by the cut.
"""

import argparse
import asyncio
import collections
import io
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time

HOST = "127.0.0.1"
PUBLISH_ADDRESS = "127.0.0.1"
HEALTH_ADDRESS = "127.0.0.2"
FIRST_ATTACK_ADDRESS = 10
BODY_LIMIT = 32 * 1024 * 1024  # the registry's largest accepted body
LIMIT_1024 = 1024

# The honest client: PUBLISHES publishes started PUBLISH_SPACING s apart, HEALTH_REQUESTS health
# requests started HEALTH_SPACING s apart.
PUBLISHES = 3
PUBLISH_SPACING = 2.0
PUBLISH_BYTES = 5_000_000
PUBLISH_RATE = 500_000  # bytes per second
PUBLISH_TICK = 0.1
CONTINUE_WAIT = 1.0  # as curl waits for "100 Continue" before sending anyway
HEALTH_REQUESTS = 40
HEALTH_SPACING = 0.25


def attack_address(index):
    return f"127.0.0.{FIRST_ATTACK_ADDRESS + index}"


def raise_descriptor_limit():
    # Hundreds of attacking sockets at once: take the whole hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- Sockets ----------------------------------------------------------------------------------------


async def connect(port, address, rcvbuf=None, sndbuf=None):
    """A non-blocking socket from `address` to the registry; small buffers make a slow peer real."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if sndbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        sock.bind((address, 0))
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, (HOST, port))
    except BaseException:
        sock.close()
        raise
    return sock


def request_head(method, path, headers=(), length=None):
    lines = [f"{method} {path} HTTP/1.1", "Host: bench"]
    lines += list(headers)
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


FINAL_STATUS = re.compile(rb"HTTP/1\.1 ([2-5]\d\d) ")


def final_status(received):
    """The status of the first non-interim answer in `received`, or None while none is complete."""
    rest = received
    while True:
        head_end = rest.find(b"\r\n\r\n")
        if head_end < 0:
            return None
        head, rest = rest[:head_end], rest[head_end + 4 :]
        if head.startswith(b"HTTP/1.1 1"):
            continue
        match = FINAL_STATUS.match(head)
        return int(match.group(1)) if match else 0


async def read_to_end(sock, received):
    """Reads until the registry closes (it answers one request per connection)."""
    loop = asyncio.get_running_loop()
    while chunk := await loop.sock_recv(sock, 1 << 16):
        received.extend(chunk)


class Outcome:
    """How one honest request ended: its seconds and a failure word (None when it was answered as expected)."""

    def __init__(self, seconds, failure=None, cut=False):
        self.seconds = seconds
        self.failure = failure
        self.cut = cut  # no answer in time: the seconds are a lower bound


async def timed_request(run, expected, cut):
    """Runs `run(received)` within `cut` seconds and says how it ended."""
    start = time.perf_counter()
    received = bytearray()
    failure = None
    try:
        await asyncio.wait_for(run(received), cut)
    except asyncio.TimeoutError:
        failure = f"no answer in {cut:.0f} s"
    except (ConnectionResetError, BrokenPipeError):
        failure = "reset"
    except OSError as error:
        failure = f"error {error.errno}"
    seconds = time.perf_counter() - start
    status = final_status(bytes(received))
    if status is not None and (failure is None or failure == "reset"):
        # An answer that came before a reset is what the client sees.
        failure = None if status == expected else f"status {status}"
    elif failure is None:
        failure = "closed without answer"
    return Outcome(seconds, failure, cut=failure is not None and failure.startswith("no answer"))


# --- The honest client ------------------------------------------------------------------------------


def release_archive(marker):
    """A tar of PUBLISH_BYTES of random data and a marker, so that every publish is new content."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data in (("pkg/data.bin", os.urandom(PUBLISH_BYTES - 4096)), ("pkg/run.txt", marker.encode())):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


async def publish(port, token, version, body, received):
    loop = asyncio.get_running_loop()
    sock = await connect(port, PUBLISH_ADDRESS)
    reader = None
    try:
        headers = (f"Authorization: Bearer {token}", "Expect: 100-continue")
        await loop.sock_sendall(sock, request_head("PUT", f"/api/v1/packages/bench/{version}", headers, len(body)))
        reader = asyncio.ensure_future(read_to_end(sock, received))
        await first_bytes(reader, received, CONTINUE_WAIT)
        start = time.perf_counter()
        chunk = int(PUBLISH_RATE * PUBLISH_TICK)
        try:
            for index, offset in enumerate(range(0, len(body), chunk)):
                if reader.done() or final_status(bytes(received)) is not None:
                    break  # answered before the whole body: the rest is not wanted
                await asyncio.sleep(max(0.0, start + index * PUBLISH_TICK - time.perf_counter()))
                await loop.sock_sendall(sock, body[offset : offset + chunk])
        except (ConnectionResetError, BrokenPipeError):
            await asyncio.wait({reader}, timeout=1.0)  # an answer sent before the close still counts
            raise
        await reader
    finally:
        cancel(reader)
        sock.close()


async def first_bytes(reader, received, seconds):
    """Waits until `reader` has put something into `received` or ended, at most `seconds`."""
    give_up = time.perf_counter() + seconds
    while not received and not reader.done() and time.perf_counter() < give_up:
        await asyncio.wait({reader}, timeout=0.01)


def cancel(task):
    """Stops a reading task that its request no longer waits for (its exception, if any, is moot)."""
    if task is None:
        return
    if task.done():
        if not task.cancelled():
            task.exception()
    else:
        task.cancel()


async def health(port, received):
    loop = asyncio.get_running_loop()
    sock = await connect(port, HEALTH_ADDRESS)
    try:
        await loop.sock_sendall(sock, request_head("GET", "/api/v1/health"))
        await read_to_end(sock, received)
    finally:
        sock.close()


async def started_at(delay, coroutine_factory):
    await asyncio.sleep(delay)
    return await coroutine_factory()


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


async def sample_peak_rss(pid, peak, stop):
    while not stop.is_set():
        peak[0] = max(peak[0], rss_mib(pid))
        try:
            await asyncio.wait_for(stop.wait(), 0.1)
        except asyncio.TimeoutError:
            pass


async def measure_honest(server, token, phase, cut):
    """The honest publishes and health requests at once; their outcomes and the registry's peak VmRSS."""
    port = server.port
    bodies = [release_archive(f"{phase} {n}") for n in range(PUBLISHES)]
    publishes = [
        started_at(
            n * PUBLISH_SPACING,
            lambda n=n: timed_request(lambda r: publish(port, token, f"1.{phase}.{n}", bodies[n], r), 201, cut),
        )
        for n in range(PUBLISHES)
    ]
    healths = [
        started_at(n * HEALTH_SPACING, lambda: timed_request(lambda r: health(port, r), 200, cut))
        for n in range(HEALTH_REQUESTS)
    ]
    peak, stop = [rss_mib(server.pid)], asyncio.Event()
    sampler = asyncio.ensure_future(sample_peak_rss(server.pid, peak, stop))
    outcomes = await asyncio.gather(*publishes, *healths)
    stop.set()
    await sampler
    return {"publish": outcomes[:PUBLISHES], "health": outcomes[PUBLISHES:], "rss": peak[0]}


# --- The registry -----------------------------------------------------------------------------------


class Registry:
    """One registry on a copy of the template data directory, under a descriptor limit (None: as given)."""

    def __init__(self, binary, template, work, name, limit):
        self.data = os.path.join(work, name)
        shutil.copytree(template, self.data)
        self.log = open(self.data + ".out", "w+")

        def limited():
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        env = dict(os.environ, QEL_REGISTRY_ADMIN_PASSWORD="bench-password")
        self.process = subprocess.Popen(
            [binary, "--data-dir", self.data, "--port", "0"],
            stdout=self.log, stderr=subprocess.STDOUT, env=env, preexec_fn=limited,
        )
        self.pid = self.process.pid
        self.port = self.await_port()

    def await_port(self):
        for _ in range(100):
            self.log.seek(0)
            match = re.search(r"qel-registry listening on http://[^:]*:(\d+) ", self.log.read())
            if match:
                return int(match.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.log.seek(0)
        raise SystemExit(f"qel-registry did not start: {self.log.read()}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.data, ignore_errors=True)


def call(port, token, method, path, body=b""):
    """One blocking request with the token, read whole: (status, body)."""
    with socket.create_connection((HOST, port), timeout=600) as sock:
        headers = (f"Authorization: Bearer {token}",)
        sock.sendall(request_head(method, path, headers, len(body)) + body)
        chunks = []
        while chunk := sock.recv(1 << 20):
            chunks.append(chunk)
    head, _, payload = b"".join(chunks).partition(b"\r\n\r\n")
    return int(head.split()[1]), payload


def fill_queue(port, token, keys):
    batch = 250_000  # about 17 MB of body, inside the body limit
    for first in range(0, keys, batch):
        count = min(batch, keys - first)
        body = json.dumps({"action_keys": [f"{first + i:064x}" for i in range(count)]}).encode()
        status, payload = call(port, token, "POST", "/api/v1/queue", body)
        if status != 200:
            raise SystemExit(f"enqueue answered {status}: {payload[:200]!r}")


# --- The attacks (run in a child process) -----------------------------------------------------------


class Attack:
    """What every attack shares: its settings, the registry's port, the stop signal and a tally."""

    def __init__(self, options):
        self.options = options
        self.port = options.port
        self.token = options.token
        self.stop = asyncio.Event()
        self.tally = collections.Counter()

    def note(self, what):
        self.tally[what] += 1

    async def until_stopped(self, coroutine):
        """Runs `coroutine` until the attack stops; what it held is closed by the caller's finally."""
        task = asyncio.ensure_future(coroutine)
        stopper = asyncio.ensure_future(self.stop.wait())
        await asyncio.wait({task, stopper}, return_when=asyncio.FIRST_COMPLETED)
        stopper.cancel()
        if not task.done():
            task.cancel()
            self.note("still held at the end")
        try:
            await task
        except asyncio.CancelledError:
            pass
        except (ConnectionResetError, BrokenPipeError):
            self.note("reset")
        except OSError as error:
            self.note(f"error {error.errno}")


async def answer_of(attack, sock, received):
    """Reads the final answer's status into the tally; interim answers are skipped."""
    await read_to_end(sock, received)
    status = final_status(bytes(received))
    attack.note(f"answered {status}" if status is not None else "closed without answer")


async def paced_upload(attack, address, credentials, serial):
    """A 32 MiB upload that asks for "100 Continue", then keeps just ahead of its deadline."""
    loop = asyncio.get_running_loop()
    options = attack.options
    connected = time.perf_counter()
    sock = await connect(attack.port, address, sndbuf=65536)
    cleanup = []
    try:
        path = f"/api/v1/packages/bench/9.{serial}.0"
        await loop.sock_sendall(sock, request_head("PUT", path, (credentials, "Expect: 100-continue"), BODY_LIMIT))
        head_sent = time.perf_counter()
        received = bytearray()
        reader = asyncio.ensure_future(answer_of(attack, sock, received))
        cleanup.append(reader)
        while not reader.done() and not received.startswith(b"HTTP/1.1 100 "):
            await asyncio.wait({reader}, timeout=0.05)
        if reader.done():
            return await reader
        attack.note("granted (100 Continue)")
        granted = time.perf_counter()
        # The deadline runs from the slot (about when the head went out) and stops while the body
        # waits for memory; the body is sent at `pace` times the rate that meets it.
        seconds_left = options.deadline - (head_sent - connected)
        rate = options.pace * BODY_LIMIT / seconds_left
        chunk = bytes(65536)
        for offset in range(0, BODY_LIMIT, len(chunk)):
            if reader.done():
                break
            await asyncio.sleep(max(0.0, granted + offset / rate - time.perf_counter()))
            await loop.sock_sendall(sock, chunk[: BODY_LIMIT - offset])
        await reader
    finally:
        for task in cleanup:
            cancel(task)
        sock.close()


async def made_up_credentials(attack, credentials_of):
    addresses, uploads = 4, 8
    tasks = [
        attack.until_stopped(paced_upload(attack, attack_address(a), credentials_of(), a * uploads + u))
        for a in range(addresses)
        for u in range(uploads)
    ]
    return tasks, 1.0


async def attack_bearer(attack):
    return await made_up_credentials(attack, lambda: f"Authorization: Bearer qel_tok_{os.urandom(24).hex()}")


async def attack_cookie(attack):
    return await made_up_credentials(attack, lambda: f"Cookie: qel_session={os.urandom(24).hex()}")


async def junk_upload(attack, address, body, serial):
    """A 32 MiB body of random bytes sent at full speed with the valid token."""
    loop = asyncio.get_running_loop()
    sock = await connect(attack.port, address, sndbuf=262144)
    try:
        headers = (f"Authorization: Bearer {attack.token}",)
        await loop.sock_sendall(sock, request_head("PUT", f"/api/v1/packages/junk/9.{serial}.0", headers, len(body)))
        reader = asyncio.ensure_future(answer_of(attack, sock, bytearray()))
        try:
            view, chunk = memoryview(body), 262144
            for offset in range(0, len(body), chunk):
                if reader.done():
                    break
                await loop.sock_sendall(sock, view[offset : offset + chunk])
            await reader
        finally:
            cancel(reader)
    finally:
        sock.close()


async def attack_junk(attack):
    addresses, uploads = 5, 64
    body = os.urandom(BODY_LIMIT)
    tasks = [
        attack.until_stopped(junk_upload(attack, attack_address(a), body, a * uploads + u))
        for a in range(addresses)
        for u in range(uploads)
    ]
    return tasks, 1.0


async def held_download(attack, address, held):
    """A download that reads one byte of its answer and no more: its slot stays taken."""
    loop = asyncio.get_running_loop()
    sock = await connect(attack.port, address, rcvbuf=4096)
    try:
        await loop.sock_sendall(sock, request_head("GET", "/api/v1/packages/big/1.0.0/download"))
        if await loop.sock_recv(sock, 1):
            attack.note("download held")
        held.release()
        await attack.stop.wait()
    finally:
        sock.close()


async def health_by(attack, address):
    """One health request of the attacker's, waiting for its answer."""
    sock = await connect(attack.port, address)
    try:
        await asyncio.get_running_loop().sock_sendall(sock, request_head("GET", "/api/v1/health"))
        await answer_of(attack, sock, bytearray())
    finally:
        sock.close()


async def prompt_requests(attack, address):
    """Health requests one after another on new connections: a refused one is at once replaced."""
    while not attack.stop.is_set():
        await health_by(attack, address)


async def attack_way_in(attack):
    address, downloads, waiters = attack_address(0), 64, attack.options.waiters
    held = asyncio.Semaphore(0)
    tasks = [
        asyncio.ensure_future(attack.until_stopped(held_download(attack, address, held))) for _ in range(downloads)
    ]
    for _ in range(downloads):
        await asyncio.wait_for(held.acquire(), 30)
    tasks += [attack.until_stopped(prompt_requests(attack, address)) for _ in range(waiters)]
    return tasks, 1.0


async def slow_reader(attack, address):
    """Downloads read at about 9 KB/s, a new one whenever one ends (after the "Retry-After" of a refusal)."""
    loop = asyncio.get_running_loop()
    while not attack.stop.is_set():
        sock = await connect(attack.port, address, rcvbuf=16384)
        received = bytearray()
        try:
            await loop.sock_sendall(sock, request_head("GET", "/api/v1/packages/big/1.0.0/download"))
            while True:
                second = time.perf_counter()
                chunk = await read_at_most(sock, 9000)
                if not received:
                    received.extend(chunk)
                if len(chunk) < 9000:
                    break  # the answer ended
                await asyncio.sleep(max(0.0, second + 1.0 - time.perf_counter()))
        finally:
            sock.close()
        status = final_status(bytes(received))
        attack.note(f"download answered {status} and ended" if status else "download closed without answer")
        if status != 200:
            await asyncio.sleep(1.0)


async def read_at_most(sock, size):
    """Up to `size` bytes, fewer only at the end of the answer."""
    loop, data = asyncio.get_running_loop(), bytearray()
    while len(data) < size and (chunk := await loop.sock_recv(sock, size - len(data))):
        data.extend(chunk)
    return bytes(data)


async def attack_readers(attack):
    addresses, readers = 16, 64
    tasks = [
        attack.until_stopped(slow_reader(attack, attack_address(a))) for a in range(addresses) for _ in range(readers)
    ]
    return tasks, 2.0


async def attack_listings(attack):
    """Listings never read, each after a lease, so that every one is of another queue."""
    loop = asyncio.get_running_loop()
    address, listings = attack_address(0), 20
    held = []
    for _ in range(listings):
        sock = await connect(attack.port, address)
        body = b'{"lease_seconds":3600}'
        headers = (f"Authorization: Bearer {attack.token}",)
        await loop.sock_sendall(sock, request_head("POST", "/api/v1/queue/lease", headers, len(body)) + body)
        received = bytearray()
        await answer_of(attack, sock, received)
        sock.close()
        listing = await connect(attack.port, address, rcvbuf=4096)
        await loop.sock_sendall(listing, request_head("GET", "/api/v1/queue", headers))
        held.append(listing)

    async def hold(sock):
        try:
            await attack.stop.wait()
        finally:
            sock.close()

    return [attack.until_stopped(hold(sock)) for sock in held], 1.0


async def bursts(attack, address, size):
    """Bursts of `size` prompt requests at once, the next when the last one is answered."""
    while not attack.stop.is_set():
        attack.note("burst")
        await asyncio.gather(*(attack.until_stopped(health_by(attack, address)) for _ in range(size)))


async def attack_burst(attack):
    return [bursts(attack, attack_address(0), attack.options.burst)], 0.2


ATTACKS = {
    "bearer": attack_bearer,
    "cookie": attack_cookie,
    "junk": attack_junk,
    "way-in": attack_way_in,
    "readers": attack_readers,
    "listings": attack_listings,
    "burst": attack_burst,
}


async def run_attack(options):
    """The child's side: sets the attack up, says "ready", keeps it up until told to stop, tallies."""
    attack = Attack(options)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, attack.stop.set)
    loop.call_later(options.seconds, attack.stop.set)
    tasks, settle = await ATTACKS[options.attack](attack)
    running = [asyncio.ensure_future(task) for task in tasks]
    await asyncio.sleep(settle)
    print("ready", flush=True)
    await attack.stop.wait()
    await asyncio.wait_for(asyncio.gather(*running, return_exceptions=True), 30)
    print(json.dumps(dict(attack.tally)), flush=True)


# --- The scenarios and the table --------------------------------------------------------------------


class Scenario:
    def __init__(self, name, limit, what, setup=None, attack=None):
        self.name, self.limit, self.what, self.setup = name, limit, what, setup
        self.attack = attack or name  # the attack it runs, when another scenario's under another limit


SCENARIOS = [
    Scenario("bearer", None, "4 addresses x 8 uploads of 32 MiB, made-up bearer token, paced to the deadline"),
    Scenario("cookie", None, "4 addresses x 8 uploads of 32 MiB, invented session cookie, paced to the deadline"),
    Scenario("junk", LIMIT_1024, "5 addresses x 64 uploads of 32 MiB of junk at full speed, valid token"),
    Scenario("way-in", LIMIT_1024, "1 address: 64 unread downloads, prompt requests filling the waiting places"),
    Scenario("readers", LIMIT_1024, "16 addresses x 64 downloads read at 9 KB/s"),
    Scenario("readers-wide", None, "16 addresses x 64 downloads read at 9 KB/s", attack="readers"),
    Scenario("listings", None, "20 unread queue listings, a lease before each", setup="queue"),
    Scenario("burst", LIMIT_1024, "bursts of prompt health requests from one address, one after another"),
]


def start_attack(options, scenario, port, token):
    """The attack's child process, once it says it is ready (or None with why not)."""
    command = [
        sys.executable, os.path.abspath(__file__), "--attack", scenario.attack, "--port", str(port), "--token", token,
        "--deadline", str(options.deadline), "--pace", str(options.pace), "--waiters", str(options.waiters),
        "--burst", str(options.burst), "--seconds", str(options.cut + 60),
    ]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline().strip()
    if line != "ready":
        child.kill()
        child.wait()
        return None, f"attack did not start: {line!r}"
    return child, None


def stop_attack(child):
    child.send_signal(signal.SIGTERM)
    try:
        out, _ = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        out, _ = child.communicate()
        return "attack did not stop within 60 s"
    lines = out.strip().splitlines()
    if not lines:
        return "attack reported nothing"
    tally = json.loads(lines[-1])
    return ", ".join(f"{count} {what}" for what, count in sorted(tally.items(), key=lambda item: -item[1]))


def run_scenario(options, scenario):
    registry = Registry(options.binary, options.template, options.work, scenario.name, scenario.limit)
    try:
        if scenario.setup == "queue":
            fill_queue(registry.port, options.token, options.keys)
        alone = asyncio.run(measure_honest(registry, options.token, 1, options.cut))
        child, trouble = start_attack(options, scenario, registry.port, options.token)
        attacked = None
        if child:
            attacked = asyncio.run(measure_honest(registry, options.token, 2, options.cut))
            trouble = stop_attack(child)
        return alone, attacked, trouble
    finally:
        registry.stop()


def duration(outcome):
    seconds = outcome.seconds
    text = f"{seconds * 1000:.0f} ms" if seconds < 1 else f"{seconds:.1f} s"
    return (">" if outcome.cut else "") + text


def summary(outcomes):
    """The median (the lower one of an even count) and the worst request, over every request (a failed
    one counts with the time it took to fail)."""
    ranked = sorted(outcomes, key=lambda outcome: outcome.seconds)
    return ranked[(len(ranked) - 1) // 2], ranked[-1]


def failures(outcomes):
    counts = collections.Counter(outcome.failure for outcome in outcomes if outcome.failure)
    return ", ".join(f"{count} {what}" for what, count in counts.items()) or "none"


def ratio(attacked, alone):
    if alone.seconds <= 0:
        return "-"
    value = attacked.seconds / alone.seconds
    return (">" if attacked.cut else "") + (f"{value:.1f}" if value < 100 else f"{value:.0f}")


def print_table(options, results):
    print(f"Honest requests alone and beside each attack (each request cut at {options.cut:.0f} s, \">\" marks a "
          f"cut one; ratio = attacked / alone; median and worst over every request, a failed one counted when it "
          f"failed)")
    columns = "{:<12} {:<8} {:<16} {:>17} {:>19} {:>13}  {:>13}  {}"
    print(columns.format("scenario", "limit", "honest request", "alone med/worst", "attacked med/worst",
                         "ratio m/w", "VmRSS MiB", "failed (alone; attacked)"))
    notes = []
    for scenario, (alone, attacked, trouble) in results:
        limit = str(scenario.limit) if scenario.limit else "default"
        labels = {"publish": f"publish 5 MB x{PUBLISHES}", "health": f"health x{HEALTH_REQUESTS}"}
        for kind, label in labels.items():
            a_median, a_worst = summary(alone[kind])
            if attacked:
                b_median, b_worst = summary(attacked[kind])
                attacked_cell = f"{duration(b_median)} / {duration(b_worst)}"
                ratios = f"{ratio(b_median, a_median)} / {ratio(b_worst, a_worst)}"
                rss = f"{alone['rss']:.0f} / {attacked['rss']:.0f}"
                failed = f"{failures(alone[kind])}; {failures(attacked[kind])}"
            else:
                attacked_cell, ratios, rss, failed = "-", "-", f"{alone['rss']:.0f} / -", failures(alone[kind])
            print(columns.format(scenario.name if kind == "publish" else "", limit if kind == "publish" else "",
                                 label, f"{duration(a_median)} / {duration(a_worst)}", attacked_cell, ratios, rss,
                                 failed))
        notes.append(f"  {scenario.name}: {scenario.what}; attack's own requests: {trouble}")
    print("Attacks (from 127.0.0.10 on; the honest publishes come from 127.0.0.1, the health requests from 127.0.0.2):")
    print("\n".join(notes))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenarios", nargs="*", help="scenarios to run (default: all)")
    parser.add_argument("--binary", help="the qel-registry program")
    parser.add_argument("--template", help="the prepared data directory")
    parser.add_argument("--work", help="a directory for the scenarios' data")
    parser.add_argument("--token", help="the administrator token in the template")
    parser.add_argument("--cut", type=float, default=100.0, help="seconds after which an honest request is cut")
    parser.add_argument("--deadline", type=float, default=30.0,
                        help="seconds a 32 MiB body may take from its slot (the paced uploads aim at this)")
    parser.add_argument("--pace", type=float, default=1.03,
                        help="paced uploads send this times the rate their deadline needs")
    parser.add_argument("--keys", type=int, default=200_000, help="queue keys in the listings scenario")
    parser.add_argument("--waiters", type=int, default=400, help="prompt requests kept waiting in the way-in scenario")
    parser.add_argument("--burst", type=int, default=1000, help="requests in one burst")
    parser.add_argument("--attack", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, help=argparse.SUPPRESS)
    return parser.parse_args()


def main():
    options = parse_arguments()
    raise_descriptor_limit()
    if options.attack:
        asyncio.run(run_attack(options))
        return
    known = {scenario.name: scenario for scenario in SCENARIOS}
    unknown = [name for name in options.scenarios if name not in known]
    if unknown:
        raise SystemExit(f"unknown scenario {', '.join(unknown)}; known: {', '.join(known)}")
    chosen = [known[name] for name in options.scenarios] or SCENARIOS
    results = []
    for scenario in chosen:
        started = time.perf_counter()
        results.append((scenario, run_scenario(options, scenario)))
        print(f"{scenario.name}: done in {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
    print_table(options, results)


if __name__ == "__main__":
    main()
