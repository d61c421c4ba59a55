// Seed files into tp_seed_info records: character sets, titles, trackers, file entries.
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

#include <atomic>
#include <cstring>
#include <new>

#include "common/mempool_old.h"
#include "common/qv_charset.h"
#include "common/qv_string.h"
#include "interface/qv_file.h"

namespace {

// Atomic, so one thread may change the default while another creates a parser.
std::atomic<uint32_t> g_default_mode{WZ_TP_MODE_GBK};

// Null for a missing key, a value of another kind and a skipped string alike. The lookup's result
// can be ignored because a failed lookup leaves v null.
const BC_STR_VALUE *get_str(const BC_VALUE *dict, const char *key) {
  BC_VALUE *v = nullptr;
  wz_bc_dict_get_value(dict, key, &v);
  if (v == nullptr || v->_kind != BC_STR) return nullptr;
  const auto *s = static_cast<const BC_STR_VALUE *>(v);
  return s->_data != nullptr ? s : nullptr;
}

const BC_VALUE *get_kind(const BC_VALUE *dict, const char *key, uint32_t kind) {
  BC_VALUE *v = nullptr;
  wz_bc_dict_get_value(dict, key, &v);
  return v != nullptr && v->_kind == kind ? v : nullptr;
}

// The text of a string value up to its first NUL: names are C strings from here on.
std::string text_of(const BC_STR_VALUE *s) {
  return std::string(s->_data, strlen(s->_data));
}

// The set in which names are delivered. Modes that name no set of their own keep the torrent's.
uint32_t mode_charset(uint32_t mode, uint32_t torrent_charset) {
  switch (mode) {
    case WZ_TP_MODE_GBK:
      return WZ_TP_CHARSET_GBK;
    case WZ_TP_MODE_BIG5:
      return WZ_TP_CHARSET_BIG5;
    case WZ_TP_MODE_UTF8:
    case WZ_TP_MODE_UTF8_ONLY:
      return WZ_TP_CHARSET_UTF8;
    default:
      return torrent_charset;
  }
}

// Source, source length, output buffer, and a count that carries the buffer's room in and the
// length written out.
typedef int32_t (*Converter)(const char *, int32_t, char *, int32_t *);

int32_t convert_with(Converter fn, const std::string &src, std::string *out) {
  int32_t need = 0;
  // The first call passes no buffer and only asks for the size. The second converts into that size
  // plus one, and the length it reports, not the estimate, becomes the length of the result.
  if (fn(src.c_str(), static_cast<int32_t>(src.size()), nullptr, &need) != 0 || need < 0) {
    return -1;
  }
  std::string buffer(static_cast<size_t>(need) + 1, '\0');
  int32_t room = need + 1;
  if (fn(src.c_str(), static_cast<int32_t>(src.size()), buffer.data(), &room) != 0) return -1;
  buffer.resize(static_cast<size_t>(room));
  *out = std::move(buffer);
  return 0;
}

// Converts between the torrent character sets; GBK and Big5 are not converted into each other.
int32_t convert(const std::string &src, uint32_t from, uint32_t to, std::string *out) {
  // Equal sets copy the bytes unchanged, without checking that they are valid in that set.
  if (from == to || src.empty()) {
    *out = src;
    return 0;
  }
  if (from == WZ_TP_CHARSET_GBK && to == WZ_TP_CHARSET_UTF8) {
    return convert_with(qv_gbk_2_utf8, src, out) == 0 ? 0 : WZ_TP_ERR_GBK_TO_UTF8;
  }
  if (from == WZ_TP_CHARSET_UTF8 && to == WZ_TP_CHARSET_GBK) {
    return convert_with(qv_utf8_2_gbk, src, out) == 0 ? 0 : WZ_TP_ERR_UTF8_TO_GBK;
  }
  if (from == WZ_TP_CHARSET_UTF8 && to == WZ_TP_CHARSET_BIG5) {
    return convert_with(qv_utf8_2_big5, src, out) == 0 ? 0 : WZ_TP_ERR_UTF8_TO_BIG5;
  }
  if (from == WZ_TP_CHARSET_BIG5 && to == WZ_TP_CHARSET_UTF8) {
    return convert_with(qv_big5_2_utf8, src, out) == 0 ? 0 : WZ_TP_ERR_BIG5_TO_UTF8;
  }
  if (from == WZ_TP_CHARSET_GBK) return WZ_TP_ERR_GBK_TO_BIG5;
  return WZ_TP_ERR_BIG5_TO_GBK;
}

// A name by the parser's mode from the stored value and its UTF-8 twin (either may be null).
int32_t name_by_mode(const wz_torrent_parser *parser, const BC_STR_VALUE *stored,
                     const BC_STR_VALUE *utf8, std::string *out) {
  const uint32_t mode = parser->_mode;
  // Here a missing UTF-8 twin is an error: the stored name is never used in its place.
  if (mode == WZ_TP_MODE_UTF8_ONLY) {
    if (utf8 == nullptr) return WZ_TP_ERR_NO_UTF8;
    *out = text_of(utf8);
    return 0;
  }
  if (mode == WZ_TP_MODE_STORED) {
    if (stored == nullptr) return WZ_TP_ERR_MALFORMED;
    *out = text_of(stored);
    return 0;
  }
  const uint32_t target = mode_charset(mode, parser->_charset);
  // The twin comes first, since its character set is certain while the stored name's may be a
  // guess. If it cannot be converted, the stored name is tried. Under WZ_TP_MODE_GBK, a Big5
  // torrent without a twin ends in WZ_TP_ERR_BIG5_TO_GBK, as no such conversion exists here.
  if (utf8 != nullptr && convert(text_of(utf8), WZ_TP_CHARSET_UTF8, target, out) == 0) return 0;
  if (stored == nullptr) return WZ_TP_ERR_MALFORMED;
  return convert(text_of(stored), parser->_charset, target, out);
}

// Cuts a name to limit bytes at a character boundary and makes it one valid path component.
int32_t finish_name(const wz_torrent_parser *parser, std::string *name, uint32_t limit) {
  const uint32_t charset = mode_charset(parser->_mode, parser->_charset);
  name->resize(
      wz_tp_cut_at_char(name->data(), static_cast<uint32_t>(name->size()), limit, charset));
  // Each byte is tested as a name of its own, and those refused become '_'. Dots are left to the
  // check of the whole name below, because that depends on where they stand. Replacing keeps the
  // length, so the name stays within limit.
  for (char &c : *name) {
    if (c == '.') continue;
    const char one[2] = {c, 0};
    if (qv_is_file_name_valid(one) != 1) c = '_';
  }
  return qv_is_file_name_valid(name->c_str()) == 1 ? 0 : WZ_TP_ERR_MALFORMED;
}

int32_t copy_out(const std::string &text, char **out) {
  void *mem = nullptr;
  // The text lives in qv_malloc memory, because entries outlive the parser and are released with
  // qv_free. An empty text still gets its one terminating byte.
  if (qv_malloc(text.size() + 1, &mem) != 0 || mem == nullptr) return QV_ERR_OUT_OF_MEMORY;
  memcpy(mem, text.c_str(), text.size() + 1);
  *out = static_cast<char *>(mem);
  return 0;
}

void free_entry(wz_torrent_file_info *entry) {
  qv_free(entry->_file_name);
  qv_free(entry->_file_path);
  // Cleared so that a second call on the same entry does not free the strings again.
  entry->_file_name = nullptr;
  entry->_file_path = nullptr;
}

int32_t add_size(wz_torrent_parser *parser, uint64_t size) {
  // Both counters start at 0 and grow together, so this one test guards the running offset as
  // well.
  if (size > UINT64_MAX - parser->_total_size) return WZ_TP_ERR_MALFORMED;
  parser->_total_size += size;
  parser->_running_offset += size;
  return 0;
}

// One file dictionary of a multi-file torrent into the next entry.
int32_t fill_file_entry(BC_DICT_VALUE *dict, void *user1, void *) {
  // Runs as the reader's callback, in the middle of the read. The parser's mode, character set,
  // title, entry array and _file_count must therefore be set before reading starts; the root is
  // not available yet.
  auto *parser = static_cast<wz_torrent_parser *>(user1);
  const auto *length = static_cast<const BC_INT_VALUE *>(get_kind(dict, "length", BC_INT));
  const auto *path = static_cast<const BC_LIST_VALUE *>(get_kind(dict, "path", BC_LIST));
  const auto *path_utf8 = static_cast<const BC_LIST_VALUE *>(get_kind(dict, "path.utf-8", BC_LIST));
  if (length == nullptr || path == nullptr || path->_items.empty()) return WZ_TP_ERR_MALFORMED;
  if (parser->_mode == WZ_TP_MODE_UTF8_ONLY && path_utf8 == nullptr) return WZ_TP_ERR_NO_UTF8;
  // _file_count is the capacity of _files, so this keeps the write below inside the array.
  if (parser->_files_made >= parser->_file_count || parser->_files == nullptr) {
    return WZ_TP_ERR_MALFORMED;  // more files than the first pass counted
  }
  std::string folders;
  std::string name;
  const size_t count = path->_items.size();
  for (size_t i = 0; i < count; ++i) {
    const BC_VALUE *item = path->_items[i];
    if (item->_kind != BC_STR || static_cast<const BC_STR_VALUE *>(item)->_data == nullptr) {
      return WZ_TP_ERR_MALFORMED;
    }
    const BC_STR_VALUE *twin = nullptr;
    // Twins are matched by position. Where the UTF-8 list is shorter or holds something else, this
    // element falls back to the stored name, except in the UTF-8-only mode.
    if (path_utf8 != nullptr && i < path_utf8->_items.size() &&
        path_utf8->_items[i]->_kind == BC_STR) {
      twin = static_cast<const BC_STR_VALUE *>(path_utf8->_items[i]);
      if (twin->_data == nullptr) twin = nullptr;
    }
    if (parser->_mode == WZ_TP_MODE_UTF8_ONLY && twin == nullptr) return WZ_TP_ERR_NO_UTF8;
    std::string element;
    QV_CHECK_VALUE(name_by_mode(parser, static_cast<const BC_STR_VALUE *>(item), twin, &element));
    // The last element is the file's name and those before it are folders: {"a", "b", "c.txt"}
    // gives folders "a/b/" and name "c.txt". A torrent titled "T" then has the path "T/a/b/".
    const bool last = i + 1 == count;
    QV_CHECK_VALUE(finish_name(parser, &element, last ? WZ_TP_NAME_MAX_LEN : WZ_TP_FOLDER_MAX_LEN));
    if (last) {
      name = std::move(element);
    } else {
      folders += element;
      folders += '/';
      // Each folder has been cut to the limit already; this bounds them joined, slashes included
      // and the title not counted.
      if (folders.size() > WZ_TP_FOLDER_MAX_LEN) return QV_ERR_BUFFER_NOT_ENOUGH;
    }
  }
  std::string folder_path;
  if (parser->_title_len > 0) {
    folder_path.assign(parser->_title, parser->_title_len);
    folder_path += '/';
  }
  folder_path += folders;
  wz_torrent_file_info *entry = &parser->_files[parser->_files_made];
  // Frees the entry's earlier strings before they are replaced, so the caller must hand over a
  // zeroed array: stray pointers would be freed here.
  free_entry(entry);
  entry->_file_index = parser->_files_made;
  // Taken before add_size moves the offset on. Files lie end to end: sizes 100 and 50 give offsets
  // 0 and 100 and a total of 150.
  entry->_file_offset = parser->_running_offset;
  entry->_file_size = length->_value;
  QV_CHECK_VALUE(add_size(parser, length->_value));
  QV_CHECK_VALUE(copy_out(name, &entry->_file_name));
  entry->_file_name_len = static_cast<uint32_t>(name.size());
  QV_CHECK_VALUE(copy_out(folder_path, &entry->_file_path));
  entry->_file_path_len = static_cast<uint32_t>(folder_path.size());
  // Counted last, so an entry that failed halfway is not among the finished ones. Its strings are
  // still released when the owner frees the array by its full count.
  ++parser->_files_made;
  return 0;
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string &text) {
  const auto *b = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    size_t follow = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the byte after the lead byte
    if (c < 0x80) {
      ++i;
      // Lead bytes 0xC0 and 0xC1 match no branch, since they could only start a longer form of an
      // ASCII character.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would be a surrogate.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
      // pass U+10FFFF.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The last byte needed is b[i + follow]. For 0xC3 alone, i = 0, follow = 1 and n = 1, so the
    // text is refused before b[1] is read.
    if (i + follow >= n) return false;  // cut short
    if (b[i + 1] < low || b[i + 1] > high) return false;
    for (size_t k = 2; k <= follow; ++k)
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
    i += follow + 1;
  }
  return true;
}

// Whether every name of the torrent (its title and each part of each file's path) is UTF-8.
bool names_are_utf8(const BC_VALUE *root) {
  const BC_VALUE *info = get_kind(root, "info", BC_DICT);
  // Without an `info` dictionary there is no name to judge by, and charset_of then answers GBK.
  if (info == nullptr) return false;
  if (const BC_STR_VALUE *name = get_str(info, "name"); name != nullptr && !is_utf8(text_of(name)))
    return false;
  const auto *files = static_cast<const BC_LIST_VALUE *>(get_kind(info, "files", BC_LIST));
  if (files == nullptr) return true;
  for (const BC_VALUE *file : files->_items) {
    if (file->_kind != BC_DICT) continue;
    const auto *path = static_cast<const BC_LIST_VALUE *>(get_kind(file, "path", BC_LIST));
    if (path == nullptr) continue;
    for (const BC_VALUE *part : path->_items) {
      if (part->_kind != BC_STR) continue;
      const auto *s = static_cast<const BC_STR_VALUE *>(part);
      if (s->_data != nullptr && !is_utf8(text_of(s))) return false;
    }
  }
  return true;
}

uint32_t charset_of(const BC_VALUE *root) {
  // A declared `encoding` text decides before the code page, and the code page before the look at
  // the names. An `encoding` that is not a string counts as undeclared.
  if (const BC_STR_VALUE *encoding = get_str(root, "encoding")) {
    const std::string e = text_of(encoding);
    if (e == "GBK") return WZ_TP_CHARSET_GBK;
    if (e == "UTF-8" || e == "UTF8" || e == "utf-8" || e == "utf8") return WZ_TP_CHARSET_UTF8;
    if (e == "Big5") return WZ_TP_CHARSET_BIG5;
    return WZ_TP_CHARSET_GBK;  // another text leaves the starting set
  }
  const auto *codepage = static_cast<const BC_INT_VALUE *>(get_kind(root, "codepage", BC_INT));
  // 950 is the Windows code page for Big5. Other numbers fall through to the look at the names.
  if (codepage != nullptr && codepage->_value == 950) return WZ_TP_CHARSET_BIG5;
  // Without a declared set: the names that today's tools (mktorrent, transmission-create)
  // write are UTF-8; names that are not valid UTF-8 are read as GBK.
  return names_are_utf8(root) ? WZ_TP_CHARSET_UTF8 : WZ_TP_CHARSET_GBK;
}

int32_t take_title(wz_torrent_parser *parser, const BC_VALUE *info) {
  std::string title;
  // Needs _charset to be set already, as name_by_mode converts from it. Without a usable name the
  // call fails and the earlier title stays.
  QV_CHECK_VALUE(name_by_mode(parser, get_str(info, "name"), get_str(info, "name.utf-8"), &title));
  QV_CHECK_VALUE(finish_name(parser, &title, WZ_TP_NAME_MAX_LEN));
  // Clears the whole array, so the title is terminated and nothing of a longer earlier title
  // remains when the array is copied whole.
  memset(parser->_title, 0, sizeof parser->_title);
  memcpy(parser->_title, title.data(), title.size());
  parser->_title_len = static_cast<uint32_t>(title.size());
  return 0;
}

void take_trackers(wz_torrent_parser *parser, const BC_VALUE *root) {
  parser->_trackers.clear();
  std::string announce;
  if (const BC_STR_VALUE *a = get_str(root, "announce")) {
    announce = text_of(a);
    size_t start = 0;
    // `announce` may hold several addresses separated by ';', and empty parts are skipped: "a;;b"
    // gives "a" and "b". At the end start becomes size + 1, which stops the loop.
    while (start <= announce.size()) {
      size_t semicolon = announce.find(';', start);
      if (semicolon == std::string::npos) semicolon = announce.size();
      if (semicolon > start) parser->_trackers.push_back(announce.substr(start, semicolon - start));
      start = semicolon + 1;
    }
  }
  const auto *tiers = static_cast<const BC_LIST_VALUE *>(get_kind(root, "announce-list", BC_LIST));
  if (tiers == nullptr) return;
  for (const BC_VALUE *tier : tiers->_items) {
    if (tier->_kind != BC_LIST) continue;
    for (const BC_VALUE *url : static_cast<const BC_LIST_VALUE *>(tier)->_items) {
      if (url->_kind != BC_STR || static_cast<const BC_STR_VALUE *>(url)->_data == nullptr) {
        continue;
      }
      const std::string text = text_of(static_cast<const BC_STR_VALUE *>(url));
      // An entry equal to the whole `announce` text is left out because it was taken above. Other
      // repeats are kept, in the order of the tiers.
      if (text != announce) parser->_trackers.push_back(text);
    }
  }
}

// The root, once read whole, into the parser.
int32_t set_seed_info(wz_torrent_parser *parser, BC_PARSER *reader, const BC_VALUE *root) {
  if (root == nullptr || root->_kind != BC_DICT) return WZ_TP_ERR_MALFORMED;
  const BC_VALUE *info = get_kind(root, "info", BC_DICT);
  if (info == nullptr) return WZ_TP_ERR_MALFORMED;
  // The character set comes first because take_title converts with it.
  parser->_charset = charset_of(root);
  take_trackers(parser, root);
  QV_CHECK_VALUE(take_title(parser, info));
  // Works only while the reader is alive and after wz_bc_parser_init_sha1_para, since the hash
  // state belongs to the reader.
  QV_CHECK_VALUE(wz_bc_parser_get_info_hash(reader, parser->_info_hash));
  const auto *piece_length =
      static_cast<const BC_INT_VALUE *>(get_kind(info, "piece length", BC_INT));
  if (piece_length == nullptr) return WZ_TP_ERR_MALFORMED;
  parser->_piece_length = piece_length->_value;
  if (parser->_want_piece_hashes != 0) {
    if (const BC_STR_VALUE *pieces = get_str(info, "pieces")) {
      // The hashes are raw bytes and may contain zeros, so they are copied by length and not as a
      // C string.
      std::string hashes(pieces->_data, pieces->_len);
      qv_free(parser->_piece_hashes);
      parser->_piece_hashes = nullptr;
      void *mem = nullptr;
      if (qv_malloc(hashes.size() + 1, &mem) != 0 || mem == nullptr) return QV_ERR_OUT_OF_MEMORY;
      memcpy(mem, hashes.data(), hashes.size());
      parser->_piece_hashes = static_cast<char *>(mem);
      parser->_piece_hashes_len = pieces->_len;
    }
  }
  const auto *length = static_cast<const BC_INT_VALUE *>(get_kind(info, "length", BC_INT));
  // A `length` directly in `info` marks a single-file torrent and takes precedence over a file
  // list. The sums are reset first, because file dictionaries met during the read may have added
  // to them.
  if (length != nullptr) {
    parser->_is_multi_file = 0;
    free_entry(&parser->_single_file);
    parser->_single_file = {};
    parser->_total_size = 0;
    parser->_running_offset = 0;
    QV_CHECK_VALUE(add_size(parser, length->_value));
    parser->_single_file._file_size = length->_value;
    // The one file carries the torrent's title as its name and has an empty path.
    QV_CHECK_VALUE(copy_out(std::string(parser->_title, parser->_title_len),
                            &parser->_single_file._file_name));
    parser->_single_file._file_name_len = parser->_title_len;
    QV_CHECK_VALUE(copy_out(std::string(), &parser->_single_file._file_path));
  }
  return 0;
}

int32_t open_reader(const char *path, uint8_t *window, BC_PARSER **out) {
  BC_PARSER *reader = nullptr;
  // The reader keeps using the caller's window, so the window must outlive it. It starts empty and
  // is filled from the file.
  QV_CHECK_VALUE(wz_bc_parser_create(window, WZ_TP_WINDOW_SIZE, 0, &reader));
  const int32_t ret = wz_bc_parser_init_file_para(reader, path);
  if (ret != 0) {
    wz_bc_parser_destory(reader);
    return ret;
  }
  *out = reader;
  return 0;
}

void release_entries(wz_torrent_file_info *files, uint32_t count) {
  if (files == nullptr) return;
  // count must cover the entries that may hold strings; untouched entries are zeroed and have
  // none.
  for (uint32_t i = 0; i < count; ++i) free_entry(&files[i]);
  qv_free(files);
}

}  // namespace

uint32_t wz_tp_cut_at_char(const char *text, uint32_t length, uint32_t limit, uint32_t charset) {
  if (length <= limit) return length;
  const auto *bytes = reinterpret_cast<const uint8_t *>(text);
  if (charset == WZ_TP_CHARSET_UTF8) {
    // bytes[limit] exists because length is greater than limit. For "a中" (61 E4 B8 AD) and limit
    // 3, the bytes at 3 and 2 are continuation bytes, so n drops to 1 and the whole character
    // goes.
    uint32_t n = limit;
    while (n > 0 && (bytes[n] & 0xC0) == 0x80) --n;  // never end inside a character
    return n;
  }
  // Walks from the front because a trailing byte can look like a lead byte, so the pairs cannot be
  // found from the end. For D6 D0 CE C4 and limit 3, the first pair fits, the second would reach
  // 4, and the result is 2.
  uint32_t n = 0;
  while (n < limit) {
    const uint32_t width = bytes[n] >= 0x81 ? 2 : 1;  // a GBK or Big5 lead byte starts a pair
    if (n + width > limit) break;
    n += width;
  }
  return n;
}

int32_t wz_init_tp_module(void) {
  // Starting the module again discards a default set earlier.
  g_default_mode.store(WZ_TP_MODE_GBK, std::memory_order_release);
  return 0;
}

int32_t wz_uninit_tp_module(void) {
  return 0;
}

int32_t wz_tp_set_default_switch_mode(uint32_t mode) {
  if (mode > WZ_TP_MODE_DEFAULT) return WZ_TP_ERR_BAD_MODE;
  // WZ_TP_MODE_DEFAULT is accepted but changes nothing, so the stored default is always a concrete
  // mode. Parsers that already exist keep theirs.
  if (mode != WZ_TP_MODE_DEFAULT) g_default_mode.store(mode, std::memory_order_release);
  return 0;
}

int32_t wz_tp_create(wz_torrent_parser **out, uint32_t mode, uint32_t) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (mode > WZ_TP_MODE_DEFAULT) return WZ_TP_ERR_BAD_MODE;
  auto *parser = new (std::nothrow) wz_torrent_parser;
  if (parser == nullptr) return QV_ERR_OUT_OF_MEMORY;
  // The default is resolved once, here, so the parser's mode stays fixed when the default changes
  // later.
  parser->_mode =
      mode == WZ_TP_MODE_DEFAULT ? g_default_mode.load(std::memory_order_acquire) : mode;
  *out = parser;
  return 0;
}

// Does not release _files, which belongs to whoever passed it to wz_tp_parse_seed.
void wz_tp_destroy(wz_torrent_parser *parser) {
  if (parser == nullptr) return;
  free_entry(&parser->_single_file);
  qv_free(parser->_piece_hashes);
  delete parser;
}

int32_t wz_tp_pre_parser_seed(const char *seed_path, uint32_t mode, uint32_t *charset,
                              uint32_t *file_count, char *title, uint32_t *title_len) {
  // *title_len is the title buffer's size on entry and the title's length on return.
  if (seed_path == nullptr || charset == nullptr || file_count == nullptr || title == nullptr ||
      title_len == nullptr || *title_len < WZ_TP_TITLE_SIZE) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  uint8_t window[WZ_TP_WINDOW_SIZE];
  BC_PARSER *reader = nullptr;
  QV_CHECK_VALUE(open_reader(seed_path, window, &reader));
  // The first pass only counts and looks at the title: file dictionaries are dropped as they are
  // met and piece hashes are skipped, so memory use stays small for large torrents.
  reader->_pre_parser = 1;
  reader->_keep_piece_hashes = 0;
  BC_VALUE *root = nullptr;
  int32_t ret = wz_bc_parser_str(reader, &root);
  const uint32_t lengths = reader->_length_count;
  // The values do not point into the reader or its window, so root remains usable. The `length`
  // count had to be copied out first.
  wz_bc_parser_destory(reader);
  if (ret != 0) return ret;
  // The outputs are touched only once the file has been read. If the title then fails, they hold
  // the count, the character set and an empty title.
  memset(title, 0, WZ_TP_TITLE_SIZE);
  *title_len = 0;
  *file_count = lengths;
  *charset = WZ_TP_CHARSET_GBK;
  const BC_VALUE *info =
      root != nullptr && root->_kind == BC_DICT ? get_kind(root, "info", BC_DICT) : nullptr;
  if (info != nullptr) {
    // A temporary parser serves to run take_title under the requested mode, so both passes make
    // the title the same way.
    wz_torrent_parser *temp = nullptr;
    ret = wz_tp_create(&temp, mode, 0);
    if (ret == 0) {
      temp->_charset = charset_of(root);
      ret = take_title(temp, info);
      *charset = temp->_charset;
      if (ret == 0) {
        memcpy(title, temp->_title, temp->_title_len);
        *title_len = temp->_title_len;
      }
      wz_tp_destroy(temp);
    }
  }
  wz_bc_value_free(root);
  return ret;
}

int32_t wz_tp_parse_seed(wz_torrent_parser *parser, const char *seed_path,
                         BC_DICT_CALLBACK callback, wz_torrent_file_info *files) {
  if (parser == nullptr || seed_path == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint8_t window[WZ_TP_WINDOW_SIZE];
  BC_PARSER *reader = nullptr;
  QV_CHECK_VALUE(open_reader(seed_path, window, &reader));
  parser->_seed_file_size = reader->_file_size;
  // files must be zeroed and have _file_count entries. It stays the caller's, also on failure,
  // when some entries may already hold strings.
  parser->_files = files;
  parser->_files_made = 0;
  parser->_total_size = 0;
  parser->_running_offset = 0;
  // Taken as multi-file until set_seed_info finds a `length` directly in `info`.
  parser->_is_multi_file = 1;
  int32_t ret = wz_bc_parser_init_sha1_para(reader);
  reader->_callback = callback != nullptr ? callback : fill_file_entry;
  // A callback passed by the caller receives the parser as user1 too. _files_made then moves only
  // if that callback moves it.
  reader->_user1 = parser;
  reader->_keep_piece_hashes = parser->_want_piece_hashes;
  BC_VALUE *root = nullptr;
  if (ret == 0) ret = wz_bc_parser_str(reader, &root);
  // Must come before the reader is destroyed, as the info hash is still inside it.
  if (ret == 0) ret = set_seed_info(parser, reader, root);
  wz_bc_value_free(root);
  wz_bc_parser_destory(reader);
  return ret;
}

int32_t wz_tp_get_seed_info(const char *seed_path, uint32_t mode, tp_seed_info **out) {
  if (seed_path == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (mode > WZ_TP_MODE_DEFAULT) return WZ_TP_ERR_BAD_MODE;
  uint32_t charset = 0;
  uint32_t count = 0;
  char title[WZ_TP_TITLE_SIZE];
  uint32_t title_len = sizeof title;
  // Two passes are needed because file entries are built while `info` is still being read, yet
  // they need the title for their paths, the character set for their names and an array of
  // sufficient size. The first pass supplies all three.
  QV_CHECK_VALUE(wz_tp_pre_parser_seed(seed_path, mode, &charset, &count, title, &title_len));

  wz_torrent_parser *parser = nullptr;
  QV_CHECK_VALUE(wz_tp_create(&parser, mode, 0));
  parser->_want_piece_hashes = 0;
  parser->_charset = charset;
  memcpy(parser->_title, title, sizeof title);
  parser->_title_len = title_len;
  // The first pass counted every `length` key, each at least 11 bytes of the file, so the
  // array is bounded by the file's size.
  wz_torrent_file_info *files = nullptr;
  int32_t ret = 0;
  if (count > 0) {
    void *mem = nullptr;
    ret = qv_malloc(static_cast<size_t>(count) * sizeof(wz_torrent_file_info), &mem);
    if (ret == 0 && mem == nullptr) ret = QV_ERR_OUT_OF_MEMORY;
    if (ret == 0) {
      // fill_file_entry and release_entries both free the string pointers they find, so these must
      // start out null.
      memset(mem, 0, static_cast<size_t>(count) * sizeof(wz_torrent_file_info));
      files = static_cast<wz_torrent_file_info *>(mem);
    }
  }
  parser->_file_count = count;
  if (ret == 0) ret = wz_tp_parse_seed(parser, seed_path, nullptr, files);
  tp_seed_info *info = nullptr;
  if (ret == 0) {
    void *mem = nullptr;
    ret = qv_malloc(sizeof(tp_seed_info), &mem);
    if (ret == 0 && mem == nullptr) ret = QV_ERR_OUT_OF_MEMORY;
    if (ret == 0) {
      info = static_cast<tp_seed_info *>(mem);
      memset(info, 0, sizeof *info);
    }
  }
  if (ret == 0 && parser->_is_multi_file == 0) {
    // A single-file torrent: its one file, whatever file dictionaries stood elsewhere.
    release_entries(files, count);
    files = nullptr;
    void *mem = nullptr;
    ret = qv_malloc(sizeof(wz_torrent_file_info), &mem);
    if (ret == 0 && mem == nullptr) ret = QV_ERR_OUT_OF_MEMORY;
    if (ret == 0) {
      files = static_cast<wz_torrent_file_info *>(mem);
      // The strings move to the new array. Clearing the parser's pointers keeps wz_tp_destroy from
      // freeing them.
      files[0] = parser->_single_file;
      parser->_single_file._file_name = nullptr;
      parser->_single_file._file_path = nullptr;
      // Matches the new array, so a later release does not run past its single entry.
      count = 1;
      parser->_files_made = 1;
    }
  }
  // One exit for failures from either pass's results onward: files and info may be null here, and
  // info is not yet visible to the caller.
  if (ret != 0) {
    release_entries(files, count);
    qv_free(info);
    wz_tp_destroy(parser);
    return ret;
  }
  memcpy(info->_title_name, parser->_title, sizeof info->_title_name);
  info->_title_name_len = parser->_title_len;
  info->_file_total_size = parser->_total_size;
  info->_encoding = parser->_charset;
  memcpy(info->_info_hash, parser->_info_hash, sizeof info->_info_hash);
  // Entries the first pass counted but no file dictionary filled are left out.
  for (uint32_t i = parser->_files_made; i < count; ++i) free_entry(&files[i]);
  // With a stray `length` key in a three-file torrent, count is 4 and _files_made is 3.
  // wz_tp_release_seed_info frees strings by this number, so later entries must hold none.
  info->_file_num = parser->_files_made;
  info->_file_info_array = files;
  // The array and its strings now belong to info, and destroying the parser leaves them alone.
  wz_tp_destroy(parser);
  *out = info;
  return 0;
}

void wz_tp_release_seed_info(tp_seed_info *info) {
  if (info == nullptr) return;
  // Frees the strings and then the array before info, which holds the pointer to them.
  release_entries(info->_file_info_array, info->_file_num);
  qv_free(info);
}
