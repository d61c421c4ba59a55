#!/usr/bin/env python3
"""Prints the README's benchmark table from the figures of one `make bench` run.

Every benchmark program of the run writes its figures to <out>/<program>.json (Google
Benchmark's JSON), its exit status to <out>/<program>.rc and the load average at its start to
<out>/<program>.load; the tap-to-paint latency is <out>/tap_bench.txt. scripts/bench_rows.json names, for each row of the table, the program and
the benchmarks (or the counter a program computes itself) that make its ratio. Every ratio is
our time over the reference's: below 1 is faster. A throughput pair is inverted into that
direction. A row the run cannot fill prints "-" with the reason.

    python3 scripts/bench_table.py [--out build/release/bench-out] [--rows scripts/bench_rows.json]
"""

import argparse
import json
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# The parts Google Benchmark appends to a benchmark's name for its run flags.
FLAG_PART = re.compile(r"^(iterations:\d+|repeats:\d+|threads:\d+|real_time|manual_time|"
                       r"process_time|min_time:[0-9.]+s?|min_warmup_time:[0-9.]+s?)$")

TIME_UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Missing(Exception):
    """A figure the run cannot give; its text says why."""


def base_name(name):
    """The benchmark's name without the flag parts (iterations:1, real_time ...)."""
    parts = name.split("/")
    while len(parts) > 1 and FLAG_PART.match(parts[-1]):
        parts.pop()
    return "/".join(parts)


def load_json(path):
    """The report at path; a report cut short by a crash is read up to its last whole run."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        return json.loads(text)
    except ValueError:
        pass
    # The JSON reporter writes each run as it ends: close the list after the last whole run.
    end = text.rfind("}")
    while end > 0:
        try:
            return json.loads(text[:end + 1] + "]}")
        except ValueError:
            end = text.rfind("}", 0, end)
    return None


class Program:
    """One bench program's figures in the run, or why there are none."""

    def __init__(self, out, name):
        self.name = name
        self.runs = {}
        self.problem = None
        self.status = None
        rc_path = os.path.join(out, name + ".rc")
        if os.path.exists(rc_path):
            with open(rc_path, encoding="utf-8") as f:
                text = f.read().strip()
            self.status = int(text) if text.lstrip("-").isdigit() else None
        path = os.path.join(out, name + ".json")
        if not os.path.exists(path):
            self.problem = "%s was not run" % name if self.status is None else \
                "%s exited with %s and wrote no figures" % (name, self.status)
            return
        report = load_json(path)
        if report is None:
            self.problem = "%s's output is unreadable" % name
            return
        for run in report.get("benchmarks", []):
            if run.get("run_type", "iteration") != "iteration":
                continue
            self.runs.setdefault(base_name(run.get("name", "")), []).append(run)

    def run(self, bench):
        if self.problem:
            raise Missing(self.problem)
        runs = self.runs.get(bench)
        if not runs:
            why = "" if not self.status else " (%s exited with %s)" % (self.name, self.status)
            raise Missing("%s not in the run%s" % (bench, why))
        failed = [r for r in runs if r.get("error_occurred")]
        if failed:
            raise Missing("%s: %s" % (bench, failed[0].get("error_message", "failed")))
        return runs

    def time_ns(self, bench, measure):
        values = [r[measure] * TIME_UNIT_NS.get(r.get("time_unit", "ns"), 1.0)
                  for r in self.run(bench)]
        return statistics.median(values)

    def value(self, bench, key):
        values = [r[key] for r in self.run(bench) if key in r]
        if not values:
            raise Missing("%s has no %s" % (bench, key))
        return statistics.median(values)


def read_tap(out):
    """median and p90 in ms from the tap-to-paint lines, or why there are none."""
    path = os.path.join(out, "tap_bench.txt")
    if not os.path.exists(path):
        raise Missing("tap_bench was not run")
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == "tap_to_paint/channel_tab" and len(fields) >= 3:
                return {"median": float(fields[1].rstrip("ms")), "p90": float(fields[2].rstrip("ms"))}
    raise Missing("tap_bench answered no tap")


def part_ratio(part, program, out, tap_cache):
    """One figure of a row: our time over the reference's."""
    if part.get("source") == "tap_bench":
        if "tap" not in tap_cache:
            try:
                tap_cache["tap"] = read_tap(out)
            except Missing as e:
                tap_cache["tap"] = e
        if isinstance(tap_cache["tap"], Missing):
            raise tap_cache["tap"]
        return tap_cache["tap"][part["field"]] / part["ref_ms"]
    measure = part["measure"]
    if measure == "counter":
        return program.value(part["ours"], part["counter"])
    if measure in ("real_time", "cpu_time"):
        ours = program.time_ns(part["ours"], measure)
        ref = part["ref_ms"] * 1e6 if "ref_ms" in part else program.time_ns(part["ref"], measure)
    elif measure == "bytes_per_second":
        # Throughput: the reference's over ours is our time over the reference's per byte.
        ours = program.value(part["ref"], measure)
        ref = program.value(part["ours"], measure)
    else:
        raise ValueError("unknown measure %r" % measure)
    if ref <= 0:
        raise Missing("%s gave no time" % part.get("ref", part["ours"]))
    return ours / ref


def fmt(value):
    if value >= 10:
        return "%.0f" % value
    if value >= 0.1:
        return "%.2f" % value
    return "%.3f" % value


def program_load(out, name, fallback):
    """The load average written before the program started (<program>.load), else fallback."""
    path = os.path.join(out, name + ".load")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            fields = f.read().split()
        if fields:
            return "%.1f" % float(fields[0])
    return fallback


def table(rows, out, load="?"):
    """(row, reference, ratio, load, program, why) for every row."""
    programs = {}
    tap_cache = {}
    lines = []
    for row in rows:
        name = row["program"]
        if name not in programs and name != "tap_bench":
            programs[name] = Program(out, name)
        figures, why = [], []
        for part in row["parts"]:
            try:
                figures.append(fmt(part_ratio(part, programs.get(name), out, tap_cache)))
            except Missing as e:
                figures.append("-")
                if str(e) not in why:
                    why.append(str(e))
        lines.append((row["row"], row["reference"], " / ".join(figures),
                       program_load(out, name, load), row.get("shown", name), "; ".join(why)))
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="build/release/bench-out",
                    help="folder of the run's <program>.json files")
    ap.add_argument("--rows", default=os.path.join(HERE, "bench_rows.json"))
    ap.add_argument("--only-run", action="store_true",
                    help="only the rows of programs the run started (make bench BENCH=...)")
    args = ap.parse_args(argv)
    with open(args.rows, encoding="utf-8") as f:
        rows = json.load(f)["rows"]
    if args.only_run:
        ran = set(os.path.splitext(n)[0] for n in os.listdir(args.out)) if os.path.isdir(args.out) else set()
        rows = [r for r in rows if r["program"] in ran]
    load = ""
    path = os.path.join(args.out, "load.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            fields = f.read().split()
        load = "%.1f" % float(fields[0]) if fields else ""
    try:
        end_load = "%.1f" % os.getloadavg()[0]
    except OSError:
        end_load = "?"
    print("Ratio: our time over the reference's (below 1 is faster); load %s at the start, %s at "
          "the end" % (load or "?", end_load))
    print("| row | reference | ratio | load | program |")
    print("|---|---|---|---|---|")
    missing = 0
    for row, ref, ratio, row_load, program, why in table(rows, args.out, load or "?"):
        note = " (%s)" % why if why else ""
        missing += 1 if why else 0
        print("| %s | %s | %s%s | %s | `%s` |" % (row, ref, ratio, note, row_load, program))
    if missing:
        print("%d of %d rows lack a figure from this run" % (missing, len(rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
