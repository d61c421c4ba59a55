#!/usr/bin/env python3
"""Checks scripts/bench_table.py on the run in sample/, and scripts/bench_rows.json against the
bench programs' sources and the README's benchmark table. Exits non-zero when a check failed."""

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "bench_table.py")
SAMPLE = os.path.join(HERE, "sample")

sys.path.insert(0, os.path.join(ROOT, "scripts"))
import bench_table  # noqa: E402

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append("%s %s" % (what, detail))
        print("FAILED: %s %s" % (what, detail), flush=True)


def printed_rows(args):
    out = subprocess.run([sys.executable, SCRIPT, "--out", SAMPLE] + args, capture_output=True,
                         text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        if len(cells) == 5 and cells[0] not in ("row", "---"):
            rows[cells[0]] = cells[2]
    return out, rows


out, rows = printed_rows([])
check("load at the start", "load 4.2 at the start" in out, out.splitlines()[0])

# (row, the ratio cell as printed): time pairs are ours over the reference's, whatever the units;
# a throughput pair is inverted into the same direction; a program's own counter stands as it is.
cases = [
    ("SHA-1 / MD5, 256 KiB", "2.00 / 1.25"),
    ("loopback TCP through the socket reactor", "4.00"),
    ("512 MiB over HTTP, one connection, in turns", "1.25"),
    ("a tap on a channel tab to the first paint, through the X server (median / p90)", "0.60 / 1.50"),
    ("AES-128 encrypt / decrypt, 16 KiB", "- / 4.00 (BM_Aes128Encrypt_Ours/16384/1: the cipher did not start)"),
    # Killed in its second benchmark: the whole run before it is read, the missing ones named.
    ("200 small documents, one at a time / 32 in flight",
     "- / - (BM_CurlInTurn not in the run (download_engine_small_documents_bench exited with 139); "
     "BM_ManagerFileJobs/32 not in the run (download_engine_small_documents_bench exited with 139))"),
    ("waited `vzm_` call", "- (download_engine_vzm_call_bench was not run)"),
]
for row, want in cases:
    check(row, rows.get(row) == want, "printed %r, want %r" % (rows.get(row), want))

# Each program's row carries the load written before it started, else the run's.
check("a program's own load", "| 3.5 | `common_digest_bench` |" in out and
      "| 4.2 | `common_socket_reactor_bench` |" in out)

_, only = printed_rows(["--only-run"])
check("--only-run keeps the programs of the run", len(only) == 6 and "waited `vzm_` call" not in only,
      str(sorted(only)))

# The names in the rows file are the programs' own: each program has its source, and each
# benchmark's family name appears in it, so a renamed benchmark cannot leave a row silently empty.
modules = ["common", "download_engine", "http_service", "ozm_player_lib", "quorvan_framework",
           "vantor"]
with open(os.path.join(ROOT, "scripts", "bench_rows.json"), encoding="utf-8") as f:
    table_rows = json.load(f)["rows"]
for row in table_rows:
    program = row["program"]
    if program == "tap_bench":
        check(row["row"], os.path.exists(os.path.join(ROOT, "testing", "tour", "tap_bench.py")))
        continue
    module = next((m for m in modules if program.startswith(m + "_")), None)
    source = module and os.path.join(ROOT, module, "bench", program[len(module) + 1:] + ".cpp")
    check(row["row"], bool(source) and os.path.exists(source), "no source for %s" % program)
    if not source or not os.path.exists(source):
        continue
    with open(source, encoding="utf-8") as f:
        text = f.read()
    for part in row["parts"]:
        for key in ("ours", "ref"):
            if key in part:
                family = bench_table.base_name(part[key]).split("/")[0]
                check(row["row"], re.search(r"\b%s\b" % re.escape(family), text) is not None,
                      "%s is not in %s" % (family, source))
        if part.get("measure") == "counter":
            # wall_ratio and cpu_ratio are set by the shared in-turns helpers.
            turns = part["counter"] in ("wall_ratio", "cpu_ratio") and re.search(
                r"run_in_turns|set_turn_counters", text) is not None
            check(row["row"], '"%s"' % part["counter"] in text or turns,
                  "counter %s is not set in %s" % (part["counter"], source))

# The table printed at the end of `make bench` is the README's: the same rows, references and
# programs, in the same order.
with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
    readme = f.read()
section = readme[readme.index("## Benchmarks\n"):]
section = section[:section.index("\n## ", 1)]
readme_rows = [[c.strip() for c in line.strip().strip("|").split(" | ")]
               for line in section.splitlines()
               if line.startswith("| ") and not line.startswith("| row")]
check("README rows", len(readme_rows) == len(table_rows),
      "%d in the README, %d in bench_rows.json" % (len(readme_rows), len(table_rows)))
for cells, row in zip(readme_rows, table_rows):
    check(row["row"], cells[0] == row["row"] and cells[1] == row["reference"] and
          cells[-1] == "`%s`" % row.get("shown", row["program"]), "README: %s" % cells)

print("bench_table: %d failed" % len(failures))
sys.exit(1 if failures else 0)
