// Unpacker: reads .zip archives with minizip and writes their entries into a folder. It only
// reads archives; the client never writes one.
//
// Every entry name is decoded (UTF-8, else GBK) and its '\' separators become '/'. Only what
// would leave the target folder is passed over: an absolute name, a name with a ".." component,
// a path whose folders lead outside through a symbolic link, and a symbolic-link entry whose
// text is absolute or climbs above the target. Every other entry is written, whatever bytes its
// name holds (':', '?', '*', control bytes: all valid in a Linux name). An entry that cannot be
// written (a name that cannot be decoded or is too long for the file system, a file where a
// folder must go) fails the extraction with UNPACKER_ERROR, so that no entry is lost unseen.
// Folders are resolved below the target (openat2, RESOLVE_BENEATH), links in them followed only
// while they stay below it; an existing link where a file goes is replaced, never written
// through. A link entry is made as a link, written with its ".." components first.
//
// Lying headers cannot fill the disk: an entry is written up to the uncompressed size its
// central-directory record declares and must end exactly there with a good CRC, and the whole
// extraction fails once the bytes written pass a limit (the total the caller approved).
//
// Threads: one Unpacker belongs to one thread at a time (the extraction worker). The stop flag
// is written by another thread and read here with acquire ordering.
#pragma once
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>

// Asked whether an existing file may be replaced, and told about errors.
class UnpackerDelegate {
 public:
  virtual ~UnpackerDelegate() = default;
  virtual bool OverWriteOperation(const char *path) = 0;
  virtual void ErrorMessage(const char *text) = 0;
};

// Results of UnzipFileTo.
#define UNPACKER_DONE 0
#define UNPACKER_STOPPED (-1)
#define UNPACKER_ERROR 1

// Bytes moved per read; the stop flag is tested before each block.
#define UNPACKER_BLOCK_SIZE 4096

// What becomes of an entry by its name.
enum class UnpackerNameKind {
  kWrite,       // written at path
  kPassOver,    // absolute, or with a ".." component: it would leave the target
  kUnwritable,  // no name, a name that is neither UTF-8 nor GBK, or a file named by "." alone
};

// An entry name: the relative path to write (components joined by '/', empty and "."
// components dropped, no final '/'; empty for a directory entry naming the target itself) and
// whether it names a directory.
struct UnpackerEntryName {
  UnpackerNameKind kind = UnpackerNameKind::kUnwritable;
  bool is_dir = false;
  std::string path;
};

// Test seam: called on the extracting thread before each block's stop test; null removes it.
void unpacker_set_block_hook(void (*hook)(void));

// Decodes and checks one raw entry name of length bytes (bytes as the archive stores them; read
// up to the first NUL byte, as a C string).
UnpackerEntryName unpacker_entry_name(const char *raw, size_t length);

// A symbolic link's text, for a link whose folder lies depth levels below the target: false when
// it is empty, absolute or climbs above the target; else *out is the same place with its ".."
// components first and no "." or empty ones ("." for the link's own folder).
bool unpacker_link_text(const std::string &text, int depth, std::string *out);

class Unpacker {
 public:
  Unpacker() = default;
  ~Unpacker();
  Unpacker(const Unpacker &) = delete;
  Unpacker &operator=(const Unpacker &) = delete;

  // Not owned; null means replace existing files and stay silent.
  void setDelegate(UnpackerDelegate *delegate) { _delegate = delegate; }
  UnpackerDelegate *delegate() const { return _delegate; }

  // Opens the archive and reads its global information; true when open.
  bool UnzipOpenFile(const char *path);
  bool UnzipOpenFile(const char *path, const char *password);
  // Sum of every entry's declared uncompressed size, in 64 bits (saturating at UINT64_MAX);
  // 0 when no archive is open.
  uint64_t GetUnzipSize();
  // Extracts every entry under target: UNPACKER_DONE, UNPACKER_STOPPED when *stop became
  // non-zero (before an entry or a block; what was written stays), UNPACKER_ERROR otherwise.
  // stop may be null.
  int32_t UnzipFileTo(const char *target, const std::atomic<int32_t> *stop, bool overwrite);
  // Forgets the password and closes the archive; true when closed or nothing was open.
  bool UnzipCloseFile();
  // The most bytes UnzipFileTo may write in all (default: no limit beyond the entries' sizes).
  void setSizeLimit(uint64_t limit) { _sizeLimit = limit; }

  // Asks the delegate; true without one.
  bool OverWrite(const char *path);
  // Tells the delegate when there is one.
  void OutputErrorMessage(const char *text);
  // 1 January 1980, 00:00 local time: the origin of the entries' date field.
  static int64_t Date1980();

 private:
  enum class EntryOutcome { kWritten, kPassedOver, kStopped, kFailed };
  // The open entry's bytes as a link's text.
  EntryOutcome readLinkText(uint64_t size, uint64_t *written_total, std::string *text);
  // Makes the link leaf in dirFd from an entry's text, dated time (null: no date).
  EntryOutcome makeLink(int dirFd, int targetFd, const char *leaf, const std::string &text,
                        const struct timespec *time);
  EntryOutcome extractCurrent(int targetFd, const std::atomic<int32_t> *stop, bool overwrite,
                              uint64_t *written_total);

  // The archive-writing side (its handle and size) is left out: the client never writes one.
  UnpackerDelegate *_delegate = nullptr;
  void *_unzFile = nullptr;  // minizip reader of the open archive
  std::string _password;
  uint64_t _sizeLimit = UINT64_MAX;
};
