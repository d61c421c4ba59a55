// Last-Modified records of the catalogue cache and the list of the most recent movie lists.
//
// Each cache file "<name>" in the temporary folder may have a record file "<name>.modify.dat"
// beside it: a tree file of the download manager whose first child of the root holds the
// 328-byte LastModifyRecord. The movie-list fifo is the tree file "movie_list_fifo" in the
// temporary folder, one 512-byte child per cache file, oldest first.
//
// Threads: the UI thread (the tree calls run on the manager thread). Results are 0, -1 for a
// missing file or a node of the wrong size, or the tree call's error.
#pragma once
#include <cstdint>
#include <string>

#define LAST_MODIFY_NAME_SIZE 256
#define LAST_MODIFY_TEXT_SIZE 64
#define LAST_MODIFY_RECORD_SIZE 328
#define LAST_MODIFY_SUFFIX ".modify.dat"

struct LastModifyRecord {
  char name[LAST_MODIFY_NAME_SIZE];           // cache file relative to the temporary folder
  char last_modified[LAST_MODIFY_TEXT_SIZE];  // the server's Last-Modified text, "" for none
  uint64_t time;                              // seconds of the last successful fetch
};

#define MOVIE_LIST_FIFO_NAME "movie_list_fifo"
#define MOVIE_LIST_FIFO_CAPACITY 19
#define MOVIE_LIST_FIFO_ENTRY_SIZE 512

struct MovieListFifoEntry {
  char name[256];  // cache-file name
  char path[256];  // full path of the cache file (kept for the format; never used to delete)
};

struct MovieListFifo {
  int32_t capacity;
  std::string path;
};

// The folder every name is taken in (ends with '/'); by default the program's temporary folder.
void last_modify_set_folder(const char *folder);
std::string last_modify_folder(void);

// The record of the cache file `name`. -1 when the cache file or its record file is missing or
// the record is not 328 bytes; an empty record (name filled, the rest zero) when the file has no
// node.
int32_t last_modify_get_modify_time(const char *name, LastModifyRecord *out);
// The record kept under `name` whatever file it belongs to (the settings document lives outside
// the temporary folder): 0 with the record, -1 when the record file is missing or its node is not
// 328 bytes, or the tree call's error.
int32_t last_modify_read_record(const char *name, LastModifyRecord *out);
// Fills a zero time with now (the service's clock) and has the manager overwrite the first node
// of the record file of record->name, or create it (the file with it when missing). The write is
// posted: it has not necessarily reached the file when this returns, but every later tree call
// (a read of the record, a deletion) runs after it.
int32_t last_modify_set_modify_time(LastModifyRecord *record);
// Deletes the record file and the tree store's backup of it.
int32_t last_modify_delete_modify_time(const char *name);
// The records are kept in memory as they are read, written and deleted here; record files
// deleted by other means (a folder tidied) need the kept copies forgotten. Changing the folder
// forgets them too.
void last_modify_forget_records(void);
// The record's 328 bytes and back (little-endian).
void last_modify_encode(const LastModifyRecord *record, char out[LAST_MODIFY_RECORD_SIZE]);
void last_modify_decode(const char in[LAST_MODIFY_RECORD_SIZE], LastModifyRecord *record);

int32_t movie_data_fifo_create(MovieListFifo **out, const char *name);
void movie_data_fifo_destroy(MovieListFifo *fifo);
// 0 with an empty entry when the fifo file does not exist; otherwise searches from the newest:
// a match is copied out and moved to the newest place. -1 when an entry is not 512 bytes.
int32_t movie_data_fifo_get(MovieListFifo *fifo, const char *name, MovieListFifoEntry *out);
// Appends the entry as the newest after deleting an equal one (by name); when 19 or more remain,
// deletes the oldest until 18 remain and reports the first deleted. -1 (nothing appended) for a
// node of another size met before an equal entry.
int32_t movie_data_fifo_set(MovieListFifo *fifo, const MovieListFifoEntry *entry, int32_t *evicted,
                            MovieListFifoEntry *evicted_entry);
