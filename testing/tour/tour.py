#!/usr/bin/env python3
"""The tour: the built lumbra-hd driven as a person drives it.

It starts the client as `make run` does (scripts/run-client.sh: the SDL backend, the real clock,
the catalogue stand-in) with a data root of its own, on an Xvfb that it starts, moves the
pointer, clicks and types through the XTest extension, reads the screen back and checks regions.
Each journey (journeys.py) is a list of steps; every step leaves a screenshot in
<screens>/<journey>_<nn>_<step>.png. A journey fails when a check fails, when the client dies,
hangs (input arrives and no repaint comes for 10 s), prints an error or a debugging line, or
connects to any address outside 127.0.0.0/8 (every connect and send-to of the client and its
stand-in is logged with strace).

Usage: tour.py --build BUILD_DIR --client LUMBRA_HD [--screens DIR] [--keep] JOURNEY...
       (JOURNEY is a name from journeys.py, or "all")
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xserver  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))

# Lines on the client's standard output or error that fail a journey: errors, sanitizer reports,
# and the developers' trace lines that belong in the debug log.
BAD_OUTPUT = re.compile(
    r"(?i)(\berror\b|AddressSanitizer|LeakSanitizer|runtime error:|Assertion|Segmentation|"
    r"^listviewex:|^empty_buffer_queue:|^play_audio_buffer:|^\[TVOUT|^\[NET DOWNLOAD|"
    r"^\[DO BLOCK\]|\*\*\*\*AV STATE|^httpd:|^=====|^ALSA lib|^AL lib:|^\[ALSOFT\])")
HANG_SECONDS = 10.0


class JourneyFailed(Exception):
    pass


def loopback(address):
    if address.startswith("127."):
        return True
    return address in ("::1", "::ffff:127.0.0.1") or address.startswith("::ffff:127.")


class Tour:
    """One run of the client for one journey."""

    def __init__(self, name, build, client, screens):
        self.name = name
        self.build = os.path.abspath(build)
        self.client = os.path.abspath(client)
        self.screens = screens
        self.step_no = 0
        self.known_faults = []  # (text, still failing)
        self.work = tempfile.mkdtemp(prefix="tour-%s." % name)
        self.home = os.path.join(self.work, "home")
        self.request_log = os.path.join(self.work, "requests.jsonl")
        self.socket_log = os.path.join(self.work, "sockets.log")
        self.out_path = os.path.join(self.work, "stdout.txt")
        self.err_path = os.path.join(self.work, "stderr.txt")
        self.xvfb = None
        self.x = None
        self.damage = None
        self.proc = None
        self.window = None
        self.last_input = None

    # ---- the client

    def start(self, extra_env=None):
        self.xvfb = xserver.Xvfb("1024x768x24")
        self.x = xserver.Display(self.xvfb.display)
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.xvfb.display,
            "LUMBRA_HOME": self.home,
            "LUMBRA_FIXTURE_LOG": self.request_log,
            # The loopback sweep of run-client.sh, said again: a journey never sweeps a subnet.
            "LUMBRA_LAN_RANGE": env.get("LUMBRA_LAN_RANGE") or "127.0.0.2-127.0.0.254",
            # SDL's display libraries keep allocations the leak checker cannot attribute.
            "ASAN_OPTIONS": "detect_leaks=0",
            "SDL_AUDIODRIVER": "dummy",
            "ALSOFT_DRIVERS": "null",
        })
        env.pop("LUMBRA_CATALOGUE_SERVER", None)
        env.pop("LUMBRA_DEBUG_LOG", None)
        env.update(extra_env or {})
        os.makedirs(self.home, exist_ok=True)
        # Only the traced calls stop the client (seccomp-bpf): with every system call stopping in
        # strace, a journey spent a third of its time and half its CPU in the tracer.
        cmd = ["strace", "-f", "--seccomp-bpf", "-qq", "-e", "signal=none", "-o", self.socket_log,
               "-e", "trace=connect,sendto,sendmsg,sendmmsg",
               "bash", os.path.join(REPO, "scripts", "run-client.sh"), self.build, self.client]
        self.proc = subprocess.Popen(cmd, env=env, stdout=open(self.out_path, "w"),
                                     stderr=open(self.err_path, "w"), start_new_session=True)
        self.wait_for(lambda: "lumbra-hd: launched" in self.stdout(), 180, "the client launched")
        self.window = self.wait_for(self.client_window, 60, "the client's window")
        self.damage = xserver.DamageWatch(self.xvfb.display, self.window[0])

    def client_window(self):
        for w in self.x.top_windows():
            if w[3] >= 1000 and w[4] >= 700:
                return w
        return None

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def client_pids(self):
        """The lumbra-hd processes under the run (strace, bash, the client)."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % entry) == self.client:
                    with open("/proc/%s/stat" % entry) as f:
                        stat = f.read()
                    fields = stat[stat.rindex(")") + 2:].split()
                    if fields[0] != "Z" and os.getsid(int(entry)) == self.proc.pid:
                        pids.append(int(entry))
            except (OSError, ValueError):
                pass
        return pids

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def check_health(self):
        if not self.alive():
            raise JourneyFailed("the client ended (status %s)" % self.proc.returncode)
        if self.last_input is not None and self.damage is not None:
            quiet = time.monotonic() - max(self.damage.last, 0)
            since_input = time.monotonic() - self.last_input
            # Input with no repaint after it may be input that changes nothing: the client
            # hangs when it does not answer a ping either.
            if self.damage.last < self.last_input and since_input > HANG_SECONDS and \
                    quiet > HANG_SECONDS and not self.damage.ping(5.0):
                raise JourneyFailed("hang: input arrived, no repaint came for %.0f s and the "
                                    "client answers no ping" % quiet)
        self.check_output()
        self.check_sockets()

    def check_output(self):
        for stream, text in (("standard output", self.stdout()), ("standard error", self.stderr())):
            for line in text.splitlines():
                if BAD_OUTPUT.search(line):
                    raise JourneyFailed("the client printed on %s: %s" % (stream, line))

    def check_sockets(self):
        """Every IPv4 and IPv6 address that the run connected or sent to is on loopback."""
        try:
            with open(self.socket_log, errors="replace") as f:
                log = f.read()
        except OSError:
            return
        for m in re.finditer(r'inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6?, "([^"]+)"', log):
            address = m.group(1) or m.group(2)
            if not loopback(address):
                line = log[log.rfind("\n", 0, m.start()) + 1:log.find("\n", m.end())]
                raise JourneyFailed("connected outside 127.0.0.0/8: " + line)

    def listening_ports(self):
        """The TCP ports the client listens on (its sockets matched with /proc/net/tcp)."""
        inodes = set()
        for pid in self.client_pids():
            try:
                for fd in os.listdir("/proc/%d/fd" % pid):
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    if target.startswith("socket:["):
                        inodes.add(target[8:-1])
            except OSError:
                pass
        ports = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    next(f)
                    for line in f:
                        cols = line.split()
                        if cols[3] == "0A" and cols[9] in inodes:
                            ports.add(int(cols[1].rsplit(":", 1)[1], 16))
            except OSError:
                pass
        return sorted(ports)

    def requests(self):
        """The stand-in's request log: one dict a request."""
        out = []
        try:
            with open(self.request_log) as f:
                for line in f:
                    if line.strip():
                        out.append(json.loads(line))
        except OSError:
            pass
        return out

    def stand_in_port(self):
        m = re.search(r"the stand-in answers at http://127\.0\.0\.1:(\d+)/", self.stdout())
        return int(m.group(1)) if m else None

    # ---- waiting

    def wait_for(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if self.proc is not None and not self.alive() and what != "the client ended":
                raise JourneyFailed("the client ended (status %s) waiting for %s\n%s" %
                                    (self.proc.returncode, what, self.stderr()[-3000:]))
            if time.monotonic() > deadline:
                raise JourneyFailed("timed out after %d s waiting for %s" % (timeout, what))
            if self.damage is not None:
                self.check_health()
            time.sleep(0.1)

    def wait_screen(self, check, timeout, what):
        """Waits until check(screenshot) holds; returns that screenshot."""
        holder = {}

        def probe():
            img = self.shot()
            if check(img):
                holder["img"] = img
                return True
            return False
        self.wait_for(probe, timeout, what)
        return holder["img"]

    def settle(self, quiet=0.6, timeout=30):
        """Waits until the window has not been repainted for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.check_health()
            if time.monotonic() - self.damage.last >= quiet:
                return
            time.sleep(0.05)

    # ---- input

    def _input(self):
        self.check_health()
        self.last_input = time.monotonic()

    def tap(self, x, y, hold=0.05):
        self._input()
        self.x.move(x, y)
        time.sleep(0.03)
        self.x.button(True)
        time.sleep(hold)
        self.x.button(False)
        time.sleep(0.05)

    def drag(self, x0, y0, x1, y1, steps=12, seconds=0.4):
        self._input()
        self.x.move(x0, y0)
        time.sleep(0.03)
        self.x.button(True)
        for i in range(1, steps + 1):
            self.x.move(x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
            time.sleep(seconds / steps)
        self.x.button(False)
        time.sleep(0.05)

    def key(self, name):
        self._input()
        self.x.key(name, True)
        time.sleep(0.02)
        self.x.key(name, False)
        time.sleep(0.03)

    def type_text(self, text):
        self._input()
        subprocess.run(["xdotool", "type", "--delay", "60", text],
                       env=dict(os.environ, DISPLAY=self.xvfb.display), check=True)

    def close_window(self):
        self._input()
        self.x.close_window(self.window[0])

    def destroy_window(self):
        """Destroys the client's window from another connection, with no close request."""
        self._input()
        self.x.destroy_window(self.window[0])

    def kill_x_server(self):
        """Kills the X server under the client (this side's connections are closed first)."""
        if self.damage is not None:
            self.damage.stop()
            self.damage = None
        if self.x is not None:
            self.x.close()
            self.x = None
        self.xvfb.proc.kill()
        self.xvfb.proc.wait()

    # ---- the screen

    def shot(self):
        return self.x.capture(0, 0, 1024, 768)

    def step(self, label, img=None):
        """Saves the screenshot of a step (the one given, or the screen now)."""
        self.step_no += 1
        img = img or self.shot()
        safe = re.sub(r"[^a-z0-9]+", "_", label.lower()).strip("_")
        img.save_png(os.path.join(self.screens, "%s_%02d_%s.png" % (self.name, self.step_no, safe)))
        return img

    def check(self, key, holds, text):
        """A check of the journey. A key named in journeys.KNOWN_FAULTS is a fault known to be
        open: its failure is reported and the journey goes on; any other failing check fails
        the journey."""
        import journeys
        if holds:
            if key in journeys.KNOWN_FAULTS:
                print("  known fault now mended (drop %s from KNOWN_FAULTS): %s" % (key, text))
            return True
        if key not in journeys.KNOWN_FAULTS:
            raise JourneyFailed(text)
        self.known_faults.append(key)
        print("  known fault still failing (%s): %s" % (key, text))
        return False

    # ---- the end

    def stop(self):
        if self.damage is not None:
            self.damage.stop()
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(15)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        if self.x is not None:
            self.x.close()
        if self.xvfb is not None:
            self.xvfb.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--screens")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs, home)")
    ap.add_argument("journeys", nargs="+")
    a = ap.parse_args()
    import journeys
    names = list(journeys.JOURNEYS) if a.journeys == ["all"] else a.journeys
    screens = a.screens or os.path.join(os.path.abspath(os.path.join(a.build, "..")),
                                        "screens", "tour")
    failed = 0
    for name in names:
        if name not in journeys.JOURNEYS:
            print("no journey %s (there are %s)" % (name, ", ".join(journeys.JOURNEYS)))
            return 2
        tour = Tour(name, a.build, a.client, screens)
        started = time.monotonic()
        print("journey %s" % name, flush=True)
        try:
            journeys.JOURNEYS[name](tour)
            tour.check_output()
            tour.check_sockets()
            print("journey %s passed in %.1f s" % (name, time.monotonic() - started))
        except Exception as e:  # noqa: BLE001 - every failure is the journey's
            failed += 1
            print("journey %s FAILED: %s" % (name, e))
            if not isinstance(e, JourneyFailed):
                traceback.print_exc()
            try:
                if tour.x is not None:
                    tour.step("failure")
            except Exception:  # noqa: BLE001
                pass
            print("--- client stdout (end)\n%s\n--- client stderr (end)\n%s" %
                  (tour.stdout()[-2000:], tour.stderr()[-4000:]))
        finally:
            tour.stop()
            if a.keep:
                print("the run's folder: " + tour.work)
            else:
                shutil.rmtree(tour.work, ignore_errors=True)
        sys.stdout.flush()
    print("%d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
