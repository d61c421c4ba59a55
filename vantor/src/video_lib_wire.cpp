/*
 * Converts between what a PC on the LAN sends and the fixed-size records and URLs the library
 * works with, and seals the remembered password for storage. A discovery line becomes a cookie
 * record. A file list goes through the XML reader, whose callbacks share one ListReader: they fill
 * its entry and pass it on at the closing "file" tag if its name and URL hold. host_password_key
 * yields the key that host_password_seal and host_password_open take, and opening tells newer and
 * older node forms apart by the first byte.
 */
#include "video_lib_wire.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "common/aes.h"
#include "interface/qv_file.h"
#include "platform/user_defaults.h"
#include "xml_service/xml_service.h"

namespace {

// Cuts a long text instead of refusing it: 30 bytes into a 21-byte field keep the first 20 and a
// terminator. room must be at least 1, since room - 1 would wrap for 0. The cut counts bytes and
// may fall inside a multi-byte character.
void copy_cut(char *out, size_t room, const char *from, size_t length) {
  if (length >= room) length = room - 1;
  memcpy(out, from, length);
  out[length] = '\0';
}

bool is_hex40(const char *text) {
  if (text == nullptr || strlen(text) != 40) return false;
  for (const char *p = text; *p; ++p) {
    // isxdigit needs a value in unsigned char's range; without the cast a byte above 0x7F would be
    // negative where char is signed.
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

// All marks are found before anything is copied, so a missing mark leaves *out all zeros. Example:
// "x&Room;file_num=12;peer_id=AB;password=1" gives the name "Room", count 12, peer id "AB" and
// password_required 1.
int32_t video_lib_parse_cookie(const char *line, video_lib_cookie *out) {
  if (line == nullptr || out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  const char *name = strchr(line, '&');
  if (name == nullptr) return -1;
  ++name;
  const char *name_end = strchr(name, ';');
  if (name_end == nullptr) return -1;
  const char *count = strstr(name_end, "file_num=");
  if (count == nullptr) return -1;
  count += 9;
  const char *count_end = strchr(count, ';');
  if (count_end == nullptr) return -1;
  const char *peer = strstr(count_end, "peer_id=");
  if (peer == nullptr) return -1;
  peer += 8;
  const char *peer_end = strchr(peer, ';');
  if (peer_end == nullptr) return -1;
  const char *password = strstr(peer_end, "password=");
  if (password == nullptr) return -1;
  copy_cut(out->name, sizeof(out->name), name, size_t(name_end - name));
  // The count is decimal: digits up to the ';' (anything else ends it), held within int32.
  int64_t value = 0;
  for (const char *p = count; p < count_end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Capped after each digit, so the next multiplication stays within int64 however many digits
    // arrive.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  out->file_count = int32_t(value);
  copy_cut(out->peer_id, sizeof(out->peer_id), peer, size_t(peer_end - peer));
  // The mark is 9 characters long, so index 9 is at worst the terminator. Anything but '1' counts
  // as no password.
  out->password_required = password[9] == '1' ? 1 : 0;
  return 0;
}

std::string video_lib_encode_userinfo(const std::string &text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string video_lib_dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

std::string video_lib_filelist_url(const std::string &password, uint32_t address, int32_t port) {
  return "http://" VIDEO_LIB_USER ":" + video_lib_encode_userinfo(password) + "@" +
         video_lib_dotted(address) + ":" + std::to_string(port) + "/filelist.xml";
}

int32_t video_lib_file_url_ok(const char *url, uint32_t address) {
  if (url == nullptr || strncmp(url, "http://", 7) != 0) return 0;
  const char *host = url + 7;
  size_t authority = strcspn(host, "/?#");
  std::string part(host, authority);
  // A user part would move the host: in "one@two" the host is "two". An '@' after the authority,
  // in the path, is accepted.
  if (part.find('@') != std::string::npos) return 0;
  for (unsigned char c : std::string(url)) {
    if (c < 0x20 || c == 0x7F) return 0;
  }
  size_t colon = part.find(':');
  std::string name = part.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = part.substr(colon + 1);
    // One to five digits pass; a colon with nothing after it is refused.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return 0;
  }
  return name == video_lib_dotted(address) ? 1 : 0;
}

std::string video_lib_auth_file_url(const std::string &password, const char *url) {
  std::string rest = url != nullptr && strlen(url) >= 7 ? url + 7 : "";
  return "http://" VIDEO_LIB_USER ":" + video_lib_encode_userinfo(password) + "@" + rest;
}

// The limits are strict: 1024 bytes read "1024B". For 1536 the unit is 1024, q is 1 and d is 512 *
// 10 / 1024 = 5, hence "1.5KB"; for 1025 d is 0 and the text is "1KB".
std::string video_lib_size_text(uint64_t size) {
  uint64_t unit = 1;
  const char *name = "B";
  if (size > (1ull << 30)) {
    unit = 1ull << 30;
    name = "GB";
  } else if (size > (1ull << 20)) {
    unit = 1ull << 20;
    name = "MB";
  } else if (size > 1024) {
    unit = 1024;
    name = "KB";
  }
  uint64_t q = size / unit;
  uint64_t d = (size % unit) * 10 / unit;
  char text[48];
  if (d == 0) {
    snprintf(text, sizeof(text), "%llu%s", static_cast<unsigned long long>(q), name);
  } else {
    snprintf(text, sizeof(text), "%llu.%llu%s", static_cast<unsigned long long>(q),
             static_cast<unsigned long long>(d), name);
  }
  return text;
}

std::string video_lib_poster_name(const char *content_id, uint64_t size) {
  if (!is_hex40(content_id)) return "";
  return std::string(content_id) + "_" + std::to_string(size) + ".jpg";
}

std::string video_lib_stat_text(const char *content_id) {
  if (!is_hex40(content_id)) return "1234567890123456789012345678901234567890";
  return content_id;
}

int32_t video_lib_parse_address(const char *text, uint32_t *address) {
  if (text == nullptr) return 0;
  int dots = 0;
  for (const char *p = text; *p; ++p) dots += *p == '.';
  in_addr a{};
  if (dots != 3 || inet_pton(AF_INET, text, &a) != 1 || a.s_addr == 0) return 0;
  if (address) *address = a.s_addr;
  return 1;
}

// ---- filelist.xml

namespace {

enum Field { kNone, kTotal, kFile, kName, kCid, kGcid, kSize, kUrl, kPic };

// The state of one parse, handed to the callbacks as their user pointer. total and dropped may be
// null. entry is reused for the next file, so on_file must copy what it wants to keep.
struct ListReader {
  uint32_t address;
  int32_t *total;
  const std::function<void(const video_lib_list_entry &)> *on_file;
  int32_t *dropped;
  video_lib_list_entry entry;
};

Field field_of(const char *name) {
  static const struct {
    const char *name;
    Field field;
  } kFields[] = {{"total", kTotal}, {"file", kFile}, {"name", kName}, {"cid", kCid},
                 {"gcid", kGcid},   {"size", kSize}, {"url", kUrl},   {"pic", kPic}};
  for (const auto &f : kFields) {
    if (strcmp(name, f.name) == 0) return f.field;
  }
  return kNone;
}

// Reads leading digits and stops at limit before value * 10 + digit could pass it. With limit
// 2147483647, value 214748364 and digit 8, (limit - 8) / 10 is 214748363, so limit is returned. A
// text without a leading digit gives 0.
uint64_t decimal(const char *text, uint64_t limit) {
  uint64_t value = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
    if (value > (limit - uint64_t(*p - '0')) / 10) return limit;
    value = value * 10 + uint64_t(*p - '0');
  }
  return value;
}

int32_t on_start(void *user, void *, uintptr_t, int32_t, const char *name, void **,
                 uintptr_t *context) {
  auto *r = static_cast<ListReader *>(user);
  Field f = field_of(name);
  *context = f;
  // Without this, a file that lacks an element would inherit the previous file's value.
  if (f == kFile) memset(&r->entry, 0, sizeof(r->entry));
  return 0;
}

// The context set in on_start picks the field. Long texts are cut here, before on_end checks them,
// so the checks see exactly what on_file will get.
int32_t on_value(void *user, void *, uintptr_t context, int32_t, const char *text) {
  auto *r = static_cast<ListReader *>(user);
  video_lib_list_entry &e = r->entry;
  size_t length = strlen(text);
  switch (Field(context)) {
    case kTotal:
      if (r->total) *r->total = int32_t(decimal(text, INT32_MAX));
      break;
    case kName:
      copy_cut(e.name, sizeof(e.name), text, length);
      break;
    case kCid:
      copy_cut(e.cid, sizeof(e.cid), text, length);
      break;
    case kGcid:
      copy_cut(e.gcid, sizeof(e.gcid), text, length);
      break;
    case kSize:
      e.size = decimal(text, UINT64_MAX);
      break;
    case kUrl:
      copy_cut(e.url, sizeof(e.url), text, length);
      break;
    case kPic:
      copy_cut(e.pic, sizeof(e.pic), text, length);
      break;
    default:
      break;
  }
  return 0;
}

int32_t on_end(void *user, void *, uintptr_t context, int32_t, const char *) {
  auto *r = static_cast<ListReader *>(user);
  if (Field(context) != kFile) return 0;
  // The name becomes a file name in the download folder, and the URL gets the PC's password:
  // both must be what they claim.
  if (qv_is_file_name_valid(r->entry.name) != 1 ||
      video_lib_file_url_ok(r->entry.url, r->address) != 1) {
    if (r->dropped) ++*r->dropped;
    return 0;
  }
  (*r->on_file)(r->entry);
  return 0;
}

template <typename Read>
int32_t read_list(uint32_t address, int32_t *total,
                  const std::function<void(const video_lib_list_entry &)> &on_file,
                  int32_t *dropped, Read read) {
  // Holds a pointer to the caller's on_file, so the callbacks must all have run by the time read
  // returns.
  auto *reader = new ListReader{address, total, &on_file, dropped, {}};
  xml_service *service = create_xml_service();
  int32_t ret = service ? read(service, reader) : XML_SERVICE_ERR_NO_PARSER;
  destroy_xml_service(service);
  delete reader;
  return ret;
}

}  // namespace

int32_t video_lib_parse_filelist(const char *data, size_t length, uint32_t address, int32_t *total,
                                 const std::function<void(const video_lib_list_entry &)> &on_file,
                                 int32_t *dropped) {
  // The reader takes an int32 length; a larger one is refused before the cast could change it.
  if (length > INT32_MAX) return XML_SERVICE_ERR_PARSE;
  return read_list(address, total, on_file, dropped, [&](xml_service *s, ListReader *r) {
    return read_xml_buffer(s, data, int32_t(length), r, on_start, on_end, nullptr, on_value);
  });
}

int32_t video_lib_parse_filelist_file(
    const char *path, uint32_t address, int32_t *total,
    const std::function<void(const video_lib_list_entry &)> &on_file, int32_t *dropped) {
  return read_list(address, total, on_file, dropped, [&](xml_service *s, ListReader *r) {
    return read_xml_file(s, path, int32_t(strlen(path)), r, on_start, on_end, nullptr, on_value);
  });
}

// ---- host_password node data

namespace {

// The tag key is derived from the sealing key, so the cipher and the tag never share a key.
void password_tag(const uint8_t key[16], const char *sealed, size_t length, uint8_t tag[16]) {
  static const char kLabel[] = "host_password tag";
  uint8_t tag_key[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, 16, reinterpret_cast<const uint8_t *>(kLabel), sizeof(kLabel) - 1,
       tag_key, &size);
  uint8_t full[32];
  // sealed starts at the version byte, so a change there or in the IV changes the tag as much as
  // one in the body.
  HMAC(EVP_sha256(), tag_key, 32, reinterpret_cast<const uint8_t *>(sealed), length, full, &size);
  memcpy(tag, full, 16);
}

// Deciphers the CBC body (IV first) and checks its padding. 0 with the password in out.
int32_t open_cbc(const uint8_t key[16], const char *iv_and_body, size_t body,
                 char out[VIDEO_LIB_PASSWORD_SIZE]) {
  // body excludes the IV. Padding adds at least one byte, so a valid body is never empty; the
  // upper bound keeps the loop inside plain.
  if (body == 0 || body % 16 != 0 || body > VIDEO_LIB_PASSWORD_SIZE) return -1;
  AES_CTX ctx;
  if (aes_init(&ctx, 16, key) != 0) return -1;
  uint8_t chain[16];
  memcpy(chain, iv_and_body, 16);
  uint8_t plain[VIDEO_LIB_PASSWORD_SIZE];
  // CBC: each deciphered block is XORed with the ciphertext block before it, the IV for the first.
  for (size_t i = 0; i < body; i += 16) {
    uint8_t block[16];
    memcpy(block, iv_and_body + 16 + i, 16);
    aes_invcipher(&ctx, block, plain + i);
    for (int j = 0; j < 16; ++j) plain[i + j] ^= chain[j];
    memcpy(chain, block, 16);
  }
  // The last byte gives the padding's length, and that many final bytes must hold it: a 5-byte
  // password ends in eleven bytes of value 11.
  uint8_t pad = plain[body - 1];
  if (pad == 0 || pad > 16) return -1;
  for (size_t i = body - pad; i < body; ++i) {
    if (plain[i] != pad) return -1;
  }
  size_t text = body - pad;
  if (text >= VIDEO_LIB_PASSWORD_SIZE || memchr(plain, 0, text) != nullptr) return -1;
  memcpy(out, plain, text);
  out[text] = '\0';
  return 0;
}

}  // namespace

// A 5-byte password gives 1 + 16 + 16 + 16 = 49 bytes; a 16-byte one gets a whole extra block of
// padding and gives 65. Keep passwords to 127 bytes, the most that host_password_open returns.
std::string host_password_seal(const uint8_t key[16], const std::string &password) {
  uint8_t iv[16];
  if (getrandom(iv, sizeof(iv), 0) != ssize_t(sizeof(iv))) return "";
  AES_CTX ctx;
  if (aes_init(&ctx, 16, key) != 0) return "";
  std::string plain = password;
  size_t pad = 16 - plain.size() % 16;
  plain.append(pad, char(pad));
  std::string out(1, '\x02');
  out.append(reinterpret_cast<const char *>(iv), 16);
  uint8_t chain[16];
  memcpy(chain, iv, 16);
  for (size_t i = 0; i < plain.size(); i += 16) {
    uint8_t block[16];
    for (int j = 0; j < 16; ++j) block[j] = uint8_t(plain[i + j]) ^ chain[j];
    // chain receives the new ciphertext, which is both the output and the link for the next block.
    aes_cipher(&ctx, block, chain);
    out.append(reinterpret_cast<const char *>(chain), 16);
  }
  uint8_t tag[16];
  password_tag(key, out.data(), out.size(), tag);
  out.append(reinterpret_cast<const char *>(tag), 16);
  return out;
}

int32_t host_password_open(const uint8_t key[16], const char *data, size_t length,
                           char out[VIDEO_LIB_PASSWORD_SIZE]) {
  // Set before the checks, so each failure below leaves an empty password in out.
  out[0] = '\0';
  if (data == nullptr || length == 0) return -1;
  if (data[0] == '\x02') {
    // Version byte, IV, body, tag: the tag is checked before anything is deciphered, so a
    // wrong key or an altered node is refused every time.
    if (length < 1 + 16 + 16 + 16) return -1;
    uint8_t tag[16];
    password_tag(key, data, length - 16, tag);
    if (CRYPTO_memcmp(tag, data + length - 16, 16) != 0) return -1;
    return open_cbc(key, data + 1, length - 1 - 16 - 16, out);
  }
  if (data[0] == '\x01') {
    // A node sealed before tags were added: padding is its only check.
    if (length < 1 + 16 + 16) return -1;
    return open_cbc(key, data + 1, length - 17, out);
  }
  // An old node: the clear-text password up to its zero byte.
  size_t text = strnlen(data, length);
  if (text >= VIDEO_LIB_PASSWORD_SIZE) return -1;
  copy_cut(out, VIDEO_LIB_PASSWORD_SIZE, data, text);
  return 0;
}

// The key is kept as 32 hex digits. A missing or unreadable value is replaced by a new random key,
// after which nodes sealed under the old one no longer open.
int32_t host_password_key(const std::string &secrets_path, uint8_t key[16]) {
  static const char kName[] = "host_password_key";
  platform::UserDefaults secrets(secrets_path, 0600);
  secrets.load();
  auto stored = secrets.string_for_key(kName);
  if (stored && stored->size() == 32) {
    bool ok = true;
    for (int i = 0; i < 16 && ok; ++i) {
      unsigned value = 0;
      ok = sscanf(stored->c_str() + 2 * i, "%2x", &value) == 1;
      key[i] = uint8_t(value);
    }
    if (ok) return 0;
  }
  if (getrandom(key, 16, 0) != 16) return -1;
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", key[i]);
  // A key that could not be stored counts as a failure, since what it sealed could not be opened
  // later.
  return secrets.set_string(kName, hex) == 0 ? 0 : -1;
}
