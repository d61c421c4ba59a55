#!/usr/bin/env python3
"""The picture kit of scripts/gen_pictures.py: an RGBA picture painted by shapes and composited
icons, PNG and animated-GIF writers, a PNG reader, the resource-file writers, and the two outside
sources of the set: symbolic icons of Debian's adwaita-icon-theme and the "Lumbra HD" wordmark in
the client's font, both rendered by rsvg-convert (librsvg2-bin).

Only the standard library is imported; rsvg-convert is run as a program.
"""
import math
import os
import shutil
import struct
import subprocess
import tempfile
import textwrap
import zlib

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

# Where the symbolic icons and the client's fonts are found.
ICON_THEME = os.environ.get("LUMBRA_ICON_THEME", "/usr/share/icons/Adwaita/scalable")
WORDMARK_FONT = "DejaVu Sans"
CJK_FONT = "WenQuanYi Micro Hei"  # the client's font for Chinese text


# ---- PNG ----------------------------------------------------------------------------------------

def png(path, w, h, pixel):
    """Writes a w x h RGBA PNG whose pixel (x, y) is pixel(x, y), a 4-tuple."""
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


def read_png(path):
    """(w, h, rows) of an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes); rows[y][x] is
    a 4-tuple."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG" % path)
    return _decode(data)


def _decode(data):
    at, idat, w, h = 8, bytearray(), 0, 0
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                raise ValueError("only 8-bit RGBA PNGs without interlacing are read")
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(bytes(idat))
    stride, prev, rows, i = w * 4, bytearray(w * 4), [], 0
    for _ in range(h):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        rows.append([tuple(line[4 * x:4 * x + 4]) for x in range(w)])
        prev = line
    return w, h, rows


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

    def over(self, other, left, top):
        """Composites other (a Picture) onto this one at (left, top), source over destination."""
        for y in range(other.h):
            ty = top + y
            if not 0 <= ty < self.h:
                continue
            row = self.px[ty]
            for x in range(other.w):
                tx = left + x
                if not 0 <= tx < self.w:
                    continue
                sr, sg, sb, sa = other.px[y][x]
                if sa == 0:
                    continue
                dr, dg, db, da = row[tx]
                oa = sa + da * (255 - sa) / 255.0
                if oa <= 0:
                    continue

                def ch(s, d):
                    return int(round((s * sa + d * da * (255 - sa) / 255.0) / oa))
                row[tx] = (ch(sr, dr), ch(sg, dg), ch(sb, db), int(round(oa)))
        return self

    def icon(self, name, cx, cy, size, colour):
        """Composites the theme's symbolic icon `name`, size x size, centred on (cx, cy)."""
        return self.over(icon(name, size, colour), int(round(cx - size / 2.0)), int(round(cy - size / 2.0)))

    def save(self, path):
        png(path, self.w, self.h, lambda x, y: self.px[y][x])


def _tree(entries):
    """entries as nested dicts of names, a picture's file name at each leaf. A node that is both a
    picture and the parent of other pictures (a button's picture whose state faces hang below it)
    keeps its own file name under the key None."""
    tree = {}
    for names, filename in entries:
        node = tree
        for n in names[:-1]:
            if isinstance(node.get(n), str):
                node[n] = {None: node[n]}
            node = node.setdefault(n, {})
        last = names[-1]
        if isinstance(node.get(last), dict):
            node[last][None] = filename
        else:
            node[last] = filename
    return tree


def _emit(name, node, depth, out, share=False):
    """The res element of one node: a picture on one line; a group over several lines, its own
    picture's entity first when it has one, then its children."""
    pad = "  " * depth
    if isinstance(node, str):
        out.append('%s<res id="%s"><entity type="canvas" filename="%s"/></res>' % (pad, name, node))
        return
    mode = ' loadmode="share"' if share and depth == 1 else ""
    out.append('%s<res id="%s"%s>' % (pad, name, mode))
    if None in node:
        out.append('%s  <entity type="canvas" filename="%s"/>' % (pad, node[None]))
    for k, v in node.items():
        if k is not None:
            _emit(k, v, depth + 1, out, share)
    out.append("%s</res>" % pad)


def write_xml(path, comment, group, entries, share=False):
    """entries: (path of names below the group, file name relative to the resources folder). With
    group None, each entry's first name is a top-level group of the file. A shared group
    (loadmode "share") counts its loads: each page that loads it releases it once, and its
    pictures go with the last release. A path may name a picture and also lead to others below
    it: that node carries its own entity beside its children."""
    tree = _tree(entries)
    wrapped = textwrap.wrap(comment, 92)
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             "<!-- " + "\n     ".join(wrapped) + " -->", "<resources>"]
    if group is None:
        for name, node in tree.items():
            _emit(name, node, 1, lines, share)
    else:
        _emit(group, tree, 1, lines, share)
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




# ---- Pixel functions (a colour for each (x, y)) ----------------------------------------------------

def px_gradient(top, bottom, alpha=255, radius=0, w=0, h=0, left=True, right=True):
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


def px_triangle(color, w, h, down=True):
    def pixel(x, y):
        t = y / max(1, h - 1) if down else 1 - y / max(1, h - 1)
        half = (1 - t) * w / 2
        return color + (255,) if abs(x - (w - 1) / 2) <= half else (0, 0, 0, 0)
    return pixel


def px_disc_inset(color, w, h, inner=None):
    def pixel(x, y):
        cx, cy, r = (w - 1) / 2, (h - 1) / 2, min(w, h) / 2 - 1
        d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
        if inner is not None and d < r * 0.45:
            return inner + (255,)
        return color + (255,) if d <= r else (0, 0, 0, 0)
    return pixel


def px_tick_box(border, fill, w, h, tick=None):
    def pixel(x, y):
        if x < 2 or y < 2 or x >= w - 2 or y >= h - 2:
            return border + (255,)
        if tick is not None and abs((x - 4) - (h - 8 - (y - 4)) * 0.5) < 2 and y > h // 2:
            return tick + (255,)
        if tick is not None and abs(x - y * 0.8 - 2) < 2 and y <= h // 2 + 2 and x > w // 3:
            return tick + (255,)
        return fill + (255,)
    return pixel


# ---- Icons and wordmark -------------------------------------------------------------------------

def _rsvg(args):
    tool = shutil.which("rsvg-convert")
    if tool is None:
        raise SystemExit("rsvg-convert is missing: run scripts/install-deps.sh (librsvg2-bin)")
    subprocess.run([tool] + args, check=True)


def icon_path(name):
    """The file of a symbolic icon of the theme, searched in its context folders."""
    for context in sorted(os.listdir(ICON_THEME)):
        path = os.path.join(ICON_THEME, context, name + "-symbolic.svg")
        if os.path.exists(path):
            return path
    raise SystemExit("icon %s-symbolic is not in %s: install adwaita-icon-theme" % (name, ICON_THEME))


def icon(name, size, colour):
    """A size x size Picture of the theme's symbolic icon, its shape in the given colour with the
    icon's own coverage as alpha."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "icon.png")
        _rsvg(["-w", str(size), "-h", str(size), "-f", "png", "-o", out, icon_path(name)])
        w, h, rows = read_png(out)
    p = Picture(w, h)
    for y in range(h):
        for x in range(w):
            a = rows[y][x][3]
            p.px[y][x] = tuple(colour[:3]) + (a,) if a else CLEAR
    return p


def wordmark(text, w, h, colour, weight="bold", margin=2, family=WORDMARK_FONT):
    """A w x h Picture of text in the client's font (DejaVu Sans), scaled to the largest size that
    fits inside the margin and centred vertically, left-aligned."""
    big = 200

    def render(svg, width, height):
        with tempfile.TemporaryDirectory() as tmp:
            src, out = os.path.join(tmp, "t.svg"), os.path.join(tmp, "t.png")
            with open(src, "w", encoding="utf-8") as f:
                f.write(svg)
            _rsvg(["-w", str(width), "-h", str(height), "-f", "png", "-o", out, src])
            return read_png(out)

    esc = text.replace("&", "&amp;").replace("<", "&lt;")
    fill = "#%02x%02x%02x" % tuple(colour[:3])

    def svg(width, height, transform):
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d">'
                '<g transform="%s"><text x="0" y="%d" font-family="%s" font-weight="%s" '
                'font-size="%d" fill="%s">%s</text></g></svg>'
                % (width, height, transform, big, family, weight, big, fill, esc))

    # Measure the ink box at a large size, then map it into the target box.
    mw, mh = big * (len(text) + 1), big * 2
    _, _, rows = render(svg(mw, mh, ""), mw, mh)
    xs = [x for y in range(mh) for x in range(mw) if rows[y][x][3]]
    ys = [y for y in range(mh) if any(px[3] for px in rows[y])]
    if not xs:
        raise SystemExit("the font %s drew nothing for %r" % (family, text))
    x0, x1, y0, y1 = min(xs), max(xs) + 1, min(ys), max(ys) + 1
    scale = min((w - 2 * margin) / (x1 - x0), (h - 2 * margin) / (y1 - y0))
    dx = margin - x0 * scale
    dy = (h - (y1 - y0) * scale) / 2 - y0 * scale
    _, _, rows = render(svg(w, h, "translate(%.3f %.3f) scale(%.5f)" % (dx, dy, scale)), w, h)
    p = Picture(w, h)
    p.px = [list(r) for r in rows]
    return p


def caption(text, w, h, colour, family=CJK_FONT, weight="normal", margin=2):
    """A w x h Picture of a short label in the client's font, centred both ways."""
    mark = wordmark(text, w, h, colour, weight=weight, margin=margin, family=family)
    ink = [x for y in range(mark.h) for x in range(mark.w) if mark.px[y][x][3]]
    shift = (w - (max(ink) + 1 + min(ink))) // 2 if ink else 0
    return Picture(w, h).over(mark, shift, 0)



def text_line(text, w, h, colour, size, family=CJK_FONT, weight="normal"):
    """A w x h Picture of text at a fixed font size (pixels), centred horizontally on its ink and
    set on a baseline that centres the font's capitals: labels drawn apart keep one size."""
    esc = text.replace("&", "&amp;").replace("<", "&lt;")
    fill = "#%02x%02x%02x" % tuple(colour[:3])
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d"><text x="%.2f" y="%.2f" '
           'text-anchor="middle" font-family="%s" font-weight="%s" font-size="%d" fill="%s">%s</text>'
           '</svg>' % (w, h, w / 2.0, (h + size * 0.72) / 2.0, family, weight, size, fill, esc))
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "t.svg"), os.path.join(tmp, "t.png")
        with open(src, "w", encoding="utf-8") as f:
            f.write(svg)
        _rsvg(["-w", str(w), "-h", str(h), "-f", "png", "-o", out, src])
        _, _, rows = read_png(out)
    p = Picture(w, h)
    p.px = [list(r) for r in rows]
    return p

def add_to_group(root, xml_name, group, entries):
    """Writes the pictures' lines as subtrees of the top-level group `group` of the resource file
    xml_name: each subtree named by the entries' first names replaces one of that name, or goes
    before the group's end. Other lines of the file are left as they are."""
    path = os.path.join(root, xml_name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    tree = _tree(entries)

    start = text.index('  <res id="%s">\n' % group)
    end = text.index("\n  </res>\n", start) + 1
    body = text[start:end]
    for name, node in tree.items():
        out = []
        _emit(name, node, 2, out)
        block = "\n".join(out) + "\n"
        opening = '    <res id="%s">\n' % name
        single = '    <res id="%s"><entity' % name
        if opening in body:
            i = body.index(opening)
            j = body.index("\n    </res>\n", i) + len("\n    </res>\n")
            body = body[:i] + block + body[j:]
        elif single in body:
            i = body.index(single)
            j = body.index("\n", i) + 1
            body = body[:i] + block + body[j:]
        else:
            body += block
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:start] + body + text[end:])
