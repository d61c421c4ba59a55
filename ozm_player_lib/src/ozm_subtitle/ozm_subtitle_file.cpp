// Subtitle files on disk: conversion to UTF-8 (with a converted copy in the home folder's tmp/),
// loading into a table, and the search of a film's folder for its subtitle files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/qv_charset.h"
#include "ozm_base/ozm_base.h"
#include "ozm_subtitle/ozm_subtitle.h"

namespace {

// Both cases are listed because the search compares exactly; a mixed form such as "Srt" is not
// found.
const char *const kTypes[] = {"SRT", "ASS", "SSA", "SMI", "PSB", "srt", "ass", "ssa", "smi", "psb"};

// Gives the whole file or false. Folders, devices and other things that are not regular files are
// refused, as is a size over the limit; a failed read may leave part of the data in *out.
bool read_file(const char *path, std::string *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > OZM_SUBTITLE_MAX_FILE) {
    close(fd);
    return false;
  }
  out->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; this is no error, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buffer, size_t(n));
    // The file may grow while it is read: it is refused as any file over the limit.
    if (int64_t(out->size()) > OZM_SUBTITLE_MAX_FILE) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Readers of path see either the old file or the complete new one, because the data goes to a
// temporary file in the same folder and the rename replaces the target in one step.
bool write_whole(const std::string &path, const std::string &data) {
  static std::atomic<uint32_t> counter{0};
  // The process id and the counter keep two writers of the same path from sharing a temporary
  // file.
  const std::string temp =
      path + ".part" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked for, so the loop goes on from done until everything is
    // written or an error stops it.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  bool ok = done == data.size() && fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is closed even when writing failed;
  // its own error counts as a failure too.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

// Converts in rounds: iconv moves in and in_left past what it has used, so each round goes on
// where the last one stopped. False only when iconv does not offer the conversion; bad input never
// fails.
bool convert(const char *from, const char *data, size_t length, std::string *out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // A first guess at the size; the buffer doubles when it proves too small and is cut to the used
  // length at the end.
  out->assign(length * 2 + 16, '\0');
  char *in = const_cast<char *>(data);
  size_t in_left = length, used = 0;
  while (in_left > 0) {
    char *dst = out->data() + used;
    size_t room = out->size() - used;
    size_t r = iconv(cd, &in, &in_left, &dst, &room);
    // Must be updated before the error is looked at, since iconv may have written good output
    // before it stopped.
    used = out->size() - room;
    if (r != size_t(-1)) break;
    if (errno == E2BIG) {
      out->resize(out->size() * 2);
    } else {
      // A byte that does not convert (or an unfinished character at the end) becomes "?".
      if (out->size() - used < 1) out->resize(out->size() * 2);
      (*out)[used++] = '?';
      ++in;
      --in_left;
      // Puts the converter back into its initial state, so that nothing of the broken character
      // affects the bytes after it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  out->resize(used);
  iconv_close(cd);
  return true;
}

std::string file_name_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int32_t ozm_subtitle_to_utf8(const uint8_t *data, size_t length, std::string *out) {
  if (out == nullptr || (data == nullptr && length > 0)) return -1;
  const char *bytes = reinterpret_cast<const char *>(data);
  // The three bytes of the mark are dropped and the rest is copied unchanged, without checking
  // that it is valid UTF-8.
  if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    out->assign(bytes + 3, length - 3);
    return 0;
  }
  if (length >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)))
    return convert("UTF-16", bytes, length, out) ? 0 : -1;
  // The guess reads a terminated text: stop at the first NUL, as the guess itself would.
  std::string terminated(bytes, length);
  // Only the guess stops at a NUL; the conversions below take the full length.
  switch (qv_conjecture_code_page(terminated.c_str())) {
    case QV_CODE_PAGE_GBK:
      return convert("GBK", bytes, length, out) ? 0 : -1;
    case QV_CODE_PAGE_BIG5:
      return convert("BIG5", bytes, length, out) ? 0 : -1;
    case QV_CODE_PAGE_NONE:
      // Plain text: ASCII, with any other byte shown as "?".
      return convert("ASCII", bytes, length, out) ? 0 : -1;
    default:
      out->assign(bytes, length);
      return 0;
  }
}

int32_t file_any_format_to_utf8(const char *source, const char *destination, std::string *text) {
  if (source == nullptr || destination == nullptr) return -1;
  std::string raw, utf8;
  if (!read_file(source, &raw)) return -1;
  if (ozm_subtitle_to_utf8(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), &utf8) != 0)
    return -1;
  if (!write_whole(destination, utf8)) return -1;
  // Handed over only after the copy is written, so *text is unchanged whenever the result is -1.
  if (text != nullptr) *text = std::move(utf8);
  return 0;
}

int32_t ozm_subtitle_load_by_path(int32_t option, const char *path, ozm_subtitle_table **table) {
  (void)option;
  if (table == nullptr) return -1;
  *table = ozm_subtitle_table_create();
  // The caller owns *table from here on, also when -1 is returned, and must close it; after an
  // early failure it is an empty table.
  if (*table == nullptr || path == nullptr || path[0] == '\0') return -1;
  const int32_t kind = ozm_subtitle_kind_of(path);
  // Checked before anything is written, so a file of unknown kind leaves no copy in tmp/.
  if (kind == 0) return -1;
  // The converted copy lives in the home folder's tmp/, and nowhere else.
  const std::string folder = std::string(ozm_getcwd()) + "tmp/";
  // A folder that is already there is the usual case and no error.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const std::string name = file_name_of(path);
  // Names no file inside the folder: a path ending in "/" gives an empty name.
  if (name.empty() || name == "." || name == "..") return -1;
  std::string text;
  if (file_any_format_to_utf8(path, (folder + name).c_str(), &text) != 0) return -1;
  // Parses the text still in memory; the copy on disk is not read back.
  if (ozm_subtitle_parse(*table, kind, text.data(), text.size()) != 0) return -1;
  ozm_subtitle_split(*table);
  return (*table)->count > 0 ? 0 : -1;
}

int32_t ozm_subtitle_find_match_file(const char *path, ozm_match_list *list, void *user,
                                     ozm_match_fn fn) {
  if (list == nullptr) return -1;
  // A null path therefore leaves an empty list, not old matches.
  std::memset(list, 0, sizeof *list);
  if (path == nullptr) return -1;
  list->user = user;
  std::snprintf(list->film_path, sizeof list->film_path, "%s", path);
  const char *slash = std::strrchr(path, '/');
  const std::string folder = slash != nullptr ? std::string(path, size_t(slash - path) + 1) : "";
  const char *name = slash != nullptr ? slash + 1 : path;
  std::snprintf(list->folder, sizeof list->folder, "%s", folder.c_str());
  const char *dot = std::strrchr(name, '.');
  // For "/films/Movie.mkv" the base is "Movie.", dot included, so "Movie.en.srt" matches and
  // "Movie2.srt" does not. A name without a dot, or whose only dot comes first, has no base and is
  // not searched for.
  if (dot != nullptr && dot > name && folder.size() < sizeof list->folder) {
    const std::string base(name, size_t(dot - name) + 1);
    std::snprintf(list->base_name, sizeof list->base_name, "%s", base.c_str());
    if (DIR *dir = opendir(folder.empty() ? "." : folder.c_str())) {
      while (struct dirent *entry = readdir(dir)) {
        const char *at = std::strstr(entry->d_name, base.c_str());
        if (at == nullptr) continue;
        const char *rest = at + base.size();
        for (const char *type : kTypes) {
          if (std::strstr(rest, type) == nullptr) continue;
          if (list->count >= OZM_SUBTITLE_MAX_MATCHES) break;
          const std::string full = folder + entry->d_name;
          // A path that does not fit with its NUL is left out, since a shortened one would name
          // another file.
          if (full.size() >= OZM_SUBTITLE_PATH_MAX) break;
          std::memcpy(list->paths[list->count++], full.c_str(), full.size() + 1);
        }
      }
      closedir(dir);
    }
  }
  // Called also when nothing was found or the folder could not be opened; list->count is 0 then.
  if (fn != nullptr) fn(list, user);
  return 0;
}
