// The microblog clients' wire pieces, apart from the network so tests and fuzzers reach them:
// OAuth 1.0 percent-encoding and HMAC-SHA1 signing, the answers of the token steps, the
// multipart body of a picture post and the PNG re-encoding of a picture.
//
// Threads: any thread; nothing here keeps state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weibo_wire {

using Params = std::vector<std::pair<std::string, std::string>>;

// Escapes, in UTF-8, every byte but the letters, the digits and - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Base64 of HMAC-SHA1 of data under key.
std::string hmac_sha1_base64(std::string_view key, std::string_view data);

// The signed query of an OAuth 1.0 request: params plus the oauth_* parameters (signature method
// HMAC-SHA1, version 1.0, the encoded consumer key, timestamp, nonce and, when not empty, the
// token), sorted by name, as name=encoded value pairs joined by "&", followed by
// "&oauth_signature=" and the encoded signature over method & encoded url & encoded pairs with
// the key encoded consumer secret & token secret. url carries no query.
std::string oauth_signed_query(const std::string &method, const std::string &url,
                               const Params &params, const std::string &consumer_key,
                               const std::string &consumer_secret, const std::string &token,
                               const std::string &token_secret, int64_t timestamp,
                               const std::string &nonce);

// 32 random capital letters from "A" to "Y".
std::string oauth_nonce();

// A token that can be kept: 1 to 255 bytes, none of them a control byte, a blank or beyond
// ASCII.
bool token_is_sound(std::string_view token);

// Tencent's token answers: "name=value" pairs joined by "&"; true with both sound
// "oauth_token" and "oauth_token_secret".
bool parse_token_answer(std::string_view answer, std::string *token, std::string *secret);

// Sina's token answer: a JSON object whose "access_token" is a sound token string.
bool parse_sina_token_answer(std::string_view answer, std::string *token);

// A multipart/form-data body: for each text field "--boundary\r\nContent-Disposition: form-data;
// name=\"n\"\r\n\r\nvalue\r\n", then the file part (when file_name is not empty) with its
// filename and content type, and the closing "--boundary--\r\n".
std::string multipart_body(const std::string &boundary, const Params &fields,
                           const std::string &file_field, const std::string &file_name,
                           const std::string &content_type, std::string_view file_data);

// Decodes the picture file (PNG, JPEG or BMP) and encodes it as PNG into out; false when the
// file cannot be read or decoded.
bool picture_to_png(const std::string &path, std::string *out);

// The UTF-16 units of UTF-8 text with the byte offset each starts at (a byte that starts no
// valid sequence is one unit of its own); the second unit of a surrogate pair carries the
// offset -1.
struct Unit {
  uint16_t value;
  int32_t offset;
};
std::vector<Unit> utf16_units(std::string_view text);

}  // namespace weibo_wire
