#!/usr/bin/env python3
"""Draws the main window's pictures (resources/app_main_wnd/ and resources/common/): flat
shapes in the client's colours, written as RGBA PNGs with the standard library only.

Usage: gen_app_main_wnd_pictures.py RESOURCES_DIR
"""
import os
import struct
import sys
import zlib

BLUE = (0x2F, 0x7F, 0xD8)
BLUE_DARK = (0x1D, 0x5F, 0xAE)
GRAY = (0xD6, 0xD6, 0xD6)
GRAY_DARK = (0xBE, 0xBE, 0xBE)
LINE = (0xA8, 0xA8, 0xA8)
PANEL = (0x2A, 0x2E, 0x36)
ORANGE = (0xF0, 0x8A, 0x24)
RED = (0xE0, 0x30, 0x30)
GREEN = (0x2E, 0x9E, 0x3E)
WHITE = (0xFF, 0xFF, 0xFF)


def png(path, w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(bytes(pixel(x, y)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def gradient(top, bottom, alpha=255, radius=0, w=0, h=0, left=True, right=True):
    def pixel(x, y):
        c = mix(top, bottom, min(1.0, y / max(1, h - 1)) if h else 0.0)
        if radius:
            for cx, ok in ((radius - 1, left), (w - radius, right)):
                if not ok:
                    continue
                if (x < radius and cx == radius - 1) or (x >= w - radius and cx == w - radius):
                    for cy in (radius - 1, h - radius):
                        if (y < radius and cy == radius - 1) or (y >= h - radius and cy == h - radius):
                            if (x - cx) ** 2 + (y - cy) ** 2 > radius ** 2:
                                return c + (0,)
        return c + (alpha,)
    return pixel


def disc(color, w, h, inner=None):
    def pixel(x, y):
        dx, dy = x - (w - 1) / 2, y - (h - 1) / 2
        r = min(w, h) / 2
        d = (dx * dx + dy * dy) ** 0.5
        if inner and d < r * 0.45:
            return inner + (255,)
        return color + (255,) if d <= r else (0, 0, 0, 0)
    return pixel


def triangle(color, w, h, down=True):
    def pixel(x, y):
        t = y / max(1, h - 1) if down else 1 - y / max(1, h - 1)
        half = (1 - t) * w / 2
        return color + (255,) if abs(x - (w - 1) / 2) <= half else (0, 0, 0, 0)
    return pixel


def play(color, w, h):
    def pixel(x, y):
        dx, dy = x - (w - 1) / 2, y - (h - 1) / 2
        if dx * dx + dy * dy > (w / 2) ** 2:
            return (0, 0, 0, 0)
        inside = x > w * 0.35 and abs(dy) < (w * 0.75 - x) * 0.6
        return WHITE + (255,) if inside else color + (255,)
    return pixel


def logo(accent, w, h):
    def pixel(x, y):
        if 4 <= y < h - 4 and 4 <= x < 40:
            return accent + (255,)
        if 14 <= y < h - 14 and 48 <= x < w - 4 and (x // 8) % 2 == 0:
            return (0x40, 0x40, 0x40, 255)
        return (0, 0, 0, 0)
    return pixel


def main():
    root = sys.argv[1]
    a = lambda *p: os.path.join(root, "app_main_wnd", *p)
    c = lambda *p: os.path.join(root, "common", *p)
    for look, top, bottom in (("normal_section", GRAY, GRAY_DARK), ("selected_section", BLUE, BLUE_DARK)):
        png(a("nav", "left_btn_%s.png" % look), 6, 42, gradient(top, bottom, radius=6, w=12, h=42, right=False))
        png(a("nav", "mid_btn_%s.png" % look), 8, 42, gradient(top, bottom, h=42))
        png(a("nav", "right_btn_%s.png" % look), 6, 42,
            lambda x, y, f=gradient(top, bottom, radius=6, w=12, h=42, left=False): f(x + 6, y))
    png(a("nav", "section_line.png"), 1, 42, lambda x, y: LINE + (255,))
    png(a("nav", "right_btn_normal.png"), 8, 42, gradient(GRAY, GRAY_DARK, h=42))
    png(a("nav", "right_btn_selected.png"), 8, 42, gradient(BLUE, BLUE_DARK, h=42))
    png(a("nav", "right_btn_more_selected.png"), 8, 42, gradient(BLUE_DARK, BLUE, h=42))
    png(a("nav", "more_normal_arrow.png"), 16, 15, triangle((0x70, 0x70, 0x70), 16, 15, down=False))
    png(a("nav", "more_selected_arrow.png"), 16, 15, triangle(WHITE, 16, 15, down=False))
    png(a("nav", "count.png"), 26, 18, gradient(RED, RED, radius=9, w=26, h=18))
    for name in ("wnd_back_left", "wnd_back_mid", "wnd_back_right"):
        png(a("nav", "wnd", name + ".png"), 16, 79, gradient(PANEL, PANEL, alpha=235, radius=8 if name != "wnd_back_mid" else 0,
                                                          w=16, h=79, left=name == "wnd_back_left",
                                                          right=name == "wnd_back_right"))
    png(a("nav", "wnd", "wnd_back_arrow.png"), 27, 79,
        lambda x, y: PANEL + (235,) if y < 66 or abs(x - 13) < 79 - y else (0, 0, 0, 0))
    png(a("nav", "wnd", "nav_selected.png"), 84, 32, gradient(BLUE, BLUE_DARK, radius=6, w=84, h=32))
    png(a("nav", "wnd", "section_line.png"), 2, 32, lambda x, y: (0x60, 0x60, 0x60, 255))
    for group, icon in (("search_btn", "search"), ("history_btn", "history")):
        png(a(group, "bg_down.png"), 99, 32, gradient(BLUE, BLUE_DARK, radius=8, w=99, h=32))
        png(a(group, "normal.png"), 16, 16, disc((0x80, 0x80, 0x80), 16, 16, inner=GRAY if icon == "search" else None))
        png(a(group, "down.png"), 16, 16, disc(WHITE, 16, 16, inner=BLUE if icon == "search" else None))
    png(a("page_home_logo.png"), 150, 48, logo(ORANGE, 150, 48))
    png(a("logo.png"), 150, 48, logo(BLUE, 150, 48))
    png(a("copyright_btn", "normal.png"), 33, 33, disc((0x90, 0x90, 0x90), 33, 33, inner=WHITE))
    png(a("copyright_btn", "down.png"), 33, 33, disc(BLUE, 33, 33, inner=WHITE))
    png(a("video_notify.png"), 114, 48, gradient(ORANGE, (0xD0, 0x6A, 0x10), radius=10, w=114, h=48))
    h = lambda *p: a("history_wnd", *p)
    png(h("bg.png"), 247, 499, gradient(PANEL, (0x1E, 0x22, 0x28), alpha=245, radius=8, w=247, h=499))
    png(h("no_record.png"), 127, 90, lambda x, y: (0x60, 0x66, 0x70, 255) if (x + y) % 12 < 2 else (0x3A, 0x40, 0x48, 255))
    png(h("select_item.png"), 8, 60, gradient(BLUE, BLUE_DARK, h=60))
    png(h("cutline.png"), 8, 2, lambda x, y: (0x50, 0x56, 0x60, 255))
    png(h("play.png"), 28, 28, play(GREEN, 28, 28))
    png(h("clear.png"), 16, 16, disc(WHITE, 16, 16))
    for state, top, bottom in (("normal", (0x50, 0x58, 0x64), (0x40, 0x48, 0x54)), ("down", BLUE, BLUE_DARK)):
        png(h("btn_%s.png" % state), 8, 32, gradient(top, bottom, h=32))
        png(h("clear_btn_%s.png" % state), 8, 42, gradient(top, bottom, h=42))
    png(h("confirm_clear_btn_normal.png"), 8, 42, gradient(RED, (0xB0, 0x20, 0x20), h=42))
    png(h("confirm_clear_btn_down.png"), 8, 42, gradient((0xB0, 0x20, 0x20), RED, h=42))
    png(c("cutline.png"), 8, 1, lambda x, y: LINE + (255,))
    png(c("offline.png"), 24, 24, disc(RED, 24, 24, inner=WHITE))


if __name__ == "__main__":
    main()
