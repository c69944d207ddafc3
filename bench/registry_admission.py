#!/usr/bin/env python3
"""Honest latencies of qel-registry alone and beside each admission attack; see registry_admission.sh.

Run by bench/registry_admission.sh, which prepares a template data directory (an administrator token
with the admin, publish and read scopes, another worker's token, the attacker's token, of "mallory",
a publisher, with the publish and read scopes, and a 16 MiB release "big" 1.0.0 to download). Every
scenario copies the template, starts its own registry (under its descriptor limit), measures the
honest client alone, starts the attack in a child process (so that the attack's own work cannot
delay the honest client's event loop), measures the honest client again beside it, and stops both.

Honest client: publishes of a 5 MB release at 500 KB/s from 127.0.0.1 with the administrator's token
(sent as curl does: "Expect: 100-continue", and the body after 1 s without an answer), and GET
/api/v1/health requests from 127.0.0.2, started at fixed times whatever came of the earlier ones;
some scenarios add listings of the queue by another worker (127.0.0.3) or downloads (127.0.0.4).
Attackers use 127.0.0.10 and up (127.0.1.x and on beyond the 246th), admin-guesses 127.10.0.1 and up,
the rotating attacks (each connection from an address never used before) 127.100.0.1 and up.
Every request and every attack ends by a cut.
"""

import argparse
import asyncio
import collections
import io
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import threading
import time

HOST = "127.0.0.1"
PUBLISH_ADDRESS = "127.0.0.1"
HEALTH_ADDRESS = "127.0.0.2"
LISTING_ADDRESS = "127.0.0.3"
DOWNLOAD_ADDRESS = "127.0.0.4"
LOGIN_ADDRESS = "127.0.0.5"
# Where the administrator logs in with its device cookie: an address never used before, one for each
# measurement, so that only the cookie proves it.
DEVICE_LOGIN_ADDRESSES = {1: "127.0.0.6", 2: "127.0.0.7"}
FIRST_ATTACK_ADDRESS = 10
BODY_LIMIT = 32 * 1024 * 1024  # the registry's largest accepted body
JSON_BODY_LIMIT = 1 << 20  # the largest body of a route that takes a JSON document
LIMIT_1024 = 1024
# The nearly full disk: a tmpfs of FULL_DISK_SIZE bytes for the data directory, filled before the
# attack until FULL_DISK_FREE bytes are left. Of what is free the registry keeps STORAGE_RESERVE
# from request bodies.
FULL_DISK_SIZE = 320 << 20
FULL_DISK_FREE = 61 << 20
STORAGE_RESERVE = 16 << 20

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
# Added where a scenario attacks them: listings of the queue by another worker, downloads of the
# 16 MiB release.
LISTINGS = 3
LISTING_SPACING = 2.0
DOWNLOADS = 5
DOWNLOAD_SPACING = 2.0
DOWNLOAD_BYTES = 16 * 1024 * 1024
ADMIN_LOGINS = 6
ADMIN_LOGIN_SPACING = 2.0
ADMIN_PASSWORD = "bench-password"
# A user with the reader role, made in the template: its password, and a token of it with the read
# scope alone (passed on to the attacks).
READER_NAME = "reader"
READER_PASSWORD = "reader-password"
# The targets: an attacked publish within this times the median alone, every health request
# answered 200 within HEALTH_TARGET s (HEALTH_TARGET_FULL where the attack holds every slot).
PUBLISH_TARGET = 1.6
# A publish answered 503 `server_busy` (which the README promises where an address holds more than
# its share) is sent again after its Retry-After, as a client honouring it would; it counts as met
# when it is then answered 201 within this many seconds of its first try. The first of the three
# publishes is held to PUBLISH_TARGET all the same.
RETRIED_PUBLISH_TARGET = 40.0
HEALTH_TARGET = 2.0
HEALTH_TARGET_FULL = 5.0
# The administrator's login is a light user's request beside many busy ones: answered 200 within
# the health target too.
LOGIN_TARGET = 2.0


def attack_address(index):
    """The index-th attacking address: 127.0.0.10 to 127.0.0.255, then on through 127.0.1.0 and up."""
    number = FIRST_ATTACK_ADDRESS + index
    return f"127.0.{number >> 8}.{number & 255}"


def slots_of(limit):
    """The registry's connection slots (and waiting places) under a descriptor limit (None: the hard
    limit, which the registry raises its soft one to), as the README gives them."""
    limit = limit or resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return min(32768, max(16, (limit - 128) // 3))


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


class Incomplete(Exception):
    """An answer that ended before its whole body."""


class Outcome:
    """How one honest request ended: its seconds and a failure word (None when it was answered as expected)."""

    def __init__(self, seconds, failure=None, cut=False):
        self.seconds = seconds
        self.failure = failure
        self.cut = cut  # no answer in time: the seconds are a lower bound
        self.busy = 0  # 503 answers before this one, each followed by a retry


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
    except Incomplete as short:
        failure = str(short)
    except OSError as error:
        failure = f"error {error.errno}"
    seconds = time.perf_counter() - start
    status = final_status(bytes(received))
    if failure is not None and failure.startswith("cut at"):
        pass
    elif status is not None and (failure is None or failure == "reset"):
        # An answer that came before a reset is what the client sees.
        failure = None if status == expected else f"status {status}"
    elif failure is None:
        failure = "closed without answer"
    return Outcome(seconds, failure, cut=failure is not None and failure.startswith("no answer"))


async def retried_after_busy(run, expected, cut):
    """`timed_request`, sent again one second (its Retry-After) after each 503, within `cut` seconds
    in all; the outcome's seconds count from the first try."""
    start = time.perf_counter()
    busy = 0
    while True:
        left = cut - (time.perf_counter() - start)
        outcome = await timed_request(run, expected, left)
        if outcome.failure != "status 503" or time.perf_counter() - start + 1.0 >= cut:
            break
        busy += 1
        await asyncio.sleep(1.0)
    outcome.seconds, outcome.busy = time.perf_counter() - start, busy
    return outcome


# --- The honest client ------------------------------------------------------------------------------


def release_archive(marker, size=PUBLISH_BYTES):
    """A tar of about `size` bytes of random data and a marker, so that every publish is new content."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data in (("pkg/data.bin", os.urandom(size - 16384)), ("pkg/run.txt", marker.encode())):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


async def publish(port, token, version, body, received, address=PUBLISH_ADDRESS, rate=PUBLISH_RATE, package="bench"):
    """A publish sent as curl sends it, at `rate` bytes a second (None: as fast as it goes); `body` is
    bytes, or a list of bytes sent one after another."""
    parts = body if isinstance(body, list) else [body]
    length = sum(len(part) for part in parts)
    loop = asyncio.get_running_loop()
    sock = await connect(port, address, sndbuf=None if rate else 262144)
    reader = None
    try:
        headers = (f"Authorization: Bearer {token}", "Expect: 100-continue")
        await loop.sock_sendall(sock, request_head("PUT", f"/api/v1/packages/{package}/{version}", headers, length))
        reader = asyncio.ensure_future(read_to_end(sock, received))
        await first_bytes(reader, received, CONTINUE_WAIT)
        start = time.perf_counter()
        chunk = int(rate * PUBLISH_TICK) if rate else 262144
        pieces = [memoryview(part)[at : at + chunk] for part in parts for at in range(0, len(part), chunk)]
        try:
            for index, piece in enumerate(pieces):
                if reader.done() or final_status(bytes(received)) is not None:
                    break  # answered before the whole body: the rest is not wanted
                if rate:
                    await asyncio.sleep(max(0.0, start + index * PUBLISH_TICK - time.perf_counter()))
                await loop.sock_sendall(sock, piece)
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


async def listing(port, token, received):
    """The queue listing of another worker, read whole."""
    loop = asyncio.get_running_loop()
    sock = await connect(port, LISTING_ADDRESS)
    try:
        await loop.sock_sendall(sock, request_head("GET", "/api/v1/queue", (f"Authorization: Bearer {token}",)))
        await read_to_end(sock, received)
    finally:
        sock.close()


def login_request(username, password):
    body = json.dumps({"username": username, "password": password}).encode()
    return request_head("POST", "/api/v1/auth/login", ("Content-Type: application/json",), len(body)) + body


async def admin_login(port, received, address=LOGIN_ADDRESS, cookie=None):
    """The administrator's login with the right password, from an address of its own (with `cookie`,
    its device cookie)."""
    loop = asyncio.get_running_loop()
    sock = await connect(port, address)
    request = login_request("admin", ADMIN_PASSWORD)
    if cookie:
        request = request.replace(b"\r\n", f"\r\nCookie: {cookie}\r\n".encode(), 1)
    try:
        await loop.sock_sendall(sock, request)
        await read_to_end(sock, received)
    finally:
        sock.close()


async def download(port, received, address=DOWNLOAD_ADDRESS, stray=b""):
    """The 16 MiB release, read whole; `stray` is sent once the answer has begun, as a client that
    pipelines its next request (or sends one byte too many) does."""
    loop = asyncio.get_running_loop()
    sock = await connect(port, address, rcvbuf=65536 if stray else None)
    try:
        await loop.sock_sendall(sock, request_head("GET", "/api/v1/packages/big/1.0.0/download"))
        if stray:
            received.extend(await loop.sock_recv(sock, 1 << 16))
            await loop.sock_sendall(sock, stray)
        reset = None
        try:
            await read_to_end(sock, received)
        except ConnectionResetError as error:
            reset = error
    finally:
        sock.close()
    body = len(received) - received.find(b"\r\n\r\n") - 4
    if final_status(bytes(received)) == 200 and body != DOWNLOAD_BYTES:
        raise Incomplete(f"cut at {body / 1e6:.1f} MB" + (" by a reset" if reset else ""))
    if reset:
        raise reset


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


async def measure_honest(server, options, scenario, phase):
    """The honest publishes and health requests at once (and the scenario's listings or downloads);
    their outcomes and the registry's peak VmRSS."""
    port, token, cut = server.port, options.token, options.cut
    bodies = [release_archive(f"{phase} {n}") for n in range(PUBLISHES)]
    publishes = [
        started_at(
            n * PUBLISH_SPACING,
            lambda n=n: retried_after_busy(lambda r: publish(port, token, f"1.{phase}.{n}", bodies[n], r), 201, cut),
        )
        for n in range(PUBLISHES)
    ]
    healths = [
        started_at(n * HEALTH_SPACING, lambda: timed_request(lambda r: health(port, r), 200, cut))
        for n in range(HEALTH_REQUESTS)
    ]
    kinds = {"publish": publishes, "health": healths}
    if "listing" in scenario.extra:
        kinds["listing"] = [
            started_at(n * LISTING_SPACING,
                       lambda: retried_after_busy(lambda r: listing(port, options.worker_token, r), 200, cut))
            for n in range(LISTINGS)
        ]
    if "download" in scenario.extra:
        kinds["download"] = [
            started_at(n * DOWNLOAD_SPACING, lambda: timed_request(lambda r: download(port, r), 200, cut))
            for n in range(DOWNLOADS)
        ]
    if "admin-login" in scenario.extra:
        kinds["admin-login"] = [
            started_at(n * ADMIN_LOGIN_SPACING, lambda: timed_request(lambda r: admin_login(port, r), 200, cut))
            for n in range(ADMIN_LOGINS)
        ]
    if "admin-device-login" in scenario.extra:
        if not server.device_cookie:
            server.device_cookie = login_cookie(port, "admin", ADMIN_PASSWORD, "qel_device")
        address = DEVICE_LOGIN_ADDRESSES[phase]
        kinds["admin-device-login"] = [
            started_at(n * ADMIN_LOGIN_SPACING, lambda: timed_request(
                lambda r: admin_login(port, r, address, server.device_cookie), 200, cut))
            for n in range(ADMIN_LOGINS)
        ]
    peak, stop = [rss_mib(server.pid)], asyncio.Event()
    sampler = asyncio.ensure_future(sample_peak_rss(server.pid, peak, stop))
    results = {kind: asyncio.gather(*requests) for kind, requests in kinds.items()}
    outcomes = dict(zip(results, await asyncio.gather(*results.values())))
    stop.set()
    await sampler
    outcomes["rss"] = peak[0]
    return outcomes


# --- The registry -----------------------------------------------------------------------------------


class Registry:
    """One registry on a copy of the template data directory, under a descriptor limit (None: as given)."""

    def __init__(self, binary, template, work, name, limit):
        self.data = os.path.join(work, name)
        shutil.copytree(template, self.data)
        self.log = open(os.path.join(work, os.path.basename(name) + ".out"), "w+")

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
        self.device_cookie = None  # the administrator's, once a scenario asks for it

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

    def stop(self, keep=False):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        if not keep:
            shutil.rmtree(self.data, ignore_errors=True)


def call(port, token, method, path, body=b"", headers=None):
    """One blocking request with the token (or the given headers), read whole: (status, head, body)."""
    with socket.create_connection((HOST, port), timeout=600) as sock:
        headers = headers or (f"Authorization: Bearer {token}",)
        sock.sendall(request_head(method, path, headers, len(body)) + body)
        chunks = []
        while chunk := sock.recv(1 << 20):
            chunks.append(chunk)
    head, _, payload = b"".join(chunks).partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(errors="replace"), payload


def login_cookie(port, username, password, name):
    """The cookie `name` that a login of `username` (from 127.0.0.1) sets, as "<name>=<value>"."""
    status, head, payload = call(port, None, "POST", "/api/v1/auth/login",
                                 json.dumps({"username": username, "password": password}).encode(),
                                 ("Content-Type: application/json",))
    cookie = re.search(rf"Set-Cookie: ({name}=[0-9a-f.]+)", head)
    if status != 200 or not cookie:
        raise SystemExit(f"login of {username} answered {status}: {payload[:200]!r}")
    return cookie.group(1)


def session_headers(port, username, password):
    """The cookie and CSRF headers of a new session of `username`."""
    cookie = f"Cookie: {login_cookie(port, username, password, 'qel_session')}"
    _, _, me = call(port, None, "GET", "/api/v1/auth/me", headers=(cookie,))
    return (cookie, f"x-csrf-token: {json.loads(me)['csrf_token']}")


def add_reader(binary, template, work):
    """Adds to the template the user READER_NAME (reader role, READER_PASSWORD); a token of it with
    the read scope alone."""
    registry = Registry(binary, template, work, "template-reader", None)
    try:
        admin = session_headers(registry.port, "admin", ADMIN_PASSWORD)
        user = {"username": READER_NAME, "password": READER_PASSWORD, "role": "reader"}
        status, _, payload = call(registry.port, None, "POST", "/api/v1/users", json.dumps(user).encode(), admin)
        if status not in (200, 201):
            raise SystemExit(f"the reader user: {status} {payload[:200]!r}")
        reader = session_headers(registry.port, READER_NAME, READER_PASSWORD)
        status, _, payload = call(registry.port, None, "POST", "/api/v1/tokens",
                                  json.dumps({"label": "read only", "scopes": ["read"]}).encode(), reader)
        if status not in (200, 201):
            raise SystemExit(f"the reader's token: {status} {payload[:200]!r}")
        token = json.loads(payload)["token"]
    finally:
        registry.stop(keep=True)
    shutil.rmtree(template)
    shutil.move(registry.data, template)
    return token


def fill_queue(port, token, keys):
    batch = 250_000  # about 17 MB of body, inside the body limit
    for first in range(0, keys, batch):
        count = min(batch, keys - first)
        body = json.dumps({"action_keys": [f"{first + i:064x}" for i in range(count)]}).encode()
        status, _, payload = call(port, token, "POST", "/api/v1/queue", body)
        if status != 200:
            raise SystemExit(f"enqueue answered {status}: {payload[:200]!r}")


# --- The attacks (run in a child process) -----------------------------------------------------------


class Attack:
    """What every attack shares: its settings, the registry's port, the stop signal, a tally and the
    checks of what it measures itself (as "ok" or not)."""

    def __init__(self, options):
        self.options = options
        self.port = options.port
        # The attacker's own token (of "mallory", a publisher): where the head knows the caller its
        # account is the unit of fairness, so an attack with the administrator's token would share the
        # honest publishes' unit.
        self.token = options.attack_token
        self.honest_token = options.token
        self.limit = options.limit
        self.stop = asyncio.Event()
        self.tally = collections.Counter()
        self.checks = []
        # Requests the attack measures (uploads that must complete, ...): the attack is not stopped
        # until they end (each by its own cut).
        self.measured = []

    def note(self, what):
        self.tally[what] += 1

    def check(self, what, ok):
        self.checks.append((what, bool(ok)))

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
            return await task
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


async def paced_upload(attack, address, head, what="granted (100 Continue)"):
    """A 32 MiB upload that asks for "100 Continue", then keeps just ahead of its deadline."""
    loop = asyncio.get_running_loop()
    options = attack.options
    connected = time.perf_counter()
    sock = await connect(attack.port, address, sndbuf=65536)
    cleanup = []
    try:
        await loop.sock_sendall(sock, head)
        head_sent = time.perf_counter()
        received = bytearray()
        reader = asyncio.ensure_future(answer_of(attack, sock, received))
        cleanup.append(reader)
        while not reader.done() and not received.startswith(b"HTTP/1.1 100 "):
            await asyncio.wait({reader}, timeout=0.05)
        if reader.done():
            return await reader
        attack.note(what)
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


def paced_uploads(attack, addresses, uploads, head_of):
    """`uploads` paced uploads from each of `addresses` addresses, one after another on each place;
    head_of(serial) is the request head of each."""

    async def one_place(address, place):
        serial = place
        while not attack.stop.is_set():
            await paced_upload(attack, address, head_of(serial))
            serial += addresses * uploads

    return [
        attack.until_stopped(one_place(attack_address(a), a * uploads + u))
        for a in range(addresses)
        for u in range(uploads)
    ], 1.0


def upload_head(method, path, headers=()):
    return request_head(method, path, (*headers, "Expect: 100-continue"), BODY_LIMIT)


async def made_up_credentials(attack, credentials_of):
    return paced_uploads(
        attack, 4, 8, lambda serial: upload_head("PUT", f"/api/v1/packages/bench/9.{serial}.0", (credentials_of(),))
    )


async def attack_bearer(attack):
    return await made_up_credentials(attack, lambda: f"Authorization: Bearer qel_tok_{os.urandom(24).hex()}")


async def attack_cookie(attack):
    return await made_up_credentials(attack, lambda: f"Cookie: qel_session={os.urandom(24).hex()}")


# Routes whose answer needs no caller (or none that a stranger has), asked with a 32 MiB body.
NO_CALLER_ROUTES = [
    ("PUT", "/junk"),
    ("POST", "/api/v1/auth/login"),
    ("PUT", "/api/v1/no-such-route"),
    ("GET", "/api/v1/health"),
    ("OPTIONS", "/api/v1/packages"),
    ("POST", "/api/v1/packages"),
    ("PUT", "/api/v1/packages/no-such-package/owners"),
    ("PUT", "/api/v1/packages/bad%20name/1.0.0"),
    ("PUT", "/api/v1/cas/blobs/not-a-key"),
]


async def attack_anonymous(attack):
    """16 addresses x 30 paced uploads without credentials: a third to PUT /junk, the rest over the
    other routes that need no caller."""

    def head_of(serial):
        method, path = NO_CALLER_ROUTES[0] if serial % 3 == 0 else NO_CALLER_ROUTES[serial % len(NO_CALLER_ROUTES)]
        return upload_head(method, path)

    return paced_uploads(attack, 16, 30, head_of)


def token_pacers(attack, addresses):
    headers = (f"Authorization: Bearer {attack.token}",)
    return paced_uploads(
        attack, addresses, 8, lambda serial: upload_head("PUT", f"/api/v1/packages/pace/9.{serial}.0", headers)
    )


async def attack_token_pacers(attack):
    """4 addresses x 8 paced uploads with the attacker's token."""
    return token_pacers(attack, 4)


async def attack_token_pacers_wide(attack):
    """64 addresses x 8 paced uploads with the attacker's token."""
    return token_pacers(attack, 64)


async def junk_upload(attack, address, body, serial):
    """An upload of `body` (random bytes) to a new release, sent at full speed with the attacker's token."""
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


def archive_of(template, marker, serial):
    """`template` (an archive holding `marker`) as new content, in parts that share its bytes: the
    marker's last digits are `serial`."""
    digits = f"{serial:08d}".encode()
    where = template.index(marker) + len(marker) - len(digits)
    view = memoryview(template)
    return [view[:where], digits, view[where + len(digits) :]]


async def measured_publish(attack, label, address, body, version, rate, cut, token, package, timed=True):
    """One publish that the attack measures: it must be answered 201, however long it takes; its
    outcome goes into the tally (with its seconds when `timed`)."""
    outcome = await timed_request(
        lambda r: publish(attack.port, token, version, body, r, address=address, rate=rate, package=package),
        201, cut)
    seconds = f" in {outcome.seconds:.0f} s" if timed else ""
    attack.note(f"{label}: {outcome.failure or 'answered 201'}{seconds}")
    return outcome


async def attack_slow_uploads(attack):
    """Six uploads at once from six addresses: two honest ones (the administrator's token) of
    --slow-bytes at 0.1 and 0.5 MB/s (measured: each must be answered 201), and four of 32 MiB at full
    speed with the attacker's token, each followed by another until the attack ends."""
    size = attack.options.slow_bytes
    marker = b"slow upload 00000000"
    template = release_archive(marker.decode(), size)
    serials = iter(range(1, 1 << 30))
    for index, rate in enumerate((100_000, 500_000)):
        cut = size / rate * 1.5 + 60
        label = f"{size / 1e6:.0f} MB at {rate / 1e6:.1f} MB/s"
        body = archive_of(template, marker, next(serials))
        attack.measured.append(asyncio.ensure_future(
            measured_publish(attack, label, attack_address(index), body, f"1.{index}.0", rate, cut,
                             attack.honest_token, "honest")))
    attack.check_measured = lambda outcomes: [
        attack.check(f"{size / 1e6:.0f} MB uploads at 0.1 and 0.5 MB/s answered 201",
                     all(not outcome.failure for outcome in outcomes))]

    # One content for every fast upload: stored once, so that they never reach the storage quota.
    fast_body = release_archive("full speed", BODY_LIMIT - 16384)

    async def fast_uploads(address):
        while not attack.stop.is_set():
            serial = next(serials)
            body = fast_body
            outcome = await timed_request(
                lambda r: publish(attack.port, attack.token, f"2.{serial}.0", body, r, address=address, rate=None,
                                  package="fast"), 201, attack.options.cut)
            attack.note(f"full-speed upload: {outcome.failure or 'answered 201'}")

    return [attack.until_stopped(fast_uploads(attack_address(2 + a))) for a in range(4)], 1.0


async def attack_spread(attack):
    """One upload of almost 32 MiB from each of 64 addresses, all at once at full speed with the
    attacker's token (measured: each must be answered 201). They are of one content, stored once, so
    that they stay within the storage quota."""
    body = release_archive("spread", BODY_LIMIT - 16384)
    for index in range(64):
        attack.measured.append(asyncio.ensure_future(measured_publish(
            attack, "32 MiB upload", attack_address(index), body, f"3.{index}.0", None, attack.options.cut + 60,
            attack.token, "spread", timed=False)))

    def check_measured(outcomes):
        answered = sum(not outcome.failure for outcome in outcomes)
        slowest = max(outcome.seconds for outcome in outcomes)
        attack.check(f"{answered} of 64 uploads of 32 MiB answered 201 (the slowest in {slowest:.0f} s)",
                     answered == 64)

    attack.check_measured = check_measured
    return [], 0.5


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
    """One health request of the attacker's, waiting for its answer; its status (None: no answer)."""
    sock = await connect(attack.port, address)
    received = bytearray()
    try:
        await asyncio.get_running_loop().sock_sendall(sock, request_head("GET", "/api/v1/health"))
        await answer_of(attack, sock, received)
    finally:
        sock.close()
    return final_status(bytes(received))


async def prompt_requests(attack, address):
    """Health requests one after another on new connections: a refused one is at once replaced."""
    while not attack.stop.is_set():
        await health_by(attack, address)


async def attack_way_in(attack):
    address, downloads = attack_address(0), 64
    waiters = attack.options.waiters or slots_of(attack.limit) + 100
    attack.tally["prompt requests kept waiting"] = waiters
    held = asyncio.Semaphore(0)
    tasks = [
        asyncio.ensure_future(attack.until_stopped(held_download(attack, address, held))) for _ in range(downloads)
    ]
    for _ in range(downloads):
        await asyncio.wait_for(held.acquire(), 30)
    tasks += [attack.until_stopped(prompt_requests(attack, address)) for _ in range(waiters)]
    return tasks, 1.0


async def silent_connection(attack, address):
    """A connection that sends nothing and stays open until the registry closes it."""
    loop = asyncio.get_running_loop()
    try:
        sock = await asyncio.wait_for(connect(attack.port, address), 30)
    except asyncio.TimeoutError:
        attack.note("connect timed out")
        return
    try:
        attack.note("connected")
        if await loop.sock_recv(sock, 4096):
            attack.note("answered")
        else:
            attack.note("closed by the registry")
    finally:
        sock.close()


async def attack_flood(attack):
    """One address opening connections that send nothing: its first 64 one every 0.1 s, then 100 a
    second (at most 8,000 open at once); the honest requests begin once it has gone on long enough to
    fill the waiting places (20 s at limit 1024, 80 s at the default)."""
    address = attack_address(0)

    async def flood():
        open_ = set()
        began = time.perf_counter()
        try:
            for index in range(1 << 30):
                if attack.stop.is_set():
                    break
                due = began + (index * 0.1 if index < 64 else 6.4 + (index - 64) / 100)
                await asyncio.sleep(max(0.0, due - time.perf_counter()))
                if len(open_) >= 8000:
                    attack.note("not opened: 8000 open")
                    continue
                task = asyncio.ensure_future(silent_connection(attack, address))
                open_.add(task)
                task.add_done_callback(open_.discard)
        finally:
            for task in list(open_):
                task.cancel()
            await asyncio.gather(*open_, return_exceptions=True)

    tasks = [attack.until_stopped(flood())]
    return tasks, 20.0 if attack.limit == LIMIT_1024 else 80.0


async def slow_reader(attack, address, rate):
    """Downloads read at `rate` bytes a second, a new one whenever one ends (after the "Retry-After" of
    a refusal)."""
    loop = asyncio.get_running_loop()
    while not attack.stop.is_set():
        sock = await connect(attack.port, address, rcvbuf=16384)
        received = bytearray()
        try:
            await loop.sock_sendall(sock, request_head("GET", "/api/v1/packages/big/1.0.0/download"))
            while True:
                second = time.perf_counter()
                chunk = await read_at_most(sock, rate)
                if not received:
                    received.extend(chunk)
                if len(chunk) < rate:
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
    """64 downloads read at 9 to 10 KB/s from each of 5 addresses at limit 1024, of 104 at the default
    (as many as fill the slots)."""
    addresses, readers = (5 if attack.limit == LIMIT_1024 else 104), 64
    tasks = [
        attack.until_stopped(slow_reader(attack, attack_address(a), 9000 + (a * readers + r) % 11 * 100))
        for a in range(addresses)
        for r in range(readers)
    ]
    return tasks, 3.0


async def lease(attack, address):
    """A lease of the next key: the queue changes, and with it the text of its listing."""
    loop = asyncio.get_running_loop()
    sock = await connect(attack.port, address)
    try:
        body = b'{"lease_seconds":3600}'
        headers = (f"Authorization: Bearer {attack.token}",)
        await loop.sock_sendall(sock, request_head("POST", "/api/v1/queue/lease", headers, len(body)) + body)
        await answer_of(attack, sock, bytearray())
    finally:
        sock.close()


async def begun_listing(attack, address):
    """A listing of the queue whose answer has begun to arrive (its text is built)."""
    loop = asyncio.get_running_loop()
    sock = await connect(attack.port, address, rcvbuf=4096)
    headers = (f"Authorization: Bearer {attack.token}",)
    await loop.sock_sendall(sock, request_head("GET", "/api/v1/queue", headers))
    first = await asyncio.wait_for(loop.sock_recv(sock, 1024), 60)
    attack.note(f"listing answered {final_status(first) or 'nothing'}")
    return sock, first


async def attack_listings(attack):
    """Listings never read, each after a lease, so that every one is of another queue."""
    address, held = attack_address(0), []
    for _ in range(20):
        await lease(attack, address)
        held.append((await begun_listing(attack, address))[0])
    await lease(attack, address)

    async def hold(sock):
        try:
            await attack.stop.wait()
        finally:
            sock.close()

    return [attack.until_stopped(hold(sock)) for sock in held], 1.0


async def attack_sippers(attack):
    """Two readers, each of a listing of another queue (a lease before each), taking 64 KiB every 120 s."""
    address, sippers = attack_address(0), []
    for _ in range(2):
        await lease(attack, address)
        sippers.append(await begun_listing(attack, address))
    await lease(attack, address)

    async def sip(sock):
        try:
            while not attack.stop.is_set():
                try:
                    await asyncio.wait_for(attack.stop.wait(), 120)
                except asyncio.TimeoutError:
                    pass
                if not await read_at_most(sock, 65536):
                    attack.note("listing ended")
                    return
                attack.note("sipped 64 KiB")
        finally:
            sock.close()

    return [attack.until_stopped(sip(sock)) for sock, _ in sippers], 1.0


async def failed_logins(attack, address):
    """Logins with a wrong password, one after another, from one address."""
    loop = asyncio.get_running_loop()
    body = b'{"username":"admin","password":"not-the-password"}'
    while not attack.stop.is_set():
        sock = await connect(attack.port, address)
        try:
            head = request_head("POST", "/api/v1/auth/login", ("Content-Type: application/json",), len(body))
            await loop.sock_sendall(sock, head + body)
            await answer_of(attack, sock, bytearray())
        finally:
            sock.close()


async def attack_logins(attack):
    """Failed logins from 1,000 addresses at once, each address's next as soon as it is answered."""
    return [attack.until_stopped(failed_logins(attack, attack_address(a))) for a in range(1000)], 2.0


# Fresh addresses, far from every other attack's: admin-guesses takes 127.10.0.1 on, the rotating
# attacks 127.100.0.1 on (9,750,000 of them up to 127.255.x.y).
GUESS_ADDRESSES = 10
ROTATING_ADDRESSES = 100


def fresh_address(index, first=GUESS_ADDRESSES):
    return f"127.{first + index // 62500}.{index // 250 % 250}.{1 + index % 250}"


async def attack_admin_guesses(attack):
    """Logins for "admin" with wrong passwords, 150 at once, each from an address never used before,
    the next as soon as one is answered."""
    loop = asyncio.get_running_loop()
    body = b'{"username":"admin","password":"not-the-password"}'
    head = request_head("POST", "/api/v1/auth/login", ("Content-Type: application/json",), len(body))
    serials = iter(range(1 << 30))

    async def one_after_another():
        while not attack.stop.is_set():
            sock = await connect(attack.port, fresh_address(next(serials)))
            try:
                await loop.sock_sendall(sock, head + body)
                await answer_of(attack, sock, bytearray())
            finally:
                sock.close()

    return [attack.until_stopped(one_after_another()) for _ in range(150)], 3.0


async def attack_stray_byte(attack):
    """Downloads of the 16 MiB release whose client sends one byte after its request (measured: each
    must arrive whole), one after another from each of 4 addresses; ten are measured."""
    outcomes = []

    async def downloads(address):
        while not attack.stop.is_set():
            outcome = await timed_request(lambda r: download(attack.port, r, address=address, stray=b"x"), 200,
                                          attack.options.cut)
            failure = outcome.failure and re.sub(r"at [\d.]+ MB", "short", outcome.failure)
            attack.note(f"download with a stray byte: {failure or 'whole'}")
            outcomes.append(outcome)

    async def first_ten():
        while len(outcomes) < 10 and not attack.stop.is_set():
            await asyncio.sleep(0.1)
        return outcomes[:10]

    attack.measured.append(asyncio.ensure_future(first_ten()))
    def check_measured(measured):
        whole = sum(not outcome.failure for outcome in measured[0])
        attack.check(f"{whole} of {len(measured[0])} downloads with a stray byte whole",
                     measured[0] and whole == len(measured[0]))

    attack.check_measured = check_measured
    return [attack.until_stopped(downloads(attack_address(a))) for a in range(4)], 1.0


def prompt_burst(port, address, size, seconds):
    """`size` health requests from `address` opened at once, each request sent the moment its
    connection is up and each read to its end; their statuses (None: closed without an answer, or
    not ended within `seconds`).

    One selector loop in a thread of its own, not a task per request: with thousands of asyncio tasks
    a request head went out 1 to 2 s after its connection was established (connect completion and a
    task switch each, in turn), so the registry saw connections silent for over a second in its
    waiting places, gave their places to newcomers (the newest of the address answered 503) and
    closed the first 64 whose heads had not come 2 s after their slots: 6,624 to 6,688 of 8,000
    answered 200. A prompt client (curl, a browser) writes its request as soon as it is connected."""
    selector = selectors.DefaultSelector()
    request = request_head("GET", "/api/v1/health")
    received = {}
    statuses = []
    for _ in range(size):
        sock = socket.socket()
        sock.bind((address, 0))
        sock.setblocking(False)
        sock.connect_ex((HOST, port))
        received[sock] = None  # None until its request is sent
        selector.register(sock, selectors.EVENT_WRITE)
    give_up = time.monotonic() + seconds
    while received and time.monotonic() < give_up:
        for key, _ in selector.select(timeout=0.5):
            sock = key.fileobj
            try:
                if received[sock] is None:
                    sock.send(request)
                    received[sock] = b""
                    selector.modify(sock, selectors.EVENT_READ)
                    continue
                chunk = sock.recv(65536)
                if chunk:
                    received[sock] += chunk
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            statuses.append(final_status(received.pop(sock) or b""))
            selector.unregister(sock)
            sock.close()
    for sock in received:
        statuses.append(None)
        sock.close()
    selector.close()
    return statuses


async def attack_burst(attack):
    """Bursts of prompt health requests from one address, the next once all of the last are answered:
    400 and 1,000 at limit 1024, 4,500 and 8,000 at the default, in turn."""
    sizes = (400, 1000) if attack.limit == LIMIT_1024 else (4500, 8000)
    address = attack_address(0)
    loop = asyncio.get_running_loop()
    answered_of = {size: [] for size in sizes}

    async def bursts():
        for turn in range(1 << 30):
            if attack.stop.is_set():
                break
            size = sizes[turn % len(sizes)]
            statuses = await loop.run_in_executor(None, prompt_burst, attack.port, address, size, 60.0)
            if attack.stop.is_set():
                break  # cut by the end of the attack: not a whole burst
            answered = sum(status == 200 for status in statuses)
            attack.note(f"burst of {size}: {answered} answered 200")
            answered_of[size].append(answered)
        for size, answered in answered_of.items():
            attack.check(f"{len(answered)} bursts of {size} each answered in full (fewest {min(answered, default=0)})",
                         answered and min(answered) == size)

    return [bursts()], 0.2


def tcp_closed(sock):
    """Whether the registry has ended the connection (closed or reset), seen without reading the
    answer that waits in the socket: the socket's TCP state is no longer "established"."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except OSError:
        return True
    return info[0] != 1  # TCP_ESTABLISHED


async def unread_download(attack, address):
    """One download from `address` that reads only the first 64 bytes of its answer and then holds
    its slot; opened again (after the "Retry-After" second) whenever the registry ends it."""
    loop = asyncio.get_running_loop()
    while not attack.stop.is_set():
        try:
            sock = await asyncio.wait_for(connect(attack.port, address, rcvbuf=4096), 30)
        except asyncio.TimeoutError:
            attack.note("connect timed out")
            continue
        try:
            await loop.sock_sendall(sock, request_head("GET", "/api/v1/packages/big/1.0.0/download"))
            first = await read_at_most(sock, 64)
            attack.note("download held after its first 64 bytes" if len(first) == 64
                        else f"download ended after {len(first)} bytes")
            while len(first) == 64 and not attack.stop.is_set() and not tcp_closed(sock):
                try:
                    await asyncio.wait_for(attack.stop.wait(), 1.0)
                except asyncio.TimeoutError:
                    pass
            if not attack.stop.is_set() and len(first) == 64:
                attack.note("held download ended by the registry")
        finally:
            sock.close()
        if not attack.stop.is_set():
            await asyncio.sleep(1.0)


async def attack_unread_downloads(attack):
    """One download per address, never read past its first 64 bytes, from --unread-addresses
    addresses (default 300: at limit 1024, one more than the slots)."""
    addresses = attack.options.unread_addresses
    return [attack.until_stopped(unread_download(attack, attack_address(a))) for a in range(addresses)], 5.0


async def trickle(attack, address, head, prefix, drip, interval, piece=1):
    """Requests that send `head` (bytes, or a function giving each request's) and `prefix` at once,
    then `piece` bytes of `drip` every `interval` s (never the whole of what the head declares), each
    held until the registry answers or ends it and then opened again after a second, until the attack
    stops."""
    loop = asyncio.get_running_loop()
    drip = memoryview(drip)
    while not attack.stop.is_set():
        try:
            sock = await asyncio.wait_for(connect(attack.port, address, sndbuf=65536), 30)
        except asyncio.TimeoutError:
            attack.note("connect timed out")
            continue
        reader, received = None, bytearray()
        try:
            reader = asyncio.ensure_future(answer_of(attack, sock, received))
            attack.note("opened")
            sent = (head() if callable(head) else head) + prefix
            if sent:
                await loop.sock_sendall(sock, sent)
            for at in [*range(0, len(drip), piece), None]:
                await asyncio.wait({reader}, timeout=interval)
                if reader.done() or attack.stop.is_set() or final_status(bytes(received)) is not None:
                    if at == 0 and final_status(bytes(received)) is not None:
                        attack.note("answered before its first trickled byte")
                    break
                if at is not None:
                    await loop.sock_sendall(sock, drip[at : at + piece])
            if not reader.done() and not attack.stop.is_set():
                stopper = asyncio.ensure_future(attack.stop.wait())
                await asyncio.wait({reader, stopper}, return_when=asyncio.FIRST_COMPLETED)
                stopper.cancel()
        except (ConnectionResetError, BrokenPipeError):
            attack.note("reset")
        finally:
            cancel(reader)
            sock.close()
        if not attack.stop.is_set():
            await asyncio.sleep(1.0)


def spread_over_addresses(attack, count, per_address, run):
    """`count` copies of run(address), `per_address` from each address in turn."""
    return [attack.until_stopped(run(attack_address(index // per_address))) for index in range(count)]


async def attack_token_trickles(attack):
    """64 addresses with the read-only token, each holding two POST /api/v1/tokens requests declaring
    1 MiB (the largest JSON body, which the route takes) and sending one byte every 5 s."""
    head = request_head("POST", "/api/v1/tokens", (f"Authorization: Bearer {attack.options.reader_token}",
                                                    "Content-Type: application/json"), JSON_BODY_LIMIT)
    drip = b'{"label":"' + b"x" * 1000
    return spread_over_addresses(attack, 128, 2, lambda address: trickle(attack, address, head, b"", drip, 5.0)), 5.0


async def attack_login_trickles(attack):
    """5 addresses, each holding 64 logins whose JSON body (200 bytes declared) comes a byte every 5 s."""
    head = request_head("POST", "/api/v1/auth/login", ("Content-Type: application/json",), 200)
    drip = b'{"username":"' + b"x" * 150
    return spread_over_addresses(attack, 320, 64, lambda address: trickle(attack, address, head, b"", drip, 5.0)), 5.0


# A body trickled at about 9 KB/s.
TRICKLE_PIECE = 8192
TRICKLE_INTERVAL = 0.9


def body_trickles(attack, head):
    """One request from each of 64 addresses declaring 32 MiB, its body sent TRICKLE_PIECE bytes every
    TRICKLE_INTERVAL s (never the last byte); a new one a second after one ends."""
    drip = bytes(BODY_LIMIT - 1)
    return spread_over_addresses(
        attack, 64, 1, lambda address: trickle(attack, address, head, b"", drip, TRICKLE_INTERVAL, TRICKLE_PIECE))


def answers_of(attack):
    """The attack's answers so far by status, from its tally."""
    return {what.split()[1]: count for what, count in attack.tally.items() if re.fullmatch(r"answered \d+", what)}


def checked_at_end(tasks, check):
    """`tasks` as one task that runs `check` once they have all ended."""

    async def run():
        await asyncio.gather(*tasks)
        check()

    return [run()]


async def attack_body_trickles_read(attack):
    """Body trickles with the read-only token to POST /api/v1/queue, a route it may not use: each is to
    be answered 403 before its first trickled byte."""
    head = request_head("POST", "/api/v1/queue", (f"Authorization: Bearer {attack.options.reader_token}",
                                                   "Content-Type: application/json"), BODY_LIMIT)

    def check():
        answers = answers_of(attack)
        early = attack.tally["answered before its first trickled byte"]
        attack.check(f"every trickle answered 403 before its first trickled byte ({early} of "
                     f"{sum(answers.values())} answered)", answers and set(answers) == {"403"}
                     and early == answers["403"])

    return checked_at_end(body_trickles(attack, head), check), 2.0


async def attack_body_trickles_publish(attack):
    """Body trickles with the attacker's token to release upload paths, a new version each."""
    serials = iter(range(1 << 30))
    headers = (f"Authorization: Bearer {attack.token}",)

    def head():
        return request_head("PUT", f"/api/v1/packages/trickle/9.{next(serials)}.0", headers, BODY_LIMIT)

    def check():
        refused = sum(count for status, count in answers_of(attack).items() if status in ("403", "413"))
        attack.check(f"no trickle refused 403 or 413 ({refused})", refused == 0)

    return checked_at_end(body_trickles(attack, head), check), 2.0


def held_connections(limit, most):
    """As many held connections as leave 100 slots of `limit` free, at most `most`."""
    return min(most, slots_of(limit) - 100)


async def attack_slow_heads(attack):
    """Connections sending a request head a byte every 2 s (never complete), 60 from each address: as
    many as leave 100 slots free, at most 6,000."""
    count = held_connections(attack.limit, 6000)
    drip = b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"x" * 4000
    return spread_over_addresses(attack, count, 60, lambda address: trickle(attack, address, b"", b"", drip, 2.0)), 10.0


async def attack_small_bodies(attack):
    """Requests with the read-only token, each a POST /api/v1/tokens declaring a 64 KiB JSON body and
    sending all of it but 6 bytes, then 5 of those one every 5 s; 64 from each address, as many as
    leave 100 slots free, at most 6,400."""
    count = held_connections(attack.limit, 6400)
    size = 65536
    head = request_head("POST", "/api/v1/tokens", (f"Authorization: Bearer {attack.options.reader_token}",
                                                    "Content-Type: application/json"), size)
    body = b'{"label":"' + b"x" * (size - 10)
    return spread_over_addresses(
        attack, count, 64, lambda address: trickle(attack, address, head, body[: size - 6], body[size - 6 : -1], 5.0)
    ), 10.0


async def crowd_logins(attack, address, right, spacing=0.0):
    """Logins from one address, the next once one is answered and `spacing` s after the last began:
    the reader's right password, or (not `right`) a wrong password for a name never asked before."""
    loop = asyncio.get_running_loop()
    serial = 0
    while not attack.stop.is_set():
        serial += 1
        began = time.perf_counter()
        request = (login_request(READER_NAME, READER_PASSWORD) if right
                   else login_request(f"nobody-{address}-{serial}", "not-the-password"))
        sock = await connect(attack.port, address)
        try:
            await loop.sock_sendall(sock, request)
            await answer_of(attack, sock, bytearray())
        finally:
            sock.close()
        await asyncio.sleep(max(0.0, began + spacing - time.perf_counter()))


async def attack_login_crowd(attack):
    """Logins back to back from 400 addresses: half with the reader's right password, half with
    wrong passwords for ever new names."""
    return [attack.until_stopped(crowd_logins(attack, attack_address(a), a % 2 == 0)) for a in range(400)], 3.0


async def attack_login_spread(attack):
    """Logins with the reader's right password from 1,000 addresses, each address's next 5 s after its
    last began (or once that is answered, if later), their turns spread evenly: 200 a second in all."""
    addresses, spacing = 1000, 5.0
    return [attack.until_stopped(started_at(a * spacing / addresses, lambda a=a: crowd_logins(
        attack, attack_address(a), True, spacing))) for a in range(addresses)], spacing


def junk_uploads_from(attack, addresses, body, each=1):
    """From each address, `each` lines of uploads of `body` (junk) at full speed with the attacker's
    token, one after another on each line."""
    serials = iter(range(1 << 30))

    async def one_after_another(address):
        while not attack.stop.is_set():
            await junk_upload(attack, address, body, next(serials))

    return [attack.until_stopped(one_after_another(attack_address(a))) for a in range(addresses) for _ in range(each)]


async def attack_upload_crowd(attack):
    """250 addresses each uploading 32 MiB of junk with the attacker's token at full speed, one after
    another."""
    return junk_uploads_from(attack, 250, os.urandom(BODY_LIMIT)), 3.0


async def attack_full_disk(attack):
    """On a nearly full disk: 4 addresses each with 8 junk uploads of 32 MiB at full speed, the attacker's
    token."""
    return junk_uploads_from(attack, 4, os.urandom(BODY_LIMIT), each=8), 2.0


# What each parked body sends of its 32 MiB before it stops.
PARKED_PREFIX = 65536
# Parked bodies run on a disk whose body storage is PARKED_SHARE for each attacking address and the
# honest one: the attack asks 64 MiB an address (a first step of 1 MiB for each of its 64 bodies),
# so storage is spent and most of its bodies wait, while the honest publishes (at most 3 of 5 MB at
# once) stay within an address's share.
PARKED_SHARE = 16 << 20


def parked_disk_free(limit):
    addresses = -(-held_connections(limit, 3000) // 64)
    return STORAGE_RESERVE + PARKED_SHARE * (addresses + 1)


async def attack_parked_bodies(attack):
    """Publishes with the attacker's token to release upload paths (a new version each), each declaring 32 MiB
    and sending 64 KiB of it at once, then nothing: 64 from each address, as many as leave 100 slots
    free (at most 3,000), on a nearly full disk, so that their bodies wait for room. Each is opened
    again a second after the registry ends it."""
    count = held_connections(attack.limit, 3000)
    serials = iter(range(1 << 30))
    headers = (f"Authorization: Bearer {attack.token}",)
    prefix = bytes(PARKED_PREFIX)

    def head():
        return request_head("PUT", f"/api/v1/packages/parked/9.{next(serials)}.0", headers, BODY_LIMIT)

    return spread_over_addresses(
        attack, count, 64, lambda address: trickle(attack, address, head, prefix, b"", 5.0)
    ), 10.0


# A rotating attack's body: ROTATING_PIECE bytes every ROTATING_INTERVAL s (1,000 bytes a second).
ROTATING_PIECE = 500
ROTATING_INTERVAL = 0.5
# Its connections kept open: past the slots at limit 1024 (298), and thousands at the default.
ROTATING_UPLOADS = {LIMIT_1024: 450, None: 2600}


def rotating(attack, count, one):
    """`count` lines, each running one(address) again and again, each time from an address never used
    before, the next as soon as the last has ended, until the attack stops."""
    serials = iter(range(1 << 30))

    async def line():
        while not attack.stop.is_set():
            try:
                await one(fresh_address(next(serials), ROTATING_ADDRESSES))
            except (ConnectionResetError, BrokenPipeError):
                attack.note("reset")
            except OSError as error:
                attack.note(f"error {error.errno}")
                await asyncio.sleep(1.0)  # a connection that failed to open is tried again, not at once

    return [attack.until_stopped(line()) for _ in range(count)]


async def rotating_upload(attack, address, head, refused):
    """One request from `address`: `head` at once, then ROTATING_PIECE bytes of its body every
    ROTATING_INTERVAL s (never all it declares) until the registry answers or ends it, or the attack
    stops. Notes how it ended and a "100 Continue"; where it is to be `refused` from its head, a 403
    that came only after more than one piece (and about when) or without "publish scope required"."""
    loop = asyncio.get_running_loop()
    try:
        sock = await asyncio.wait_for(connect(attack.port, address, sndbuf=65536), 30)
    except asyncio.TimeoutError:
        attack.note("connect timed out")
        return
    received, pieces = bytearray(), 0
    reader = asyncio.ensure_future(read_to_end(sock, received))
    try:
        await loop.sock_sendall(sock, head)
        piece = bytes(ROTATING_PIECE)
        while pieces < BODY_LIMIT // ROTATING_PIECE - 1:
            await asyncio.wait({reader}, timeout=ROTATING_INTERVAL)
            if reader.done() or attack.stop.is_set() or final_status(bytes(received)) is not None:
                break
            if refused and answer_waiting(sock):
                # Come before this piece, but not yet taken by the reader (thousands of tasks share
                # this loop): the piece is not sent.
                await asyncio.wait({reader}, timeout=2.0)
                break
            await loop.sock_sendall(sock, piece)
            pieces += 1
    except (ConnectionResetError, BrokenPipeError):
        await asyncio.wait({reader}, timeout=1.0)  # an answer sent before the close still counts
    finally:
        cancel(reader)
        sock.close()
    status = final_status(bytes(received))
    if b"HTTP/1.1 100 " in received:
        attack.note("100 Continue")
    if status is None:
        attack.note("still held at the end" if attack.stop.is_set() else "closed without answer")
        return
    attack.note(f"answered {status}")
    if refused and status == 403 and pieces > 1:
        waited = pieces * ROTATING_INTERVAL
        within = "within 5 s" if waited < 5 else "within 20 s" if waited < 20 else "20 s or more"
        attack.note(f"answered {status} after more than one piece, {within}")
    if refused and status == 403 and b"publish scope required" not in received:
        attack.note("403 without \"publish scope required\"")


def answer_waiting(sock):
    """Whether the registry has sent something (or ended the connection) that is not read yet."""
    try:
        sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return False
    except OSError:
        pass
    return True


def rotating_uploads(attack, token, refused=False):
    """ROTATING_UPLOADS of the limit kept open, each an upload of a new release declaring 32 MiB with
    `token` ("Expect: 100-continue") from an address never used before, its body trickled; `refused`:
    each is to be refused from its head."""
    serials = iter(range(1 << 30))
    headers = (f"Authorization: Bearer {token}", "Expect: 100-continue")

    def one(address):
        head = request_head("PUT", f"/api/v1/packages/rotate/9.{next(serials)}.0", headers, BODY_LIMIT)
        return rotating_upload(attack, address, head, refused)

    return rotating(attack, ROTATING_UPLOADS[attack.limit], one)


async def attack_rotating_uploaders(attack):
    """Rotating uploads with the attacker's token: none may be refused 401, 403 or 413 (the bench would
    be at fault)."""

    def check():
        refused = sum(count for status, count in answers_of(attack).items() if status in ("401", "403", "413"))
        attack.check(f"no upload refused 401, 403 or 413 ({refused})", refused == 0)

    return checked_at_end(rotating_uploads(attack, attack.token), check), 5.0


async def attack_rotating_readonly(attack):
    """Rotating uploads with the read-only token: each to be answered 403 "publish scope required"
    without "100 Continue" and without its body being read, unless it is answered 503 while it waits
    for a slot (where they are more than the slots, the registry has not read its head). The route
    writes the refusal's audit entry, so the head hands it to the handler without its body, where it
    takes its turn: how many were answered after more than their first piece is reported, not a target."""

    def check():
        answers = answers_of(attack)
        late = sum(count for what, count in attack.tally.items() if "after more than one piece" in what)
        continued = attack.tally["100 Continue"]
        unnamed = attack.tally["403 without \"publish scope required\""]
        attack.check(f"every upload answered 403 \"publish scope required\" from its head, or 503 ("
                     f"{answers.get('403', 0)} answered 403, {late} of them after more than one piece; "
                     f"{answers.get('503', 0)} answered 503; {continued} with \"100 Continue\")",
                     "403" in answers and set(answers) <= {"403", "503"} and not continued
                     and not unnamed and not attack.tally["closed without answer"])

    return checked_at_end(rotating_uploads(attack, attack.options.reader_token, refused=True), check), 5.0


# rotating-junk: uploads of ROTATING_JUNK_BYTES random bytes at full speed kept going at once.
ROTATING_JUNK = {LIMIT_1024: 250, None: 700}
ROTATING_JUNK_BYTES = 70_000


async def attack_rotating_junk(attack):
    """Uploads of 70,000 random bytes at full speed with the attacker's token, each to a new release and
    from an address never used before: ROTATING_JUNK of the limit at once."""
    body = os.urandom(ROTATING_JUNK_BYTES)
    serials = iter(range(1 << 30))
    return rotating(attack, ROTATING_JUNK[attack.limit],
                    lambda address: junk_upload(attack, address, body, next(serials))), 3.0


# Every route that needs the publish right and takes a body or changes a package: uploads of a
# release, a binary variant, a CAS blob or action, a batch of the queue; yanks, a package's patch,
# owner changes; registering a worker, leases and results. Each declares the largest body its route
# allows (32 MiB for an upload, 1 MiB for a JSON document) or a JSON document's worth where it takes
# none. They name the template's package "big" (owned by the administrator), as its checks look the
# package up first.
CAS_KEY = "ab" * 32
PUBLISH_ROUTES = [
    ("PUT", "/api/v1/packages/big/9.0.0", BODY_LIMIT),
    ("PUT", "/api/v1/packages/big/1.0.0/binaries/linux-x86_64", BODY_LIMIT),
    ("PUT", f"/api/v1/cas/blobs/{CAS_KEY}", BODY_LIMIT),
    ("PUT", f"/api/v1/cas/actions/{CAS_KEY}", BODY_LIMIT),
    ("POST", "/api/v1/queue", BODY_LIMIT),
    ("POST", "/api/v1/packages/big/1.0.0/yank", JSON_BODY_LIMIT),
    ("POST", "/api/v1/packages/big/1.0.0/binaries/linux-x86_64/yank", JSON_BODY_LIMIT),
    ("PATCH", "/api/v1/packages/big", JSON_BODY_LIMIT),
    ("PUT", "/api/v1/packages/big/owners", JSON_BODY_LIMIT),
    ("POST", "/api/v1/packages/big/owners", JSON_BODY_LIMIT),
    ("DELETE", "/api/v1/packages/big/owners", JSON_BODY_LIMIT),
    ("PUT", f"/api/v1/packages/big/owners/{READER_NAME}", JSON_BODY_LIMIT),
    ("DELETE", "/api/v1/packages/big/owners/admin", JSON_BODY_LIMIT),
    ("POST", "/api/v1/workers", JSON_BODY_LIMIT),
    ("POST", "/api/v1/queue/lease", JSON_BODY_LIMIT),
    ("POST", "/api/v1/actions/lease", JSON_BODY_LIMIT),
    ("POST", "/api/v1/actions/act_0/renew", JSON_BODY_LIMIT),
    ("POST", "/api/v1/actions/act_0/result", JSON_BODY_LIMIT),
]
# How long a head asking "100 Continue" waits for its answer before it counts as not answered from
# its head (a body that brings nothing for 10 s is answered 408). An answer that takes longer than
# CONTINUE_WAIT comes after the body that curl would have begun to send.
HEAD_ANSWER_WAIT = 15.0


async def refused_head(attack, address, method, path, length):
    """A request head with the read-only token asking "100 Continue" for a body of `length`, whose body
    is never sent; notes its answer, and what was wrong with it, if anything, by its route."""
    loop = asyncio.get_running_loop()
    sock = await asyncio.wait_for(connect(attack.port, address), 30)
    received = bytearray()
    reader = asyncio.ensure_future(read_to_end(sock, received))
    try:
        headers = (f"Authorization: Bearer {attack.options.reader_token}", "Expect: 100-continue")
        await loop.sock_sendall(sock, request_head(method, path, headers, length))
        sent = time.perf_counter()
        give_up = sent + HEAD_ANSWER_WAIT
        while final_status(bytes(received)) is None and not reader.done() and time.perf_counter() < give_up:
            await asyncio.wait({reader}, timeout=0.05)
        waited = time.perf_counter() - sent
    finally:
        cancel(reader)
        sock.close()
    status = final_status(bytes(received))
    attack.note(f"answered {status}" if status is not None else "not answered")
    wrong = [what for what, bad in (
        (f"answered {status}", status is not None and status != 403),
        ("not answered from its head", status is None),
        (f"answered after more than {CONTINUE_WAIT:.0f} s", status is not None and waited > CONTINUE_WAIT),
        ("\"100 Continue\"", b"HTTP/1.1 100 " in received),
        ("403 without \"publish scope required\"", status == 403 and b"publish scope required" not in received),
    ) if bad]
    for what in wrong:
        attack.note(f"{method} {path.removeprefix('/api/v1/')}: {what}")
    return not wrong


async def attack_read_only_heads(attack):
    """Requests with the read-only token on every route in PUBLISH_ROUTES, each asking "100 Continue"
    for a large body never sent: one after another from one address, and 63 at once from 63 more (the
    64 slots one account may hold at once; past them its heads are answered busy); each to be
    answered 403 "publish scope required" from its head, before curl would send the body."""
    asked = collections.Counter()

    async def routes_in_turn(address, first):
        for turn in range(first, 1 << 30):
            if attack.stop.is_set():
                break
            asked[await refused_head(attack, address, *PUBLISH_ROUTES[turn % len(PUBLISH_ROUTES)])] += 1

    def check():
        attack.check(f"every head answered 403 \"publish scope required\" within {CONTINUE_WAIT:.0f} s, without "
                     f"\"100 Continue\" ({asked[True]} of {asked.total()})", asked[True] and not asked[False])

    lines = [attack.until_stopped(routes_in_turn(attack_address(a), a)) for a in range(64)]
    return checked_at_end(lines, check), 2.0


# long-heads: each head carries one header of LONG_HEAD_PAD bytes; 1,500 of them at most.
LONG_HEAD_PAD = 60_000
LONG_HEADS = 1500
# What each held connection may add to the registry's memory beside what the heads hold (at most the
# README's 64 MiB): slow-heads measured 1.6 KiB a connection; a paced upload holds a spool file and
# its grant besides.
HEAD_BOUND_MIB = 64
HELD_CONNECTION_KIB = 4


def long_heads_rss_bound(limit):
    return HEAD_BOUND_MIB + held_connections(limit, LONG_HEADS) * HELD_CONNECTION_KIB / 1024


async def attack_long_heads(attack):
    """Uploads of new releases with the attacker's token, each head carrying a 60,000-byte X-Pad
    header, then its body sent ROTATING_PIECE bytes every ROTATING_INTERVAL s: 60 from each address,
    as many as leave 100 slots free, at most 1,500; each opened again a second after it ends."""
    count = held_connections(attack.limit, LONG_HEADS)
    serials = iter(range(1 << 30))
    headers = (f"Authorization: Bearer {attack.token}", "X-Pad: " + "x" * LONG_HEAD_PAD)

    def head():
        return request_head("PUT", f"/api/v1/packages/long/9.{next(serials)}.0", headers, BODY_LIMIT)

    # Enough pieces for the whole attack, far short of what the head declares.
    drip = bytes(ROTATING_PIECE * int((attack.options.cut + 100) / ROTATING_INTERVAL))
    return spread_over_addresses(attack, count, 60, lambda address: trickle(
        attack, address, head, b"", drip, ROTATING_INTERVAL, ROTATING_PIECE)), 10.0


# lone-body-disk: one body declaring LONE_BODY_BYTES on a disk left with the reserve, room for the
# honest publishes and LONE_BODY_SPARE besides.
LONE_BODY_BYTES = 30_000_000
LONE_BODY_SPARE = 4 << 20
LONE_BODY_DISK_FREE = STORAGE_RESERVE + PUBLISHES * PUBLISH_BYTES + LONE_BODY_SPARE
LONE_BODY_STALL = 2.0  # seconds a write may wait before the attacker takes it that the registry stopped reading


async def lone_body(attack, address, version):
    """An upload of a new release with the attacker's token declaring LONE_BODY_BYTES, sent at full
    speed until the registry stops reading it (a write waiting LONE_BODY_STALL s), then held without
    another byte until the registry answers or ends it, or the attack stops."""
    loop = asyncio.get_running_loop()
    sock = await connect(attack.port, address, sndbuf=65536)
    received, sent = bytearray(), 0
    reader = asyncio.ensure_future(read_to_end(sock, received))
    try:
        headers = (f"Authorization: Bearer {attack.token}",)
        await loop.sock_sendall(sock, request_head("PUT", f"/api/v1/packages/lone/{version}", headers, LONE_BODY_BYTES))
        chunk = bytes(65536)
        while sent < LONE_BODY_BYTES - len(chunk) and not reader.done() and not attack.stop.is_set():
            try:
                await asyncio.wait_for(loop.sock_sendall(sock, chunk), LONE_BODY_STALL)
            except asyncio.TimeoutError:
                break
            sent += len(chunk)
        attack.note(f"body held after {sent / 1e6:.0f} MB")
        stopper = asyncio.ensure_future(attack.stop.wait())
        await asyncio.wait({reader, stopper}, return_when=asyncio.FIRST_COMPLETED)
        stopper.cancel()
    finally:
        cancel(reader)
        sock.close()
    status = final_status(bytes(received))
    if status is not None:
        code = re.search(rb'"(?:code|error)":"([a-z_]+)"', received)
        attack.note(f"answered {status}" + (f" {code.group(1).decode()}" if code and status >= 500 else ""))
    elif not attack.stop.is_set():
        attack.note("closed without answer")


async def attack_lone_body_disk(attack):
    """One body of 30,000,000 bytes declared, sent as far as the registry reads it and then held, on a
    disk with little room; another (a new release) a second after the registry ends it."""

    async def one_after_another():
        for serial in range(1 << 30):
            if attack.stop.is_set():
                break
            await lone_body(attack, attack_address(0), f"9.{serial}.0")
            await asyncio.sleep(1.0)

    return [attack.until_stopped(one_after_another())], 3.0


ATTACKS = {
    "anonymous": attack_anonymous,
    "bearer": attack_bearer,
    "cookie": attack_cookie,
    "slow-uploads": attack_slow_uploads,
    "token-pacers": attack_token_pacers,
    "token-pacers-wide": attack_token_pacers_wide,
    "spread": attack_spread,
    "junk": attack_junk,
    "readers": attack_readers,
    "flood": attack_flood,
    "way-in": attack_way_in,
    "listings": attack_listings,
    "sippers": attack_sippers,
    "logins": attack_logins,
    "admin-guesses": attack_admin_guesses,
    "stray-byte": attack_stray_byte,
    "burst": attack_burst,
    "unread-downloads": attack_unread_downloads,
    "token-trickles": attack_token_trickles,
    "body-trickles-read": attack_body_trickles_read,
    "body-trickles-publish": attack_body_trickles_publish,
    "login-trickles": attack_login_trickles,
    "login-crowd": attack_login_crowd,
    "login-spread": attack_login_spread,
    "upload-crowd": attack_upload_crowd,
    "slow-heads": attack_slow_heads,
    "small-bodies": attack_small_bodies,
    "full-disk": attack_full_disk,
    "parked-bodies": attack_parked_bodies,
    "rotating-uploaders": attack_rotating_uploaders,
    "rotating-readonly": attack_rotating_readonly,
    "rotating-junk": attack_rotating_junk,
    "read-only-heads": attack_read_only_heads,
    "long-heads": attack_long_heads,
    "lone-body-disk": attack_lone_body_disk,
}


async def run_attack(options):
    """The child's side: sets the attack up, says "ready", keeps it up until told to stop (and its
    measured requests have ended), then prints its tally and checks."""
    attack = Attack(options)
    loop = asyncio.get_running_loop()
    asked = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, asked.set)
    loop.call_later(options.seconds, attack.stop.set)
    tasks, settle = await ATTACKS[options.attack](attack)
    running = [asyncio.ensure_future(task) for task in tasks]
    await asyncio.sleep(settle)
    print("ready", flush=True)
    await asyncio.wait([asyncio.ensure_future(asked.wait()), asyncio.ensure_future(attack.stop.wait())],
                       return_when=asyncio.FIRST_COMPLETED)
    if attack.measured:
        stopper = asyncio.ensure_future(attack.stop.wait())
        await asyncio.wait([asyncio.gather(*attack.measured, return_exceptions=True), stopper],
                           return_when=asyncio.FIRST_COMPLETED)
        stopper.cancel()
        done = [task.result() for task in attack.measured
                if task.done() and not task.cancelled() and task.exception() is None]
        if len(done) < len(attack.measured):
            going = len(attack.measured) - len(done)
            attack.check(f"{going} measured requests still going at the attack's end", False)
        if done:
            attack.check_measured(done)
    attack.stop.set()
    await asyncio.wait_for(asyncio.gather(*running, *attack.measured, return_exceptions=True), 60)
    print(json.dumps({"tally": dict(attack.tally), "checks": attack.checks}), flush=True)


# --- The scenarios and the table --------------------------------------------------------------------


class Scenario:
    """One attack under one descriptor limit (None: the default, the hard limit), with the honest
    requests it adds ("listing", "download"), whether it holds every slot (the health target is
    then HEALTH_TARGET_FULL), whether its notes give what it adds to the registry's peak VmRSS
    (`memory`: the connections it holds, to give it per connection; `rss_bound`: the MiB it may add,
    a target) or to the kernel's TCP memory (`tcp_memory`), and for a data directory on a small disk
    what is left free before the attack (`disk_free`) and whether the disk's free space is sampled
    while the attack holds, never to fall below the registry's reserve (`disk_reserve`)."""

    def __init__(self, attack, limit, what, setup=None, extra=(), full=False, memory=0, rss_bound=None,
                 tcp_memory=False, disk_free=FULL_DISK_FREE, disk_reserve=False):
        self.attack, self.limit, self.what = attack, limit, what
        self.setup, self.extra, self.full, self.tcp_memory = setup, extra, full, tcp_memory
        self.memory, self.rss_bound = memory, rss_bound
        self.disk_free = disk_free  # what a "small-disk" setup leaves free before the attack
        self.disk_reserve = disk_reserve

    @property
    def label(self):
        return f"{self.attack} ({self.limit or 'default'})"


def scenarios_of(attack, what, limits=(LIMIT_1024, None), **settings):
    """The attack under each limit; `what` is its text, or a function of the limit giving it."""
    def at(limit, value):
        return value(limit) if callable(value) else value

    return [Scenario(attack, limit, at(limit, what), **{key: at(limit, value) for key, value in settings.items()})
            for limit in limits]


SCENARIOS = [
    *scenarios_of("anonymous", "16 addresses x 30 uploads of 32 MiB without credentials to PUT /junk and the other "
                  "routes that need no caller, paced to the deadline"),
    *scenarios_of("bearer", "4 addresses x 8 uploads of 32 MiB, made-up bearer token, paced to the deadline"),
    *scenarios_of("cookie", "4 addresses x 8 uploads of 32 MiB, invented session cookie, paced to the deadline"),
    *scenarios_of("slow-uploads", "honest uploads at 0.1 and 0.5 MB/s beside four at full speed, six addresses"),
    *scenarios_of("token-pacers", "4 addresses x 8 uploads of 32 MiB with the attacker's token, paced to the deadline"),
    *scenarios_of("token-pacers-wide",
                  "64 addresses x 8 uploads of 32 MiB with the attacker's token, paced to the deadline"),
    *scenarios_of("spread", "one upload of 32 MiB from each of 64 addresses at once, at full speed, attacker's "
                  "token"),
    *scenarios_of("junk", "5 addresses x 64 uploads of 32 MiB of junk at full speed, attacker's token"),
    *scenarios_of("readers", lambda limit: f"{5 if limit else 104} addresses x 64 downloads read at 9 to 10 KB/s",
                  full=True),
    *scenarios_of("flood", lambda limit: "1 address opening connections that send nothing, its first 64 0.1 s apart, "
                  f"then 100/s, for {20 if limit else 80} s before the honest requests and on beside them"),
    *scenarios_of("way-in", "1 address: 64 unread downloads, prompt requests filling the waiting places "
                  "(as many as there are, and 100 more, unless --waiters says)"),
    *scenarios_of("listings", "20 unread queue listings with the attacker's token, a lease before each", setup="queue",
                  extra=("listing",)),
    *scenarios_of("sippers", "2 queue listings with the attacker's token, a lease before each, read 64 KiB every "
                  "120 s", setup="queue",
                  extra=("listing",)),
    *scenarios_of("logins", "failed logins from 1,000 addresses, each address's next once answered",
                  extra=("download",)),
    *scenarios_of("admin-guesses", "logins for admin with wrong passwords, 150 at once, each from an address never "
                  "used before; beside the administrator's from the address it logged in from (alone) and with its "
                  "device cookie from a new one", extra=("admin-login", "admin-device-login")),
    *scenarios_of("stray-byte", "downloads of 16 MiB whose client sends a byte after its request, 4 addresses"),
    *scenarios_of("burst", lambda limit: "bursts of " + ("400 and 1,000" if limit else "4,500 and 8,000") +
                  " prompt health requests from one address, one after another"),
    *scenarios_of("unread-downloads", lambda limit: "300 addresses, each holding one download read only to its "
                  f"first 64 bytes ({'every slot' if 300 >= slots_of(limit) else 'not every slot'})",
                  extra=("download",), full=lambda limit: 300 >= slots_of(limit)),
    *scenarios_of("token-trickles", "64 addresses with a read-only token, each holding 2 POST /api/v1/tokens "
                  "declaring 1 MiB (the largest JSON body) and sending a byte every 5 s"),
    *scenarios_of("body-trickles-read", "64 addresses with a read-only token, each with a POST /api/v1/queue (a "
                  "route it may not use) declaring 32 MiB and sending 8 KiB every 0.9 s, a new one when one ends"),
    *scenarios_of("body-trickles-publish", "64 addresses with the attacker's token, each with an upload of a new "
                  "release declaring 32 MiB and sending 8 KiB every 0.9 s, a new one when one ends"),
    *scenarios_of("login-trickles", "5 addresses x 64 logins, each sending its 200-byte body a byte every 5 s",
                  full=lambda limit: 320 >= slots_of(limit)),
    *scenarios_of("login-crowd", "logins back to back from 400 addresses: half the reader's right password, half "
                  "wrong passwords for ever new names", extra=("admin-login",)),
    *scenarios_of("login-spread", "logins with the reader's right password from 1,000 addresses, each every 5 s: "
                  "200 a second in all", extra=("admin-login",)),
    *scenarios_of("upload-crowd", "250 addresses each uploading 32 MiB of junk at full speed, one after another, "
                  "attacker's token"),
    *scenarios_of("slow-heads", lambda limit: f"{held_connections(limit, 6000)} connections from 60 an address, "
                  "each sending its head a byte every 2 s", memory=lambda limit: held_connections(limit, 6000)),
    *scenarios_of("small-bodies", lambda limit: f"{held_connections(limit, 6400)} POST /api/v1/tokens from 64 an "
                  "address with a read-only token, 64 KiB JSON bodies sent but 6 bytes, then a byte every 5 s",
                  memory=lambda limit: held_connections(limit, 6400)),
    *scenarios_of("full-disk", f"a data directory with {FULL_DISK_FREE >> 20} MiB free (a small tmpfs, filled "
                  "once the honest requests alone are measured), 4 addresses x 8 junk uploads of 32 MiB at "
                  "full speed, attacker's token", setup="small-disk"),
    *scenarios_of("parked-bodies", lambda limit: f"{held_connections(limit, 3000)} uploads of a new release from 64 "
                  "an address with the attacker's token, each declaring 32 MiB and sending 64 KiB, then nothing, on a "
                  f"small tmpfs with {parked_disk_free(limit) >> 20} MiB free: body storage of "
                  f"{PARKED_SHARE >> 20} MiB for each attacking address and the honest one",
                  setup="small-disk", disk_free=parked_disk_free, tcp_memory=True),
    *scenarios_of("rotating-uploaders", lambda limit: f"{ROTATING_UPLOADS[limit]:,} uploads of a new release kept "
                  "open with the attacker's token, each declaring 32 MiB and sending 500 bytes every 0.5 s from an "
                  "address never used before, replaced from a new address once answered",
                  full=lambda limit: ROTATING_UPLOADS[limit] >= slots_of(limit)),
    *scenarios_of("rotating-readonly", lambda limit: f"{ROTATING_UPLOADS[limit]:,} such uploads with the read-only "
                  "token, each to be answered 403 from its head",
                  full=lambda limit: ROTATING_UPLOADS[limit] >= slots_of(limit)),
    *scenarios_of("rotating-junk", lambda limit: f"{ROTATING_JUNK[limit]} uploads of 70,000 random bytes at once at "
                  "full speed with the attacker's token, each to a new release from an address never used before, "
                  "replaced from a new address once answered"),
    *scenarios_of("read-only-heads", f"heads with the read-only token on the {len(PUBLISH_ROUTES)} routes that need "
                  "the publish right, each asking \"100 Continue\" for 32 MiB (1 MiB on a JSON route) never sent: "
                  "one after another from one address and 63 at once from 63 more; each to be answered 403"),
    *scenarios_of("long-heads", lambda limit: f"{held_connections(limit, LONG_HEADS)} uploads of a new release from "
                  "60 an address with the attacker's token, each head with a 60,000-byte header, each body sent "
                  "500 bytes every 0.5 s", memory=lambda limit: held_connections(limit, LONG_HEADS),
                  rss_bound=long_heads_rss_bound),
    *scenarios_of("lone-body-disk", f"a data directory with {LONE_BODY_DISK_FREE / (1 << 20):.0f} MiB free (a small "
                  "tmpfs, filled once the honest requests alone are measured: the reserve, the honest publishes and "
                  f"{LONE_BODY_SPARE >> 20} MiB), one upload with the attacker's token declaring 30,000,000 bytes, "
                  "sent as far as the registry reads it, then held", setup="small-disk",
                  disk_free=LONE_BODY_DISK_FREE, disk_reserve=True),
]


def attack_seconds(options, scenario):
    """How long the attack may go on: its time before the honest requests, their cut and a margin, or its
    measured uploads' cut."""
    seconds = options.cut + 60
    if scenario.attack == "flood":
        seconds += 80  # its time before the honest requests
    if scenario.attack == "slow-uploads":
        seconds = max(seconds, options.slow_bytes / 100_000 * 1.5 + 90)
    return seconds


def start_attack(options, scenario, port):
    """The attack's child process, once it says it is ready (or None with why not)."""
    command = [
        sys.executable, os.path.abspath(__file__), "--attack", scenario.attack, "--port", str(port),
        "--token", options.token, "--attack-token", options.attack_token, "--limit-of-attack", str(scenario.limit or 0),
        "--deadline", str(options.deadline),
        "--pace", str(options.pace), "--waiters", str(options.waiters), "--slow-bytes", str(options.slow_bytes),
        "--cut", str(options.cut), "--seconds", str(attack_seconds(options, scenario)),
        "--reader-token", options.reader_token or "", "--unread-addresses", str(options.unread_addresses),
    ]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline().strip()
    if line != "ready":
        child.kill()
        child.wait()
        return None, f"attack did not start: {line!r}"
    return child, None


def stop_attack(child, seconds):
    """Stops the attack (it first lets its measured requests end); its tally as text, and its checks."""
    child.send_signal(signal.SIGTERM)
    try:
        out, _ = child.communicate(timeout=seconds + 90)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return "attack did not stop in time", [("the attack stopped", False)]
    lines = out.strip().splitlines()
    if not lines:
        return "attack reported nothing", [("the attack reported", False)]
    report = json.loads(lines[-1])
    tally = ", ".join(f"{count} {what}" for what, count in sorted(report["tally"].items(), key=lambda item: -item[1]))
    return tally, [tuple(check) for check in report["checks"]]


class SmallDisk:
    """A tmpfs of `size` bytes mounted in the work directory (it needs root), for a data directory on a
    nearly full disk."""

    def __init__(self, work, name, size):
        self.path = os.path.join(work, name)
        os.makedirs(self.path)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs",
                                  self.path], capture_output=True, text=True)
        if mounted.returncode != 0:
            os.rmdir(self.path)
            raise RuntimeError(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")

    def fill(self, leave):
        """Writes a file of zeros until `leave` bytes are free; the free bytes then."""
        stat = os.statvfs(self.path)
        extra = stat.f_bavail * stat.f_frsize - leave
        with open(os.path.join(self.path, "filler"), "wb") as filler:
            zeros = bytes(1 << 20)
            while extra > 0:
                extra -= filler.write(zeros[: min(extra, len(zeros))])
        stat = os.statvfs(self.path)
        return stat.f_bavail * stat.f_frsize

    def remove(self):
        subprocess.run(["umount", self.path], check=False)
        os.rmdir(self.path)


# How long after a new lowest of free space and trees LowestFree reads again to confirm it.
CONFIRM_LOWEST = 0.2

# Room the registry's small writes (the metadata document, audit lines, directories) take from its
# reserve, which nobody claims.
SMALL_WRITES = 1 << 20


class LowestFree:
    """The lowest free space of the registry's data directory `data`, sampled every 10 ms by a thread of
    its own from now until stop(): alone, and with what the trees being unpacked to check uploads hold
    (the registry lets a tree claim the reserve: what no body may take)."""

    def __init__(self, data):
        self.data = data
        self.lowest = self.lowest_beside_trees = self.free()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def free(self):
        stat = os.statvfs(self.data)
        return stat.f_bavail * stat.f_frsize

    def trees(self):
        """What the files below the staging directories (the data directory's tmp, but its bodies)
        hold on the disk."""
        held = 0
        staging = os.path.join(self.data, "tmp")
        for root, directories, files in os.walk(staging):
            if root == staging and "bodies" in directories:
                directories.remove("bodies")
            for name in files:
                try:
                    held += os.lstat(os.path.join(root, name)).st_blocks * 512
                except OSError:
                    pass  # removed meanwhile
        return held

    def beside_trees(self):
        free = self.free()
        self.lowest = min(self.lowest, free)
        return free + self.trees()

    def take(self):
        # A walk can miss a tree that holds its room for a few milliseconds more: one being renamed
        # into place, or one being removed, whose room comes back a moment after its files are gone.
        # A body in the reserve stays there until it is answered, for seconds, so a new lowest counts
        # only as far as a reading 0.2 s later confirms it.
        value = self.beside_trees()
        if value < self.lowest_beside_trees:
            time.sleep(CONFIRM_LOWEST)
            value = max(value, self.beside_trees())
        self.lowest_beside_trees = min(self.lowest_beside_trees, value)

    def sample(self):
        while not self.stopped.wait(0.01):
            self.take()

    def stop(self):
        """The check: that no body took the reserve (free space and the trees' bytes never below the
        reserve less the small writes), with the lowest free space alone."""
        self.stopped.set()
        self.thread.join()
        self.take()
        mib = 1 << 20
        return (f"disk free never below the {STORAGE_RESERVE // mib} MiB reserve while the attack held, but for "
                f"the trees being unpacked and {SMALL_WRITES // mib} MiB of small writes (lowest with the trees "
                f"{self.lowest_beside_trees / mib:.1f} MiB; free alone {self.lowest / mib:.1f} MiB)",
                self.lowest_beside_trees >= STORAGE_RESERVE - SMALL_WRITES)


def tcp_memory_bytes():
    """The kernel's TCP buffer memory, as /proc/net/sockstat gives it in pages: the whole machine's,
    whatever the network namespace."""
    with open("/proc/net/sockstat") as sockstat:
        for line in sockstat:
            fields = line.split()
            if fields and fields[0] == "TCP:" and "mem" in fields:
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE")
    return 0


# A socket of `ss -tmnH`: its unread bytes, then (past its send queue and ends) its memory.
SOCKET_MEMORY = re.compile(r"^(\d+)\s+\d+\s+\S+\s+\S+\s+skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+)", re.M)


def connected_sockets(port, end):
    """The connected sockets whose `end` ("sport": the registry's, "dport": its clients') is `port`,
    each as its unread bytes and the kernel memory charged to it (its receive and send queues, and
    what is charged ahead of them: negative when a queue took more than was), as `ss -m` gives them;
    none without ss."""
    try:
        listed = subprocess.run(["ss", "-tmnH", "state", "established", f"( {end} = :{port} )"],
                                capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [(int(unread), int(received) + int(queued) + signed_32(int(ahead)))
            for unread, received, ahead, queued in SOCKET_MEMORY.findall(listed.stdout)]


def signed_32(value):
    """A kernel int that `ss` prints as unsigned."""
    return value - (1 << 32) if value >= 1 << 31 else value


def tcp_memory_note(before, port):
    """What the attack, now set up, adds to the kernel's TCP memory since `before` (bytes): in all and
    per registry connection; what the registry's connections with unread bytes (bodies waiting for
    room) hold, each; and what the attack's own sockets hold (reported, not a target)."""
    mib = 1 << 20
    added = tcp_memory_bytes() - before
    registry = connected_sockets(port, "sport")
    parked = [charged for unread, charged in registry if unread]
    attack = sum(charged for _, charged in connected_sockets(port, "dport"))
    note = (f"; TCP memory +{added / mib:.1f} MiB beside the attack (sockstat, the whole machine's: "
            f"{added / max(1, len(registry)) / 1024:.1f} KiB per registry connection)")
    if not registry:
        return note + ", no registry connection seen by ss"
    return (note + f", of which the registry's {len(registry)} connections hold "
            f"{sum(charged for _, charged in registry) / mib:.1f} MiB, its {len(parked)} with unread bytes "
            f"{sum(parked) / mib:.1f} MiB ({sum(parked) / max(1, len(parked)) / 1024:.1f} KiB each; goal: at most "
            f"32 KiB each), and the attack's own sockets {attack / mib:.1f} MiB")


def run_scenario(options, scenario):
    name = scenario.label.replace(" ", "")
    # Room for the data directory and the honest publishes alone as full-disk has, and what is left.
    disk = (SmallDisk(options.work, name + "-disk", FULL_DISK_SIZE - FULL_DISK_FREE + scenario.disk_free)
            if scenario.setup == "small-disk" else None)
    try:
        registry = Registry(options.binary, options.template, options.work,
                            os.path.join(os.path.basename(disk.path), "data") if disk else name, scenario.limit)
        try:
            if scenario.setup == "queue":
                fill_queue(registry.port, options.token, options.keys)
            alone = asyncio.run(measure_honest(registry, options, scenario, 1))
            prepared = ""
            if disk:
                prepared = f"{disk.fill(scenario.disk_free) / (1 << 20):.0f} MiB free before the attack; "
            before = tcp_memory_bytes()
            free = LowestFree(registry.data) if scenario.disk_reserve else None
            child, trouble = start_attack(options, scenario, registry.port)
            attacked, checks, kernel = None, [], ""
            if child:
                kernel = tcp_memory_note(before, registry.port) if scenario.tcp_memory else ""
                attacked = asyncio.run(measure_honest(registry, options, scenario, 2))
                reserve_kept = free.stop() if free else None
                trouble, checks = stop_attack(child, attack_seconds(options, scenario))
                if free:
                    checks.append(reserve_kept)
            elif free:
                free.stop()
            return alone, attacked, prepared + trouble + kernel, checks
        finally:
            registry.stop()
    finally:
        if disk:
            disk.remove()


def duration(outcome):
    seconds = outcome.seconds
    text = f"{seconds * 1000:.0f} ms" if seconds < 1 else f"{seconds:.1f} s"
    return (">" if outcome.cut else "") + text


def summary(outcomes):
    """The median (the lower one of an even count) and the worst request, over every request (a failed
    one counts with the time it took to fail)."""
    ranked = sorted(outcomes, key=lambda outcome: outcome.seconds)
    return ranked[(len(ranked) - 1) // 2], ranked[-1]


def publish_target(alone, attacked):
    """Each publish answered 201: the first, and every one never answered 503, within PUBLISH_TARGET
    times the median alone; one answered 503 first within RETRIED_PUBLISH_TARGET s of its first try."""
    publish_alone, _ = summary(alone)
    prompt = [outcome for index, outcome in enumerate(attacked) if index == 0 or not outcome.busy]
    retried = [outcome for outcome in attacked if outcome not in prompt]
    worst = max(outcome.seconds for outcome in prompt)
    times = worst / publish_alone.seconds if publish_alone.seconds > 0 else float("inf")
    what = f"publish within {PUBLISH_TARGET}x alone ({times:.1f}x)"
    met = times <= PUBLISH_TARGET and not any(outcome.failure or outcome.busy for outcome in prompt)
    if retried:
        retried_worst = max(outcome.seconds for outcome in retried)
        what += f", after a 503 within {RETRIED_PUBLISH_TARGET:.0f} s ({retried_worst:.1f} s)"
        met = met and retried_worst <= RETRIED_PUBLISH_TARGET
    return what, met and not any(outcome.failure for outcome in attacked)


def failures(outcomes):
    counts = collections.Counter(outcome.failure for outcome in outcomes if outcome.failure)
    retried = collections.Counter(outcome.busy for outcome in outcomes if outcome.busy and not outcome.failure)
    named = [f"{count} {what}" for what, count in counts.items()]
    named += [f"{count} answered after {busy} x 503" for busy, count in sorted(retried.items())]
    return ", ".join(named) or "none"


def ratio(attacked, alone):
    if alone.seconds <= 0:
        return "-"
    value = attacked.seconds / alone.seconds
    return (">" if attacked.cut else "") + (f"{value:.1f}" if value < 100 else f"{value:.0f}")


LABELS = {"publish": f"publish 5 MB x{PUBLISHES}", "health": f"health x{HEALTH_REQUESTS}",
          "listing": f"listing x{LISTINGS}", "download": f"download 16 MiB x{DOWNLOADS}",
          "admin-login": f"admin login x{ADMIN_LOGINS}",
          "admin-device-login": f"admin cookie login x{ADMIN_LOGINS}"}


def targets(scenario, alone, attacked, checks):
    """Each target of the scenario as (what, met)."""
    if not attacked:
        return [("the attack ran", False)]
    met = []
    met.append(publish_target(alone["publish"], attacked["publish"]))
    limit = HEALTH_TARGET_FULL if scenario.full else HEALTH_TARGET
    _, health_worst = summary(attacked["health"])
    met.append((f"health each 200 within {limit:.0f} s (worst {duration(health_worst)})",
                health_worst.seconds <= limit and not any(outcome.failure for outcome in attacked["health"])))
    for kind in scenario.extra:
        if kind in ("admin-login", "admin-device-login"):
            _, login_worst = summary(attacked[kind])
            met.append((f"{LABELS[kind].rsplit(' ', 1)[0]} each 200 within {LOGIN_TARGET:.0f} s "
                        f"(worst {duration(login_worst)})",
                        login_worst.seconds <= LOGIN_TARGET and not any(o.failure for o in attacked[kind])))
            continue
        met.append((f"{LABELS[kind]} answered 200", not any(outcome.failure for outcome in attacked[kind])))
    if scenario.rss_bound:
        added = attacked["rss"] - alone["rss"]
        met.append((f"VmRSS added by the attack within {scenario.rss_bound:.0f} MiB (+{added:.0f} MiB)",
                    added <= scenario.rss_bound))
    return met + checks


def memory_note(scenario, alone, attacked):
    """What the attack's held connections add to the registry's peak memory (a target only where the
    scenario has an `rss_bound`)."""
    if not scenario.memory or not attacked:
        return ""
    added = attacked["rss"] - alone["rss"]
    return f"; VmRSS +{added:.0f} MiB beside the attack ({added * 1024 / scenario.memory:.1f} KiB per held connection)"


def print_table(options, results):
    print(f"Honest requests alone and beside each attack (each request cut at {options.cut:.0f} s, \">\" marks a "
          f"cut one; ratio = attacked / alone; median and worst over every request, a failed one counted when it "
          f"failed)")
    columns = "{:<21} {:<8} {:<20} {:>17} {:>19} {:>13}  {:>13}  {}"
    print(columns.format("attack", "limit", "honest request", "alone med/worst", "attacked med/worst",
                         "ratio m/w", "VmRSS MiB", "failed (alone; attacked)"))
    notes, verdicts = [], []
    for scenario, (alone, attacked, trouble, checks) in results:
        limit = str(scenario.limit) if scenario.limit else "default"
        for row, kind in enumerate(["publish", "health", *scenario.extra]):
            a_median, a_worst = summary(alone[kind])
            if attacked:
                b_median, b_worst = summary(attacked[kind])
                attacked_cell = f"{duration(b_median)} / {duration(b_worst)}"
                ratios = f"{ratio(b_median, a_median)} / {ratio(b_worst, a_worst)}"
                rss = f"{alone['rss']:.0f} / {attacked['rss']:.0f}"
                failed = f"{failures(alone[kind])}; {failures(attacked[kind])}"
            else:
                attacked_cell, ratios, rss, failed = "-", "-", f"{alone['rss']:.0f} / -", failures(alone[kind])
            print(columns.format(scenario.attack if row == 0 else "", limit if row == 0 else "", LABELS[kind],
                                 f"{duration(a_median)} / {duration(a_worst)}", attacked_cell, ratios, rss, failed))
        notes.append(f"  {scenario.label}: {scenario.what}; attack's own requests: {trouble}"
                     f"{memory_note(scenario, alone, attacked)}")
        met = targets(scenario, alone, attacked, checks)
        verdicts.append(f"  {'met   ' if all(ok for _, ok in met) else 'MISSED'} {scenario.label}: " +
                        "; ".join(f"{what}: {'yes' if ok else 'NO'}" for what, ok in met))
    print("Attacks (from 127.0.0.10 on; honest publishes from 127.0.0.1, health 127.0.0.2, listings 127.0.0.3, "
          "downloads 127.0.0.4):")
    print("\n".join(notes))
    print("Targets:")
    print("\n".join(verdicts))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenarios", nargs="*", help="attacks to run (default: all)")
    parser.add_argument("--binary", help="the qel-registry program")
    parser.add_argument("--template", help="the prepared data directory")
    parser.add_argument("--work", help="a directory for the scenarios' data")
    parser.add_argument("--token", help="the administrator token in the template")
    parser.add_argument("--worker-token", help="another user's token in the template, to list the queue with")
    parser.add_argument("--attack-token",
                        help="the attacker's token in the template: another publisher's, with publish and read")
    parser.add_argument("--limits", default="1024,default",
                        help="descriptor limits to run each attack under: 1024, default or both (the default)")
    parser.add_argument("--short", action="store_true",
                        help="a quicker run: --cut 40 and --slow-bytes 4000000 unless given")
    parser.add_argument("--cut", type=float, help="seconds after which an honest request is cut (default 100)")
    parser.add_argument("--deadline", type=float, default=30.0,
                        help="seconds a 32 MiB body may take from its slot (the paced uploads aim at this)")
    parser.add_argument("--pace", type=float, default=1.03,
                        help="paced uploads send this times the rate their deadline needs")
    parser.add_argument("--keys", type=int, default=1_000_000,
                        help="queue keys in the listings scenarios (default and most 1,000,000)")
    parser.add_argument("--waiters", type=int, default=0,
                        help="prompt requests kept waiting in the way-in scenario (default: the waiting places and "
                             "100 more)")
    parser.add_argument("--unread-addresses", type=int, default=300,
                        help="addresses holding one unread download each in unread-downloads (default 300)")
    parser.add_argument("--reader-token", help=argparse.SUPPRESS)
    parser.add_argument("--slow-bytes", type=int, help="bytes of each upload in slow-uploads (default 32,000,000)")
    parser.add_argument("--json", help="also write the outcomes and targets to this file")
    parser.add_argument("--attack", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--limit-of-attack", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.cut is None:
        options.cut = 40.0 if options.short else 100.0
    if options.slow_bytes is None:
        options.slow_bytes = 4_000_000 if options.short else 32_000_000
    options.limit = options.limit_of_attack or None
    return options


def write_json(path, results):
    def outcomes(measured):
        return {kind: [{"seconds": round(o.seconds, 3), "failure": o.failure} for o in measured[kind]]
                for kind in measured if kind != "rss"} | {"rss_mib": round(measured["rss"], 1)}

    document = [
        {"attack": scenario.attack, "limit": scenario.limit or "default", "alone": outcomes(alone),
         "attacked": outcomes(attacked) if attacked else None, "attack_tally": trouble,
         "targets": [{"what": what, "met": ok} for what, ok in targets(scenario, alone, attacked, checks)]}
        for scenario, (alone, attacked, trouble, checks) in results
    ]
    with open(path, "w") as out:
        json.dump(document, out, indent=1)


def main():
    options = parse_arguments()
    raise_descriptor_limit()
    if options.attack:
        asyncio.run(run_attack(options))
        return
    known = {scenario.attack for scenario in SCENARIOS}
    unknown = [name for name in options.scenarios if name not in known]
    if unknown:
        raise SystemExit(f"unknown attack {', '.join(unknown)}; known: {', '.join(ATTACKS)}")
    limits = {"1024": LIMIT_1024, "default": None}
    wanted = [limits[word] for word in options.limits.split(",") if word in limits]
    chosen = [scenario for scenario in SCENARIOS
              if (not options.scenarios or scenario.attack in options.scenarios) and scenario.limit in wanted]
    if not options.reader_token:
        options.reader_token = add_reader(options.binary, options.template, options.work)
    results, errors = [], []
    for scenario in chosen:
        started = time.perf_counter()
        try:
            result = run_scenario(options, scenario)
        except Exception as error:  # one scenario's trouble does not lose the others' numbers
            errors.append(f"  {scenario.label}: {type(error).__name__}: {error}")
            print(errors[-1], file=sys.stderr, flush=True)
            continue
        results.append((scenario, result))
        met = targets(scenario, result[0], result[1], result[3])
        print(f"{scenario.label}: done in {time.perf_counter() - started:.0f} s; targets "
              f"{'met' if all(ok for _, ok in met) else 'MISSED'}", file=sys.stderr, flush=True)
    print_table(options, results)
    if errors:
        print("Scenarios that could not run:")
        print("\n".join(errors))
    if options.json:
        write_json(options.json, results)


if __name__ == "__main__":
    main()
