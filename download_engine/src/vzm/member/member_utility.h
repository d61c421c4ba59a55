// The member client's tables and password chain: level thresholds and titles, days to the next
// level, the MD5 digests of the password and its RSA-encrypted form.
//
// Plain functions on the caller's arguments; any thread. The random source of member_rsa can be
// replaced (tests fix the padding).
#pragma once
#include <cstdint>

#define MEMBER_LEVEL_COUNT 55
#define MEMBER_TOP_POINTS 99999999u
#define MEMBER_TITLE_SLOT 18
#define MEMBER_DIGEST_LEN 32
#define MEMBER_RSA_TEXT_LEN 64
// The public key's defaults (settings member.rsa_modulus and member.rsa_exponent).
#define MEMBER_RSA_MODULUS "6F2C94E10B8A3D57C26E09F4A1B7D83E"
#define MEMBER_RSA_EXPONENT "10001"

// The level of p points: the number of thresholds (50k^2 + 150k, k = 1..55) not above p.
uint32_t get_member_level(uint32_t points);
// The points of a level: threshold L for L = 1..55, 0 for level 0, 99999999 above 55.
uint32_t get_member_account(uint32_t level);
// Days to the next level at the daily gain of the VIP rank, rounded up.
uint32_t get_update_days(uint32_t points, uint32_t vip_rank);
// The level's title, UTF-8, in an 18-byte slot (the longest fills it without terminator).
const char *get_member_military_title(uint32_t level);

// 32 lower-case hexadecimal digits of the MD5 of text, and a terminating zero (out: 33 bytes).
int32_t encode_password_by_md5(const char *text, uint32_t length, char *out);
// MD5 of the 32 digest characters, again 32 lower-case digits and a zero (out: 33 bytes).
int32_t member_double_md5(const char *digest, char *out);

// Fills 16 characters of "0123456789ABCDEF".
typedef void (*MEMBER_PADDING_SOURCE)(char out[16]);
// Null: the system's random source (the default).
void member_set_padding_source(MEMBER_PADDING_SOURCE source);
// The encrypted password: each half of the double digest followed by 8 padding characters,
// read as hexadecimal m and written as m^e mod n in exactly 32 upper-case digits; 64 characters
// and a zero (out: 65 bytes). 1624 for a key that is empty, zero or too wide for its result.
int32_t member_rsa(const char *double_digest, const char *modulus_hex, const char *exponent_hex,
                   char *out);
