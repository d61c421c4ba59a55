// Schoolbook arithmetic on 32-bit limbs; the modular power reduces after every limb of a product
// so that no intermediate grows beyond the modulus plus two limbs.
#include "vzm/member/big_int.h"

#include <cstring>

#include "common/qv_define.h"

namespace {

// Implements unsigned arithmetic over numbers that carry their own limb count in word 0. Inputs
// are read through a clamped count, and results are built in a local number, trimmed and copied
// out at the end, which lets outputs share storage with inputs. The modular power reduces its
// base, then drives a limb-wise modular product, which in turn uses the single-limb multiply, the
// add and the long division. Trimmed numbers matter throughout, since the zero test and the
// division look at the topmost counted limb.
uint32_t used(const big_int *n) {
  uint32_t count = n->w[0];
  // A count of 0, as in a zero-filled number, is read as one limb.
  if (count < 1) count = 1;
  if (count > BIG_INT_MAX_LIMBS) count = BIG_INT_MAX_LIMBS;
  return count;
}

// Drops leading zero limbs, keeping at least one.
void trim(big_int *n, uint32_t count) {
  while (count > 1 && n->w[count] == 0) --count;
  // The count is rewritten even when nothing is dropped, so callers may leave w[0] unset until
  // here.
  n->w[0] = count;
}

// r -= (a * q) << (32 * shift); the caller knows the result is not negative.
void sub_scaled(big_int *r, const big_int *a, uint32_t q, uint32_t shift) {
  uint32_t rn = used(r);
  uint32_t an = used(a);
  uint64_t carry = 0;   // of the product
  uint64_t borrow = 0;  // of the subtraction
  // Limb i of the product lands on limb i + shift of r; the limbs of r at or below shift stay as
  // they are.
  for (uint32_t i = 1; i + shift <= rn; ++i) {
    uint64_t product = carry;
    if (i <= an) product += uint64_t(a->w[i]) * q;
    carry = product >> 32;
    uint64_t take = (product & 0xFFFFFFFFu) + borrow;
    uint64_t have = r->w[i + shift];
    // The difference wraps modulo 2^32: have 0 and take 1 store 0xFFFFFFFF and set the borrow for
    // the next limb.
    r->w[i + shift] = uint32_t(have - take);
    borrow = have < take ? 1 : 0;
    // Once a is used up and nothing is carried or borrowed, the higher limbs of r cannot change.
    if (i >= an && carry == 0 && borrow == 0) break;
  }
  trim(r, rn);
}

}  // namespace

int32_t big_int_compare(const big_int *a, const big_int *b) {
  uint32_t an = used(a);
  uint32_t bn = used(b);
  uint32_t top = an > bn ? an : bn;
  // Limbs beyond a number's count read as 0, so numbers of different lengths compare correctly
  // from the longer one's top.
  for (uint32_t i = top; i >= 1; --i) {
    uint32_t x = i <= an ? a->w[i] : 0;
    uint32_t y = i <= bn ? b->w[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void big_int_copy(big_int *to, const big_int *from) {
  // memcpy must not be given overlapping ranges, so copying a number onto itself is skipped.
  if (to != from) memcpy(to, from, sizeof(big_int));
}

void big_int_set_u64(big_int *n, uint64_t value) {
  memset(n, 0, sizeof(big_int));
  n->w[1] = uint32_t(value);
  n->w[2] = uint32_t(value >> 32);
  trim(n, 2);
}

bool big_int_is_zero(const big_int *n) {
  // Relies on a trimmed number: two counted limbs that are both 0 would not be reported as zero.
  return used(n) == 1 && n->w[1] == 0;
}

int32_t big_int_add(big_int *r, const big_int *a, const big_int *b) {
  uint32_t an = used(a);
  uint32_t bn = used(b);
  uint32_t top = an > bn ? an : bn;
  big_int out{};
  uint64_t carry = 0;
  for (uint32_t i = 1; i <= top; ++i) {
    uint64_t sum = carry + (i <= an ? a->w[i] : 0) + (i <= bn ? b->w[i] : 0);
    out.w[i] = uint32_t(sum);
    carry = sum >> 32;
  }
  if (carry != 0) {
    // Checked before the limb is appended, so on overflow r keeps its old value.
    if (top == BIG_INT_MAX_LIMBS) return QV_ERR_BUFFER_NOT_ENOUGH;
    out.w[++top] = uint32_t(carry);
  }
  trim(&out, top);
  *r = out;
  return QV_SUCCESS;
}

int32_t big_int_add_u32(big_int *r, const big_int *a, uint32_t b) {
  big_int small;
  big_int_set_u64(&small, b);
  return big_int_add(r, a, &small);
}

void big_int_sub(big_int *r, const big_int *a, const big_int *b) {
  // Past this test a is strictly greater, so the loop below ends without a borrow.
  if (big_int_compare(a, b) <= 0) {
    big_int_set_u64(r, 0);
    return;
  }
  uint32_t an = used(a);
  uint32_t bn = used(b);
  big_int out{};
  uint64_t borrow = 0;
  for (uint32_t i = 1; i <= an; ++i) {
    uint64_t take = (i <= bn ? b->w[i] : 0) + borrow;
    uint64_t have = a->w[i];
    out.w[i] = uint32_t(have - take);
    borrow = have < take ? 1 : 0;
  }
  trim(&out, an);
  *r = out;
}

int32_t big_int_mul_u32(big_int *r, const big_int *a, uint32_t b) {
  uint32_t an = used(a);
  big_int out{};
  uint64_t carry = 0;
  for (uint32_t i = 1; i <= an; ++i) {
    // The largest product plus the largest carry, (2^32 - 1)^2 + 2^32 - 1, still fits 64 bits.
    uint64_t product = uint64_t(a->w[i]) * b + carry;
    out.w[i] = uint32_t(product);
    carry = product >> 32;
  }
  uint32_t top = an;
  if (carry != 0) {
    if (top == BIG_INT_MAX_LIMBS) return QV_ERR_BUFFER_NOT_ENOUGH;
    out.w[++top] = uint32_t(carry);
  }
  trim(&out, top);
  *r = out;
  return QV_SUCCESS;
}

int32_t big_int_mul(big_int *r, const big_int *a, const big_int *b) {
  uint32_t an = used(a);
  uint32_t bn = used(b);
  if (big_int_is_zero(a) || big_int_is_zero(b)) {
    big_int_set_u64(r, 0);
    return QV_SUCCESS;
  }
  // Trimmed factors give a product of an + bn - 1 or an + bn limbs. Two 18-limb factors pass here
  // with 35 or 36, and the top limb decides below.
  if (an + bn - 1 > BIG_INT_MAX_LIMBS) return QV_ERR_BUFFER_NOT_ENOUGH;
  uint64_t wide[2 * BIG_INT_MAX_LIMBS + 2] = {};
  for (uint32_t i = 1; i <= an; ++i) {
    uint64_t carry = 0;
    for (uint32_t j = 1; j <= bn; ++j) {
      // Product, stored limb and carry together reach at most 2^64 - 1, so t cannot overflow.
      uint64_t t = uint64_t(a->w[i]) * b->w[j] + wide[i + j - 1] + carry;
      wide[i + j - 1] = t & 0xFFFFFFFFu;
      carry = t >> 32;
    }
    wide[i + bn] += carry;
  }
  uint32_t top = an + bn;
  if (top > BIG_INT_MAX_LIMBS) {
    // Only an + bn = 36 gets here; the product fits if its 36th limb came out 0.
    if (wide[top] != 0) return QV_ERR_BUFFER_NOT_ENOUGH;
    top = BIG_INT_MAX_LIMBS;
  }
  big_int out{};
  for (uint32_t i = 1; i <= top; ++i) out.w[i] = uint32_t(wide[i]);
  trim(&out, top);
  *r = out;
  return QV_SUCCESS;
}

int32_t big_int_div_u32(big_int *q, const big_int *a, uint32_t b, uint32_t *remainder) {
  if (b == 0) return QV_ERR_INVALID_ARGUMENT;
  uint32_t an = used(a);
  big_int out{};
  uint64_t rest = 0;
  // Works from the top limb down. The rest is always below b, so each partial quotient fits 32
  // bits. For 2^32 + 5 divided by 2, the top limb gives 0 rest 1, the next 2147483650 rest 1.
  for (uint32_t i = an; i >= 1; --i) {
    uint64_t part = (rest << 32) | a->w[i];
    out.w[i] = uint32_t(part / b);
    rest = part % b;
  }
  trim(&out, an);
  *q = out;
  if (remainder != nullptr) *remainder = uint32_t(rest);
  return QV_SUCCESS;
}

int32_t big_int_mod_u32(const big_int *a, uint32_t b, uint32_t *remainder) {
  big_int q;
  return big_int_div_u32(&q, a, b, remainder);
}

int32_t big_int_mod(big_int *r, const big_int *a, const big_int *n) {
  if (big_int_is_zero(n)) return QV_ERR_INVALID_ARGUMENT;
  big_int rest;
  big_int_copy(&rest, a);
  uint32_t nn = used(n);
  // The divisor's leading limb plus one never underestimates the divisor's top, so each
  // quotient estimate times the divisor stays at or below the rest.
  uint64_t lead = uint64_t(n->w[nn]) + 1;
  // Each pass removes a multiple of n. For 100 mod 7, lead is 8: q = 12 leaves 16, q = 2 leaves 2,
  // and the loop ends.
  while (big_int_compare(&rest, n) >= 0) {
    uint32_t rn = used(&rest);
    uint64_t top = rest.w[rn];
    uint64_t q;
    uint32_t shift;
    if (top >= lead) {
      q = top / lead;
      shift = rn - nn;
    } else if (rn > nn) {
      // With top below lead, two limbs of the rest are needed for a nonzero estimate, one position
      // lower; the quotient still fits 32 bits.
      q = ((top << 32) | rest.w[rn - 1]) / lead;
      shift = rn - nn - 1;
    } else {
      q = 0;
      shift = 0;
    }
    if (q == 0) {
      // The rest and the divisor share their length and leading limb: subtract it once.
      big_int_sub(&rest, &rest, n);
      continue;
    }
    sub_scaled(&rest, n, uint32_t(q), shift);
  }
  big_int_copy(r, &rest);
  return QV_SUCCESS;
}

int32_t big_int_from_hex(big_int *n, const char *text, uint32_t length) {
  big_int out{};
  uint32_t i = 0;
  // Leading zeros do not count toward the width.
  while (i < length && text[i] == '0') ++i;
  // At most 280 significant digits fit, 8 for each of the 35 limbs.
  if ((length - i) > 8u * BIG_INT_MAX_LIMBS) return QV_ERR_BUFFER_NOT_ENOUGH;
  uint32_t digits = length - i;
  for (uint32_t k = 0; k < digits; ++k) {
    char c = text[length - 1 - k];
    uint32_t v = 0;
    if (c >= '0' && c <= '9')
      v = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = uint32_t(c - 'A' + 10);
    // Digits are taken from the right, eight to a limb. For "1A2", 2 goes to bits 0 to 3, A to
    // bits 4 to 7 and 1 to bits 8 to 11.
    out.w[1 + k / 8] |= v << (4 * (k % 8));
  }
  // Rounds up, so 9 digits take 2 limbs; empty text or nothing but zeros gives the number 0.
  uint32_t limbs = digits == 0 ? 1 : (digits + 7) / 8;
  trim(&out, limbs);
  *n = out;
  return QV_SUCCESS;
}

int32_t big_int_to_hex(const big_int *n, char *out, uint32_t size) {
  uint32_t nn = used(n);
  // Room is judged by limbs, not by digits: even the value 5 needs a buffer of 9 bytes.
  if (out == nullptr || size <= 8u * nn) return -1;
  static const char kDigits[] = "0123456789ABCDEF";
  uint32_t at = 0;
  bool leading = true;
  for (uint32_t i = nn; i >= 1; --i) {
    for (int32_t s = 28; s >= 0; s -= 4) {
      uint32_t v = (n->w[i] >> s) & 0xF;
      // Only zeros ahead of the first nonzero digit are skipped, across limbs too; 0x10203 keeps
      // its inner zeros.
      if (leading && v == 0) continue;
      leading = false;
      out[at++] = kDigits[v];
    }
  }
  if (at == 0) out[at++] = '0';
  out[at] = '\0';
  return QV_SUCCESS;
}

namespace {

// r = a * b mod n with a below n, formed limb by limb from b's most significant limb down:
// r = (r * 2^32 + a * limb) mod n.
int32_t mulmod(big_int *r, const big_int *a, const big_int *b, const big_int *n) {
  big_int acc;
  big_int_set_u64(&acc, 0);
  for (uint32_t i = used(b); i >= 1; --i) {
    // acc * 2^32: one limb up.
    uint32_t an = used(&acc);
    // Shifting a zero would leave a two-limb zero, which big_int_is_zero does not recognize.
    if (!big_int_is_zero(&acc)) {
      if (an + 1 > BIG_INT_MAX_LIMBS) return QV_ERR_BUFFER_NOT_ENOUGH;
      memmove(&acc.w[2], &acc.w[1], an * sizeof(uint32_t));
      acc.w[1] = 0;
      acc.w[0] = an + 1;
    }
    big_int part;
    QV_CHECK_VALUE(big_int_mul_u32(&part, a, b->w[i]));
    QV_CHECK_VALUE(big_int_add(&acc, &acc, &part));
    // Brings acc back below n for the next shift. Before this, acc and part are each below n *
    // 2^32, so a 32-limb modulus needs at most 34 limbs for their sum.
    QV_CHECK_VALUE(big_int_mod(&acc, &acc, n));
  }
  big_int_copy(r, &acc);
  return QV_SUCCESS;
}

}  // namespace

int32_t big_int_powmod(big_int *r, const big_int *base, const big_int *e, const big_int *n) {
  if (big_int_is_zero(n) || used(n) > BIG_INT_MAX_MODULUS_LIMBS) return QV_ERR_INVALID_ARGUMENT;
  big_int b;
  // mulmod needs its first factor below n, which also bounds the size of its partial products.
  QV_CHECK_VALUE(big_int_mod(&b, base, n));
  uint32_t en = used(e);
  int32_t top_bit = -1;
  for (int32_t bit = 31; bit >= 0; --bit)
    if ((e->w[en] >> bit) & 1u) {
      top_bit = bit;
      break;
    }
  // Takes 1 mod n rather than plain 1, so a modulus of 1 yields 0.
  if (top_bit < 0) {  // exponent 0
    big_int one;
    big_int_set_u64(&one, 1);
    return big_int_mod(r, &one, n);
  }
  big_int acc;
  // Starting from the base accounts for the exponent's top bit, so the loop begins one bit lower.
  // For e = 13 (binary 1101) acc goes from b to b^3, b^6 and b^13.
  big_int_copy(&acc, &b);
  big_int tmp;
  for (int32_t limb = int32_t(en); limb >= 1; --limb) {
    // When the top limb is 1, start is -1 and that limb adds no further step.
    int32_t start = limb == int32_t(en) ? top_bit - 1 : 31;
    for (int32_t bit = start; bit >= 0; --bit) {
      QV_CHECK_VALUE(mulmod(&tmp, &acc, &acc, n));
      if ((e->w[limb] >> bit) & 1u) {
        QV_CHECK_VALUE(mulmod(&acc, &tmp, &b, n));
      } else {
        big_int_copy(&acc, &tmp);
      }
    }
  }
  big_int_copy(r, &acc);
  return QV_SUCCESS;
}
