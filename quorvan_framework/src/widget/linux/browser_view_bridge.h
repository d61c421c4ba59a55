// The native side of the browser widget as the portable code sees it: the view is an opaque
// pointer.
//
// UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "widget/browser.h"

// A web view in the parent view (or the root view) for the browser; null when r is null.
void *ios_create_browser(widget *browser, void *parent_view, const rect *r, int32_t visible,
                         uint32_t attributes);
// Loads the URL as it is (nothing is escaped). 0, or 1 when the view is not a web view or the
// URL is null.
int32_t ios_browser_load_url(void *view, const char *url);
// 0, or 1 when the view is not a web view.
int32_t ios_set_browser_url_handler(void *view, void *ignored, browser_link_handler handler);
// The corner of the page left clear for a button over it. 0, or 1 when the view is not a web view.
int32_t ios_browser_set_clear_corner(void *view, int32_t width, int32_t height);
// The web view empties its page, leaves its superview and is released (after the call in
// progress); it calls nobody from then on.
void ios_destroy_browser(void *view);
