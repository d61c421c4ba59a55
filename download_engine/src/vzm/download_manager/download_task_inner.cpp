// Task heads from create records, eigenvalues, names, folders and the fields of list tasks.
#include "vzm/download_manager/download_task_inner.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cid.h"
#include "common/crc16.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "interface/qv_file.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/vz_interface.h"
#include "vzm/wz_common/wz_utility.h"
#include "vzm/wz_errcode.h"
#include "vzm/wz_settings.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

// Holds the list's callbacks and their user pointer. With no hooks set the members are null, so
// dt_set_task_change and dt_set_task_state test each pointer before they call it.
DT_TASK_LIST_HOOKS g_hooks = {};

// A full head is the first part of a p2sp_task or bt_task and may be cast to it; without the flag
// it is a bare task_info whose texts are in the store. The casts and the choice of delete further
// down depend on this bit.
bool is_full(const task_info *head) {
  return (head->_flags & DT_FLAG_FULL) != 0;
}
bool is_bt(const task_info *head) {
  return dt_head_type(head) == DT_TASK_TYPE_BT;
}

// The copy is always terminated, so a length of 0 gives an empty string and not a null pointer.
// The memory comes from qv_malloc and must go back through qv_free; on failure the caller's
// pointer is left as it was.
int32_t copy_part(const char *text, uint32_t length, char **out) {
  void *mem = nullptr;
  if (qv_malloc(static_cast<size_t>(length) + 1, &mem) != 0 || mem == nullptr) {
    return QV_ERR_OUT_OF_MEMORY;
  }
  if (length > 0) memcpy(mem, text, length);
  static_cast<char *>(mem)[length] = 0;
  *out = static_cast<char *>(mem);
  return 0;
}

// A byte a file name may hold ('.' is refused only as a whole name).
bool name_byte_valid(char c) {
  if (c == '.') return true;
  const char one[2] = {c, 0};
  return qv_is_file_name_valid(one) == 1;
}

// The one rule for names that become part of a path.
int32_t apply_name_rule(std::string *name) {
  // Replacing byte for byte keeps the length, so a name that passed its length check still fits
  // afterwards. The last test looks at the name as a whole and catches what single bytes cannot
  // show, such as a name that is just a dot.
  for (char &c : *name) {
    if (!name_byte_valid(c)) c = '_';
  }
  return qv_is_file_name_valid(name->c_str()) == 1 ? 0 : VZM_ERR_NO_FILE_NAME;
}

// The extension of a name for the digit rule: the part from the last '.' when at most 14 long.
size_t extension_start(const std::string &name) {
  // The dot counts toward the 14 bytes. For movie.mp4 the size is 9 and the dot is at 5, so the
  // extension is 4 long and 5 is returned. Without an extension the result is the name's size,
  // which makes the caller's substr give an empty extension.
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && name.size() - dot <= 14 ? dot : name.size();
}

// Cuts a UTF-8 name to limit bytes at a character boundary, keeping its extension.
void cut_name(std::string *name, uint32_t limit) {
  // The limit covers stem and extension together. A 30-byte name ending in .mp4 with a limit of 20
  // leaves a room of 16, so the stem is cut to at most 16 bytes, fewer if a character would be
  // split, and .mp4 is put back.
  if (name->size() <= limit) return;
  const size_t ext_at = extension_start(*name);
  const std::string ext = name->substr(ext_at);
  const uint32_t room = ext.size() < limit ? limit - static_cast<uint32_t>(ext.size()) : 0;
  const std::string stem = name->substr(0, ext_at);
  const uint32_t keep =
      wz_tp_cut_at_char(stem.data(), static_cast<uint32_t>(stem.size()), room, WZ_TP_CHARSET_UTF8);
  *name = stem.substr(0, keep) + (room > 0 ? ext : std::string());
}

std::string join(const std::string &folder, const std::string &name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A name is free in a folder when no other task holds its file-name eigenvalue and, unless the
// task is a local-file task, neither the file nor its ".qz" download file exists.
bool name_is_free(const std::string &folder, const std::string &name, bool check_files,
                  uint32_t own_id) {
  // An own_id of 0 means that no listed task owns the name yet, so whoever holds the value blocks
  // it; another own_id lets a task keep its own name. The eigenvalue has only 32 bits, so a
  // different name with the same value also counts as taken.
  uint32_t holder = 0;
  const uint32_t value =
      dt_generate_file_name_eigenvalue(folder.data(), static_cast<uint32_t>(folder.size()),
                                       name.data(), static_cast<uint32_t>(name.size()));
  if (dt_find_file_name_eigenvalue(value, &holder) == 1 && (own_id == 0 || holder != own_id)) {
    return false;
  }
  if (!check_files) return true;
  const std::string path = join(folder, name);
  return qv_file_exist(path.c_str()) != 1 && qv_file_exist((path + ".qz").c_str()) != 1;
}

// Makes a derived name free: movie.mp4, then movie0.mp4 to movie8.mp4; a name without an
// extension grows by one digit per try.
int32_t correct_file_name_if_exist(const std::string &folder, std::string *name, bool check_files) {
  // The caller's string changes only when a free name is found; when every try is taken it keeps
  // its value and the error is returned.
  if (name_is_free(folder, *name, check_files, 0)) return 0;
  const size_t ext_at = extension_start(*name);
  const std::string stem = name->substr(0, ext_at);
  const std::string ext = name->substr(ext_at);
  std::string grown = *name;
  for (int i = 0; i < DT_NAME_TRIES; ++i) {
    const char digit = static_cast<char>('0' + i);
    std::string candidate;
    if (!ext.empty()) {
      candidate = stem + digit + ext;
    } else {
      // Here the digits pile up: movie is followed by movie0, movie01, movie012 and so on. The
      // last try is DT_NAME_TRIES bytes longer than the start, so the caller must cut the name by
      // that much first.
      grown += digit;
      candidate = grown;
    }
    if (name_is_free(folder, candidate, check_files, 0)) {
      *name = candidate;
      return 0;
    }
  }
  return VZM_ERR_NO_FILE_NAME_FORMED;
}

// The text needs no terminator, since the length is compared first. The match is exact in case,
// which is why the URL tables list their schemes in both spellings.
bool starts_with(const char *text, uint32_t length, const char *prefix) {
  const uint32_t n = static_cast<uint32_t>(strlen(prefix));
  return length >= n && memcmp(text, prefix, n) == 0;
}

// The URL of a URL, eMule or LAN task as it is stored: "%7C" replaced by "|".
std::string stored_url(const char *url, uint32_t length) {
  // The result is never longer than the input, so a length checked before the call still holds.
  // For a%7Cb the five bytes become a|b. Only the capital C matches; %7c stays as it is.
  std::string out;
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    if (i + 2 < length && url[i] == '%' && url[i + 1] == '7' && url[i + 2] == 'C') {
      out.push_back('|');
      // Together with the loop's own step this passes all three bytes of the escape.
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

int32_t check_url(const std::string &url) {
  if (url.size() < 9 || url.size() > DT_MAX_URL_LEN) return VZM_ERR_BAD_URL;
  static const char *const kParsed[] = {"http://", "ftp://", "https://",
                                        "HTTP://", "FTP://", "HTTPS://"};
  static const char *const kUnparsed[] = {"ed2k://", "ED2K://", "quorvan://", "QUORVAN://"};
  const uint32_t n = static_cast<uint32_t>(url.size());
  for (const char *prefix : kUnparsed) {
    if (starts_with(url.data(), n, prefix)) return 0;
  }
  for (const char *prefix : kParsed) {
    if (!starts_with(url.data(), n, prefix)) continue;
    // The parser knows lower-case schemes only.
    std::string lowered = url;
    // Only the scheme letters of a private copy are lowered, so the length n stays right for the
    // parser and the caller's URL keeps its spelling.
    for (size_t i = 0; i < strlen(prefix); ++i) {
      lowered[i] = static_cast<char>(tolower(static_cast<unsigned char>(lowered[i])));
    }
    URL_OBJECT object;
    return qv_url_to_object(lowered.c_str(), static_cast<int32_t>(n), &object) == 0
               ? 0
               : VZM_ERR_BAD_URL;
  }
  return VZM_ERR_BAD_URL;
}

std::string default_folder() {
  char folder[WZ_SETTINGS_VALUE_SIZE] = "./";
  wz_settings_get_str_item("system.download_path", folder);
  // A read with an empty default stores the key empty: that too means the working folder.
  return folder[0] != 0 ? folder : "./";
}

// The folder of a new task: the caller's (1..255 bytes, an existing folder unless the task
// keeps no data on disk) or the download folder setting.
int32_t resolve_folder(const vzm_create_task_param *param, bool must_exist, std::string *folder) {
  // The must_exist test covers only a folder given by the caller. The folder from the settings is
  // checked for its length and not for its existence, so a caller that needs an existing folder
  // must test it again, as init_bt_task_info does.
  if (param->_path != nullptr) {
    if (param->_path_len == 0 || param->_path_len > DT_MAX_FOLDER_LEN) return VZM_ERR_NO_FOLDER;
    folder->assign(param->_path, param->_path_len);
    // A zero inside the given length would make the C string calls see a shorter path than the one
    // whose length is stored in the head.
    if (memchr(folder->data(), 0, folder->size()) != nullptr) return VZM_ERR_NO_FOLDER;
    if (must_exist && qv_dir_exist(folder->c_str()) != 1) return VZM_ERR_NO_FOLDER;
    return 0;
  }
  *folder = default_folder();
  if (folder->empty() || folder->size() > DT_MAX_FOLDER_LEN) return VZM_ERR_NO_FOLDER;
  return 0;
}

// The caller's user data wrapped as an item list: {0, 0xFFFF, 0, 1}, item {0, length}, data.
int32_t wrap_user_data(const vzm_create_task_param *param, char **out, uint32_t *length) {
  // The limit leaves room for the head, so the finished list as a whole stays within what the
  // store accepts. The data is copied, and the caller's buffer is not needed after the call.
  const uint32_t n = param->_user_data_len;
  if (n > DT_STORE_MAX_USER_DATA_LEN - DT_USER_DATA_HEAD) return VZM_ERR_NO_USER_DATA;
  std::string list(DT_USER_DATA_HEAD, '\0');
  const uint16_t words[6] = {0, 0xFFFF, 0, 1, 0, static_cast<uint16_t>(n)};
  for (int i = 0; i < 6; ++i) {
    // Words are written low byte first whatever the machine's own order is. A data length of 300
    // is 0x012C and becomes the bytes 2C 01.
    list[2 * i] = static_cast<char>(words[i] & 0xFF);
    list[2 * i + 1] = static_cast<char>(words[i] >> 8);
  }
  list.append(static_cast<const char *>(param->_user_data), n);
  *length = static_cast<uint32_t>(list.size());
  return copy_part(list.data(), *length, out);
}

int32_t check_free_disk(const std::string &folder, uint64_t size) {
  // The size is rounded down to whole KB and capped instead of cut to 32 bits. For 5 TiB the count
  // is 5368709120 KB, which is capped at 4294967295; a plain cast would wrap to 1073741824 KB and
  // ask for just 1 TiB.
  const uint64_t kb = size / 1024;
  return qv_check_enough_free_disk(folder.c_str(),
                                   kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb));
}

// The new copy is made before the old text is freed, so running out of memory leaves the head with
// its old name and length. The caller must have limited the name to what the one-byte length can
// hold.
void set_name_in_head(task_info *head, char **slot, std::string &&name, uint32_t *failure) {
  char *copy = nullptr;
  *failure = copy_part(name.data(), static_cast<uint32_t>(name.size()), &copy);
  if (*failure != 0) return;
  qv_free(*slot);
  *slot = copy;
  head->_name_len = static_cast<uint8_t>(name.size());
}

// Arguments, eigenvalue and duplicates are checked before the task is allocated, so those failures
// may return at once. From the allocation on, a failure is kept in ret, the later steps are
// skipped, and the single cleanup at the end releases what was built.
int32_t init_p2sp_task_info(const vzm_create_task_param *param, p2sp_task **out,
                            uint32_t *existing_id) {
  const uint32_t type = param->_task_type;
  const bool no_disk = (param->_flags & 1) != 0;
  const bool has_url =
      type == DT_TASK_TYPE_URL || type == DT_TASK_TYPE_EMULE || type == DT_TASK_TYPE_LAN;
  std::string url;
  if (has_url) {
    if (param->_url == nullptr || param->_url_len == 0 || param->_url_len > DT_MAX_URL_LEN) {
      return VZM_ERR_BAD_URL;
    }
    url = stored_url(param->_url, param->_url_len);
  }
  std::string folder;
  if (type == DT_TASK_TYPE_LOCAL_FILE) {
    // A local file's eigenvalue is formed from its folder and name, which must name a file.
    QV_CHECK_VALUE(resolve_folder(param, !no_disk, &folder));
    if (param->_file_name == nullptr || param->_file_name_len == 0) return VZM_ERR_NO_FILE_NAME;
    if (qv_file_exist(
            join(folder, std::string(param->_file_name, param->_file_name_len)).c_str()) != 1) {
      return DT_ERR_NO_LOCAL_FILE;
    }
  }
  uint8_t eigenvalue[DT_EIGENVALUE_SIZE] = {};
  // A local file's key is made from folder and name, so its folder has to be resolved before this
  // point; for the other types that can wait until the duplicate test has passed.
  if (type == DT_TASK_TYPE_LOCAL_FILE) {
    QV_CHECK_VALUE(dt_get_file_eigenvalue(folder.data(), static_cast<uint32_t>(folder.size()),
                                          param->_file_name, param->_file_name_len, eigenvalue));
  } else {
    QV_CHECK_VALUE(
        dt_generate_eigenvalue(param, url.data(), static_cast<uint32_t>(url.size()), eigenvalue));
  }
  // Testing here means a duplicate costs no allocation, and the caller learns the id of the task
  // that already holds the eigenvalue.
  if (dt_is_task_exist(type, eigenvalue, existing_id) == 1) return VZM_ERR_TASK_EXISTS;

  auto *full = new (std::nothrow) p2sp_task();
  if (full == nullptr) return QV_ERR_OUT_OF_MEMORY;
  task_info *head = &full->_head;
  head->_type_state = static_cast<uint8_t>(type);
  // The flag has to be set before anything can fail, because the cleanup uses it to decide between
  // freeing a whole p2sp_task with its texts and deleting a bare head.
  head->_flags = DT_FLAG_FULL;
  memcpy(head->_eigenvalue, eigenvalue, sizeof eigenvalue);
  int32_t ret = 0;
  if (type != DT_TASK_TYPE_LOCAL_FILE) ret = resolve_folder(param, !no_disk, &folder);

  std::string name;
  // A name given by the caller is a demand: if it is taken, the creation fails. A derived name is
  // only a proposal and may be given digits until it is free.
  if (ret == 0 && param->_file_name != nullptr) {
    if (param->_file_name_len == 0 || param->_file_name_len > DT_MAX_NAME_LEN) {
      ret = VZM_ERR_NO_FILE_NAME;
    } else {
      name.assign(param->_file_name, param->_file_name_len);
      if (memchr(name.data(), 0, name.size()) != nullptr) name.resize(strlen(name.c_str()));
      ret = apply_name_rule(&name);
      // For a local-file task the file has already been found on disk, so testing for its absence
      // would refuse every such task; only the name index is asked.
      if (ret == 0 && !name_is_free(folder, name, type != DT_TASK_TYPE_LOCAL_FILE, 0)) {
        ret = VZM_ERR_NO_FILE_NAME_FORMED;
      }
      if (ret == 0) head->_flags |= DT_FLAG_NAME_FIXED;
    }
  } else if (ret == 0) {
    if (has_url) {
      const char *from_url =
          wz_get_file_name_from_url(url.data(), static_cast<uint32_t>(url.size()));
      if (from_url == nullptr)
        ret = VZM_ERR_BAD_URL;
      else
        name = from_url;
    } else if (type == DT_TASK_TYPE_CID && param->_cid != nullptr) {
      // Reading 40 bytes is within bounds because the eigenvalue step has already refused a
      // content id with fewer characters. The same holds for the gcid in the next branch, which is
      // the key of its own type.
      name.assign(param->_cid, 40);
    } else if (type == DT_TASK_TYPE_CID_GCID && param->_gcid != nullptr) {
      name.assign(param->_gcid, 40);
    } else {
      ret = VZM_ERR_NO_FILE_NAME;
    }
    if (ret == 0) ret = apply_name_rule(&name);
    if (ret == 0) {
      // Room for the digits the free-name rule may add, within the one-byte name length.
      cut_name(&name, DT_MAX_NAME_LEN - DT_NAME_TRIES);
      ret = correct_file_name_if_exist(folder, &name, true);
    }
  }
  if (ret == 0) ret = copy_part(folder.data(), static_cast<uint32_t>(folder.size()), &full->_path);
  if (ret == 0) {
    head->_path_len = static_cast<uint8_t>(folder.size());
    ret = copy_part(name.data(), static_cast<uint32_t>(name.size()), &full->_name);
    head->_name_len = static_cast<uint8_t>(name.size());
    // The value is computed last, from the final folder and name. It has to be formed just as
    // name_is_free forms it, or the index would not find this task when a later one asks for the
    // same name.
    head->_file_name_eigenvalue =
        dt_generate_file_name_eigenvalue(folder.data(), static_cast<uint32_t>(folder.size()),
                                         name.data(), static_cast<uint32_t>(name.size()));
  }
  if (ret == 0 && param->_user_data != nullptr && param->_user_data_len > 0) {
    ret = wrap_user_data(param, &full->_user_data, &head->_user_data_len);
    if (ret == 0) head->_flags |= DT_FLAG_USER_DATA;
  }
  uint64_t size = param->_file_size;
  if (ret == 0 && has_url) {
    std::string lowered = url;
    // The scheme is lowered in a copy that becomes the stored URL. The length does not change, so
    // the 16-bit length can be taken from the copy.
    wz_url_down_case(lowered.data(), static_cast<uint32_t>(lowered.size()));
    ret = copy_part(lowered.data(), static_cast<uint32_t>(lowered.size()), &full->_url);
    head->_url_len = static_cast<uint16_t>(lowered.size());
    // Some URLs carry the file's size themselves. When this one does not parse as such a URL the
    // size stays 0, meaning unknown, and the creation goes on; the ids and the name found by the
    // parser are not used.
    if (ret == 0 && type == DT_TASK_TYPE_URL && size == 0) {
      uint8_t cid[CID_SIZE];
      uint8_t gcid[CID_SIZE];
      char vod_name[QV_URL_FILE_NAME_SIZE];
      uint64_t found = 0;
      if (qv_parse_lumbra_vod_url(lowered.c_str(), static_cast<int32_t>(lowered.size()), cid, gcid,
                                  &found, vod_name) == 0) {
        size = found;
      }
    }
    // A referring URL is optional: one that is empty or too long is left out without failing the
    // task, and DT_FLAG_REF_URL tells whether one was kept.
    if (ret == 0 && param->_ref_url != nullptr && param->_ref_url_len >= 1 &&
        param->_ref_url_len <= DT_MAX_URL_LEN) {
      ret = copy_part(param->_ref_url, param->_ref_url_len, &full->_ref_url);
      head->_ref_url_len = static_cast<uint16_t>(param->_ref_url_len);
      head->_flags |= DT_FLAG_REF_URL;
    }
  }
  // This type is keyed by its gcid, and the cid is kept beside it as the qcid. Both the cid and a
  // size other than 0 are required; a missing size ends the creation even when the ids are good.
  if (ret == 0 && type == DT_TASK_TYPE_CID_GCID) {
    if (param->_cid == nullptr || qv_string_to_cid(param->_cid, full->_qcid) != 0) {
      ret = VZM_ERR_BAD_CID;
    } else {
      head->_flags |= DT_FLAG_QCID;
      if (param->_file_size == 0) ret = VZM_ERR_URL_PARSE;
    }
  }
  if (ret == 0) {
    head->_file_size = size;
    // A size of 0 is unknown and cannot be checked against the disk, and a task that keeps no data
    // on disk needs no space.
    if (size != 0 && !no_disk) ret = check_free_disk(folder, size);
  }
  if (ret != 0) {
    dt_uninit_task_info(head);
    return ret;
  }
  *out = full;
  return 0;
}

// The result tells wz_tp_cut_at_char where characters begin in the title, so that a character of
// several bytes is not cut in half. In stored mode the torrent's own encoding decides; UTF-8
// covers the modes not named here.
uint32_t title_charset(const tp_seed_info *seed, int32_t mode) {
  switch (mode) {
    case WZ_TP_MODE_GBK:
      return WZ_TP_CHARSET_GBK;
    case WZ_TP_MODE_BIG5:
      return WZ_TP_CHARSET_BIG5;
    case WZ_TP_MODE_STORED:
      return seed->_encoding;
    default:
      return WZ_TP_CHARSET_UTF8;
  }
}

// The parsed seed belongs to this function. It has to be released on each way out after parsing,
// and not before the sizes of the chosen files have been read from it.
int32_t init_bt_task_info(const vzm_create_task_param *param, bt_task **out,
                          uint32_t *existing_id) {
  if (param->_seed_file_path == nullptr || param->_seed_file_path_len == 0 ||
      param->_seed_file_path_len > DT_MAX_SEED_PATH_LEN) {
    return VZM_ERR_BAD_SEED;
  }
  const std::string seed_path(param->_seed_file_path, param->_seed_file_path_len);
  int32_t mode = WZ_TP_MODE_UTF8;
  wz_settings_get_int_item("system.encoding_mode", &mode);
  // A settings value outside the known modes falls back to UTF-8 and does not fail the creation.
  if (mode < 0 || mode > WZ_TP_MODE_DEFAULT) mode = WZ_TP_MODE_UTF8;
  tp_seed_info *seed = nullptr;
  QV_CHECK_VALUE(wz_tp_get_seed_info(seed_path.c_str(), static_cast<uint32_t>(mode), &seed));
  // The info hash is the eigenvalue of a BT task, so the same torrent read from another seed file
  // is still recognised as a duplicate.
  if (dt_is_task_exist(DT_TASK_TYPE_BT, seed->_info_hash, existing_id) == 1) {
    wz_tp_release_seed_info(seed);
    return VZM_ERR_TASK_EXISTS;
  }
  auto *full = new (std::nothrow) bt_task();
  if (full == nullptr) {
    wz_tp_release_seed_info(seed);
    return QV_ERR_OUT_OF_MEMORY;
  }
  task_info *head = &full->_head;
  head->_type_state = DT_TASK_TYPE_BT;
  head->_flags = DT_FLAG_FULL;
  memcpy(head->_eigenvalue, seed->_info_hash, SHA1_DIGEST_SIZE);
  std::string folder;
  int32_t ret = resolve_folder(param, true, &folder);
  // This second test matters for the folder from the settings, which resolve_folder returns
  // without looking at the disk.
  if (ret == 0 && qv_dir_exist(folder.c_str()) != 1) ret = VZM_ERR_NO_FOLDER;
  // The torrent's title is the name, cut at a character boundary to fit the one-byte length.
  std::string name(seed->_title_name, seed->_title_name_len);
  name.resize(wz_tp_cut_at_char(name.data(), static_cast<uint32_t>(name.size()), DT_MAX_NAME_LEN,
                                title_charset(seed, mode)));
  if (ret == 0) ret = apply_name_rule(&name);
  if (ret == 0) ret = copy_part(folder.data(), static_cast<uint32_t>(folder.size()), &full->_path);
  if (ret == 0) {
    head->_path_len = static_cast<uint8_t>(folder.size());
    ret = copy_part(name.data(), static_cast<uint32_t>(name.size()), &full->_name);
    head->_name_len = static_cast<uint8_t>(name.size());
    // The torrent's title counts as final from the start; dt_take_task_file_name_from_vz later
    // leaves BT tasks alone.
    head->_flags |= DT_FLAG_NAME_FIXED | DT_FLAG_NAME_CONFIRMED;
    head->_bt_file_num = seed->_file_num;
    head->_file_name_eigenvalue =
        dt_generate_file_name_eigenvalue(folder.data(), static_cast<uint32_t>(folder.size()),
                                         name.data(), static_cast<uint32_t>(name.size()));
  }
  if (ret == 0 && param->_user_data != nullptr && param->_user_data_len > 0) {
    ret = wrap_user_data(param, &full->_user_data, &head->_user_data_len);
    if (ret == 0) head->_flags |= DT_FLAG_USER_DATA;
  }
  if (ret == 0) {
    ret = copy_part(seed_path.data(), static_cast<uint32_t>(seed_path.size()), &full->_seed_file);
    // In a BT head this field holds the length of the seed file path, and _url_len below holds the
    // number of chosen files. Code that reads either field must look at the task type first.
    head->_ref_url_len = static_cast<uint16_t>(seed_path.size());
  }
  uint16_t *chosen = nullptr;
  uint32_t count = 0;
  if (ret == 0) {
    // A null index list means the default choice, which leaves out small and padding files. A list
    // that is present but empty is an error and not a request for the default.
    if (param->_bt_file_index != nullptr) {
      ret = param->_bt_file_index_num == 0
                ? DT_ERR_BT_NO_INDEX
                : dt_check_and_sort_bt_file_index(param->_bt_file_index, param->_bt_file_index_num,
                                                  seed, &chosen, &count);
    } else {
      ret = dt_get_all_bt_file_index(seed, &chosen, &count);
    }
  }
  if (ret == 0) {
    // From here the task owns the index array and the cleanup frees it with the task. The error
    // branch frees it separately only when it was not handed over, so it is released once.
    full->_need_dl_file_index = chosen;
    head->_url_len = static_cast<uint16_t>(count);
    void *mem = nullptr;
    ret = qv_malloc(static_cast<size_t>(count) * sizeof(bt_sub_file), &mem);
    if (ret == 0 && mem == nullptr) ret = QV_ERR_OUT_OF_MEMORY;
    if (ret == 0) {
      full->_sub_files = static_cast<bt_sub_file *>(mem);
      uint64_t total = 0;
      for (uint32_t i = 0; i < count; ++i) {
        bt_sub_file &f = full->_sub_files[i];
        f = {};
        f._index = chosen[i];
        // Both selection functions return only indices below the seed's file count, so this lookup
        // stays in range.
        f._file_size = seed->_file_info_array[chosen[i]]._file_size;
        total += f._file_size;
      }
      // The task's size counts the chosen files only. With files of 100, 200 and 300 bytes and
      // indices 0 and 2 chosen, it is 400.
      head->_file_size = total;
    }
  }
  wz_tp_release_seed_info(seed);
  if (ret != 0) {
    if (full->_need_dl_file_index == nullptr) qv_free(chosen);
    dt_uninit_task_info(head);
    return ret;
  }
  *out = full;
  return 0;
}

// The head must be full and must stay the first member of both structs, since the casts turn its
// address back into the whole task. The type decides which texts are freed and which type is
// deleted, so it must still be correct here.
void free_full_parts(task_info *head) {
  if (is_bt(head)) {
    auto *full = reinterpret_cast<bt_task *>(head);
    qv_free(full->_path);
    qv_free(full->_name);
    qv_free(full->_seed_file);
    qv_free(full->_user_data);
    qv_free(full->_need_dl_file_index);
    qv_free(full->_sub_files);
    delete full;
  } else {
    auto *full = reinterpret_cast<p2sp_task *>(head);
    qv_free(full->_path);
    qv_free(full->_name);
    qv_free(full->_url);
    qv_free(full->_ref_url);
    qv_free(full->_user_data);
    delete full;
  }
}

// Returns the address of the pointer so that a caller can replace the text as well as read it.
// Null means a head-only task, whose name has to be read from the store.
char **name_slot(task_info *head) {
  if (!is_full(head)) return nullptr;
  return is_bt(head) ? &reinterpret_cast<bt_task *>(head)->_name
                     : &reinterpret_cast<p2sp_task *>(head)->_name;
}

// The same rule as for name_slot, applied to the folder.
char **path_slot(task_info *head) {
  if (!is_full(head)) return nullptr;
  return is_bt(head) ? &reinterpret_cast<bt_task *>(head)->_path
                     : &reinterpret_cast<p2sp_task *>(head)->_path;
}

// For a full head the text is taken by its stored length, so pointer and length must always change
// together. For a head-only task the text comes from the store, and a failed read gives an empty
// string.
std::string task_folder(task *t) {
  if (char **slot = path_slot(t->_head)) return std::string(*slot, t->_head->_path_len);
  const char *stored = dt_get_task_file_path_from_file(t);
  return stored != nullptr ? std::string(stored) : std::string();
}

std::string task_name(task *t) {
  if (char **slot = name_slot(t->_head)) return std::string(*slot, t->_head->_name_len);
  const char *stored = dt_get_task_file_name_from_file(t);
  return stored != nullptr ? std::string(stored) : std::string();
}

}  // namespace

// The structure is copied, so the caller's may go away after the call. Passing null clears all
// hooks. The user pointer is copied only as a pointer, and what it points to has to live as long
// as the hooks are set.
void dt_set_task_list_hooks(const DT_TASK_LIST_HOOKS *hooks) {
  g_hooks = hooks != nullptr ? *hooks : DT_TASK_LIST_HOOKS{};
}

void wz_url_down_case(char *url, uint32_t length) {
  static const char *const kSchemes[] = {"HTTP", "QUORVAN", "ED2K"};
  for (const char *scheme : kSchemes) {
    if (!starts_with(url, length, scheme)) continue;
    for (size_t i = 0; i < strlen(scheme); ++i) {
      url[i] = static_cast<char>(tolower(static_cast<unsigned char>(url[i])));
    }
    return;
  }
}

// The key is the length, the hash and the sum, four bytes each with the low byte first, followed
// by zeros. A length of 300 starts it with 2C 01 00 00. The buffer is written only after both
// calculations have succeeded.
int32_t dt_get_url_eigenvalue(const char *url, uint32_t length, uint8_t out[DT_EIGENVALUE_SIZE]) {
  uint32_t hash = 0;
  int32_t sum = 0;
  if (url == nullptr || length == 0 ||
      qv_get_url_hash_value(url, static_cast<int32_t>(length), &hash) != 0 ||
      qv_get_url_sum(url, static_cast<int32_t>(length), &sum) != 0) {
    return VZM_ERR_NO_EIGENVALUE;
  }
  memset(out, 0, DT_EIGENVALUE_SIZE);
  const uint32_t words[3] = {length, hash, static_cast<uint32_t>(sum)};
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
  return 0;
}

int32_t dt_get_cid_eigenvalue(const char *text, uint8_t out[DT_EIGENVALUE_SIZE]) {
  // The content id is 40 characters, terminated or not: a shorter text is read only up to its
  // end, never 40 bytes past a short buffer.
  if (text == nullptr || strnlen(text, 40) != 40) return VZM_ERR_NO_EIGENVALUE;
  char copy[41];
  memcpy(copy, text, 40);
  copy[40] = 0;
  // The text is converted from a terminated copy, because the caller's 40 characters may have no
  // terminator after them.
  if (qv_string_to_cid(copy, out) != 0) return VZM_ERR_NO_EIGENVALUE;
  return 0;
}

uint32_t dt_generate_file_name_eigenvalue(const char *folder, uint32_t folder_len, const char *name,
                                          uint32_t name_len) {
  // The CRC runs over the folder and then the name, while the hash covers the name alone. The low
  // 16 bits are the CRC and the high 16 bits the low half of the hash: hash 0x12345678 with CRC
  // 0xABCD gives 0x5678ABCD.
  uint16_t crc = QV_CRC16_INIT;
  crc = qv_add_crc16(crc, folder, static_cast<int32_t>(folder_len));
  crc = qv_add_crc16(crc, name, static_cast<int32_t>(name_len));
  crc = qv_inv_crc16(crc);
  uint32_t hash = 0;
  qv_get_url_hash_value(name, static_cast<int32_t>(name_len), &hash);
  return (hash & 0xFFFFu) << 16 | crc;
}

int32_t dt_get_file_eigenvalue(const char *folder, uint32_t folder_len, const char *name,
                               uint32_t name_len, uint8_t out[DT_EIGENVALUE_SIZE]) {
  // Only the first four bytes carry the value, low byte first: 0x5678ABCD is stored as CD AB 78
  // 56. The rest must be zero so that equal files give equal keys.
  memset(out, 0, DT_EIGENVALUE_SIZE);
  const uint32_t value = dt_generate_file_name_eigenvalue(folder, folder_len, name, name_len);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return 0;
}

// The task type decides which field identifies the task. A LAN task is keyed by its cid although
// it has a URL, which is what allows its URL to change later. BT and local-file tasks form their
// keys in their own paths and get an error here.
int32_t dt_generate_eigenvalue(const vzm_create_task_param *param, const char *url,
                               uint32_t url_len, uint8_t out[DT_EIGENVALUE_SIZE]) {
  switch (param->_task_type) {
    case DT_TASK_TYPE_URL:
    case DT_TASK_TYPE_EMULE:
      QV_CHECK_VALUE(check_url(std::string(url, url_len)));
      return dt_get_url_eigenvalue(url, url_len, out);
    case DT_TASK_TYPE_CID:
    case DT_TASK_TYPE_LAN:
      return dt_get_cid_eigenvalue(param->_cid, out);
    case DT_TASK_TYPE_CID_GCID:
      return dt_get_cid_eigenvalue(param->_gcid, out);
    default:
      return VZM_ERR_NO_EIGENVALUE;
  }
}

std::string dt_default_folder(void) {
  return default_folder();
}

// On success the caller owns the new head and releases it with dt_uninit_task_info. The head is
// only built here: giving it an id, entering it into the indexes and saving it are left to the
// caller. After a failure the output is null.
int32_t dt_init_task_info(const vzm_create_task_param *param, task_info **head,
                          uint32_t *existing_id) {
  if (param == nullptr || head == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *head = nullptr;
  if (param->_path != nullptr && param->_path_len > DT_MAX_FOLDER_LEN) return VZM_ERR_NO_FOLDER;
  if (param->_file_name != nullptr && param->_file_name_len > DT_MAX_NAME_LEN) {
    return VZM_ERR_NO_FILE_NAME;
  }
  if (param->_task_type > DT_TASK_TYPE_LAN) return VZM_ERR_WRONG_TASK_TYPE;
  uint32_t existing = 0;
  task_info *built = nullptr;
  int32_t ret;
  if (param->_task_type == DT_TASK_TYPE_BT) {
    bt_task *full = nullptr;
    ret = init_bt_task_info(param, &full, &existing);
    if (ret == 0) built = &full->_head;
  } else {
    p2sp_task *full = nullptr;
    ret = init_p2sp_task_info(param, &full, &existing);
    if (ret == 0) built = &full->_head;
  }
  // The id is handed out only for a duplicate; for other errors the caller's variable keeps its
  // value.
  if (ret == VZM_ERR_TASK_EXISTS && existing_id != nullptr) *existing_id = existing;
  if (ret != 0) return ret;
  // The type fills the low four bits of the byte and the other four are cleared, so a new head
  // starts with state 0.
  built->_type_state = static_cast<uint8_t>(param->_task_type & 0x0F);
  if ((param->_flags & 1) != 0) built->_flags |= DT_FLAG_NO_DISK;
  built->_flags |= DT_FLAG_FULL;
  *head = built;
  return 0;
}

void dt_uninit_task_info(task_info *head) {
  if (head == nullptr) return;
  // The two kinds of head are allocated as different types and must be deleted as what they are. A
  // full head also owns its texts, and after this call no pointer to them may be used.
  if (is_full(head)) {
    free_full_parts(head);
  } else {
    delete head;
  }
}

// The task refers to the given head and does not copy it. If the call fails, the head still
// belongs to the caller.
int32_t dt_init_task(task_info *head, task **out) {
  if (head == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  auto *t = new (std::nothrow) task();
  if (t == nullptr) return QV_ERR_OUT_OF_MEMORY;
  t->_head = head;
  *out = t;
  return 0;
}

void dt_uninit_task(task *t) {
  delete t;
}

// The task is entered in both indexes or in neither: when the file-name entry cannot be added, the
// eigenvalue added just before is taken out again.
int32_t dt_add_task_to_indexes(const task_info *head) {
  QV_CHECK_VALUE(dt_add_task_eigenvalue(dt_head_type(head), head->_eigenvalue, head->_id));
  const int32_t ret = dt_add_file_name_eigenvalue(head->_file_name_eigenvalue, head->_id);
  if (ret != 0) dt_remove_task_eigenvalue(dt_head_type(head), head->_eigenvalue);
  return ret;
}

void dt_remove_task_from_indexes(const task_info *head) {
  dt_remove_task_eigenvalue(dt_head_type(head), head->_eigenvalue);
  uint32_t holder = 0;
  // The file-name entry is removed only when it carries this task's id. Another task may hold the
  // same value, and its name must stay reserved.
  if (dt_find_file_name_eigenvalue(head->_file_name_eigenvalue, &holder) == 1 &&
      holder == head->_id) {
    dt_remove_file_name_eigenvalue(head->_file_name_eigenvalue);
  }
}

uint32_t dt_get_task_state(const task *t) {
  // Deletion is a flag beside the state and wins over it; the state bits keep what they held
  // before.
  if ((t->_head->_flags & DT_FLAG_DELETED) != 0) return DT_TASK_STATE_DELETED;
  return dt_head_state(t->_head);
}

uint32_t dt_get_task_type(const task *t) {
  return dt_head_type(t->_head);
}

int32_t dt_set_task_change(task *t, uint32_t flags) {
  // Flags add up, so several changes can be pending on one task. The hook runs on every call, even
  // when the flag was already set.
  t->_change_flags |= flags;
  if (g_hooks.task_changed != nullptr) g_hooks.task_changed(t, g_hooks.user);
  return 0;
}

int32_t dt_set_task_state(task *t, uint32_t state) {
  // Deletion leaves the state bits alone and returns early, so the waiting hook does not run for
  // it.
  if (state == DT_TASK_STATE_DELETED) {
    t->_head->_flags |= DT_FLAG_DELETED;
    return dt_set_task_change(t, DT_CHANGE_DELETED);
  }
  dt_head_set_state(t->_head, state);
  dt_set_task_change(t, DT_CHANGE_STATE);
  // The new state is stored and marked before this hook runs, so the hook already sees the task as
  // waiting.
  if (state == DT_TASK_STATE_WAITING && g_hooks.task_waiting != nullptr) {
    g_hooks.task_waiting(t, g_hooks.user);
  }
  return 0;
}

int32_t dt_set_task_failed_code(task *t, uint32_t code) {
  t->_head->_failed_code = code;
  return dt_set_task_change(t, DT_CHANGE_FAILED_CODE);
}

int32_t dt_set_task_finish_time(task *t, uint32_t seconds) {
  t->_head->_finish_time = seconds;
  return dt_set_task_change(t, DT_CHANGE_FINISH_TIME);
}

int32_t dt_set_task_start_time(task *t, uint32_t seconds) {
  t->_head->_start_time = seconds;
  return dt_set_task_change(t, DT_CHANGE_START_TIME);
}

int32_t dt_set_task_file_size(task *t, uint64_t size) {
  t->_head->_file_size = size;
  return dt_set_task_change(t, DT_CHANGE_FILE_SIZE);
}

int32_t dt_set_task_downloaded_size(task *t, uint64_t size, int32_t mark_change) {
  t->_head->_downloaded_size = size;
  // With mark_change 0 the size changes in memory only: no change flag is set and no hook runs.
  return mark_change != 0 ? dt_set_task_change(t, DT_CHANGE_DOWNLOADED) : 0;
}

// The pointer still belongs to the head and becomes stale when the folder is replaced or the head
// is freed. A head-only task gives null, and its folder has to be read from the store.
const char *dt_get_full_task_path(const task_info *head) {
  char **slot = path_slot(const_cast<task_info *>(head));
  return slot != nullptr ? *slot : nullptr;
}

const char *dt_get_full_task_name(const task_info *head) {
  char **slot = name_slot(const_cast<task_info *>(head));
  return slot != nullptr ? *slot : nullptr;
}

int32_t dt_set_task_name(task *t, const char *name, uint32_t length) {
  if (t == nullptr || name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  task_info *head = t->_head;
  const std::string old_name = task_name(t);
  // An unchanged name succeeds at once, before the length rules and without touching the store or
  // the index. dt_take_task_file_name_from_vz relies on this when the engine reports the name the
  // task already has.
  if (length == old_name.size() && memcmp(name, old_name.data(), length) == 0) return 0;
  if (length == 0 || length > DT_MAX_NAME_LEN) return VZM_ERR_NO_FILE_NAME;
  std::string new_name(name, length);
  if (memchr(new_name.data(), 0, length) != nullptr) new_name.resize(strlen(new_name.c_str()));
  QV_CHECK_VALUE(apply_name_rule(&new_name));
  const std::string folder = task_folder(t);
  const uint32_t value =
      dt_generate_file_name_eigenvalue(folder.data(), static_cast<uint32_t>(folder.size()),
                                       new_name.data(), static_cast<uint32_t>(new_name.size()));
  uint32_t holder = 0;
  // Only the index is asked, not the disk, because the task's own file may already exist under the
  // new name. A value held by this same task is no conflict.
  if (dt_find_file_name_eigenvalue(value, &holder) == 1 && holder != head->_id) {
    return VZM_ERR_NO_FILE_NAME_FORMED;
  }
  // The old value is needed to clear the index at the end, after the head has been given the new
  // one.
  const uint32_t old_value = head->_file_name_eigenvalue;
  if (char **slot = name_slot(head)) {
    uint32_t failure = 0;
    set_name_in_head(head, slot, std::string(new_name), &failure);
    if (failure != 0) return static_cast<int32_t>(failure);
  }
  // A full head carries the new name in memory (set_name_in_head) before its record moves; a
  // head-only head gets its new length and flag from the store.
  if (t->_store_offset != 0) {
    const int32_t ret = is_bt(head)
                            ? dt_save_bt_task_name_to_file(t, new_name.data(),
                                                           static_cast<uint32_t>(new_name.size()))
                            : dt_save_p2sp_task_name_to_file(
                                  t, new_name.data(), static_cast<uint32_t>(new_name.size()));
    if (ret != 0) return ret;
  }
  head->_flags |= DT_FLAG_NAME_FIXED;
  head->_name_len = static_cast<uint8_t>(new_name.size());
  head->_file_name_eigenvalue = value;
  // The old entry goes before the new one is added. If both names have the same value, the other
  // order would delete the entry just made and leave the name unreserved.
  dt_remove_file_name_eigenvalue(old_value);
  dt_add_file_name_eigenvalue(value, head->_id);
  return 0;
}

int32_t dt_take_task_file_name_from_vz(task *t, const char *engine_name, uint32_t length) {
  if (t == nullptr || engine_name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  task_info *head = t->_head;
  // A BT task keeps the torrent's title, so the engine's name is ignored and this counts as
  // success.
  if (is_bt(head)) return 0;
  std::string name(engine_name, strnlen(engine_name, length));
  // The engine may report its working file: movie.mp4.qz becomes movie.mp4, with the ending
  // matched in either case. The length is taken only up to the first zero byte within the given
  // limit.
  if (name.size() >= 3 && strcasecmp(name.c_str() + name.size() - 3, ".qz") == 0) {
    name.resize(name.size() - 3);
  }
  QV_CHECK_VALUE(dt_set_task_name(t, name.data(), static_cast<uint32_t>(name.size())));
  const uint8_t both = DT_FLAG_NAME_FIXED | DT_FLAG_NAME_CONFIRMED;
  // A name that was only proposed is now confirmed. Once both flags are set, later calls with the
  // same name mark no further change.
  if ((head->_flags & both) != both) {
    head->_flags |= both;
    dt_set_task_change(t, DT_CHANGE_NAME);
  }
  return 0;
}

int32_t dt_set_p2sp_task_qcid(task *t, const uint8_t qcid[DT_QCID_SIZE]) {
  if (t == nullptr || qcid == nullptr || is_bt(t->_head)) return QV_ERR_INVALID_ARGUMENT;
  task_info *head = t->_head;
  // Only a full head has a place for the qcid in memory. A stored task then returns the store's
  // answer, and a task not yet stored just gets the flag.
  if (is_full(head)) memcpy(reinterpret_cast<p2sp_task *>(head)->_qcid, qcid, DT_QCID_SIZE);
  if (t->_store_offset != 0) return dt_save_p2sp_task_qcid_to_file(t, qcid);
  head->_flags |= DT_FLAG_QCID;
  return 0;
}

int32_t dt_get_task_qcid_from_vz(task *t) {
  if (t == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Success is returned without asking the engine when the task is not a URL task, already has its
  // qcid, or has no engine task. This makes the call harmless to repeat.
  if (dt_head_type(t->_head) != DT_TASK_TYPE_URL || (t->_head->_flags & DT_FLAG_QCID) != 0 ||
      t->_engine_id == 0)
    return 0;
  uint8_t qcid[DT_QCID_SIZE] = {};
  QV_CHECK_VALUE(ivz_get_task_qcid(t->_engine_id, qcid));
  return dt_set_p2sp_task_qcid(t, qcid);
}

int32_t dt_set_p2sp_task_url(task *t, const char *url, uint32_t length) {
  if (t == nullptr || url == nullptr) return QV_ERR_INVALID_ARGUMENT;
  task_info *head = t->_head;
  // Only a LAN task may change its URL, because its eigenvalue comes from the cid. A URL or eMule
  // task is keyed by the URL itself, and its index entry would no longer match.
  if (dt_head_type(head) != DT_TASK_TYPE_LAN) return VZM_ERR_WRONG_TASK_TYPE;
  if (length == 0 || length > DT_MAX_URL_LEN) return VZM_ERR_BAD_URL;
  if (is_full(head)) {
    auto *full = reinterpret_cast<p2sp_task *>(head);
    char *copy = nullptr;
    // Copying first keeps the old URL in place when memory runs out.
    QV_CHECK_VALUE(copy_part(url, length, &copy));
    qv_free(full->_url);
    full->_url = copy;
    head->_url_len = static_cast<uint16_t>(length);
  }
  if (t->_store_offset != 0) QV_CHECK_VALUE(dt_save_p2sp_task_url_to_file(t, url, length));
  head->_url_len = static_cast<uint16_t>(length);
  return 0;
}

// Changes the folder that the task records and its reserved name; no file is moved by the code
// here, and the new folder is not tested on disk. A folder equal to the present one succeeds
// without any change.
int32_t dt_correct_task_path(task *t, const char *cache_folder) {
  if (t == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (cache_folder == nullptr || cache_folder[0] == 0) return VZM_ERR_NO_FOLDER;
  const std::string folder = task_folder(t);
  if (folder == cache_folder) return 0;  // Linux names compare exactly
  const size_t cache_len = strlen(cache_folder);
  if (cache_len > DT_MAX_FOLDER_LEN) return VZM_ERR_NO_FOLDER;
  task_info *head = t->_head;
  const std::string name = task_name(t);
  const uint32_t value =
      dt_generate_file_name_eigenvalue(cache_folder, static_cast<uint32_t>(cache_len), name.data(),
                                       static_cast<uint32_t>(name.size()));
  uint32_t holder = 0;
  // The name may be free in the old folder and taken in the new one, so the conflict test is made
  // with the new folder before anything is changed.
  if (dt_find_file_name_eigenvalue(value, &holder) == 1 && holder != head->_id) {
    return VZM_ERR_NO_FILE_NAME_FORMED;
  }
  // The old value leaves the index before the new one enters, so an equal value would still end up
  // registered.
  dt_remove_file_name_eigenvalue(head->_file_name_eigenvalue);
  head->_file_name_eigenvalue = value;
  dt_add_file_name_eigenvalue(value, head->_id);
  if (is_bt(head)) return 0;  // BT tasks keep their stored folder
  // A full head carries the new folder in memory before its record moves; a head-only head
  // gets its new length from the store.
  if (char **slot = path_slot(head)) {
    char *copy = nullptr;
    QV_CHECK_VALUE(copy_part(cache_folder, static_cast<uint32_t>(cache_len), &copy));
    qv_free(*slot);
    *slot = copy;
    head->_path_len = static_cast<uint8_t>(cache_len);
  }
  if (t->_store_offset != 0) {
    QV_CHECK_VALUE(
        dt_save_p2sp_task_path_to_file(t, cache_folder, static_cast<uint32_t>(cache_len)));
  }
  head->_path_len = static_cast<uint8_t>(cache_len);
  return 0;
}

int32_t dt_check_task_free_disk(const task *t, const char *folder) {
  const task_info *head = t->_head;
  if ((head->_flags & DT_FLAG_NO_DISK) != 0 || folder == nullptr) return 0;
  // A task of 1000 MB with 400 MB downloaded needs 600 MB more. When the downloaded size exceeds
  // the file size, the result is 0 and not a wrapped huge number.
  uint64_t missing =
      head->_file_size > head->_downloaded_size ? head->_file_size - head->_downloaded_size : 0;
  // A LAN task asks for its whole size while nothing is downloaded and for nothing once there is
  // any data. With 400 of 1000 MB present it asks for 0, but with failed code 112 it keeps the
  // remainder of 600 computed above.
  if (dt_head_type(head) == DT_TASK_TYPE_LAN && head->_failed_code != 112) {
    missing = head->_downloaded_size > 0 ? 0 : head->_file_size;
  }
  if (head->_file_size == 0 || missing == 0) return 0;
  return check_free_disk(folder, missing);
}

int32_t dt_check_and_sort_bt_file_index(const uint32_t *indices, uint32_t count,
                                        const tp_seed_info *seed, uint16_t **out,
                                        uint32_t *out_count) {
  *out = nullptr;
  *out_count = 0;
  // More entries than the torrent has files are refused as a whole, even if removing duplicates
  // would have brought the number down.
  if (count == 0 || seed->_file_num == 0 || count > seed->_file_num) return VZM_ERR_BAD_BT_INDEX;
  std::vector<bool> taken(seed->_file_num, false);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Duplicates and indices out of range are dropped without an error. With 6 files, the list 5,
    // 2, 2, 9 keeps two entries. The bound of 0xFFFF keeps each index within its 16-bit slot.
    if (indices[i] < 0xFFFF && indices[i] < seed->_file_num && !taken[indices[i]]) {
      taken[indices[i]] = true;
      ++kept;
    }
  }
  if (kept == 0) return VZM_ERR_BAD_BT_INDEX;
  void *mem = nullptr;
  if (qv_malloc(kept * sizeof(uint16_t), &mem) != 0 || mem == nullptr) return QV_ERR_OUT_OF_MEMORY;
  auto *chosen = static_cast<uint16_t *>(mem);
  uint32_t n = 0;
  // Walking the marks in file order sorts the result without a separate sort: the example above
  // comes out as 2, 5. The caller owns the array and frees it with qv_free.
  for (uint32_t i = 0; i < seed->_file_num && n < kept; ++i) {
    if (taken[i]) chosen[n++] = static_cast<uint16_t>(i);
  }
  *out = chosen;
  *out_count = n;
  return 0;
}

int32_t dt_get_all_bt_file_index(const tp_seed_info *seed, uint16_t **out, uint32_t *out_count) {
  *out = nullptr;
  *out_count = 0;
  if (seed->_file_num == 0) return VZM_ERR_BAD_BT_INDEX;
  std::vector<uint16_t> chosen;
  for (uint32_t i = 0; i < seed->_file_num && i < 0xFFFF; ++i) {
    const wz_torrent_file_info &f = seed->_file_info_array[i];
    // A file of exactly DT_BT_SMALL_FILE bytes is still skipped. A torrent with nothing but small
    // or padding files therefore fails here, although such files can be chosen through an explicit
    // index list.
    if (f._file_size <= DT_BT_SMALL_FILE) continue;
    if (strncmp(f._file_name, DT_PADDING_FILE_PREFIX, strlen(DT_PADDING_FILE_PREFIX)) == 0)
      continue;
    chosen.push_back(static_cast<uint16_t>(i));
  }
  // The head counts chosen files in 16 bits.
  if (chosen.empty() || chosen.size() > 0xFFFF) return VZM_ERR_BAD_BT_INDEX;
  void *mem = nullptr;
  if (qv_malloc(chosen.size() * sizeof(uint16_t), &mem) != 0 || mem == nullptr) {
    return QV_ERR_OUT_OF_MEMORY;
  }
  memcpy(mem, chosen.data(), chosen.size() * sizeof(uint16_t));
  *out = static_cast<uint16_t *>(mem);
  *out_count = static_cast<uint32_t>(chosen.size());
  return 0;
}

int32_t dt_get_vod_cache_path_impl(char *out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The buffer must hold WZ_SETTINGS_VALUE_SIZE bytes, all of which are cleared. An empty result
  // after the read means that no cache folder is set.
  memset(out, 0, WZ_SETTINGS_VALUE_SIZE);
  wz_settings_get_str_item("system.vod_cache_path", out);
  return out[0] != 0 ? 0 : VZM_ERR_NO_FOLDER;
}

int32_t dt_set_vod_cache_path_impl(const char *folder) {
  if (folder == nullptr || folder[0] == 0) return VZM_ERR_NO_FOLDER;
  std::string probe = folder;
  // The slash is added only for the write test; the setting keeps the folder as the caller spelled
  // it. When the test fails, the old setting stays in force.
  if (probe.back() != '/') probe += '/';
  const int32_t ret = qv_test_path_writable(probe.c_str());
  if (ret != 0) return ret;
  return wz_settings_set_str_item("system.vod_cache_path", folder);
}
