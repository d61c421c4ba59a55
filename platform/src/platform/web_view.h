// WebView: the built-in web view (what UIWebView was to the program). It loads pages over plain
// HTTP, and over HTTPS through libcurl (trusting the system's certificates and the PEM file that
// the user default "tls.ca_file" names), and shows what the program needs of them: the title,
// the visible text and the links.
// No script runs, nothing is submitted, no other resource is fetched.
//
// Every navigation - a load asked for, a link tapped, a redirect - first goes to the delegate's
// web_view_should_start_load with the absolute URL; a false answer means nothing loads and the
// page shown stays. "about:blank" and the empty URL show an empty page at once; a URL of any other
// scheme that the delegate lets through fails with kHttpUnsupportedUrl. The page shown changes only
// when a load finishes; a failed load reports its HttpError to web_view_did_fail_load. Redirects
// are followed up to ten times.
//
// Pages are outside input: the body read is bounded (HttpLimits), and only the first 256 KiB of
// a page's text are laid out and shown.
//
// Loads run on a thread of their own; their results come back through the run loop of the
// thread that started them (the UI thread), so the delegate is always called there. A new load
// or the view's destruction stops the one in progress.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/html_page.h"
#include "platform/http_client.h"
#include "platform/view.h"

namespace platform {

// The tablet OS's values.
enum class NavigationType : int32_t {
  kLinkClicked = 0,
  kFormSubmitted = 1,
  kBackForward = 2,
  kReload = 3,
  kFormResubmitted = 4,
  kOther = 5,
};

class WebView;

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual bool web_view_should_start_load(WebView &view, const std::string &url,
                                          NavigationType type) {
    (void)view, (void)url, (void)type;
    return true;
  }
  virtual void web_view_did_start_load(WebView &view) { (void)view; }
  virtual void web_view_did_finish_load(WebView &view) { (void)view; }
  virtual void web_view_did_fail_load(WebView &view, int32_t error) { (void)view, (void)error; }
};

class WebView : public View {
 public:
  struct Link {
    std::string url;  // absolute
    std::string text;
  };

  explicit WebView(const Rect &frame);
  ~WebView() override;

  WebViewDelegate *delegate() const { return delegate_; }
  void set_delegate(WebViewDelegate *delegate) { delegate_ = delegate; }

  // A navigation of type kOther.
  void load_request(const std::string &url);
  void stop_loading();
  bool is_loading() const { return job_ != nullptr; }

  // The page shown: the URL it came from (after redirects), its title, text and links.
  const std::string &url() const { return url_; }
  const std::string &title() const { return page_.title; }
  std::string text() const { return page_.text(); }
  const std::vector<Link> &links() const { return links_; }
  // Where the link's first piece is drawn now, in bounds points; false when it shows nowhere.
  bool link_frame(size_t index, Rect *out);

  bool scales_page_to_fit() const { return scales_page_to_fit_; }
  void set_scales_page_to_fit(bool on) { scales_page_to_fit_ = on; }
  // This view never scrolls past its content; the flag is kept for callers.
  bool bounces() const { return bounces_; }
  void set_bounces(bool on) { bounces_ = on; }
  float content_offset_y() const { return scroll_y_; }
  // A corner at the view's top left that the page leaves clear (a button lies over it there):
  // the title starts right of it and the text below it. {0, 0}, the default, clears nothing.
  void set_clear_corner(float width, float height);
  // The height of the page as laid out for the view's width, in points.
  float content_height();
  void set_load_limits(const HttpLimits &limits) { limits_ = limits; }

  void draw(DrawContext &context, const Rect &dirty) override;
  void touches_began(const TouchSet &touches, const TouchEvent &event) override;
  void touches_moved(const TouchSet &touches, const TouchEvent &event) override;
  void touches_ended(const TouchSet &touches, const TouchEvent &event) override;
  void touches_cancelled(const TouchSet &touches, const TouchEvent &event) override;

 private:
  struct LoadJob;
  struct Segment {
    float x, y, width, height;
    std::string text;
    int32_t link;
    bool title;
  };

  void navigate(const std::string &url, NavigationType type);
  void start(const std::string &url, int32_t redirects, bool report_start);
  void load_finished(const std::shared_ptr<LoadJob> &job);
  void fail(int32_t error);
  void show(const std::string &url, HtmlPage page);
  void layout();

  WebViewDelegate *delegate_ = nullptr;
  std::shared_ptr<LoadJob> job_;
  HttpLimits limits_;
  std::string url_;
  HtmlPage page_;
  std::vector<Link> links_;
  bool scales_page_to_fit_ = false;
  bool bounces_ = true;

  std::vector<Segment> segments_;
  float clear_width_ = 0, clear_height_ = 0;
  float laid_out_width_ = -1;
  float content_height_ = 0;
  float scroll_y_ = 0;
  Point touch_start_;
  bool dragged_ = false;
};

}  // namespace platform
