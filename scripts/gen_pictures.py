#!/usr/bin/env python3
"""Draws the client's whole picture set and writes the resource files that name the pictures:
backgrounds, buttons with their faces, badges and frames as generated art in the client's colours,
icons from the symbolic set of Debian's adwaita-icon-theme and the "Lumbra HD" wordmark in the
client's font (both rendered by rsvg-convert), and the animations as GIFs. Text a screen writes
with its fonts is never drawn here. The icon set's licence notice is copied beside the pictures
("resources/ICONS-LICENSE").

Usage: gen_pictures.py RESOURCES_DIR [GROUP...]
  GROUPS: root, main, share, search, player, local, cloud, dialogs, detail (default: all)

The output is committed with the sources, so building and testing need neither the icon theme nor
rsvg-convert; run this script again after changing it (scripts/install-deps.sh installs both).
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from picture_kit import *  # noqa: E402,F401,F403  (the kit's shapes, writers and colours)
from picture_kit import add_to_group, caption, icon, mix, png, text_line, wordmark  # noqa: E402

MAIN_LINE = (0xA8, 0xA8, 0xA8)  # the main window's lines, a shade darker than the pages'
SHARE_PANEL = (0xF4, 0xF4, 0xF4)
SHARE_HEAD = (0xE4, 0xE8, 0xEE)
SINA_RED = (0xE0, 0x30, 0x2F)
TENCENT_BLUE = (0x1F, 0x9B, 0xD8)

# ---- Shared shapes ------------------------------------------------------------------------------

def back_button(w, h, at, size, upper, lower, arrow=WHITE):
    """A rounded button of `size` at `at` inside a w x h picture, with a left-pointing arrow."""
    p = Picture(w, h)
    x0, y0 = at
    bw, bh = size
    p.gradient(x0, y0, x0 + bw, y0 + bh, min(8, bh // 2), upper, lower)
    return p.icon("go-previous", x0 + bw / 2.0, y0 + bh / 2.0, int(min(bw, bh) * 0.7), arrow)


def cross(p, cx, cy, half, width, colour):
    """The theme's close mark, about 2 x half wide (stroke width comes from the icon)."""
    return p.icon("window-close", cx, cy, max(8, int(round(half * 2 * 1.6))), colour)


def play_mark(p, cx, cy, r, colour, mark=WHITE):
    p.disc(cx, cy, r, colour)
    return p.icon("media-playback-start", cx + r * 0.08, cy, int(r * 1.1), mark)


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
    # The hot words' label: its words on the pill (the page draws no text of its own there).
    logo = Picture(75, 19).rounded(0, 0, 75, 19, 6, ORANGE).over(text_line("热门搜索", 75, 19, WHITE, 12), 0, 0)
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
    # The box behind the edit (which draws itself white in a 0x8D91A6 outline over the box's
    # 48 rows) and the clear button's place: as high as the edit, in the edit's line colour, so
    # the two read as one search box.
    # The clear button's place (its last 42 columns) stays the page's grey: the button shows
    # there only while the box holds text, and an empty white slot beside the edit would read
    # as a second box.
    edit_line = (0x8D, 0x91, 0xA6)
    g.add(["context", "search_rect_bg"], Picture(350, 48, OPAQUE_PAGE).framed(0, 0, 308, 48, 8, edit_line, WHITE, WHITE))
    g.add(["context", "search_center_bg"], Picture(303, 48).box(0, 5, 303, 43, WHITE))
    cancel = Picture(42, 48, OPAQUE_PAGE).box(0, 1, 41, 47, WHITE).box(0, 0, 42, 1, edit_line)
    cancel.box(0, 47, 42, 48, edit_line).box(41, 0, 42, 48, edit_line)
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
              "search box, type tabs and the suggestion list. Drawn by scripts/gen_pictures.py.",
              "search_window", g.entries, share=True)

    g = Group(root, "page_search_result")
    g.add(["cutline"], Picture(1024, 1).box(0, 0, 1024, 1, LINE))
    looked = corner(40, 40, GREEN, left=True)
    looked.segment(5, 12, 10, 17, 3, WHITE).segment(10, 17, 19, 6, 3, WHITE)
    g.add(["movie_looked"], looked)
    charge = corner(40, 40, ORANGE, left=False)
    g.add(["movie_chargeable"], charge.disc(29, 11, 6, YELLOW).ring(29, 11, 6, 1.5, WHITE))
    g.add(["list_play_tip"], play_mark(Picture(40, 40), 20, 20, 19, BLUE))
    hint = Picture(100, 100).disc(50, 50, 46, (0xD0, 0xD0, 0xD0)).icon("system-search", 50, 50, 56, WHITE)
    g.add(["result_none_hint"], hint)
    for state, upper, lower in (("normal", (0x8A, 0x8A, 0x8A), (0x6A, 0x6A, 0x6A)),
                                ("down", BLUE, BLUE_DARK)):
        g.add(["return_btn", state], back_button(70, 66, (7, 18), (46, 30), upper, lower))
        ex = Picture(60, 50).gradient(10, 8, 50, 42, 8, upper, lower)
        g.add(["exit_btn", state], cross(ex, 30, 25, 7, 3, WHITE))
    lst = Picture(100, 38).framed(0, 2, 100, 36, 8, LINE, WHITE, GRAY)
    g.add(["view_mode_btn", "list"], lst.icon("view-list", 80, 19, 20, GRAY_MID))
    grid = Picture(100, 38).framed(0, 2, 100, 36, 8, LINE, WHITE, GRAY)
    g.add(["view_mode_btn", "poster"], grid.icon("view-grid", 80, 19, 20, GRAY_MID))
    # The pane behind the lists.
    g.add(["pane_bg", "top"], Picture(1024, 10).box(0, 0, 1024, 10, (0xF4, 0xF4, 0xF4)).box(0, 0, 1024, 1, LINE))
    g.add(["pane_bg", "middle"], Picture(1024, 8).box(0, 0, 1024, 8, (0xF4, 0xF4, 0xF4)))
    g.add(["pane_bg", "bottom"], Picture(1024, 10).box(0, 0, 1024, 10, (0xF4, 0xF4, 0xF4)).box(0, 9, 1024, 10, LINE))
    write_xml(os.path.join(root, "page_search_result_res.xml"),
              "The search result page: cut line, the watched, pay and play marks, the no-result hint, "
              "the return, exit and view-mode buttons and the lists' pane. Drawn by "
              "scripts/gen_pictures.py.", "search_result_wnd", g.entries, share=True)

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
              "scripts/gen_pictures.py.", "page_rmd_app", g.entries, share=True)


# ---- Player screen ------------------------------------------------------------------------------

def player_screen(root):
    """The player's controls. The screen blends each picture stretched over the widget's
    rectangle, so every picture has the size of that rectangle; the subtitle labels are the
    exception, set side by side at their own sizes ("字幕" and one or two digits)."""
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
    g.add(["control", "play"], play.icon("media-playback-start", 31.5, 33, 32, WHITE))
    pause = Picture(59, 66).disc(29.5, 33, 28, (0x40, 0x44, 0x4E)).ring(29.5, 33, 28, 2, (0x70, 0x74, 0x7E))
    g.add(["control", "pause"], pause.icon("media-playback-pause", 29.5, 33, 32, WHITE))

    def button(w, h, upper=(0x4A, 0x4E, 0x58), lower=(0x30, 0x33, 0x3A)):
        return Picture(w, h).gradient(2, 2, w - 2, h - 2, 7, upper, lower)

    # Size button (61 x 46): a frame whose inner rectangle shows the size chosen.
    # Size button (61 x 46): the theme's icon of the size chosen.
    for key, name in (("large_size", "view-fullscreen"), ("original_size", "zoom-original"),
                      ("normal_size", "zoom-fit-best")):
        g.add(["control", key], button(61, 46).icon(name, 30.5, 23, 26, WHITE))
    # Definition (61 x 46): one to three rising bars at the lower right.
    for level, key in ((1, "1_320"), (2, "2_480"), (3, "3_720")):
        p = button(61, 46)
        for i in range(3):
            colour = BLUE if i < level else (0x60, 0x64, 0x6E)
            p.box(44 + 5 * i, 36 - 5 * (i + 1), 48 + 5 * i, 38, colour)
        g.add(["control", "video_type", key], p)
        # The level popup's button of this level (61 x 46, its name written at the left by the
        # screen): a face 37 points high, so that three stacked 40 points apart leave a gap, with
        # the level's bars at the right. Normal: the control bar's grey with blue bars; pressed
        # ("hover"): blue with white bars; a level the film lacks ("no"): a dim flat face with an
        # edge and unlit bars.
        for state in ("normal", "hover", "no"):
            f = Picture(61, 46)
            if state == "normal":
                f.gradient(3, 3, 58, 40, 6, (0x4A, 0x4E, 0x58), (0x30, 0x33, 0x3A))
                lit, unlit = BLUE, (0x60, 0x64, 0x6E)
            elif state == "hover":
                f.gradient(3, 3, 58, 40, 6, BLUE, BLUE_DARK)
                lit, unlit = WHITE, (0x7C, 0xAC, 0xE4)
            else:
                f.framed(3, 3, 58, 40, 6, (0x3A, 0x3D, 0x46), (0x24, 0x26, 0x2C), (0x1E, 0x20, 0x25))
                lit = unlit = (0x48, 0x4B, 0x54)
            for i in range(3):
                f.box(43 + 5 * i, 27 - 4 * i, 46 + 5 * i, 32, lit if i < level else unlit)
            g.add(["control", "video_type", key, state], f)
    # A file played from the device (61 x 46): the definition button and the head bar's local
    # button show the local mark, a folder with a play mark.
    local = button(61, 46).icon("folder", 30.5, 23, 28, (0xE8, 0xE8, 0xE8))
    g.add(["control", "video_type", "local"], local.polygon([(27, 19), (27, 31), (37, 25)], BLUE))
    # Second display (61 x 46): a screen on a stand.
    g.add(["control", "hdmi"], button(61, 46).icon("video-display", 30.5, 23, 26, WHITE))
    # The progress bar's pieces, 9 points high as the track: the whole track (dark), the part
    # loaded (grey) and the part played (blue), each a pill cut into a round left cap (5 x 9), a
    # middle column (1 x 9) stretched to the length and a round right cap (5 x 9); the played part
    # has no right cap, the slider covers its end.
    for key, upper, lower in (("normal", (0x22, 0x24, 0x2A), (0x3A, 0x3D, 0x46)),
                              ("load", (0x7A, 0x7E, 0x88), (0x96, 0x9A, 0xA4)),
                              ("play", (0x4A, 0x9A, 0xEE), BLUE)):
        g.add(["control", "progress", key, "left"], Picture(5, 9).gradient(0, 0, 10, 9, 4.5, upper, lower))
        g.add(["control", "progress", key, "middle"], Picture(1, 9).gradient(-5, 0, 6, 9, 4.5, upper, lower))
        if key != "play":
            g.add(["control", "progress", key, "right"], Picture(5, 9).gradient(-5, 0, 5, 9, 4.5, upper, lower))
    # The slider (18 x 18) centred on the played end: a white knob with a grey edge and a blue
    # centre; yellow while dragged.
    for key, face in (("normal", WHITE), ("hover", YELLOW)):
        knob = Picture(18, 18).disc(9, 9, 9, (0x60, 0x64, 0x6E)).disc(9, 9, 7.5, face)
        g.add(["control", "progress", "slider", key], knob.disc(9, 9, 3, BLUE))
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
    # Subtitle labels (white, 15-pixel text): "无字幕" (no subtitle, 52 x 22), "字幕" (34 x 22)
    # and the digits (10 x 22), which follow "字幕" in a row.
    g.add(["subtitle_wnd", "subtitle_str_no"], text_line("无字幕", 52, 22, WHITE, 15))
    g.add(["subtitle_wnd", "subtitle_str"], text_line("字幕", 34, 22, WHITE, 15))
    for n in range(10):
        g.add(["subtitle_wnd", "subtitle_num_%d" % n],
              text_line(str(n), 10, 22, WHITE, 15, family="DejaVu Sans", weight="bold"))
    # The high-definition notice (279 x 40): a dark plate, the blue "HD" mark and the hint.
    notice = Picture(279, 40).rounded(0, 0, 279, 40, 8, (0x1E, 0x20, 0x26), 0xE6)
    notice.rounded(8, 9, 44, 31, 5, BLUE).over(caption("HD", 36, 22, WHITE, family="DejaVu Sans", weight="bold", margin=4), 8, 9)
    g.add(["high_level_wnd"], notice.over(text_line("本片有高清版本，点击清晰度按钮切换", 226, 40, WHITE, 13), 50, 0))
    # The jump window (129 x 61): a bubble over the bar whose tip points at the opening's end,
    # with the skip mark and "跳过片头"; blue while pressed.
    for state, colour in (("normal", (0x1E, 0x20, 0x26)), ("hover", BLUE)):
        p = Picture(129, 61).rounded(0, 0, 129, 48, 10, colour, 0xE6)
        p.polygon([(56, 47), (73, 47), (64.5, 60)], colour, 0xE6)
        p.icon("media-skip-forward", 22, 24, 18, WHITE)
        g.add(["jump_wnd", state], p.over(text_line("跳过片头", 88, 48, WHITE, 16), 36, 0))
    # The slow-network notice (400 x 50, its window's size): the plate, an orange mark and the hint.
    slow = Picture(400, 50).rounded(0, 0, 400, 50, 10, (0x1E, 0x20, 0x26), 0xE6)
    slow.disc(30, 25, 13, ORANGE).icon("network-cellular-signal-weak", 30, 25, 16, WHITE)
    g.add(["low_level_wnd"], slow.over(text_line("网络较慢，建议切换至流畅", 340, 50, WHITE, 16), 52, 0))
    # The buffer bar's plate (400 x 100) behind the percent and the definition change's text.
    g.add(["buffer", "background_no_logo"], Picture(400, 100).rounded(0, 0, 400, 100, 14, (0x16, 0x17, 0x1C), 0xC8))
    # The time window (74 x 41) shown while dragging: a bubble whose tip points at the slider.
    tw = Picture(74, 41).rounded(0, 0, 74, 32, 7, (0x1E, 0x20, 0x26), 0xE6)
    g.add(["time_wnd"], tw.polygon([(29, 31), (45, 31), (37, 41)], (0x1E, 0x20, 0x26), 0xE6))
    # The notice's marks (40 x 40): muted sound and pause, white on dark discs.
    for key, name in (("mute", "audio-volume-muted"), ("pause", "media-playback-pause")):
        p = Picture(40, 40).disc(20, 20, 19, (0x1E, 0x20, 0x26), 0xE6)
        g.add(["notice", key], p.icon(name, 20, 20, 22, WHITE))
    # The head bar's share button (61 x 45, "分享" written over it): blue, darker while pressed.
    for key, upper, lower in (("weibo_btn_normal", BLUE, BLUE_DARK), ("weibo_btn_hover", BLUE_DARK, (0x16, 0x4A, 0x88))):
        g.add(["headbar", key], Picture(61, 45).gradient(2, 4, 59, 41, 8, upper, lower))
    # Head bar: return (70 x 52) and save (100 x 40, its word written over it).
    ret = Picture(70, 52)
    ret.rounded(12, 11, 58, 41, 8, (0x4A, 0x4E, 0x58))
    ret.icon("go-previous", 35, 26, 22, WHITE)
    g.add(["headbar", "return"], ret)
    g.add(["headbar", "download", "normal"], Picture(100, 40).gradient(4, 3, 96, 37, 8, BLUE, BLUE_DARK))
    # Its faces: darker while pressed; while the film downloads a dark face with the theme's
    # download mark at the right (the percent is written at its left); paused, the pause mark
    # and "已暂停".
    g.add(["headbar", "download", "normal_hover"],
          Picture(100, 40).gradient(4, 3, 96, 37, 8, BLUE_DARK, (0x16, 0x4A, 0x88)))
    ing = Picture(100, 40).framed(4, 3, 96, 37, 8, BLUE, (0x3A, 0x3D, 0x46), (0x26, 0x28, 0x2E))
    g.add(["headbar", "download", "ing"], ing.icon("folder-download", 78, 20, 20, BLUE_LIGHT))
    paused = Picture(100, 40).framed(4, 3, 96, 37, 8, ORANGE, (0x3A, 0x3D, 0x46), (0x26, 0x28, 0x2E))
    paused.icon("media-playback-pause", 22, 20, 16, ORANGE)
    g.add(["headbar", "download", "pause"], paused.over(text_line("已暂停", 58, 34, WHITE, 14), 34, 3))
    # Volume popup (70 x 314).
    g.add(["volumn_wnd", "bg", "wnd"],
          Picture(70, 314).gradient(0, 0, 70, 314, 8, (0x2A, 0x2C, 0x33), (0x1A, 0x1B, 0x20), 0xE0))
    # The volume slider's track, 8 points wide around x 31: the empty part above the knob (dark)
    # from a round top cap (8 x 4) and a row (8 x 1) laid down to the knob, the filled part (blue)
    # as a row laid from the knob to a round bottom cap (8 x 4).
    empty, filled = (0x22, 0x24, 0x2A), BLUE
    g.add(["volumn_wnd", "bg", "_above"], Picture(8, 4).rounded(0, 0, 8, 8, 4, empty))
    g.add(["volumn_wnd", "bg", "_middle"], Picture(8, 1).box(0, 0, 8, 1, empty))
    g.add(["volumn_wnd", "progress", "_middle"], Picture(8, 1).box(0, 0, 8, 1, filled))
    g.add(["volumn_wnd", "progress", "_below"], Picture(8, 4).rounded(0, -4, 8, 4, 4, filled))
    # The knob (22 x 22), as the progress bar's slider: white, yellow while dragged.
    for key, face in (("normal", WHITE), ("hover", YELLOW)):
        knob = Picture(22, 22).disc(11, 11, 11, (0x60, 0x64, 0x6E)).disc(11, 11, 9.5, face)
        g.add(["volumn_wnd", "dragbtn", key], knob.disc(11, 11, 3.5, BLUE))
    # The level button (70 x 44): the theme's speaker, white, silent (crossed), with one wave,
    # with a half-lit second wave (the theme draws it faint: it is raised to half strength to be
    # seen on the dark popup) and with both waves; on a lighter face while pressed.
    for level, name in enumerate(("audio-volume-muted", "audio-volume-low", "audio-volume-medium",
                                  "audio-volume-high")):
        speaker = icon(name, 26, WHITE)
        if level == 2:  # the outer wave, right of x 20
            for row in speaker.px:
                for x in range(20, 26):
                    r, gr, b, a = row[x]
                    row[x] = (r, gr, b, min(255, a * 3 // 2))
        for state in ("normal", "hover"):
            p = Picture(70, 44)
            if state == "hover":
                p.rounded(11, 2, 59, 42, 8, (0x4A, 0x4E, 0x58))
            g.add(["volumn_wnd", "button", "%d_%s" % (level, state)], p.over(speaker, 22, 9))
    # Advertisement countdown (170 x 30): a dark rounded plate with an orange edge at the left.
    cd = Picture(170, 30).rounded(0, 0, 170, 30, 8, (0x26, 0x27, 0x2C))
    g.add(["ad_time_countdown"], cd.rounded(0, 0, 8, 30, 4, ORANGE).box(4, 0, 8, 30, (0x26, 0x27, 0x2C)))
    # Previous and next (39 x 49), enabled and not.
    for side in ("button_left", "button_right"):
        for state, colour in (("normal", (0xE8, 0xE8, 0xE8)), ("no", (0x60, 0x64, 0x6E))):
            p = Picture(39, 49).rounded(1, 1, 38, 48, 8, (0x3A, 0x3D, 0x46))
            name = "media-skip-backward" if side == "button_left" else "media-skip-forward"
            g.add(["switch", side, state], p.icon(name, 19.5, 24.5, 24, colour))
    # The video logo (150 x 40), blended by the video renderer over the film with its top left at
    # layout entry 69: the wordmark in white, three quarters opaque, over a soft dark shadow one
    # point lower right, so that it reads on light films too.
    def faded(pic, share):
        for row in pic.px:
            for x, (r, gr, b, a) in enumerate(row):
                row[x] = (r, gr, b, int(a * share))
        return pic
    shadow = faded(wordmark("Lumbra HD", 148, 38, (0, 0, 0)), 0.5)
    front = faded(wordmark("Lumbra HD", 148, 38, WHITE), 0.75)
    g.add(["video_logo"], Picture(150, 40).over(shadow, 2, 2).over(front, 0, 0))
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
              "and size buttons, the advertisement countdown, the previous and next buttons and the "
              "video logo. Drawn by scripts/gen_pictures.py.", "player_wnd", g.entries)


def end_page(root):
    """The player's end page (endpage_wnd_res.xml, group "endpage_wnd"): its panel (400 x 300)
    and the face of its two buttons (160 x 50, "hover" while held down), blended at their own
    sizes. The page writes the buttons' words."""
    g = Group(root, "endpage_wnd")
    bg = Picture(400, 300).gradient(0, 0, 400, 300, 12, (0x34, 0x36, 0x3E), (0x1E, 0x1F, 0x24))
    bg.ring(200, 92, 52, 3, (0x5A, 0x5E, 0x68))
    bg.icon("object-select", 200, 92, 48, (0x9A, 0x9E, 0xA8))
    mark = wordmark("Lumbra HD", 140, 28, (0x70, 0x74, 0x7E))
    bg.over(mark, (400 - mark.w) // 2, 160)
    g.add(["bg"], bg)
    g.add(["normal"], Picture(160, 50).framed(6, 2, 154, 48, 8, (0x60, 0x64, 0x6E), (0x4A, 0x4E, 0x58),
                                              (0x30, 0x33, 0x3A)))
    g.add(["hover"], Picture(160, 50).framed(6, 2, 154, 48, 8, BLUE_DARK, BLUE, BLUE_DARK))
    write_xml(os.path.join(root, "endpage_wnd_res.xml"),
              "The player's end page: its panel and the faces of its two buttons. Drawn by "
              "scripts/gen_pictures.py.", "endpage_wnd", g.entries)


# ---- Main window and share window ---------------------------------------------------------------

def main_window(root):
    """The main window's pictures (resources/app_main_wnd/ and resources/common/)."""
    a = lambda *p: os.path.join(root, "app_main_wnd", *p)
    c = lambda *p: os.path.join(root, "common", *p)
    for look, top, bottom in (("normal_section", GRAY, GRAY_DARK), ("selected_section", BLUE, BLUE_DARK)):
        png(a("nav", "left_btn_%s.png" % look), 6, 42, px_gradient(top, bottom, radius=6, w=12, h=42, right=False))
        png(a("nav", "mid_btn_%s.png" % look), 8, 42, px_gradient(top, bottom, h=42))
        png(a("nav", "right_btn_%s.png" % look), 6, 42,
            lambda x, y, f=px_gradient(top, bottom, radius=6, w=12, h=42, left=False): f(x + 6, y))
    png(a("nav", "section_line.png"), 1, 42, lambda x, y: MAIN_LINE + (255,))
    png(a("nav", "right_btn_normal.png"), 8, 42, px_gradient(GRAY, GRAY_DARK, h=42))
    png(a("nav", "right_btn_selected.png"), 8, 42, px_gradient(BLUE, BLUE_DARK, h=42))
    png(a("nav", "right_btn_more_selected.png"), 8, 42, px_gradient(BLUE_DARK, BLUE, h=42))
    png(a("nav", "more_normal_arrow.png"), 16, 15, px_triangle((0x70, 0x70, 0x70), 16, 15, down=False))
    png(a("nav", "more_selected_arrow.png"), 16, 15, px_triangle(WHITE, 16, 15, down=False))
    png(a("nav", "count.png"), 26, 18, px_gradient(RED, RED, radius=9, w=26, h=18))
    for name in ("wnd_back_left", "wnd_back_mid", "wnd_back_right"):
        png(a("nav", "wnd", name + ".png"), 16, 79, px_gradient(PANEL, PANEL, alpha=235, radius=8 if name != "wnd_back_mid" else 0,
                                                          w=16, h=79, left=name == "wnd_back_left",
                                                          right=name == "wnd_back_right"))
    png(a("nav", "wnd", "wnd_back_arrow.png"), 27, 79,
        lambda x, y: PANEL + (235,) if y < 66 or abs(x - 13) < 79 - y else (0, 0, 0, 0))
    png(a("nav", "wnd", "nav_selected.png"), 84, 32, px_gradient(BLUE, BLUE_DARK, radius=6, w=84, h=32))
    png(a("nav", "wnd", "section_line.png"), 2, 32, lambda x, y: (0x60, 0x60, 0x60, 255))
    for group, name in (("search_btn", "system-search"), ("history_btn", "document-open-recent")):
        png(a(group, "bg_down.png"), 99, 32, px_gradient(BLUE, BLUE_DARK, radius=8, w=99, h=32))
        icon(name, 16, (0x60, 0x60, 0x60)).save(a(group, "normal.png"))
        icon(name, 16, WHITE).save(a(group, "down.png"))
    # The logo at the top left: the product's name in the client's font, one colour on every
    # channel (the home page and the category pages draw their own copies).
    wordmark("Lumbra HD", 150, 48, ORANGE).save(a("page_home_logo.png"))
    wordmark("Lumbra HD", 150, 48, ORANGE).save(a("logo.png"))
    for state, colour in (("normal", (0x90, 0x90, 0x90)), ("down", BLUE)):
        Picture(33, 33).disc(16.5, 16.5, 16, colour).icon("help-about", 16.5, 16.5, 20, WHITE).save(
            a("copyright_btn", state + ".png"))
    png(a("video_notify.png"), 114, 48, px_gradient(ORANGE, (0xD0, 0x6A, 0x10), radius=10, w=114, h=48))
    h = lambda *p: a("history_wnd", *p)
    png(h("bg.png"), 247, 499, px_gradient(PANEL, (0x1E, 0x22, 0x28), alpha=245, radius=8, w=247, h=499))
    Picture(127, 90).rounded(0, 0, 127, 90, 10, (0x3A, 0x40, 0x48)).icon(
        "document-open-recent", 63.5, 45, 56, (0x70, 0x76, 0x80)).save(h("no_record.png"))
    png(h("select_item.png"), 8, 60, px_gradient(BLUE, BLUE_DARK, h=60))
    png(h("cutline.png"), 8, 2, lambda x, y: (0x50, 0x56, 0x60, 255))
    play_mark(Picture(28, 28), 14, 14, 14, GREEN).save(h("play.png"))
    icon("edit-delete", 16, WHITE).save(h("clear.png"))
    for state, top, bottom in (("normal", (0x50, 0x58, 0x64), (0x40, 0x48, 0x54)), ("down", BLUE, BLUE_DARK)):
        png(h("btn_%s.png" % state), 8, 32, px_gradient(top, bottom, h=32))
        png(h("clear_btn_%s.png" % state), 8, 42, px_gradient(top, bottom, h=42))
    png(h("confirm_clear_btn_normal.png"), 8, 42, px_gradient(RED, (0xB0, 0x20, 0x20), h=42))
    png(h("confirm_clear_btn_down.png"), 8, 42, px_gradient((0xB0, 0x20, 0x20), RED, h=42))
    png(c("cutline.png"), 8, 1, lambda x, y: MAIN_LINE + (255,))
    Picture(24, 24).disc(12, 12, 12, RED).icon("network-offline", 12, 12, 14, WHITE).save(c("offline.png"))



def share_window(root):
    """The share window's pictures (resources/page_weibo/) and the default picture of a post
    (resources/image/page_weibo/default.png)."""
    w = lambda *p: os.path.join(root, "page_weibo", *p)
    png(w("wnd_top.png"), 8, 87, px_gradient(WHITE, SHARE_HEAD, h=87))
    png(w("wnd_mid.png"), 8, 8, lambda x, y: SHARE_PANEL + (255,))
    png(w("wnd_bottom.png"), 8, 38, px_gradient(SHARE_PANEL, GRAY, h=38))
    png(w("btn_normal.png"), 8, 36, px_gradient(BLUE, BLUE_DARK, h=36))
    png(w("btn_down.png"), 8, 36, px_gradient(BLUE_DARK, BLUE, h=36))
    png(w("sent_btn_normal.png"), 8, 42, px_gradient(WHITE, GRAY, h=42))
    png(w("sent_btn_down.png"), 8, 42, px_gradient(GRAY_DARK, GRAY, h=42))
    png(w("connect_btn_normal.png"), 8, 36, px_gradient(WHITE, GRAY, h=36))
    png(w("connect_btn_down.png"), 8, 36, px_gradient(ORANGE, (0xD0, 0x6A, 0x10), h=36))
    png(w("sina_icon.png"), 100, 100, px_disc_inset(SINA_RED, 100, 100, inner=WHITE))
    png(w("tencent_icon.png"), 100, 100, px_disc_inset(TENCENT_BLUE, 100, 100, inner=WHITE))
    png(w("pic_selected.png"), 26, 26, px_tick_box(BLUE_DARK, BLUE, 26, 26, tick=WHITE))
    png(w("pic_no.png"), 26, 26, px_tick_box(GRAY_DARK, WHITE, 26, 26))
    # The picture a post carries when the film has no poster: the client's blue with a play mark.
    def default(x, y):
        if 60 <= x < 140 and abs(y - 100) < (x - 60) * -0.6 + 48:
            return WHITE + (255,)
        return BLUE + (255,)
    png(os.path.join(root, "image", "page_weibo", "default.png"), 200, 200, default)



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
    for name, colour, mark in (("waiting", (0xF0, 0xC0, 0x20), "document-open-recent"),
                               ("downloading", (0x2E, 0x9E, 0x3E), "folder-download"),
                               ("pause", (0x2F, 0x7F, 0xD8), "media-playback-pause"),
                               ("finished", (0x1E, 0x6E, 0x2E), "object-select"),
                               ("failed", (0xE0, 0x30, 0x30), "window-close")):
        st[name] = Picture(24, 24).disc(12, 12, 11.5, colour).icon(mark, 12, 12, 14, WHITE)
    for name, p in st.items():
        g.add(["body", "state", name], p)
    # Watched (20 x 20) and Wi-Fi (24 x 24) marks.
    looked = Picture(20, 20).rounded(0, 0, 20, 20, 4, (0x20, 0xA0, 0xE0))
    g.add(["body", "movie_looked"], looked.ring(10, 10, 7, 2, WHITE).disc(10, 10, 3, WHITE))
    wifi = Picture(24, 24).disc(12, 12, 11.5, (0x40, 0xC0, 0xC0))
    g.add(["body", "wifi"], wifi.icon("network-wireless-signal-excellent", 12, 12, 16, WHITE))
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
    g.add(["head", "offline"], off.icon("network-offline", 15, 13, 18, WHITE))
    # The login and logout buttons (80 x 32; the window writes "登录" and "注销") and the
    # transfer button (140 x 32, its word written by the window after the icon).
    for state, upper, lower, border in (("normal", WHITE, GRAY, LINE), ("hover", BLUE, BLUE_DARK, BLUE_DARK)):
        login = Picture(80, 32).framed(0, 0, 80, 32, 8, border, upper, lower)
        g.add(["head", "login", state], login.icon("avatar-default", 14, 16, 16, (0x60, 0x60, 0x60) if state == "normal" else WHITE))
        logout = Picture(80, 32).framed(0, 0, 80, 32, 8, border, upper, lower)
        g.add(["head", "logout", state], logout.icon("system-log-out", 14, 16, 16, (0x60, 0x60, 0x60) if state == "normal" else WHITE))
    for state, upper, lower, border, ink in (("normal", WHITE, GRAY, LINE, BLUE),
                                             ("hover", (0xE8, 0xF0, 0xFA), (0xC8, 0xDA, 0xF0), BLUE, BLUE),
                                             ("press", BLUE, BLUE_DARK, BLUE_DARK, WHITE)):
        wifi = Picture(140, 32).framed(0, 0, 140, 32, 8, border, upper, lower)
        g.add(["head", "wifi", state], wifi.icon("network-wireless", 16, 16, 18, ink))
    write_xml(os.path.join(root, "local_wnd_res.xml"),
              "The local window and its folder view: folder and file covers, the film placeholder "
              "and download cover, state, watched and Wi-Fi marks, the cells' delete buttons and "
              "the head's buttons, cut line and offline mark. Drawn by scripts/gen_pictures.py.",
              "local_wnd", g.entries)
    # The head's login animation and the extraction window's animation.
    gif(os.path.join(root, "image", "page_movie_detail", "movie_detail_logining.gif"), 24, 24,
        spinner_frames(24, BLUE), 10)
    gif(os.path.join(root, "image", "local_wnd", "zip_loading.gif"), 32, 32,
        spinner_frames(32, WHITE), 10)
    # The pages' loading animation (25 x 25, on the page grey and on white windows).
    gif(os.path.join(root, "image", "app_common", "common_loading.gif"), 25, 25,
        spinner_frames(25, (0x70, 0x70, 0x70)), 10)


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




# ---- Catalogue pages: the film detail page -------------------------------------------------------

def poster_frame(w, h):
    """A white poster frame of w x h with a grey edge (the poster is drawn inside it)."""
    return Picture(w, h).box(0, 0, w, h, LINE).box(1, 1, w - 1, h - 1, WHITE)


def poster_placeholder(w, h):
    """A poster that is not loaded yet: grey with a film frame in the middle."""
    p = Picture(w, h).gradient(0, 0, w, h, 0, (0xC8, 0xC8, 0xC8), (0xA8, 0xA8, 0xA8))
    size = int(min(w, h) * 0.45)
    return p.icon("video-x-generic", w / 2.0, h / 2.0, size, (0x8C, 0x8C, 0x8C))


def catalogue_common(root):
    """The poster frames, placeholders and badges of the "common" group that the detail page and
    the home page draw at their own sizes (the frame and placeholder of 120 x 168 are in
    common_pictures)."""
    g = Group(root, "common")
    for w, h in ((168, 126), (148, 111), (100, 140)):
        g.add(["poster_bg", "%d_%d" % (w, h)], poster_frame(w, h), "poster_bg_%d_%d.png" % (w, h))
        g.add(["movie_prev_poster_%d_%d" % (w, h)], poster_placeholder(w, h))
    g.add(["episode_prev_poster"], poster_placeholder(160, 100))
    g.add(["movie_chargeable"], pay_badge(36))
    add_to_common(root, g.entries)


def pay_badge(size):
    """The corner badge of a film that is paid for: an orange triangle with a coin mark."""
    p = Picture(size, size).polygon([(0, 0), (size, 0), (0, size)], ORANGE)
    r = size * 0.2
    p.disc(size * 0.3, size * 0.3, r, YELLOW).ring(size * 0.3, size * 0.3, r, 1.5, (0xC0, 0x60, 0x10))
    return p


def face(w, h, upper, lower, radius=6, border=None):
    """A button face of w x h: a rounded gradient, with a one-point border when given."""
    if border is None:
        return Picture(w, h).gradient(0, 0, w, h, radius, upper, lower)
    return Picture(w, h).framed(0, 0, w, h, radius, border, upper, lower)


NORMAL_FACE = ((0xFA, 0xFA, 0xFA), (0xDE, 0xDE, 0xDE))
SELECTED_FACE = (BLUE, BLUE_DARK)


def detail_page(root):
    """The film detail page (page_movie_detail_res.xml, group "page_movie_detail"). The page
    blends each picture by its alpha, stretched over its rectangle, so the pictures have the sizes
    of those rectangles."""
    g = Group(root, "page_movie_detail")
    # The right column behind the related films (280 x 714): a lighter panel with an edge.
    right = Picture(280, 714).gradient(0, 0, 280, 714, 0, (0xF2, 0xF2, 0xF2), (0xE4, 0xE4, 0xE4))
    g.add(["right_bg"], right.box(0, 0, 1, 714, LINE).box(1, 0, 2, 714, WHITE))
    # The return button (60 x 30), drawn at its own size.
    g.add(["return_btn", "normal"], back_button(60, 30, (0, 0), (60, 30), (0x8A, 0x8A, 0x8A),
                                                (0x6A, 0x6A, 0x6A)), "return_btn_normal.png")
    g.add(["return_btn", "down"], back_button(60, 30, (0, 0), (60, 30), BLUE, BLUE_DARK),
          "return_btn_down.png")
    # Tab buttons (90 x 36): the page writes the comment and introduction captions; the play and
    # download faces carry their icon and word.
    g.add(["comment_btn", "normal"], face(90, 36, *NORMAL_FACE, border=LINE))
    g.add(["comment_btn", "selected"], face(90, 36, *SELECTED_FACE))
    for key, icon_name, word in (("play_btn", "media-playback-start", "播放"),
                                 ("download_btn", "folder-download", "下载")):
        for state, look, ink in (("normal", NORMAL_FACE, (0x60, 0x60, 0x60)),
                                 ("selected", SELECTED_FACE, WHITE)):
            p = face(90, 36, *look, border=LINE if state == "normal" else None)
            p.icon(icon_name, 26, 18, 16, ink)
            p.over(caption(word, 40, 22, ink), 38, 7)
            g.add([key, state], p)
    # The share button's faces (90 x 34); the page writes "分享" over them.
    g.add(["weibo_btn_normal"], face(90, 34, *NORMAL_FACE, border=LINE))
    g.add(["weibo_btn_down"], face(90, 34, *SELECTED_FACE))
    # The users' score plate (60 x 24) and the own-score stars (19 x 20).
    g.add(["score_bg"], face(60, 24, (0x4A, 0x9E, 0xF0), BLUE, radius=5))
    for kind, name, colour in (("whole", "starred", ORANGE), ("half", "semi-starred", ORANGE),
                               ("none", "non-starred", (0xA0, 0xA0, 0xA0))):
        g.add(["my_score_star", kind], Picture(19, 20).icon(name, 9.5, 10, 16, colour))
    # The comment stars (12 x 14).
    g.add(["comment_star", "highlight"], Picture(12, 14).icon("starred", 6, 7, 12, ORANGE))
    g.add(["comment_star", "normal"], Picture(12, 14).icon("starred", 6, 7, 12, (0xC0, 0xC0, 0xC0)))
    # The thanks note (160 x 28): a dark plate, the page writes the note.
    g.add(["thanks_for_scoring_bg"], Picture(160, 28).rounded(0, 0, 160, 28, 8, (0x40, 0x40, 0x40), 0xE0))
    # The episode panel (724 wide): its top edge, its body (stretched down) and the arrow that
    # points at the shown tab's button (20 x 8).
    panel = (0xF8, 0xF8, 0xF8)
    top = Picture(724, 12).rounded(0, 0, 724, 24, 8, LINE).rounded(1, 1, 723, 24, 7, panel)
    g.add(["episode_list", "bg_top"], top)
    g.add(["episode_list", "bg_center"], Picture(724, 8).box(0, 0, 724, 8, LINE).box(1, 0, 723, 8, panel))
    arrow = Picture(20, 9).polygon([(0, 9), (10, 0), (20, 9)], LINE).polygon([(1.5, 9.5), (10, 1.5), (18.5, 9.5)], panel)
    g.add(["episode_list", "arrow"], arrow)
    # Episode cells with posters (172 x 140): the card, the card of a saved episode, the
    # "watched" mark (40 x 20) and the not-saved cover over the picture (160 x 100).
    g.add(["episode", "bg"], Picture(172, 140).framed(0, 0, 172, 140, 4, LINE, WHITE, (0xF4, 0xF4, 0xF4)))
    g.add(["episode", "download_ok"], Picture(172, 140).framed(0, 0, 172, 140, 4, BLUE_DARK, BLUE, BLUE_DARK))
    looked = Picture(40, 20).rounded(0, 0, 40, 20, 4, GREEN)
    g.add(["episode", "looked"], looked.icon("media-playback-start", 20, 10, 12, WHITE))
    cover = Picture(160, 100).box(0, 0, 160, 100, (0, 0, 0), 0x70)
    cover.disc(80, 50, 20, (0, 0, 0), 0xA0)
    g.add(["episode", "undownload"], cover.icon("folder-download", 80, 50, 22, WHITE))
    # Episode rows of text (688 x 56): the row and its not-saved mark at the right end.
    row = Picture(688, 56).framed(0, 0, 688, 56, 4, LINE, WHITE, (0xF4, 0xF4, 0xF4))
    g.add(["episode_single_intro", "bg"], row.box(6, 6, 74, 26, (0x8A, 0x8A, 0x8A)))
    mark = Picture(688, 56).disc(660, 28, 14, BLUE)
    g.add(["episode_single_intro", "undownload"], mark.icon("folder-download", 660, 28, 16, WHITE))
    # The serial's update banner (40 high): left end, middle (stretched) and right end.
    for part, l, r in (("left", True, False), ("mid", False, False), ("right", False, True)):
        w = 10 if part != "mid" else 8
        p = Picture(w, 40)
        p.rounded(-10 if not l else 0, 0, w + (10 if not r else 0), 40, 8, (0x5A, 0x8E, 0xC8))
        g.add(["serialise_bg", part], p)
    write_xml(os.path.join(root, "page_movie_detail_res.xml"),
              "The film detail page: the right column, return, share and tab buttons, score plate "
              "and stars, the episode panel and cells, the serial's banner. Drawn by "
              "scripts/gen_pictures.py.", "page_movie_detail", g.entries)


# ---- Catalogue pages: the home and category pages ------------------------------------------------

def catalogue_pages(root):
    """The home page's and the category page's pictures, under "app_main_wnd" › "page_home" and
    "page_category" of app_main_wnd_res.xml (the main window loads them with its own), and the
    plain tab face "page_movie_detail" › "comment_btn" › "down" that the home page's
    recommendation buttons share. The home page stretches its pictures over their rectangles;
    the category page blends each at its own size, so they have the sizes of their places."""
    home = Group(root, "app_main_wnd/page_home")
    home.add(["big_poster", "play"], play_mark(Picture(36, 36), 18, 18, 18, BLUE))
    home.add(["big_poster", "dot_selected"], Picture(8, 8).disc(4, 4, 4, WHITE))
    home.add(["big_poster", "dot_normal"], Picture(8, 8).disc(4, 4, 4, (0x90, 0x90, 0x90)))
    home.add(["rmd_btn", "selected"], face(100, 32, *SELECTED_FACE))
    # The link mark of a button that opens a page (16 x 12, at 68, 10 of the button).
    for state, colour in (("normal", (0x80, 0x80, 0x80)), ("down", BLUE)):
        home.add(["rmd_btn_line", state], Picture(16, 12).icon("go-next", 8, 6, 12, colour))
    # The row's scroll marks at its ends (24 x 60).
    for side, name, left in (("left", "pan-start", True), ("right", "pan-end", False)):
        mark = Picture(24, 60).rounded(-8 if not left else 0, 0, 24 + (8 if left else 0), 60, 8,
                                       (0x30, 0x30, 0x30), 0x90)
        home.add(["rmd_nav_btn", side], mark.icon(name, 12, 30, 20, WHITE))
    detail = Group(root, "app_main_wnd/page_home")
    detail.add(["comment_btn", "down"], face(100, 32, *NORMAL_FACE, border=LINE), "rmd_btn_normal.png")

    cat = Group(root, "app_main_wnd/page_category")
    for w, h in ((120, 168), (168, 126)):
        cat.add(["poster_bg", "%d_%d" % (w, h)], poster_frame(w, h), "poster_bg_%d_%d.png" % (w, h))
        cat.add(["movie_prev_poster_%d_%d" % (w, h)], poster_placeholder(w, h))
    looked = Picture(40, 40).polygon([(0, 0), (40, 0), (0, 40)], GREEN)
    cat.add(["movie_looked"], looked.icon("object-select", 11, 11, 14, WHITE))
    paid = Picture(40, 40).polygon([(0, 0), (40, 0), (40, 40)], ORANGE)
    cat.add(["movie_chargeable"], paid.disc(29, 11, 7, YELLOW).ring(29, 11, 7, 1.5, (0xC0, 0x60, 0x10)))
    cat.add(["movie_serialise_bg"], Picture(168, 20).box(0, 0, 168, 20, (0, 0, 0), 170))
    cat.add(["list_play_tip"], play_mark(Picture(32, 32), 16, 16, 16, BLUE))
    go_top = Picture(50, 50).disc(25, 25, 24, (0x30, 0x30, 0x30), 0xC0)
    cat.add(["go_top"], go_top.icon("go-top", 25, 25, 26, WHITE))
    cat.add(["more_btn"], Picture(80, 32).icon("pan-down", 70, 16, 12, (0x80, 0x80, 0x80)))
    for key, w, h in (("type_wnd", 200, 290), ("time_wnd", 480, 360)):
        cat.add([key, "bg"], Picture(w, h).gradient(0, 0, w, h, 8, (0x3A, 0x3E, 0x46), (0x26, 0x29, 0x2E), 0xF2))
    for key, name, colour in (("list", "view-list", (0x80, 0x80, 0x80)), ("list_down", "view-list", BLUE),
                              ("poster", "view-grid", (0x80, 0x80, 0x80)), ("poster_down", "view-grid", BLUE)):
        cat.add(["view_mode_btn", key], Picture(24, 24).icon(name, 12, 12, 20, colour))
    for key, name in (("expand", "pan-down"), ("simple", "pan-up")):
        p = Picture(40, 32).framed(2, 2, 38, 30, 6, LINE, WHITE, (0xEC, 0xEC, 0xEC))
        cat.add(["filter_wnd", key], p.icon(name, 20, 16, 16, (0x60, 0x60, 0x60)))
    for key, name in (("triangle_left1", "pan-start"), ("triangle1", "pan-end")):
        p = Picture(46, 30).rounded(9, 1, 37, 29, 6, (0x80, 0x80, 0x80), 0xB0)
        cat.add(["filter_wnd", key], p.icon(name, 23, 15, 18, WHITE))
    entries = [(["page_home"] + n, f) for n, f in home.entries]
    entries += [(["page_movie_detail"] + n, f) for n, f in detail.entries]
    entries += [(["page_category"] + n, f) for n, f in cat.entries]
    add_to_group(root, "app_main_wnd_res.xml", "app_main_wnd", entries)


# ---- LAN video library ---------------------------------------------------------------------------

PC_USABLE = (0x3A, 0x8E, 0xE6)
PC_LOCKED = (0x8C, 0x8C, 0x8C)
LAN_BADGE = (0xE0, 0x3C, 0x31)
TOOL_FACES = (("normal", ((0xF6, 0xF6, 0xF6), (0xDA, 0xDA, 0xDA)), (0x50, 0x50, 0x50)),
              ("down", (BLUE, BLUE_DARK), WHITE),
              ("disable", ((0xEE, 0xEE, 0xEE), (0xE4, 0xE4, 0xE4)), (0xB4, 0xB4, 0xB4)))


def tool_button(w, h, icon_name, faces=TOOL_FACES, size=None):
    """A small head button's faces (w x h): a rounded face and the theme's icon on it."""
    for state, (upper, lower), ink in faces:
        p = Picture(w, h).framed(0, 0, w, h, 6, LINE, upper, lower)
        yield state, p.icon(icon_name, w / 2.0, h / 2.0, size or int(min(w, h) * 0.55), ink)


def lan_library(root):
    """The LAN video library: the host window and its connect and add windows
    (video_lib_host_res.xml, group "video_lib_host") and the file-list window with its operation
    window (video_lib_filelist_res.xml, group "video_lib_filelist_wnd"). The windows stretch each
    picture over its rectangle; the captions of buttons that carry words are written by the
    windows."""
    g = Group(root, "video_lib_host")
    g.add(["return_btn", "normal"], back_button(52, 38, (0, 0), (52, 38), (0x8A, 0x8A, 0x8A), (0x6A, 0x6A, 0x6A)))
    g.add(["return_btn", "down"], back_button(52, 38, (0, 0), (52, 38), BLUE, BLUE_DARK))
    for key, name in (("refresh_btn", "view-refresh"), ("add_btn", "list-add"), ("help_btn", "help-browser")):
        for state, p in tool_button(36, 35, name):
            g.add([key, state], p)
    # The notice under the help button (165 x 51): a dark bubble pointing up at it.
    bubble = Picture(165, 51).rounded(0, 8, 165, 51, 8, (0x2B, 0x2B, 0x2B), 0xF0)
    g.add(["notify_msg_wnd"], bubble.polygon([(122, 9), (132, 0), (142, 9)], (0x2B, 0x2B, 0x2B), 0xF0))
    # A PC (108 x 91): a screen in the state's colour on a stand, a film mark when it can be
    # opened, a lock when it asks for a password first.
    for state, colour, mark in (("enable", PC_USABLE, "video-x-generic"), ("disable", PC_LOCKED, "changes-prevent")):
        p = Picture(108, 91).rounded(0, 0, 108, 74, 6, (0x30, 0x30, 0x34))
        p.rounded(4, 4, 104, 70, 3, colour)
        p.polygon([(44, 74), (64, 74), (70, 86), (38, 86)], (0x50, 0x50, 0x56))
        p.rounded(28, 85, 80, 91, 3, (0x30, 0x30, 0x34))
        g.add(["host", state], p.icon(mark, 54, 37, 30, WHITE))
    g.add(["video_lib_count"], Picture(32, 32).disc(16, 16, 15, LAN_BADGE).ring(16, 16, 15, 2, WHITE))
    # No PC found (200 x 140) and the small mark beside the listed PCs' foot line (32 x 32).
    tips = Picture(200, 140).rounded(30, 6, 170, 112, 8, (0xB9, 0xC3, 0xCE))
    tips.rounded(36, 12, 164, 106, 5, (0xE6, 0xEA, 0xEE))
    tips.icon("computer-fail", 100, 59, 64, (0x8A, 0x96, 0xA4))
    tips.polygon([(88, 112), (112, 112), (118, 128), (82, 128)], (0xB9, 0xC3, 0xCE))
    g.add(["no_device_tips"], tips.rounded(60, 128, 140, 136, 3, (0xB9, 0xC3, 0xCE)))
    g.add(["notify_tail"], Picture(32, 32).disc(16, 16, 15, BLUE).icon("help-browser", 16, 16, 20, WHITE))
    # The tail's buttons (240 x 40).
    for key in ("jump_qx7_btn", "jump_usb_tail_btn", "tail_btn"):
        g.add([key, "normal"], face(240, 40, (0x4A, 0x9E, 0xF0), BLUE))
        g.add([key, "down"], face(240, 40, BLUE_DARK, (0x14, 0x48, 0x86)))
    # The connect and add windows' panel (612 wide: top 90, middle stretched, bottom 20), the
    # edit's frame (492 x 40), the confirm button (150 x 40) and the cancel button (75 x 36).
    top = Picture(612, 90).rounded(0, 0, 612, 120, 10, (0xF4, 0xF4, 0xF4))
    g.add(["add_wnd", "background_top"], top.box(0, 89, 612, 90, (0xD0, 0xD0, 0xD0)))
    g.add(["add_wnd", "background_middle"], Picture(612, 8).box(0, 0, 612, 8, (0xF4, 0xF4, 0xF4)))
    g.add(["add_wnd", "background_bottom"], Picture(612, 20).rounded(0, -20, 612, 20, 10, (0xF4, 0xF4, 0xF4)))
    g.add(["add_wnd", "background_ip_edit"], Picture(492, 40).framed(0, 0, 492, 40, 6, LINE, WHITE, WHITE))
    g.add(["add_wnd", "add_ip_btn", "normal"], face(150, 40, *NORMAL_FACE, border=LINE))
    g.add(["add_wnd", "add_ip_btn", "down"], face(150, 40, (0xC8, 0xDC, 0xF4), (0xA8, 0xC4, 0xE8), border=BLUE))
    g.add(["add_wnd", "cancel_btn", "normal"], face(75, 36, (0x9A, 0x9A, 0x9A), (0x7A, 0x7A, 0x7A)))
    g.add(["add_wnd", "cancel_btn", "down"], face(75, 36, BLUE, BLUE_DARK))
    write_xml(os.path.join(root, "video_lib_host_res.xml"),
              "The LAN library's host window: head buttons, the PCs, their file-count badge, the "
              "notice, the tail's pictures and buttons, and the connect and add windows. Drawn by "
              "scripts/gen_pictures.py.", "video_lib_host", g.entries)

    f = Group(root, "video_lib_filelist_wnd")
    back_faces = (("normal", ((0x8A, 0x8A, 0x8A), (0x6A, 0x6A, 0x6A))), ("hover", (BLUE, BLUE_DARK)),
                  ("disable", ((0xC8, 0xC8, 0xC8), (0xBA, 0xBA, 0xBA))))
    for state, (upper, lower) in back_faces:
        f.add(["return", state], back_button(49, 31, (0, 0), (49, 31), upper, lower))
    for state, p in tool_button(35, 36, "view-refresh"):
        f.add(["refresh_btn", state], p)
    f.add(["button", "normal"], face(120, 40, *NORMAL_FACE, border=LINE))
    f.add(["button", "down"], face(120, 40, (0xC8, 0xDC, 0xF4), (0xA8, 0xC4, 0xE8), border=BLUE))
    f.add(["button", "disable"], face(120, 40, (0xEE, 0xEE, 0xEE), (0xE4, 0xE4, 0xE4), border=(0xD4, 0xD4, 0xD4)))
    # The operation and result windows (612 x 325), their close button (63 x 36) and buttons
    # (120 x 40).
    dlg = Picture(612, 325).rounded(0, 0, 612, 325, 10, (0xF4, 0xF4, 0xF4))
    f.add(["dlg_wnd", "bg"], dlg.box(0, 90, 612, 91, (0xD0, 0xD0, 0xD0)))
    f.add(["dlg_wnd", "close", "normal"], face(63, 36, (0x9A, 0x9A, 0x9A), (0x7A, 0x7A, 0x7A)))
    f.add(["dlg_wnd", "close", "down"], face(63, 36, BLUE, BLUE_DARK))
    f.add(["dlg_wnd", "btn", "normal"], face(120, 40, (0x4A, 0x9E, 0xF0), BLUE))
    f.add(["dlg_wnd", "btn", "down"], face(120, 40, BLUE_DARK, (0x14, 0x48, 0x86)))
    f.add(["dlg_wnd", "btn", "disable"], face(120, 40, (0xC8, 0xC8, 0xC8), (0xB4, 0xB4, 0xB4)))
    # The disk bar's pieces (16 high): used space blue, the file purple, the free rest black.
    for key, colour in (("blue", (0x3A, 0x7B, 0xD5)), ("purple", (0x8E, 0x44, 0xAD)), ("black", (0x1E, 0x1E, 0x1E))):
        f.add([key, "left"], Picture(6, 16).rounded(0, 0, 12, 16, 4, colour))
        f.add([key, "middle"], Picture(4, 16).box(0, 0, 4, 16, colour))
        f.add([key, "right"], Picture(6, 16).rounded(-6, 0, 6, 16, 4, colour))
    f.add(["purple", "sample"], Picture(12, 12).rounded(0, 0, 12, 12, 3, (0x8E, 0x44, 0xAD)))
    write_xml(os.path.join(root, "video_lib_filelist_res.xml"),
              "The LAN library's file-list window: return, refresh and PC-list buttons, the "
              "operation window with its disk bar. Drawn by scripts/gen_pictures.py.",
              "video_lib_filelist_wnd", f.entries)
    # The help window (video_lib_host_help_wnd_res.xml): the chosen topic's face (284 x 78), the
    # lines between topics and beside the page, step numbers (32 x 32), the steps' pictures
    # (520 x 220) and the pages' pictures (540 x 360): the theme's icons on a pale plate.
    hp = Group(root, "video_lib_host_help_wnd")
    hp.add(["tab_btn_down"], Picture(284, 78).box(0, 0, 284, 78, PC_USABLE))
    hp.add(["tab_seperate_line"], Picture(284, 1).box(0, 0, 284, 1, (0xC8, 0xC8, 0xC8)))
    hp.add(["seperate_line"], Picture(1, 8).box(0, 0, 1, 8, (0xC8, 0xC8, 0xC8)))
    for n in (1, 2, 3):
        hp.add(["numbers", str(n)], Picture(32, 32).disc(16, 16, 16, PC_USABLE).over(digit(str(n), 32, WHITE), 0, 0))
    plate = (0xCB, 0xD5, 0xDF)
    ink = (0x5A, 0x6E, 0x84)

    def scene(w, h, icons):
        p = Picture(w, h).rounded(0, 0, w, h, 10, plate)
        step = w / (len(icons) + 1.0)
        for i, name in enumerate(icons):
            p.icon(name, step * (i + 1), h / 2.0, 72, ink)
        return p
    steps = {"install_assist": (("computer", "folder-download"), ("computer", "application-x-addon"),
                                ("computer", "network-wireless", "computer-apple-ipad")),
             "synchronize": (("video-x-generic", "computer"), ("computer-apple-ipad", "network-workgroup"),
                             ("computer-apple-ipad", "computer"))}
    for key, scenes in steps.items():
        for i, icons in enumerate(scenes):
            hp.add([key, "step%d" % (i + 1)], scene(520, 220, icons))
    hp.add(["add_computers"], scene(540, 360, ("computer-apple-ipad", "list-add", "computer")))
    hp.add(["search_computers"], scene(540, 360, ("computer", "network-wired", "dialog-information")))
    hp.add(["usb_transfer"], scene(540, 360, ("computer-apple-ipad", "media-removable", "computer")))
    write_xml(os.path.join(root, "video_lib_host_help_wnd_res.xml"),
              "The LAN library's help window: the chosen topic's face, the dividers, the step "
              "numbers and the steps' and pages' pictures. Drawn by scripts/gen_pictures.py.",
              "video_lib_host_help_wnd", hp.entries)
    # The file cells' poster frame (108 x 83) in the common group.
    c = Group(root, "common")
    c.add(["poster_bg", "100_75"], poster_frame(108, 83), "poster_bg_100_75.png")
    add_to_common(root, c.entries)


# ---- Upgrade prompt -----------------------------------------------------------------------------

PROMPT_TOP, PROMPT_BOTTOM = (0x10, 0x20, 0x48), (0x10, 0x38, 0x68)


def prompt_colour(y, height):
    return mix(PROMPT_TOP, PROMPT_BOTTOM, y / (height - 1.0))


def upgrade_prompt(root):
    """The upgrade prompt (update_wnd_res.xml, group "update_wnd") at single density, and its
    double-size set in retina/ for double-density screens (the resource folder there is
    "retina/"; files it lacks come from the single-density folder). The prompt copies its
    pictures, so each is opaque on the prompt's own background."""
    for scale, folder in ((1, root), (2, os.path.join(root, "retina"))):
        g = Group(folder, "update_wnd")
        w, h = 1024 * scale, 768 * scale
        bg = Picture(w, h)
        bg.px = [[prompt_colour(y, h) + (255,)] * w for y in range(h)]
        g.add(["update_wnd_bg"], bg)
        # The logo band at {0, 80, 1024, 287}: blue, the product's name in white in its middle.
        bw, bh = 1024 * scale, 207 * scale
        band = Picture(bw, bh)
        band.px = [[(0x28, 0x8C, 0xD2, 255)] * bw for y in range(bh)]
        band.box(0, bh - 2 * scale, bw, bh, (0x18, 0x64, 0xB4))
        mark = caption("Lumbra HD", 420 * scale, 96 * scale, WHITE, family="DejaVu Sans", weight="bold")
        g.add(["update_lumbra_logo"], band.over(mark, (bw - mark.w) // 2, (bh - mark.h) // 2))
        # The second picture at {386, 335, 638, 360}: "发现新版本" in gold on the background.
        lw, lh = 252 * scale, 25 * scale
        line = Picture(lw, lh)
        line.px = [[prompt_colour(335 * scale + y, h) + (255,)] * lw for y in range(lh)]
        g.add(["update_page_logo"], line.over(caption("发现新版本", lw, lh, (0xF0, 0xC0, 0x20)), 0, 0))
        # The buttons (185 x 62 on the line y 384 to 446): green faces, darker while pressed.
        for state, colour, edge in (("normal", (0x2E, 0x9E, 0x3E), (0x6E, 0xCE, 0x7A)),
                                    ("down", (0x18, 0x60, 0x24), (0x10, 0x48, 0x1A))):
            fw, fh = 185 * scale, 62 * scale
            face_picture = Picture(fw, fh)
            face_picture.px = [[prompt_colour(384 * scale + y, h) + (255,)] * fw for y in range(fh)]
            face_picture.rounded(4 * scale, 4 * scale, fw - 4 * scale, fh - 4 * scale, 10 * scale, edge)
            face_picture.rounded(4 * scale, 6 * scale, fw - 4 * scale, fh - 4 * scale, 10 * scale, colour)
            g.add(["button", state], face_picture)
        write_xml(os.path.join(folder, "update_wnd_res.xml"),
                  "The upgrade prompt%s: its background, logo band, second picture and the "
                  "buttons' two faces. Drawn by scripts/gen_pictures.py." %
                  (" at double density" if scale == 2 else ""), "update_wnd", g.entries)


# ---- Offline space ------------------------------------------------------------------------------

def digit(text, size, colour):
    """A size x size Picture of a number in the client's font, centred."""
    mark = wordmark(text, size, size, colour, margin=max(2, size // 5))
    ink = [x for y in range(mark.h) for x in range(mark.w) if mark.px[y][x][3]]
    shift = (size - (max(ink) + 1 + min(ink))) // 2 if ink else 0
    p = Picture(size, size)
    return p.over(mark, shift, 0)


def offline_space(root):
    """The offline space's windows (cloud_wnd_res.xml: the groups "list_wnd", "user_zoom",
    "head", "vip", "numbers", "help_1", "help_2" and "name_wnd") and its help window
    (cloud_help_wnd_res.xml: "cloud_help_wnd"). The windows copy their pictures, stretched over
    the rectangles of their layout table, so every picture is opaque on the page grey and has
    the size of its rectangle."""
    sky, sky_dark = (0x6F, 0xA8, 0xE8), (0x2F, 0x6F, 0xC0)
    g = Group(root, "cloud_wnd")
    # Header: return buttons (49 x 31), dividers, the no-network plate (94 x 25).
    for key, colour in (("return", (0x8A, 0x8A, 0x8A)), ("return_down", BLUE)):
        p = Picture(49, 31, OPAQUE_PAGE).gradient(0, 0, 49, 31, 8, colour, mix(colour, (0, 0, 0), 0.2))
        g.add(["list_wnd", "head", key], p.icon("go-previous", 24.5, 15.5, 20, WHITE), "head_%s.png" % key)
    plate = Picture(94, 25, OPAQUE_PAGE).rounded(0, 0, 94, 25, 8, (0xF6, 0xD8, 0xD8))
    plate.icon("network-offline", 13, 12.5, 16, RED)
    for i in range(3):
        plate.box(28, 7 + 5 * i, 86 - 14 * i, 9 + 5 * i, (0xD0, 0x80, 0x80))
    g.add(["list_wnd", "head", "no_net"], plate, "head_no_net.png")
    g.add(["list_wnd", "cutline", "shu"], Picture(2, 45).box(0, 0, 1, 45, LINE).box(1, 0, 2, 45, WHITE),
          "cutline_shu.png")
    g.add(["list_wnd", "cutline", "heng"], Picture(1024, 2).box(0, 0, 1024, 1, LINE).box(0, 1, 1024, 2, WHITE),
          "cutline_heng.png")
    # The login window: the strip above the band, the band (stretched to 1,224 wide) and the
    # demonstration picture (528 x 396) that plays the clip when touched.
    hold = Picture(377, 17, OPAQUE_PAGE)
    for i in range(24):
        hold.disc(8 + 15.5 * i, 8.5, 3, mix(sky_dark, sky, i / 23.0))
    g.add(["list_wnd", "hold"], hold, "hold.png")
    band = Picture(1224, 480)
    band.px = [[mix((0xE6, 0xEE, 0xF8), (0xC4, 0xD6, 0xEC), y / 479.0) + (255,)] * 1224 for y in range(480)]
    for cx, cy, r in ((180, 380, 120), (330, 400, 150), (520, 410, 110), (900, 380, 140), (1060, 400, 120)):
        band.disc(cx, cy, r, (0xF2, 0xF6, 0xFC))
    g.add(["list_wnd", "register_bg"], band, "register_bg.png")
    how = Picture(528, 396, OPAQUE_PAGE).framed(0, 0, 528, 396, 12, LINE, WHITE, (0xF0, 0xF2, 0xF6))
    how.gradient(24, 24, 504, 300, 6, (0x30, 0x34, 0x3E), (0x1A, 0x1C, 0x22))
    play_mark(how, 264, 162, 46, BLUE)
    how.icon("weather-overcast", 110, 350, 44, sky_dark).icon("folder-download", 264, 350, 40, GREEN)
    how.icon("media-playback-start", 418, 350, 40, BLUE)
    g.add(["list_wnd", "register_how"], how, "register_how.png")
    # A row's poster frame (144 x 104), the film mark inside it and a BT task's cover.
    g.add(["list_wnd", "poster"], Picture(144, 104).gradient(0, 0, 144, 104, 0, (0x3A, 0x3D, 0x46), (0x22, 0x24, 0x2A)),
          "poster.png")
    item = Picture(128, 88).gradient(0, 0, 128, 88, 0, (0xB8, 0xBC, 0xC4), (0x98, 0x9C, 0xA6))
    g.add(["list_wnd", "item_poster"], item.icon("video-x-generic", 64, 44, 48, WHITE), "item_poster.png")
    bt = Picture(144, 104).gradient(0, 0, 144, 104, 0, (0x9C, 0x7C, 0xD8), (0x70, 0x52, 0xB0))
    g.add(["list_wnd", "bt_item_poster"], bt.icon("package-x-generic", 72, 52, 56, WHITE), "bt_item_poster.png")
    # The login panel's fields (120, 250 and 8 x 93: left end, stretched middle, right end) and
    # the remember toggle (19 x 21). The two frames take the rows the panel's edits show in: the
    # account edit from 5 to 45 (the password edit covers the rest of it), the password edit
    # from 45 to 93, so each edit's outline lies on its frame. The frames end where the edits
    # end (242 points into the middle piece, the edits' right edge): the right end piece is the
    # panel's colour, so no second edge shows beside the edits' own.
    def field(w, left, right_end=None):
        p = Picture(w, 93, (0xE1, 0xE1, 0xE1, 255))
        if right_end is not None and right_end <= 0:
            return p
        x0, x1 = (6 if left else -10), (right_end if right_end is not None else w + 10)
        for top, bottom in ((5, 45), (45, 93)):
            p.framed(x0, top, x1, bottom, 6, LINE, WHITE, WHITE)
        return p
    g.add(["user_zoom", "account_passwd_bg_left"], field(120, True), "field_left.png")
    g.add(["user_zoom", "account_passwd_bg_center"], field(250, False, 242), "field_center.png")
    g.add(["user_zoom", "account_passwd_bg_right"], field(8, False, 0), "field_right.png")
    for key, ticked in (("remember_passwd_yes", True), ("remember_passwd_no", False)):
        p = Picture(19, 21, (0xE1, 0xE1, 0xE1, 255)).framed(0, 1, 19, 20, 4, BLUE_DARK if ticked else GRAY_MID,
                                                             BLUE if ticked else WHITE, BLUE_DARK if ticked else GRAY)
        if ticked:
            p.icon("object-select", 9.5, 10.5, 15, WHITE)
        g.add(["user_zoom", key], p, "user_zoom_%s.png" % key)
    # Header buttons: login (120 x 40), account information (100 x 35), refresh (36 x 36, three
    # faces) and help (35 x 36).
    for state, upper, lower in (("normal", (0x8C, 0xCC, 0x52), (0x6A, 0xAE, 0x32)),
                                ("hover", (0x5A, 0x9A, 0x2A), (0x7B, 0xB8, 0x43))):
        g.add(["head", "login", state], Picture(120, 40, (0xE1, 0xE1, 0xE1, 255)).framed(0, 0, 120, 40, 8, (0x58, 0x8A, 0x2A), upper, lower),
              "login_%s.png" % state)
    for state, upper, lower in (("normal", WHITE, GRAY), ("hover", GRAY_DARK, GRAY)):
        g.add(["head", "logout", state], Picture(100, 35, OPAQUE_PAGE).framed(0, 0, 100, 35, 8, LINE, upper, lower),
              "logout_%s.png" % state)
    for key, colour in (("refresh", BLUE), ("refresh_down", BLUE_DARK), ("refresh_invalid", (0xC0, 0xC0, 0xC0))):
        g.add(["head", key], Picture(36, 36, OPAQUE_PAGE).icon("view-refresh", 18, 18, 26, colour), "head_%s.png" % key)
    for state, colour in (("normal", (0x90, 0x90, 0x90)), ("down", BLUE)):
        p = Picture(35, 36, OPAQUE_PAGE).disc(17.5, 18, 16, colour).icon("help-about", 17.5, 18, 22, WHITE)
        g.add(["head", "help_btn", state], p, "help_btn_%s.png" % state)
    # VIP badges (40 x 25): grey before membership, gold with the rank's number after it; the
    # no-membership picture (52 x 52).
    for key, rank in (("not_yet", None), ("zero", 0), ("one", 1), ("two", 2), ("three", 3), ("four", 4),
                      ("five", 5), ("six", 6)):
        gold = rank is not None
        p = Picture(40, 25, OPAQUE_PAGE).rounded(1, 2, 39, 23, 7, (0xF0, 0xA0, 0x20) if gold else (0xB0, 0xB0, 0xB0))
        p.icon("starred", 11, 12.5, 14, WHITE)
        if gold:
            p.over(digit(str(rank), 19, WHITE), 19, 3)
        g.add(["vip", key], p, "vip_%s.png" % key)
    g.add(["vip", "no_vip"], Picture(52, 52, OPAQUE_PAGE).disc(26, 26, 26, (0xB0, 0xB0, 0xB0)).icon(
        "avatar-default", 26, 26, 34, WHITE), "vip_no_vip.png")
    # Step numbers (46 x 46) and the help steps' pictures (448 x 298, 500 x 260 and 500 x 340).
    for n in ("1", "2", "3"):
        p = Picture(46, 46, OPAQUE_PAGE).disc(23, 23, 23, BLUE)
        g.add(["numbers", n], p.over(digit(n, 34, WHITE), 6, 6), "number_%s.png" % n)
    steps = {"help_1": ((448, 298), ("computer", "folder-download", "weather-overcast")),
             "help_2": ((500, 340), ("weather-overcast", "view-list", "media-playback-start"))}
    for group, ((w, h), names) in steps.items():
        for i, name in enumerate(names):
            p = Picture(w, h, OPAQUE_PAGE).framed(0, 0, w, h, 10, LINE, WHITE, (0xEE, 0xF0, 0xF4))
            p.gradient(16, 16, w - 16, 56, 6, sky, sky_dark)
            for k in range(3):
                p.disc(36 + 18 * k, 36, 5, WHITE if k == i else (0xA8, 0xC8, 0xF0))
            p.icon(name, w / 2.0, 56 + (h - 56) / 2.0, min(w, h - 56) // 2, BLUE if i != 1 else GREEN)
            g.add([group, "step%d" % (i + 1)], p, "%s_step%d.png" % (group, i + 1))
    # The name tooltip: its frame's pieces, the arrow at the side it points from, and the fade
    # at the end of a cut name (10 x 16) on the page grey.
    dark = (0x30, 0x30, 0x30)
    # Each piece is copied over the list's page grey; the arrow pieces carry the point at 24 (the
    # left ones) or 136 points (the right ones) of a 160-point-wide tooltip.
    for key, h in (("top", 18), ("mid", 8), ("bottom", 14), ("topleft", 23), ("topright", 23),
                   ("bottomleft", 19), ("bottomright", 19)):
        p = Picture(160, h, OPAQUE_PAGE)
        up, down = key.startswith("top"), key.startswith("bottom")
        arrow = key.endswith("left") or key.endswith("right")
        y0 = 6 if up and arrow else (0 if up else -10)
        y1 = h - 6 if down and arrow else (h if down else h + 10)
        p.rounded(0, y0, 160, y1, 6 if (up or down) else 0, dark)
        if arrow:
            x = 24 if key.endswith("left") else 136
            tip = [(x - 7, 6.5), (x + 7, 6.5), (x, 0)] if up else [(x - 7, h - 6.5), (x + 7, h - 6.5), (x, h)]
            p.polygon(tip, dark)
        g.add(["name_wnd", key], p, "name_wnd_%s.png" % key)
    fade = Picture(10, 16)
    fade.px = [[PAGE + (255,)] * 10 for y in range(16)]
    for cx in (2, 5, 8):
        fade.disc(cx, 12, 1.2, GRAY_MID)
    g.add(["name_wnd", "botton"], fade, "name_wnd_botton.png")
    write_xml(os.path.join(root, "cloud_wnd_res.xml"),
              "The offline space's windows: header buttons and dividers, the login window's band, "
              "fields and demonstration picture, row posters, VIP badges, step numbers and "
              "pictures, and the name tooltip's frame. Drawn by scripts/gen_pictures.py.", None,
              g.entries)

    g = Group(root, "cloud_help_wnd")
    g.add(["seperate_line"], Picture(2, 708).box(0, 0, 1, 708, LINE).box(1, 0, 2, 708, WHITE))
    g.add(["tab_btn_down"], Picture(307, 78).gradient(0, 0, 307, 78, 0, BLUE, BLUE_DARK))
    g.add(["tab_seperate_line"], Picture(307, 2).box(0, 0, 307, 1, LINE).box(0, 1, 307, 2, WHITE))
    intro = Picture(603, 270, OPAQUE_PAGE).framed(0, 0, 603, 270, 12, LINE, WHITE, (0xEE, 0xF0, 0xF4))
    intro.gradient(20, 20, 583, 250, 8, (0xE6, 0xEE, 0xF8), (0xC4, 0xD6, 0xEC))
    intro.icon("weather-overcast", 150, 135, 120, sky_dark).icon("media-playback-start", 301, 135, 80, BLUE)
    intro.icon("folder-download", 452, 135, 96, GREEN)
    g.add(["help_0"], intro)
    write_xml(os.path.join(root, "cloud_help_wnd_res.xml"),
              "The offline space's help window: dividers, the chosen tab's face and the first "
              "page's picture. Drawn by scripts/gen_pictures.py.", "cloud_help_wnd", g.entries)


# ---- Dialogs and small windows ------------------------------------------------------------------

MSG_HEAD = ((0x3E, 0x50, 0x6C), (0x2C, 0x3A, 0x52))
MSG_BODY = (0x22, 0x2C, 0x3E)
MSG_EDGE = (0x5C, 0x6E, 0x8A)


def message_box(root):
    """The message box and the network-problem dialog (msg_wnd_res.xml, group "msg_wnd"): the
    window's background (284 x 148, blended over the window's dark blue) with a head band behind
    the title, and the button faces for one, two and three buttons. The buttons are copied over the
    background's body, so they are opaque and their corners take the body's colour."""
    g = Group(root, "msg_wnd")
    bg = Picture(284, 148, MSG_EDGE + (255,))
    bg.box(1, 1, 283, 147, MSG_BODY)
    bg.gradient(1, 1, 283, 46, 0, MSG_HEAD[0], MSG_HEAD[1])
    bg.box(1, 46, 283, 47, (0x16, 0x1C, 0x28)).box(1, 47, 283, 48, (0x44, 0x54, 0x6E))
    g.add(["bg"], bg)
    for key, (w, h) in (("one_btn", (136, 41)), ("two_btns", (124, 42)), ("three_btns", (88, 43))):
        for state, upper, lower, edge in (("normal", (0x60, 0x74, 0x94), (0x42, 0x54, 0x72), (0x7A, 0x8E, 0xAE)),
                                          ("down", BLUE, BLUE_DARK, (0x6C, 0xA8, 0xF0))):
            p = Picture(w, h, MSG_BODY + (255,)).framed(0, 0, w, h, 7, edge, upper, lower)
            g.add([key, state], p, "%s_%s.png" % (key, state))
    write_xml(os.path.join(root, "msg_wnd_res.xml"),
              "The message box and the network-problem dialog: the window's background and the "
              "button faces for one, two and three buttons. Drawn by scripts/gen_pictures.py.",
              "msg_wnd", g.entries)


RIGHTS_HEAD = ((0xFB, 0xFB, 0xFB), (0xE2, 0xE6, 0xEC))
RIGHTS_BODY = (0xF2, 0xF2, 0xF2)


def rights_window(root):
    """The information window (rights_wnd.xml, group "quorvan_rights_wnd"). The panel (800 x 600)
    is drawn from three pieces stretched to its width, so they are the same in every column: the
    head band behind the tabs, the body and the foot band behind the close button. Every picture
    is copied, so each is opaque on the colour behind it."""
    g = Group(root, "rights_wnd")
    top = Picture(64, 70).gradient(0, 0, 64, 68, 0, RIGHTS_HEAD[0], RIGHTS_HEAD[1])
    top.box(0, 0, 64, 3, BLUE).box(0, 68, 64, 69, LINE).box(0, 69, 64, 70, WHITE)
    g.add(["bg", "top"], top, "bg_top.png")
    g.add(["bg", "middle"], Picture(64, 8, RIGHTS_BODY + (255,)), "bg_middle.png")
    bottom = Picture(64, 70, RIGHTS_BODY + (255,)).gradient(0, 24, 64, 70, 0, (0xEA, 0xEA, 0xEA),
                                                              (0xDC, 0xDC, 0xDC))
    g.add(["bg", "bottom"], bottom.box(0, 24, 64, 25, LINE).box(0, 25, 64, 26, WHITE), "bg_bottom.png")
    g.add(["tab_btn_split"], Picture(2, 28).box(0, 0, 1, 28, LINE).box(1, 0, 2, 28, WHITE), "tab_split.png")
    # The chosen tab (40 high): a blue face whose round ends are the left and right pieces.
    whole = Picture(40, 40).gradient(0, 0, 40, 40, 0, RIGHTS_HEAD[0], RIGHTS_HEAD[1])
    whole.gradient(0, 2, 40, 38, 9, BLUE, BLUE_DARK)
    for key, x0 in (("left", 0), ("middle", 16), ("right", 32)):
        piece = Picture(8, 40)
        piece.px = [row[x0:x0 + 8] for row in whole.px]
        g.add(["tab_btn", key], piece, "tab_%s.png" % key)
    # Close (100 x 38) on the foot band: a grey face, blue while pressed.
    for state, upper, lower in (("normal", (0x8E, 0x8E, 0x8E), (0x6C, 0x6C, 0x6C)), ("down", BLUE, BLUE_DARK)):
        p = Picture(100, 38, (0xE2, 0xE2, 0xE2, 255)).framed(0, 0, 100, 38, 8, (0x5C, 0x5C, 0x5C), upper, lower)
        g.add(["cancel_btn", state], p, "cancel_%s.png" % state)
    # The form's page: white with a light frame, and its type check boxes (16 x 16).
    g.add(["feedback_bg"], Picture(64, 64, WHITE + (255,)), "feedback_bg.png")
    for key, ticked in (("select", True), ("unselect", False)):
        p = Picture(16, 16, WHITE + (255,)).framed(0, 0, 16, 16, 8, BLUE_DARK if ticked else GRAY_MID,
                                                   WHITE, WHITE)
        if ticked:
            p.disc(8, 8, 4.5, BLUE)
        g.add(["checkbox", key], p, "checkbox_%s.png" % key)
    for state, (upper, lower), edge in (("normal", NORMAL_FACE, LINE), ("down", ((0xC8, 0xDA, 0xF2), (0xA8, 0xC4, 0xEC)), BLUE)):
        p = Picture(120, 40, WHITE + (255,)).framed(0, 0, 120, 40, 8, edge, upper, lower)
        g.add(["commit_btn", state], p, "commit_%s.png" % state)
    write_xml(os.path.join(root, "rights_wnd.xml"),
              "The information window: panel background, tabs, close button and the feedback form. "
              "Drawn by scripts/gen_pictures.py.", "quorvan_rights_wnd", g.entries)


SAVE_HEAD = ((0xFF, 0xFF, 0xFF), (0xE6, 0xEA, 0xF0))
SAVE_BODY = (0xF6, 0xF6, 0xF6)


def save_window(root):
    """The save flow's dialogs (save_wnd_res.xml, group "save_wnd"), 589 x 344: head (589 x 86)
    with a download mark beside the title, body (tiled) and tail, the confirm (120 x 40) and
    cancel (63 x 36) faces, and the disk bar's pieces (22 high): the whole disk dark grey, the
    used part blue, the film's part yellow, with the yellow legend mark (14 x 15)."""
    g = Group(root, "save_wnd")
    head = Picture(589, 86, SAVE_BODY + (255,)).gradient(0, 0, 589, 85, 0, SAVE_HEAD[0], SAVE_HEAD[1])
    head.box(0, 0, 589, 1, LINE).box(0, 0, 1, 86, LINE).box(588, 0, 589, 86, LINE)
    head.box(0, 85, 589, 86, LINE)
    head.disc(22, 50, 12, BLUE).icon("folder-download", 22, 50, 14, WHITE)
    g.add(["save_info_wnd", "head"], head, "head.png")
    body = Picture(589, 215, SAVE_BODY + (255,)).box(0, 0, 1, 215, LINE).box(588, 0, 589, 215, LINE)
    g.add(["save_info_wnd", "body_bg"], body, "body_bg.png")
    # The tail closes the window: the body's colour on down to the window's edge line, so the
    # window does not seem to end 43 points early over a band of another grey.
    tail = Picture(589, 43, SAVE_BODY + (255,))
    tail.box(0, 0, 1, 43, LINE).box(588, 0, 589, 43, LINE).box(0, 42, 589, 43, LINE)
    g.add(["save_info_wnd", "tail"], tail, "tail.png")
    for state, (upper, lower), edge in (("normal", NORMAL_FACE, LINE),
                                        ("hover", ((0xC8, 0xDA, 0xF2), (0xA8, 0xC4, 0xEC)), BLUE)):
        p = Picture(120, 40, SAVE_BODY + (255,)).framed(0, 0, 120, 40, 8, edge, upper, lower)
        g.add(["save_info_wnd", "confirm_btn", state], p, "confirm_btn_%s.png" % state)
    # The cancel button sits on the head at its 32nd to 68th row.
    behind = mix(SAVE_HEAD[0], SAVE_HEAD[1], 50 / 85.0)
    for state, upper, lower in (("normal", (0x8E, 0x8E, 0x8E), (0x6C, 0x6C, 0x6C)), ("hover", BLUE, BLUE_DARK)):
        p = Picture(63, 36, behind + (255,)).framed(0, 0, 63, 36, 8, (0x5C, 0x5C, 0x5C), upper, lower)
        g.add(["save_info_wnd", "cancel_btn", state], p, "cancel_btn_%s.png" % state)
    # Each bar is one flat colour with round ends, a light line along its top and a dark one along
    # its bottom.
    bars = {"black": (0x50, 0x50, 0x50), "blue": BLUE, "yellow": (0xF5, 0xC0, 0x20)}
    for colour, fill in bars.items():
        whole = Picture(16, 22, SAVE_BODY + (255,)).rounded(0, 2, 16, 20, 5, fill)
        whole.box(4, 3, 12, 4, mix(fill, WHITE, 0.35)).box(4, 18, 12, 19, mix(fill, (0, 0, 0), 0.25))
        for key, x0, w in (("left", 0, 4), ("mid", 4, 8), ("right", 12, 4)):
            piece = Picture(w, 22)
            piece.px = [row[x0:x0 + w] for row in whole.px]
            g.add(["tail", "disk_info", colour, key], piece, "bar_%s_%s.png" % (colour, key))
    mark = Picture(14, 15).rounded(0, 1, 14, 15, 3, bars["yellow"])
    g.add(["tail", "disk_info", "yellow", "mark"], mark, "bar_yellow_mark.png")
    write_xml(os.path.join(root, "save_wnd_res.xml"),
              "The save flow's dialogs: head, body and tail of the window, the two button faces, "
              "and the disk bar's black, blue and yellow pieces with the legend mark. Drawn by "
              "scripts/gen_pictures.py.", "save_wnd", g.entries)


LOGIN_BODY = (0xF4, 0xF4, 0xF4)
INFO_BAND = (0xDC, 0xE8, 0xF6)


def login_window(root):
    """The member's login window and account information window (login_window_res.xml, group
    "user_login_window"). The windows copy their pictures stretched over their rectangles, so each
    is opaque on what lies behind it, and the pieces stretched across the 612-point panel are the
    same in every column: head bar (98 high), body, account and password fields (two white boxes
    in three pieces, 93 high), foot. The account window: the band behind the member's details
    (stretched to 1,224 x 307), the picture frame (138 x 110) and the picture of a member who has
    none, the VIP badges (90 x 26), the logout and return faces, and the offline-space bar's
    pieces (22 high)."""
    g = Group(root, "user_login_window")
    head = Picture(64, 98).gradient(0, 0, 64, 96, 0, (0xFF, 0xFF, 0xFF), (0xE4, 0xE8, 0xEE))
    g.add(["headbar", "bg"], head.box(0, 0, 64, 4, BLUE).box(0, 96, 64, 97, LINE).box(0, 97, 64, 98, WHITE),
          "headbar_bg.png")
    behind = mix((0xFF, 0xFF, 0xFF), (0xE4, 0xE8, 0xEE), 66 / 96.0)
    for key, upper, lower in (("cancel", (0x8E, 0x8E, 0x8E), (0x6C, 0x6C, 0x6C)), ("cancel_on", BLUE, BLUE_DARK)):
        p = Picture(63, 36, behind + (255,)).framed(0, 0, 63, 36, 8, (0x5C, 0x5C, 0x5C), upper, lower)
        g.add(["headbar", key], p, "%s.png" % key)
    g.add(["context", "bg"], Picture(64, 64, LOGIN_BODY + (255,)), "context_bg.png")

    def field(w, left, right):
        p = Picture(w, 93, LOGIN_BODY + (255,))
        x0, x1 = (0 if left else -10), (w if right else w + 10)
        for top in (5, 49):
            p.framed(x0, top, x1, top + 40, 6, LINE, WHITE, WHITE)
        return p
    g.add(["context", "account_passwd_bg_left"], field(120, True, False), "field_left.png")
    g.add(["context", "account_passwd_bg_center"], field(331, False, False), "field_center.png")
    g.add(["context", "account_passwd_bg_right"], field(8, False, True), "field_right.png")
    # The foot closes the panel: the body's colour on down to the panel's edge line, so the
    # panel does not seem to end 55 points early over a band of another grey.
    foot = Picture(64, 55, LOGIN_BODY + (255,)).box(0, 54, 64, 55, LINE)
    g.add(["bottom", "bg"], foot, "bottom_bg.png")
    for key, upper, lower, edge in (("login", (0x8C, 0xCC, 0x52), (0x6A, 0xAE, 0x32), (0x58, 0x8A, 0x2A)),
                                    ("login_on", (0x5A, 0x9A, 0x2A), (0x7B, 0xB8, 0x43), (0x3E, 0x6E, 0x1A))):
        p = Picture(120, 40, LOGIN_BODY + (255,)).framed(0, 0, 120, 40, 8, edge, upper, lower)
        g.add(["bottom", key], p, "%s.png" % key)
    band = Picture(64, 64, INFO_BAND + (255,)).box(0, 0, 64, 1, (0xB8, 0xC8, 0xDC))
    g.add(["information", "bg"], band.box(0, 63, 64, 64, (0xB8, 0xC8, 0xDC)), "information_bg.png")
    for state, colour, ink in (("normal", (0x8A, 0x8A, 0x8A), WHITE), ("hover", BLUE, WHITE),
                               ("disable", (0xC8, 0xC8, 0xC8), (0xE8, 0xE8, 0xE8))):
        p = Picture(49, 31, OPAQUE_PAGE).gradient(0, 0, 49, 31, 8, colour, mix(colour, (0, 0, 0), 0.2))
        g.add(["return", state], p.icon("go-previous", 24.5, 15.5, 20, ink), "return_%s.png" % state)
    frame = Picture(138, 110, INFO_BAND + (255,)).framed(0, 0, 138, 110, 6, LINE, WHITE, (0xF0, 0xF0, 0xF0))
    g.add(["headicon", "bg"], frame, "headicon_bg.png")
    face = Picture(100, 100).gradient(0, 0, 100, 100, 0, (0xE4, 0xE8, 0xEE), (0xC8, 0xCE, 0xD8))
    g.add(["headicon", "prev"], face.icon("avatar-default", 50, 54, 78, (0x98, 0xA2, 0xB0)), "headicon_prev.png")
    for key, rank in (("not_yet", None), ("zero", 0), ("one", 1), ("two", 2), ("three", 3), ("four", 4),
                      ("five", 5), ("six", 6)):
        gold = rank is not None
        p = Picture(90, 26, INFO_BAND + (255,)).rounded(0, 1, 90, 25, 8,
                                                        (0xF0, 0xA0, 0x20) if gold else (0xB0, 0xB0, 0xB0))
        p.icon("starred", 14, 13, 16, WHITE)
        p.over(caption("VIP" if gold else "未开通", 44 if gold else 60, 22, WHITE, family="DejaVu Sans" if gold else CJK_FONT,
                       weight="bold"), 26, 2)
        if gold:
            p.over(digit(str(rank), 20, WHITE), 68, 3)
        g.add(["vip", key], p, "vip_%s.png" % key)
    for state, (upper, lower), edge in (("normal", NORMAL_FACE, LINE),
                                        ("hover", ((0xC8, 0xDA, 0xF2), (0xA8, 0xC4, 0xEC)), BLUE)):
        p = Picture(120, 40, INFO_BAND + (255,)).framed(0, 0, 120, 40, 8, edge, upper, lower)
        g.add(["logout", state], p, "logout_%s.png" % state)
    for colour, (upper, lower) in (("blue", (BLUE, BLUE_DARK)), ("black", ((0x6A, 0x6A, 0x6A), (0x48, 0x48, 0x48)))):
        whole = Picture(20, 22, INFO_BAND + (255,)).gradient(0, 2, 20, 20, 6, upper, lower)
        for key, x0, w in (("left", 0, 6), ("middle", 6, 8), ("right", 14, 6)):
            if colour == "black" and key == "left":
                continue
            piece = Picture(w, 22)
            piece.px = [row[x0:x0 + w] for row in whole.px]
            g.add([colour, key], piece, "%s_%s.png" % (colour, key))
    write_xml(os.path.join(root, "login_window_res.xml"),
              "The member's login window and account information window. Drawn by "
              "scripts/gen_pictures.py.", "user_login_window", g.entries)


WIFI_BODY = (0xE8, 0xEC, 0xF0)
WIFI_BAND = ((0x2F, 0x5F, 0x9E), (0x24, 0x4C, 0x82))


def wifi_window(root):
    """The Wi-Fi transfer window (wifi_wnd_res.xml, group "wifi_wnd"), 755 x 638, and its closing
    confirmation (612 x 325). The window tiles (copies) every picture over its rectangle, so each
    has its rectangle's size and is opaque on the colour behind it: the background with the light
    head, the dark band of the two hint lines and the panel behind the tabs; the tab titles
    (140 x 20); the three samples (300 x 260) that show the browser's upload page, the PC client
    and the desktop sync; the step numbers (24 x 24); the address field (338 x 40); the log's
    panel (715 x 226); the delete button (80 x 28); the buttons and the check box."""
    g = Group(root, "wifi_wnd")
    bg = Picture(755, 638, WIFI_BODY + (255,))
    bg.gradient(0, 0, 755, 56, 0, (0xFF, 0xFF, 0xFF), (0xEC, 0xEE, 0xF2)).box(0, 0, 755, 3, BLUE)
    bg.gradient(0, 56, 755, 88, 0, WIFI_BAND[0], WIFI_BAND[1])
    bg.framed(20, 112, 735, 392, 8, LINE, WHITE, WHITE)
    bg.box(0, 0, 1, 638, LINE).box(754, 0, 755, 638, LINE).box(0, 637, 755, 638, LINE)
    g.add(["wifi_wnd_bg_head"], bg, "bg_head.png")
    for state, upper, lower in (("normal", (0x8E, 0x8E, 0x8E), (0x6C, 0x6C, 0x6C)), ("down", BLUE, BLUE_DARK)):
        p = Picture(75, 34, mix((0xFF, 0xFF, 0xFF), (0xEC, 0xEE, 0xF2), 29 / 56.0) + (255,))
        g.add(["close", state], p.framed(0, 0, 75, 34, 8, (0x5C, 0x5C, 0x5C), upper, lower), "close_%s.png" % state)
    for state, (upper, lower), edge in (("normal", NORMAL_FACE, LINE),
                                        ("down", ((0xC8, 0xDA, 0xF2), (0xA8, 0xC4, 0xEC)), BLUE)):
        p = Picture(100, 30, WHITE + (255,)).framed(0, 0, 100, 30, 7, edge, upper, lower)
        g.add(["step", state], p, "step_%s.png" % state)
    g.add(["wifi_tabpage_title"], Picture(140, 20, WIFI_BODY + (255,)).gradient(0, 0, 140, 20, 6, BLUE, BLUE_DARK),
          "tab_selected.png")
    g.add(["wifi_tabpage_title_normal"], Picture(140, 20, WIFI_BODY + (255,)).framed(0, 0, 140, 20, 6, LINE,
                                                                                       WHITE, GRAY), "tab_normal.png")

    def sample(scene):
        p = Picture(300, 260, WHITE + (255,)).framed(0, 0, 300, 260, 10, LINE, (0xF4, 0xF7, 0xFB), (0xE2, 0xEA, 0xF4))
        scene(p)
        return p

    def browser(p):
        p.framed(20, 24, 280, 200, 6, GRAY_MID, WHITE, WHITE).box(21, 25, 279, 46, (0xDE, 0xE2, 0xE8))
        for i, c in enumerate((RED, YELLOW, GREEN)):
            p.disc(32 + 12 * i, 35.5, 4, c)
        p.rounded(78, 29, 270, 42, 4, WHITE).icon("web-browser", 88, 35.5, 10, GRAY_MID)
        p.icon("document-send", 150, 112, 60, BLUE)
        p.rounded(100, 158, 200, 182, 6, BLUE)
        p.icon("computer", 70, 230, 32, (0x60, 0x68, 0x74)).icon("go-next", 150, 230, 22, BLUE)
        p.icon("tablet", 230, 230, 32, (0x60, 0x68, 0x74))

    def client(p):
        p.framed(20, 24, 280, 200, 6, GRAY_MID, WHITE, WHITE).gradient(21, 25, 279, 52, 0, BLUE, BLUE_DARK)
        p.icon("video-x-generic", 40, 38.5, 16, WHITE)
        for i in range(4):
            p.box(36, 68 + 30 * i, 264, 88 + 30 * i, (0xE8, 0xEE, 0xF6))
            p.icon("video-x-generic", 50, 78 + 30 * i, 14, GRAY_MID).box(66, 75 + 30 * i, 200 - 24 * i, 81 + 30 * i, GRAY)
        p.icon("computer", 70, 230, 32, (0x60, 0x68, 0x74)).icon("network-wireless", 150, 230, 26, BLUE)
        p.icon("tablet", 230, 230, 32, (0x60, 0x68, 0x74))

    def usb(p):
        p.icon("computer", 84, 110, 104, (0x60, 0x68, 0x74)).icon("tablet", 224, 118, 84, (0x60, 0x68, 0x74))
        p.segment(120, 176, 200, 176, 4, GRAY_MID).segment(200, 176, 224, 166, 4, GRAY_MID)
        p.icon("media-removable", 150, 226, 30, BLUE)

    g.add(["wifi_browser_sample"], sample(browser), "browser_sample.png")
    g.add(["wifi_quorvan_sample"], sample(client), "quorvan_sample.png")
    g.add(["wifi_usb_sample"], sample(usb), "usb_sample.png")
    for key, n in (("wifi_point", "1"), ("wifi_point2", "2"), ("wifi_point3", "3")):
        p = Picture(24, 24, WHITE + (255,)).disc(12, 12, 12, BLUE)
        g.add([key], p.over(digit(n, 18, WHITE), 3, 3), "point%s.png" % ("" if n == "1" else n))
    addr = Picture(338, 40, WHITE + (255,)).framed(0, 0, 338, 40, 6, (0x9C, 0xB8, 0xDC), (0xF4, 0xF8, 0xFE),
                                                   (0xF4, 0xF8, 0xFE))
    g.add(["wifi_browser_address"], addr, "address_bg.png")
    g.entries.append((["wifi_quorvan_address"], "wifi_wnd/address_bg.png"))
    log = Picture(715, 226, WIFI_BODY + (255,)).framed(0, 0, 715, 226, 8, LINE, WHITE, WHITE)
    g.add(["wifi_list_bg"], log, "list_bg.png")
    # The delete button (80 x 28) carries its caption in white: a red face.
    delete = Picture(80, 28, WHITE + (255,)).framed(0, 0, 80, 28, 6, (0xA8, 0x24, 0x20), (0xE6, 0x52, 0x4A),
                                                    (0xC4, 0x32, 0x2C))
    g.add(["wifi_delete_button", "normal"], delete, "delete_button.png")
    g.entries.append((["wifi_delete_button", "down"], "wifi_wnd/delete_button.png"))
    dlg = Picture(612, 325, (0xF0, 0xF0, 0xF0, 255)).gradient(0, 0, 612, 64, 0, (0xFF, 0xFF, 0xFF), (0xE6, 0xEA, 0xF0))
    dlg.box(0, 0, 612, 3, BLUE).box(0, 64, 612, 65, LINE)
    dlg.box(0, 0, 1, 325, LINE).box(611, 0, 612, 325, LINE).box(0, 324, 612, 325, LINE)
    dlg.icon("dialog-warning", 580, 32, 24, ORANGE)
    g.add(["dlg_wnd", "bg"], dlg, "dlg_bg.png")
    for state, upper, lower in (("normal", (0x8E, 0x8E, 0x8E), (0x6C, 0x6C, 0x6C)), ("down", BLUE, BLUE_DARK)):
        p = Picture(130, 46, (0xF0, 0xF0, 0xF0, 255)).framed(0, 0, 130, 46, 8, (0x5C, 0x5C, 0x5C), upper, lower)
        g.add(["dlg_button", state], p, "dlg_button_%s.png" % state)
    for state, ticked in (("normal", False), ("down", True)):
        p = Picture(24, 24, (0xF0, 0xF0, 0xF0, 255)).framed(1, 1, 23, 23, 4, BLUE_DARK if ticked else GRAY_MID,
                                                            BLUE if ticked else WHITE, BLUE_DARK if ticked else GRAY)
        if ticked:
            p.icon("object-select", 12, 12, 18, WHITE)
        g.add(["checkbox", state], p, "checkbox_%s.png" % state)
    write_xml(os.path.join(root, "wifi_wnd_res.xml"),
              "The Wi-Fi transfer window: its background, the close and step buttons, the tab "
              "titles, the samples and step points of the three tabs, the address fields, the log's "
              "background, the rows' delete button and the closing confirmation's pictures. Drawn "
              "by scripts/gen_pictures.py.", "wifi_wnd", g.entries)


def root_background(root):
    """The root view's background ("bg.png", and "bg@2x.png" for scale 2), seen wherever no page
    draws: the page grey falling off to a darker edge, the wordmark faint in the middle."""
    for name, scale in (("bg.png", 1), ("bg@2x.png", 2)):
        w, h = 1024 * scale, 768 * scale
        p = Picture(w, h)
        top, bottom = (0xEC, 0xEC, 0xEC), (0xC8, 0xCA, 0xCE)
        p.px = [[mix(top, bottom, y / (h - 1.0)) + (255,)] * w for y in range(h)]
        mark = wordmark("Lumbra HD", 480 * scale, 96 * scale, (0xB8, 0xBA, 0xC0))
        p.over(mark, (w - mark.w) // 2, (h - mark.h) // 2)
        p.save(os.path.join(root, name))


GROUPS = {"root": [root_background, upgrade_prompt], "main": [main_window], "share": [share_window], "search": [common_pictures, search_pages],
          "player": [player_screen, end_page], "local": [local_window, lan_library],
          "cloud": [offline_space],
          "dialogs": [message_box, rights_window, save_window, login_window, wifi_window], "detail": [catalogue_common, detail_page, catalogue_pages]}


ICONS_LICENSE = """The icons in these pictures are symbolic icons of the GNOME Project's Adwaita icon theme
(Debian package adwaita-icon-theme), rendered to PNG, recoloured and composited with generated
art by scripts/gen_pictures.py.

Adwaita icon theme: Copyright (C) 2002-2014 the GNOME Project (https://www.gnome.org).
Symbolic icons: metaphors by Claire Alexander, Hylke Bons, Darren Wilson; artwork by Jakub
Steiner, Lapo Calamandrei, Hylke Bons.

They are used under either the GNU Lesser General Public License version 3 or the Creative
Commons Attribution-Share Alike 3.0 United States License, at your option. The pictures made from
them (every PNG under this folder that shows such an icon) are shared under the same terms.
  LGPL-3:       https://www.gnu.org/licenses/lgpl-3.0.html
                (on Debian: /usr/share/common-licenses/LGPL-3)
  CC-BY-SA-3.0: https://creativecommons.org/licenses/by-sa/3.0/us/

The full notice of the package, as installed, follows.

"""


def licence_notice(root):
    """The icon set's licence beside the pictures: a summary and the package's own notice."""
    notice = "/usr/share/doc/adwaita-icon-theme/copyright"
    with open(os.path.join(root, "ICONS-LICENSE"), "w", encoding="utf-8") as f:
        f.write(ICONS_LICENSE)
        with open(notice, encoding="utf-8") as src:
            shutil.copyfileobj(src, f)


def main():
    root = sys.argv[1]
    licence_notice(root)
    for name in sys.argv[2:] or list(GROUPS):
        for draw in GROUPS[name]:
            draw(root)


if __name__ == "__main__":
    main()
