// The native view of a video window: a widget view (touches reach the window widget as for any
// window) whose picture is drawn with OpenGL ES 2 by its renderer (ES2Renderer), made on the
// first set_video_rect; the view draws nothing itself. The view keeps the settings given
// before a renderer exists (logo, picture subtitle), an optional frame buffer of its own, the
// subtitle text views laid over the video, and the output on an external screen.
//
// The renderer draws into its layer and the view hands the layer to the compositor (gl_layer),
// which puts it under the view's subviews (the subtitle views) and the views drawn after it;
// every finished picture asks the UI thread to present again. The view lives in the main window
// or, while the output is on an external screen, in an external window drawn on that screen's
// GL window.
// While the view lives, a display plugged in or removed runs update_TVout when external output
// is enabled or running.
//
// Threads: render_video, refresh_video and render_subtitle_pic come from the player's render
// and subtitle threads; gl_layer from the UI thread's compositor; everything else from the UI
// thread. One recursive lock guards the view's renderer and buffers; a small lock of its own
// guards the renderer pointer for gl_layer, which never waits for a frame being drawn. The GL
// work itself runs on the GL thread.
#pragma once
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eui/eui_rect.h"
#include "platform/notification.h"
#include "platform/view.h"
#include "widget/linux/widget_view.h"

struct widget;
class ES2Renderer;
namespace platform {
class GlWindow;
}

// The text view of subtitles: a label of one font, colour and frame, centred, any number of
// lines (the text wraps at the frame's width and breaks at line feeds).
class VideoSubtitleLabel : public platform::View {
 public:
  explicit VideoSubtitleLabel(const platform::Rect &frame) : platform::View(frame) {}
  void draw(platform::DrawContext &context, const platform::Rect &dirty) override;
  // The lines the text is drawn in, for the frame's width.
  std::vector<std::string> wrapped_lines() const;
  std::string text;
  int32_t font_effect = 0;  // 0 the system font, 1 bold, other italic
  float font_points = 17;
  uint32_t text_color = 0xFF000000u;  // 0xAARRGGBB
  bool centred = true;
  int32_t lines = 0;  // 0: any number
};

// The picture view of subtitles, scaled to fill its frame.
class VideoSubtitleImageView : public platform::View {
 public:
  explicit VideoSubtitleImageView(const platform::Rect &frame) : platform::View(frame) {}
};

class VideoView : public WidgetView {
 public:
  // The view of frame (points) for the widget, not yet showing a picture, added to the root
  // view (there is no parent view). Starts the external output when it is enabled.
  VideoView(const rect &frame, int32_t visible, widget *owner, int32_t attributes);
  ~VideoView() override;

  // The pixels come from the graphics processor: nothing is drawn here.
  void draw(platform::DrawContext &context, const platform::Rect &dirty) override;
  // The renderer's layer as of its last picture (texture 0 before the first), for the
  // compositor of the window the view is in; false without a renderer.
  bool gl_layer(platform::GlLayer *out) override;

  // The layer follows the view's size: the renderer's layer is resized and the own buffer, if
  // any, drawn again.
  void layout_subviews();

  // Stores the rectangles, makes the renderer when there is none, lays the picture out and
  // hands over the stored logo and subtitle picture. 0, or 1 when the renderer cannot be made or
  // refuses the rectangles (frames are then ignored).
  // With either rectangle null only the size mode is applied again (handed to the GL thread,
  // not waited for) and the result is 1.
  int32_t set_video_rect(const rect *video, const rect *source, int32_t own_buffer);
  // set_video_rect in two halves: begin stores the rectangles, makes the renderer and hands the
  // layout to the GL thread without waiting; finish waits for it and does the rest, with
  // set_video_rect's result. Work on the GL thread in between (a frame) runs after the layout.
  void begin_video_rect(const rect *video, const rect *source, int32_t own_buffer);
  int32_t finish_video_rect();
  // Draws the own buffer when there is one, else the frame when it holds at least one source
  // row of RGBA pixels (get_video_buffer_mempitch bytes). 0, or 1 when nothing was drawn.
  int32_t render_video(const uint8_t *buffer, int32_t length, int32_t h, int32_t y, int32_t u,
                       int32_t v);
  int32_t refresh_video();
  void set_video_size_mode(int32_t mode);
  int32_t set_video_logo(const rect *r, const uint8_t *pixels, const eui_size *size);
  int32_t set_video_subtitle(const rect *r, const uint8_t *pixels, const eui_size *size);
  int32_t render_subtitle_pic(const uint8_t *pixels);

  // Subtitle text views. create: kind 0 a label, 1 a picture view; -1 when it exists or for
  // another kind.
  int32_t create_video_subtitle(int32_t kind);
  void render_video_subtitle_text(const char *text, const rect *location);
  void set_video_subtitle_attribute(const rect *location, int32_t font_effect, uint32_t font_size,
                                    uint32_t font_color);
  void destory_video_subtitle();
  // A rectangle of the main screen converted to the external screen while output runs there.
  platform::Rect conv_frame_size(const platform::Rect &r) const;
  void calc_zoom_scale();

  // External screen: setup enables or disables the output; update starts it on the last
  // display when enabled and there is more than one (1), else 0.
  int32_t setup_TVout(int32_t flag);
  int32_t update_TVout();
  void destory_TVout();
  int32_t detect_TVout() const;

  // Bytes of one row of the own buffer (the source width x 4).
  int32_t get_video_buffer_mempitch() const;
  // The own buffer (source width x height x 4 bytes), or null.
  uint8_t *video_buffer() const { return buffer_; }

  ES2Renderer *renderer() const { return render_.get(); }
  bool tvout_running() const { return is_tvout_running != 0; }
  platform::GlWindow *tv_window() const { return tv_gl_window_.get(); }
  VideoSubtitleLabel *subtitle_label() const { return subtitle_lable.get(); }
  VideoSubtitleImageView *subtitle_image_view() const { return subtitle_imageview.get(); }
  float wzoom_scale() const { return wzoom; }
  float hzoom_scale() const { return hzoom; }
  widget *owner() const { return iWidget; }

 private:
  int32_t draw_locked(const uint8_t *buffer, int64_t length, int32_t h, int32_t y, int32_t u,
                      int32_t v);
  void apply_subtitle_attributes();
  void release_buffer();
  // Takes a new renderer (or none) under layer_lock_; the old one goes outside it.
  void replace_renderer(std::unique_ptr<ES2Renderer> renderer);

  std::recursive_mutex lock_;
  std::mutex layer_lock_;  // guards render_ being replaced, for gl_layer
  std::unique_ptr<ES2Renderer> render_;
  rect video_rect{}, video_src_rect{};
  int32_t own_buffer = 0;
  // The layout begun and not yet finished (none without a renderer): its answer from the GL
  // thread, and the own-buffer flag and source it was begun with.
  std::future<int32_t> pending_layout_;
  int32_t pending_own_buffer_ = 0;
  std::optional<rect> pending_source_;
  uint8_t *buffer_ = nullptr;
  int64_t buffer_size_ = 0;
  rect video_logo_rect{}, video_subtitle_rect{};
  const uint8_t *video_logo_buffer = nullptr, *video_subtitle_buffer = nullptr;
  eui_size video_logo_size{}, video_subtitle_size{};
  int32_t is_tvout_running = 0;
  std::unique_ptr<platform::Window> tv_window_;  // an external window on tv_gl_window_
  std::unique_ptr<platform::GlWindow> tv_gl_window_;
  platform::View *org_SuperView = nullptr;
  platform::Rect org_frame_;  // the frame to go back to when there was no superview
  bool org_saved_ = false;
  std::unique_ptr<VideoSubtitleLabel> subtitle_lable;
  std::unique_ptr<VideoSubtitleImageView> subtitle_imageview;
  // Where the subtitle views go, in main-screen points.
  platform::Rect label_location_, image_location_;
  bool have_label_location_ = false, have_image_location_ = false;
  int32_t subt_font_effect = 0;
  uint32_t subt_font_size = 0, subt_font_color = 0;
  float wzoom = 1, hzoom = 1;
  // The line sizes of the last frame, for drawing the own buffer again.
  int32_t last_h = 0, last_y = 0, last_u = 0, last_v = 0;
  // Observers of displays connecting and going.
  platform::ObserverId screen_connect_ = 0, screen_disconnect_ = 0;
};

// Enables or disables the external output of every video view.
void set_video_tvout_enabled(bool enabled);
bool video_tvout_enabled();
