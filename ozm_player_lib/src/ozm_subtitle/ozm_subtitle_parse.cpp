// The four subtitle file formats, read line by line from UTF-8 text.
//   SRT: number, "start --> end", text lines up to a blank line.
//   SSA/ASS: "Dialogue:" lines; start and end are fields 2 and 3, the text follows the ninth comma.
//   SMI: "<SYNC Start=ms>text" lines inside <BODY>; an entry lasts until the next one (at most
//        10 s).
//   PSB: "{start}{end}text" lines.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ozm_subtitle/ozm_subtitle.h"

namespace {

// A line with its line break (as the reader of a file gets it), cut at the line limit.
struct Lines {
  const char *p;
  const char *end;
  bool next(std::string_view *line) {
    if (p >= end) return false;
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
    const char *stop = nl != nullptr ? nl + 1 : end;
    size_t n = size_t(stop - p);
    *line = std::string_view(p, std::min(n, size_t(OZM_SUBTITLE_LINE_MAX - 1)));
    p = stop;
    return true;
  }
};

std::string_view without_break(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Removes every block that starts with one of the openers, up to and including the next "}"
// (to the end when none follows).
std::string remove_blocks(std::string text, std::initializer_list<const char *> openers) {
  for (const char *opener : openers) {
    size_t at;
    while ((at = text.find(opener)) != std::string::npos) {
      size_t close = text.find('}', at);
      text.erase(at, close == std::string::npos ? std::string::npos : close - at + 1);
    }
  }
  return text;
}

char *copy_text(const std::string &text) {
  auto *out = new (std::nothrow) char[text.size() + 1];
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

bool store(ozm_subtitle_table *t, int32_t position, int32_t number, int64_t start, int64_t end,
           const std::string &text) {
  if (position < 0 || position >= OZM_SUBTITLE_MAX_ENTRIES) return false;
  char *copy = copy_text(text);
  if (copy == nullptr) return false;
  ozm_subtitle_entry &e = t->entries[position];
  delete[] e.text;
  e = {number, start, end, copy};
  t->count = std::max(t->count, position + 1);
  return true;
}

// The leading number of a line, or -1 when it does not start with a digit (at most 9 digits).
int64_t leading_number(std::string_view line) {
  if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < line.size() && i < 9 && std::isdigit(static_cast<unsigned char>(line[i]));
       ++i)
    n = n * 10 + (line[i] - '0');
  return n;
}

bool is_blank(std::string_view line) {
  for (char c : line)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') return false;
  return true;
}

int32_t parse_srt(ozm_subtitle_table *t, Lines in) {
  std::string_view line;
  bool have = in.next(&line);
  int64_t number = 0;
  while (have) {
    int64_t n = leading_number(line);
    if (n >= 0) number = n;
    std::string_view times;
    if (!in.next(&times)) break;
    int64_t start = -1, end = -1;
    size_t arrow = times.find('>');
    if (arrow != std::string_view::npos) {
      std::string_view tail = without_break(times.substr(arrow + 1));
      end = ozm_subtitle_parse_time(tail.data(), tail.size());
      size_t dash = times.find('-');
      start = ozm_subtitle_parse_time(times.data(), dash == std::string_view::npos ? 0 : dash);
    }
    std::string text;
    have = false;
    while (in.next(&line)) {
      // The blank separator (a one-letter text line is text: "A\n" must not end the block when
      // "A\r\n" does not): the next line opens the next block.
      if (is_blank(line)) {
        have = in.next(&line);
        break;
      }
      if (leading_number(line) == number + 1 && number > 0) {
        have = true;
        break;
      }
      text.append(line);
    }
    // Blocks numbered outside the table, or without both times, are skipped.
    if (number >= 1 && number <= OZM_SUBTITLE_MAX_ENTRIES && start >= 0 && end >= 0 &&
        arrow != std::string_view::npos) {
      text = remove_blocks(text, {"{\\an", "{\\pos("});
      store(t, int32_t(number - 1), int32_t(number), start, end, text);
    }
  }
  return 0;
}

// The text with "{...}" blocks removed and every "\N" turned into CR LF.
std::string ssa_text(std::string_view raw) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (depth > 0) {
      continue;
    } else if (c == '\\' && i + 1 < raw.size() && raw[i + 1] == 'N') {
      out.append("\r\n");
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int32_t parse_ssa(ozm_subtitle_table *t, Lines in) {
  std::string_view line;
  int32_t position = 0;
  while (in.next(&line) && position < OZM_SUBTITLE_MAX_ENTRIES) {
    if (line.size() < 10 || line.compare(0, 8, "Dialogue") != 0) continue;
    std::string_view body = without_break(line);
    std::vector<size_t> commas;
    for (size_t i = 0; i < body.size() && commas.size() < 9; ++i)
      if (body[i] == ',') commas.push_back(i);
    if (commas.size() < 9) continue;
    auto field = [&](int k) {  // field k (1-based) lies between comma k-1 and comma k
      size_t from = commas[size_t(k - 2)] + 1;
      return body.substr(from, commas[size_t(k - 1)] - from);
    };
    std::string_view style = field(4);
    while (!style.empty() && style.front() == ' ') style.remove_prefix(1);
    if (style.compare(0, 5, "image") == 0) continue;
    std::string_view a = field(2), b = field(3);
    int64_t start = ozm_subtitle_parse_time(a.data(), a.size());
    int64_t end = ozm_subtitle_parse_time(b.data(), b.size());
    if (start < 0 || end < 0) continue;
    if (store(t, position, position + 1, start, end, ssa_text(body.substr(commas[8] + 1))))
      ++position;
  }
  return 0;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int32_t parse_smi(ozm_subtitle_table *t, Lines in) {
  const int64_t kLongest = 10000;
  std::string_view line;
  bool body = false;
  int32_t position = 0;
  while (in.next(&line)) {
    std::string_view text = without_break(line);
    size_t gt = text.find('>');
    std::string head = upper(text.substr(0, gt));
    if (!body) {
      if (upper(text).find("<BODY>") != std::string::npos)
        body = true;
      else
        continue;
    }
    if (head.find("</BODY") != std::string::npos) break;
    size_t sync = head.find("<SYNC START=");
    if (sync == std::string::npos || gt == std::string_view::npos) continue;
    std::string_view digits = text.substr(sync + 12, std::min<size_t>(gt - (sync + 12), 20));
    int64_t start = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9' || start > 3600000000000LL) {
        ok = false;
        break;
      }
      start = start * 10 + (c - '0');
    }
    if (!ok || position >= OZM_SUBTITLE_MAX_ENTRIES) continue;
    if (position > 0) {
      ozm_subtitle_entry &prev = t->entries[position - 1];
      if (prev.end == 0) prev.end = std::min(std::max(start, prev.start), prev.start + kLongest);
    }
    if (store(t, position, position + 1, start, 0, std::string(text.substr(gt + 1)))) ++position;
  }
  // The last entry lasts as long as the longest any entry may.
  if (position > 0 && t->entries[position - 1].end == 0)
    t->entries[position - 1].end = t->entries[position - 1].start + kLongest;
  return 0;
}

int32_t parse_psb(ozm_subtitle_table *t, Lines in) {
  std::string_view line;
  int32_t position = 0;
  while (in.next(&line) && position < OZM_SUBTITLE_MAX_ENTRIES) {
    std::string_view s = without_break(line);
    if (s.empty() || s[0] != '{') continue;
    size_t c1 = s.find('}');
    if (c1 == std::string_view::npos || c1 > 21 || c1 + 1 >= s.size() || s[c1 + 1] != '{') continue;
    size_t c2 = s.find('}', c1 + 1);
    if (c2 == std::string_view::npos || c2 - (c1 + 2) > 20) continue;
    int64_t start = ozm_subtitle_parse_psb_time(s.data() + 1, c1 - 1);
    int64_t end = ozm_subtitle_parse_psb_time(s.data() + c1 + 2, c2 - (c1 + 2));
    if (start < 0 || end < 0) continue;
    if (store(t, position, position + 1, start, end, std::string(s.substr(c2 + 1)))) ++position;
  }
  return 0;
}

}  // namespace

int32_t ozm_subtitle_parse(ozm_subtitle_table *t, int32_t kind, const char *text, size_t length) {
  if (t == nullptr || (text == nullptr && length > 0)) return -1;
  Lines in{text, text + length};
  switch (kind) {
    case OZM_SUBTITLE_SRT:
      parse_srt(t, in);
      break;
    case OZM_SUBTITLE_SSA:
      parse_ssa(t, in);
      break;
    case OZM_SUBTITLE_SMI:
      parse_smi(t, in);
      break;
    case OZM_SUBTITLE_PSB:
      parse_psb(t, in);
      break;
    default:
      return -1;
  }
  t->current = 0;
  std::stable_sort(
      t->entries, t->entries + t->count,
      [](const ozm_subtitle_entry &a, const ozm_subtitle_entry &b) { return a.start < b.start; });
  for (int32_t i = 0; i < t->count; ++i)
    if (t->entries[i].text != nullptr) return 0;
  return -1;
}
