// The streaming bencode reader and the values it makes.
#include "vzm/wz_torrent_parser/wz_bencode.h"

#include <cstring>
#include <new>

#include "common/qv_string.h"
#include "interface/qv_file.h"

// A string value owns its terminated copy. A skipped string has a null _data, which delete[]
// accepts.
BC_STR_VALUE::~BC_STR_VALUE() {
  delete[] _data;
}

// Items go through BC_VALUE's virtual destructor, so deleting the root frees the whole tree.
// Whoever takes an item out must also remove its pointer from _items, or it is freed twice.
BC_LIST_VALUE::~BC_LIST_VALUE() {
  for (BC_VALUE *item : _items) delete item;
}

BC_DICT_VALUE::~BC_DICT_VALUE() {
  for (auto &item : _items) delete item.second;
}

namespace {

// Files from this size on are refused, so the string lengths and encoded lengths kept in the
// values fit in 32 bits.
constexpr uint64_t kMaxSeedSize = 1ull << 32;
// 4294967295, the largest 32-bit length, has 10 digits.
constexpr uint32_t kMaxStringLengthDigits = 10;
// 18446744073709551615, the largest uint64_t, has 20 digits. Leading zeros count towards the
// limit.
constexpr uint32_t kMaxIntegerDigits = 20;

// Bytes available in the window; refills it from the file when it is empty.
int32_t fill(BC_PARSER *p) {
  // The window is refilled only once all its bytes are consumed, so no unread byte is overwritten.
  // Callers ask when a value still needs a byte, so running out of input here means the value was
  // cut short.
  if (p->_pos < p->_window_len) return 0;
  if (p->_fd < 0 || p->_loaded >= p->_file_size) return WZ_TP_ERR_MALFORMED;
  uint64_t left = p->_file_size - p->_loaded;
  uint32_t want = left < p->_window_size ? static_cast<uint32_t>(left) : p->_window_size;
  uint32_t got = 0;
  // A short read is fine: _loaded advances by what arrived, and the next refill goes on from
  // there.
  if (qv_pread(p->_fd, reinterpret_cast<char *>(p->_window), want, p->_loaded, &got) != 0) {
    return WZ_TP_ERR_READ;
  }
  if (got == 0) return WZ_TP_ERR_MALFORMED;  // the file shrank under us
  p->_loaded += got;
  p->_window_len = got;
  p->_pos = 0;
  return 0;
}

// Leaves the byte unconsumed and therefore unhashed. The list and dictionary loops use it to tell
// the closing 'e' from the start of another value.
int32_t peek(BC_PARSER *p, uint8_t *byte) {
  QV_CHECK_VALUE(fill(p));
  *byte = p->_window[p->_pos];
  return 0;
}

// Input bytes are passed over here and nowhere else, which keeps the info hash complete. n must
// not exceed the unread bytes in the window.
void consume(BC_PARSER *p, uint32_t n) {
  if (p->_sha1_on) sha1_update(p->_sha1, p->_window + p->_pos, n);
  p->_pos += n;
  p->_consumed += n;
}

int32_t next(BC_PARSER *p, uint8_t *byte) {
  QV_CHECK_VALUE(peek(p, byte));
  consume(p, 1);
  return 0;
}

// Bytes of input not yet consumed.
uint64_t bytes_left(const BC_PARSER *p) {
  // Counts the unread bytes in the window as well as those still in the file. read_string holds a
  // declared length against it.
  return p->_file_size > p->_consumed ? p->_file_size - p->_consumed : 0;
}

// Decimal digits up to the terminator byte; at most max_digits of them.
int32_t read_number(BC_PARSER *p, uint8_t terminator, uint32_t max_digits, uint64_t *value,
                    uint32_t *digits) {
  uint64_t v = 0;
  uint32_t n = 0;
  for (;;) {
    uint8_t c = 0;
    QV_CHECK_VALUE(next(p, &c));
    if (c == terminator) break;
    // The terminator is tested first, so a number of exactly max_digits digits passes. A '-' is no
    // digit, so negative integers are malformed.
    if (c < '0' || c > '9' || n == max_digits) return WZ_TP_ERR_MALFORMED;
    const uint64_t d = c - '0';
    // Tests for overflow before multiplying. With v = 1844674407370955161, d = 5 gives exactly
    // UINT64_MAX and passes, while d = 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return WZ_TP_ERR_MALFORMED;
    v = v * 10 + d;
    ++n;
  }
  // An empty number, as in "ie", is malformed.
  if (n == 0) return WZ_TP_ERR_MALFORMED;
  *value = v;
  *digits = n;
  return 0;
}

int32_t read_value(BC_PARSER *p, BC_VALUE **out);

int32_t read_integer(BC_PARSER *p, BC_VALUE **out) {
  uint8_t c = 0;
  QV_CHECK_VALUE(next(p, &c));  // 'i'
  uint64_t value = 0;
  uint32_t digits = 0;
  QV_CHECK_VALUE(read_number(p, 'e', kMaxIntegerDigits, &value, &digits));
  auto *v = new (std::nothrow) BC_INT_VALUE;
  if (v == nullptr) return QV_ERR_OUT_OF_MEMORY;
  v->_value = value;
  // The digits as stored plus 'i' and 'e': "i42e" gives 4, and "i007e" gives 5 although its value
  // is 7.
  v->_encoded_len = digits + 2;
  *out = v;
  return 0;
}

int32_t read_string(BC_PARSER *p, BC_STR_VALUE **out) {
  uint64_t length = 0;
  uint32_t digits = 0;
  QV_CHECK_VALUE(read_number(p, ':', kMaxStringLengthDigits, &length, &digits));
  // Checked before anything is allocated: a length the file cannot hold is malformed.
  if (length >= (1ull << 32) || length > bytes_left(p)) return WZ_TP_ERR_MALFORMED;
  // The request is taken and cleared together, so it covers one string and cannot reach the next.
  const bool skip = p->_skip_string != 0;
  p->_skip_string = 0;
  auto *v = new (std::nothrow) BC_STR_VALUE;
  if (v == nullptr) return QV_ERR_OUT_OF_MEMORY;
  v->_len = static_cast<uint32_t>(length);
  // Digits, colon and text: "4:spam" gives 1 + 1 + 4 = 6.
  v->_encoded_len = digits + 1 + v->_len;
  if (!skip) {
    v->_data = new (std::nothrow) char[v->_len + 1];
    if (v->_data == nullptr) {
      delete v;
      return QV_ERR_OUT_OF_MEMORY;
    }
  }
  uint32_t done = 0;
  // A string may be longer than the window, so it is gathered piece by piece. A skipped string
  // runs through the same loop without the copy: its bytes must still be consumed, and hashed when
  // they lie inside `info`.
  while (done < v->_len) {
    const int32_t ret = fill(p);
    if (ret != 0) {
      delete v;
      return ret;
    }
    uint32_t n = p->_window_len - p->_pos;
    if (n > v->_len - done) n = v->_len - done;
    if (v->_data != nullptr) memcpy(v->_data + done, p->_window + p->_pos, n);
    consume(p, n);
    done += n;
  }
  if (v->_data != nullptr) v->_data[v->_len] = 0;
  *out = v;
  return 0;
}

int32_t read_list(BC_PARSER *p, BC_VALUE **out) {
  uint8_t c = 0;
  QV_CHECK_VALUE(next(p, &c));  // 'l'
  auto *list = new (std::nothrow) BC_LIST_VALUE;
  if (list == nullptr) return QV_ERR_OUT_OF_MEMORY;
  for (;;) {
    int32_t ret = peek(p, &c);
    if (ret == 0 && c == 'e') {
      consume(p, 1);
      break;
    }
    BC_VALUE *item = nullptr;
    if (ret == 0) ret = read_value(p, &item);
    if (ret != 0) {
      delete list;
      return ret;
    }
    if (item != nullptr && item->_kind == BC_DICT &&
        static_cast<BC_DICT_VALUE *>(item)->_has_length != 0 &&
        (p->_callback != nullptr || p->_pre_parser != 0)) {
      // A file dictionary: handed over and freed, never kept.
      if (p->_callback != nullptr) {
        // The callback runs while the surrounding values are still being read, so it can use only
        // what was known beforehand. It must not keep the dictionary, which is deleted next
        // whatever the result.
        ret = p->_callback(static_cast<BC_DICT_VALUE *>(item), p->_user1, p->_user2);
      }
      delete item;
      if (ret != 0) {
        delete list;
        return ret;
      }
      continue;
    }
    list->_items.push_back(item);
  }
  *out = list;
  return 0;
}

int32_t read_dict(BC_PARSER *p, BC_VALUE **out) {
  uint8_t c = 0;
  QV_CHECK_VALUE(next(p, &c));  // 'd'
  // read_value raises _depth before it calls here, so the outermost value sees 1.
  const bool is_root = p->_depth == 1;
  auto *dict = new (std::nothrow) BC_DICT_VALUE;
  if (dict == nullptr) return QV_ERR_OUT_OF_MEMORY;
  for (;;) {
    int32_t ret = peek(p, &c);
    if (ret == 0 && c == 'e') {
      consume(p, 1);
      break;
    }
    if (ret == 0 && (c < '0' || c > '9')) ret = WZ_TP_ERR_MALFORMED;  // keys are strings
    BC_STR_VALUE *key = nullptr;
    if (ret == 0) ret = read_string(p, &key);
    if (ret != 0) {
      delete dict;
      return ret;
    }
    // The key has its text because _skip_string is 0 whenever a key is read. It is copied by
    // length, so a NUL inside the key stays part of it.
    std::string name(key->_data, key->_len);
    delete key;
    bool hashing = false;
    if (name == "info" && is_root && p->_sha1 != nullptr && p->_info_done == 0) {
      // Hashing starts after the key is consumed and stops after the value's last byte, so it
      // covers the value alone, from its first byte to its closing one. A second `info` is not
      // hashed, which matches the first pair being the one kept.
      p->_sha1_on = 1;
      hashing = true;
    } else if (name == "pieces" && p->_keep_piece_hashes == 0) {
      p->_skip_string = 1;
    } else if (name == "length") {
      // Counted at any depth and for any kind of value, so the total can be higher than the number
      // of files.
      ++p->_length_count;
      dict->_has_length = 1;
    }
    BC_VALUE *value = nullptr;
    ret = read_value(p, &value);
    p->_skip_string = 0;
    if (hashing) {
      p->_sha1_on = 0;
      p->_info_done = 1;
    }
    if (ret != 0) {
      delete dict;
      return ret;
    }
    if (!dict->_items.emplace(std::move(name), value).second) delete value;  // first pair wins
  }
  *out = dict;
  return 0;
}

int32_t read_value(BC_PARSER *p, BC_VALUE **out) {
  *out = nullptr;
  uint8_t c = 0;
  QV_CHECK_VALUE(peek(p, &c));
  const bool digit = c >= '0' && c <= '9';
  if (!digit && c != 'i' && c != 'l' && c != 'd') return WZ_TP_ERR_MALFORMED;
  if (c != 'l' && c != 'd') {
    // A string value that is not skipped is read even where a `pieces` skip was asked for a
    // value of another kind.
    if (c == 'i') {
      p->_skip_string = 0;
      return read_integer(p, out);
    }
    BC_STR_VALUE *s = nullptr;
    QV_CHECK_VALUE(read_string(p, &s));
    *out = s;
    return 0;
  }
  // Left set, the request would drop the first string inside the container, and read_dict would
  // then build a key from a null pointer.
  p->_skip_string = 0;
  // Bounds the recursion of the reader, and with it that of the destructors and of write_value: 64
  // nested containers pass, the 65th is refused.
  if (p->_depth >= WZ_BC_MAX_DEPTH) return WZ_TP_ERR_MALFORMED;
  ++p->_depth;
  const int32_t ret = c == 'l' ? read_list(p, out) : read_dict(p, out);
  --p->_depth;
  return ret;
}

int32_t put(char *buffer, uint32_t size, uint32_t *used, const void *data, uint32_t n) {
  // *used never exceeds size, so the subtraction cannot wrap, whereas adding n to *used could.
  if (size - *used < n) return QV_ERR_BUFFER_NOT_ENOUGH;
  memcpy(buffer + *used, data, n);
  *used += n;
  return 0;
}

int32_t put_number(char *buffer, uint32_t size, uint32_t *used, uint64_t value) {
  // Room for the 20 digits of the largest value and the terminator.
  char digits[24];
  const int32_t n =
      qv_snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  return put(buffer, size, used, digits, static_cast<uint32_t>(n));
}

int32_t write_value(const BC_VALUE *value, char *buffer, uint32_t size, uint32_t *used) {
  switch (value->_kind) {
    case BC_INT: {
      QV_CHECK_VALUE(put(buffer, size, used, "i", 1));
      QV_CHECK_VALUE(
          put_number(buffer, size, used, static_cast<const BC_INT_VALUE *>(value)->_value));
      return put(buffer, size, used, "e", 1);
    }
    case BC_STR: {
      const auto *s = static_cast<const BC_STR_VALUE *>(value);
      if (s->_data == nullptr) return WZ_TP_ERR_MALFORMED;
      QV_CHECK_VALUE(put_number(buffer, size, used, s->_len));
      QV_CHECK_VALUE(put(buffer, size, used, ":", 1));
      return put(buffer, size, used, s->_data, s->_len);
    }
    case BC_LIST: {
      QV_CHECK_VALUE(put(buffer, size, used, "l", 1));
      for (const BC_VALUE *item : static_cast<const BC_LIST_VALUE *>(value)->_items) {
        QV_CHECK_VALUE(write_value(item, buffer, size, used));
      }
      return put(buffer, size, used, "e", 1);
    }
    case BC_DICT: {
      QV_CHECK_VALUE(put(buffer, size, used, "d", 1));
      // Keys come out in the map's byte order and without duplicates, so the output can differ
      // from the bytes that were read. The info hash is therefore taken from the input and not
      // from this output.
      for (const auto &item : static_cast<const BC_DICT_VALUE *>(value)->_items) {
        const uint32_t n = static_cast<uint32_t>(item.first.size());
        QV_CHECK_VALUE(put_number(buffer, size, used, n));
        QV_CHECK_VALUE(put(buffer, size, used, ":", 1));
        QV_CHECK_VALUE(put(buffer, size, used, item.first.data(), n));
        QV_CHECK_VALUE(write_value(item.second, buffer, size, used));
      }
      return put(buffer, size, used, "e", 1);
    }
    default:
      return WZ_TP_ERR_MALFORMED;
  }
}

}  // namespace

int32_t wz_bc_parser_create(uint8_t *window, uint32_t size, uint32_t filled, BC_PARSER **out) {
  if (out == nullptr || window == nullptr || filled > size) return QV_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (size < WZ_BC_MIN_WINDOW) return WZ_TP_ERR_WINDOW;
  auto *p = new (std::nothrow) BC_PARSER;
  if (p == nullptr) return QV_ERR_OUT_OF_MEMORY;
  p->_window = window;
  p->_window_size = size;
  p->_window_len = filled;
  // With _loaded equal to _file_size and no descriptor, fill reports the end of input once these
  // bytes are consumed.
  p->_loaded = filled;
  p->_file_size = filled;
  *out = p;
  return 0;
}

int32_t wz_bc_parser_destory(BC_PARSER *parser) {
  if (parser == nullptr) return 0;
  if (parser->_fd >= 0) qv_close_ex(parser->_fd);
  delete parser->_sha1;
  delete parser;
  return 0;
}

int32_t wz_bc_parser_init_file_para(BC_PARSER *parser, const char *path) {
  if (parser == nullptr || path == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (qv_file_exist(path) != 1) return WZ_TP_ERR_NO_FILE;
  int32_t fd = -1;
  int32_t ret = qv_open_ex(path, QV_OPEN_RDONLY, &fd);
  if (ret != 0) return ret;
  uint64_t size = 0;
  ret = qv_filesize(fd, &size);
  if (ret == 0 && size == 0) ret = WZ_TP_ERR_MALFORMED;
  if (ret == 0 && size >= kMaxSeedSize) ret = WZ_TP_ERR_TOO_LARGE;
  if (ret != 0) {
    qv_close_ex(fd);
    return ret;
  }
  // Reached only after the new file has passed its checks, so a failed call leaves the reader as
  // it was. From here the reader owns the descriptor.
  if (parser->_fd >= 0) qv_close_ex(parser->_fd);
  parser->_fd = fd;
  parser->_file_size = size;
  parser->_loaded = 0;
  parser->_consumed = 0;
  // Whatever the window held at creation is dropped; reading starts at the file's first byte.
  parser->_window_len = 0;
  parser->_pos = 0;
  return 0;
}

int32_t wz_bc_parser_init_sha1_para(BC_PARSER *parser) {
  if (parser == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (parser->_sha1 == nullptr) {
    parser->_sha1 = new (std::nothrow) SHA1_CTX;
    if (parser->_sha1 == nullptr) return QV_ERR_OUT_OF_MEMORY;
  }
  // Must run before wz_bc_parser_str: without a SHA-1 state, read_dict passes over `info`
  // unhashed.
  sha1_initialize(parser->_sha1);
  parser->_sha1_on = 0;
  parser->_info_done = 0;
  return 0;
}

int32_t wz_bc_parser_get_info_hash(BC_PARSER *parser, uint8_t hash[SHA1_DIGEST_SIZE]) {
  if (parser == nullptr || hash == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (parser->_sha1 == nullptr || parser->_info_done == 0) return WZ_TP_ERR_MALFORMED;
  return sha1_finish(parser->_sha1, hash);
}

int32_t wz_bc_parser_str(BC_PARSER *parser, BC_VALUE **out) {
  if (parser == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Restarts the depth count, which is how read_dict recognises the root.
  parser->_depth = 0;
  return read_value(parser, out);
}

int32_t wz_bc_dict_get_value(const BC_VALUE *dict, const char *key, BC_VALUE **out) {
  if (out != nullptr) *out = nullptr;
  if (dict == nullptr || dict->_kind != BC_DICT || key == nullptr || out == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  const auto &items = static_cast<const BC_DICT_VALUE *>(dict)->_items;
  auto it = items.find(key);
  // A missing key is no error: the answer is 0 with a null *out. The value found still belongs to
  // the dictionary and must not be freed by the caller.
  if (it != items.end()) *out = it->second;
  return 0;
}

int32_t wz_bc_value_write(const BC_VALUE *value, char *buffer, uint32_t size, uint32_t *used) {
  if (value == nullptr || buffer == nullptr || used == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *used = 0;
  // On failure the buffer holds a partial text and *used its length.
  return write_value(value, buffer, size, used);
}

void wz_bc_value_free(BC_VALUE *value) {
  delete value;
}
