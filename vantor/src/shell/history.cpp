// Play history over the download manager's tree files.
#include "shell/history.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "interface/linux/resource_path.h"
#include "tree_file.h"
#include "vzm/tree_manager/tree_interface.h"

// Service state is just the folder name. No tree file stays open between calls, so each function
// builds its path from this string, opens the file for itself and leaves nothing cached that could
// go stale when the folder changes.
struct history {
  std::string _folder;  // empty: the program's temporary folder
};

namespace {

const char k_vod_play[] = "history_vod_play.dat";
const char k_local_play[] = "history_local_play.dat";
const char k_wifi_play[] = "history_wifi_play.dat";

// Works out the folder on every call, so a change takes effect at the next operation. The result
// ends in a slash, "/tmp/x" becoming "/tmp/x/", because callers simply append a name. If neither
// source gives a folder it stays empty, and the names are then relative to the working directory.
std::string folder_of(const history *h) {
  std::string folder = h->_folder;
  if (folder.empty() && get_temporary_path() != nullptr) folder = get_temporary_path();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string file_path(const history *h, const char *name) {
  return folder_of(h) + name;
}

// Film 42 gives "movie/42/history.dat" under the folder. The longest 32-bit id still fits the
// 64-byte tail.
std::string movie_path(const history *h, int32_t movie_id) {
  char tail[64];
  snprintf(tail, sizeof tail, "movie/%d/history.dat", movie_id);
  return folder_of(h) + tail;
}

// Byte forms: 32-bit little-endian integers, texts as stored.
void put32(char *p, int32_t v) {
  // The unsigned cast makes the shifts well defined for negative values. 0x01020304 is stored as
  // the bytes 04 03 02 01 on any machine.
  for (int i = 0; i < 4; ++i) p[i] = char(uint32_t(v) >> (8 * i));
}
int32_t get32(const char *p) {
  uint32_t v = 0;
  // Each byte goes through uint8_t first; a plain char of 0xFF could otherwise be sign-extended
  // and set all the higher bits of the result.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return int32_t(v);
}

// Seven integers take bytes 0 to 27 and the title takes 28 to 91. The first 28 bytes are thus a
// complete per-film record by themselves, and the same buffer serves both files. The order here
// must match decode_vod, and the film id must stay first because the recent list is searched by
// it.
void encode_vod(const history_vod_record &r, char out[92]) {
  const int32_t fields[7] = {r._movie_id, r._episode, r._part,        r._position,
                             r._state,    r._quality, r._skip_opening};
  for (int i = 0; i < 7; ++i) put32(out + 4 * i, fields[i]);
  memcpy(out + 28, r._title, HISTORY_TITLE_SIZE);
}
void decode_vod(const char *in, uint32_t length, history_vod_record *r) {
  int32_t *fields[7] = {&r->_movie_id, &r->_episode, &r->_part,        &r->_position,
                        &r->_state,    &r->_quality, &r->_skip_opening};
  for (int i = 0; i < 7; ++i) *fields[i] = get32(in + 4 * i);
  // A per-film node has 28 bytes and no title, so the title is copied only from a full 92-byte
  // node; with the shorter one r's title is left as the caller set it.
  if (length >= sizeof(history_vod_record)) memcpy(r->_title, in + 28, HISTORY_TITLE_SIZE);
}

void encode_local(const history_local_record &r, char out[20]) {
  const int32_t fields[5] = {r._movie_id, r._episode, r._part, r._position, r._state};
  for (int i = 0; i < 5; ++i) put32(out + 4 * i, fields[i]);
}
void decode_local(const char *in, history_local_record *r) {
  int32_t *fields[5] = {&r->_movie_id, &r->_episode, &r->_part, &r->_position, &r->_state};
  for (int i = 0; i < 5; ++i) *fields[i] = get32(in + 4 * i);
}

// Offsets: path 0 to 1023, three integers at 1024, 1028 and 1032, subtitle path from 1036 to 2099.
// The path has to stay at offset 0, since the searches compare it at the start of the node.
void encode_wifi(const history_wifi_movie_record &r, char out[2100]) {
  memcpy(out, r._path, HISTORY_PATH_SIZE);
  put32(out + 1024, r._position);
  put32(out + 1028, r._state);
  put32(out + 1032, r._subtitle);
  memcpy(out + 1036, r._subtitle_path, HISTORY_SUBTITLE_SIZE);
}
void decode_wifi(const char *in, history_wifi_movie_record *r) {
  memcpy(r->_path, in, HISTORY_PATH_SIZE);
  // Ends the path even if the stored bytes fill the whole field.
  r->_path[HISTORY_PATH_SIZE - 1] = '\0';
  r->_position = get32(in + 1024);
  r->_state = get32(in + 1028);
  r->_subtitle = get32(in + 1032);
  memcpy(r->_subtitle_path, in + 1036, HISTORY_SUBTITLE_SIZE);
}

// Film id 0 is never a valid key. Episodes run from 0 to 4096 inclusive; -1 passes only where the
// caller lets it mean any episode, which the functions that store a record do not.
bool key_ok(int32_t movie_id, int32_t episode, bool any_allowed) {
  if (movie_id == 0) return false;
  if (episode > HISTORY_MAX_EPISODE) return false;
  return episode >= 0 || (any_allowed && episode == -1);
}

int32_t remove_file(const std::string &path) {
  // A file that is not there counts as removed, so clearing a history twice still gives 0.
  if (vzm_tree_exist(path.c_str()) == 0) return QV_SUCCESS;
  return vzm_destroy_tree(path.c_str());
}

// Linear search of a file of fixed-size records: the index of the first node that matches, or
// -1 (in *found) when none does. A node of another size stops the search with -1.
template <typename Match>
int32_t search(TreeFile &file, uint32_t size, Match match, std::vector<uint32_t> *ids,
               std::vector<char> *buffer, int32_t *found) {
  *found = -1;
  // On a match the caller gets three things that belong together: the index in found, the node
  // list it indexes, and the node's bytes still in buffer, so a getter can decode without reading
  // again. No match is a success with found at -1, so callers must test both the result and found.
  int32_t ret = file.children(ids);
  if (ret != QV_SUCCESS) return ret;
  buffer->assign(size, 0);
  for (size_t i = 0; i < ids->size(); ++i) {
    ret = file.read((*ids)[i], buffer->data(), size);
    if (ret != QV_SUCCESS) return ret;
    if (match(buffer->data())) {
      *found = int32_t(i);
      return QV_SUCCESS;
    }
  }
  return QV_SUCCESS;
}

}  // namespace

uint32_t history_utf8_cut(const char *text, uint32_t length, uint32_t limit) {
  // Because length is greater than limit past this point, text[limit] is a byte of the text and
  // may be examined. Example: the bytes 61 C3 A9 with limit 2 start at A9, a continuation byte,
  // step back to C3 and give 1, dropping the whole two-byte character.
  if (length <= limit) return length;
  uint32_t cut = limit;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

int32_t history_create(history **slot) {
  if (slot == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *slot = new (std::nothrow) history;
  return *slot == nullptr ? QV_ERR_OUT_OF_MEMORY : QV_SUCCESS;
}

int32_t history_set_folder(history *h, const char *folder) {
  if (h == nullptr || folder == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Setting an empty folder goes back to the temporary one, see folder_of.
  h->_folder = folder;
  return QV_SUCCESS;
}

int32_t history_init(history *h) {
  return h == nullptr ? QV_ERR_INVALID_ARGUMENT : QV_SUCCESS;
}

int32_t history_uninit(history *h) {
  return h == nullptr ? QV_ERR_INVALID_ARGUMENT : QV_SUCCESS;
}

int32_t history_destroy(history *h) {
  delete h;
  return QV_SUCCESS;
}

int32_t history_get_vod_record_36(history *h, const history_vod_key *key, history_vod_record *out) {
  if (h == nullptr || key == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!key_ok(key->_movie_id, key->_episode, true)) return QV_ERR_INVALID_ARGUMENT;
  // The answer is prepared as a blank record for the requested key before any file is touched, so
  // a film without history gives success with position and state 0. Callers tell the two apart by
  // the state, which an update never stores as 0.
  memset(out, 0, sizeof *out);
  out->_movie_id = key->_movie_id;
  out->_episode = key->_episode;
  std::string path = movie_path(h, key->_movie_id);
  if (vzm_tree_exist(path.c_str()) == 0) return QV_SUCCESS;
  TreeFile file;
  if (file.open(path) != QV_SUCCESS) return QV_SUCCESS;
  std::vector<uint32_t> ids;
  int32_t ret = file.children(&ids);
  // A file with no nodes returns ret, which is 0 here, and leaves the blank record.
  if (ret != QV_SUCCESS || ids.empty()) return ret;
  char node[HISTORY_VOD_MOVIE_RECORD_SIZE];
  ret = file.read(ids[0], node, sizeof node);
  if (ret != QV_SUCCESS) return ret;
  history_vod_record stored{};
  decode_vod(node, sizeof node, &stored);
  out->_movie_id = stored._movie_id;
  out->_quality = stored._quality;
  out->_skip_opening = stored._skip_opening;
  // Quality and opening skip belong to the film and are returned for any episode; part, position
  // and state belong to the stored episode alone. With episode 3 stored at position 500, asking
  // for 5 gives episode 5 at position 0 with the stored quality, while asking for -1 gives episode
  // 3 at 500.
  if (key->_episode != -1 && stored._episode != key->_episode) return QV_SUCCESS;
  out->_episode = stored._episode;
  out->_part = stored._part;
  out->_position = stored._position;
  out->_state = stored._state;
  return QV_SUCCESS;
}

// Writes the film's own file first and the recent list second, so an error from the list leaves
// the film's position already updated. The caller's record is changed too: its title is trimmed in
// place.
int32_t history_update_vod_record_36(history *h, history_vod_record *record) {
  if (h == nullptr || record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!key_ok(record->_movie_id, record->_episode, false) || record->_state == 0) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  // The title keeps whole characters in at most 63 bytes, with its end zeroed.
  uint32_t title = uint32_t(strnlen(record->_title, HISTORY_TITLE_SIZE));
  title = history_utf8_cut(record->_title, title, HISTORY_TITLE_SIZE - 1);
  // The title is at most 63 bytes by now, so at least one zero follows it. Clearing the rest
  // matters because all 64 bytes are stored, including whatever lay behind the old end.
  memset(record->_title + title, 0, HISTORY_TITLE_SIZE - title);
  char bytes[sizeof(history_vod_record)];
  encode_vod(*record, bytes);

  {
    // The block ends the life of this TreeFile before the list's own is opened.
    std::string path = movie_path(h, record->_movie_id);
    std::error_code ec;
    // The error-code form reports a failure in ec instead of throwing. It is not examined; the
    // result of opening the file decides.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    TreeFile file;
    std::vector<uint32_t> ids;
    int32_t ret = file.open_list(path, &ids);
    if (ret != QV_SUCCESS) return ret;
    if (ids.empty()) {
      ret = file.append(bytes, HISTORY_VOD_MOVIE_RECORD_SIZE);
      if (ret != QV_SUCCESS) return ret;
      // The node ids are read again because the write below needs the id of the node just
      // appended.
      ret = file.children(&ids);
      if (ret != QV_SUCCESS) return ret;
      if (ids.empty()) return -1;
    }
    ret = file.write(ids[0], bytes, HISTORY_VOD_MOVIE_RECORD_SIZE);
    if (ret != QV_SUCCESS) return ret;
  }

  TreeFile list;
  std::vector<uint32_t> ids;
  int32_t ret = list.open_list(file_path(h, k_vod_play), &ids);
  if (ret != QV_SUCCESS) return ret;
  char node[sizeof(history_vod_record)];
  // Drops the film's earlier entry, so that appending it again moves it to the newest end instead
  // of listing it twice. Stopping at the first match is enough, as each update leaves one entry
  // per film.
  for (size_t i = 0; i < ids.size(); ++i) {
    ret = list.read(ids[i], node, sizeof node);
    if (ret != QV_SUCCESS) return ret;
    if (get32(node) == record->_movie_id) {
      ret = list.remove(ids[i]);
      if (ret != QV_SUCCESS) return ret;
      ids.erase(ids.begin() + long(i));
      break;
    }
  }
  size_t first = 0;
  // Makes room for the entry about to be appended by removing from the front, where the oldest
  // are. With 20 other films, 20 > 19 removes one and the append brings the list back to 20; if
  // the film was itself among the 20, 19 remain and nothing more is removed.
  while (ids.size() - first > HISTORY_MAX_RECENT - 1) {
    ret = list.remove(ids[first++]);
    if (ret != QV_SUCCESS) return ret;
  }
  return list.append(bytes, sizeof bytes);
}

int32_t history_get_recent_vod_records(history *h, history_vod_record *out, int32_t capacity,
                                       int32_t *count) {
  if (h == nullptr || out == nullptr || count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *count = 0;
  std::string path = file_path(h, k_vod_play);
  if (vzm_tree_exist(path.c_str()) == 0) return QV_SUCCESS;
  TreeFile list;
  if (list.open(path) != QV_SUCCESS) return QV_SUCCESS;
  std::vector<uint32_t> ids;
  int32_t ret = list.children(&ids);
  if (ret != QV_SUCCESS) return ret;
  char node[sizeof(history_vod_record)];
  // Walks from the end because updates append, which puts the newest last. A capacity of 0 or less
  // copies nothing. The count grows only after a record is complete, so after a read error it
  // still gives the number of usable records in out.
  for (size_t i = ids.size(); i > 0 && *count < capacity; --i) {
    ret = list.read(ids[i - 1], node, sizeof node);
    if (ret != QV_SUCCESS) return ret;
    memset(&out[*count], 0, sizeof out[*count]);
    decode_vod(node, sizeof node, &out[*count]);
    out[*count]._title[HISTORY_TITLE_SIZE - 1] = '\0';
    ++*count;
  }
  return QV_SUCCESS;
}

int32_t history_remove_recent_vod_records(history *h) {
  if (h == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return remove_file(file_path(h, k_vod_play));
}

int32_t history_vod_movies_recorded(history *h, const int32_t *ids, int32_t count,
                                    uint8_t *recorded) {
  if (h == nullptr || count < 0 || (count > 0 && (ids == nullptr || recorded == nullptr)))
    return QV_ERR_INVALID_ARGUMENT;
  std::vector<std::string> paths;
  std::vector<const char *> names;
  // The reserve is required, not just faster: names holds pointers into the strings of paths, and
  // a short string keeps its text inside the string object, so a reallocation would leave those
  // pointers dangling.
  paths.reserve(size_t(count));
  names.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    // An id that cannot be a key still takes a place in the list, which keeps recorded[i] lined up
    // with ids[i].
    paths.push_back(key_ok(ids[i], -1, true) ? movie_path(h, ids[i]) : std::string());
    names.push_back(paths.back().c_str());
  }
  return vzm_trees_exist(names.data(), uint32_t(count), recorded);
}

int64_t history_get_vod_record_modified_time(history *h, const history_vod_key *key) {
  // The episode is ignored, as the file covers the whole film.
  if (h == nullptr || key == nullptr || key->_movie_id == 0) return 0;
  struct stat st {};
  if (stat(movie_path(h, key->_movie_id).c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtime);
}

int32_t history_get_local_record(history *h, const history_local_record *key,
                                 history_local_record *out) {
  if (h == nullptr || key == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!key_ok(key->_movie_id, key->_episode, false)) return QV_ERR_INVALID_ARGUMENT;
  *out = history_local_record{key->_movie_id, key->_episode, 0, 0, 0};
  std::string path = file_path(h, k_local_play);
  if (vzm_tree_exist(path.c_str()) == 0) return QV_SUCCESS;
  TreeFile file;
  // A file that cannot be opened reads as no history; the update and remove functions return the
  // error instead.
  if (file.open(path) != QV_SUCCESS) return QV_SUCCESS;
  std::vector<uint32_t> ids;
  std::vector<char> buffer;
  int32_t found = -1;
  auto match = [&](const char *p) {
    // Offsets 0 and 4 are the film id and episode as encode_local lays them out.
    return get32(p) == key->_movie_id && get32(p + 4) == key->_episode;
  };
  int32_t ret = search(file, sizeof(history_local_record), match, &ids, &buffer, &found);
  if (ret == QV_SUCCESS && found >= 0) decode_local(buffer.data(), out);
  return ret;
}

int32_t history_update_local_record(history *h, const history_local_record *record) {
  if (h == nullptr || record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!key_ok(record->_movie_id, record->_episode, false)) return QV_ERR_INVALID_ARGUMENT;
  TreeFile file;
  int32_t ret = file.open(file_path(h, k_local_play));
  if (ret != QV_SUCCESS) return ret;
  std::vector<uint32_t> ids;
  std::vector<char> buffer;
  int32_t found = -1;
  auto match = [&](const char *p) {
    return get32(p) == record->_movie_id && get32(p + 4) == record->_episode;
  };
  ret = search(file, sizeof(history_local_record), match, &ids, &buffer, &found);
  if (ret != QV_SUCCESS) return ret;
  char bytes[sizeof(history_local_record)];
  encode_local(*record, bytes);
  // A known episode is overwritten in its own node, so unlike the recent film list this file keeps
  // its order and has no limit on its length.
  return found >= 0 ? file.write(ids[size_t(found)], bytes, sizeof bytes)
                    : file.append(bytes, sizeof bytes);
}

int32_t history_remove_local_record(history *h, const history_local_record *key) {
  if (h == nullptr || key == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!key_ok(key->_movie_id, key->_episode, false)) return QV_ERR_INVALID_ARGUMENT;
  std::string path = file_path(h, k_local_play);
  if (vzm_tree_exist(path.c_str()) == 0) return QV_SUCCESS;
  TreeFile file;
  int32_t ret = file.open(path);
  if (ret != QV_SUCCESS) return ret;
  std::vector<uint32_t> ids;
  std::vector<char> buffer;
  int32_t found = -1;
  auto match = [&](const char *p) {
    return get32(p) == key->_movie_id && get32(p + 4) == key->_episode;
  };
  ret = search(file, sizeof(history_local_record), match, &ids, &buffer, &found);
  // An episode that is not recorded is a success, with ret being 0.
  if (ret != QV_SUCCESS || found < 0) return ret;
  return file.remove(ids[size_t(found)]);
}

int32_t history_remove_all_local_record(history *h) {
  if (h == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return remove_file(file_path(h, k_local_play));
}

int32_t history_get_wifi_movie_record(history *h, const char *path,
                                      history_wifi_movie_record *out) {
  if (h == nullptr || path == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(out, 0, sizeof *out);
  // Cuts a longer path to 1023 bytes, just as the update does before storing, so both compare the
  // same text. The search uses this copy, not the caller's string.
  snprintf(out->_path, sizeof out->_path, "%s", path);
  std::string file_name = file_path(h, k_wifi_play);
  if (vzm_tree_exist(file_name.c_str()) == 0) return QV_SUCCESS;
  TreeFile file;
  if (file.open(file_name) != QV_SUCCESS) return QV_SUCCESS;
  std::vector<uint32_t> ids;
  std::vector<char> buffer;
  int32_t found = -1;
  auto match = [&](const char *p) { return strncmp(p, out->_path, HISTORY_PATH_SIZE) == 0; };
  int32_t ret = search(file, sizeof(history_wifi_movie_record), match, &ids, &buffer, &found);
  if (ret == QV_SUCCESS && found >= 0) decode_wifi(buffer.data(), out);
  return ret;
}

int32_t history_update_wifi_movie_record(history *h, const history_wifi_movie_record *record) {
  if (h == nullptr || record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Works on a copy because the record is const and its path must be ended before it is compared
  // and stored.
  history_wifi_movie_record copy = *record;
  copy._path[HISTORY_PATH_SIZE - 1] = '\0';
  TreeFile file;
  int32_t ret = file.open(file_path(h, k_wifi_play));
  if (ret != QV_SUCCESS) return ret;
  std::vector<uint32_t> ids;
  std::vector<char> buffer;
  int32_t found = -1;
  auto match = [&](const char *p) { return strncmp(p, copy._path, HISTORY_PATH_SIZE) == 0; };
  ret = search(file, sizeof(history_wifi_movie_record), match, &ids, &buffer, &found);
  if (ret != QV_SUCCESS) return ret;
  char bytes[sizeof(history_wifi_movie_record)];
  encode_wifi(copy, bytes);
  return found >= 0 ? file.write(ids[size_t(found)], bytes, sizeof bytes)
                    : file.append(bytes, sizeof bytes);
}

int32_t history_remove_wifi_movie_record(history *h, const char *path) {
  if (h == nullptr || path == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t length = strnlen(path, HISTORY_PATH_SIZE);
  // Both limits protect the match below: a length of 0 would make path[length - 1] read before the
  // text, and a length of 1024 would make p[length] read past the stored path field.
  if (length == 0 || length >= HISTORY_PATH_SIZE) return QV_ERR_INVALID_ARGUMENT;
  std::string file_name = file_path(h, k_wifi_play);
  if (vzm_tree_exist(file_name.c_str()) == 0) return QV_SUCCESS;
  TreeFile file;
  int32_t ret = file.open(file_name);
  if (ret != QV_SUCCESS) return ret;
  std::vector<uint32_t> ids;
  std::vector<char> buffer;
  int32_t found = -1;
  // The path itself, or a file inside it: never a sibling that merely shares its first bytes.
  auto match = [&](const char *p) {
    if (strncmp(p, path, length) != 0) return false;
    char next = p[length];
    // For "/v/film", both "/v/film" and "/v/film/a.mkv" match, but "/v/film2" does not, since its
    // next byte is '2'. If the given path already ends in a slash, as in "/v/film/", whatever
    // follows is inside it and the next byte does not matter.
    return next == '\0' || next == '/' || path[length - 1] == '/';
  };
  ret = search(file, sizeof(history_wifi_movie_record), match, &ids, &buffer, &found);
  if (ret != QV_SUCCESS || found < 0) return ret;
  return file.remove(ids[size_t(found)]);
}

int32_t history_remove_all_wifi_movie_record(history *h) {
  if (h == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return remove_file(file_path(h, k_wifi_play));
}
