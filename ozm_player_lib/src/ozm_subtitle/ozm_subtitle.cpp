// The subtitle table: times, the text due at a play time, and cutting texts into pieces.
#include "ozm_subtitle/ozm_subtitle.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Times beyond this many hours are refused: the milliseconds must fit with room to spare.
const int64_t kMaxHours = 1000000;

// The copy belongs to the table once stored there: ozm_subtitle_close and ozm_subtitle_split free
// it with delete[], so it must come from new[].
char *copy_text(const std::string &text) {
  auto *out = new (std::nothrow) char[text.size() + 1];
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// The digit runs of text cut at the separators; false when a field holds anything but digits and
// spaces, or a number too long to be a time.
bool time_fields(const char *text, size_t length, const char *separators,
                 std::vector<std::string> *fields) {
  std::string field;
  bool any = false;
  for (size_t i = 0; i <= length; ++i) {
    // The loop runs one step past the text so that the last field is pushed too; a NUL inside the
    // text ends it early in the same way. "0:01:02,5" cut at ",:." gives the fields "0", "01",
    // "02" and "5".
    char c = i < length ? text[i] : '\0';
    if (c == '\0' || std::strchr(separators, c) != nullptr) {
      fields->push_back(field);
      field.clear();
      if (c == '\0') break;
      continue;
    }
    // Blanks are skipped wherever they stand, even between two digits, so " 1 2" reads as 12.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c < '0' || c > '9') return false;
    // Twelve digits are accepted and a thirteenth is refused, which keeps number() far from
    // overflowing an int64_t.
    if (field.size() >= 12) return false;
    field.push_back(c);
    any = true;
  }
  return any;
}

// Expects digits only, as time_fields leaves them; an empty string gives 0, which parse_time
// relies on when nothing follows the last separator.
int64_t number(const std::string &digits) {
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Needs the first three fields filled and ignores later ones. Minutes and seconds may exceed 59:
// "0:90:00" is simply 5400 seconds, or 5400000 ms. The limits are checked before multiplying so
// that the sum cannot overflow.
int64_t clock_ms(const std::vector<std::string> &f) {
  if (f.size() < 3 || f[0].empty() || f[1].empty() || f[2].empty()) return -1;
  int64_t h = number(f[0]), m = number(f[1]), s = number(f[2]);
  if (h > kMaxHours || m > kMaxHours * 60 || s > kMaxHours * 3600) return -1;
  return (h * 3600 + m * 60 + s) * 1000;
}

}  // namespace

ozm_subtitle_table *ozm_subtitle_table_create(void) {
  auto *t = new (std::nothrow) ozm_subtitle_table;
  if (t != nullptr) std::memset(t, 0, sizeof *t);
  return t;
}

void ozm_subtitle_close(ozm_subtitle_table *table) {
  if (table == nullptr) return;
  for (auto &e : table->entries) delete[] e.text;
  delete table;
}

int32_t ozm_subtitle_kind_of(const char *path) {
  if (path == nullptr) return 0;
  size_t n = std::strlen(path);
  // "film.ssa" yields "ssa", while a name without a dot in that place counts as "srt". The
  // comparisons below know all-lower and all-upper case only, so "Srt" is an unknown kind.
  const char *type = n >= 4 && path[n - 4] == '.' ? path + n - 3 : "srt";
  if (!std::strcmp(type, "srt") || !std::strcmp(type, "SRT")) return OZM_SUBTITLE_SRT;
  if (!std::strcmp(type, "ass") || !std::strcmp(type, "ssa") || !std::strcmp(type, "ASS") ||
      !std::strcmp(type, "SSA"))
    return OZM_SUBTITLE_SSA;
  if (!std::strcmp(type, "smi") || !std::strcmp(type, "SMI")) return OZM_SUBTITLE_SMI;
  if (!std::strcmp(type, "psb") || !std::strcmp(type, "PSB")) return OZM_SUBTITLE_PSB;
  return 0;
}

int64_t ozm_subtitle_parse_time(const char *text, size_t length) {
  std::vector<std::string> f;
  if (text == nullptr || !time_fields(text, length, ",:.", &f)) return -1;
  int64_t ms = clock_ms(f);
  if (ms < 0) return -1;
  if (f.size() >= 4) {
    // The fraction: one digit is tenths, two hundredths, three or more milliseconds (the first
    // three digits count).
    std::string frac = f.back().substr(0, 3);
    // Scaling brings each length to milliseconds: "5" becomes 500, "05" becomes 50, and "1234" was
    // already cut to 123.
    int64_t v = number(frac);
    if (frac.size() == 1) v *= 100;
    if (frac.size() == 2) v *= 10;
    ms += v;
  }
  return ms;
}

int64_t ozm_subtitle_parse_psb_time(const char *text, size_t length) {
  std::vector<std::string> f;
  // The dot and the comma are no separators here, so a time with a fraction fails in time_fields
  // instead of losing its fraction.
  if (text == nullptr || !time_fields(text, length, ":", &f) || f.size() != 3) return -1;
  return clock_ms(f);
}

// Works in two passes: all pieces are first copied out of the old entries, and only then is the
// table emptied and refilled. Writing in place would overwrite entries not yet read, since one
// entry can become several.
void ozm_subtitle_split(ozm_subtitle_table *table) {
  if (table == nullptr) return;
  struct Piece {
    int64_t start, end;
    char *text;
  };
  std::vector<Piece> pieces;
  pieces.reserve(size_t(table->count));
  // Removes only line breaks at the end; blanks and leading breaks stay.
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
  };
  for (int32_t i = 0; i < table->count; ++i) {
    ozm_subtitle_entry &e = table->entries[i];
    if (e.text == nullptr) continue;
    // Pieces end at every second line break.
    std::vector<std::string> parts;
    const std::string text = e.text;
    size_t from = 0, breaks = 0;
    // "a\nb\nc" gives "a\nb" and "c": the second break is dropped and the first stays inside its
    // piece. Empty lines count as lines too.
    for (size_t at = 0; at < text.size(); ++at) {
      if (text[at] != '\n') continue;
      if (++breaks == 2) {
        parts.push_back(trim(text.substr(from, at - from)));
        from = at + 1;
        breaks = 0;
      }
    }
    parts.push_back(trim(text.substr(from)));
    std::vector<std::string> kept;
    for (auto &p : parts)
      if (!p.empty()) kept.push_back(std::move(p));
    if (kept.empty()) continue;
    const int64_t span = e.end > e.start ? e.end - e.start : 0;
    // The division rounds down and the last piece takes the remainder. Three pieces of an entry
    // from 0 to 5000 ms get 1666 each: 0 to 1666, 1666 to 3332, 3332 to 5000. An end before the
    // start counts as a span of 0.
    const int64_t each = span / int64_t(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
      if (pieces.size() >= size_t(OZM_SUBTITLE_MAX_ENTRIES)) break;
      char *t = copy_text(kept[k]);
      if (t == nullptr) continue;
      const int64_t start = e.start + int64_t(k) * each;
      pieces.push_back({start, k + 1 == kept.size() ? e.start + span : start + each, t});
    }
  }
  // Every slot is cleared, not just the first count, so no old text pointer is left behind the new
  // pieces to be freed a second time.
  for (int32_t i = 0; i < OZM_SUBTITLE_MAX_ENTRIES; ++i) {
    delete[] table->entries[i].text;
    table->entries[i] = {};
  }
  for (size_t i = 0; i < pieces.size(); ++i)
    table->entries[i] = {int32_t(i + 1), pieces[i].start, pieces[i].end, pieces[i].text};
  table->count = int32_t(pieces.size());
  // The indexes have changed meaning, so the play position and both report counters start over.
  table->current = 0;
  table->shown = table->cleared = 0;
}

// Keeps its place in the table between calls, so the answer depends on earlier queries as well as
// on the time. The searches stop at the first entry that starts later, which needs the entries
// sorted by start.
int32_t ozm_subtitle_get_text_at_time(ozm_subtitle_table *t, int64_t time_us, const char **text) {
  if (text != nullptr) *text = nullptr;
  if (t == nullptr || t->count <= 0 || t->current < 0 || t->current >= t->count)
    return OZM_SUBTITLE_CLEAR;
  // Entries are in milliseconds and the query in microseconds. Both ends are included, so where
  // one entry ends as the next starts both cover that instant, and a scan finds the earlier one.
  auto covers = [&](int32_t i) {
    return t->entries[i].start * 1000 <= time_us && time_us <= t->entries[i].end * 1000;
  };
  const int32_t last = t->count - 1;
  int32_t found = -1;
  const int64_t current_start = t->entries[t->current].start * 1000;
  if (time_us > current_start) {
    if (time_us >= t->entries[last].start * 1000) {
      if (covers(last)) found = last;
    } else {
      for (int32_t i = t->current; i <= last && t->entries[i].start * 1000 <= time_us; ++i)
        if (covers(i)) {
          found = i;
          break;
        }
    }
  } else if (time_us == current_start) {
    found = t->current;
  } else {
    // The time lies before the current entry, as after a seek backwards, so the search starts
    // again from the first.
    for (int32_t i = 0; i <= last && t->entries[i].start * 1000 <= time_us; ++i)
      if (covers(i)) {
        found = i;
        break;
      }
  }
  if (found >= 0) {
    // A new entry is shown afresh even when it follows the last one without a gap.
    if (found != t->current) t->shown = 0;
    t->current = found;
    t->cleared = 0;
    if (text != nullptr) *text = t->entries[found].text;
    return ++t->shown == 1 ? OZM_SUBTITLE_SHOW : OZM_SUBTITLE_SAME;
  }
  int32_t before = 0;
  for (int32_t i = 0; i <= last && t->entries[i].start * 1000 <= time_us; ++i) before = i;
  // With no text due, current rests on the last entry already started, or on 0 before the first,
  // and the next forward search goes on from there.
  t->current = before;
  // Resetting the count makes an entry that becomes due again be reported as SHOW and not as SAME.
  t->shown = 0;
  return ++t->cleared == 1 ? OZM_SUBTITLE_CLEAR : OZM_SUBTITLE_KEEP;
}
