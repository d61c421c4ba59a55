// What the web view shows of a page: its title, its visible text in runs (each plain or part of
// a link) separated by line breaks, and its links. Nothing runs: scripts and styles are skipped,
// as are comments and the head (but for the title). Character references are decoded; runs of
// white space become one space.
//
// Pages are outside input: the text must be UTF-8 already (the web view converts it), and the
// title, the number of links and each link's address are bounded; what lies beyond is dropped.
//
// Any thread; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr size_t kMaxPageTitleBytes = 1024;
constexpr size_t kMaxPageLinks = 4096;
constexpr size_t kMaxLinkHrefBytes = 8192;

struct HtmlLink {
  std::string href;  // as the page wrote it, references decoded
  std::string text;  // its visible text
};

struct HtmlRun {
  std::string text;   // empty for a line break
  int32_t link = -1;  // index into links, or -1
  bool line_break = false;
};

struct HtmlPage {
  std::string title;
  std::vector<HtmlRun> runs;
  std::vector<HtmlLink> links;

  // The visible text: the runs, line breaks as "\n".
  std::string text() const;
};

// Reads an HTML document (UTF-8).
HtmlPage parse_html(std::string_view html);
// A plain-text document: each line one run.
HtmlPage plain_text_page(std::string_view text);

}  // namespace platform
