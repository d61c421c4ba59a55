// External subtitle files: finding the files that belong to a film, loading one (any of UTF-8,
// UTF-16 with its mark, GBK or Big5, converted to UTF-8), parsing SRT, SSA/ASS, SMI or PSB into a
// table of timed texts sorted by start, cutting long texts into pieces of at most two lines, and
// answering which text is due at a play time.
//
// Threads: every function works on the objects it is given; a table is built by one thread and
// handed over whole (the engine publishes it under its slot's subtitle lock). Nothing here is
// process-wide except the home folder that ozm_getcwd reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

const int32_t OZM_SUBTITLE_MAX_ENTRIES = 7200;
// Subtitle files larger than this are refused.
const int64_t OZM_SUBTITLE_MAX_FILE = 16 << 20;
const int32_t OZM_SUBTITLE_MAX_MATCHES = 50;
const int32_t OZM_SUBTITLE_PATH_MAX = 1024;
// Lines longer than this are cut (the rest of the line is dropped).
const int32_t OZM_SUBTITLE_LINE_MAX = 2048;

struct ozm_subtitle_entry {
  int32_t number;  // from 1
  int64_t start;   // milliseconds
  int64_t end;     // milliseconds
  char *text;      // NUL-terminated UTF-8 (new[]), or null
};

struct ozm_subtitle_table {
  ozm_subtitle_entry entries[OZM_SUBTITLE_MAX_ENTRIES];
  int32_t count;
  int32_t current;  // the entry last found
  int32_t shown;    // how often the current text was reported in a row
  int32_t cleared;  // how often "no text" was reported in a row
};

// Answers of ozm_subtitle_get_text_at_time.
enum {
  OZM_SUBTITLE_KEEP = 0,   // nothing to change (still no text)
  OZM_SUBTITLE_CLEAR = 1,  // remove the text shown
  OZM_SUBTITLE_SHOW = 2,   // show this text
  OZM_SUBTITLE_SAME = 3,   // the text shown is still due
};

// File kinds by name.
enum { OZM_SUBTITLE_SRT = 1, OZM_SUBTITLE_SSA = 2, OZM_SUBTITLE_SMI = 3, OZM_SUBTITLE_PSB = 4 };

// A zeroed table, or null when memory is exhausted. Free with ozm_subtitle_close (accepts null).
ozm_subtitle_table *ozm_subtitle_table_create(void);
void ozm_subtitle_close(ozm_subtitle_table *table);

// The kind of a file by its name: the last three characters when the fourth-last is ".", else
// "srt"; 0 for an unknown kind.
int32_t ozm_subtitle_kind_of(const char *path);

// Times of SRT, SSA and ASS ("h:mm:ss,fff", "h:mm:ss.ff"): milliseconds, or -1 when the text has
// no hours, minutes and seconds. A fraction of one or two digits counts as tenths or hundredths.
int64_t ozm_subtitle_parse_time(const char *text, size_t length);
// PSB times ("h:mm:ss"): milliseconds, or -1.
int64_t ozm_subtitle_parse_psb_time(const char *text, size_t length);

// Parses UTF-8 text of the kind into the table (count, entries, sorted by start, current index
// 0). 0 when at least one entry was read, else -1.
int32_t ozm_subtitle_parse(ozm_subtitle_table *table, int32_t kind, const char *text,
                           size_t length);
// Cuts every text into pieces of at most two lines sharing the entry's time evenly, numbered
// from 1; entries without text are dropped; at most OZM_SUBTITLE_MAX_ENTRIES pieces are kept.
void ozm_subtitle_split(ozm_subtitle_table *table);

// The file's bytes as UTF-8: a UTF-8 mark is dropped, a UTF-16 mark selects UTF-16, otherwise
// the code page is guessed (plain, GBK, UTF-8, Big5). Bytes that do not convert become "?".
// 0, or -1 when the conversion cannot be set up.
int32_t ozm_subtitle_to_utf8(const uint8_t *data, size_t length, std::string *out);

// Converts the file at source into UTF-8 at destination (written whole through a temporary file
// and a rename). 0, or -1 when the source cannot be read, is larger than OZM_SUBTITLE_MAX_FILE or
// the copy cannot be written. The converted text is also given in *text when text is not null.
int32_t file_any_format_to_utf8(const char *source, const char *destination, std::string *text);

// Loads a subtitle file into *table (a new table, also on failure, or null when memory is
// exhausted): converts a copy into "<home>tmp/<file name>" (the folder made 0700 when missing),
// parses, splits. 0 when the file gave at least one entry, else -1.
int32_t ozm_subtitle_load_by_path(int32_t option, const char *path, ozm_subtitle_table **table);

// The text due at time_us (microseconds of film time): one of the answers above; *text is the
// entry's text for OZM_SUBTITLE_SHOW and OZM_SUBTITLE_SAME, else null.
int32_t ozm_subtitle_get_text_at_time(ozm_subtitle_table *table, int64_t time_us,
                                      const char **text);

// The files of a film's folder whose names continue the film's name with a subtitle type.
struct ozm_match_list {
  void *user;
  char film_path[OZM_SUBTITLE_PATH_MAX];
  char folder[OZM_SUBTITLE_PATH_MAX];     // ends in "/"
  char base_name[OZM_SUBTITLE_PATH_MAX];  // the film's name up to and including its last "."
  char paths[OZM_SUBTITLE_MAX_MATCHES][OZM_SUBTITLE_PATH_MAX];
  int32_t count;
};
typedef void (*ozm_match_fn)(ozm_match_list *list, void *user);

// Fills list for the film at path and calls fn (when set) with it. -1 for a null path (no call),
// else 0.
int32_t ozm_subtitle_find_match_file(const char *path, ozm_match_list *list, void *user,
                                     ozm_match_fn fn);
