#!/usr/bin/env python3
"""Compile cost of the analyzer, file by file.

Compiles every analyzer file of a configured build directory once more, with
the exact command of its compile_commands.json (ccache left out, objects
written to a scratch directory, so the build itself is untouched), and
prints per file the compiler's CPU seconds and its peak memory, heaviest
first, then the total and the files above the memory budget.

    python3 bench/analyzer/compile_cost.py build [--jobs 2] [--budget-mb 1500]
            [--filter analyzer/] [--extra "-g0"]

--extra appends flags to every command (e.g. "-g0", "-O1", "-fsyntax-only")
to see what debug information and optimisation cost. The exit status is 1
when a file exceeds the budget.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile


def compile_one(index, entry, scratch, extra):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    if "-o" in args:
        i = args.index("-o")
        args[i + 1] = os.path.join(scratch, f"{index}.o")
    args += extra
    r = subprocess.run(["/usr/bin/time", "-f", "COMPILE-COST %U %S %M"] + args, cwd=entry["directory"],
                       capture_output=True, text=True)
    m = re.search(r"COMPILE-COST (\S+) (\S+) (\d+)", r.stderr)
    if not m:
        return entry["file"], None, None, r.stderr[-2000:]
    error = r.stderr[-2000:] if r.returncode != 0 else None
    return entry["file"], float(m.group(1)) + float(m.group(2)), int(m.group(3)) / 1024, error


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--budget-mb", type=float, default=1500)
    ap.add_argument("--filter", default="analyzer/", help="path fragment a file must contain")
    ap.add_argument("--extra", default="", help="flags appended to every command")
    opts = ap.parse_args()

    with open(os.path.join(opts.build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if opts.filter in e["file"]]
    if not entries:
        sys.exit(f"no file matching {opts.filter!r} in {opts.build_dir}/compile_commands.json")

    extra = shlex.split(opts.extra)
    results = []
    with tempfile.TemporaryDirectory(prefix="compile-cost-") as scratch:
        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            results = list(pool.map(lambda ie: compile_one(*ie, scratch, extra), enumerate(entries)))

    root = os.path.commonpath([r[0] for r in results]) if len(results) > 1 else ""
    failed = [r for r in results if r[3] is not None]
    measured = sorted((r for r in results if r[1] is not None), key=lambda r: -r[1])
    for name, cpu, mb, error in measured:
        flag = "  over budget" if mb > opts.budget_mb else ""
        print(f"{cpu:8.1f} s {mb:7.0f} MB  {os.path.relpath(name, root) if root else name}{flag}")
    total = sum(r[1] for r in measured)
    peak = max((r[2] for r in measured), default=0)
    print(f"total {total:.1f} CPU-s over {len(measured)} files; largest {peak:.0f} MB (budget {opts.budget_mb:.0f} MB)")
    for name, _, _, error in failed:
        print(f"failed: {name}\n{error}", file=sys.stderr)
    over = [r for r in measured if r[2] > opts.budget_mb]
    sys.exit(1 if over or failed else 0)


if __name__ == "__main__":
    main()
