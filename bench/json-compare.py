#!/usr/bin/env python3
"""Compares the strict JSON reader and writer with `jq -c .` and Python's json module.

Generates three inputs (about 30 MiB of small objects, a registry-metadata-shaped document with
thousands of packages, a number-heavy document), then measures on each, side by side in one run:
parse and serialize throughput in MB/s and the peak resident memory per input byte of the
process doing the work, reported as ratios against the other two. jq does both steps in one
process, so it is compared on the round trip (parse + serialize) only.

Usage: bench/json-compare.py [--build-dir DIR] [--work-dir DIR] [--repeats N]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024 * 1024


def generate_small_objects(path, target_bytes=30 * MIB):
    rng = random.Random(1)
    with open(path, "w", encoding="utf-8") as out:
        out.write("[")
        written, i = 1, 0
        while written < target_bytes:
            item = json.dumps({
                "id": i,
                "name": f"pkg-{i}",
                "private": rng.random() < 0.1,
                "downloads": rng.randrange(1_000_000),
                "tags": rng.sample(["net", "crypto", "cli", "gui", "json", "\u00e9t\u00e9"], 2),
            }, separators=(",", ":"), ensure_ascii=False)
            if i:
                out.write(",")
                written += 1
            out.write(item)
            written += len(item.encode("utf-8"))
            i += 1
        out.write("]")


def generate_metadata(path, packages=6000):
    rng = random.Random(2)
    hexdigits = "0123456789abcdef"

    def hexstr(n):
        return "".join(rng.choice(hexdigits) for _ in range(n))

    users = [{"name": f"user{u}", "role": rng.choice(["reader", "publisher", "admin"]),
              "salt": hexstr(32), "password_hash": hexstr(64)} for u in range(500)]
    tokens = [{"id": hexstr(16), "user": f"user{rng.randrange(500)}", "digest": hexstr(64),
               "scopes": ["publish", "read"], "revoked": False, "created_at": 1700000000 + t}
              for t in range(2000)]
    doc_packages = {}
    for p in range(packages):
        releases = {}
        for r in range(rng.randrange(1, 8)):
            version = f"{r}.{rng.randrange(10)}.{rng.randrange(20)}"
            releases[version] = {
                "sha256": hexstr(64), "size": rng.randrange(10_000, 50_000_000),
                "publisher": f"user{rng.randrange(500)}", "published_at": 1700000000 + rng.randrange(10**7),
                "signature": hexstr(128), "public_key": hexstr(64), "yanked": rng.random() < 0.05,
                "binaries": {f"linux-x86_64-{b}": {"sha256": hexstr(64), "yanked": False} for b in range(rng.randrange(3))},
            }
        doc_packages[f"package-{p}"] = {"description": f"Package number {p} of the registry",
                                        "private": False, "owners": [f"user{rng.randrange(500)}"],
                                        "releases": releases}
    audit = [{"at": 1700000000 + a, "actor": f"user{rng.randrange(500)}", "action": "publish",
              "target": f"package-{rng.randrange(packages)}"} for a in range(20000)]
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"format": 1, "users": users, "tokens": tokens, "packages": doc_packages, "audit": audit},
                  out, separators=(",", ":"))


def generate_numbers(path, count=600_000):
    rng = random.Random(3)
    values = []
    for i in range(count):
        kind = i % 5
        if kind == 0:
            values.append(rng.randrange(-2**62, 2**62))
        elif kind == 1:
            values.append(rng.uniform(-1e6, 1e6))
        elif kind == 2:
            values.append(rng.uniform(-1, 1) * 10 ** rng.randrange(-300, 300))
        elif kind == 3:
            values.append(rng.randrange(10**6) / 100)
        else:
            values.append(rng.randrange(-10**30, 10**30))
    with open(path, "w", encoding="utf-8") as out:
        json.dump(values, out, separators=(",", ":"))


PYTHON_WORKER = r"""
import json, sys, time
best_parse = best_serialize = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    with open(sys.argv[1], encoding="utf-8") as f:
        value = json.loads(f.read())
    best_parse = min(best_parse, time.perf_counter() - start)
    start = time.perf_counter()
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    best_serialize = min(best_serialize, time.perf_counter() - start)
    del value, text
print(json.dumps({"parse_seconds": best_parse, "serialize_seconds": best_serialize}))
"""


def run_measured(argv, stdout=subprocess.PIPE):
    """Runs argv; returns (stdout text, wall seconds, peak RSS in bytes of that process)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    out = proc.stdout.read() if stdout == subprocess.PIPE else b""
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"json-compare: {argv[0]} failed: {err.decode(errors='replace')}")
    return out.decode(), wall, usage.ru_maxrss * 1024


def ensure_jq():
    if shutil.which("jq"):
        return
    if os.geteuid() != 0:
        sys.exit("json-compare: jq is missing (apt-get install jq as root)")
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "jq"], check=True)


def build_bench(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZARN_TESTS=OFF", "-DZARN_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_json_strict", "-j3"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bin", "bench_json_strict")


def mb_per_s(size, seconds):
    return size / MIB / seconds if seconds > 0 else float("inf")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--work-dir", default=None)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    ensure_jq()
    bench = build_bench(args.build_dir)
    work = args.work_dir or tempfile.mkdtemp(prefix="json-compare-")
    os.makedirs(work, exist_ok=True)
    inputs = [("small-objects", generate_small_objects), ("metadata", generate_metadata), ("numbers", generate_numbers)]

    header = (f"{'input':<14}{'MiB':>7} | {'tool':<9}{'parse MB/s':>11}{'ser. MB/s':>11}{'trip MB/s':>11}"
              f"{'RSS/byte':>10}")
    print(header)
    print("-" * len(header))
    ratios = []
    for name, generate in inputs:
        path = os.path.join(work, f"{name}.json")
        generate(path)
        size = os.path.getsize(path)

        out, _, strict_rss = run_measured([bench, "--measure", path, str(args.repeats)])
        strict = json.loads(out)
        out, _, python_rss = run_measured([sys.executable, "-c", PYTHON_WORKER, path, str(args.repeats)])
        python = json.loads(out)
        jq_best, jq_rss = float("inf"), 0
        with open(os.devnull, "wb") as sink:
            for _ in range(args.repeats):
                _, wall, rss = run_measured(["jq", "-c", ".", path], stdout=sink)
                jq_best, jq_rss = min(jq_best, wall), max(jq_rss, rss)

        rows = {
            "strict": (strict["parse_seconds"], strict["serialize_seconds"], strict_rss),
            "python": (python["parse_seconds"], python["serialize_seconds"], python_rss),
        }
        for tool, (p, s, rss) in rows.items():
            print(f"{name:<14}{size / MIB:>7.1f} | {tool:<9}{mb_per_s(size, p):>11.1f}{mb_per_s(size, s):>11.1f}"
                  f"{mb_per_s(size, p + s):>11.1f}{rss / size:>10.2f}")
        print(f"{name:<14}{size / MIB:>7.1f} | {'jq':<9}{'-':>11}{'-':>11}{mb_per_s(size, jq_best):>11.1f}"
              f"{jq_rss / size:>10.2f}")
        sp, ss, srss = rows["strict"]
        pp, ps, prss = rows["python"]
        ratios.append((name, pp / sp, ps / ss, (pp + ps) / (sp + ss), jq_best / (sp + ss), srss / prss, srss / jq_rss))

    print()
    print("ratios (speed: strict is N times faster; memory: strict peak RSS / other peak RSS)")
    print(f"{'input':<14}{'parse/py':>10}{'ser./py':>10}{'trip/py':>10}{'trip/jq':>10}{'RSS/py':>10}{'RSS/jq':>10}")
    for name, *values in ratios:
        print(f"{name:<14}" + "".join(f"{v:>10.2f}" for v in values))
    if not args.work_dir:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
