// The text of the platform's own controls (text fields, text views, the web view) drawn with
// the framework's text engine: installed as the platform's text renderer when the first native
// edit or web view is made. While the engine is not running, or for text it cannot use, the
// renderer that was installed before (the platform's block renderer) draws instead.
//
// UI thread only.
#pragma once

// Installs the renderer once; later calls do nothing.
void use_framework_text_renderer(void);
