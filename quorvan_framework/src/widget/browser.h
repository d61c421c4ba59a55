// The browser widget (type 271): a web view for the application's in-app pages. The page lives
// in the native view (widget/linux/ios_browser.h); the record keeps the last URL the web view
// started and a request count.
//
// Every navigation of the web view (a load asked for, a tapped link, a redirect) first runs the
// link handler, when one is set, with the absolute URL; a non-zero low byte of its result
// cancels the navigation, and the stored URL then stays as it was. A navigation that goes on
// stores its URL when it differs from the stored one.
//
// UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "widget/widget.h"

// (browser widget, URL as UTF-8 (NUL-terminated), its length in bytes, navigation type (always
// 0)): non-zero cancels the navigation.
typedef int32_t (*browser_link_handler)(widget *browser, const char *url, int32_t length,
                                        int32_t navigation_type);

// The longest URL browser_get_url copies (the buffer holds it and a terminator).
#define BROWSER_URL_MAX 1023

struct BROWSER {
  widget base;
  // Lowered for each load the application asks for, raised for each page the web view starts
  // whose URL differs from the stored one; nothing reads it.
  int32_t request_count;
  char *url;  // owned UTF-8 copy of the last URL the web view started, or null
};

// The widget over a web view, loading the URL when one is given. Null when memory runs out or
// the web view cannot be made (the half-made widget is then taken out of the tree and freed).
widget *create_browser(int32_t id, widget *parent, const rect *r, int32_t visible,
                       uint32_t attributes, const char *url);
// When browser, native view and URL are there: lowers the request count and asks the web view to
// load the URL (an empty URL empties the page). The native result (0 loaded, 1 refused), or 0.
int32_t browser_load_url(widget *browser, const char *url);
// Stores the handler in the native view. 0; 1 when the native view is not a web view.
int32_t browser_set_link_handler(widget *browser, void *ignored, browser_link_handler handler);
// Leaves a corner of width x height points at the page's top left clear, for a button laid over
// the browser there: the page's title starts right of it and its text below it. 0; 1 when the
// native view is not a web view.
int32_t browser_set_clear_corner(widget *browser, int32_t width, int32_t height);
// Copies the stored URL (at most BROWSER_URL_MAX bytes, never cutting a character) and a
// terminator; an empty string without one. 0; 1 when either argument is null.
int32_t browser_get_url(widget *browser, char *buffer);
