/*
 * Fetches a page by URL, lays its text out in lines of words, and draws, scrolls and follows links
 * in it. A load starts in start(), which hands a LoadJob to a detached worker thread; the answer
 * comes back through the run loop to load_finished(), which follows a redirect by calling start()
 * again or gives the page to show(). show() only marks the layout stale, and layout() rebuilds the
 * segments when drawing, measuring or touch handling next needs them. Segments are kept in page
 * coordinates, from the top left of the unscrolled page, so scrolling changes scroll_y_ and never
 * the layout. Everything but the request itself runs on the UI thread.
 */
#include "platform/web_view.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/run_loop.h"
#include "platform/text_drawing.h"
#include "platform/user_defaults.h"
#include "platform/utf8.h"

namespace platform {

// One request in flight. The worker thread owns the request; the view and the run loop are
// reached only under the lock, and the view lets go of both (under the lock) when it stops the
// load, so a late answer finds nobody to tell.
struct WebView::LoadJob {
  HttpCancel cancel;
  std::mutex lock;
  RunLoop *loop = nullptr;
  WebView *view = nullptr;  // written on the UI thread under the lock
  std::string url;
  // Redirects followed to reach this url; each hop makes a new job with the count one higher.
  int32_t redirects = 0;
  // Written by the worker before it hands the job back to the loop.
  int32_t result = kHttpOk;
  HttpResponse response;
};

namespace {

// A job that already counts 10 fails on a further redirect, so one load makes at most 11 requests.
constexpr int32_t kMaxRedirects = 10;
constexpr float kMargin = 8;
constexpr float kTitleSize = 22;
constexpr float kBodySize = 16;
// Points a finger may stray on either axis and still count as a tap; exactly 10 is still a tap.
constexpr float kTapMove = 10;
constexpr uint32_t kTextColor = 0xFF000000u;
constexpr uint32_t kLinkColor = 0xFF0000EEu;
// How much of a page's text is laid out and shown: a longer page is cut there.
constexpr size_t kMaxShownTextBytes = 256 * 1024;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_redirect(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body as UTF-8 by the charset the server named (UTF-8 when it named none).
std::string body_text(const HttpResponse &response) {
  std::string type = lower_ascii(response.content_type);
  size_t at = type.find("charset=");
  // For text/html; charset="ISO-8859-1" the lowered value is "iso-8859-1" in quotes; the text is
  // cut at the first semicolon or space, then the quotes are taken off. A lone quote leaves an
  // empty name, which falls through to UTF-8, as does any charset not listed here.
  if (at != std::string::npos) {
    std::string charset = type.substr(at + 8);
    charset = charset.substr(0, charset.find_first_of("; "));
    if (!charset.empty() && (charset.front() == '"' || charset.front() == '\''))
      charset = charset.substr(1, charset.size() > 1 ? charset.size() - 2 : 0);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" ||
        charset == "us-ascii")
      return latin1_to_utf8(response.body);
  }
  return utf8_sanitize(response.body);
}

HtmlPage page_of(const HttpResponse &response) {
  std::string type = lower_ascii(response.content_type);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  std::string text = body_text(response);
  if (type == "text/html" || type == "application/xhtml+xml") return parse_html(text);
  // Without a content type the first character that is not white space decides: a body starting
  // with a newline and <html> is parsed as HTML, while one starting with Hello, or an empty one,
  // becomes plain text.
  if (type.empty()) {
    size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && text[first] == '<' ? parse_html(text)
                                                            : plain_text_page(text);
  }
  if (type.rfind("text/", 0) == 0) return plain_text_page(text);
  return HtmlPage();  // pictures and the like show nothing
}

}  // namespace

WebView::WebView(const Rect &frame) : View(frame) {}

// Cuts the worker's way back to the view before the object goes away; the worker may outlive it.
WebView::~WebView() {
  stop_loading();
}

void WebView::load_request(const std::string &url) {
  navigate(url, NavigationType::kOther);
}

void WebView::navigate(const std::string &url, NavigationType type) {
  // The delegate is asked before anything is stopped, so a refused navigation leaves a load in
  // progress and the page shown as they are.
  if (delegate_ != nullptr && !delegate_->web_view_should_start_load(*this, url, type)) return;
  start(url, 0, true);
}

void WebView::stop_loading() {
  if (job_ == nullptr) return;
  {
    // The worker checks loop and posts to it under this same lock, so once the block is left it
    // either has posted already, and the posted call will find view null, or will post nothing.
    // The job itself lives on through the worker's own shared pointer.
    std::lock_guard<std::mutex> guard(job_->lock);
    job_->loop = nullptr;
    job_->view = nullptr;
  }
  job_->cancel.cancel();
  job_.reset();
}

// The page shown before the failed load stays on screen, since only show() replaces it.
void WebView::fail(int32_t error) {
  if (delegate_ != nullptr) delegate_->web_view_did_fail_load(*this, error);
}

// Every load replaces the one before it, so at most one job is current. report_start is false for
// a redirect, so that the delegate hears of one start for the whole chain. A blank page and the
// early failures are reported before this returns, without a worker.
void WebView::start(const std::string &url, int32_t redirects, bool report_start) {
  stop_loading();
  if (report_start && delegate_ != nullptr) delegate_->web_view_did_start_load(*this);
  if (url.empty() || lower_ascii(url) == "about:blank") {
    show(url, HtmlPage());
    if (delegate_ != nullptr) delegate_->web_view_did_finish_load(*this);
    return;
  }
  bool secure = lower_ascii(url.substr(0, 8)) == "https://";
  HttpUrl parsed;
  if (!secure && !parse_http_url(url, &parsed)) {
    fail(url.find(':') == std::string::npos ? kHttpBadUrl : kHttpUnsupportedUrl);
    return;
  }
  // The answer is delivered on the calling thread's run loop; without one it could never arrive,
  // so the load fails at once.
  RunLoop *loop = RunLoop::current();
  if (loop == nullptr) {
    fail(kHttpCannotConnect);
    return;
  }
  auto job = std::make_shared<LoadJob>();
  job->loop = loop;
  job->view = this;
  job->url = url;
  job->redirects = redirects;
  job_ = job;
  HttpLimits limits = limits_;
  // https goes through libcurl, trusting the system's certificates and the user's CA file.
  std::string ca_file;
  if (secure) ca_file = UserDefaults::standard().string_for_key("tls.ca_file").value_or("");
  // Everything the worker needs is captured by value, because the view may be gone before the
  // request ends. For https, parsed was never filled in, and https_get works from the URL text
  // instead.
  std::thread([job, parsed, limits, secure, ca_file] {
    HttpResponse response;
    int32_t result = secure ? https_get(job->url, limits, &job->cancel, ca_file, &response)
                            : http_get(parsed, limits, &job->cancel, &response);
    // Held until the call is posted, so that stop_loading() cannot clear loop between the check
    // and its use.
    std::lock_guard<std::mutex> guard(job->lock);
    if (job->loop == nullptr) return;
    job->result = result;
    job->response = std::move(response);
    job->loop->perform([job] {
      // Read without the lock: this runs on the loop's thread, the one that writes view. It is
      // null when the load was stopped after the answer was posted.
      if (job->view != nullptr) job->view->load_finished(job);
    });
  }).detach();
}

void WebView::load_finished(const std::shared_ptr<LoadJob> &job) {
  // Only the current job may change the view. Letting go of job_ before any delegate call means
  // the load no longer counts as running when the delegate hears of its end; the caller's pointer
  // keeps the job alive for the rest of this method.
  if (job != job_) return;
  job_.reset();
  if (job->result != kHttpOk) {
    fail(job->result);
    return;
  }
  const HttpResponse &response = job->response;
  // A redirect status without a location is shown like an ordinary page. A location may be
  // relative, so it is resolved against the URL of the job that was answered.
  if (is_redirect(response.status) && !response.location.empty()) {
    std::string next = resolve_url(job->url, utf8_sanitize(response.location));
    if (next.empty()) {
      fail(kHttpBadServerResponse);
      return;
    }
    if (job->redirects >= kMaxRedirects) {
      fail(kHttpTooManyRedirects);
      return;
    }
    // A redirect is a navigation like any other.
    if (delegate_ != nullptr &&
        !delegate_->web_view_should_start_load(*this, next, NavigationType::kOther)) {
      fail(kHttpCancelled);
      return;
    }
    start(next, job->redirects + 1, false);
    return;
  }
  show(job->url, page_of(response));
  if (delegate_ != nullptr) delegate_->web_view_did_finish_load(*this);
}

void WebView::show(const std::string &url, HtmlPage page) {
  url_ = url;
  page_ = std::move(page);
  links_.clear();
  links_.reserve(page_.links.size());
  for (const HtmlLink &link : page_.links) {
    std::string absolute = resolve_url(url_, link.href);
    // Keeps one entry for each page link, in the same order, even when the address cannot be
    // resolved: runs and segments refer to links by index.
    links_.push_back(Link{absolute.empty() ? link.href : absolute, link.text});
  }
  // No view width is negative, so this forces a new layout even when the width has not changed.
  laid_out_width_ = -1;
  scroll_y_ = 0;
  set_needs_display();
}

// Lays the title and the runs out in lines of words to the view's width.
void WebView::layout() {
  float width = bounds().width;
  if (width == laid_out_width_) return;
  laid_out_width_ = width;
  segments_.clear();
  TextRenderer &renderer = text_renderer();
  // A view 320 wide gets 312 here; a very narrow one gets 9, so there is always at least one point
  // between the margin and the right edge.
  float right = std::max(width - kMargin, kMargin + 1);
  // Lines start at the margin; the title's start right of a corner left clear (where a button
  // lies over the view), and the text begins below that corner.
  float line_left = kMargin;
  float x = kMargin, y = kMargin;

  // Appends text at x, y and leaves them where it ended, so the next run carries on along the same
  // line. link is an index into links_, or -1 for plain text.
  auto place = [&](std::string_view text, float size, int32_t link, bool title) {
    float line = renderer.line_height(size);
    size_t pos = 0;
    while (pos < text.size()) {
      // A word and the spaces after it.
      size_t word_end = text.find(' ', pos);
      if (word_end == std::string_view::npos) word_end = text.size();
      size_t next = text.find_first_not_of(' ', word_end);
      if (next == std::string_view::npos) next = text.size();
      std::string_view word = text.substr(pos, word_end - pos);
      float w = renderer.text_width(word, size);
      // Only the word is measured, not the spaces after it, so those may hang past the right edge
      // without causing a break. At the start of a line a break would gain nothing.
      if (x + w > right && x > line_left) {
        x = line_left;
        y += line;
      }
      if (x + w > right) {
        // Wider than a line: cut into pieces that fit.
        size_t cut = pos, piece = pos;
        float pw = 0;
        while (cut < word_end) {
          size_t after = utf8_next(text, cut);
          float cw = renderer.text_width(text.substr(cut, after - cut), size);
          // A piece takes at least one character even if that alone is too wide; otherwise the
          // loop would add empty lines without end.
          if (x + pw + cw > right && cut > piece) {
            segments_.push_back(
                Segment{x, y, pw, line, std::string(text.substr(piece, cut - piece)), link, title});
            x = line_left, y += line, pw = 0, piece = cut;
          }
          pw += cw;
          cut = after;
        }
        // The last piece is not stored here: it goes on below as an ordinary word, together with
        // the spaces after it.
        word = text.substr(piece, word_end - piece);
        w = pw;
      }
      std::string_view with_space = text.substr(
          word.data() - text.data(), next - static_cast<size_t>(word.data() - text.data()));
      float sw = renderer.text_width(with_space, size);
      // Pieces of one run on one line join into one segment.
      if (!segments_.empty() && segments_.back().y == y && segments_.back().link == link &&
          segments_.back().title == title && segments_.back().x + segments_.back().width == x) {
        segments_.back().text.append(with_space);
        segments_.back().width += sw;
      } else {
        segments_.push_back(Segment{x, y, sw, line, std::string(with_space), link, title});
      }
      x += sw;
      pos = next;
    }
  };

  if (!page_.title.empty()) {
    if (clear_width_ > 0 && clear_height_ > 0) {
      // With a view 320 wide and a corner 44 wide the title starts at 52, the smaller of 52 and
      // 304. The second bound keeps the start left of the right edge when the corner is nearly as
      // wide as the view.
      line_left = std::min(clear_width_ + kMargin, std::max(right - kMargin, kMargin));
      x = line_left;
    }
    place(page_.title, kTitleSize, -1, true);
    line_left = kMargin;
    x = kMargin;
    y += renderer.line_height(kTitleSize) + kMargin;
  }
  if (clear_width_ > 0 && clear_height_ > 0) y = std::max(y, clear_height_ + kMargin);
  float body_line = renderer.line_height(kBodySize);
  size_t shown = 0;
  for (const HtmlRun &run : page_.runs) {
    if (run.line_break) {
      x = kMargin;
      y += body_line;
      continue;
    }
    std::string_view text = run.text;
    // shown is below the limit whenever this is reached, because the loop ends once it gets there,
    // so the subtraction cannot wrap below zero.
    if (text.size() > kMaxShownTextBytes - shown)
      text = text.substr(0, utf8_prefix_length(text, kMaxShownTextBytes - shown));
    place(text, kBodySize, run.link, false);
    shown += text.size();
    if (shown >= kMaxShownTextBytes) break;
  }
  // y is the top of the last line, so that line's height and a bottom margin are added.
  content_height_ = y + body_line + kMargin;
}

void WebView::set_clear_corner(float width, float height) {
  if (width == clear_width_ && height == clear_height_) return;
  clear_width_ = width;
  clear_height_ = height;
  // layout() compares only the width, so a changed corner has to invalidate it by hand.
  laid_out_width_ = -1;
  set_needs_display();
}

float WebView::content_height() {
  layout();
  return content_height_;
}

// Gives the visible part of the link's first segment, measured from the view's top left corner. A
// link wrapped over two lines whose first line is scrolled away gives false, even if the second
// can be seen.
bool WebView::link_frame(size_t index, Rect *out) {
  layout();
  for (const Segment &s : segments_) {
    if (s.link != static_cast<int32_t>(index)) continue;
    Rect r{s.x, s.y - scroll_y_, s.width, s.height};
    Rect visible = intersect_rects(r, Rect{0, 0, bounds().width, bounds().height});
    if (visible.width <= 0 || visible.height <= 0) return false;
    if (out != nullptr) *out = visible;
    return true;
  }
  return false;
}

void WebView::draw(DrawContext &context, const Rect &dirty) {
  (void)dirty;
  layout();
  TextRenderer &renderer = text_renderer();
  Rect clip = bounds();
  for (const Segment &s : segments_) {
    float y = bounds().y + s.y - scroll_y_;
    // Segments wholly above or below the view are skipped; those cut by an edge are drawn and
    // clipped.
    if (y + s.height <= clip.y || y >= clip.y + clip.height) continue;
    float x = bounds().x + s.x;
    uint32_t color = s.link >= 0 ? kLinkColor : kTextColor;
    float size = s.title ? kTitleSize : kBodySize;
    renderer.draw_line(context, x, y, s.text, size, color, clip);
    if (s.link >= 0) {
      // Links are underlined (not under their trailing space).
      float w = renderer.text_width(
          std::string_view(s.text).substr(0, s.text.find_last_not_of(' ') + 1), size);
      Rect line = intersect_rects(Rect{x, y + s.height - 2, w, 1}, clip);
      if (line.width > 0) context.fill_rect(line, color);
    }
  }
}

void WebView::touches_began(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  dragged_ = false;
  if (!touches.empty()) touch_start_ = touches.front()->location_in(this);
}

void WebView::touches_moved(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (touches.empty()) return;
  const Touch *t = touches.front();
  Point now = t->location_in(this), before = t->previous_location_in(this);
  if (!dragged_) {
    // Once set, this holds until the next touch begins or is cancelled, so a finger that returns
    // to its starting point scrolls and does not tap.
    dragged_ = std::fabs(now.y - touch_start_.y) > kTapMove ||
               std::fabs(now.x - touch_start_.x) > kTapMove;
  }
  if (dragged_) {
    // The page scrolls with the finger and stops at its edges.
    float limit = std::max(content_height() - bounds().height, 0.f);
    // A finger going up from 200 to 190 moves by -10, so scroll_y_ grows by 10 and later text
    // comes into view.
    scroll_y_ = std::clamp(scroll_y_ - (now.y - before.y), 0.f, limit);
    set_needs_display();
  }
}

void WebView::touches_ended(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (touches.empty() || dragged_) return;
  Point p = touches.front()->location_in(this);
  layout();
  // Takes the touch into page coordinates: 100 points down a view scrolled by 250 is 350 on the
  // page.
  float y = p.y - bounds().y + scroll_y_, x = p.x - bounds().x;
  for (const Segment &s : segments_) {
    if (s.link < 0 || x < s.x || x >= s.x + s.width || y < s.y || y >= s.y + s.height) continue;
    // Copied: the navigation may replace the page and its links.
    std::string url = links_[static_cast<size_t>(s.link)].url;
    navigate(url, NavigationType::kLinkClicked);
    // Leaves the loop at once, as a delegate called during the navigation can cause a new layout
    // that rebuilds segments_.
    return;
  }
}

void WebView::touches_cancelled(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
  dragged_ = false;
}

}  // namespace platform
