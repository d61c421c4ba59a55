"""The X server side of the tour: a virtual X server of its own (Xvfb), input through the XTest
extension as a mouse and keyboard give it, the screen read back with XGetImage, repaints counted
through the Damage extension, and the window closed as a window manager closes it
(WM_DELETE_WINDOW). Plain ctypes over libX11, libXtst and libXdamage."""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import tempfile
import threading
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
_xdamage = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")

_x11.XInitThreads()
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XDestroyImage = None  # a macro; the image is freed through its own function table
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                            ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
    [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
_x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_x11.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xdamage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                           ctypes.POINTER(ctypes.c_int)]
_xdamage.XDamageCreate.restype = ctypes.c_ulong
_xdamage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
_xdamage.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                     ctypes.c_ulong]

ZPixmap = 2
AllPlanes = 0xFFFFFFFF
ClientMessage = 33
XDamageReportNonEmpty = 3
SubstructureNotifyMask = 1 << 19


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p),
                ("create_image", ctypes.c_void_p), ("destroy_image", ctypes.c_void_p)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class Image:
    """A screenshot: width, height and rows of (r, g, b) bytes, 3 bytes a pixel."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def save_png(self, path):
        import struct
        import zlib
        rows = b"".join(b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
                        for y in range(self.height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width,
                                                                self.height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(rows, 3)) + chunk(b"IEND", b"")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)


class Xvfb:
    """A virtual X server on a display it picks itself (-displayfd), stopped by stop()."""

    def __init__(self, size="1024x768x24"):
        self.dir = tempfile.mkdtemp(prefix="tour-xvfb.")
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size,
                                      "-nolisten", "tcp"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "xvfb.log"), "w"))
        os.close(w)
        text = b""
        deadline = time.monotonic() + 60
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            part = os.read(r, 64)
            if not part:
                break
            text += part
        os.close(r)
        if not text.strip().isdigit():
            self.stop()
            raise RuntimeError("Xvfb gave no display within 60 s")
        self.display = ":" + text.strip().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Display:
    """One connection to the X server: input, screen reads, windows."""

    def __init__(self, name):
        self.dpy = _x11.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + name)
        self.root = _x11.XDefaultRootWindow(self.dpy)
        self.lock = threading.Lock()

    def close(self):
        _x11.XCloseDisplay(self.dpy)

    def move(self, x, y):
        with self.lock:
            _xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
            _x11.XFlush(self.dpy)

    def button(self, down, number=1):
        with self.lock:
            _xtst.XTestFakeButtonEvent(self.dpy, number, 1 if down else 0, 0)
            _x11.XFlush(self.dpy)

    def key(self, name, down):
        with self.lock:
            code = _x11.XKeysymToKeycode(self.dpy, _x11.XStringToKeysym(name.encode()))
            if code == 0:
                raise ValueError("no key for " + name)
            _xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)
            _x11.XFlush(self.dpy)

    def capture(self, x=0, y=0, width=None, height=None):
        with self.lock:
            w = ctypes.c_uint()
            h = ctypes.c_uint()
            rw, rx, ry = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
            bw, depth = ctypes.c_uint(), ctypes.c_uint()
            _x11.XGetGeometry(self.dpy, self.root, ctypes.byref(rw), ctypes.byref(rx),
                              ctypes.byref(ry), ctypes.byref(w), ctypes.byref(h),
                              ctypes.byref(bw), ctypes.byref(depth))
            width = width or w.value
            height = height or h.value
            ptr = _x11.XGetImage(self.dpy, self.root, x, y, width, height, AllPlanes, ZPixmap)
            if not ptr:
                raise RuntimeError("XGetImage failed")
            img = _XImage.from_address(ptr)
            stride = img.bytes_per_line
            raw = ctypes.string_at(img.data, stride * height)
            _x11.XFree(ctypes.c_void_p(img.data))
            _x11.XFree(ctypes.c_void_p(ptr))
        # 32-bit BGRX rows to RGB.
        rgb = bytearray(width * height * 3)
        for row in range(height):
            line = raw[row * stride:row * stride + width * 4]
            out = row * width * 3
            rgb[out:out + width * 3:3] = line[2::4]
            rgb[out + 1:out + width * 3:3] = line[1::4]
            rgb[out + 2:out + width * 3:3] = line[0::4]
        return Image(width, height, bytes(rgb))

    def top_windows(self):
        """The mapped children of the root as (window, x, y, width, height)."""
        with self.lock:
            root, parent = ctypes.c_ulong(), ctypes.c_ulong()
            children = ctypes.POINTER(ctypes.c_ulong)()
            n = ctypes.c_uint()
            if not _x11.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(n)):
                return []
            found = []
            for i in range(n.value):
                attrs = _WindowAttributes()
                if _x11.XGetWindowAttributes(self.dpy, children[i], ctypes.byref(attrs)) and \
                        attrs.map_state == 2:
                    found.append((children[i], attrs.x, attrs.y, attrs.width, attrs.height))
            if children:
                _x11.XFree(children)
            return found

    def close_window(self, window):
        """Asks the window to close, as a window manager's close button does."""
        with self.lock:
            ev = _ClientMessage()
            ev.type = ClientMessage
            ev.window = window
            ev.message_type = _x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
            ev.format = 32
            ev.data[0] = _x11.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
            buf = ctypes.create_string_buffer(192)
            ctypes.memmove(buf, ctypes.byref(ev), ctypes.sizeof(ev))
            _x11.XSendEvent(self.dpy, window, 0, 0, buf)
            _x11.XFlush(self.dpy)

    def set_minimised(self, window, minimised):
        """Marks the window minimised, or shown again, as a window manager does: through the
        _NET_WM_STATE_HIDDEN state of its _NET_WM_STATE property."""
        with self.lock:
            state = _x11.XInternAtom(self.dpy, b"_NET_WM_STATE", 0)
            if minimised:
                hidden = (ctypes.c_ulong * 1)(_x11.XInternAtom(self.dpy, b"_NET_WM_STATE_HIDDEN", 0))
                _x11.XChangeProperty(self.dpy, window, state, 4, 32, 0, hidden, 1)  # XA_ATOM, replace
            else:
                _x11.XDeleteProperty(self.dpy, window, state)
            _x11.XSync(self.dpy, 0)

    def set_focus(self, window):
        """Gives the keyboard focus to the window, or to none with 0."""
        with self.lock:
            _x11.XSetInputFocus(self.dpy, window, 2, 0)  # RevertToParent, CurrentTime
            _x11.XSync(self.dpy, 0)

    def destroy_window(self, window):
        """Destroys another client's window from this connection, with no close request first
        (as a crashed window manager or a tool like xkill's cousins can)."""
        with self.lock:
            _x11.XDestroyWindow(self.dpy, window)
            _x11.XSync(self.dpy, 0)


class DamageWatch:
    """Counts the repaints of a window on a connection of its own: every damage report is one
    paint, time-stamped on arrival (time.monotonic())."""

    def __init__(self, display_name, window):
        self.dpy = _x11.XOpenDisplay(display_name.encode())
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not _xdamage.XDamageQueryExtension(self.dpy, ctypes.byref(event_base),
                                              ctypes.byref(error_base)):
            raise RuntimeError("the X server has no Damage extension")
        self.event_type = event_base.value  # XDamageNotify is the first event
        self.damage = _xdamage.XDamageCreate(self.dpy, window, XDamageReportNonEmpty)
        # The window manager's ping: the client answers it to the root window while its event
        # loop turns, which the substructure notices of the root show.
        self.window = window
        self.root = _x11.XDefaultRootWindow(self.dpy)
        self.wm_protocols = _x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.net_wm_ping = _x11.XInternAtom(self.dpy, b"_NET_WM_PING", 0)
        _x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        _x11.XSelectInput(self.dpy, self.root, SubstructureNotifyMask)
        self.pongs = set()
        self.ping_serial = 1000
        _x11.XFlush(self.dpy)
        self.cond = threading.Condition()
        self.count = 0
        self.last = time.monotonic()
        self.times = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        event = ctypes.create_string_buffer(192)
        while self.running:
            if _x11.XPending(self.dpy) == 0:
                time.sleep(0.0005)
                continue
            _x11.XNextEvent(self.dpy, event)
            kind = ctypes.c_int.from_buffer(event).value & 0x7F
            if kind == ClientMessage:
                msg = _ClientMessage.from_buffer(event)
                if msg.message_type == self.wm_protocols and msg.data[0] == self.net_wm_ping:
                    with self.cond:
                        self.pongs.add(msg.data[1])
                        self.cond.notify_all()
            elif kind == self.event_type:
                _xdamage.XDamageSubtract(self.dpy, self.damage, 0, 0)
                _x11.XFlush(self.dpy)
                now = time.monotonic()
                with self.cond:
                    self.count += 1
                    self.last = now
                    self.times.append(now)
                    if len(self.times) > 10000:
                        del self.times[:5000]
                    self.cond.notify_all()

    def ping(self, timeout):
        """Whether the client answers a window manager's ping within timeout seconds."""
        with self.cond:
            self.ping_serial += 1
            serial = self.ping_serial
        ev = _ClientMessage()
        ev.type = ClientMessage
        ev.window = self.window
        ev.message_type = self.wm_protocols
        ev.format = 32
        ev.data[0] = self.net_wm_ping
        ev.data[1] = serial
        ev.data[2] = self.window
        buf = ctypes.create_string_buffer(192)
        ctypes.memmove(buf, ctypes.byref(ev), ctypes.sizeof(ev))
        with self.cond:
            _x11.XSendEvent(self.dpy, self.window, 0, 0, buf)
            _x11.XFlush(self.dpy)
        deadline = time.monotonic() + timeout
        with self.cond:
            while serial not in self.pongs:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def first_after(self, t0, timeout):
        """The time of the first paint after t0, or None within timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t in self.times:
                    if t > t0:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        self.running = False
        self.thread.join(2)
