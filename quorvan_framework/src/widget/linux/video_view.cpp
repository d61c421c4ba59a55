/*
 * Shows video through a renderer that works on a GL thread, and moves the whole view into a window
 * on an external display and back when TV output is switched on or displays change.
 * begin_video_rect makes the renderer and posts a layout; finish_video_rect waits for its result
 * and then sets up the own buffer, logo and subtitle, after which render_video can draw. lock_
 * guards the view's state and is recursive because these methods call one another, while
 * layer_lock_ covers only the renderer pointer that gl_layer reads. Subtitle views are subviews
 * whose frames and font size are scaled to whichever screen shows the view.
 */
#include "widget/linux/video_view.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/qv_debug_log.h"
#include "eui/display_scale.h"
#include "interface/linux/es2_renderer.h"
#include "interface/linux/video_gl.h"
#include "platform/application.h"
#include "platform/displays.h"
#include "platform/external_window.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"
#include "platform/screen.h"
#include "platform/utf8.h"
#include "widget/linux/native_text.h"

namespace {

// One switch for all video views; each view reads it when it is made and when a screen comes or
// goes.
std::atomic<bool> g_tvout_enabled{false};

platform::Rect to_view_rect(const rect &r) {
  return platform::Rect{float(r.left), float(r.top), float(rect_width(&r)), float(rect_height(&r))};
}

// Any value other than 0 and 1 gives italic.
int32_t text_style_of(int32_t font_effect) {
  if (font_effect == 0) return TEXT_STYLE_REGULAR;
  return font_effect == 1 ? TEXT_STYLE_BOLD : TEXT_STYLE_ITALIC;
}

// Breaks one paragraph into lines of at most width points: between words where it can, between
// characters within a word wider than a line. An empty paragraph is one empty line.
void wrap_paragraph(std::string_view paragraph, float width, float size, int32_t style,
                    std::vector<std::string> *out) {
  auto fits = [&](std::string_view t) { return styled_text_width(t, size, style) <= width; };
  // A byte that starts no character counts as one.
  auto char_end = [](std::string_view t, size_t at) {
    return at + std::max<size_t>(platform::utf8_char_length(t, at), 1);
  };
  std::string line;
  size_t pos = 0;
  while (pos < paragraph.size()) {
    // Spaces are skipped here and a single one is put back between joined words, so runs of spaces
    // shrink to one and leading or trailing ones vanish.
    if (paragraph[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = paragraph.find(' ', pos);
    if (end == std::string_view::npos) end = paragraph.size();
    std::string_view word = paragraph.substr(pos, end - pos);
    pos = end;
    std::string candidate = line.empty() ? std::string(word) : line + ' ' + std::string(word);
    if (fits(candidate)) {
      line = std::move(candidate);
      continue;
    }
    // The finished line is moved out, and a moved-from string has no specified content, hence the
    // clear that follows.
    if (!line.empty()) out->push_back(std::move(line));
    line.clear();
    // A word too wide for a line of its own is cut into full lines. With a width of 50 and
    // characters 10 wide, a 12-character word gives two lines of 5, and the last 2 characters
    // start a line that later words may join.
    while (!word.empty() && !fits(word)) {
      // At least one character on each line.
      size_t cut = char_end(word, 0);
      while (cut < word.size()) {
        const size_t next = char_end(word, cut);
        if (!fits(word.substr(0, next))) break;
        cut = next;
      }
      out->emplace_back(word.substr(0, cut));
      // A character cut short at the end of the word could put cut past its end, and remove_prefix
      // must not go beyond the size.
      word.remove_prefix(std::min(cut, word.size()));
    }
    line = std::string(word);
  }
  out->push_back(std::move(line));
}

}  // namespace

// Splits the text at line feeds and wraps each paragraph to the label's width. Text ending in a
// line feed gives a last empty row, which counts in the label's height.
std::vector<std::string> VideoSubtitleLabel::wrapped_lines() const {
  std::vector<std::string> out;
  const int32_t style = text_style_of(font_effect);
  std::string_view rest(text);
  while (true) {
    const size_t end = rest.find('\n');
    std::string_view paragraph = rest.substr(0, end);
    // Drops the carriage return of a CR LF line end, which would otherwise be measured and drawn.
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);
    wrap_paragraph(paragraph, bounds().width, font_points, style, &out);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A limit of 0 means no limit; otherwise rows past it are dropped, so with a limit of 2 only the
  // first two of five remain.
  if (lines > 0 && out.size() > size_t(lines)) out.resize(size_t(lines));
  return out;
}

// The lines are centred across the label and the block of them from top to bottom.
void VideoSubtitleLabel::draw(platform::DrawContext &context, const platform::Rect &dirty) {
  (void)dirty;
  if (text.empty() || font_points <= 0) return;
  const int32_t style = text_style_of(font_effect);
  const platform::Rect &b = bounds();
  const std::vector<std::string> rows = wrapped_lines();
  const float line = styled_line_height(font_points, style);
  // Three rows of 20 in a label 100 high start 20 below its top. A block taller than the label
  // starts above it, and the clip rectangle cuts it at both ends.
  float y = b.y + (b.height - line * float(rows.size())) / 2;
  for (const std::string &row : rows) {
    const float width = styled_text_width(row, font_points, style);
    const float x = centred ? b.x + (b.width - width) / 2 : b.x;
    draw_styled_text_line(context, x, y, row, font_points, text_color, b, style);
    y += line;
  }
}

void set_video_tvout_enabled(bool enabled) {
  g_tvout_enabled.store(enabled, std::memory_order_release);
}

bool video_tvout_enabled() {
  return g_tvout_enabled.load(std::memory_order_acquire);
}

VideoView::VideoView(const rect &frame, int32_t visible, widget *owner, int32_t attributes)
    : WidgetView(nullptr, frame, visible, owner, uint32_t(attributes)) {
  set_opaque(false);
  set_background_color(0);
  platform::NotificationCenter &center = platform::NotificationCenter::default_center();
  auto follow = [this](const platform::Notification &) {
    // A running output is updated even when the switch is off, so that it can be taken down.
    if (video_tvout_enabled() || is_tvout_running) update_TVout();
  };
  screen_connect_ = center.add_observer(platform::kScreenDidConnectNotification, nullptr, follow);
  screen_disconnect_ =
      center.add_observer(platform::kScreenDidDisconnectNotification, nullptr, follow);
  if (video_tvout_enabled()) update_TVout();
}

VideoView::~VideoView() {
  platform::NotificationCenter &center = platform::NotificationCenter::default_center();
  // The observers hold a pointer to this view, so they are removed before any of its parts go.
  center.remove_observer(screen_connect_);
  center.remove_observer(screen_disconnect_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Leaving the external window still uses the renderer, so this comes before the renderer is
  // dropped.
  destory_TVout();
  destory_video_subtitle();
  replace_renderer(nullptr);
  release_buffer();
}

// Nothing is painted here: the picture reaches the window as the texture that gl_layer reports.
void VideoView::draw(platform::DrawContext &context, const platform::Rect &dirty) {
  (void)context, (void)dirty;
}

bool VideoView::gl_layer(platform::GlLayer *out) {
  // Takes layer_lock_ and not lock_, so whoever lists the layers isn't held up while
  // finish_video_rect waits for the GL thread.
  std::lock_guard<std::mutex> guard(layer_lock_);
  if (render_ == nullptr) return false;
  const ES2Layer layer = render_->layer();
  out->gl = render_->gl();
  out->texture = layer.texture;
  out->width = layer.width;
  out->height = layer.height;
  out->picture = layer.picture;
  return true;
}

// The old renderer is swapped out under the lock but destroyed after it is released, so its
// teardown doesn't block gl_layer. Passing null just removes the current one.
void VideoView::replace_renderer(std::unique_ptr<ES2Renderer> renderer) {
  {
    std::lock_guard<std::mutex> guard(layer_lock_);
    render_.swap(renderer);
  }
  renderer.reset();
}

void VideoView::release_buffer() {
  std::free(buffer_);
  buffer_ = nullptr;
  buffer_size_ = 0;
}

void VideoView::layout_subviews() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (render_ == nullptr) return;
  int32_t width, height;
  // The GL window reports its size in pixels already. On the main screen the frame is in points,
  // cut to whole points before scaling: 100.5 at scale 2 gives 200.
  if (is_tvout_running && tv_gl_window_ != nullptr) {
    width = tv_gl_window_->width();
    height = tv_gl_window_->height();
  } else {
    const int32_t scale = get_display_x_scale();
    width = int32_t(frame().width) * scale;
    height = int32_t(frame().height) * scale;
  }
  // Handed to the GL thread without waiting: its work there runs in order, before any frame.
  render_->post_resize_from_layer(width, height);
  // The layer may be a new texture: the window lists its layers again.
  set_needs_display();
  // A draw without a frame: shows the own buffer when there is one.
  if (own_buffer && buffer_ != nullptr)
    draw_locked(buffer_, buffer_size_, last_h, last_y, last_u, last_v);
}

int32_t VideoView::set_video_rect(const rect *video, const rect *source, int32_t flag) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  begin_video_rect(video, source, flag);
  // With both rectangles given, this is begin and finish in one step, and 0 means success.
  if (video != nullptr && source != nullptr) return finish_video_rect();
  // Only the size mode is applied again, whose result is 1: nothing to wait for (a play
  // request's window makes its view this way).
  pending_layout_ = std::future<int32_t>();
  return 1;
}

void VideoView::begin_video_rect(const rect *video, const rect *source, int32_t flag) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Forgets an earlier layout, so finish_video_rect can only wait for the one posted below. It
  // stays empty when no renderer can be made, and finish_video_rect then returns 1.
  pending_layout_ = std::future<int32_t>();
  pending_own_buffer_ = flag;
  // Copied because finish_video_rect may run later, when the caller's rectangle need no longer
  // exist.
  pending_source_ = source != nullptr ? std::optional<rect>(*source) : std::nullopt;
  if (video != nullptr && source != nullptr) {
    video_rect = *video;
    video_src_rect = *source;
    // The own buffer was sized for the former source; finish_video_rect allocates a new one if it
    // is still wanted.
    release_buffer();
  }
  if (render_ == nullptr) {
    platform::GlThread *gl = video_gl_thread();
    if (gl == nullptr) return;
    // The GL set-up is handed over without waiting (a play request makes its view here).
    replace_renderer(ES2Renderer::start(gl));
    if (render_ == nullptr) return;
    // Each finished picture asks the UI thread to show the window the view is in again (the
    // main window or the external one) with the new layer.
    render_->set_presenter([](uint32_t, int32_t, int32_t) { platform::layers_changed(); });
    // A new renderer draws for a compositor in memory until told otherwise.
    if (is_tvout_running) render_->set_texture_shown(true);
    // Posts the surface size of the new renderer ahead of the layout requested below.
    layout_subviews();
  }
  const rect *destination = video;
  rect t_rect;
  // On the external display the picture fills the whole window, whatever rectangle was asked for.
  // video_rect keeps the requested one, which destory_TVout puts back.
  if (video != nullptr && is_tvout_running && tv_gl_window_ != nullptr) {
    t_rect = {0, 0, tv_gl_window_->width(), tv_gl_window_->height()};
    qv_debug_log("[TVOUT %d] set_video_rect reset vv t_rect(%d,%d,%d,%d)\n", int(is_tvout_running),
                 int(t_rect.left), int(t_rect.top), int(t_rect.right), int(t_rect.bottom));
    destination = &t_rect;
  }
  pending_layout_ = render_->begin_video_rect(destination, source);
}

int32_t VideoView::finish_video_rect() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!pending_layout_.valid()) return 1;
  // Waited for before the UI thread's next turn: the rectangles an external screen changes at
  // its next frame must not be taken over by this layout arriving later on the GL thread.
  const int32_t result = pending_layout_.get();
  if (result != 0) return result;
  if (render_ == nullptr) return 1;
  own_buffer = pending_own_buffer_;
  if (own_buffer && pending_source_) {
    const rect *source = &*pending_source_;
    // Four bytes a pixel, worked out in 64 bits so that the product can't overflow 32: 1280 by 720
    // needs 3,686,400 bytes. An empty rectangle gives no buffer and is treated like a failed
    // allocation.
    const int64_t size = int64_t(rect_width(source)) * rect_height(source) * 4;
    buffer_ = size > 0 ? static_cast<uint8_t *>(std::calloc(size_t(size), 1)) : nullptr;
    if (buffer_ == nullptr) {
      // Without its buffer the view gives up the renderer as well, so later render_video calls
      // return 1.
      replace_renderer(nullptr);
      return 1;
    }
    buffer_size_ = size;
  }
  if (video_logo_buffer != nullptr) {
    render_->post_video_logo(&video_logo_rect, video_logo_buffer, &video_logo_size);
  }
  if (video_subtitle_buffer != nullptr) {
    render_->set_video_subtitle(&video_subtitle_rect, video_subtitle_buffer, &video_subtitle_size);
  }
  return 0;
}

// Bytes in one row of the source at 4 bytes a pixel: a width of 1280 gives 5120.
int32_t VideoView::get_video_buffer_mempitch() const {
  return rect_width(&video_src_rect) * 4;
}

// The caller must hold lock_ and have checked that there is a renderer. The arguments are
// remembered for the redraw in layout_subviews.
int32_t VideoView::draw_locked(const uint8_t *buffer, int64_t length, int32_t h, int32_t y,
                               int32_t u, int32_t v) {
  last_h = h, last_y = y, last_u = u, last_v = v;
  return render_->render_buffer(buffer, length, h, y, u, v);
}

int32_t VideoView::render_video(const uint8_t *buffer, int32_t length, int32_t h, int32_t y,
                                int32_t u, int32_t v) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (render_ == nullptr) return 1;
  // The own buffer wins over the one passed in, so a caller that fills it may pass null.
  if (own_buffer && buffer_ != nullptr) return draw_locked(buffer_, buffer_size_, h, y, u, v);
  // Input shorter than one source row is refused.
  if (buffer == nullptr || length < get_video_buffer_mempitch()) return 1;
  return draw_locked(buffer, length, h, y, u, v);
}

int32_t VideoView::refresh_video() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return render_ != nullptr ? render_->refresh_video() : 1;
}

void VideoView::set_video_size_mode(int32_t mode) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (render_ != nullptr) render_->set_size_mode(mode);
}

// The settings are kept in the view as well, so a later set_video_rect hands them over again.
int32_t VideoView::set_video_logo(const rect *r, const uint8_t *pixels, const eui_size *size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (r == nullptr || pixels == nullptr || size == nullptr) return 1;
  video_logo_rect = *r;
  // Only the pointer is kept, so the pixels must stay valid for as long as the view may hand them
  // over again.
  video_logo_buffer = pixels;
  video_logo_size = *size;
  // Handed over without waiting: the film's opening sets it on the UI thread.
  return render_ != nullptr ? render_->post_video_logo(r, pixels, size) : 0;
}

// Works like set_video_logo, and the pixels must likewise outlive their use. Without a renderer
// the values are just stored and the result is 0.
int32_t VideoView::set_video_subtitle(const rect *r, const uint8_t *pixels, const eui_size *size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (r == nullptr || pixels == nullptr || size == nullptr) return 1;
  video_subtitle_rect = *r;
  video_subtitle_buffer = pixels;
  video_subtitle_size = *size;
  return render_ != nullptr ? render_->set_video_subtitle(r, pixels, size) : 0;
}

int32_t VideoView::render_subtitle_pic(const uint8_t *pixels) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return render_ != nullptr ? render_->render_subtitle_pic(pixels) : 1;
}

// Kind 0 makes the text label and kind 1 the picture view, one of each at most: a second request
// or another kind returns -1. The new view goes in front of the other subviews.
int32_t VideoView::create_video_subtitle(int32_t kind) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  platform::View *made = nullptr;
  if (kind == 0) {
    if (subtitle_lable != nullptr) return -1;
    subtitle_lable = std::make_unique<VideoSubtitleLabel>(platform::Rect{0, 0, 200, 50});
    subtitle_lable->centred = true;
    subtitle_lable->lines = 0;
    made = subtitle_lable.get();
  } else if (kind == 1) {
    if (subtitle_imageview != nullptr) return -1;
    subtitle_imageview = std::make_unique<VideoSubtitleImageView>(platform::Rect{0, 0, 0, 0});
    made = subtitle_imageview.get();
  } else {
    return -1;
  }
  made->set_background_color(0);
  made->set_opaque(false);
  add_subview(made);
  bring_subview_to_front(made);
  return 0;
}

void VideoView::destory_video_subtitle() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  subtitle_lable.reset();
  subtitle_imageview.reset();
}

// Turns main-screen points into the external window's, stretching each direction by its own
// factor; on the main screen the rectangle is returned unchanged.
platform::Rect VideoView::conv_frame_size(const platform::Rect &r) const {
  if (!is_tvout_running || tv_window_ == nullptr) return r;
  return platform::Rect{r.x * wzoom, r.y * hzoom, r.width * wzoom, r.height * hzoom};
}

void VideoView::render_video_subtitle_text(const char *text, const rect *location) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The label is made on first use. Since the kind is valid and none exists yet, it is there for
  // the lines below.
  if (subtitle_lable == nullptr) create_video_subtitle(0);
  subtitle_lable->text = text != nullptr ? text : "";
  // The unconverted rectangle is stored, so the frame can be worked out again when the view
  // changes screens. Without a location the label stays where it is.
  if (location != nullptr) {
    label_location_ = to_view_rect(*location);
    have_label_location_ = true;
    subtitle_lable->set_frame(conv_frame_size(label_location_));
  }
  subtitle_lable->set_hidden(false);
  // Text and picture subtitles take turns: showing one hides the other.
  if (subtitle_imageview != nullptr) subtitle_imageview->set_hidden(true);
  subtitle_lable->set_needs_display();
}

void VideoView::set_video_subtitle_attribute(const rect *location, int32_t font_effect,
                                             uint32_t font_size, uint32_t font_color) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Kept even when there is no label yet, because update_TVout applies them again after a change
  // of screen.
  subt_font_effect = font_effect;
  subt_font_size = font_size;
  subt_font_color = font_color;
  if (location != nullptr) {
    label_location_ = to_view_rect(*location);
    have_label_location_ = true;
  }
  apply_subtitle_attributes();
}

// The subtitle views' frames are converted from the rectangle last given in main-screen points
// (not from their current frames, which may already be converted for the external screen).
void VideoView::apply_subtitle_attributes() {
  // Comes first because the frames and the font size below use the factors it sets.
  calc_zoom_scale();
  if (subtitle_lable != nullptr) {
    // If no rectangle was ever given, the label's present frame is taken as its main-screen place,
    // once.
    if (!have_label_location_) {
      label_location_ = subtitle_lable->frame();
      have_label_location_ = true;
    }
    subtitle_lable->set_frame(conv_frame_size(label_location_));
    subtitle_lable->font_effect = subt_font_effect;
    // The smaller factor keeps the text from outgrowing the label in either direction: factors 4
    // and 3 with size 16 give 48 points.
    subtitle_lable->font_points = std::min(wzoom, hzoom) * float(subt_font_size);
    const uint32_t c = subt_font_color;
    // The colour is RRGGBBAA.
    subtitle_lable->text_color = (c & 0xFFu) << 24 | c >> 8;
    subtitle_lable->set_needs_display();
  }
  if (subtitle_imageview != nullptr) {
    if (!have_image_location_) {
      image_location_ = subtitle_imageview->frame();
      have_image_location_ = true;
    }
    subtitle_imageview->set_frame(conv_frame_size(image_location_));
  }
}

void VideoView::calc_zoom_scale() {
  if (is_tvout_running && tv_window_ != nullptr) {
    const platform::ScreenInfo screen = platform::main_screen();
    // Long and short sides are used, so the result is the same whichever way the main screen is
    // turned. A main screen of 768 by 1024 and a window of 1920 by 1080 give 1.875 across and
    // 1.40625 down.
    float l = float(std::max(screen.width_points, screen.height_points));
    float s = float(std::min(screen.width_points, screen.height_points));
    // A long side of 480 or 960 is always reckoned as a screen of 480 by 320.
    if (l == 480 || l == 960) l = 480, s = 320;
    wzoom = tv_window_->frame().width / l;
    hzoom = tv_window_->frame().height / s;
  } else {
    wzoom = hzoom = 1;
  }
}

int32_t VideoView::setup_TVout(int32_t flag) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  set_video_tvout_enabled(flag != 0);
  // Switching off while output is running must also go through update_TVout, which takes the
  // window down. The result is 1 when the view ends up on an external display.
  if (flag != 0 || is_tvout_running) return update_TVout();
  return 0;
}

int32_t VideoView::detect_TVout() const {
  return platform::display_count() > 1 ? 1 : 0;
}

int32_t VideoView::update_TVout() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Each update starts from the main screen and builds the output anew, so one path serves
  // switching on, switching off and a change of displays.
  destory_TVout();
  const int32_t displays = platform::display_count();
  platform::GlThread *gl = nullptr;
  if (video_tvout_enabled() && displays > 1) gl = video_gl_thread();
  std::vector<platform::DisplayMode> modes;
  // The last display in the list is used, and below it the last of its modes.
  if (gl != nullptr) modes = platform::display_modes(displays - 1);
  if (!modes.empty()) {
    const platform::DisplayMode mode = modes.back();
    std::string error;
    tv_gl_window_ = gl->context()->create_window(displays - 1, mode.width, mode.height, &error);
    if (tv_gl_window_ == nullptr) {
      qv_debug_log("[TVOUT] no window on display %d: %s\n", int(displays - 1), error.c_str());
    }
  }
  // All the ways to end without output meet here: switch off, a single display, no GL thread, no
  // modes or no window. The subtitles go back to main-screen size.
  if (tv_gl_window_ == nullptr) {
    calc_zoom_scale();
    if (subtitle_lable != nullptr) apply_subtitle_attributes();
    return 0;
  }
  const float w = float(tv_gl_window_->width()), h = float(tv_gl_window_->height());
  tv_window_ = std::make_unique<platform::ExternalWindow>(gl, tv_gl_window_.get());
  tv_window_->set_hidden(false);
  // Must be noted before the view's frame and superview change below, as destory_TVout needs them
  // for the way back.
  if (!org_saved_) {
    org_SuperView = superview();
    org_frame_ = frame();
    org_saved_ = true;
  }
  if (render_ != nullptr) {
    // The picture is stretched to the whole window; the source part stays the same.
    const rect d = {0, 0, int32_t(w), int32_t(h)};
    render_->update_video_rect(&d, &video_src_rect);
    // The external window puts the texture on its screen through the graphics processor.
    render_->set_texture_shown(true);
  }
  set_bounds(platform::Rect{0, 0, w, h});
  set_frame(platform::Rect{0, 0, w, h});
  // Set before the next calls, since calc_zoom_scale, conv_frame_size and layout_subviews choose
  // the external sizes by this flag.
  is_tvout_running = 1;
  calc_zoom_scale();
  if (subtitle_lable != nullptr) apply_subtitle_attributes();
  tv_window_->add_subview(this);
  layout_subviews();
  return 1;
}

void VideoView::destory_TVout() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (tv_window_ == nullptr) return;
  // The view is put back only if it is still in the external window; if something else has moved
  // it, its place is left alone.
  if (superview() == tv_window_.get()) {
    // The view fills its former superview as that is now, which may have changed size in the
    // meantime; without one it gets its saved frame.
    set_frame(org_SuperView != nullptr ? org_SuperView->bounds() : org_frame_);
    if (render_ != nullptr) render_->update_video_rect(&video_rect, &video_src_rect);
    if (org_SuperView != nullptr) {
      // Back into the former superview, behind its other subviews.
      std::vector<platform::View *> others = org_SuperView->subviews();
      org_SuperView->add_subview(this);
      // Bringing the others forward in their old order keeps that order and leaves this view last:
      // a, b, view becomes b, view, a and then view, a, b.
      for (platform::View *other : others) org_SuperView->bring_subview_to_front(other);
    } else {
      remove_from_superview();
    }
  }
  // Cleared before the calls below, so that the factors return to 1 and the layer gets its
  // main-screen size again.
  is_tvout_running = 0;
  if (render_ != nullptr) render_->set_texture_shown(false);
  // The external window draws into the GL window: it goes first.
  tv_window_.reset();
  tv_gl_window_.reset();
  calc_zoom_scale();
  layout_subviews();
}
