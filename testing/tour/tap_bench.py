#!/usr/bin/env python3
"""Tap-to-paint latency of the running client, through the X server: the built lumbra-hd is
started as the tour starts it (Xvfb, scripts/run-client.sh, the catalogue stand-in), and each
round taps a channel tab with XTest and times the window's first repaint after the tap (the
Damage extension's report of that page's first frame). The figures stand beside one frame at
60 Hz (16.7 ms), the budget a tap's answer has to show within the next frame.

Usage: tap_bench.py --build BUILD_DIR --client LUMBRA_HD [--rounds N]
"""
import argparse
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue as C  # noqa: E402
import journeys  # noqa: E402
from tour import Tour  # noqa: E402

FRAME_MS = 1000.0 / 60


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--rounds", type=int, default=40)
    a = ap.parse_args()
    screens = os.path.join(os.path.abspath(os.path.join(a.build, "..")), "screens", "bench")
    t = Tour("tap_bench", a.build, a.client, screens)
    latencies = []
    misses = 0
    try:
        journeys.start_home(t)
        tabs = C.CHANNEL_TABS
        for i in range(a.rounds):
            x, y = tabs[i % len(tabs)]
            t.settle(0.3)
            t.check_health()
            t.x.move(x, y)
            time.sleep(0.05)
            t.x.button(True)
            time.sleep(0.02)
            # The tap is complete when the finger lifts: the tab switches on the release.
            t.x.button(False)
            sent = time.monotonic()
            painted = t.damage.first_after(sent, 5.0)
            if painted is None:
                misses += 1
                continue
            latencies.append((painted - sent) * 1000)
    finally:
        t.stop()
        shutil.rmtree(t.work, ignore_errors=True)
    if not latencies:
        print("tap_bench: no tap was answered by a paint")
        return 1
    latencies.sort()
    p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]  # noqa: E731
    print("%-34s %10s %10s %10s %10s %8s" % ("Benchmark", "median", "p90", "max", "frame",
                                              "taps"))
    print("%-34s %8.1fms %8.1fms %8.1fms %8.1fms %8d" % (
        "tap_to_paint/channel_tab", statistics.median(latencies), p(0.9), latencies[-1],
        FRAME_MS, len(latencies)))
    print("within one frame: %d of %d taps; unanswered taps: %d" % (
        sum(1 for v in latencies if v <= FRAME_MS), len(latencies), misses))
    return 0


if __name__ == "__main__":
    sys.exit(main())
