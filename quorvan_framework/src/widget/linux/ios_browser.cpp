/*
 * Wraps the platform web view as the native side of a browser widget. The view is its own
 * delegate: before a load starts it asks the link handler, which may refuse, and then records the
 * accepted URL in the BROWSER record. That record is borrowed, never freed here, and the pointer
 * to it can turn null while the handler runs. Destruction therefore cuts the links first and
 * releases the view later.
 */
#include "widget/linux/ios_browser.h"

#include <cstdlib>
#include <cstring>

#include "widget/linux/browser_view_bridge.h"
#include "widget/linux/native_text.h"
#include "widget/linux/widget_view.h"

namespace {

IOSBrowser *as_browser(void *view) {
  return dynamic_cast<IOSBrowser *>(static_cast<platform::View *>(view));
}

}  // namespace

IOSBrowser::IOSBrowser(platform::View *parent, const rect &r, int32_t visible, BROWSER *browser,
                       uint32_t attr)
    : platform::WebView(platform::Rect{static_cast<float>(r.left), static_cast<float>(r.top),
                                       static_cast<float>(r.right - r.left),
                                       static_cast<float>(r.bottom - r.top)}),
      iBrowser(browser),
      iAttr(attr) {
  set_scales_page_to_fit(false);
  set_background_color(0);
  set_opaque(false);
  set_multiple_touch_enabled(false);
  set_bounces(false);
  IOSWidgetCommon::initView(this, parent, visible);
  set_delegate(this);
}

IOSBrowser::~IOSBrowser() {
  // Only the pointer is dropped; the record and its url belong to the widget's side.
  iBrowser = nullptr;
}

bool IOSBrowser::web_view_should_start_load(platform::WebView &view, const std::string &url,
                                            platform::NavigationType type) {
  (void)view, (void)type;
  if (iHandler != nullptr) {
    // The handler may destroy the browser: the destroy handler then clears iBrowser.
    int32_t result = iHandler(iBrowser != nullptr ? &iBrowser->base : nullptr, url.c_str(),
                              static_cast<int32_t>(url.size()), 0);
    // Only the low byte of the answer counts, and a refused URL is not recorded.
    if ((result & 0xFF) != 0) return false;
  }
  // Has to be tested after the handler, which may have called ios_destroy_browser.
  if (iBrowser == nullptr) return true;
  // A stored URL equal to the new one is left alone, so loading the same address again does not
  // raise request_count.
  if (iBrowser->url == nullptr || iBrowser->url[0] == '\0' || url != iBrowser->url) {
    char *copy = static_cast<char *>(std::malloc(url.size() + 1));
    // The old string is freed only once the copy exists; if allocation fails, the URL and the
    // count stay as they were and the load still goes on.
    if (copy != nullptr) {
      std::memcpy(copy, url.c_str(), url.size() + 1);
      std::free(iBrowser->url);
      iBrowser->url = copy;
      iBrowser->request_count++;
    }
  }
  return true;
}

void *ios_create_browser(widget *browser, void *parent_view, const rect *r, int32_t visible,
                         uint32_t attributes) {
  if (r == nullptr) return nullptr;
  use_framework_text_renderer();
  auto *view = new IOSBrowser(static_cast<platform::View *>(parent_view), *r, visible,
                              reinterpret_cast<BROWSER *>(browser), attributes);
  return static_cast<platform::View *>(view);
}

int32_t ios_browser_load_url(void *view, const char *url) {
  IOSBrowser *browser = as_browser(view);
  if (browser == nullptr || url == nullptr) return 1;
  browser->load_request(url);
  // 0 means the request was passed on, not that the page loaded; the handler can still refuse it.
  return 0;
}

int32_t ios_set_browser_url_handler(void *view, void *ignored, browser_link_handler handler) {
  (void)ignored;
  IOSBrowser *browser = as_browser(view);
  if (browser == nullptr) return 1;
  // A null handler lets loads through without asking.
  browser->iHandler = handler;
  return 0;
}

int32_t ios_browser_set_clear_corner(void *view, int32_t width, int32_t height) {
  IOSBrowser *browser = as_browser(view);
  if (browser == nullptr) return 1;
  browser->set_clear_corner(float(width), float(height));
  return 0;
}

void ios_destroy_browser(void *view) {
  IOSBrowser *browser = as_browser(view);
  if (browser == nullptr) return;
  // From here on the view tells nobody anything: the blank page below asks no handler.
  browser->set_delegate(nullptr);
  browser->iHandler = nullptr;
  browser->iBrowser = nullptr;
  browser->load_request("about:blank");
  // Release is deferred because this can be called from the link handler, while
  // web_view_should_start_load is still running on the same view and goes on to read iBrowser.
  platform::release_view_later(browser);
}
