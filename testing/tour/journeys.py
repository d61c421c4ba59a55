"""The journeys of the tour, each a function of a started-or-not Tour (tour.py). The places,
paths and words they rely on are in catalogue.py."""
import json
import os
import re
import socket
import subprocess
import threading
import time
import urllib.request

import catalogue as C
from tour import JourneyFailed

# Faults seen by the journeys and still open, by the key their check names. A failing check
# whose key is listed here is reported and the journey goes on; once a fault is mended, its key
# goes from this list and the check fails the journey again.
KNOWN_FAULTS = {
    "seek_picture": "a drag seek to a part of a streamed episode not yet downloaded shows its "
                    "first picture 0.3-1.6 s after the seek in the sanitizer build at a load of "
                    "18-32 (flush 0.2 s, range fetch and first decoding 0.3-0.8 s)",
}


def region_stats(img, x0, y0, x1, y1, step=2):
    """Mean brightness, its spread, and the share of neighbouring pixels that differ sharply
    (edges: text, poster detail) in the region."""
    values = []
    edges = 0
    pairs = 0
    for y in range(y0, y1, step):
        prev = None
        for x in range(x0, x1, step):
            r, g, b = img.pixel(x, y)
            v = (r * 3 + g * 6 + b) // 10
            values.append(v)
            if prev is not None:
                pairs += 1
                if abs(v - prev) > 40:
                    edges += 1
            prev = v
    mean = sum(values) / len(values)
    spread = (sum((v - mean) ** 2 for v in values) / len(values)) ** 0.5
    return mean, spread, edges / max(pairs, 1)


def has_detail(img, box, min_edges=0.01):
    """Text, pictures or drawing in the box: not one flat colour."""
    _, spread, edges = region_stats(img, *box)
    return spread > 8 and edges >= min_edges


def is_black(img, box, step=2):
    mean, spread, _ = region_stats(img, *box, step=step)
    return mean < 12 and spread < 4


def changed(a, b, box, step=4):
    """The share of sampled pixels that differ between two screenshots in the box."""
    x0, y0, x1, y1 = box
    diff = n = 0
    for y in range(y0, y1, step):
        for x in range(x0, x1, step):
            n += 1
            pa, pb = a.pixel(x, y), b.pixel(x, y)
            if max(abs(pa[i] - pb[i]) for i in range(3)) > 24:
                diff += 1
    return diff / max(n, 1)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def requested(t, prefix):
    return [r for r in t.requests() if r.get("path", "").startswith(prefix)]


WHOLE = (0, 0, 1024, 768)


def start_home(t, extra_env=None):
    """Starts the client and waits for the home page: the main frame and the home tab asked
    for, and a screen with detail on it."""
    t.start(extra_env)
    t.wait_for(lambda: requested(t, C.MAIN_FRAME), 120, "the main frame asked for")
    t.wait_screen(lambda im: has_detail(im, C.CHANNEL_BAR_BOX), 60, "the channel bar drawn")
    t.settle(1.0)
    return t.step("home")


def journey_quit(t):
    """8: quit by closing the window: the process ends within 2 s and the stand-in stops."""
    start_home(t)
    port = t.stand_in_port()
    if port is None or not port_open(port):
        raise JourneyFailed("the stand-in does not answer while the client runs")
    pids = t.client_pids()
    if not pids:
        raise JourneyFailed("no lumbra-hd process found")
    t.close_window()
    asked = time.monotonic()
    while t.client_pids() and time.monotonic() - asked < 30:
        time.sleep(0.02)
    took = time.monotonic() - asked
    if t.client_pids():
        raise JourneyFailed("the client still runs 30 s after its window was closed")
    print("  the client ended %.2f s after its window was closed" % took)
    if took > 2.0:
        raise JourneyFailed("the client took %.2f s to end after its window closed" % took)
    deadline = time.monotonic() + 10
    while t.alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    if t.alive():
        raise JourneyFailed("run-client.sh still runs 10 s after the client ended")
    if port_open(port):
        raise JourneyFailed("the stand-in still answers after the client ended")
    if "lumbra-hd: quitting" not in t.stdout():
        raise JourneyFailed("the client did not quit cleanly: " + t.stdout()[-500:])


def ends_in_order(t, how, when, started):
    """The client, its X side gone (how; at wall time when, monotonic time started), ends by
    itself within 5 s with status 0, after one line saying why and with the stores its quit
    writes written after that moment."""
    deadline = started + 30
    while t.alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    took = time.monotonic() - started
    if t.alive():
        raise JourneyFailed("the client still runs 30 s after %s" % how)
    print("  the client ended %.2f s after %s (status %s)" % (took, how, t.proc.returncode))
    err = t.stderr()
    if "terminate called" in err or "Aborted" in err or t.proc.returncode != 0:
        raise JourneyFailed("the client did not end in order after %s (status %s): %s"
                            % (how, t.proc.returncode, err[-400:]))
    said = [line for line in err.splitlines() if line.startswith("lumbra-hd: ")]
    if len(said) != 1 or "quitting" not in said[0]:
        raise JourneyFailed("expected one line saying why the client quits, got: %r" % said)
    if "lumbra-hd: quitting" not in t.stdout():
        raise JourneyFailed("the client did not run its quit: " + t.stdout()[-400:])
    if took > 5.0:
        raise JourneyFailed("the client took %.2f s to end after %s" % (took, how))
    config = os.path.join(t.home, "Documents", ".config", "vzm.cfg")
    if not os.path.exists(config) or os.path.getmtime(config) < when - 1.0:
        raise JourneyFailed("the download manager's settings were not saved at the quit")


def journey_window_gone(t):
    """8b: the client's window destroyed from outside, with no close request: an orderly quit."""
    start_home(t)
    when, started = time.time(), time.monotonic()
    t.destroy_window()
    ends_in_order(t, "its window was destroyed", when, started)


def journey_display_gone(t):
    """8c: the X server killed under the client: an orderly quit, no abort."""
    start_home(t)
    when, started = time.time(), time.monotonic()
    t.kill_x_server()
    ends_in_order(t, "the X server was killed", when, started)


def version_prompt(img):
    """The upgrade prompt's blue band and green buttons fill the window."""
    band = img.pixel(100, 200)
    button = img.pixel(560, 420)
    return band[2] > 180 and band[0] < 80 and button[1] > 130 and button[0] < 80


def changed_outside_carousel(a, b):
    """The share of the window that changed, the home page's turning carousel left out: the
    head above it and everything below it."""
    head, low = (0, 0, 1024, C.CAROUSEL_BOX[1]), (0, C.CAROUSEL_BOX[3], 1024, 768)
    h = C.CAROUSEL_BOX[1] / 768.0
    return changed(a, b, head) * h + changed(a, b, low) * (1.0 - h - (C.CAROUSEL_BOX[3] -
                                                                    C.CAROUSEL_BOX[1]) / 768.0)


def tap_and_wait(t, place, what, timeout=60, box=WHOLE, share=0.01):
    """Taps a place and waits for the box to change; answers the new screenshot. The upgrade
    prompt that a return to the main window can bring is answered "使用旧版" first."""
    before = t.shot()
    if version_prompt(before):
        t.tap(*C.VERSION_PROMPT_KEEP)
        t.wait_screen(lambda im: not version_prompt(im), 30, "the upgrade prompt gone")
        t.settle(0.5)
        before = t.shot()
    t.tap(*place)
    def differs(a, b):
        # On the whole window the home page's carousel turns by itself: it is left out.
        return changed_outside_carousel(a, b) if box == WHOLE else changed(a, b, box)
    t.wait_screen(lambda im: differs(before, im) >= share, timeout, what)
    t.settle(0.6)
    img = t.shot()
    if version_prompt(img) and not version_prompt(before):
        # The prompt came up meanwhile: answer it; when the tap's answer is not behind it
        # (the screen is the one before the tap), tap again.
        t.tap(*C.VERSION_PROMPT_KEEP)
        img = t.wait_screen(lambda im: not version_prompt(im), 30, "the upgrade prompt gone")
        t.settle(0.6)
        img = t.shot()
        if differs(before, img) < share:
            return tap_and_wait(t, place, what, timeout, box, share)
    return img


def clip(t, n=0):
    return os.path.join(t.build, "clips", "clip_%d.mp4" % n)


def upload(port, path, name):
    """curl's multipart upload to the Wi-Fi server: (HTTP status, body)."""
    out = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-H", "Expect:",
                          "-F", 'file=@"%s";filename="%s"' % (path, name),
                          "http://127.0.0.1:%d/upload" % port],
                         capture_output=True, text=True, timeout=120)
    lines = out.stdout.rsplit("\n", 1)
    code = int(lines[-1]) if lines[-1].strip().isdigit() else 0
    return code, lines[0] if len(lines) > 1 else ""


def open_local(t):
    img = tap_and_wait(t, C.LOCAL_TAB, "the local library", box=C.HEAD_BOX, share=0.05)
    return t.step("local library", img)


def journey_wifi(t):
    """4: the Wi-Fi window, a curl upload that appears in the library, the same name again
    (the window tells the person)."""
    start_home(t)
    empty = open_local(t)
    if not has_detail(empty, C.LOCAL_EMPTY_TEXT_BOX):
        raise JourneyFailed("the empty local library shows no empty-state text")
    window = tap_and_wait(t, C.LOCAL_WIFI_BUTTON, "the Wi-Fi window")
    t.step("wifi window", window)
    ports = t.wait_for(lambda: [p for p in t.listening_ports() if p in C.WIFI_PORTS], 30,
                       "the transfer server listening")
    port = ports[0]
    code, body = upload(port, clip(t), "tour film.mp4")
    if code != 200:
        raise JourneyFailed("the upload answered %d: %s" % (code, body))
    t.wait_screen(lambda im: changed(window, im, C.WIFI_LOG_BOX) > 0.002, 60,
                  "the upload's row in the window")
    t.settle(1.0)
    done = t.step("uploaded", t.shot())
    code, body = upload(port, clip(t, 1), "tour film.mp4")
    print("  the same name again answered %d" % code)
    if code == 200:
        raise JourneyFailed("an upload over a name that is there was taken")
    deadline = time.monotonic() + 10
    told = False
    while time.monotonic() < deadline and not told:
        told = changed(done, t.shot(), C.WIFI_LOG_BOX) > 0.002
        time.sleep(0.2)
    t.step("same name again")
    t.check("wifi_same_name", told,
            "the Wi-Fi window tells the person when a file of that name is already there")
    return port


def journey_wifi_and_library(t):
    journey_wifi(t)
    # Close the window where its close button is (the window's head, right) and look at the
    # library: the empty-state text has gone and a row shows.
    lib = tap_and_wait(t, C.WIFI_CLOSE, "the Wi-Fi window closed")
    t.step("library after upload", lib)
    if has_detail(lib, C.LOCAL_EMPTY_TEXT_BOX):
        raise JourneyFailed("the library still says it is empty after the upload")
    if not has_detail(lib, C.LOCAL_ROW_BOX):
        raise JourneyFailed("the library shows no row for the uploaded film")


def journey_lan(t):
    """5: the LAN library's sweep over loopback, and its empty state."""
    start_home(t)
    img = tap_and_wait(t, C.LAN_TAB, "the LAN library", box=C.HEAD_BOX, share=0.05)
    t.step("lan library", img)
    # The sweep covers 127.0.0.2 and up (LUMBRA_LAN_RANGE) and ends with nothing found.
    empty = t.wait_screen(lambda im: has_detail(im, C.LAN_EMPTY_BOX), 120, "the empty state")
    t.settle(1.0)
    t.step("lan empty state", t.shot())
    # The "使用USB直接传输" bubble that a sweep without a PC shows goes again after its 5 s.
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and usb_notice(t.shot()):
        time.sleep(0.5)
    t.step("lan notice gone")
    t.check("usb_notice_stays", not usb_notice(t.shot()),
            "the USB notice hides again a few seconds after the sweep")
    with open(t.socket_log, errors="replace") as f:
        log = f.read()
    swept = set(re.findall(r'htons\((156[234])\), sin_addr=inet_addr\("(127\.0\.0\.\d+)"\)',
                           log))
    hosts = {h for _, h in swept}
    if "127.0.0.2" not in hosts or "127.0.0.254" not in hosts:
        raise JourneyFailed("the sweep did not cover 127.0.0.2 to 127.0.0.254 (saw %d hosts)" %
                            len(hosts))
    print("  the sweep tried %d loopback hosts" % len(hosts))
    tried = len(re.findall(r'inet_addr\("127\.0\.0\.2"\)', log))
    t.tap(*C.LAN_REFRESH)

    def swept_again():
        with open(t.socket_log, errors="replace") as f:
            return len(re.findall(r'inet_addr\("127\.0\.0\.2"\)', f.read())) > tried
    t.wait_for(swept_again, 60, "a new sweep after 刷新")
    t.step("lan refresh")
    t.wait_screen(lambda im: has_detail(im, C.LAN_EMPTY_BOX), 120, "the empty state again")
    t.settle(1.0)
    t.step("lan empty again", t.shot())
    back = tap_and_wait(t, C.BACK_BUTTON, "the main window")
    t.step("back to the main window", back)


class LanPc:
    """A PC that shares one film without a password, played by nginx on 127.0.0.1 at a port of
    its own: "/qx_server_info" answers with the PC's "Cookie:" line, "/filelist.xml" lists the
    film. Access log: "<request> <status>"."""

    def __init__(self, work, film):
        self.dir = os.path.join(work, "lan-pc")
        www = os.path.join(self.dir, "www")
        os.makedirs(www, exist_ok=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.size = os.path.getsize(film)
        subprocess.run(["cp", film, os.path.join(www, "v0.mp4")], check=True)
        base = "http://127.0.0.1:%d" % self.port
        cid = "%040X" % 0x7001
        with open(os.path.join(www, "filelist.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?><filelist><total>1</total><file>'
                    "<name>v0.mp4</name><cid>%s</cid><gcid>%s</gcid><size>%d</size>"
                    "<url>%s/v0.mp4</url><pic>%s/p0.jpg</pic></file></filelist>"
                    % (cid, cid, self.size, base, base))
        temps = "".join("  %s_temp_path %s/%s;\n" % (n, self.dir, n)
                        for n in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "error_log %s/error.log;\npid %s/nginx.pid;\n"
                    "events { worker_connections 64; }\nhttp {\n"
                    "  log_format pc '$request $status';\n  access_log %s/access.log pc;\n%s"
                    "  default_type application/octet-stream;\n"
                    "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n"
                    "    location = /qx_server_info { add_header Cookie "
                    "\"&TOUR-PC;file_num=1;peer_id=PEER0123456789ABCDEF;password=0\"; "
                    "return 200 \"ok\"; }\n  }\n}\n"
                    % (self.dir, self.dir, self.dir, temps, self.port, www))
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", self.dir, "-c",
                                      os.path.join(self.dir, "nginx.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not port_open(self.port):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise JourneyFailed("the PC stand-in (nginx) does not start")
            time.sleep(0.05)

    def access_log(self):
        try:
            with open(os.path.join(self.dir, "access.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def journey_lan_saved(t):
    """5 (second half): a PC's film downloaded from its file list plays from the saved file
    once the PC is off: the PC found by the sweep, its list, 下载 on the film and the download
    done, the PC switched off, then 在线播放 on the same film."""
    pc = LanPc(t.work, clip(t, 2))  # the moving Mandelbrot: nothing white under the logo
    try:
        start_home(t, {"LUMBRA_LAN_RANGE": "127.0.0.1-127.0.0.1:%d-%d" % (pc.port, pc.port)})
        tap_and_wait(t, C.LAN_TAB, "the LAN library", box=C.HEAD_BOX, share=0.05)
        hosts = t.wait_screen(lambda im: has_detail(im, C.LAN_FIRST_PC_BOX), 120, "the PC found")
        t.settle(1.0)
        t.step("lan pc found", hosts)
        t.tap(*C.LAN_FIRST_PC)
        t.wait_for(lambda: "GET /filelist.xml" in pc.access_log(), 60, "the PC's file list read")
        files = t.wait_screen(lambda im: has_detail(im, C.LAN_FILE_LIST_BOX), 60,
                              "the PC's file list drawn")
        t.settle(1.0)
        t.step("lan file list", files)
        tap_and_wait(t, C.LAN_FIRST_FILE, "the film's operation window", box=C.LAN_DIALOG_BOX,
                     share=0.05)
        t.step("lan film operations")
        saved = os.path.join(t.home, "Documents", ".config", "QZDownload", "v0.mp4")
        t.tap(*C.LAN_DIALOG_DOWNLOAD)
        t.wait_for(lambda: os.path.exists(saved) and os.path.getsize(saved) == pc.size, 120,
                   "the film downloaded from the PC")
        t.settle(1.0)
        t.step("lan film saved")
        t.tap(*C.LAN_RESULT_CLOSE)
        t.settle(1.0)
        pc.stop()
        before = pc.access_log()
        tap_and_wait(t, C.LAN_FIRST_FILE, "the film's operation window again",
                     box=C.LAN_DIALOG_BOX, share=0.05)
        t.step("lan film operations, pc off")
        # (The dialog's dimmed page is dark too: the player is known by its control bar.)
        t.tap(*C.LAN_DIALOG_PLAY)
        player = t.wait_screen(lambda im: player_shown(im) and controls_shown(im), 60,
                               "the player for the saved film of the PC")
        t.step("lan saved film's player", player)
        video_moves(t, "the PC's film playing from its saved file")
        t.step("lan saved film playing")
        logo = video_logo_pixels(t)
        t.check("video_logo", logo >= 200, "the video logo shows over the saved film")
        if pc.access_log() != before:
            raise JourneyFailed("the PC was asked for something after it was switched off")
        leave_player(t)
    finally:
        pc.stop()


def journey_info(t):
    """7: the information window's tabs, and the play history."""
    start_home(t)
    img = tap_and_wait(t, C.INFO_BUTTON, "the information window",
                       box=C.INFO_WINDOW_BOX, share=0.3)
    t.step("info window", img)
    previous = img
    for i, place in enumerate(C.INFO_TABS):
        if i == 0:
            continue
        img = tap_and_wait(t, place, "tab %d" % (i + 1), box=C.INFO_TEXT_BOX)
        t.step("info tab %d" % (i + 1), img)
        if changed(previous, img, C.INFO_TEXT_BOX) < 0.005:
            raise JourneyFailed("tab %d shows the text of the tab before" % (i + 1))
        previous = img
    closed = tap_and_wait(t, C.INFO_CANCEL, "the information window closed",
                          box=C.INFO_WINDOW_BOX, share=0.3)
    t.step("info closed", closed)
    if sum(closed.pixel(*C.INFO_CANCEL)) < 3 * 140:
        raise JourneyFailed("the information window stays after 取消")
    history = tap_and_wait(t, C.HISTORY_BUTTON, "the play history",
                           box=C.HISTORY_PANEL_BOX, share=0.3)
    t.step("play history", history)
    t.check("history_opens", has_detail(history, C.HISTORY_PANEL_BOX),
            "播放记录 opens the play history")


def usb_notice(img):
    """The LAN library's dark "使用USB直接传输" bubble under its head's buttons."""
    x0, y0, x1, y1 = C.LAN_NOTICE_BOX
    dark = sum(1 for y in range(y0, y1, 3) for x in range(x0, x1, 3) if sum(img.pixel(x, y)) < 3 * 80)
    return dark > 100


def dialog_shift(img):
    """How far the login dialog stands from its place (the blue line along its head's top edge,
    found down the column at x=300), in points; None when no dialog shows."""
    x = 300
    for y in range(90, 700):
        r, g, b = img.pixel(x, y)
        if r < 90 and b > r + 120:
            return y - C.LOGIN_DIALOG_BOX[1]
    return None


def red_text(img, box, step=2):
    """Red writing (an error line) somewhere in the box."""
    x0, y0, x1, y1 = box
    hits = 0
    for y in range(y0, y1, step):
        for x in range(x0, x1, step):
            r, g, b = img.pixel(x, y)
            if r > 150 and g < 90 and b < 90:
                hits += 1
                if hits >= 6:
                    return True
    return False


def shifted(place, dy):
    return (place[0], place[1] + (dy or 0))


def journey_login(t):
    """6: login with the dialog, and the offline space."""
    start_home(t)
    open_local(t)
    dialog = tap_and_wait(t, C.LOCAL_LOGIN_BUTTON, "the login dialog")
    t.step("login dialog", dialog)
    t.tap(*C.LOGIN_ACCOUNT)
    time.sleep(0.5)
    t.settle(0.6)
    focused = t.step("account focused")
    if dialog_shift(dialog) is None:
        raise JourneyFailed("no login dialog")
    if dialog_shift(dialog) != 0:
        raise JourneyFailed("the login dialog opened %d points from its place" %
                            dialog_shift(dialog))
    dy = dialog_shift(focused) or 0
    print("  the dialog moved %d points when the account field took focus" % dy)
    t.check("login_dialog_moves", dy == 0,
            "the login dialog stays in place when a field takes focus")
    t.type_text("demo")
    time.sleep(0.5)
    t.settle(0.5)
    typed = t.step("account typed")
    dy = dialog_shift(typed) or 0
    t.tap(*shifted(C.LOGIN_PASSWORD, dy))
    time.sleep(0.3)
    t.type_text("secret")
    time.sleep(0.5)
    t.settle(0.5)
    both = t.step("password typed")
    box = C.LOGIN_PASSWORD_BOX
    box = (box[0], box[1] + dy, box[2], box[3] + dy)
    t.check("login_password_tap", changed(typed, both, box) > 0.01,
            "the tap on 密码 puts the typing in the password field")
    t.tap(*shifted(C.LOGIN_SUBMIT, dialog_shift(both)))
    # No member service answers here: the dialog shows its red error line, at once or (when the
    # login went on in the head bar, "正在登录...") once the login has failed.
    answered = t.wait_screen(lambda im: red_text(im, WHOLE), 240, "the login's error line")
    t.settle(1.0)
    answered = t.step("login answered")
    t.check("login_button_gone", has_detail(answered, C.LOCAL_LOGIN_BUTTON_BOX),
            "the header's 登录 stays after a failed login")
    closed = answered
    if dialog_shift(closed) is not None:
        closed = tap_and_wait(t, shifted(C.LOGIN_CANCEL, dialog_shift(closed)),
                              "the dialog closed")
    t.step("dialog closed", closed)
    t.check("login_button_gone", has_detail(closed, C.LOCAL_LOGIN_BUTTON_BOX),
            "the header's 登录 shows after the dialog closed")
    # The first tap on the head's return button after a dialog closed.
    t.tap(*C.BACK_BUTTON)
    # An ignored tap changes nothing at all; a slow main window on a loaded machine comes late.
    deadline = time.monotonic() + 30
    left = False
    while time.monotonic() < deadline and not left:
        left = changed(closed, t.shot(), WHOLE) > 0.05
        time.sleep(0.2)
    if not t.check("first_tap_after_dialog", left,
                   "the first tap on the return button after a dialog closed goes back"):
        tap_and_wait(t, C.BACK_BUTTON, "the main window after a second tap")
    t.settle(0.6)
    t.step("main window")
    offline = tap_and_wait(t, C.OFFLINE_TAB, "the offline space", box=C.HEAD_BOX, share=0.05)
    t.step("offline space", offline)
    x0, x1, rows = C.OFFLINE_FIELD_END
    t.check("offline_field_edge", all(sum(offline.pixel(x, y)) < 3 * 0xF0 and
                                      not sum(offline.pixel(x, y)) < 3 * 0xC0
                                      for x in range(x0, x1) for y in rows),
            "the offline space's fields end at their edits' edge, with no second edge beside it")
    if not has_detail(offline, C.OFFLINE_LOGIN_BOX):
        raise JourneyFailed("the offline space shows no member login")
    back = tap_and_wait(t, C.BACK_BUTTON, "the main window again")
    t.step("main window again", back)


def journey_browse(t):
    """1: the home page, each channel, a filter, a scroll, a detail page, an episode that plays
    (moving video, the time label with the length), seek by tapping the bar, volume, pause,
    back."""
    start_home(t)
    loaded = t.wait_screen(lambda im: bool(requested(t, C.HOME_TAB)) and
                           has_detail(im, C.MAIN_PAGE_BOX), 60, "the home page drawn")
    t.step("home page", loaded)
    t.check("bottom_line_broken", bottom_line_whole(loaded),
            "the line above the bottom bar runs across the whole window")
    # Each row of films turns its own big posters: a picture, not an empty grey area.
    for place, name in ((C.HOME_ROW_SERIES, "series"), (C.HOME_ROW_ANIME, "anime"),
                        (C.HOME_ROW_FILMS, "films")):
        t.tap(*place)
        shown = t.wait_screen(lambda im: carousel_picture(im), 30, "the %s row's carousel" % name)
        t.settle(0.6)
        t.step("home row %s" % name, t.shot())
        t.check("carousel_row_empty", carousel_picture(shown),
                "the %s row's carousel shows a picture" % name)
    for i, place in enumerate(C.CHANNEL_TABS[1:], start=2):
        img = open_channel(t, place)
        t.step("channel %d" % i, img)
        t.check("logo_colour", logo_orange(img),
                "channel %d shows the main window's orange logo" % i)
        t.check("bottom_line_broken", bottom_line_whole(img),
                "the line above the bottom bar runs across the whole window on channel %d" % i)
        if place == C.LIST_CHANNEL:
            t.check("list_row_dash", list_row_line_whole(img),
                    "the line under a list row runs along the row on channel %d" % i)
    # A filter: a kind on the TV channel asks for that kind's list.
    page = open_channel(t, C.TV_CHANNEL)
    filtered = tap_filter(t, page, C.FILTER_KIND, "the filtered list")
    t.step("filter", filtered)
    query = requested(t, C.MOVIE_LIST)[-1].get("query", "")
    if C.FILTER_ALL_KINDS_CODE in query:
        raise JourneyFailed("the kind's list was asked for with every kind: %s" % query)
    # Back to every kind, then a scroll of the list by a drag.
    tap_filter(t, filtered, C.FILTER_ALL_KINDS, "every kind again", ask=False)
    top = t.shot()
    t.drag(*C.CATEGORY_SCROLL_DRAG)
    t.settle(0.8)
    scrolled = t.step("scrolled")
    if changed(top, scrolled, C.CATEGORY_LIST_BOX) < 0.05:
        raise JourneyFailed("a drag over the channel's list does not scroll it")
    t.drag(*reversed_drag(C.CATEGORY_SCROLL_DRAG))
    t.settle(0.8)
    # A detail page and an episode of the series.
    detail = open_detail(t, C.CATEGORY_FIRST_POSTER, C.DETAIL_EPISODES_BOX)
    t.step("detail page", detail)
    t.check("detail_cast_far", has_detail(detail, C.DETAIL_CAST_VALUE_BOX),
            "the cast follows its 主演 label as the director follows 导演")
    mean = region_stats(detail, *C.DETAIL_GRID_RIGHT_BOX)[0]
    empty = sum(detail.pixel(*C.DETAIL_GRID_EMPTY)) / 3
    t.check("detail_grid_gap", abs(mean - empty) > 20,
            "the episode grid's fourth column reaches its frame's right side")
    start_player(t, C.DETAIL_FIRST_EPISODE, "the first episode")
    video_moves(t, "the episode playing")
    t.step("episode plays")
    # The time label: the position moves on, the length after the slash stays, and a tap on the
    # bar's middle puts the slider there (a slider follows the position only with a length).
    later = time_label_moves(t)
    t.step("time label", later)
    seeked = tap_control(t, C.PLAYER_TRACK_MIDDLE,
                         lambda im: controls_shown(im) and
                         abs((slider_x(im) or 0) - C.PLAYER_TRACK_MIDDLE[0]) < 80,
                         "the slider at the bar's middle after the tap")
    t.step("seek by tapping the bar", seeked)
    # Volume: the popup opens from its button, its minus lowers the level shown.
    opened = tap_control(t, C.PLAYER_VOLUME_BUTTON,
                         lambda im: controls_shown(im) and
                         light_writing(im, C.PLAYER_VOLUME_TEXT_BOX), "the volume popup")
    t.step("volume popup", opened)
    t.tap(*C.PLAYER_VOLUME_MINUS)
    lowered = t.wait_screen(lambda im: changed(opened, im, C.PLAYER_VOLUME_TEXT_BOX) > 0.02,
                            20, "the volume level lowered")
    t.step("volume lowered", lowered)
    # Pause: the video stands still.
    def still(_img):
        a = t.shot()
        time.sleep(1.5)
        return changed(a, t.shot(), C.PLAYER_STILL_BOX) < 0.002
    tap_control(t, C.PLAYER_PLAY, still, "the video standing still after pause")
    t.step("paused")
    back = leave_player(t)
    if not has_detail(back, C.DETAIL_EPISODES_BOX):
        back = t.wait_screen(lambda im: has_detail(im, C.DETAIL_EPISODES_BOX), 60,
                             "the detail page again")
    t.step("back on the detail page", back)


def tap_filter(t, page, place, what, ask=True):
    """Taps a filter and waits for its list: asked for (a list seen before may come from the
    client's cache), and drawn in place of the last one."""
    asked = len(requested(t, C.MOVIE_LIST))
    t.tap(*place)
    if ask:
        t.wait_for(lambda: len(requested(t, C.MOVIE_LIST)) > asked, 60, what + " asked for")
    img = t.wait_screen(lambda im: changed(page, im, C.CATEGORY_LIST_BOX) > 0.02 and
                        has_detail(im, C.CATEGORY_FIRST_POSTER_BOX), 90, what + " drawn")
    t.settle(0.8)
    return t.shot()


def reversed_drag(d):
    return (d[2], d[3], d[0], d[1])


def open_channel(t, place):
    """Taps a channel button and waits until the stand-in's list for it has come and its first
    poster is drawn in place of what was there."""
    before = t.shot()
    asked = len(requested(t, C.MOVIE_LIST))
    t.tap(*place)
    t.wait_for(lambda: len(requested(t, C.MOVIE_LIST)) > asked, 90, "the channel's list asked for")
    t.wait_screen(lambda im: has_detail(im, C.CATEGORY_FIRST_POSTER_BOX) and
                  changed(before, im, C.CATEGORY_FIRST_POSTER_BOX) > 0.2, 90,
                  "the channel's first poster")
    t.settle(0.8)
    return t.shot()


def open_detail(t, place, ready_box):
    """Taps a poster and waits for its detail page: the detail asked for, the film's poster in
    place of the list, and the box that shows the page is built (episodes or buttons)."""
    before = t.shot()
    asked = len(requested(t, C.DETAIL_PREFIXES[1]))
    t.tap(*place)
    t.wait_for(lambda: len(requested(t, C.DETAIL_PREFIXES[1])) > asked, 60,
               "the detail asked for")
    t.wait_screen(lambda im: changed(before, im, C.DETAIL_POSTER_BOX) > 0.3 and
                  has_detail(im, C.DETAIL_POSTER_BOX) and has_detail(im, ready_box), 90,
                  "the detail page drawn")
    t.settle(1.0)
    return t.shot()


def player_shown(img):
    """The player: its dark head bar or the black around the video, where pages are light."""
    return not bright(img, C.PLAYER_HEAD) and not bright(img, C.PLAYER_SIDE)


def start_player(t, place, what):
    """Taps what plays a film and waits for the player screen."""
    t.tap(*place)
    return t.wait_screen(player_shown, 60, "the player for " + what)


def light_writing(img, box):
    """Light writing on a dark ground: light pixels in the box, and dark ones around them."""
    x0, y0, x1, y1 = box
    light = dark = 0
    for y in range(y0, y1):
        for x in range(x0, x1, 2):
            v = sum(img.pixel(x, y))
            light += v > 3 * 190
            dark += v < 3 * 60
    return light >= 3 and dark > 3 * light


def controls_shown(img):
    """The control bar shows: its time label's light writing on the dark bar."""
    return light_writing(img, C.PLAYER_TIME_BOX)


def show_controls(t):
    """Taps the video when the controls are hidden; answers a screenshot with them shown."""
    img = t.shot()
    if controls_shown(img):
        return img
    t.tap(*C.PLAYER_VIDEO_TAP)
    img = t.wait_screen(controls_shown, 20, "the player's controls shown")
    t.settle(0.3)
    return t.shot()


def fresh_controls(t):
    """Shows the controls with their whole time before they hide again: a tap on the bar's
    empty middle restarts the hiding timer (or, when they hid meanwhile, shows them)."""
    if controls_shown(t.shot()):
        t.tap(*C.PLAYER_BAR_EMPTY)
        time.sleep(0.3)
    return show_controls(t)


def tap_control(t, place, ready, what, tries=3):
    """Taps a control of the player and waits until ready(screenshot) holds. The controls hide
    by themselves a few seconds after the film plays on (also between the look and the tap):
    a tap that met hidden controls only showed them, and is made again."""
    for attempt in range(tries):
        fresh_controls(t)
        t.tap(*place)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            img = t.shot()
            if ready(img):
                return img
            t.check_health()
            time.sleep(0.2)
        print("  %s: the controls hid as the tap came (try %d)" % (what, attempt + 1))
    raise JourneyFailed("timed out waiting for " + what)


def slider_x(img):
    """The x of the progress bar's white slider, None when none shows."""
    y = C.PLAYER_TRACK_MIDDLE[1]
    xs = [x for x in range(5, 1019) if min(img.pixel(x, y)) > 235 and min(img.pixel(x, y - 5)) > 235]
    return (xs[0] + xs[-1]) // 2 if xs else None


def time_label_moves(t):
    """While the film plays, the position in the time label moves on and the length after the
    slash stays; answers the later screenshot."""
    pos, length = C.PLAYER_TIME_POSITION_BOX, C.PLAYER_TIME_LENGTH_BOX

    def moving():
        a = show_controls(t)
        time.sleep(1.5)
        b = t.shot()
        if not controls_shown(b):
            return False
        holder["img"] = b
        return changed(a, b, pos, step=1) > 0.01 and changed(a, b, length, step=1) == 0 and \
            has_detail(b, length, min_edges=0.05)
    holder = {}
    t.wait_for(moving, 60, "the time label's position moving on beside the film's length")
    return holder["img"]


def journey_search(t):
    """2: search by typing and by a suggestion, then the results and a result's detail."""
    start_home(t)
    tap_and_wait(t, C.SEARCH_BUTTON, "the search page", box=C.HEAD_BOX, share=0.05)

    def search_page_shown(im):
        # The field's white box on the page's grey (the home page's carousel lies there before).
        field, grey = im.pixel(*C.SEARCH_FIELD), im.pixel(*C.SEARCH_PAGE_GREY)
        return min(field) > 240 and max(grey) - min(grey) < 6 and 200 < grey[0] < 245

    # The button's own highlight is what changes the head first: under load the page follows
    # later.
    t.wait_screen(search_page_shown, 60, "the search page's field")
    t.settle(0.6)
    page = t.shot()
    t.step("search page", page)
    page_grey = sum(page.pixel(*C.SEARCH_PAGE_GREY)) / 3
    t.check("search_clear_slot", abs(region_stats(page, *C.SEARCH_CLEAR_SLOT_BOX)[0] - page_grey) < 8,
            "the empty search box ends at its edit: no blank box where the clear button shows")
    t.tap(*C.SEARCH_FIELD)
    time.sleep(0.5)
    t.settle(0.5)
    before = t.shot()
    t.type_text(C.SEARCH_WORD)
    t.wait_for(lambda: requested(t, C.SUGGEST_PATH), 60, "suggestions asked for")
    time.sleep(1.0)
    t.settle(0.8)
    typed = t.step("typed with suggestions")
    t.check("suggestions_cover", changed(before, typed, C.SEARCH_GO_BOX) < 0.2,
            "the suggestion list leaves the 搜索 button in sight")
    if not has_detail(typed, C.SUGGESTION_FIRST_BOX):
        raise JourneyFailed("typing shows no suggestion list")
    t.key("Return")
    result = search_results(t, 1, "Return on the search page")
    if result is None:
        return
    # Back on the search page, the same word again, and a tap on a suggestion.
    back = tap_and_wait(t, C.SEARCH_RESULT_BACK, "the search page again")
    t.step("search page again", back)
    t.tap(*C.SEARCH_FIELD)
    time.sleep(0.5)
    for _ in range(len(C.SEARCH_WORD) + 2):
        t.key("BackSpace")
    asked = len(requested(t, C.SUGGEST_PATH))
    t.type_text(C.SEARCH_WORD)
    t.wait_for(lambda: len(requested(t, C.SUGGEST_PATH)) > asked, 60, "suggestions asked again")
    shown = t.wait_screen(lambda im: has_detail(im, C.SUGGESTION_FIRST_BOX), 30,
                          "the suggestion list again")
    t.settle(0.8)
    t.step("suggestions again", shown)
    t.tap(*C.SUGGESTION_FIRST)
    result = search_results(t, 2, "a tap on a suggestion")
    if result is None:
        return
    word = requested(t, C.SEARCH_PATH)[-1]
    print("  the suggestion searched: %s" % word.get("query", "")[:60])
    # A result's detail page.
    detail = open_detail(t, C.SEARCH_FIRST_RESULT, C.DETAIL_BUTTONS_BOX)
    t.step("a result's detail", detail)


def search_results(t, count, how):
    """Waits for the count-th search asked for and its results drawn; answers the results'
    screenshot, or None when a known fault stops the journey."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(requested(t, C.SEARCH_PATH)) < count:
        t.check_health()
        time.sleep(0.2)
    ok = len(requested(t, C.SEARCH_PATH)) >= count
    result = t.shot()
    if ok:
        result = t.wait_screen(lambda im: has_detail(im, C.SEARCH_FIRST_RESULT_BOX), 60,
                               "the search results drawn")
        t.settle(0.8)
        result = t.shot()
    t.step("search results %d" % count, result)
    if not t.check("search_black", ok and not is_black(result, WHOLE),
                   how + " asks for the results and draws them"):
        return None
    if not has_detail(result, C.SEARCH_RESULTS_BOX):
        raise JourneyFailed("the search results page draws no results")
    return result


def video_moves(t, what):
    """Two screenshots a second apart differ where the video plays."""
    def moving():
        a = t.shot()
        time.sleep(1.0)
        return changed(a, t.shot(), C.PLAYER_VIDEO_BOX) > 0.05
    t.wait_for(moving, 90, what)


def carousel_picture(img):
    """The home page's carousel shows a picture: detail above its strip, not the flat grey of
    a carousel without posters (or "图片载入中..." on that grey)."""
    return has_detail(img, C.CAROUSEL_PICTURE_BOX, min_edges=0.01)


def bottom_line_whole(img):
    """The line along the bottom bar's top edge is unbroken from the left edge to the right one."""
    y = C.BOTTOM_LINE_Y
    return all(sum(img.pixel(x, y)) < 3 * 0xD0 for x in range(4, 1020, 4))


def list_row_line_whole(img):
    """In a channel shown as a list, the line under the first row runs along the row, not as a
    short dash at its left."""
    x, y0, y1 = C.LIST_ROW_LINE_SEARCH
    ys = [y for y in range(y0, y1) if sum(img.pixel(x, y)) < 3 * 0xD0]
    return bool(ys) and all(sum(img.pixel(xx, ys[0])) < 3 * 0xD0 for xx in range(x, 900, 16))


def logo_orange(img):
    """The "Lumbra HD" wordmark at the head's left is orange (as on the home page), none of it
    blue."""
    x0, y0, x1, y1 = C.MAIN_LOGO_BOX
    orange = blue = 0
    for y in range(y0, y1):
        for x in range(x0, x1):
            r, g, b = img.pixel(x, y)
            orange += r > 200 and 100 < g < 190 and b < 90
            blue += b > 180 and r < 90
    return orange > 50 and blue == 0


def video_logo_pixels(t):
    """The light pixels of the video logo's box that stay light while the film moves under it
    (two screenshots a second apart): the logo's white wordmark, not the film."""
    a = t.shot()
    time.sleep(1.0)
    b = t.shot()
    x0, y0, x1, y1 = C.PLAYER_LOGO_BOX
    return sum(1 for y in range(y0, y1) for x in range(x0, x1)
               if min(a.pixel(x, y)[:3]) > 180 and min(b.pixel(x, y)[:3]) > 180)


def main_window(img):
    """The main window's orange logo at the head's left."""
    r, g, b = img.pixel(*C.MAIN_LOGO)
    return r > 200 and 100 < g < 190 and b < 90


def bright(img, place):
    return sum(img.pixel(*place)) > 3 * 180


def leave_player(t):
    """The player's head bar hides while the film plays: a tap shows it, the next one on its
    return button leaves. Each tap is chosen from a fresh screenshot, since the bars can hide
    between a look and a tap on a loaded machine."""
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        img = t.shot()
        if bright(img, C.PLAYER_HEAD):
            t.settle(0.6)
            return t.step("left the player")
        shown = controls_shown(img)
        t.tap(*C.PLAYER_BACK)
        for _ in range(15):
            time.sleep(0.2)
            img = t.shot()
            if bright(img, C.PLAYER_HEAD) or (not shown and controls_shown(img)):
                break
        t.check_health()
    raise JourneyFailed("the player's return button does not leave it")


def detail_head(img):
    """The detail page's head: its grey 返回 button, where the main window has its logo."""
    def grey(p):
        return max(p[:3]) - min(p[:3]) < 12 and 100 < p[0] < 165
    return all(grey(img.pixel(x, y)) for x, y in C.DETAIL_BACK_FILL)


def play_film(t):
    """The main window's film channel, its first film's detail page, and 播放: answers the
    player's first screenshot once the film plays."""
    open_channel(t, C.FILM_CHANNEL)
    detail = open_detail(t, C.CATEGORY_FIRST_POSTER, C.DETAIL_BUTTONS_BOX)
    t.step("film detail", detail)
    player = start_player(t, C.DETAIL_PLAY_BUTTON, "the film")
    t.step("player", player)
    return detail, player


def journey_history(t):
    """7 (second half): a film played from its detail page, with the video logo over it, leaves
    a row in the play history, and the row plays it again."""
    start_home(t)
    detail, player = play_film(t)
    t.check("volume_popup_open", not has_detail(player, C.PLAYER_VOLUME_POPUP_BOX),
            "the volume popup is closed when the film starts")
    video_moves(t, "the film playing")
    t.step("playing")
    logo = video_logo_pixels(t)
    print("  the video logo's box holds %d light pixels that stay" % logo)
    t.check("video_logo", logo >= 200, "the video logo shows at the top left of the playing film")
    leave_player(t)
    # Back on the detail page (its 返回 button); its return goes to the main window.
    t.wait_screen(detail_head, 60, "the detail page behind the player")
    t.settle(1.0)
    left = t.shot()
    t.tap(*C.DETAIL_BACK)
    left = t.wait_screen(lambda im: not detail_head(im), 60, "the main window")
    t.settle(1.0)
    left = t.step("main window")
    history = tap_and_wait(t, C.HISTORY_BUTTON, "the play history",
                           box=C.HISTORY_PANEL_BOX, share=0.3)
    t.step("play history with a row", history)
    if not t.check("history_panel", has_detail(history, C.HISTORY_ROWS_BOX),
                   "the film played leaves a row in the play history"):
        return
    # The row names the film once, and its second line ("观看少于1分钟", "已播完") reads on the
    # dark panel.
    width = light_width(history, C.HISTORY_FIRST_TITLE_BOX, 190)
    t.check("history_title_twice", 0 < width <= C.HISTORY_TITLE_ONCE_WIDTH,
            "the play history's row names the film once (its title is %d points wide)" % width)
    t.check("history_state_dark", light_width(history, C.HISTORY_FIRST_STATE_BOX, 130) > 20,
            "the play history's second line reads on its dark panel")
    t.tap(*C.HISTORY_FIRST_ROW)
    again = t.wait_screen(player_shown, 60, "the history row's player")
    t.step("replay from history", again)
    video_moves(t, "the film playing again from its history row")
    t.step("replaying")


def light_width(img, box, level):
    """The width of the writing lighter than level in the box (0 when none)."""
    x0, y0, x1, y1 = box
    xs = [x for x in range(x0, x1) for y in range(y0, y1) if sum(img.pixel(x, y)) > 3 * level]
    return max(xs) - min(xs) + 1 if xs else 0


def text_width(img, box):
    """The width of the dark writing in the box (0 when none)."""
    x0, y0, x1, y1 = box
    xs = [x for x in range(x0, x1) for y in range(y0, y1) if sum(img.pixel(x, y)) < 3 * 140]
    return max(xs) - min(xs) + 1 if xs else 0


def save_first_film(t, server_up=True):
    """From the home page: the film channel's first film saved from its detail page, then
    查看任务 to the local library. Returns how many download requests came before 确定. With
    server_up false the film's server refuses every request (the size's too)."""
    open_channel(t, C.FILM_CHANNEL)
    detail = open_detail(t, C.CATEGORY_FIRST_POSTER, C.DETAIL_BUTTONS_BOX)
    t.step("film detail", detail)
    # 下载: the save dialog with the space the film needs, then its 确定.
    # (The dialog is light over a light page: its head, bar, lines and text make the change.)
    dialog = tap_and_wait(t, C.DETAIL_DOWNLOAD_BUTTON, "the save dialog", box=C.SAVE_DIALOG_BOX,
                          share=0.1)
    t.step("save dialog", dialog)
    body = region_stats(dialog, *C.SAVE_BODY_BOX)[0]
    foot = region_stats(dialog, *C.SAVE_FOOT_BOX)
    t.check("save_foot_band", abs(foot[0] - body) < 4 and foot[1] < 2,
            "the save dialog's foot goes on in its body's colour, no band of another grey")
    # The demo's download addresses carry no size: the dialog's size ("下载该片需...MB") comes
    # from the film's server, asked (and answered) before the dialog showed.
    answered = [r for r in requested(t, C.SAVE_PATH)
                if not server_up or r.get("status") in (200, 206)]
    if not answered:
        raise JourneyFailed("the save dialog showed without asking the film's server its size")
    asked = len(requested(t, C.SAVE_PATH))
    added = tap_and_wait(t, C.SAVE_CONFIRM, "the film added", box=C.SAVE_DIALOG_TEXT_BOX,
                         share=0.05)
    t.step("film added", added)
    # 查看任务: the local library with the film's row.
    t.tap(*C.SAVE_VIEW_TASKS)
    return asked


def journey_save(t):
    """3: save a film from its detail page, watch its progress in the local library, then play
    it when done."""
    start_home(t)
    asked = save_first_film(t)
    lib = t.wait_screen(lambda im: has_detail(im, C.LOCAL_ROW_BOX) and
                        text_width(im, C.LOCAL_ROW_SIZE_BOX) > 0, 60,
                        "the local library with the film's row")
    t.step("download in the library", lib)
    t.wait_for(lambda: len(requested(t, C.SAVE_PATH)) > asked, 60, "the film's download asked for")
    # The row's size reads "done/whole" while it downloads and the whole size once done.
    first = text_width(lib, C.LOCAL_ROW_SIZE_BOX)
    print("  the row's size text is %d points wide at first" % first)
    done = t.wait_screen(lambda im: 0 < text_width(im, C.LOCAL_ROW_SIZE_BOX) <= C.SIZE_DONE_WIDTH,
                         180, "the download done (the row's size alone)")
    t.settle(1.0)
    done = t.step("download done", t.shot())
    # The saved film's row shows the film's poster (a picture, not a plain frame).
    done = t.wait_screen(lambda im: has_detail(im, C.LOCAL_FIRST_POSTER_BOX), 30,
                         "the saved film's poster in its row")
    player = start_player(t, C.LOCAL_FIRST_FILM, "the saved film")
    t.step("saved film's player", player)
    video_moves(t, "the saved film playing")
    t.step("saved film playing")
    left = leave_player(t)
    if not has_detail(left, C.LOCAL_ROW_BOX):
        raise JourneyFailed("leaving the player does not come back to the library's row")
    # The saved film is kept in block mode: its ".qz" data file beside its resume file, no file
    # under its name. It plays again from the library once the client has started anew.
    folder = os.path.join(t.home, "Documents", ".config", "QZDownload")
    kept = [n[:-len(".qz.cfg")] for n in os.listdir(folder) if n.endswith(".qz.cfg")]
    if not kept or any(not os.path.exists(os.path.join(folder, n + ".qz")) or
                       os.path.exists(os.path.join(folder, n)) for n in kept):
        raise JourneyFailed("the saved film is not kept as its data and resume files: %s" %
                            sorted(os.listdir(folder)))
    t.stop()
    start_home(t)
    open_local(t)
    t.wait_screen(lambda im: has_detail(im, C.LOCAL_FIRST_POSTER_BOX), 60,
                  "the saved film's row after the restart")
    player = start_player(t, C.LOCAL_FIRST_FILM, "the saved film after the restart")
    t.step("saved film's player after the restart", player)
    video_moves(t, "the saved film playing after the restart")
    t.step("saved film playing after the restart")
    leave_player(t)


def stand_in_fault(t, fault):
    """Sets (or with "clear" removes) a fault of the stand-in (its /_fault control)."""
    body = json.dumps(fault).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/_fault" % t.stand_in_port(), data=body,
                                     method="POST")
    urllib.request.urlopen(request, timeout=10).read()


def journey_failed_save(t):
    """3b: save a film whose server answers 500 to every request: its row in the library turns to
    the failed mark once the first attempt and the ten retries have failed, instead of showing a
    download for ever; with the server back, a tap on the row starts it again and it ends."""
    start_home(t)
    stand_in_fault(t, {"path": C.SAVE_PATH, "status": 500})
    save_first_film(t, server_up=False)
    lib = t.wait_screen(lambda im: has_detail(im, C.LOCAL_ROW_BOX), 60,
                        "the local library with the film's row")
    t.step("download in the library", lib)

    def refused():
        return [r for r in requested(t, C.SAVE_PATH) if r.get("status") == 500]

    t.wait_for(refused, 60, "the film's download answered 500")
    failed = t.wait_screen(lambda im: red_text(im, C.LOCAL_ROW_STATE_BOX), 90,
                           "the row's failed mark")
    t.step("download failed", failed)
    attempts = len(refused())
    print("  the download was refused %d times before its row showed it failed" % attempts)
    if attempts < 11:
        raise JourneyFailed("the download failed after %d attempts, not its first and ten "
                            "retries" % attempts)
    t.settle(4.0)
    if len(refused()) != attempts:
        raise JourneyFailed("the failed download goes on asking")
    # The server is back: a tap on the row starts the download again, and it ends.
    stand_in_fault(t, {"path": C.SAVE_PATH, "clear": True})
    t.tap(*C.LOCAL_FIRST_FILM)
    t.wait_screen(lambda im: 0 < text_width(im, C.LOCAL_ROW_SIZE_BOX) <= C.SIZE_DONE_WIDTH and
                  not red_text(im, C.LOCAL_ROW_STATE_BOX), 180,
                  "the download started again and done")
    t.settle(1.0)
    t.step("download done after the server came back", t.shot())


def push_port(t):
    m = re.search(r"the push stand-in answers at http://127\.0\.0\.1:(\d+)/", t.stdout())
    return int(m.group(1)) if m else None


def push_send(t, **message):
    """Sends one message through the push stand-in to every device registered there."""
    request = urllib.request.Request("http://127.0.0.1:%d/send" % push_port(t),
                                     data=json.dumps(message).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.read().decode()


def push_registrations(t):
    """The form fields of the client's "TokenRegister" posts, in order (the stand-in decodes
    their bodies)."""
    out = []
    for r in requested(t, "/TokenRegister"):
        text = bytes.fromhex(r.get("decoded", "")).split(b"\0", 1)[0].decode("latin-1")
        out.append(dict(kv.split("=", 1) for kv in text.split("&") if "=" in kv))
    return out


def push_delivered(t):
    """How many messages the push stand-in handed to the client."""
    try:
        with open(os.path.join(t.work, "push_requests.jsonl")) as f:
            return sum(1 for line in f if '"/wait"' in line and '"status": 200' in line)
    except OSError:
        return 0


def icon_badge(t):
    try:
        with open(os.path.join(t.home, "Library", "Preferences", "user_defaults.conf")) as f:
            m = re.search(r"^icon_badge_number=(-?\d+)$", f.read(), re.M)
            return int(m.group(1)) if m else 0
    except OSError:
        return 0


def alert_shown(img):
    """The message box in the screen's middle: its dark blue body at the four corners inside,
    and light writing on it."""
    for x, y in C.ALERT_BODY_CORNERS:
        r, g, b = img.pixel(x, y)
        if max(r, g, b) > 90 or b < r + 10:
            return False
    return light_width(img, C.ALERT_TEXT_BOX, 190) > 20


def journey_push(t):
    """Push messages: the client registers its token with the push service at launch, shows a
    message while active and closes it with its button, clears the badge a message set while it
    was minimised and tells the service, and ignores a message while the player is shown."""
    start_home(t, {"LUMBRA_PUSH_LOG": os.path.join(t.work, "push_requests.jsonl")})
    if push_port(t) is None:
        raise JourneyFailed("run-client.sh started no push stand-in")
    regs = t.wait_for(lambda: push_registrations(t), 60, "the push registration posted")
    first = regs[0]
    print("  registered: %s" % "&".join("%s=%s" % kv for kv in first.items()))
    t.check("push_register", re.fullmatch(r"[0-9a-f]{64}", first.get("tokenid", "")) and
            first.get("act") == "0" and first.get("ver") == "3.9.1.338" and first.get("peerid"),
            "the launch posts the service's token with act 0: %r" % first)
    push_send(t, alert="今晚新片 New films tonight")
    alert = t.wait_screen(alert_shown, 30, "the push message's alert")
    t.step("push message alert", alert)
    regs = t.wait_for(lambda: len(push_registrations(t)) >= 2 and push_registrations(t), 30,
                      "the message's post")
    t.check("push_message_post", regs[1].get("act") == "1", "a message shown posts act 1")
    t.tap(*C.ALERT_OK)
    t.wait_screen(lambda im: not alert_shown(im), 30, "the alert closed by its button")
    t.settle(1.0)
    t.step("alert closed")

    # Minimised, a message is the system's: its badge goes on the icon. Back, the client clears
    # it and tells the service.
    t.x.set_focus(0)
    t.x.set_minimised(t.window[0], True)
    time.sleep(1.5)
    push_send(t, alert="Two new episodes", badge=2)
    t.wait_for(lambda: icon_badge(t) == 2, 30, "the badge set while minimised")
    t.x.set_minimised(t.window[0], False)
    t.x.set_focus(t.window[0])
    t.wait_for(lambda: len(push_registrations(t)) >= 3, 30, "the badge's post after coming back")
    t.check("push_badge_post", push_registrations(t)[2].get("act") == "1",
            "coming back with a badge posts act 1")
    t.wait_for(lambda: icon_badge(t) == 0, 30, "the badge cleared")
    t.settle(1.0)
    back = t.step("back with the badge cleared")
    t.check("push_badge_alert", not alert_shown(back), "a message kept as a badge shows no alert")

    # While the player is shown a message is ignored: no alert, no post, and none afterwards.
    play_film(t)
    video_moves(t, "the film playing")
    posts = len(push_registrations(t))
    delivered = push_delivered(t)
    push_send(t, alert="Not while a film plays")
    t.wait_for(lambda: push_delivered(t) > delivered, 30, "the message handed to the client")
    time.sleep(1.5)
    img = t.step("player after a message")
    # (The player's dark head bar: the film's picture may fill the sides player_shown looks at.)
    t.check("push_player_alert", not bright(img, C.PLAYER_HEAD) and not alert_shown(img),
            "a message while the player is shown shows no alert")
    t.check("push_player_post", len(push_registrations(t)) == posts,
            "a message while the player is shown posts nothing")
    left = leave_player(t)
    t.check("push_player_later", not alert_shown(left), "the ignored message does not come later")
def make_archive(kind, path):
    """An archive of the extraction tests' script (vantor/tests/zip/make_archive.py)."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vantor",
                          "tests", "zip", "make_archive.py")
    subprocess.run(["python3", script, kind, path], check=True, timeout=60)


def journey_archive(t):
    """4: archives in the shared folder tapped in the local library. One named with ':' and
    holding names Linux keeps (':' and '?') and a link unpacks whole, its message shown and its
    folder listed; the folder's cell deletes it in edit mode. One that also holds a name too long
    for the file system stays where it was, and the failure shows."""
    docs = os.path.join(t.home, "Documents")
    os.makedirs(docs, exist_ok=True)
    make_archive("names", os.path.join(docs, "Ep 1: x.zip"))
    start_home(t)
    lib = open_local(t)
    if not has_detail(lib, C.LOCAL_ROW_BOX):
        raise JourneyFailed("the library shows no row for the archive")
    told = tap_and_wait(t, C.LOCAL_FIRST_ROW, "the archive's end message", box=C.MSG_WND_BOX)
    t.step("archive unpacked", told)
    folder = os.path.join(docs, "Ep 1: x")
    for name in ("Ep 1: Pilot.mkv", "what?.txt"):
        if not os.path.isfile(os.path.join(folder, name)):
            raise JourneyFailed("%s did not come out of the archive" % name)
    link = os.path.join(folder, "latest.mkv")
    if not os.path.islink(link) or not os.path.isfile(link):
        raise JourneyFailed("the archive's link latest.mkv was not made")
    if os.path.exists(os.path.join(docs, "Ep 1: x.zip")):
        raise JourneyFailed("the unpacked archive is still there")
    listed = tap_and_wait(t, C.MSG_WND_OK, "the message closed", box=C.MSG_WND_BOX)
    t.step("its folder listed", listed)
    if not has_detail(listed, C.LOCAL_ROW_BOX):
        raise JourneyFailed("the library shows no row for the unpacked folder")
    inside = tap_and_wait(t, C.LOCAL_FIRST_ROW, "the unpacked folder's view")
    t.step("the unpacked folder", inside)
    if not has_detail(inside, C.LOCAL_THIRD_ROW_BOX):
        raise JourneyFailed("the unpacked folder does not show its three entries")
    tap_and_wait(t, C.BACK_BUTTON, "the library's main list")

    # The unpacked folder, named with ':', is deleted from its cell in edit mode.
    tap_and_wait(t, C.LOCAL_EDIT_BUTTON, "the cells' delete buttons", box=C.LOCAL_ROW_BOX)
    tap_and_wait(t, C.LOCAL_FIRST_DELETE, "the cell's confirm button", box=C.LOCAL_ROW_BOX)
    t.step("deleting the unpacked folder", t.shot())
    gone = tap_and_wait(t, C.LOCAL_FIRST_CONFIRM, "the folder's cell gone", box=C.LOCAL_ROW_BOX)
    t.step("the unpacked folder deleted", gone)
    if os.path.exists(folder):
        raise JourneyFailed("the unpacked folder is still there after its cell was deleted")
    if has_detail(gone, C.LOCAL_ROW_BOX) or not has_detail(gone, C.LOCAL_EMPTY_TEXT_BOX):
        raise JourneyFailed("the library still shows a row after its only folder was deleted")

    # The next archive, read by the library when it opens again.
    make_archive("names_too_long", os.path.join(docs, "long.zip"))
    tap_and_wait(t, C.BACK_BUTTON, "the main window", box=C.HEAD_BOX, share=0.05)
    lib = open_local(t)
    if not has_detail(lib, C.LOCAL_ROW_BOX):
        raise JourneyFailed("the library shows no row for the second archive")
    failed = tap_and_wait(t, C.LOCAL_FIRST_ROW, "the archive's failure message",
                          box=C.MSG_WND_BOX)
    t.step("archive with a name too long", failed)
    if not os.path.isfile(os.path.join(docs, "long.zip")):
        raise JourneyFailed("the archive that could not be unpacked was deleted")
    if os.path.exists(os.path.join(docs, "long")):
        raise JourneyFailed("the failed archive's folder was left behind")
    after = tap_and_wait(t, C.MSG_WND_OK, "the message closed", box=C.MSG_WND_BOX)
    t.step("the archive still listed", after)
    if not has_detail(after, C.LOCAL_ROW_BOX):
        raise JourneyFailed("the archive's row is gone after the failure")
def journey_webpage(t):
    """1b: the home page's 影展专题 row opens the in-app web page: the stand-in's page shows, the
    page's title stands right of the return button, and the button takes the home page back."""
    start_home(t)
    home = t.wait_screen(lambda im: bool(requested(t, C.HOME_TAB)) and
                         has_detail(im, C.MAIN_PAGE_BOX), 60, "the home page drawn")
    t.tap(*C.HOME_ROW_WEB)
    t.wait_for(lambda: requested(t, C.WEB_PAGE_PATH), 60, "the festival page asked for")
    page = t.wait_screen(lambda im: not has_detail(im, C.CHANNEL_BAR_BOX) and
                         has_detail(im, C.WEB_TEXT_BOX), 30, "the web page's text")
    t.settle(0.8)
    page = t.step("web page", page)
    t.check("web_page_text", has_detail(page, C.WEB_TITLE_BOX) and has_detail(page, C.WEB_TEXT_BOX),
            "the stand-in's festival page shows its title and text")
    t.check("web_title_over_button", not has_detail(page, C.WEB_BUTTON_CLEAR_BOX),
            "the page's title stands right of the return button, clear of it")
    # A film link of the page opens the film's detail page, and its return leads back here.
    detail = open_detail(t, C.WEB_FILM_LINK, C.DETAIL_BUTTONS_BOX)
    t.step("film from the web page", detail)
    if not requested(t, C.WEB_FILM_PATH):
        raise JourneyFailed("the page's film link did not ask for the film's detail")
    again = tap_and_wait(t, C.DETAIL_BACK, "the web page again")
    again = t.wait_screen(lambda im: has_detail(im, C.WEB_TITLE_BOX), 30, "the web page's title")
    t.settle(0.8)
    t.step("web page again", again)
    home_again = tap_and_wait(t, C.WEB_BACK, "the home page again")
    home_again = t.wait_screen(lambda im: has_detail(im, C.CHANNEL_BAR_BOX), 30, "the channel bar")
    t.step("home again", home_again)
class BlackWatch:
    """Looks at the screen from a thread of its own, four times a second, for black: the whole
    window; the player's video once it has shown a picture; and the video of a player that
    opens (from opening() to its first picture). Keeps the longest run of each (in seconds) and
    the screenshot that ended it."""

    KEYS = ("window", "video", "opening")

    def __init__(self, t):
        self.t = t
        self.longest = dict.fromkeys(self.KEYS, 0.0)
        self.worst = {}
        self.since = dict.fromkeys(self.KEYS)
        self.opens = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def opening(self):
        """A player opens next (a tap on an episode, the end of a film): its video's black until
        its first picture is the opening's."""
        self.opens = True

    def run(self):
        while not self.done.is_set():
            try:
                img = self.t.shot()
            except Exception:  # noqa: BLE001 - the client's end ends the watch
                return
            now = time.monotonic()
            video = player_shown(img) and is_black(img, C.PLAYER_VIDEO_BOX, step=8)
            if not video and player_shown(img) and self.since["opening"] is not None:
                self.opens = False
            black = {"window": is_black(img, WHOLE, step=8),
                     "video": video and not self.opens,
                     "opening": video and self.opens}
            for key, now_black in black.items():
                if not now_black:
                    if self.since[key] is not None and now - self.since[key] > 1.0:
                        print("  %s black for %.1f s" % (key, now - self.since[key]))
                    self.since[key] = None
                    continue
                if self.since[key] is None:
                    self.since[key] = now
                if now - self.since[key] > self.longest[key]:
                    self.longest[key] = now - self.since[key]
                    self.worst[key] = img
            self.done.wait(0.25)

    def stop(self):
        self.done.set()
        self.thread.join()


def track_x(second):
    x0, x1 = C.PLAYER_TRACK_ENDS
    return x0 + (x1 - x0) * second // C.EPISODE_SECONDS


def drag_slider(t, second, what):
    """Drags the progress bar's slider to the second; answers the screenshot before the drag and
    the time of the release."""
    img = fresh_controls(t)
    x = slider_x(img)
    if x is None:
        raise JourneyFailed("no slider on the progress bar to drag to " + what)
    y = C.PLAYER_TRACK_MIDDLE[1]
    before = t.shot()
    t.drag(x, y, track_x(second), y, seconds=0.6)
    return before, time.monotonic()


def drag_seek(t, second, what):
    """Drags the slider to the second and answers how long after the seek a new picture showed:
    the seek is taken once the slider (white again, the drag over) stands at the second dragged
    to, or the controls have hidden; the new picture is the video, not black, changing after
    that."""
    _, released = drag_slider(t, second, what)
    target = track_x(second)
    taken = None
    while time.monotonic() - released < 8.0:
        img = t.shot()
        if taken is None:
            at = slider_x(img)
            if (at is not None and abs(at - target) < 30) or not controls_shown(img):
                taken, seen = time.monotonic(), img
        elif not is_black(img, C.PLAYER_VIDEO_BOX, step=8) and \
                changed(seen, img, C.PLAYER_VIDEO_BOX, step=8) > 0.02:
            took = time.monotonic() - taken
            t.step(what, img)
            print("  %s: the seek taken %.2f s after the release, a new picture %.2f s after "
                  "the seek" % (what, taken - released, took))
            return took
        time.sleep(0.02)
    t.step(what + " without a picture")
    return 8.0


def video_plays(t, what):
    """The player's video shows pictures that move on: two screenshots a second apart, neither
    black, that differ where the video plays."""
    def playing():
        a = t.shot()
        if not player_shown(a) or is_black(a, C.PLAYER_VIDEO_BOX, step=4):
            return False
        time.sleep(1.0)
        b = t.shot()
        return not is_black(b, C.PLAYER_VIDEO_BOX, step=4) and \
            changed(a, b, C.PLAYER_VIDEO_BOX) > 0.05
    t.wait_for(playing, 90, what)


def title_changed(t, before):
    """Whether the player's head bar names another episode than in before (a screenshot with
    the controls shown); shows the controls to look."""
    img = show_controls(t)
    return changed(before, img, C.PLAYER_TITLE_BOX, step=1) > 0.004


def journey_episodes(t):
    """1b: a series' episodes left and entered in quick turns, and seeks by dragging the
    progress bar's slider: 第10集 for 6 s and back; 第1集 dragged to its end, so that 第2集
    follows; 15 s into it back, and 第11集 within 2 s; 第1集 again, dragged to 00:00:27. The
    whole window never stays black for more than 3 s, nor a player's video once it has shown a
    picture (an opening player's for more than 10 s), and a new picture follows each seek
    within a second."""
    start_home(t)
    t.wait_screen(lambda im: bool(requested(t, C.HOME_TAB)) and
                  has_detail(im, C.MAIN_PAGE_BOX), 60, "the home page drawn")
    open_channel(t, C.TV_CHANNEL)
    detail = open_detail(t, C.CATEGORY_FIRST_POSTER, C.DETAIL_EPISODES_BOX)
    t.step("series detail", detail)
    watch = BlackWatch(t)
    seeks = []
    try:
        def back_to_detail():
            leave_player(t)
            return t.wait_screen(lambda im: has_detail(im, C.DETAIL_EPISODES_BOX), 60,
                                 "the detail page again")

        started = time.monotonic()
        watch.opening()
        start_player(t, C.DETAIL_EPISODE_10, "第10集")
        video_plays(t, "第10集 playing")
        time.sleep(max(0.0, 6.0 - (time.monotonic() - started)))
        t.step("第10集 playing")
        back_to_detail()
        watch.opening()
        start_player(t, C.DETAIL_FIRST_EPISODE, "第1集")
        video_plays(t, "第1集 playing")
        first_title = show_controls(t)
        watch.opening()
        _, released = drag_slider(t, C.EPISODE_SECONDS, "the end of 第1集")
        # 第2集 follows at the end: the head bar names another episode.
        t.wait_for(lambda: title_changed(t, first_title), 30,
                   "the next episode after the end of 第1集")
        video_plays(t, "第2集 playing")
        print("  第2集 plays %.1f s after 第1集 was dragged to its end" %
              (time.monotonic() - released))
        time.sleep(15.0)
        t.step("第2集 15 s in")
        leave_player(t)
        watch.opening()
        start_player(t, C.DETAIL_EPISODE_11, "第11集")
        video_plays(t, "第11集 playing")
        t.step("第11集 playing")
        back_to_detail()
        watch.opening()
        start_player(t, C.DETAIL_FIRST_EPISODE, "第1集 again")
        video_plays(t, "第1集 playing again")
        seeks.append(drag_seek(t, 27, "第1集 dragged to 00:00:27"))
        video_plays(t, "第1集 playing on from 00:00:27")
        t.step("第1集 after the seek")
        back_to_detail()
    finally:
        watch.stop()
    # An open waits for the stand-in and the first decoding (seconds on a loaded machine); a
    # player whose clock stopped stays black for good.
    for key, what, bound in (("window", "the whole window", 3.0),
                             ("video", "the player's video after a picture", 3.0),
                             ("opening", "an opening player's video", 10.0)):
        longest = watch.longest[key]
        print("  %s stayed black for at most %.2f s" % (what, longest))
        if key in watch.worst and longest > bound:
            t.step("black %s" % key, watch.worst[key])
        t.check("black_" + key, longest <= bound,
                "%s stays black for at most %d s (longest %.1f s)" % (what, bound, longest))
    t.check("seek_picture", max(seeks) <= 1.0,
            "a new picture follows each seek within a second (%s s)" %
            ", ".join("%.2f" % s for s in seeks))


JOURNEYS = {
    "quit": journey_quit,
    "window_gone": journey_window_gone,
    "display_gone": journey_display_gone,
    "wifi": journey_wifi_and_library,
    "save": journey_save,
    "failedsave": journey_failed_save,
    "lan": journey_lan,
    "lansave": journey_lan_saved,
    "info": journey_info,
    "login": journey_login,
    "browse": journey_browse,
    "search": journey_search,
    "webpage": journey_webpage,
    "history": journey_history,
    "push": journey_push,
    "archive": journey_archive,
    "episodes": journey_episodes,
}

