// The program's folders on Linux and the file-system calls that the shell needs.
//
// Data root: $LUMBRA_HOME, else $XDG_DATA_HOME/lumbra-hd, else <home>/.local/share/lumbra-hd,
// where <home> is $HOME or, when that is unset, the user's home folder in the password database.
// It holds "Documents" (what the user sees and keeps) and "Library" (caches, preferences), as the
// tablet's sandbox did. Resources: $LUMBRA_RESOURCES, else the "resources" folder of the source
// tree the program was built from. Fonts: $LUMBRA_FONT_DIRS (folders separated by ':'), else
// Debian's DejaVu and WenQuanYi folders. Paths are returned without a final '/'.
//
// Any thread may call these; the environment is read at each call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// data_root, documents_folder and library_folder are "" when no home folder is known (no $HOME
// and no entry in the password database): the program must not guess one.
std::string data_root();
std::string documents_folder();
std::string library_folder();
std::string resource_folder();
std::vector<std::string> system_font_folders();

// The face that covers every script (the default face) and the Latin face for ASCII.
extern const char kDefaultFontFace[];  // "wqy-microhei"
extern const char kLatinFontFace[];    // "DejaVuSans"

// Creates the folder and its missing parents (0755). 0, or the errno of the failing step.
int32_t make_folders(const std::string &path);
// Makes and removes a file in the folder: 0 when the program may write there, else errno.
int32_t check_folder_writable(const std::string &path);
bool is_folder(const std::string &path);
bool path_exists(const std::string &path);

struct FolderEntry {
  std::string name;
  bool is_folder = false;
  bool have_size = false;  // false when the entry's attributes could not be read
  uint64_t size = 0;       // bytes, of what the entry itself is (a link is not followed)
};
// The entries of a folder except "." and ".."; 0, or errno (ENOTDIR for a file).
int32_t list_folder(const std::string &path, std::vector<FolderEntry> *entries);

// Free space available to the program and the total size of the file system holding path.
// 0, or errno.
int32_t disk_space(const std::string &path, uint64_t *free_bytes, uint64_t *total_bytes);

// Writes data to a temporary file beside path, flushes it and renames it over path; the old file
// stays until the new one is in place. mode is for a newly made file. 0, or errno.
int32_t write_file_atomically(const std::string &path, const std::string &data, uint32_t mode);

// "file://" URLs: the path percent-encoded (everything but unreserved bytes and '/').
std::string file_url_from_path(const std::string &path);
// The decoded path of a "file://" URL (with an empty or "localhost" host); false for other URLs
// and for encodings that decode to a NUL byte.
bool path_from_file_url(const std::string &url, std::string *path);

}  // namespace platform
