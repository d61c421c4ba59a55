// The native view of a video window: a view whose picture is drawn with OpenGL ES 2 by its
// renderer (ES2Renderer), made on the first set_video_rect. The view keeps the settings given
// before a renderer exists (logo, picture subtitle), an optional frame buffer of its own, the
// subtitle text views laid over the video, and the output on an external screen.
//
// The renderer draws into its layer; the layer is shown by a presenter: on an external screen,
// the external window; in the main window, the compositor that puts it under the view's
// subviews (the subtitle views) and the other windows' views.
//
// Threads: render_video, refresh_video and render_subtitle_pic come from the player's render
// and subtitle threads; everything else from the UI thread. One recursive lock guards the view's
// renderer and buffers; the GL work itself runs on the GL thread.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "eui/eui_rect.h"
#include "platform/view.h"

struct widget;
class ES2Renderer;
namespace platform {
class GlWindow;
}

// The text view of subtitles: a label of one font, colour and frame, centred, any number of
// lines.
class VideoSubtitleLabel : public platform::View {
 public:
  explicit VideoSubtitleLabel(const platform::Rect &frame) : platform::View(frame) {}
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

class VideoView : public platform::View {
 public:
  // The view of frame (points), not yet showing a picture. Starts the external output when it
  // is enabled.
  VideoView(const rect &frame, int32_t visible, widget *owner, int32_t attributes);
  ~VideoView() override;

  // The layer follows the view's size: the renderer's layer is resized and the own buffer, if
  // any, drawn again.
  void layout_subviews();

  // Stores the rectangles, makes the renderer when there is none, lays the picture out and
  // hands over the stored logo and subtitle picture. 0, or 1 when the renderer cannot be made or
  // refuses the rectangles (frames are then ignored).
  int32_t set_video_rect(const rect *video, const rect *source, int32_t own_buffer);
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
  widget *owner() const { return owner_; }

 private:
  int32_t draw_locked(const uint8_t *buffer, int64_t length, int32_t h, int32_t y, int32_t u,
                      int32_t v);
  void apply_subtitle_attributes();
  void release_buffer();

  std::recursive_mutex lock_;
  widget *owner_;
  std::unique_ptr<ES2Renderer> render_;
  rect video_rect{}, video_src_rect{};
  int32_t own_buffer = 0;
  uint8_t *buffer_ = nullptr;
  int64_t buffer_size_ = 0;
  rect video_logo_rect{}, video_subtitle_rect{};
  const uint8_t *video_logo_buffer = nullptr, *video_subtitle_buffer = nullptr;
  eui_size video_logo_size{}, video_subtitle_size{};
  int32_t is_tvout_running = 0;
  std::unique_ptr<platform::Window> tv_window_;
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
};

// Enables or disables the external output of every video view.
void set_video_tvout_enabled(bool enabled);
bool video_tvout_enabled();
