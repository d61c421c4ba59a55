// Views: rectangles in a tree under a window, with UIView's geometry rules. A view's frame is its
// rectangle in its superview's coordinates; its bounds are its own coordinate space (origin
// usually 0,0). Setting the frame sets the bounds' size; setting the bounds keeps the frame's
// centre. Views draw in points; the draw context turns points into device pixels with the
// screen's scale.
//
// Ownership: the tree does not own views. Whoever creates a view destroys it; a destroyed view
// leaves its superview and its subviews become roots.
//
// Touches go to the deepest visible view under the finger that takes input (hit_test), and stay
// with it until they end (platform/touch.h). The default touch calls pass the touches on to the
// superview, as the tablet OS's responder chain did.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/image.h"
#include "platform/touch.h"

namespace platform {

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const Rect &o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
  bool operator!=(const Rect &o) const { return !(*this == o); }
};

// Device orientations, with the values the tablet OS gives them.
enum class Orientation : int32_t {
  kUnknown = 0,
  kPortrait = 1,
  kPortraitUpsideDown = 2,
  kLandscapeLeft = 3,
  kLandscapeRight = 4,
};

class Window;
class GlThread;

// A picture that the graphics processor draws for a view (a video layer): a 2D RGBA texture of
// the context owned by gl, whose first row is the picture's bottom row (as a framebuffer object
// draws it). texture 0: nothing drawn yet (the view's area shows black).
struct GlLayer {
  GlThread *gl = nullptr;
  uint32_t texture = 0;
  int32_t width = 0;
  int32_t height = 0;
  // The same picture drawn on the processor (width x height, top row first), when the layer's
  // owner made one: a compositor that works from memory takes it instead of reading the texture
  // back. Never changed once handed out.
  std::shared_ptr<const Image> picture;
};

class View;

// Where a window's picture shows a layer: the view's rectangle in screen pixels (the texture is
// scaled to it) and the part of it that its superviews leave visible. Listed back to front.
struct LayerPlacement {
  // Whose layer it is; valid until the window is drawn again (a drawing of rectangles only keeps
  // the list while its views stay where they were: taking a view away asks for drawing there).
  View *view = nullptr;
  GlLayer layer;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t clip_left = 0, clip_top = 0, clip_right = 0, clip_bottom = 0;
};

// Drawing into the screen's pixels on behalf of one view: coordinates are the view's points.
class DrawContext {
 public:
  DrawContext(Image &target, int32_t scale) : target_(target), scale_(scale) {}
  int32_t scale() const { return scale_; }
  // Blends a colour (0xAARRGGBB, straight alpha) over the rectangle.
  void fill_rect(const Rect &r, uint32_t argb);
  // Tiles the picture over the rectangle, one picture pixel per device pixel, starting at the
  // view's origin; blended over what is there.
  void fill_pattern(const Rect &r, const Image &tile);
  // Puts the picture's pixels into the rectangle, one picture pixel per device pixel, replacing
  // what is there (alpha included). The picture is clipped to the rectangle.
  void copy_image(const Rect &r, const Image &image);
  // Lays straight-alpha pixel rows (width x height, stride pixels apart) over the rectangle,
  // source over what is there, one pixel per device pixel from the rectangle's top-left, clipped
  // to the rectangle. This is how a view's own layer is composited over the views below it.
  void blend_pixels(const Rect &r, const uint32_t *pixels, int32_t width, int32_t height,
                    int32_t stride);

  // Used by the compositor: where the view's origin lies and what it may touch, in pixels.
  void set_origin(int32_t x, int32_t y) { origin_x_ = x, origin_y_ = y; }
  void set_clip(int32_t left, int32_t top, int32_t right, int32_t bottom);
  // The part of the target that may be touched, in pixels from the view's origin: a view that
  // prepares its pixels elsewhere need only prepare these.
  void visible_pixels(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom) const {
    *left = clip_l_ - origin_x_, *top = clip_t_ - origin_y_;
    *right = clip_r_ - origin_x_, *bottom = clip_b_ - origin_y_;
  }

 private:
  // The rectangle in pixels, cut to the clip; false when nothing is left.
  bool to_pixels(const Rect &r, int32_t *l, int32_t *t, int32_t *rr, int32_t *b) const;

  Image &target_;
  int32_t scale_;
  int32_t origin_x_ = 0, origin_y_ = 0;
  int32_t clip_l_ = 0, clip_t_ = 0, clip_r_ = 0, clip_b_ = 0;
};

class View {
 public:
  explicit View(const Rect &frame);
  virtual ~View();
  View(const View &) = delete;
  View &operator=(const View &) = delete;

  const Rect &frame() const { return frame_; }
  void set_frame(const Rect &frame);
  const Rect &bounds() const { return bounds_; }
  void set_bounds(const Rect &bounds);

  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden);
  bool user_interaction_enabled() const { return user_interaction_; }
  void set_user_interaction_enabled(bool on) { user_interaction_ = on; }
  bool multiple_touch_enabled() const { return multiple_touch_; }
  void set_multiple_touch_enabled(bool on) { multiple_touch_ = on; }
  bool opaque() const { return opaque_; }
  void set_opaque(bool on) { opaque_ = on; }
  // A fully transparent view (alpha 0) is neither drawn, nor are its subviews, nor is it hit by
  // touches; it stays in the tree.
  bool transparent() const { return transparent_; }
  void set_transparent(bool on);

  // 0 (the default) is no background. Setting a colour drops a pattern and the reverse.
  uint32_t background_color() const { return background_color_; }
  void set_background_color(uint32_t argb);
  const std::shared_ptr<const Image> &background_pattern() const { return pattern_; }
  void set_background_pattern(std::shared_ptr<const Image> pattern);

  // Appends the view on top of the subviews, taking it from its former superview first.
  void add_subview(View *view);
  void remove_from_superview();
  void bring_subview_to_front(View *view);
  View *superview() const { return superview_; }
  const std::vector<View *> &subviews() const { return subviews_; }
  // The window at the root of the view's tree, or null.
  Window *window();

  // Asks for the view's area to be drawn again.
  void set_needs_display();
  // The rectangle is in the view's bounds coordinates.
  void set_needs_display_in_rect(const Rect &r);
  // Counts the requests for drawing the view (frame and bounds changes included).
  uint64_t display_generation() const { return display_generation_; }
  // Whether the view's own drawing, when last drawn, covered its whole bounds with opaque
  // pixels and nothing has asked for it to be drawn since: what lies beneath it need not be
  // drawn where it lies. The default knows nothing of its drawing and answers false.
  virtual bool opaque_as_drawn_last() const { return false; }
  // For a view whose last drawing does not tell its opacity (never drawn, or asked to draw
  // again): may draw its own contents ahead of its turn, for the area of it the context's clip
  // shows, and answers whether they lay opaque pixels over all of that area. When true, the view's
  // next draw() with the same context places what was drawn ahead (unless something else was drawn
  // in between); either way that draw is as a draw without this call. The default draws nothing and
  // answers false.
  virtual bool draw_ahead_opaque(DrawContext &context) {
    (void)context;
    return false;
  }
  // The view's area in its window's points (frames and bounds origins of its superviews
  // applied), sized by its bounds.
  Rect rect_in_window() const;

  // Draws the view's own contents (the background is already drawn). dirty is in bounds
  // coordinates.
  virtual void draw(DrawContext &context, const Rect &dirty);

  // A view whose pixels come from the graphics processor answers true with its layer. The window's
  // picture is then left transparent over the view's area (whatever was drawn beneath is
  // cleared there), the layer is placed under it, and the view's subviews and everything drawn
  // later still cover it. The default answers false.
  virtual bool gl_layer(GlLayer *out) {
    (void)out;
    return false;
  }

  // Touches that began on this view. The defaults hand them to the superview.
  virtual void touches_began(const TouchSet &touches, const TouchEvent &event);
  virtual void touches_moved(const TouchSet &touches, const TouchEvent &event);
  virtual void touches_ended(const TouchSet &touches, const TouchEvent &event);
  virtual void touches_cancelled(const TouchSet &touches, const TouchEvent &event);

  // p in bounds coordinates: inside the bounds.
  virtual bool point_inside(const Point &p) const;
  // The deepest visible, input-taking view at p (bounds coordinates), front-most first; null
  // when p is outside or the view is hidden or takes no input.
  View *hit_test(const Point &p);
  // Between the window's coordinates and this view's bounds coordinates.
  Point convert_from_window(const Point &p) const;
  Point convert_to_window(const Point &p) const;

  // The view owns its recognizers.
  void add_gesture_recognizer(std::unique_ptr<GestureRecognizer> recognizer);
  const std::vector<std::unique_ptr<GestureRecognizer>> &gesture_recognizers() const {
    return recognizers_;
  }

 private:
  Rect frame_;
  Rect bounds_;
  bool hidden_ = false;
  bool user_interaction_ = true;
  bool multiple_touch_ = false;
  bool opaque_ = true;
  bool transparent_ = false;
  uint32_t background_color_ = 0;
  std::shared_ptr<const Image> pattern_;
  View *superview_ = nullptr;
  std::vector<View *> subviews_;
  uint64_t display_generation_ = 0;
  std::vector<std::unique_ptr<GestureRecognizer>> recognizers_;
};

// Destroys the view once the call in progress has returned: at a later pass of the calling
// thread's run loop, or at once without one. A view may be released from inside its own touch or
// draw call; it is taken from its superview now.
void release_view_later(View *view);

// Layers showing a new picture: a layer's owner calls layers_changed() from any thread; the UI
// thread's next pass presents the window again (with the picture it drew last, when nothing else
// changed). The waker is how another thread gets the UI thread's attention (the application sets
// it to wake its run loop).
void layers_changed();
bool take_layers_changed();
// Whether a compositor has put layers together from memory (compose_layers), or a screen that
// composes every layer so exists (the headless one): from then on a layer's owner that can also
// draw its picture on the processor hands it over with the layer.
void note_layers_composed_in_memory();
bool layers_composed_in_memory();
void set_layers_changed_waker(std::function<void()> wake);

// The root of a view tree shown on the main screen.
class Window : public View {
 public:
  explicit Window(const Rect &frame);
  ~Window() override;

  // Shows the window and makes it the one that receives input; the previous key window loses
  // that.
  void make_key_and_visible();
  bool is_key() const;
  static Window *key_window();

  bool needs_display() const { return needs_display_; }
  // The whole window is drawn again at the next refresh.
  void mark_needs_display();
  // Only r (window points) is drawn again at the next refresh, unless more asks for the whole.
  // content false: only a transition's frame changed there, not what the views show.
  void mark_needs_display_in(const Rect &r, bool content = true);
  // Draws the whole tree into target (of the screen's pixel size) and clears needs_display:
  // each view's background, then its own drawing, then its subviews back to front, each clipped
  // to its superview. The areas of views with a layer are left transparent and, when layers is
  // given, the layers are listed there back to front. A view with a running transition is drawn
  // through it (platform/transition.h), with the layers of its subtree left out; transitions that
  // started since the last render take the view's former look from target, which is expected to
  // hold the picture rendered last.
  void render(Image &target, int32_t scale, std::vector<LayerPlacement> *layers = nullptr);
  // Brings frame (the picture drawn last, with its layers) up to date for presenting: draws the
  // views when they changed (or frame is empty or of another size), or, when only layers have
  // new pictures, asks the layers' views for them again (they are still there: taking a view
  // away marks the window for drawing). false when there is nothing new to present; *redrawn
  // tells whether the views were drawn.
  // Views that asked for drawing in rectangles only are drawn there, over the picture drawn
  // last; the whole tree is drawn when anything asked for the whole window, on a new size, while
  // transitions run and when a layer came, went or moved in a rectangle drawn.
  bool refresh(Image &frame, int32_t width, int32_t height, int32_t scale,
               std::vector<LayerPlacement> *layers, bool layers_new, bool *redrawn);
  // The pixels of the frame that the last refresh drew: empty after a whole render, which
  // drew all of it, else the rectangles that render_dirty drew again.
  const std::vector<PixelBox> &last_drawn() const { return drawn_; }

  // A touch record of the backend (points of the main screen); now_ms is the run loop's clock.
  void handle_touch(const PlatformEvent &event, uint64_t now_ms);
  TouchRouter &touch_router() { return *touches_; }

 private:
  // Draws the tree again inside the dirty rectangles only; false when that cannot stand in for
  // a whole render (a layer came, went or moved in one of them).
  bool render_dirty(Image &target, int32_t scale, std::vector<LayerPlacement> *layers);

  bool needs_display_ = true;
  bool whole_ = true;        // the next refresh draws the whole tree
  std::vector<Rect> dirty_;  // window points, disjoint after merging
  std::vector<PixelBox> drawn_;  // see last_drawn
  std::unique_ptr<TouchRouter> touches_;
};

// Owns a view that it makes on first use; tells which orientations it supports.
class ViewController {
 public:
  ViewController() = default;
  virtual ~ViewController() = default;
  ViewController(const ViewController &) = delete;
  ViewController &operator=(const ViewController &) = delete;

  View *view();
  bool view_loaded() const { return view_ != nullptr; }
  virtual bool should_autorotate_to(Orientation orientation) {
    return orientation == Orientation::kPortrait;
  }
  // Rotation callbacks; a window on this platform never rotates, but a controller may be told.
  virtual void will_rotate_to(Orientation orientation, double seconds) {
    (void)orientation, (void)seconds;
  }
  virtual void will_animate_rotation_to(Orientation orientation, double seconds) {
    (void)orientation, (void)seconds;
  }
  virtual void did_rotate_from(Orientation orientation) { (void)orientation; }

 protected:
  // Makes the controller's view; the default is a plain view of the main screen's size.
  virtual std::unique_ptr<View> load_view();

 private:
  std::unique_ptr<View> view_;
};

}  // namespace platform
