#!/usr/bin/env python3
"""Draws the share window's pictures (resources/page_weibo/) and the default picture of a post
(resources/image/page_weibo/default.png): flat shapes in the client's colours, written as RGBA
PNGs with the standard library only.

Usage: gen_page_weibo_pictures.py RESOURCES_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_app_main_wnd_pictures import mix, png  # noqa: E402  (one PNG writer for every picture)

BLUE = (0x2F, 0x7F, 0xD8)
BLUE_DARK = (0x1D, 0x5F, 0xAE)
GRAY = (0xD6, 0xD6, 0xD6)
GRAY_DARK = (0xBE, 0xBE, 0xBE)
PANEL = (0xF4, 0xF4, 0xF4)
HEAD = (0xE4, 0xE8, 0xEE)
ORANGE = (0xF0, 0x8A, 0x24)
SINA_RED = (0xE0, 0x30, 0x2F)
TENCENT_BLUE = (0x1F, 0x9B, 0xD8)
WHITE = (0xFF, 0xFF, 0xFF)


def gradient(top, bottom, h):
    return lambda x, y: mix(top, bottom, min(1.0, y / max(1, h - 1))) + (255,)


def disc(color, w, h, inner=None):
    def pixel(x, y):
        cx, cy, r = (w - 1) / 2, (h - 1) / 2, min(w, h) / 2 - 1
        d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
        if inner is not None and d < r * 0.45:
            return inner + (255,)
        return color + (255,) if d <= r else (0, 0, 0, 0)
    return pixel


def box(border, fill, w, h, tick=None):
    def pixel(x, y):
        if x < 2 or y < 2 or x >= w - 2 or y >= h - 2:
            return border + (255,)
        if tick is not None and abs((x - 4) - (h - 8 - (y - 4)) * 0.5) < 2 and y > h // 2:
            return tick + (255,)
        if tick is not None and abs(x - y * 0.8 - 2) < 2 and y <= h // 2 + 2 and x > w // 3:
            return tick + (255,)
        return fill + (255,)
    return pixel


def main():
    root = sys.argv[1]
    w = lambda *p: os.path.join(root, "page_weibo", *p)
    png(w("wnd_top.png"), 8, 87, gradient(WHITE, HEAD, 87))
    png(w("wnd_mid.png"), 8, 8, lambda x, y: PANEL + (255,))
    png(w("wnd_bottom.png"), 8, 38, gradient(PANEL, GRAY, 38))
    png(w("btn_normal.png"), 8, 36, gradient(BLUE, BLUE_DARK, 36))
    png(w("btn_down.png"), 8, 36, gradient(BLUE_DARK, BLUE, 36))
    png(w("sent_btn_normal.png"), 8, 42, gradient(WHITE, GRAY, 42))
    png(w("sent_btn_down.png"), 8, 42, gradient(GRAY_DARK, GRAY, 42))
    png(w("connect_btn_normal.png"), 8, 36, gradient(WHITE, GRAY, 36))
    png(w("connect_btn_down.png"), 8, 36, gradient(ORANGE, (0xD0, 0x6A, 0x10), 36))
    png(w("sina_icon.png"), 100, 100, disc(SINA_RED, 100, 100, inner=WHITE))
    png(w("tencent_icon.png"), 100, 100, disc(TENCENT_BLUE, 100, 100, inner=WHITE))
    png(w("pic_selected.png"), 26, 26, box(BLUE_DARK, BLUE, 26, 26, tick=WHITE))
    png(w("pic_no.png"), 26, 26, box(GRAY_DARK, WHITE, 26, 26))
    # The picture a post carries when the film has no poster: the client's blue with a play mark.
    def default(x, y):
        if 60 <= x < 140 and abs(y - 100) < (x - 60) * -0.6 + 48:
            return WHITE + (255,)
        return BLUE + (255,)
    png(os.path.join(root, "image", "page_weibo", "default.png"), 200, 200, default)


if __name__ == "__main__":
    main()
