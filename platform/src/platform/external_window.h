// A window shown on another display (the external screen of the video output): a view tree like
// the main window's, drawn into a GL window of a GL thread's context and put together there with
// the layers of its views, so a video layer shows with the views over it (subtitles).
//
// The application draws every external window at the end of each pass of the UI thread, when its
// views changed or a layer has a new picture (layers_changed).
//
// Threads: UI thread. The GL window and thread must outlive the external window.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/image.h"
#include "platform/view.h"

namespace platform {

class GlThread;
class GlWindow;

class ExternalWindow : public Window {
 public:
  // A window of the GL window's size in pixels (one point per pixel).
  ExternalWindow(GlThread *gl, GlWindow *target);
  ~ExternalWindow() override;

  // Draws the views when they changed (or always, with force) and shows them with their layers;
  // a new layer picture alone is shown over the views drawn last. false when the context could
  // not show it.
  bool update(bool layers_new, bool force = false);
  // Every external window; the application's pass end.
  static void update_all(bool layers_new);

 private:
  GlThread *gl_;
  GlWindow *target_;
  Image frame_;
  std::vector<LayerPlacement> layers_;
};

}  // namespace platform
