/*
 * Parses small HTML strings and one plain text, then compares the resulting page's title, text and
 * links. Both parsers return an HtmlPage, whose runs carry a link index that is negative outside
 * links. Malformed and oversized input must still give a bounded page.
 */
#include "platform/html_page.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HtmlPage, TitleTextAndLinks) {
  HtmlPage page = parse_html(
      "<!DOCTYPE html><html><head><title> Fish &amp; chips </title>"
      "<style>p { color: red }</style><script>document.write('no')</script></head>"
      "<body><h1>Menu</h1><!-- <a href=/hidden>x</a> -->"
      "<p>Today:   <a href=\"/cod?x=1&amp;y=2\">cod</a> and <A HREF='plaice.html'>pla<b>ice</b></a>"
      "<br>&lt;fresh&gt; &#169;&#x4E2D; &bogus; <img alt=\"[logo]\" src=l.png></p>"
      "<script type=text/javascript>var a = '<p>';</script><p>End</p></body></html>");
  EXPECT_EQ(page.title, "Fish & chips");
  // Style, script and comment contents vanish, runs of spaces collapse to one, and an unknown
  // entity stays as written.
  EXPECT_EQ(page.text(),
            "Menu\nToday: cod and plaice\n<fresh> \xC2\xA9\xE4\xB8\xAD &bogus; [logo]\nEnd");
  ASSERT_EQ(page.links.size(), 2u);
  EXPECT_EQ(page.links[0].href, "/cod?x=1&y=2");
  EXPECT_EQ(page.links[0].text, "cod");
  EXPECT_EQ(page.links[1].href, "plaice.html");
  EXPECT_EQ(page.links[1].text, "plaice");
  // The link's text is a run of its own.
  int32_t link_runs = 0;
  // Two in total also shows that the <b> inside "plaice" does not split its link into two runs.
  for (const HtmlRun &run : page.runs) link_runs += run.link >= 0 ? 1 : 0;
  EXPECT_EQ(link_runs, 2);
}

TEST(HtmlPage, BrokenInputStaysBounded) {
  struct Case {
    const char *html;
    const char *text;
  };
  // Zero, a surrogate and numbers past U+10FFFF each become U+FFFD; 1114112 is 0x110000, the first
  // value too large, and needs no semicolon.
  const Case cases[] = {
      {"a < b and c<d e", "a < b and c"},  // "<d" opens a tag that never ends
      {"text <a href='x", "text"},         // the document ends inside a tag
      {"x<script>never closed", "x"},      // nor does the script
      {"&#0;&#xD800;&#99999999;&#1114112", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"</>a</ b>c", "ac"},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_html(c.html).text(), c.text) << c.html;

  std::string many;
  for (int32_t i = 0; i < 5000; ++i) many += "<a href=/" + std::to_string(i) + ">l</a>";
  // Equality holds only while the limit is at most 5000; a higher limit needs a longer input here.
  EXPECT_EQ(parse_html(many).links.size(), kMaxPageLinks);
  std::string long_title = "<title>" + std::string(5000, 'x') + "</title>";
  EXPECT_EQ(parse_html(long_title).title.size(), kMaxPageTitleBytes);
  // The leading slash makes this address exactly one byte too long.
  std::string long_href = "<a href='/" + std::string(kMaxLinkHrefBytes, 'y') + "'>z</a>";
  EXPECT_TRUE(parse_html(long_href).links.empty());  // no link rather than a cut address
}

TEST(HtmlPage, PlainTextKeepsItsLines) {
  HtmlPage page = plain_text_page("one\r\n\ttwo\n\nthree");
  // CRLF counts as one line break, the tab becomes a space, and the blank line survives.
  EXPECT_EQ(page.text(), "one\n two\n\nthree");
  EXPECT_TRUE(page.links.empty());
}

}  // namespace
}  // namespace platform
