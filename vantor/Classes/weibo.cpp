// The microblog clients: Sina Weibo over OAuth 2.0 (authorisation code) and Tencent Weibo over
// OAuth 1.0 (HMAC-SHA1), through libcurl. Each call makes its own client object; the tokens live
// in the 0600 secrets file between calls. Nothing secret is logged: this file logs nothing.
#include "weibo.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "cloud_account.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/bitmap/image_loader.h"
#include "platform/folders.h"
#include "platform/http_client.h"
#include "platform/user_defaults.h"
#include "weibo_wire.h"

namespace weibo_wire {

// Logs in to two microblog services and posts text or pictures there, behind plain C functions.
// The weibo_wire helpers encode, sign and parse; http_request sends and blocks until the answer or
// a timeout. Login has two steps: the caller gets an authorisation address, then hands back the
// code or verifier, which is traded for a token. The token goes into the secrets file, and a later
// post, made by a fresh client object, loads it from there. Each client refuses to work until its
// host, key and secret are all configured.
std::string percent_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The byte is taken as unsigned, so that c >> 4 lies in 0 to 15; a negative char would index
  // before the table. The bytes E4 B8 AD become "%E4%B8%AD", and a space becomes "%20", not "+".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string hmac_sha1_base64(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, &length);
  // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a terminating zero,
  // hence the + 1. A SHA-1 digest of 20 bytes gives 28 characters; n leaves the zero out.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, int(length));
  OPENSSL_cleanse(digest, sizeof digest);
  return std::string(reinterpret_cast<char *>(b64), size_t(n));
}

// Returns the complete query, signature last, ready to be sent as it stands. The values in params
// must be unencoded, because they are encoded here.
std::string oauth_signed_query(const std::string &method, const std::string &url,
                               const Params &params, const std::string &consumer_key,
                               const std::string &consumer_secret, const std::string &token,
                               const std::string &token_secret, int64_t timestamp,
                               const std::string &nonce) {
  Params all = params;
  all.emplace_back("oauth_signature_method", "HMAC-SHA1");
  all.emplace_back("oauth_version", "1.0");
  all.emplace_back("oauth_consumer_key", percent_encode(consumer_key));
  all.emplace_back("oauth_timestamp", std::to_string(timestamp));
  all.emplace_back("oauth_nonce", nonce);
  // The first login step has no token yet, and the parameter is then left out altogether.
  if (!token.empty()) all.emplace_back("oauth_token", token);
  // The server rebuilds the signed text from the parameters it receives, so both sides need the
  // same order: by name, then by value for equal names.
  std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  std::string normalised;
  for (const auto &[name, value] : all) {
    if (!normalised.empty()) normalised += '&';
    normalised += name + '=' + percent_encode(value);
  }
  // The joined parameters are encoded a second time as one piece: a space in a value is "%20" in
  // normalised and "%2520" in base. The only bare "&" signs left are the two that separate method,
  // address and parameters.
  std::string base = method + '&' + percent_encode(url) + '&' + percent_encode(normalised);
  // The "&" stays even when token_secret is empty, as it is for the first login step.
  std::string key = percent_encode(consumer_secret) + '&' + token_secret;
  std::string signature = hmac_sha1_base64(key, base);
  OPENSSL_cleanse(key.data(), key.size());
  // The signature cannot be part of what it signs, so it is appended last. It is encoded because
  // base64 may contain "+", "/" and "=".
  return normalised + "&oauth_signature=" + percent_encode(signature);
}

std::string oauth_nonce() {
  std::random_device device;
  // Both bounds are inclusive, so the letters run from A to Y.
  std::uniform_int_distribution<int> letter(0, 'Y' - 'A');
  std::string nonce(32, 'A');
  for (char &c : nonce) c = char('A' + letter(device));
  return nonce;
}

// Accepts 1 to WEIBO_TEXT_SIZE - 1 visible ASCII characters, codes 33 to 126. The upper limit
// leaves room for the terminating zero in the buffers that copy_out fills.
bool token_is_sound(std::string_view token) {
  if (token.empty() || token.size() >= WEIBO_TEXT_SIZE) return false;
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 127; });
}

// Reads an answer such as "oauth_token=ab&oauth_token_secret=cd". Values are taken as they stand,
// without decoding; other names are ignored, and the last of several equal names wins. The outputs
// are written only when both values are present and sound.
bool parse_token_answer(std::string_view answer, std::string *token, std::string *secret) {
  std::optional<std::string> t, s;
  size_t start = 0;
  // The last pair ends at answer.size(), which moves start one past it and ends the loop. With
  // "<=" an empty answer gives one empty pair, which has no "=" and is skipped.
  while (start <= answer.size()) {
    size_t end = answer.find('&', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view pair = answer.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (name == "oauth_token") t = std::string(value);
      if (name == "oauth_token_secret") s = std::string(value);
    }
    start = end + 1;
  }
  if (!t || !s || !token_is_sound(*t) || !token_is_sound(*s)) return false;
  *token = *t;
  *secret = *s;
  return true;
}

bool parse_sina_token_answer(std::string_view answer, std::string *token) {
  // The final false turns exceptions off: malformed text gives a discarded value, which
  // is_object() then rejects.
  nlohmann::json doc = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("access_token");
  if (it == doc.end() || !it->is_string()) return false;
  const std::string &value = it->get_ref<const std::string &>();
  if (!token_is_sound(value)) return false;
  *token = value;
  return true;
}

std::string multipart_body(const std::string &boundary, const Params &fields,
                           const std::string &file_field, const std::string &file_name,
                           const std::string &content_type, std::string_view file_data) {
  // Each field ends by writing the delimiter that opens the next part, so the file part can follow
  // directly and closes the body with "--" after the boundary.
  std::string body = "--" + boundary + "\r\n";
  for (const auto &[name, value] : fields) {
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--" + boundary + "\r\n";
  }
  if (!file_name.empty()) {
    body += "Content-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + file_name +
            "\"\r\n";
    body += "Content-Type: " + content_type + "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    // Appended by length, since picture data may contain zero bytes.
    body.append(file_data.data(), file_data.size());
    body += "\r\n--" + boundary + "--\r\n";
  }
  return body;
}

// Decodes whatever the image loader can read and encodes it again as PNG in memory. The bitmap
// belongs to this function and is destroyed on both outcomes after loading.
bool picture_to_png(const std::string &path, std::string *out) {
  bitmap *b = create_bitmap_from_file(path.c_str(), int32_t(path.size()));
  if (b == nullptr) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(b->width);
  image.height = png_uint_32(b->height);
  image.format = PNG_FORMAT_BGRA;
  // Pictures without meaningful alpha are written opaque.
  if (!b->alpha) {
    for (int32_t y = 0; y < b->height; ++y) {
      uint8_t *row = b->pixels + size_t(y) * size_t(b->pitch);
      // In BGRA order the alpha is the fourth byte of a pixel: for x = 2 it is at offset 11 of the
      // row.
      for (int32_t x = 0; x < b->width; ++x) row[4 * x + 3] = 0xFF;
    }
  }
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call does the writing.
  bool ok = png_image_write_to_memory(&image, nullptr, &size, 0, b->pixels, b->pitch, nullptr) &&
            size > 0;
  if (ok) {
    out->assign(size, '\0');
    ok = png_image_write_to_memory(&image, out->data(), &size, 0, b->pixels, b->pitch, nullptr);
    // The second call sets size to the bytes really written, so the string is trimmed to that, or
    // emptied on failure.
    out->resize(ok ? size : 0);
  }
  png_image_free(&image);
  destroy_bitmap(b);
  return ok;
}

// Splits UTF-8 into UTF-16 units, each with the byte offset where its character starts; the second
// half of a surrogate pair has -1 instead. A byte that starts no valid sequence becomes U+FFFD and
// only that byte is skipped, so the loop moves on with any input.
std::vector<Unit> utf16_units(std::string_view text) {
  // The smallest code point for each count of continuation bytes. Longer forms of smaller values
  // are refused: C0 80 decodes to 0, which is below 0x80.
  static const uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
  std::vector<Unit> units;
  units.reserve(text.size());
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    // The number of continuation bytes the lead byte announces; 4 marks a byte that cannot lead a
    // sequence.
    size_t more = c < 0x80             ? 0
                  : (c & 0xE0) == 0xC0 ? 1
                  : (c & 0xF0) == 0xE0 ? 2
                  : (c & 0xF8) == 0xF0 ? 3
                                       : 4;
    if (more == 0) {
      // A sequence cut off by the end of the text fails the second test, so s[i + k] stays inside
      // the text.
      cp = c;
    } else if (more <= 3 && i + more < text.size()) {
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07. For E4 B8 AD, v goes
      // from 4 to 0x138 to 0x4E2D.
      uint32_t v = c & (0x3F >> more);
      bool ok = true;
      for (size_t k = 1; ok && k <= more; ++k) {
        ok = (s[i + k] & 0xC0) == 0x80;
        v = (v << 6) | (s[i + k] & 0x3F);
      }
      if (ok && v >= min_of[more] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = more + 1;
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which gives the units D83D and DE00.
      uint32_t v = cp - 0x10000;
      units.push_back({uint16_t(0xD800 + (v >> 10)), int32_t(i)});
      units.push_back({uint16_t(0xDC00 + (v & 0x3FF)), -1});
    } else {
      units.push_back({uint16_t(cp), int32_t(i)});
    }
    i += len;
  }
  return units;
}

}  // namespace weibo_wire

namespace {

using weibo_wire::Params;
using weibo_wire::percent_encode;

constexpr long kTimeoutSeconds = 60;
// on_body enforces this limit while the answer is arriving.
constexpr size_t kMaxAnswer = 1 << 20;
constexpr size_t kMaxPicture = 32u << 20;
constexpr char kSinaBoundary[] = "293iosfksdfkiowjksdf31jsiuwq003s02dsaffafass3qw";
constexpr char kDefaultPicture[] = "/image/page_weibo/default.png";

// The secrets file is read and rewritten as a whole; one lock keeps two calls of this process
// from losing each other's change.
std::mutex g_secrets_lock;

// Gives "" for a missing file path as well as for a missing key, so callers treat empty as not
// set. The mutex is not recursive: code that already holds g_secrets_lock must not call this.
std::string secret_value(const char *key) {
  std::lock_guard<std::mutex> hold(g_secrets_lock);
  std::string path = cloud_secrets_path();
  if (path.empty()) return std::string();
  platform::UserDefaults secrets(path, 0600);
  secrets.load();
  return secrets.string_for_key(key).value_or("");
}

// Stores (or, for empty values, removes) the pairs together.
void store_secrets(std::initializer_list<std::pair<const char *, std::string *>> pairs) {
  std::lock_guard<std::mutex> hold(g_secrets_lock);
  std::string path = cloud_secrets_path();
  if (!path.empty()) {
    platform::make_folders(platform::library_folder() + "/Preferences");
    platform::UserDefaults secrets(path, 0600);
    // The present contents are loaded before the change, because the application keys live in the
    // same file and must survive a token update.
    secrets.load();
    for (auto &[key, value] : pairs)
      value->empty() ? secrets.remove(key) : secrets.set_string(key, *value);
  }
  // Wipes the caller's own strings, even when there was no path to store to. Callers therefore
  // pass values they no longer need; the setAccessToken methods take theirs by value for this
  // reason.
  for (auto &[key, value] : pairs) OPENSSL_cleanse(value->data(), value->size());
}

// A host setting usable in an address: "host" or "host:port", nothing that could change the
// address's shape.
std::string host_setting(const char *key) {
  std::string host = platform::UserDefaults::standard().string_for_key(key).value_or("");
  // Brackets and colons let an IPv6 address with a port through. A "/", "?" or "@" makes the whole
  // setting count as absent, and the client then reports itself as not enabled.
  bool ok = !host.empty() && host.size() < 200 && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
  return ok ? host : std::string();
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto *out = static_cast<std::string *>(user);
  size_t n = size * count;
  // Returning fewer bytes than were offered makes libcurl abort the transfer, and http_request
  // then reports status 0 with an empty body.
  if (out->size() + n > kMaxAnswer) return 0;
  out->append(data, n);
  return n;
}

// One synchronous request. The HTTP status (0 when none arrived) and the answer's body.
struct Answer {
  long status = 0;
  std::string body;
};
Answer http_request(const std::string &method, const std::string &url,
                    const std::string &content_type, const std::string &body) {
  static std::once_flag once;
  // The global set-up must come before the first handle, and call_once makes competing first calls
  // wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Answer answer;
  CURL *curl = curl_easy_init();
  if (curl == nullptr) return answer;
  std::string ca_file =
      platform::UserDefaults::standard().string_for_key("tls.ca_file").value_or("");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its own status, which callers treat as a failure, and the body with
  // its tokens is not sent on to another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  platform::curl_trust_certificates(curl, ca_file);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_slist *headers = nullptr;
  // No cached answers, and no "Expect: 100-continue" round trip for the bodies.
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Expect:");
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body has to live until curl_easy_perform returns. The
    // length is given separately because a picture body may contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.status = 0;
    // A transfer that broke off may have left part of an answer; it is wiped so that callers never
    // parse half a token.
    OPENSSL_cleanse(answer.body.data(), answer.body.size());
    answer.body.clear();
  }
  // The handle refers to the header list without copying it, so the list is freed only after the
  // transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// Keeps the given order and encodes names as well as values: status with "a b" becomes
// "status=a%20b".
std::string form_encode(const Params &params) {
  std::string out;
  for (const auto &[name, value] : params) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + '=' + percent_encode(value);
  }
  return out;
}

bool file_exists(const std::string &path) {
  struct stat st {};
  // Folders and other special files do not count as existing here.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The picture to post: the given file when it exists, else the default picture; "" for neither.
std::string picture_path(const char *pic_path) {
  if (pic_path != nullptr && file_exists(pic_path)) return pic_path;
  std::string fallback = platform::resource_folder() + kDefaultPicture;
  return file_exists(fallback) ? fallback : std::string();
}

bool read_file(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg gives -1 on failure. The limit is checked before the buffer is allocated; a file of
  // exactly kMaxPicture bytes still passes.
  if (size < 0 || size_t(size) > kMaxPicture) return false;
  in.seekg(0);
  out->assign(size_t(size), '\0');
  return bool(in.read(out->data(), size));
}

void copy_out(char *buffer, const std::string &text) {
  if (buffer == nullptr) return;
  // The buffer must hold WEIBO_TEXT_SIZE bytes. A text that does not fit gives an empty string
  // instead of a cut one, since part of an address or token would be useless yet look real.
  snprintf(buffer, WEIBO_TEXT_SIZE, "%s", text.size() < WEIBO_TEXT_SIZE ? text.c_str() : "");
}

// OAuth 1.0 state and the signed synchronous request shared by the token steps and posts.
class WeiboBase {
 public:
  virtual ~WeiboBase() {
    OPENSSL_cleanse(token_.data(), token_.size());
    OPENSSL_cleanse(token_secret_.data(), token_secret_.size());
  }
  virtual std::string appKey() const = 0;
  virtual std::string appSecret() const = 0;
  virtual bool is_login() const = 0;
  virtual void disconnect() = 0;
  virtual void loadAccessToken() = 0;

  // Used for the short-lived request token and the lasting access token alike; with an empty
  // token, requests are signed without one.
  void set_token(const std::string &token, const std::string &secret) {
    token_ = token;
    token_secret_ = secret;
  }

  // Signs params for method and url (no query) and sends them: in the body for POST, after "?"
  // otherwise.
  Answer syncWeiboHttpRequestWithOAuth(const std::string &url, const std::string &method,
                                       const Params &params) const {
    // The token pair must be set before this. Time and nonce are fresh for each request, and the
    // signed text itself is sent, so nothing can differ from what was signed.
    std::string query = weibo_wire::oauth_signed_query(
        method, url, params, appKey(), appSecret(), token_, token_secret_, int64_t(time(nullptr)),
        weibo_wire::oauth_nonce());
    Answer a = method == "POST"
                   ? http_request(method, url, "application/x-www-form-urlencoded", query)
                   : http_request(method, url + "?" + query, "", "");
    OPENSSL_cleanse(query.data(), query.size());
    return a;
  }

 protected:
  std::string token_, token_secret_;
};

// Carries its single token as an ordinary form field and signs nothing, so the token pair of the
// base class stays unused here.
class SinaWeibo : public WeiboBase {
 public:
  SinaWeibo() : host_(host_setting("weibo.sina_host")) {}
  ~SinaWeibo() override { OPENSSL_cleanse(access_token_.data(), access_token_.size()); }

  std::string appKey() const override { return secret_value(WEIBO_SINA_APP_KEY); }
  std::string appSecret() const override { return secret_value(WEIBO_SINA_APP_SECRET); }
  bool enabled() const { return !host_.empty() && !appKey().empty() && !appSecret().empty(); }
  bool is_login() const override { return !secret_value(WEIBO_SINA_TOKEN_KEY).empty(); }
  void disconnect() override {
    std::string empty;
    store_secrets({{WEIBO_SINA_TOKEN_KEY, &empty}});
  }
  void loadAccessToken() override { access_token_ = secret_value(WEIBO_SINA_TOKEN_KEY); }
  // Storing "" removes the entry, which is how disconnect works; here the token has already passed
  // token_is_sound.
  void setAccessToken(std::string token) { store_secrets({{WEIBO_SINA_TOKEN_KEY, &token}}); }

  std::string authorize_url() const {
    if (!enabled()) return std::string();
    return "https://" + host_ + "/oauth2/authorize?" +
           form_encode({{"client_id", appKey()},
                        {"response_type", "code"},
                        {"redirect_uri", "http://"},
                        {"display", "mobile"}});
  }

  // Reports no result: success shows only in is_login(). After a failed exchange an earlier token
  // stays stored.
  void requestAccessToken(const std::string &code) {
    if (!enabled() || code.empty()) return;
    std::string secret = appSecret();
    // The redirect_uri has to equal the one in authorize_url, because OAuth 2.0 compares the two.
    std::string body = form_encode({{"client_id", appKey()},
                                    {"client_secret", secret},
                                    {"grant_type", "authorization_code"},
                                    {"redirect_uri", "http://"},
                                    {"code", code}});
    Answer a = http_request("POST", "https://" + host_ + "/oauth2/access_token",
                            "application/x-www-form-urlencoded", body);
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(body.data(), body.size());
    std::string token;
    if (a.status == 200 && weibo_wire::parse_sina_token_answer(a.body, &token))
      setAccessToken(token);
    OPENSSL_cleanse(a.body.data(), a.body.size());
  }

  // Returns 0 only for status 200; a missing configuration, a missing login and any other status
  // all give -1. A null text is sent as an empty one.
  int32_t sendWeiboMessage(const char *text) {
    if (!enabled()) return -1;
    loadAccessToken();
    if (access_token_.empty()) return -1;
    std::string body =
        form_encode({{"status", text != nullptr ? text : ""}, {"access_token", access_token_}});
    Answer a = http_request("POST", "https://" + host_ + "/2/statuses/update.json",
                            "application/x-www-form-urlencoded", body);
    OPENSSL_cleanse(body.data(), body.size());
    return a.status == 200 ? 0 : -1;
  }

  int32_t sendWeiboMessageWithPic(const char *text, const std::string &picture) {
    if (!enabled()) return -1;
    loadAccessToken();
    std::string png;
    // Converting every picture first is what makes the fixed name "file.png" and the type
    // image/png true for any source format.
    if (!weibo_wire::picture_to_png(picture, &png)) return -1;
    std::string body = weibo_wire::multipart_body(
        kSinaBoundary, {{"status", text != nullptr ? text : ""}, {"access_token", access_token_}},
        "pic", "file.png", "image/png", png);
    // The header names the boundary without the two leading dashes that multipart_body puts before
    // it.
    Answer a = http_request("POST", "https://" + host_ + "/2/statuses/upload.json",
                            std::string("multipart/form-data; boundary=") + kSinaBoundary, body);
    OPENSSL_cleanse(body.data(), body.size());
    return a.status == 200 ? 0 : -1;
  }

 private:
  std::string host_;
  std::string access_token_;
};

class TencentWeibo : public WeiboBase {
 public:
  TencentWeibo() : host_(host_setting("weibo.tencent_host")) {}

  std::string appKey() const override { return secret_value(WEIBO_TENCENT_APP_KEY); }
  std::string appSecret() const override { return secret_value(WEIBO_TENCENT_APP_SECRET); }
  bool enabled() const { return !host_.empty() && !appKey().empty() && !appSecret().empty(); }
  // A signature needs both the token and its secret, so one alone does not count as logged in.
  bool is_login() const override {
    return !secret_value(WEIBO_TENCENT_TOKEN_KEY).empty() &&
           !secret_value(WEIBO_TENCENT_SECRET_KEY).empty();
  }
  void disconnect() override {
    std::string a, b;
    store_secrets({{WEIBO_TENCENT_TOKEN_KEY, &a}, {WEIBO_TENCENT_SECRET_KEY, &b}});
  }
  void loadAccessToken() override {
    set_token(secret_value(WEIBO_TENCENT_TOKEN_KEY), secret_value(WEIBO_TENCENT_SECRET_KEY));
  }
  void setAccessToken(std::string token, std::string secret) {
    store_secrets({{WEIBO_TENCENT_TOKEN_KEY, &token}, {WEIBO_TENCENT_SECRET_KEY, &secret}});
  }

  std::string requestTokenUrl() const { return "https://" + host_ + "/cgi-bin/request_token"; }
  std::string authorizeTokenUrl() const { return "https://" + host_ + "/cgi-bin/authorize"; }
  std::string accessTokenUrl() const { return "https://" + host_ + "/cgi-bin/access_token"; }

  // The request token and its secret, and the authorisation page's address; false when none.
  bool requestToken(std::string *url, std::string *token, std::string *secret) {
    if (!enabled()) return false;
    // This step is signed with the application secret alone, so any token is cleared first.
    set_token("", "");
    Answer a =
        syncWeiboHttpRequestWithOAuth(requestTokenUrl(), "GET", {{"oauth_callback", "null"}});
    bool ok = a.status == 200 && weibo_wire::parse_token_answer(a.body, token, secret);
    OPENSSL_cleanse(a.body.data(), a.body.size());
    if (ok) *url = authorizeTokenUrl() + "?oauth_token=" + percent_encode(*token);
    return ok;
  }

  // The request token and its secret must have been given through set_token, as they sign this
  // exchange. On success the lasting pair replaces the stored one; on failure the store is left
  // alone.
  void accessToken(const std::string &verifier) {
    if (!enabled()) return;
    Answer a =
        syncWeiboHttpRequestWithOAuth(accessTokenUrl(), "GET", {{"oauth_verifier", verifier}});
    std::string token, secret;
    if (a.status == 200 && weibo_wire::parse_token_answer(a.body, &token, &secret))
      setAccessToken(token, secret);
    OPENSSL_cleanse(a.body.data(), a.body.size());
  }

  // Status 400 is kept apart as -2; everything else but 200, including 0 for no answer, is -1.
  static int32_t result_of(long status) { return status == 400 ? -2 : status == 200 ? 0 : -1; }

  int32_t sendWeiboMessage(const char *text) {
    if (!enabled()) return -1;
    loadAccessToken();
    if (token_.empty() || token_secret_.empty()) return -1;
    Answer a = syncWeiboHttpRequestWithOAuth(
        "http://" + host_ + "/api/t/add", "POST",
        {{"content", text != nullptr ? text : ""}, {"format", "json"}, {"syncflag", "1"}});
    return result_of(a.status);
  }

  // The signed fields and the picture file as it is, in one multipart body.
  int32_t sendWeiboMessageWithPic(const char *text, const std::string &picture) {
    if (!enabled()) return -1;
    loadAccessToken();
    if (token_.empty() || token_secret_.empty()) return -1;
    std::string data;
    if (!read_file(picture, &data)) return -1;
    std::string url = "http://" + host_ + "/api/t/add_pic";
    std::string query = weibo_wire::oauth_signed_query(
        "POST", url, {{"content", text != nullptr ? text : ""}, {"clientip", "127.0.0.1"}},
        appKey(), appSecret(), token_, token_secret_, int64_t(time(nullptr)),
        weibo_wire::oauth_nonce());
    Params fields;
    // Takes the signed query apart again, since multipart fields carry plain values:
    // "content=a%20b" becomes the field content with "a b". The OAuth parameters and the signature
    // become fields in the same way.
    for (size_t start = 0; start <= query.size();) {
      // For the last pair find gives npos, which min turns into the end of the query.
      size_t end = std::min(query.find('&', start), query.size());
      std::string pair = query.substr(start, end - start);
      size_t eq = pair.find('=');
      if (eq != std::string::npos) {
        char *decoded =
            curl_easy_unescape(nullptr, pair.c_str() + eq + 1, int(pair.size() - eq - 1), nullptr);
        fields.emplace_back(pair.substr(0, eq), decoded != nullptr ? decoded : "");
        curl_free(decoded);
      }
      start = end + 1;
    }
    OPENSSL_cleanse(query.data(), query.size());
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole path is the
    // name.
    std::string name = picture.substr(picture.find_last_of('/') + 1);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Compares with the lower-case copy, so "A.JPG" is sent as image/jpeg while the name keeps its
    // case.
    auto ends = [&](const char *ext) {
      size_t n = strlen(ext);
      return lower.size() >= n && lower.compare(lower.size() - n, n, ext) == 0;
    };
    std::string type = ends(".png")                    ? "image/png"
                       : ends(".jpg") || ends(".jpeg") ? "image/jpeg"
                       : ends(".gif")                  ? "image/gif"
                                                       : "application/octet-stream";
    // The file name goes into a header line: keep it plain.
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
          return static_cast<unsigned char>(c) < ' ' || c == '"';
        }))
      name = "file";
    // A random boundary for each post makes it very unlikely that the picture's own bytes contain
    // it.
    std::string boundary = "----weibo" + weibo_wire::oauth_nonce();
    std::string body = weibo_wire::multipart_body(boundary, fields, "pic", name, type, data);
    for (auto &f : fields) OPENSSL_cleanse(f.second.data(), f.second.size());
    Answer a = http_request("POST", url, "multipart/form-data; boundary=" + boundary, body);
    OPENSSL_cleanse(body.data(), body.size());
    return result_of(a.status);
  }

 private:
  std::string host_;
};

}  // namespace

int32_t weibo_sina_enabled(void) {
  return SinaWeibo().enabled() ? 1 : 0;
}
int32_t weibo_tencent_enabled(void) {
  return TencentWeibo().enabled() ? 1 : 0;
}

// Makes no request: the address is put together from the settings, and is empty when the client is
// not enabled. The other two buffers are left untouched.
int32_t sina_weibo_login(char *url, char *, char *) {
  copy_out(url, SinaWeibo().authorize_url());
  return 0;
}

// Asks the server for a request token, so it blocks. The caller has to keep token and secret and
// pass them to get_tencent_oauthAccessToken with the verifier.
void tencent_weibo_login(char *url, char *token, char *secret) {
  std::string u, t, s;
  if (!TencentWeibo().requestToken(&u, &t, &s)) u.clear(), t.clear(), s.clear();
  // copy_out would blank only the address; clearing all three keeps the rule that the caller gets
  // a complete set or nothing.
  if (u.size() >= WEIBO_TEXT_SIZE) u.clear(), t.clear(), s.clear();
  copy_out(url, u);
  copy_out(token, t);
  copy_out(secret, s);
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(s.data(), s.size());
}

void requestAccessTokenWithAuthorizeCode(const char *code) {
  if (code == nullptr) return;
  SinaWeibo().requestAccessToken(code);
}

// Returns 0 in every case, so is_tencent_login has to be asked for the outcome.
int32_t get_tencent_oauthAccessToken(const char *verifier, const char *token, const char *secret) {
  if (verifier == nullptr || token == nullptr || secret == nullptr || token[0] == '\0') return 0;
  TencentWeibo client;
  client.set_token(token, secret);
  client.accessToken(verifier);
  return 0;
}

int32_t is_sina_login(void) {
  return SinaWeibo().is_login() ? 1 : 0;
}
int32_t is_tencent_login(void) {
  return TencentWeibo().is_login() ? 1 : 0;
}
void sina_disconnect(void) {
  SinaWeibo().disconnect();
}
void tencent_disconnect(void) {
  TencentWeibo().disconnect();
}

int32_t sina_weibo_sent_message(const char *text) {
  return SinaWeibo().sendWeiboMessage(text);
}
int32_t tencent_weibo_sent_message(const char *text) {
  return TencentWeibo().sendWeiboMessage(text);
}

int32_t sina_weibo_sent_message_with_pic(const char *text, const char *pic_path) {
  std::string picture = picture_path(pic_path);
  if (picture.empty()) return -1;
  return SinaWeibo().sendWeiboMessageWithPic(text, picture);
}

int32_t tencent_weibo_sent_message_with_pic(const char *text, const char *pic_path) {
  TencentWeibo client;
  // Checked before the picture is looked up, so no file is touched without a login.
  if (!client.is_login()) return -1;
  std::string picture = picture_path(pic_path);
  if (picture.empty()) return -1;
  return client.sendWeiboMessageWithPic(text, picture);
}

// Two ASCII characters count as one, rounded up, and every other UTF-16 unit counts as one. "abc"
// followed by one Chinese character gives (3 + 1) / 2 + 1 = 3; a character beyond U+FFFF counts as
// 2.
int32_t get_utf8_weibo_char_len(const char *text) {
  if (text == nullptr) return 0;
  int32_t half = 0, whole = 0;
  for (const auto &u : weibo_wire::utf16_units(text)) (u.value < 128 ? half : whole)++;
  return (half + 1) / 2 + whole;
}

const char *get_utf8_limited_char_nstring(const char *text, int32_t, int32_t, int32_t limit) {
  // The returned pointer is good until the next call on the same thread. It must not be passed
  // back in as text, because result is cleared before text is read.
  static thread_local std::string result;
  result.clear();
  if (text == nullptr) return result.c_str();
  std::string_view view(text);
  auto units = weibo_wire::utf16_units(view);
  int32_t half = 0, whole = 0;
  int32_t start_of_char = 0;
  for (const auto &u : units) {
    // The second half of a surrogate pair has offset -1 and leaves start_of_char at the first
    // half.
    if (u.offset >= 0) start_of_char = u.offset;
    (u.value < 128 ? half : whole)++;
    // Counts as get_utf8_weibo_char_len does and stops on reaching limit, so a cut result stays
    // below it. With limit 2, "abc" counts 1, 1, 2 and is cut to "ab". A limit of 0 or less gives
    // "".
    if ((half + 1) / 2 + whole >= limit) {
      // Stop before the character this unit belongs to (a surrogate pair stays whole).
      result.assign(view.substr(0, size_t(start_of_char)));
      return result.c_str();
    }
  }
  result.assign(view);
  return result.c_str();
}
