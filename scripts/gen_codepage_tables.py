#!/usr/bin/env python3
"""Writes common/src/common/qv_charset_tables.cpp, the GBK and Big5 tables of the base library.

Run once from the repository root when the tables must change; the generated file is committed
so that builds need no Python:

    python3 scripts/gen_codepage_tables.py

The values come from Python's "gbk" codec (Microsoft code page 936, double-byte part, without
its user-defined areas) and its "big5" codec (Big5 with the ETEN rows 0xC6A1-0xC7FC). Cells in
the linear orders below that have no character hold 0xFFFF. Big5 duplicates (two codes for one
character) and a few symbols with disputed mappings are blanked so that every code point
occurs at most once and the reverse lookup is unique.

Besides the three tables, the script writes two direct lookup tables for each code page, so that
a conversion finds every character with one read:
- by code point (0x0000-0xFFFF): the double-byte code of that character, 0 when the code page
  has none;
- by double-byte code (from the first lead byte the code page uses to 0xFF, every trail byte,
  so that the code less the first lead byte's row is the position): the code point of its cell,
  0xFFFF when the code has a cell without a character, 0xFFFE when the code has no cell at all.
"""
import os
import sys

GBK_CELLS = 21796
GBK_PART2_CELLS = 868
BIG5_CELLS = 13712

# Big5 codes whose cells hold no character: duplicates of other codes and disputed symbols.
BIG5_BLANKED = (0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE, 0xC7FD, 0xC7FE)

NO_CHAR = 0xFFFF
NO_CELL = 0xFFFE

# The first lead byte of each code page's codes (the direct tables run from there to 0xFFFF).
GBK_LEAD_FIRST = 0x81
BIG5_LEAD_FIRST = 0xA1


def decode(code, codec):
    try:
        text = bytes((code >> 8, code & 0xFF)).decode(codec)
    except UnicodeDecodeError:
        return NO_CHAR
    if len(text) != 1 or ord(text) > 0xFFFF:
        return NO_CHAR
    return ord(text)


def trail_ok(trail):
    return 0x40 <= trail <= 0xFE and trail != 0x7F


def rows(first_lead, last_lead, first_trail, last_trail, last_code=0xFFFF):
    return [(lead << 8) | trail
            for lead in range(first_lead, last_lead + 1)
            for trail in range(first_trail, last_trail + 1)
            if trail != 0x7F and ((lead << 8) | trail) <= last_code]


def gbk_symbol_codes():
    """The assigned codes of the symbol area 0xA1A1-0xA9EF, ascending."""
    return [code for code in range(0xA1A1, 0xA9F0)
            if trail_ok(code & 0xFF) and decode(code, "gbk") != NO_CHAR]


def gbk_codes(part2):
    """GBK codes in the order of their index."""
    return (rows(0x81, 0xA0, 0x40, 0xFE) + part2 + rows(0xAA, 0xAF, 0x40, 0xA0) +
            rows(0xB0, 0xF7, 0x40, 0xFE) + rows(0xF8, 0xFE, 0x40, 0xA0, last_code=0xFE4F))


def big5_codes():
    """Big5 codes in the order of their index."""
    codes = []
    for lead in range(0xA1, 0xFA):
        if lead == 0xC8:
            continue
        for trail in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF)):
            code = (lead << 8) | trail
            if 0xA3C0 <= code <= 0xA3FE or code > 0xF9D5:
                continue
            codes.append(code)
    return codes


def code_by_code_point(codes, values):
    """For each code point 0-0xFFFF the code of its cell, 0 for none (always none below 0x80,
    which has no double-byte form)."""
    out = [0] * 0x10000
    for code, value in zip(codes, values):
        if value != NO_CHAR and value >= 0x80:
            out[value] = code
    return out


def code_point_by_code(codes, values, lead_first):
    """For each double-byte code from lead_first << 8 on the value of its cell, NO_CELL when it
    has no cell."""
    out = [NO_CELL] * (0x10000 - (lead_first << 8))
    for code, value in zip(codes, values):
        if code < lead_first << 8:
            sys.exit(f"code {code:04X} outside the direct table")
        out[code - (lead_first << 8)] = value
    return out


def check_unique(name, values):
    seen = {}
    for cell, value in enumerate(values):
        if value == NO_CELL:
            sys.exit(f"{name}: U+FFFE in cell {cell}")
        if value == NO_CHAR:
            continue
        if value in seen:
            sys.exit(f"{name}: U+{value:04X} in cells {seen[value]} and {cell}")
        seen[value] = cell


def emit_array(out, name, values, per_line=12):
    out.append(f"const uint16_t {name}[{len(values)}] = {{")
    for start in range(0, len(values), per_line):
        chunk = values[start:start + per_line]
        out.append("    " + ", ".join(f"0x{v:04X}" for v in chunk) + ",")
    out.append("};")
    out.append("")


def main():
    part2 = gbk_symbol_codes()
    gbk = [decode(code, "gbk") for code in gbk_codes(part2)]
    big5 = [NO_CHAR if code in BIG5_BLANKED else decode(code, "big5") for code in big5_codes()]

    if len(part2) != GBK_PART2_CELLS or len(gbk) != GBK_CELLS or len(big5) != BIG5_CELLS:
        sys.exit(f"unexpected table sizes {len(part2)} {len(gbk)} {len(big5)}")
    check_unique("gbk", gbk)
    check_unique("big5", big5)

    gbk_all_codes = gbk_codes(part2)
    big5_all_codes = big5_codes()

    out = [
        "// Generated by scripts/gen_codepage_tables.py from Python's gbk and big5 codecs.",
        "// Do not edit by hand: change the script and run it again.",
        "#include \"common/qv_charset_tables.h\"",
        "",
        "// UCS-2 value of each GBK double-byte code, by GBK index; 0xFFFF: no character.",
    ]
    emit_array(out, "gbk_unicode_charset", gbk)
    out.append("// Assigned codes of the GBK symbol area 0xA1A1-0xA9EF, ascending (GBK index 6080 + k).")
    emit_array(out, "gbk_charset_part2", part2)
    out.append("// UCS-2 value of each Big5 code, by Big5 index; 0xFFFF: no character.")
    emit_array(out, "big5_unicode_charset", big5)
    out.append("// The GBK code of each code point; 0: none.")
    emit_array(out, "gbk_code_by_code_point", code_by_code_point(gbk_all_codes, gbk), 16)
    out.append("// The Big5 code of each code point; 0: none.")
    emit_array(out, "big5_code_by_code_point", code_by_code_point(big5_all_codes, big5), 16)
    out.append("// The code point of each code from 0x8100 on, at code - 0x8100;")
    out.append("// 0xFFFF: a GBK cell without a character, 0xFFFE: no cell.")
    emit_array(out, "gbk_code_point_by_code",
               code_point_by_code(gbk_all_codes, gbk, GBK_LEAD_FIRST), 16)
    out.append("// The code point of each code from 0xA100 on, at code - 0xA100;")
    out.append("// 0xFFFF: a Big5 cell without a character, 0xFFFE: no cell.")
    emit_array(out, "big5_code_point_by_code",
               code_point_by_code(big5_all_codes, big5, BIG5_LEAD_FIRST), 16)

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, "common", "src", "common", "qv_charset_tables.cpp")
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(out))
    print(f"wrote {path}: gbk {len(gbk)} (+{len(part2)}), big5 {len(big5)}")


if __name__ == "__main__":
    main()
