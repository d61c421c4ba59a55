// The program's folders, the system version, the system fonts and disk space.
//
//   resource folder   <resources>/ , or <resources>/retina/ on a double-density screen
//   home folder       <data root>/Documents/.config/   (created when missing)
//   temporary folder  <data root>/Library/Caches/tmp/  (created when missing)
//   font folders      the system's font folders (DejaVu and WenQuanYi)
// Every folder string ends with '/', so callers append file names directly.
//
// init_resource_path runs first at launch on the UI thread; afterwards the strings are only
// read, from any thread.
#pragma once
#include <cstdint>

#include "common/map.h"

// 0, or -1 when a copy cannot be made, when no home folder is known (no $HOME and no entry in
// the password database), or when the home or temporary folder cannot be created or written;
// the remaining steps are skipped and get_resource_path_error tells what failed, naming the path.
int32_t init_resource_path(void);
// Why the last init_resource_path failed ("" after a success), e.g.
// "cannot create the home folder /proc/x/Documents/.config/: No such file or directory".
const char *get_resource_path_error(void);
void uninit_resource_path(void);
// The stored strings (not copies); null before init_resource_path.
const char *get_resource_path(void);
const char *get_home_path(void);
const char *get_temporary_path(void);
// The system version, e.g. "6.1.0-18-amd64"; callers take its leading number.
const char *get_os_version(void);

// The tablet's backup exclusion has no meaning on Linux: nothing is set. 1 when the item exists
// (null means the documents folder + "/.config"), else 0.
int32_t addSkipBackupAttributeToItemAtURL(const char *path);

// Fills map with the system's font faces: key the face name as a zero-terminated UTF-16 string
// (the file name without its extension), value the file's full path in GBK, both allocated with
// qv_malloc. The first face named "wqy-microhei" becomes *default_face when that is still null.
// A file whose name or path cannot be converted is skipped. 0, or 1 without a map or when no
// font folder has any entry.
int32_t init_font_family_map(MAP *map, uint16_t **default_face);

// The total size in bytes of the entries directly inside the home folder + sub_folder (a name
// ending in "/", or null for the home folder itself). Entries whose attributes cannot be read
// are skipped. Sizes are added as single-precision floats.
int64_t getUsedSpace(const char *sub_folder);
// Free and total bytes of the file system holding the documents folder, through a
// single-precision float; 0 when the system cannot tell.
int64_t getFreeDiskSpace(void);
int64_t getTotalDiskSpace(void);

// Test seam: the figures getFreeDiskSpace and getTotalDiskSpace answer as they stand, instead of
// the file system's; a negative value gives the file system's figure back. Not for production.
void set_disk_space_for_test(int64_t free_bytes, int64_t total_bytes);
