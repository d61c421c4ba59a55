// Parsing the catalogue's XML documents into catalogue records, through the UI framework's XML
// reader. Each document kind has its own element handlers; see movie_data.h for the kinds and
// records. UI thread only.
#pragma once
#include <cstdint>

#include "movie_data.h"

// What a page's callback receives. The parser fills `record`, which the caller made (with
// movie_data_record_create or its own record of the document's kind).
struct MovieDataResult {
  int32_t status;
  int32_t requester_id;
  void *requester_data;
  void *record;
  void *query;
  // Type 7: the chosen MovieEpisode (record is the MovieDetail).
  void *episode;
  // Type 3: 200 when the filter frame was downloaded anew, else 0.
  int32_t job_word;
};

// Parse results.
#define MOVIE_DATA_PARSE_OK 0
#define MOVIE_DATA_PARSE_FAILED 1  // also a document the reader could not finish
#define MOVIE_DATA_PARSE_DENIED 2  // a request_denied element: see movie_data_xml_denied_address

// 1624 when the result, its record or the path is null, or the file is missing; else the parse
// status. Whatever was stored before a failure stays in the record for the caller to clean.
int32_t movie_data_xml_load_data_from_xml(int32_t type, MovieDataResult *result, const char *path);
// 1624 for a null result or record, null bytes or length 0; else the parse status.
int32_t movie_data_xml_load_data_from_buffer(int32_t type, MovieDataResult *result,
                                             const char *bytes, int32_t length);

// The address of the last request_denied element (cleared at the start of each parse).
const char *movie_data_xml_denied_address(void);
void movie_data_xml_clear_denied_address(void);

// Score text normalised to at most three characters (into out, at least 4 bytes).
void _movie_data_xml_format_score_str(const char *score, char *out);
// The byte offset after the first n UTF-8 characters of text, or its length when it ends first.
int32_t _movie_data_xml_strlen_sub_utf8_str(const char *text, int32_t length, int32_t n);
