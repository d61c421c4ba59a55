/*
 * Works out the program's folders, its font folders and the system version, and keeps them in
 * globals that the getters hand out without copying. init_resource_path drops the earlier values,
 * then fills them in order and stops at the first failure with -1 and a message. Pointers from the
 * path and version getters therefore last only until the next init or uninit. These globals have
 * no lock; only the disk sizes for tests are atomic. The font map uses the stored folder list, or
 * asks the platform when there is none.
 */
#include "interface/linux/resource_path.h"

#include <atomic>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/mempool_old.h"
#include "common/qv_charset.h"
#include "platform/device.h"
#include "platform/folders.h"
#include "platform/screen.h"

namespace {

// These stay null until init reaches them. After a failed init, those already set remain until
// uninit_resource_path frees them.
char *g_resource_path = nullptr;
char *g_home_path = nullptr;
char *g_temporary_path = nullptr;
std::vector<std::string> *g_font_folders = nullptr;
char *g_os_version = nullptr;
// A fixed buffer, so the pointer given out stays valid through uninit; snprintf cuts a message
// longer than 2299 bytes.
char g_error[2300] = "";

// The copy comes from strdup, so it must be released with free; null means there was no memory.
char *copy_text(const std::string &text) {
  return strdup(text.c_str());
}

// The result is -1 every time, which lets a caller record the message and fail in one return
// statement.
int32_t set_error(const std::string &message) {
  std::snprintf(g_error, sizeof g_error, "%s", message.c_str());
  return -1;
}

int32_t out_of_memory() {
  return set_error("out of memory");
}

// Creates a writable folder of the program and checks that files can be made in it.
int32_t make_writable_folder(const char *what, const std::string &path) {
  int32_t err = platform::make_folders(path);
  if (err != 0) {
    return set_error(std::string("cannot create the ") + what + " folder " + path + ": " +
                     std::strerror(err));
  }
  // A folder that already existed may still be read-only, so making it without an error is not
  // enough.
  err = platform::check_folder_writable(path);
  if (err != 0) {
    return set_error(std::string("cannot write in the ") + what + " folder " + path + ": " +
                     std::strerror(err));
  }
  return 0;
}

// Limits of one font entry: the path as the text engine stores it and the face name.
constexpr size_t kMaxFontPath = 254;
constexpr int32_t kMaxGbkPath = 255;
constexpr int32_t kMaxFaceUnits = 255;

// Splits at the last dot and ignores the extension's case: "Some.Font.TTF" gives the face
// "Some.Font". A file named just ".ttf" passes with an empty face, which the caller has to skip.
// face is written only on true.
bool has_font_extension(const std::string &name, std::string *face) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  // tolower is undefined for negative values, which a plain char can have in a UTF-8 name.
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".ttf" && ext != ".ttc") return false;
  *face = name.substr(0, dot);
  return true;
}

// Converts one font entry; false when either conversion fails or gives nothing.
bool convert_entry(const std::string &path, const std::string &face, char **gbk_path,
                   uint16_t **face_name) {
  char gbk[kMaxGbkPath + 1];
  // Goes in as the room in the buffer and is read afterwards as the length of the result.
  int32_t gbk_size = sizeof(gbk);
  if (qv_utf8_2_gbk(path.c_str(), static_cast<int32_t>(path.size()), gbk, &gbk_size) != 0 ||
      gbk_size <= 0)
    return false;
  uint16_t units[kMaxFaceUnits + 1];
  int32_t unit_count = kMaxFaceUnits + 1;
  if (qv_utf8_2_unicode(face.c_str(), static_cast<int32_t>(face.size()), units, &unit_count) != 0 ||
      unit_count <= 0)
    return false;
  void *path_mem = nullptr;
  void *face_mem = nullptr;
  // One more element than the text is allocated in each case, so the terminator fits even when the
  // conversion filled its buffer. On success the caller owns both blocks and releases them with
  // qv_free.
  if (qv_malloc(size_t(gbk_size) + 1, &path_mem) != 0 ||
      qv_malloc((size_t(unit_count) + 1) * sizeof(uint16_t), &face_mem) != 0) {
    qv_free(path_mem);
    return false;
  }
  std::memcpy(path_mem, gbk, size_t(gbk_size));
  static_cast<char *>(path_mem)[gbk_size] = '\0';
  std::memcpy(face_mem, units, size_t(unit_count) * sizeof(uint16_t));
  static_cast<uint16_t *>(face_mem)[unit_count] = 0;
  *gbk_path = static_cast<char *>(path_mem);
  *face_name = static_cast<uint16_t *>(face_mem);
  return true;
}

// A shorter face ends the loop at its own 0 unit, so nothing past it is read; the last test
// refuses a face that merely begins with the ASCII name.
bool face_is(const uint16_t *face, const char *ascii) {
  size_t i = 0;
  for (; ascii[i] != '\0'; ++i) {
    if (face[i] != static_cast<uint16_t>(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return face[i] == 0;
}

}  // namespace

int32_t init_resource_path(void) {
  // Makes a repeated init possible without leaking the earlier copies.
  uninit_resource_path();
  g_error[0] = '\0';
  platform::ScreenInfo screen = platform::main_screen();
  // A double-density screen: 2048x1536 pixels in either orientation.
  bool retina = (screen.width_pixels() == 2048 && screen.height_pixels() == 1536) ||
                (screen.width_pixels() == 1536 && screen.height_pixels() == 2048);
  g_resource_path = copy_text(platform::resource_folder() + (retina ? "/retina/" : "/"));
  if (g_resource_path == nullptr) return out_of_memory();

  std::string documents = platform::documents_folder();
  if (documents.empty()) {
    return set_error(
        "no home folder: HOME is unset and the password database has no home for "
        "user " +
        std::to_string(getuid()) + "; set HOME or LUMBRA_HOME");
  }
  std::string home = documents + "/.config/";
  // Stored before the folder is made, so the path can still be read when that step fails.
  g_home_path = copy_text(home);
  if (g_home_path == nullptr) return out_of_memory();
  if (make_writable_folder("home", home) != 0) return -1;

  std::string temporary = platform::library_folder() + "/Caches/tmp/";
  g_temporary_path = copy_text(temporary);
  if (g_temporary_path == nullptr) return out_of_memory();
  if (make_writable_folder("temporary", temporary) != 0) return -1;

  g_font_folders = new (std::nothrow) std::vector<std::string>();
  if (g_font_folders == nullptr) return out_of_memory();
  for (const std::string &folder : platform::system_font_folders())
    g_font_folders->push_back(folder + "/");

  g_os_version = copy_text(platform::device_facts().system_version);
  if (g_os_version == nullptr) return out_of_memory();

  // The answer is not used, so it cannot make init fail.
  addSkipBackupAttributeToItemAtURL(nullptr);
  return 0;
}

// Works after a partial init and when called twice, since free and delete accept null and the
// pointers are cleared. The error text is left alone, so it can still be read afterwards.
void uninit_resource_path(void) {
  free(g_resource_path);
  free(g_home_path);
  free(g_temporary_path);
  free(g_os_version);
  delete g_font_folders;
  g_resource_path = g_home_path = g_temporary_path = g_os_version = nullptr;
  g_font_folders = nullptr;
}

const char *get_resource_path_error(void) {
  return g_error;
}

const char *get_resource_path(void) {
  return g_resource_path;
}
const char *get_home_path(void) {
  return g_home_path;
}
const char *get_temporary_path(void) {
  return g_temporary_path;
}
const char *get_os_version(void) {
  return g_os_version;
}

// Changes nothing on disk: the result is 1 when the path exists, or for null the .config folder,
// and 0 otherwise.
int32_t addSkipBackupAttributeToItemAtURL(const char *path) {
  std::string documents = platform::documents_folder();
  if (path == nullptr && documents.empty()) return 0;
  std::string target = path != nullptr ? std::string(path) : documents + "/.config";
  return platform::path_exists(target) ? 1 : 0;
}

// The result tells whether a folder had any entry at all, font or not: a folder holding only a
// text file still gives 0. Fonts that are skipped do not change it.
int32_t init_font_family_map(MAP *map, uint16_t **default_face) {
  if (map == nullptr) return 1;
  std::vector<std::string> folders;
  if (g_font_folders != nullptr) {
    folders = *g_font_folders;
  } else {
    for (const std::string &f : platform::system_font_folders()) folders.push_back(f + "/");
  }
  bool any_entry = false;
  for (const std::string &folder : folders) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::is_folder(folder) || platform::list_folder(folder, &entries) != 0) continue;
    any_entry = any_entry || !entries.empty();
    for (const platform::FolderEntry &entry : entries) {
      std::string face;
      if (!has_font_extension(entry.name, &face)) continue;
      std::string path = folder + entry.name;
      // The limit counts bytes of UTF-8, folder included, so a path of 254 bytes is taken and one
      // of 255 is skipped.
      if (path.size() > kMaxFontPath || face.empty()) continue;
      char *gbk_path = nullptr;
      uint16_t *face_name = nullptr;
      if (!convert_entry(path, face, &gbk_path, &face_name)) continue;
      PAIR pair{face_name, gbk_path};
      // An accepted pair leaves its memory with the map; a refused one is still owned here and
      // must be given back.
      if (map_insert_node(map, &pair) != 0) {  // the same face in two folders: the first stays
        qv_free(face_name);
        qv_free(gbk_path);
        continue;
      }
      // Checked after the insertion, so the pointer never refers to a face just freed. The caller
      // must set *default_face to null beforehand; the first match is kept, and it shares the
      // map's memory.
      if (default_face != nullptr && *default_face == nullptr &&
          face_is(face_name, platform::kDefaultFontFace))
        *default_face = face_name;
    }
  }
  return any_entry ? 0 : 1;
}

// sub_folder is appended as it stands after the slash. Entries without a known size are left out,
// and a folder that cannot be listed gives 0, just like an empty one.
int64_t getUsedSpace(const char *sub_folder) {
  std::string documents = platform::documents_folder();
  if (documents.empty()) return 0;
  std::string folder = documents + "/.config/";
  if (sub_folder != nullptr) folder += sub_folder;
  std::vector<platform::FolderEntry> entries;
  if (platform::list_folder(folder, &entries) != 0) return 0;
  float total = 0;
  for (const platform::FolderEntry &entry : entries) {
    if (entry.have_size) total += static_cast<float>(entry.size);
  }
  return static_cast<int64_t>(total);
}

namespace {
// A negative value means that no test size is set, so 0 can be used to imitate a full disk.
std::atomic<int64_t> g_test_free{-1};
std::atomic<int64_t> g_test_total{-1};
}  // namespace

// Negative arguments bring the real sizes back. The two stores are separate, so a reader in
// between can see one new and one old value.
void set_disk_space_for_test(int64_t free_bytes, int64_t total_bytes) {
  g_test_free.store(free_bytes, std::memory_order_release);
  g_test_total.store(total_bytes, std::memory_order_release);
}

int64_t getFreeDiskSpace(void) {
  int64_t test_free = g_test_free.load(std::memory_order_acquire);
  if (test_free >= 0) return test_free;
  uint64_t free_bytes = 0;
  if (platform::disk_space(platform::documents_folder(), &free_bytes, nullptr) != 0) return 0;
  // A float keeps 24 significant bits, so large sizes come back rounded: 16,777,217 bytes become
  // 16,777,216.
  return static_cast<int64_t>(static_cast<float>(free_bytes));
}

int64_t getTotalDiskSpace(void) {
  int64_t test_total = g_test_total.load(std::memory_order_acquire);
  if (test_total >= 0) return test_total;
  uint64_t total = 0;
  // A failed query gives 0, which callers cannot tell from a real size of 0.
  if (platform::disk_space(platform::documents_folder(), nullptr, &total) != 0) return 0;
  return static_cast<int64_t>(static_cast<float>(total));
}
