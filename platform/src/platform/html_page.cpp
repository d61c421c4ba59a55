/*
 * Turns HTML or plain text into an HtmlPage: a list of text runs and line breaks, plus links and a
 * title. parse_html walks the input once, finding tags with read_tag and skipping raw-text
 * elements with skip_raw_text, and passes text and boundaries to a Builder. The Builder holds back
 * spaces and breaks until it knows they are needed, which collapses whitespace across tags.
 * Malformed markup raises no error: it is kept as text, skipped, or ends the parse with what was
 * gathered so far. plain_text_page bypasses all this and keeps lines as they are.
 */
#include "platform/html_page.h"

#include <cstring>

#include "platform/utf8.h"

namespace platform {
namespace {

// Text and names beyond these limits are dropped while parsing goes on, so hostile or broken input
// cannot grow them without bound.
constexpr size_t kMaxLinkTextBytes = 4096;
constexpr size_t kMaxTagNameBytes = 32;
constexpr size_t kMaxAttributeNameBytes = 64;

struct NamedReference {
  const char *name;
  uint32_t code_point;
};

constexpr NamedReference kReferences[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},     {"trade", 0x2122}, {"mdash", 0x2014},
    {"ndash", 0x2013}, {"hellip", 0x2026}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"middot", 0xB7},  {"bull", 0x2022},
    {"euro", 0x20AC},  {"yen", 0xA5},      {"pound", 0xA3},   {"cent", 0xA2},    {"deg", 0xB0},
    {"times", 0xD7},   {"divide", 0xF7},   {"sect", 0xA7},
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// prefix must be lower case already, as only s is folded. pos must not exceed s.size(), or the
// unsigned subtraction wraps.
bool starts_with_nocase(std::string_view s, size_t pos, std::string_view prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[pos + i]) != prefix[i]) return false;
  }
  return true;
}

// Decodes character references; an unknown or malformed one stays as written.
std::string decode_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    // Numeric references may lack the semicolon, named ones need it: "&#65" gives A, while "&amp"
    // stays as written.
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      uint32_t value = 0;
      size_t digits = 0;
      // Eight digits at most keep the value within 32 bits: the largest hexadecimal one is
      // 0xFFFFFFFF and the largest decimal one 99999999.
      while (j < s.size() && digits < 8) {
        char c = s[j];
        int d = (c >= '0' && c <= '9')          ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        ++j, ++digits;
      }
      // Nothing usable follows "&#", so only the ampersand is output and scanning resumes at the
      // next character.
      if (digits == 0) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      // Zero, surrogates, values past the Unicode range and control characters other than
      // whitespace become the replacement character U+FFFD; "&#128;" is one such case.
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
          (value < 0x20 && !is_space(static_cast<char>(value))) || (value >= 0x7F && value < 0xA0))
        value = 0xFFFD;
      utf8_append(&out, value);
      i = j;
      continue;
    }
    size_t name_end = j;
    // The scan stops after ten characters, which is longer than the names in the table, so a stray
    // ampersand costs little.
    while (name_end < s.size() && name_end - j < 10 &&
           (is_alpha(s[name_end]) || (s[name_end] >= '0' && s[name_end] <= '9')))
      ++name_end;
    bool done = false;
    if (name_end < s.size() && s[name_end] == ';') {
      std::string_view name = s.substr(j, name_end - j);
      for (const NamedReference &ref : kReferences) {
        // The comparison is case-sensitive: "&AMP;" stays as written.
        if (name == ref.name) {
          utf8_append(&out, ref.code_point);
          i = name_end + 1;
          done = true;
          break;
        }
      }
    }
    // Only the ampersand is consumed. Decoded output is not scanned again, so "&amp;lt;" yields
    // "&lt;" and not "<".
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

// Expects a lower-case name, as read_tag delivers it.
bool is_block(std::string_view tag) {
  static const char *const kBlocks[] = {
      "p",      "div",     "h1",         "h2",       "h3",      "h4",      "h5",         "h6",
      "ul",     "ol",      "li",         "table",    "tr",      "section", "article",    "header",
      "footer", "nav",     "blockquote", "pre",      "hr",      "dl",      "dt",         "dd",
      "form",   "address", "main",       "aside",    "figure",  "center",  "fieldset",   "caption",
      "tbody",  "thead",   "tfoot",      "noscript", "details", "summary", "figcaption", "legend"};
  for (const char *b : kBlocks) {
    if (tag == b) return true;
  }
  return false;
}

// Collects runs while tracking the state of the current line. A space is only noted in
// pending_space_ and written before the next visible character, so spaces at the start or end of a
// line vanish.
class Builder {
 public:
  HtmlPage page;

  // State carries over between calls: "a " followed by " b" from another element gives "a b".
  // Bytes of multibyte UTF-8 characters are not spaces and pass through unchanged, and so does a
  // no-break space.
  void text(std::string_view decoded) {
    for (size_t i = 0; i < decoded.size(); ++i) {
      char c = decoded[i];
      if (is_space(c)) {
        pending_space_ = true;
        continue;
      }
      if (pending_space_ && !at_line_start_) append(" ");
      pending_space_ = false;
      at_line_start_ = false;
      append(decoded.substr(i, 1));
    }
  }

  // A block boundary: a break unless the line is empty already. A forced one (br) always
  // breaks, but never more than twice in a row.
  void line_break(bool forced) {
    pending_space_ = false;
    // For "x<br><br><br>y" the first two breaks are written and the third is dropped, leaving one
    // empty line. append resets the count.
    if (at_line_start_ && (!forced || breaks_ >= 2)) return;
    if (page.runs.empty() && !forced) return;
    HtmlRun run;
    run.line_break = true;
    page.runs.push_back(run);
    at_line_start_ = true;
    ++breaks_;
  }

  void space() { pending_space_ = true; }

  void open_link(std::string href) {
    // A space before the link stays outside it.
    if (pending_space_ && !at_line_start_) append(" ");
    pending_space_ = false;
    link_ = -1;
    // A link without an address, or past the page's limit, is not recorded; its text still
    // appears, as ordinary text with link -1.
    if (href.empty() || page.links.size() >= kMaxPageLinks) return;
    page.links.push_back(HtmlLink{std::move(href), std::string()});
    link_ = static_cast<int32_t>(page.links.size() - 1);
  }

  void close_link() { link_ = -1; }

  void finish() {
    while (!page.runs.empty() && page.runs.back().line_break) page.runs.pop_back();
  }

 private:
  void append(std::string_view s) {
    breaks_ = 0;
    // A run carries a single link value, so a new run starts after a break or when the current
    // link differs from the last run's.
    if (page.runs.empty() || page.runs.back().line_break || page.runs.back().link != link_) {
      HtmlRun run;
      run.link = link_;
      page.runs.push_back(run);
    }
    page.runs.back().text.append(s);
    if (link_ >= 0) {
      std::string &t = page.links[static_cast<size_t>(link_)].text;
      // The text arrives one byte at a time, so testing the size before appending holds the limit
      // exactly.
      if (t.size() < kMaxLinkTextBytes) t.append(s);
    }
  }

  bool pending_space_ = false;
  bool at_line_start_ = true;
  int32_t breaks_ = 0;
  int32_t link_ = -1;
};

struct Tag {
  std::string name;  // lower case
  bool end = false;
  std::string href;
  bool has_href = false;
  std::string alt;
};

// Reads the tag that starts at s[pos] ('<'); returns the position after its '>', or npos when
// the document ends inside it.
size_t read_tag(std::string_view s, size_t pos, Tag *tag) {
  size_t i = pos + 1;
  if (s[i] == '/') {
    tag->end = true;
    ++i;
  }
  while (i < s.size() && !is_space(s[i]) && s[i] != '>' && s[i] != '/') {
    if (tag->name.size() < kMaxTagNameBytes) tag->name.push_back(lower(s[i]));
    ++i;
  }
  // Each pass ends the tag or consumes at least one character: a stray '=' with no name before it
  // is taken as an attribute with an empty name.
  while (i < s.size()) {
    while (i < s.size() && (is_space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '>') return i + 1;
    std::string name;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') {
      if (name.size() < kMaxAttributeNameBytes) name.push_back(lower(s[i]));
      ++i;
    }
    while (i < s.size() && is_space(s[i])) ++i;
    std::string_view value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && is_space(s[i])) ++i;
      if (i >= s.size()) return std::string_view::npos;
      if (s[i] == '"' || s[i] == '\'') {
        // The closing quote must match the opening one, and a '>' between them belongs to the
        // value.
        size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        value = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        // A slash does not end an unquoted value, so href=/a/b is read whole.
        size_t start = i;
        while (i < s.size() && !is_space(s[i]) && s[i] != '>') ++i;
        value = s.substr(start, i - start);
      }
    }
    // The first href of acceptable length wins, whereas a later alt replaces an earlier one. An
    // overlong value is ignored, not cut.
    if (name == "href" && !tag->has_href && value.size() <= kMaxLinkHrefBytes) {
      tag->href = decode_references(value);
      tag->has_href = true;
    } else if (name == "alt" && value.size() <= kMaxLinkTextBytes) {
      tag->alt = decode_references(value);
    }
  }
  return std::string_view::npos;
}

// The position after the end tag `</name ...>` that closes a raw-text element whose content
// starts at pos; *content_end receives where the content ends.
size_t skip_raw_text(std::string_view s, size_t pos, const std::string &name, size_t *content_end) {
  std::string close = "</" + name;
  size_t i = pos;
  while (true) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      *content_end = s.size();
      return s.size();
    }
    if (starts_with_nocase(s, lt, close)) {
      size_t after = lt + close.size();
      // The name must end here, so "</scripts>" does not close a script element. The end of the
      // document counts as an ending too.
      if (after >= s.size() || is_space(s[after]) || s[after] == '>' || s[after] == '/') {
        *content_end = lt;
        size_t gt = s.find('>', after);
        return gt == std::string_view::npos ? s.size() : gt + 1;
      }
    }
    i = lt + 1;
  }
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (is_space(c)) {
      // Stays false while nothing has been output, which drops leading spaces; trailing ones are
      // never followed by a character that would write them. " a  b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string HtmlPage::text() const {
  std::string out;
  for (const HtmlRun &run : runs) {
    if (run.line_break) {
      out.push_back('\n');
    } else {
      out.append(run.text);
    }
  }
  return out;
}

// Takes any input and returns what could be read. in_head suppresses text from a head tag until
// its end tag or a body tag; a document with neither shows all its text.
HtmlPage parse_html(std::string_view s) {
  Builder b;
  bool in_head = false;
  bool have_title = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      size_t lt = s.find('<', i);
      if (lt == std::string_view::npos) lt = s.size();
      // References are decoded after the text has been cut at '<', so "&lt;b&gt;" shows as <b> and
      // is not taken for a tag.
      if (!in_head) b.text(decode_references(s.substr(i, lt - i)));
      i = lt;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      size_t end = s.find("-->", i + 4);
      // An unclosed comment hides the rest of the document.
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    bool start = i + 1 < s.size() && is_alpha(s[i + 1]);
    bool end_tag = i + 2 < s.size() && s[i + 1] == '/' && is_alpha(s[i + 2]);
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?' || (s[i + 1] == '/' && !end_tag))) {
      // Declarations, processing instructions and bogus end tags.
      size_t gt = s.find('>', i);
      i = gt == std::string_view::npos ? s.size() : gt + 1;
      continue;
    }
    // A '<' that opens nothing, as in "1 < 2", is ordinary text.
    if (!start && !end_tag) {
      if (!in_head) b.text("<");
      ++i;
      continue;
    }
    Tag tag;
    size_t next = read_tag(s, i, &tag);
    // The unfinished tag is dropped, and the text before it is still returned.
    if (next == std::string_view::npos) break;  // the document ends inside a tag
    i = next;
    const std::string &name = tag.name;
    if (tag.end) {
      if (name == "a") b.close_link();
      if (name == "head") in_head = false;
      if (is_block(name)) b.line_break(false);
      if (name == "td" || name == "th") b.space();
      continue;
    }
    // The content of these elements is not parsed for tags. That of script and style is discarded,
    // the first title becomes the page's title, and textarea and xmp give visible text.
    if (name == "script" || name == "style" || name == "title" || name == "textarea" ||
        name == "xmp") {
      size_t content_end = 0;
      size_t after = skip_raw_text(s, i, name, &content_end);
      std::string_view content = s.substr(i, content_end - i);
      if (name == "title" && !have_title) {
        std::string title = collapse_spaces(decode_references(content));
        title.resize(utf8_prefix_length(title, kMaxPageTitleBytes));
        b.page.title = std::move(title);
        have_title = true;
      } else if ((name == "textarea" || name == "xmp") && !in_head) {
        b.text(decode_references(content));
      }
      i = after;
      continue;
    }
    if (name == "head") {
      in_head = true;
    } else if (name == "body") {
      in_head = false;
    } else if (name == "a") {
      // Links do not nest: a new anchor ends the open one, even when it has no href itself.
      b.close_link();
      if (tag.has_href) b.open_link(std::move(tag.href));
    } else if (name == "br") {
      b.line_break(true);
    } else if (name == "img") {
      if (!tag.alt.empty() && !in_head) b.text(tag.alt);
    } else if (name == "td" || name == "th") {
      // Keeps neighbouring table cells from running together; several such spaces still collapse
      // into one.
      b.space();
    } else if (is_block(name)) {
      b.line_break(false);
    }
  }
  b.finish();
  return std::move(b.page);
}

// Each line becomes a run of its own, even an empty one, with breaks between: "a\n" gives "a", a
// break and an empty run, and empty text gives one empty run. Spaces are kept, a tab becomes one
// space and a carriage return before the line feed is removed.
HtmlPage plain_text_page(std::string_view text) {
  HtmlPage page;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string line(text.substr(pos, lf - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char &c : line) {
      if (c == '\t') c = ' ';
    }
    if (!page.runs.empty()) {
      HtmlRun br;
      br.line_break = true;
      page.runs.push_back(br);
    }
    HtmlRun run;
    run.text = std::move(line);
    page.runs.push_back(std::move(run));
    // For the last line lf equals text.size(), so pos moves past it and the loop ends.
    pos = lf + 1;
  }
  return page;
}

}  // namespace platform
