// IOSBrowser: the native view of the browser widget, a platform web view that is its own
// delegate. Before each navigation it runs the widget's link handler and keeps the widget's
// stored URL and request count; the start, finish and failure reports are ignored.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "platform/web_view.h"
#include "widget/browser.h"

class IOSBrowser : public platform::WebView, public platform::WebViewDelegate {
 public:
  // initWithFrame:rect:visible:widget:attr:
  IOSBrowser(platform::View *parent, const rect &r, int32_t visible, BROWSER *browser,
             uint32_t attr);
  ~IOSBrowser() override;

  bool web_view_should_start_load(platform::WebView &view, const std::string &url,
                                  platform::NavigationType type) override;

  BROWSER *iBrowser;
  browser_link_handler iHandler = nullptr;
  uint32_t iAttr;
};
