// Zero-terminated strings of 16-bit units (UCS-2), as the text engine keeps face names and text.
// Pure functions; any thread.
#pragma once
#include <cstdint>

// 1 when either is null; 0 when equal; else -1 or 1 by the first differing unit (unsigned).
int32_t qv_wcscmp(const uint16_t *a, const uint16_t *b);
// 0 for n = 0; 1 when either is null; else the difference of the units at the first mismatch,
// at a's terminator or at the n-th unit.
int32_t qv_wcsncmp(const uint16_t *a, const uint16_t *b, int32_t n);
// Copies src with its terminator (nothing when either is null); returns dest.
uint16_t *qv_wcscpy(uint16_t *dest, const uint16_t *src);
// Copies up to n units and pads the rest of the n with zeros after the terminator; returns dest.
// Like strncpy, dest is not terminated when src has n or more units.
uint16_t *qv_wcsncpy(uint16_t *dest, const uint16_t *src, int32_t n);
// Length in units; 0 for null.
int32_t qv_wcslen(const uint16_t *text);
// The first occurrence of pattern in text, or null; an empty pattern gives text.
const uint16_t *qv_wcsstr(const uint16_t *text, const uint16_t *pattern);
// An optional leading '-', then every following unit taken as a decimal digit (unchecked) up to
// the terminator; 0 for null.
int32_t qv_wtoi(const uint16_t *text);

// Copies ASCII text into dest (capacity units, always terminated; cut to fit).
void qv_ascii_to_wcs(uint16_t *dest, int32_t capacity, const char *ascii);
