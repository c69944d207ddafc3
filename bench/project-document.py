#!/usr/bin/env python3
"""Writes the project description document of a synthetic project beside jq and Python.

bench_ProjectDocument declares 10k targets with about fifty entries each and times
Project::to_json (best of the repeats); on the same document, in the same run, `jq -c .` (a whole
process: read, parse, compact write) and Python's json.loads + json.dumps(separators=(",", ":"))
(timed inside the process, reading excluded) produce the same compact JSON. Printed: MB/s of
each, our speed as a ratio over theirs, the peak RSS of each process, and our time for twice as
many targets (about twice the time when writing stays linear).

Usage: bench/project-document.py [--build-dir DIR] [--repeats N] [--targets N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MB = 1e6

PYTHON_WORKER = r"""
import json, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
best = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    out = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    best = min(best, time.perf_counter() - start)
    del out
print(json.dumps({"seconds": best}))
"""


def run_measured(argv, stdout=subprocess.PIPE):
    """Runs argv; returns (stdout text, wall seconds, peak RSS in bytes of that process)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    out = proc.stdout.read() if stdout == subprocess.PIPE else b""
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"project-document: {argv[0]} failed: {err.decode(errors='replace')}")
    return out.decode(), wall, usage.ru_maxrss * 1024


def build_bench(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZARN_TESTS=OFF", "-DZARN_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_ProjectDocument",
                    "-j", os.environ.get("BENCH_JOBS", "3")], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bin", "bench_ProjectDocument")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--targets", type=int, default=10000)
    args = parser.parse_args()
    if not shutil.which("jq"):
        sys.exit("project-document: jq is missing (Debian package jq)")

    bench = build_bench(args.build_dir)
    work = tempfile.mkdtemp(prefix="project-document-")
    try:
        path = os.path.join(work, "project.json")
        out, _, ours_rss = run_measured([bench, "--measure", str(args.targets), path, str(args.repeats)])
        ours = json.loads(out)
        double_path = os.path.join(work, "project-double.json")
        out, _, double_rss = run_measured([bench, "--measure", str(2 * args.targets), double_path, str(args.repeats)])
        double = json.loads(out)

        out, _, python_rss = run_measured([sys.executable, "-c", PYTHON_WORKER, path, str(args.repeats)])
        python_seconds = json.loads(out)["seconds"]
        jq_seconds, jq_rss = float("inf"), 0
        jq_out = os.path.join(work, "jq.json")
        for _ in range(args.repeats):
            with open(jq_out, "wb") as sink:
                _, wall, rss = run_measured(["jq", "-c", ".", path], stdout=sink)
            jq_seconds, jq_rss = min(jq_seconds, wall), max(jq_rss, rss)
        # jq writes the same compact JSON (plus a newline): the two tools did the same work.
        with open(path, "rb") as ours_file, open(jq_out, "rb") as jq_file:
            same = ours_file.read() + b"\n" == jq_file.read()

        size = ours["bytes"]
        print(f"document: {args.targets} targets, {size / MB:.1f} MB (jq -c . gives the same bytes: {same})")
        print(f"{'writer':<34}{'seconds':>9}{'MB/s':>9}{'peak RSS MB':>13}")
        rows = [("Project::to_json", ours["seconds"], ours_rss),
                ("python json.loads + json.dumps", python_seconds, python_rss),
                ("jq -c . (whole process)", jq_seconds, jq_rss)]
        for name, seconds, rss in rows:
            print(f"{name:<34}{seconds:>9.3f}{size / MB / seconds:>9.1f}{rss / MB:>13.1f}")
        print(f"ratios (ours N times faster): vs python {python_seconds / ours['seconds']:.2f}, "
              f"vs jq {jq_seconds / ours['seconds']:.2f}")
        print(f"{2 * args.targets} targets: {double['bytes'] / MB:.1f} MB in {double['seconds']:.3f} s, "
              f"{double['seconds'] / ours['seconds']:.2f} times the time of {args.targets} "
              f"(peak RSS {double_rss / MB:.1f} MB)")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
