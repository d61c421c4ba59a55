/*
 * Builds a browser record around a native web view and passes page requests on to that view.
 * Creation goes record, destroy handler, view, first load; with the handler connected before the
 * view exists, a later failure can go through the ordinary destroy_widget path. A load request
 * does not change the stored URL, so browser_get_url gives the new address only once the web view
 * has started it.
 */
#include "widget/browser.h"

#include <cstdlib>
#include <cstring>

#include "event/event_dispatcher.h"
#include "widget/linux/browser_view_bridge.h"

namespace {

int32_t on_browser_destroy(widget *w, int32_t id, void *param, int32_t *stop) {
  (void)id, (void)param, (void)stop;
  auto *browser = reinterpret_cast<BROWSER *>(w);
  // The view goes first: it calls nobody afterwards, so no navigation can store a URL once the old
  // one is freed.
  ios_destroy_browser(w->view);
  std::free(browser->url);
  browser->url = nullptr;
  // The web view is gone: the generic destruction must not touch it again.
  w->view = nullptr;
  return 1;
}

}  // namespace

widget *create_browser(int32_t id, widget *parent, const rect *r, int32_t visible,
                       uint32_t attributes, const char *url) {
  widget *w = widget_alloc(sizeof(BROWSER));
  if (w == nullptr) return nullptr;
  if (construct_widget(w, id, parent, r, visible, attributes, WIDGET_TYPE_BROWSER) != 0) {
    widget_free(w);
    return nullptr;
  }
  connect_event(w, EUI_EVENT_DESTROY, nullptr, on_browser_destroy, 1);
  w->view =
      ios_create_browser(w, parent != nullptr ? parent->view : nullptr, r, visible, attributes);
  // A null r ends here too, because ios_create_browser makes no view without a rectangle.
  if (w->view == nullptr) {
    // Out of the tree and freed.
    destroy_widget(w);
    return nullptr;
  }
  if (url != nullptr) browser_load_url(w, url);
  return w;
}

int32_t browser_load_url(widget *browser, const char *url) {
  if (browser == nullptr || browser->view == nullptr || url == nullptr) return 0;
  reinterpret_cast<BROWSER *>(browser)->request_count--;
  return ios_browser_load_url(browser->view, url);
}

int32_t browser_set_link_handler(widget *browser, void *ignored, browser_link_handler handler) {
  if (browser == nullptr) return 0;
  return ios_set_browser_url_handler(browser->view, ignored, handler);
}

int32_t browser_set_clear_corner(widget *browser, int32_t width, int32_t height) {
  if (browser == nullptr) return 1;
  return ios_browser_set_clear_corner(browser->view, width, height);
}

int32_t browser_get_url(widget *browser, char *buffer) {
  if (browser == nullptr || buffer == nullptr) return 1;
  const char *url = reinterpret_cast<BROWSER *>(browser)->url;
  size_t length = url != nullptr ? std::strlen(url) : 0;
  // With 1030 bytes and a three-byte character at 1022 to 1024, url[1023] is a continuation byte,
  // so length steps back to 1022 and the whole character is left out.
  if (length > BROWSER_URL_MAX) {
    // Cut before the character that would not fit whole.
    length = BROWSER_URL_MAX;
    while (length > 0 && (static_cast<unsigned char>(url[length]) & 0xC0) == 0x80) --length;
  }
  if (length > 0) std::memcpy(buffer, url, length);
  buffer[length] = '\0';
  return 0;
}
