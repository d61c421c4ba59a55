// Unsigned big integers for the member login's password block: 36 words, word 0 the number of
// 32-bit limbs in use (at least 1; zero is one limb of 0), words 1 to 35 the limbs, least
// significant first (at most 1,120 bits).
//
// Plain functions over caller-owned numbers; no allocation, no lock. Results that would need more
// than 35 limbs fail with 1424; the output is then not to be used.
#pragma once
#include <cstdint>

#define BIG_INT_WORDS 36
#define BIG_INT_MAX_LIMBS 35
// The widest modulus big_int_powmod accepts: its products need two limbs beyond it.
#define BIG_INT_MAX_MODULUS_LIMBS 32

struct big_int {
  uint32_t w[BIG_INT_WORDS];
};

// -1, 0 or 1 as a is below, equal to or above b.
int32_t big_int_compare(const big_int *a, const big_int *b);
void big_int_copy(big_int *to, const big_int *from);
void big_int_set_u64(big_int *n, uint64_t value);
bool big_int_is_zero(const big_int *n);
// r = a + b (r may be a or b). 1424 on overflow.
int32_t big_int_add(big_int *r, const big_int *a, const big_int *b);
int32_t big_int_add_u32(big_int *r, const big_int *a, uint32_t b);
// r = a - b, or 0 when b is above a.
void big_int_sub(big_int *r, const big_int *a, const big_int *b);
int32_t big_int_mul_u32(big_int *r, const big_int *a, uint32_t b);
// r = a * b (r must be neither a nor b).
int32_t big_int_mul(big_int *r, const big_int *a, const big_int *b);
// q = a / b, *remainder = a % b (q may be a). 1624 when b is 0.
int32_t big_int_div_u32(big_int *q, const big_int *a, uint32_t b, uint32_t *remainder);
int32_t big_int_mod_u32(const big_int *a, uint32_t b, uint32_t *remainder);
// r = a mod n by long division (r may be a). 1624 when n is 0.
int32_t big_int_mod(big_int *r, const big_int *a, const big_int *n);
// Hexadecimal text, most significant digit first; a character that is no hexadecimal digit
// counts as 0. 1424 when the number needs more than 35 limbs (leading zeros aside).
int32_t big_int_from_hex(big_int *n, const char *text, uint32_t length);
// Upper-case hexadecimal, no leading zeros ("0" for zero), terminated. -1 when size is not above
// 8 bytes per limb in use.
int32_t big_int_to_hex(const big_int *n, char *out, uint32_t size);
// r = base^e mod n by left-to-right square-and-multiply (r must be none of the inputs). 1624 for
// a zero modulus or one wider than BIG_INT_MAX_MODULUS_LIMBS limbs.
int32_t big_int_powmod(big_int *r, const big_int *base, const big_int *e, const big_int *n);
