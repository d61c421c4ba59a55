/*
 * Keeps a list of the live external windows, which constructor and destructor maintain, and
 * updates them in one pass. An update draws the views into an image on the calling thread, then
 * has the GL thread put that image over the layers in the target window.
 */
#include "platform/external_window.h"

#include <algorithm>

#include "platform/gl_context.h"
#include "platform/gl_thread.h"

namespace platform {
namespace {

std::vector<ExternalWindow *> &external_windows() {
  static std::vector<ExternalWindow *> windows;
  return windows;
}

}  // namespace

ExternalWindow::ExternalWindow(GlThread *gl, GlWindow *target)
    : Window(Rect{0, 0, float(target->width()), float(target->height())}),
      gl_(gl),
      target_(target) {
  external_windows().push_back(this);
}

ExternalWindow::~ExternalWindow() {
  auto &windows = external_windows();
  windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
}

bool ExternalWindow::update(bool layers_new, bool force) {
  if (force) mark_needs_display();
  bool redrawn = false;
  // Nothing new to show counts as success.
  if (!refresh(frame_, target_->width(), target_->height(), 1, &layers_, layers_new, &redrawn))
    return true;
  bool shown = false;
  GlContext *context = gl_->context();
  // The lambda writes to shown by reference, so this relies on run returning only after it has
  // finished.
  gl_->run([&] { shown = context->present_composite(target_, &frame_, layers_, nullptr); });
  return shown;
}

void ExternalWindow::update_all(bool layers_new) {
  for (ExternalWindow *window : std::vector<ExternalWindow *>(external_windows()))
    window->update(layers_new);
}

}  // namespace platform
