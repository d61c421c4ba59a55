#!/usr/bin/env python3
"""Draws the pictures of the search pages (search page, search result page, recommended apps page
and the in-app web page), the player screen and the local window, and writes their resource
files: flat shapes, gradients and simple icons in the client's colours. Text is never drawn here:
the pages write it with their fonts.

Usage: gen_page_pictures.py RESOURCES_DIR

The output is committed with the sources; the build does not run this script.
"""
import math
import os
import struct
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_app_main_wnd_pictures import png  # noqa: E402  (one PNG writer for every picture)

BLUE = (0x2F, 0x7F, 0xD8)
BLUE_DARK = (0x1D, 0x5F, 0xAE)
BLUE_LIGHT = (0xD8, 0xE8, 0xFA)
GRAY = (0xD6, 0xD6, 0xD6)
GRAY_DARK = (0xBE, 0xBE, 0xBE)
GRAY_MID = (0x90, 0x90, 0x90)
LINE = (0xB8, 0xB8, 0xB8)
PAGE = (0xE7, 0xE7, 0xE7)
PANEL = (0x2A, 0x2E, 0x36)
PANEL_DARK = (0x1A, 0x1C, 0x22)
ORANGE = (0xF0, 0x8A, 0x24)
RED = (0xE0, 0x30, 0x30)
GREEN = (0x2E, 0x9E, 0x3E)
YELLOW = (0xF0, 0xC0, 0x20)
PURPLE = (0x8E, 0x44, 0xAD)
WHITE = (0xFF, 0xFF, 0xFF)
CLEAR = (0, 0, 0, 0)
OPAQUE_PAGE = PAGE + (255,)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def inside_rounded(x, y, w, h, r):
    """Whether pixel (x, y) lies in a w x h rectangle with corners of radius r."""
    if r <= 0:
        return 0 <= x < w and 0 <= y < h
    cx = min(max(x + 0.5, r), w - r)
    cy = min(max(y + 0.5, r), h - r)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r


class Picture:
    """An RGBA picture painted by layers, each a shape test and a colour (or a colour function)."""

    def __init__(self, w, h, background=CLEAR):
        self.w, self.h = w, h
        self.px = [[background] * w for _ in range(h)]

    def paint(self, test, colour, alpha=255):
        for y in range(self.h):
            row = self.px[y]
            for x in range(self.w):
                if test(x, y):
                    c = colour(x, y) if callable(colour) else colour
                    row[x] = tuple(c[:3]) + (alpha,)
        return self

    def rounded(self, left, top, right, bottom, radius, colour, alpha=255):
        w, h = right - left, bottom - top
        return self.paint(lambda x, y: left <= x < right and top <= y < bottom and
                          inside_rounded(x - left, y - top, w, h, radius), colour, alpha)

    def gradient(self, left, top, right, bottom, radius, upper, lower, alpha=255):
        span = max(1, bottom - top - 1)
        return self.rounded(left, top, right, bottom, radius,
                            lambda x, y: mix(upper, lower, (y - top) / span), alpha)

    def framed(self, left, top, right, bottom, radius, border, upper, lower, alpha=255):
        self.rounded(left, top, right, bottom, radius, border, alpha)
        return self.gradient(left + 1, top + 1, right - 1, bottom - 1, max(0, radius - 1), upper,
                             lower, alpha)

    def disc(self, cx, cy, r, colour, alpha=255):
        return self.paint(lambda x, y: (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r, colour,
                          alpha)

    def ring(self, cx, cy, r, width, colour, alpha=255):
        def test(x, y):
            d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
            return r - width <= d <= r
        return self.paint(test, colour, alpha)

    def polygon(self, points, colour, alpha=255):
        def test(x, y):
            px, py, inside = x + 0.5, y + 0.5, False
            j = len(points) - 1
            for i in range(len(points)):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                    inside = not inside
                j = i
            return inside
        return self.paint(test, colour, alpha)

    def segment(self, x1, y1, x2, y2, width, colour, alpha=255):
        dx, dy = x2 - x1, y2 - y1
        length2 = float(dx * dx + dy * dy) or 1.0

        def test(x, y):
            px, py = x + 0.5 - x1, y + 0.5 - y1
            t = min(1.0, max(0.0, (px * dx + py * dy) / length2))
            return (px - t * dx) ** 2 + (py - t * dy) ** 2 <= (width / 2.0) ** 2
        return self.paint(test, colour, alpha)

    def box(self, left, top, right, bottom, colour, alpha=255):
        return self.paint(lambda x, y: left <= x < right and top <= y < bottom, colour, alpha)

    def save(self, path):
        png(path, self.w, self.h, lambda x, y: self.px[y][x])


# ---- Resource files -----------------------------------------------------------------------------

def write_xml(path, comment, group, entries):
    """entries: (path of names below the group, file name relative to the resources folder)."""
    tree = {}
    for names, filename in entries:
        node = tree
        for n in names[:-1]:
            node = node.setdefault(n, {})
        node[names[-1]] = filename

    wrapped = textwrap.wrap(comment, 92)
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             "<!-- " + "\n     ".join(wrapped) + " -->", "<resources>"]

    def emit(name, node, depth):
        pad = "  " * depth
        if isinstance(node, str):
            lines.append('%s<res id="%s"><entity type="canvas" filename="%s"/></res>' % (pad, name, node))
            return
        lines.append('%s<res id="%s">' % (pad, name))
        for k, v in node.items():
            emit(k, v, depth + 1)
        lines.append("%s</res>" % pad)

    emit(group, tree, 1)
    lines.append("</resources>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class Group:
    """The pictures of one resource group, written under RESOURCES_DIR/<folder>/."""

    def __init__(self, root, folder):
        self.root, self.folder, self.entries = root, folder, []

    def add(self, names, picture, filename=None):
        filename = filename or "_".join(names) + ".png"
        rel = self.folder + "/" + filename
        picture.save(os.path.join(self.root, rel))
        self.entries.append((list(names), rel))


# ---- Shared shapes ------------------------------------------------------------------------------

def back_button(w, h, at, size, upper, lower, arrow=WHITE):
    """A rounded button of `size` at `at` inside a w x h picture, with a left-pointing arrow."""
    p = Picture(w, h)
    x0, y0 = at
    bw, bh = size
    p.gradient(x0, y0, x0 + bw, y0 + bh, min(8, bh // 2), upper, lower)
    cy = y0 + bh / 2.0
    p.polygon([(x0 + bw * 0.22, cy), (x0 + bw * 0.48, y0 + bh * 0.2), (x0 + bw * 0.48, y0 + bh * 0.8)],
              arrow)
    p.box(int(x0 + bw * 0.46), int(cy - bh * 0.1), int(x0 + bw * 0.8), int(cy + bh * 0.1) + 1, arrow)
    return p


def cross(p, cx, cy, half, width, colour):
    p.segment(cx - half, cy - half, cx + half, cy + half, width, colour)
    p.segment(cx - half, cy + half, cx + half, cy - half, width, colour)
    return p


def play_mark(p, cx, cy, r, colour, mark=WHITE):
    p.disc(cx, cy, r, colour)
    p.polygon([(cx - r * 0.35, cy - r * 0.5), (cx - r * 0.35, cy + r * 0.5), (cx + r * 0.55, cy)], mark)
    return p


def corner(w, h, colour, left=True):
    """A triangle filling the top corner (left or right) of a w x h picture."""
    p = Picture(w, h)
    if left:
        return p.polygon([(0, 0), (w, 0), (0, h)], colour)
    return p.polygon([(0, 0), (w, 0), (w, h)], colour)


# ---- Search pages -------------------------------------------------------------------------------

def search_pages(root):
    # The search page and the in-app web page share the group "search_window".
    g = Group(root, "search_window")
    g.add(["other", "browser_top_split"],
          Picture(2, 56).box(0, 0, 1, 56, LINE).box(1, 0, 2, 56, WHITE))
    g.add(["other", "browser_top_split_line"], Picture(1014, 1).box(0, 0, 1014, 1, LINE))
    logo = Picture(75, 19).rounded(0, 0, 75, 19, 6, ORANGE)
    logo.polygon([(8, 15), (12, 4), (16, 15)], WHITE).box(22, 8, 68, 11, WHITE)
    g.add(["context", "hot_key_logo"], logo)
    # Return buttons are drawn at (7, 18) of their 60 x 66 widget, at their own size.
    for state, upper, lower in (("normal", (0x8A, 0x8A, 0x8A), (0x6A, 0x6A, 0x6A)),
                                ("down", BLUE, BLUE_DARK)):
        g.add(["return_btn", state], back_button(46, 30, (0, 0), (46, 30), upper, lower))
    for state, upper, lower in (("normal", ORANGE, (0xD0, 0x6A, 0x10)), ("down", BLUE, BLUE_DARK)):
        g.add(["return_btn_for_browser", state], back_button(46, 30, (0, 0), (46, 30), upper, lower))
    g.add(["page_browser_exit_bg"], Picture(1024, 62).gradient(0, 0, 1024, 62, 0, (0x3A, 0x3A, 0x3A),
                                                                 (0x24, 0x24, 0x24)))
    # These four are copied (not blended) by the page: they are opaque, the page's grey around.
    g.add(["context", "search_rect_bg"], Picture(350, 48, OPAQUE_PAGE).framed(0, 4, 350, 44, 8, LINE, WHITE, WHITE))
    g.add(["context", "search_center_bg"], Picture(303, 48).box(0, 5, 303, 43, WHITE))
    cancel = Picture(42, 48, OPAQUE_PAGE).box(0, 5, 41, 43, WHITE).box(41, 4, 42, 44, LINE)
    cancel.disc(20, 24, 10, GRAY_DARK)
    g.add(["context", "search_cancel_btn"], cross(cancel, 20, 24, 4.5, 2.2, WHITE))
    g.add(["context", "search_btn"], Picture(87, 48, OPAQUE_PAGE).framed(0, 4, 87, 44, 8, GRAY_MID, WHITE, GRAY))
    g.add(["context", "search_btn_on"], Picture(87, 48, OPAQUE_PAGE).framed(0, 4, 87, 44, 8, BLUE_DARK, BLUE_LIGHT,
                                                               (0xA8, 0xC8, 0xF0)))
    g.add(["context", "type_focus_bg"], Picture(69, 34).gradient(2, 3, 67, 31, 8, BLUE, BLUE_DARK))
    # The suggestion list: a white panel 500 points wide, its ends drawn and the middle stretched.
    g.add(["list", "top"], Picture(500, 10).framed(0, 0, 500, 20, 8, LINE, WHITE, WHITE).box(1, 9, 499, 10, WHITE))
    g.add(["list", "middle"], Picture(500, 8).box(0, 0, 1, 8, LINE).box(1, 0, 499, 8, WHITE).box(499, 0, 500, 8, LINE))
    bottom = Picture(500, 10)
    bottom.framed(0, -10, 500, 10, 8, LINE, WHITE, WHITE)
    g.add(["list", "bottom"], bottom)
    write_xml(os.path.join(root, "search_window_res.xml"),
              "The search page and the in-app web page: head divider and line, return buttons, the "
              "search box, type tabs and the suggestion list. Drawn by scripts/gen_page_pictures.py.",
              "search_window", g.entries)

    g = Group(root, "page_search_result")
    g.add(["cutline"], Picture(1024, 1).box(0, 0, 1024, 1, LINE))
    looked = corner(40, 40, GREEN, left=True)
    looked.segment(5, 12, 10, 17, 3, WHITE).segment(10, 17, 19, 6, 3, WHITE)
    g.add(["movie_looked"], looked)
    charge = corner(40, 40, ORANGE, left=False)
    g.add(["movie_chargeable"], charge.disc(29, 11, 6, YELLOW).ring(29, 11, 6, 1.5, WHITE))
    g.add(["list_play_tip"], play_mark(Picture(40, 40), 20, 20, 19, BLUE))
    hint = Picture(100, 100).disc(50, 50, 46, (0xD0, 0xD0, 0xD0))
    hint.ring(44, 44, 22, 6, WHITE).segment(60, 60, 76, 76, 9, WHITE)
    g.add(["result_none_hint"], hint)
    for state, upper, lower in (("normal", (0x8A, 0x8A, 0x8A), (0x6A, 0x6A, 0x6A)),
                                ("down", BLUE, BLUE_DARK)):
        g.add(["return_btn", state], back_button(70, 66, (7, 18), (46, 30), upper, lower))
        ex = Picture(60, 50).gradient(10, 8, 50, 42, 8, upper, lower)
        g.add(["exit_btn", state], cross(ex, 30, 25, 7, 3, WHITE))
    lst = Picture(100, 38).framed(0, 2, 100, 36, 8, LINE, WHITE, GRAY)
    for i in range(3):
        lst.box(70, 11 + 6 * i, 90, 14 + 6 * i, GRAY_MID)
    g.add(["view_mode_btn", "list"], lst)
    grid = Picture(100, 38).framed(0, 2, 100, 36, 8, LINE, WHITE, GRAY)
    for gx in (70, 81):
        for gy in (10, 20):
            grid.box(gx, gy, gx + 9, gy + 8, GRAY_MID)
    g.add(["view_mode_btn", "poster"], grid)
    # The pane behind the lists.
    g.add(["pane_bg", "top"], Picture(1024, 10).box(0, 0, 1024, 10, (0xF4, 0xF4, 0xF4)).box(0, 0, 1024, 1, LINE))
    g.add(["pane_bg", "middle"], Picture(1024, 8).box(0, 0, 1024, 8, (0xF4, 0xF4, 0xF4)))
    g.add(["pane_bg", "bottom"], Picture(1024, 10).box(0, 0, 1024, 10, (0xF4, 0xF4, 0xF4)).box(0, 9, 1024, 10, LINE))
    write_xml(os.path.join(root, "page_search_result_res.xml"),
              "The search result page: cut line, the watched, pay and play marks, the no-result hint, "
              "the return, exit and view-mode buttons and the lists' pane. Drawn by "
              "scripts/gen_page_pictures.py.", "search_result_wnd", g.entries)

    g = Group(root, "page_rmd_app")
    for state, upper, lower in (("normal", (0x8A, 0x8A, 0x8A), (0x6A, 0x6A, 0x6A)),
                                ("down", BLUE, BLUE_DARK)):
        g.add(["return_btn_" + state], back_button(46, 30, (0, 0), (46, 30), upper, lower))
    # Page buttons (120 x 40): the row's left end, middle ones and right end, up and down.
    for key, upper, lower, border in (("%s_btn", WHITE, GRAY, LINE), ("btn_%s_down", BLUE, BLUE_DARK, BLUE_DARK)):
        for pos in ("left", "mid", "right"):
            p = Picture(120, 40)
            radius = 8
            extend_l = 0 if pos == "left" else -10
            extend_r = 120 if pos == "right" else 130
            p.framed(extend_l, 0, extend_r, 40, radius, border, upper, lower)
            if pos != "right":
                p.box(119, 0, 120, 40, border)
            g.add(["page_" + key % pos], p)
    write_xml(os.path.join(root, "page_rmd_app_res.xml"),
              "The recommended apps page: the return button and the page buttons' faces. Drawn by "
              "scripts/gen_page_pictures.py.", "page_rmd_app", g.entries)


# ---- Player screen ------------------------------------------------------------------------------

def player_screen(root):
    """The player's controls. The screen blends each picture at its own size into the widget's
    rectangle, so every picture has the size of that rectangle. Pictures whose only content in the
    client's design is a message ("high_level_wnd", "jump_wnd", the subtitle labels) are not made:
    without them the screen writes the message with its fonts."""
    g = Group(root, "player_wnd")
    bar_top, bar_bottom = (0x30, 0x32, 0x3A), (0x14, 0x15, 0x1A)
    # The group's marker that the file is loaded: a small dark tile.
    g.add(["bg"], Picture(4, 4).box(0, 0, 4, 4, PANEL_DARK))
    # Control bar (1024 x 137) with a lighter top edge; head bar (1024 x 52) with a darker bottom.
    bar = Picture(1024, 137).gradient(0, 0, 1024, 137, 0, bar_top, bar_bottom, 0xE0)
    g.add(["control", "bg", "middle"], bar.box(0, 0, 1024, 1, (0x58, 0x5C, 0x66), 0xE0))
    head = Picture(1024, 52).gradient(0, 0, 1024, 52, 0, bar_top, bar_bottom, 0xE0)
    g.add(["headbar", "bg"], head.box(0, 51, 1024, 52, (0x58, 0x5C, 0x66), 0xE0))
    # Play and pause (59 x 66): a round face with a white triangle or two white bars.
    play = Picture(59, 66).disc(29.5, 33, 28, (0x40, 0x44, 0x4E)).ring(29.5, 33, 28, 2, (0x70, 0x74, 0x7E))
    g.add(["control", "play"], play.polygon([(21, 16), (21, 50), (46, 33)], WHITE))
    pause = Picture(59, 66).disc(29.5, 33, 28, (0x40, 0x44, 0x4E)).ring(29.5, 33, 28, 2, (0x70, 0x74, 0x7E))
    g.add(["control", "pause"], pause.box(18, 16, 26, 50, WHITE).box(34, 16, 42, 50, WHITE))

    def button(w, h, upper=(0x4A, 0x4E, 0x58), lower=(0x30, 0x33, 0x3A)):
        return Picture(w, h).gradient(2, 2, w - 2, h - 2, 7, upper, lower)

    # Size button (61 x 46): a frame whose inner rectangle shows the size chosen.
    for key, inner in (("large_size", (10, 8, 51, 38)), ("original_size", (20, 14, 41, 32)),
                       ("normal_size", (15, 11, 46, 35))):
        p = button(61, 46)
        p.box(10, 8, 51, 38, (0x90, 0x94, 0x9E)).box(12, 10, 49, 36, (0x30, 0x33, 0x3A))
        g.add(["control", key], p.box(inner[0] + 2, inner[1] + 2, inner[2] - 2, inner[3] - 2, WHITE))
    # Definition (61 x 46): one to three rising bars at the lower right.
    for level, key in ((1, "1_320"), (2, "2_480"), (3, "3_720")):
        p = button(61, 46)
        for i in range(3):
            colour = BLUE if i < level else (0x60, 0x64, 0x6E)
            p.box(44 + 5 * i, 36 - 5 * (i + 1), 48 + 5 * i, 38, colour)
        g.add(["control", "video_type", key], p)
    # Second display (61 x 46): a screen on a stand.
    hdmi = button(61, 46).box(17, 10, 44, 29, WHITE).box(19, 12, 42, 27, (0x30, 0x60, 0xA0))
    g.add(["control", "hdmi"], hdmi.box(28, 29, 33, 34, WHITE).box(22, 34, 39, 36, WHITE))
    # Subtitle button and rows (68 x 45): plain, pressed and selected faces; the list (73 x 194)
    # and its arrows (11 x 7).
    for key, upper, lower in (("subtitle_btn_normal", (0x4A, 0x4E, 0x58), (0x30, 0x33, 0x3A)),
                              ("subtitle_btn_hover", (0x60, 0x64, 0x6E), (0x48, 0x4B, 0x54)),
                              ("subtitle_btn_gaoliang", BLUE, BLUE_DARK)):
        g.add(["subtitle_wnd", key], Picture(68, 45).gradient(0, 1, 68, 44, 4, upper, lower))
    g.add(["subtitle_wnd", "subtitle_wnd_bg"],
          Picture(73, 194).gradient(0, 0, 73, 194, 6, (0x2A, 0x2C, 0x33), (0x1A, 0x1B, 0x20), 0xE8))
    g.add(["subtitle_wnd", "subtitle_btn_up"], Picture(11, 7).polygon([(0, 7), (11, 7), (5.5, 0)], WHITE))
    g.add(["subtitle_wnd", "subtitle_btn_down"], Picture(11, 7).polygon([(0, 0), (11, 0), (5.5, 7)], WHITE))
    # Head bar: return (70 x 52) and save (100 x 40, its word written over it).
    ret = Picture(70, 52)
    ret.rounded(12, 11, 58, 41, 8, (0x4A, 0x4E, 0x58))
    ret.polygon([(20, 26), (33, 16), (33, 36)], WHITE).box(32, 23, 50, 29, WHITE)
    g.add(["headbar", "return"], ret)
    g.add(["headbar", "download", "normal"], Picture(100, 40).gradient(4, 3, 96, 37, 8, BLUE, BLUE_DARK))
    # Volume popup (70 x 314).
    g.add(["volumn_wnd", "bg", "wnd"],
          Picture(70, 314).gradient(0, 0, 70, 314, 8, (0x2A, 0x2C, 0x33), (0x1A, 0x1B, 0x20), 0xE0))
    # Advertisement countdown (170 x 30): a dark rounded plate with an orange edge at the left.
    cd = Picture(170, 30).rounded(0, 0, 170, 30, 8, (0x26, 0x27, 0x2C))
    g.add(["ad_time_countdown"], cd.rounded(0, 0, 8, 30, 4, ORANGE).box(4, 0, 8, 30, (0x26, 0x27, 0x2C)))
    # Previous and next (39 x 49), enabled and not.
    for side in ("button_left", "button_right"):
        for state, colour in (("normal", (0xE8, 0xE8, 0xE8)), ("no", (0x60, 0x64, 0x6E))):
            p = Picture(39, 49).rounded(1, 1, 38, 48, 8, (0x3A, 0x3D, 0x46))
            if side == "button_left":
                p.polygon([(10, 24.5), (26, 12), (26, 37)], colour).box(8, 12, 11, 37, colour)
            else:
                p.polygon([(29, 24.5), (13, 12), (13, 37)], colour).box(28, 12, 31, 37, colour)
            g.add(["switch", side, state], p)
    # The first-buffering screen's picture (centred on black): a film strip, for a cloud stream
    # under a cloud.
    for name, cloud in (("buffer_bar_back.png", False), ("buffer_bar_back_cloud.png", True)):
        p = Picture(240, 160)
        p.rounded(40, 50, 200, 130, 10, (0x3A, 0x3D, 0x46))
        for i in range(7):
            p.box(50 + 21 * i, 56, 62 + 21 * i, 64, (0x16, 0x17, 0x1A))
            p.box(50 + 21 * i, 116, 62 + 21 * i, 124, (0x16, 0x17, 0x1A))
        p.polygon([(108, 72), (108, 108), (138, 90)], (0x90, 0x94, 0x9E))
        if cloud:
            for cx, cy, r in ((95, 30, 18), (120, 22, 22), (146, 30, 18)):
                p.disc(cx, cy, r, (0x60, 0x90, 0xC8))
            p.box(95, 30, 146, 48, (0x60, 0x90, 0xC8))
        p.save(os.path.join(root, "image", "player_wnd", name))
    write_xml(os.path.join(root, "player_wnd_res.xml"),
              "The player screen: control bar, head bar, volume popup, subtitle list, definition "
              "and size buttons, the advertisement countdown and the previous and next buttons. "
              "Drawn by scripts/gen_page_pictures.py.", "player_wnd", g.entries)


# ---- Animated GIFs ------------------------------------------------------------------------------

def lzw(indices, min_size):
    """GIF's variable-length LZW coding of the colour indices, packed into bytes."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, acc, bits = bytearray(), 0, 0
    size = min_size + 1
    table = {(i,): i for i in range(clear)}
    next_code = end + 1

    def put(code):
        nonlocal acc, bits
        acc |= code << bits
        bits += size
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8

    put(clear)
    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        put(table[w])
        if next_code < 4096:
            table[wk] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            put(clear)
            table = {(i,): i for i in range(clear)}
            next_code, size = end + 1, min_size + 1
        w = (k,)
    if w:
        put(table[w])
    put(end)
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif(path, w, h, frames, delay_cs):
    """An endlessly looping GIF of RGBA frames (Picture objects); fully transparent pixels use a
    transparent index, other pixels their opaque colour."""
    palette = [(0, 0, 0)]
    lookup = {}
    data = []
    for f in frames:
        idx = []
        for y in range(h):
            for x in range(w):
                r, g, b, a = f.px[y][x]
                if a < 128:
                    idx.append(0)
                    continue
                if (r, g, b) not in lookup:
                    lookup[(r, g, b)] = len(palette)
                    palette.append((r, g, b))
                idx.append(lookup[(r, g, b)])
        data.append(idx)
    if len(palette) > 256:
        raise ValueError("more than 256 colours")
    bits = max(2, (len(palette) - 1).bit_length())
    palette += [(0, 0, 0)] * ((1 << bits) - len(palette))
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80 | (bits - 1), 0, 0))
    for c in palette:
        out += bytes(c)
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for idx in data:
        # Graphic control: restore to the background after each frame, index 0 transparent.
        out += b"\x21\xF9\x04" + struct.pack("<BHB", (2 << 2) | 1, delay_cs, 0) + b"\x00"
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        out.append(bits)
        coded = lzw(idx, bits)
        for i in range(0, len(coded), 255):
            block = coded[i:i + 255]
            out.append(len(block))
            out += block
        out.append(0)
    out.append(0x3B)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(out))


def spinner_frames(size, colour, count=8):
    """Eight dots round a circle, the lit one moving on by one each frame, the others fading."""
    frames = []
    c = (size - 1) / 2.0
    radius, dot = size * 0.36, max(2.0, size * 0.11)
    for f in range(count):
        p = Picture(size, size)
        for i in range(count):
            age = (f - i) % count
            shade = mix(colour, (0xC8, 0xC8, 0xC8), min(1.0, age / 4.0))
            angle = 2 * math.pi * i / count
            p.disc(c + 0.5 + radius * math.cos(angle), c + 0.5 + radius * math.sin(angle), dot, shade)
        frames.append(p)
    return frames


# ---- Local window -------------------------------------------------------------------------------

def local_window(root):
    """The local window and its folder view. The window blends each picture at its own size (a
    larger rectangle keeps the rest as it was, a smaller one cuts the picture), so each has the
    size of the rectangle it is drawn in."""
    g = Group(root, "local_wnd")
    tan, tan_dark = (0xD9, 0xA4, 0x41), (0xB8, 0x84, 0x2A)
    # Series folder and directory covers (120 x 168): a folder with its tab, a darker badge at
    # the top right under the white count.
    def folder(mark=None):
        p = Picture(120, 168)
        p.rounded(0, 0, 56, 20, 5, tan_dark)
        p.rounded(0, 8, 120, 168, 6, tan)
        p.box(0, 8, 120, 9, (0xE8, 0xC0, 0x70))
        p.rounded(84, 2, 118, 24, 9, tan_dark)
        if mark:
            mark(p)
        return p
    g.add(["folder", "cover"], folder())
    g.add(["folder", "normal"], folder())
    g.add(["folder", "poster"], Picture(80, 112).gradient(0, 0, 80, 112, 0, (0xC8, 0xC8, 0xC8),
                                                          (0xA8, 0xA8, 0xA8)).box(0, 0, 80, 1, WHITE))

    def lines(colour):  # text-like rows on a sheet: a subtitle file
        def draw(p):
            p.rounded(22, 44, 98, 146, 4, WHITE)
            for i in range(6):
                p.box(30, 58 + 14 * i, 90 - 12 * (i % 2), 64 + 14 * i, colour)
        return draw

    g.add(["folder", "subtitle"], folder(lines((0x60, 0x64, 0x6E))))
    for ext, colour in (("srt", BLUE), ("ass", GREEN), ("ssa", GREEN), ("smi", PURPLE), ("psb", RED)):
        p = Picture(120, 168).rounded(10, 10, 110, 158, 8, (0xF4, 0xF4, 0xF4)).rounded(10, 10, 110, 30, 8, colour)
        p.box(10, 20, 110, 30, colour)
        for i in range(7):
            p.box(22, 48 + 14 * i, 98 - 14 * (i % 3), 54 + 14 * i, (0x90, 0x94, 0x9E))
        g.add(["folder", ext], p)
    zipped = Picture(120, 168).rounded(10, 10, 110, 158, 8, (0x7A, 0x5C, 0x3A))
    for i in range(9):  # the zipper: alternating teeth down the middle
        zipped.box(52 if i % 2 else 60, 14 + 12 * i, 60 if i % 2 else 68, 20 + 12 * i, (0xE0, 0xC8, 0x90))
    g.add(["folder", "zip"], zipped.rounded(50, 124, 70, 150, 4, (0xE0, 0xC8, 0x90)))
    # The "more" mark after a cut title (16 x 8): three dots.
    more = Picture(16, 8)
    for cx in (2.5, 8, 13.5):
        more.disc(cx, 4, 2, GRAY_MID)
    g.add(["folder", "title", "title"], more)
    # Film without picture (120 x 168), the not-yet-downloaded cover (120 x 168, half-dark).
    prev = Picture(120, 168).gradient(0, 0, 120, 168, 0, (0xC8, 0xC8, 0xC8), (0xA8, 0xA8, 0xA8))
    prev.rounded(30, 58, 90, 110, 6, (0x8C, 0x8C, 0x8C))
    g.add(["poster", "no_pic"], prev.polygon([(52, 72), (52, 96), (72, 84)], (0xC8, 0xC8, 0xC8)))
    g.add(["poster", "progress"], Picture(120, 168).box(0, 0, 120, 168, (0, 0, 0), 0x99))
    # States (24 x 24): discs in the states' colours with a white sign.
    st = {}
    st["waiting"] = Picture(24, 24).disc(12, 12, 11.5, (0xF0, 0xC0, 0x20))
    st["waiting"].ring(12, 12, 8, 2, WHITE).box(11, 7, 13, 13, WHITE).box(11, 11, 16, 13, WHITE)
    st["downloading"] = Picture(24, 24).disc(12, 12, 11.5, (0x2E, 0x9E, 0x3E))
    st["downloading"].box(10, 5, 14, 12, WHITE).polygon([(6, 12), (18, 12), (12, 19)], WHITE)
    st["pause"] = Picture(24, 24).disc(12, 12, 11.5, (0x2F, 0x7F, 0xD8))
    st["pause"].box(8, 7, 11, 17, WHITE).box(13, 7, 16, 17, WHITE)
    st["finished"] = Picture(24, 24).disc(12, 12, 11.5, (0x1E, 0x6E, 0x2E))
    st["finished"].segment(6, 14, 10, 18, 3, WHITE).segment(10, 18, 18, 10, 3, WHITE)
    st["failed"] = Picture(24, 24).disc(12, 12, 11.5, (0xE0, 0x30, 0x30))
    cross(st["failed"], 12, 12, 4.5, 3, WHITE)
    for name, p in st.items():
        g.add(["body", "state", name], p)
    # Watched (20 x 20) and Wi-Fi (24 x 24) marks.
    looked = Picture(20, 20).rounded(0, 0, 20, 20, 4, (0x20, 0xA0, 0xE0))
    g.add(["body", "movie_looked"], looked.ring(10, 10, 7, 2, WHITE).disc(10, 10, 3, WHITE))
    wifi = Picture(24, 24).disc(12, 12, 11.5, (0x40, 0xC0, 0xC0))
    wifi.ring(12, 19, 13, 2, WHITE).ring(12, 19, 8.5, 2, WHITE).disc(12, 18, 2.5, WHITE)
    g.add(["body", "wifi"], wifi.box(0, 21, 24, 24, CLEAR[:3], 0).paint(
        lambda x, y: (x - 11.5) ** 2 + (y - 11.5) ** 2 > 11.5 ** 2, CLEAR[:3], 0))
    # A cell's delete (31 x 31) and confirm (96 x 42) buttons.
    for state, colour in (("normal", (0x50, 0x50, 0x50)), ("hover", RED)):
        g.add(["body", "item_del_btn", state], cross(Picture(31, 31).disc(15.5, 15.5, 15, colour),
                                                     15.5, 15.5, 5.5, 3, WHITE))
    for state, upper, lower in (("confirm_normal", RED, (0xB0, 0x20, 0x20)),
                                ("confirm_hover", (0xB0, 0x20, 0x20), RED)):
        g.add(["body", "item_del_btn", state], Picture(96, 42).gradient(0, 0, 96, 42, 8, upper, lower))
    # Head: the edit button (77 x 32), the return button (63 x 67), cut line, offline mark.
    for state, upper, lower, border in (("normal", WHITE, GRAY, LINE), ("hover", BLUE, BLUE_DARK, BLUE_DARK)):
        g.add(["head", "delete_btn", state], Picture(77, 32).framed(0, 0, 77, 32, 8, border, upper, lower))
    for state, colour in (("normal", (0x8A, 0x8A, 0x8A)), ("hover", BLUE), ("disable", (0xC8, 0xC8, 0xC8))):
        g.add(["head", "return", state], back_button(63, 67, (8, 19), (46, 30), colour, mix(colour, (0, 0, 0), 0.2)))
    g.add(["head", "cutline"], Picture(1024, 2).box(0, 0, 1024, 1, LINE).box(0, 1, 1024, 2, WHITE))
    off = Picture(30, 26).rounded(0, 0, 30, 26, 6, RED)
    g.add(["head", "offline"], off.segment(8, 7, 22, 19, 3, WHITE).segment(8, 19, 22, 7, 3, WHITE))
    write_xml(os.path.join(root, "local_wnd_res.xml"),
              "The local window and its folder view: folder and file covers, the film placeholder "
              "and download cover, state, watched and Wi-Fi marks, the cells' delete buttons and "
              "the head's buttons, cut line and offline mark. Drawn by scripts/gen_page_pictures.py.",
              "local_wnd", g.entries)
    # The head's login animation and the extraction window's animation.
    gif(os.path.join(root, "image", "page_movie_detail", "movie_detail_logining.gif"), 24, 24,
        spinner_frames(24, BLUE), 10)
    gif(os.path.join(root, "image", "local_wnd", "zip_loading.gif"), 32, 32,
        spinner_frames(32, WHITE), 10)


def add_to_common(root, entries):
    """Adds the pictures' lines to the "common" group of common_res.xml when they are missing
    (other lines of the file are left as they are)."""
    path = os.path.join(root, "common_res.xml")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    anchor = '  <res id="common">\n'
    at = text.index(anchor) + len(anchor)
    end = text.index("\n  </res>", at) + 1
    block = text[at:end]
    for names, filename in entries:
        if 'filename="%s"' % filename in text:
            continue
        if len(names) == 1:
            block += '    <res id="%s"><entity type="canvas" filename="%s"/></res>\n' % (names[0], filename)
        else:  # one level below: inside that node when it exists, else a new node
            opening = '    <res id="%s">\n' % names[0]
            line = '      <res id="%s"><entity type="canvas" filename="%s"/></res>\n' % (names[1], filename)
            if opening in block:
                i = block.index(opening) + len(opening)
                block = block[:i] + line + block[i:]
            else:
                block += opening + line + "    </res>\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:at] + block + text[end:])


def common_pictures(root):
    """The poster frame, the poster placeholder and the version band that the search result page
    and the local window draw from the "common" group."""
    g = Group(root, "common")
    # The frame is drawn around a 120 x 168 poster: 4 points wider each side, 3 above, 6 below
    # (a shadow).
    frame = Picture(128, 177, OPAQUE_PAGE)  # copied by the search result page: opaque
    frame.rounded(1, 2, 128, 177, 3, (0xB4, 0xB4, 0xB4))
    frame.box(0, 0, 126, 174, LINE).box(1, 1, 125, 173, WHITE)
    g.add(["poster_bg", "120_168"], frame, "poster_bg_120_168.png")
    prev = Picture(120, 168).gradient(0, 0, 120, 168, 0, (0xC8, 0xC8, 0xC8), (0xA8, 0xA8, 0xA8))
    prev.rounded(30, 58, 90, 110, 6, (0x8C, 0x8C, 0x8C))
    for hole in range(4):
        prev.box(34 + 15 * hole, 62, 42 + 15 * hole, 68, (0xC0, 0xC0, 0xC0))
        prev.box(34 + 15 * hole, 100, 42 + 15 * hole, 106, (0xC0, 0xC0, 0xC0))
    g.add(["movie_prev_poster_120_168"], prev)
    g.add(["movie_serialise_bg"], Picture(120, 22).box(0, 0, 120, 22, (0, 0, 0), 170))
    add_to_common(root, g.entries)


def main():
    root = sys.argv[1]
    groups = sys.argv[2:] or ["search", "player", "local"]
    if "search" in groups:
        common_pictures(root)
        search_pages(root)
    if "player" in groups:
        player_screen(root)
    if "local" in groups:
        local_window(root)


if __name__ == "__main__":
    main()
