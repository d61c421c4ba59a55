// The video renderer: keeps the player's frames in OpenGL ES 2 textures and draws one textured
// quad that converts YUV to RGB (BT.601, limited range) on the graphics processor and blends a
// logo picture and a subtitle picture over the video. It draws into its own layer (a texture of
// the view's size in pixels) and hands each finished picture to its presenter, which shows it on
// a screen or gives it to the compositor.
//
// Frame layouts come from the player library's frame type (ozm_get_video_frame_type): 3 three
// planes Y, U, V of 4:2:0 samples; 7 a Y plane followed by interleaved U, V pairs; any other
// code 32-bit RGBA pixels.
//
// Threads: every GL call runs on the GL thread that owns the context (platform::GlThread); the
// public functions may be called from any thread and hand their work over to it. A frame from
// the player's render thread (render_buffer) and a layer resize are handed over under the
// renderer's lock, and the caller waits until the frame is in the textures, so the player may
// reuse its buffer when the call returns. A deferred change of rectangles (update_video_rect,
// from the external-screen code) is applied at the start of the next frame.
//
// Pictures given as logo or subtitle are referenced, not copied, and read again when a deferred
// change is applied: they must stay valid while in use.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "eui/eui_rect.h"
#include "interface/linux/yuv_picture.h"
#include "platform/image.h"

namespace platform {
class GlThread;
}

// The YUV side of the renderer.
struct tagYUV_CTX {
  uint8_t use_yuv;         // 1 when the frames are YUV
  int32_t uniform_yuv[3];  // sampler locations of txture_y, txture_u, txture_v
  uint32_t yuvTexture[3];
  uint8_t *yuvTextureBuf;  // scratch bytes that fill new textures
  int32_t raw_yuv_width;   // the Y texture's size
  int32_t raw_yuv_height;
  int32_t sub_yuv_x, sub_yuv_y, sub_yuv_w, sub_yuv_h;
  uint32_t uv_pix_type;  // chroma texture format: GL_ALPHA or GL_LUMINANCE_ALPHA
};

// What the renderer holds, for tests and diagnostics.
struct ES2RendererState {
  int32_t texture_size_x, texture_size_y, texture_size_x_real;
  int32_t sub_img_width, sub_img_height;
  float vec_ratio, g_magnify_ratio, sprite_tex_x, sprite_tex_y;
  float sprite_texcoords[8], logo_texcoords[8], subtitle_texcoords[8];
  int32_t logo_texture_width, logo_texture_height;
  int32_t subtitle_texture_width, subtitle_texture_height;
  // Where the last frame went in the Y (or RGB) texture and in the chroma textures.
  int32_t picture_x, picture_y, chroma_x, chroma_y;
  int32_t picture_linesize_y, picture_linesize_u, picture_linesize_v;
  int32_t use_yuv;
  uint32_t uv_pix_type;
  int32_t size_mode;
  int32_t backing_width, backing_height;
  int32_t presented;       // pictures drawn and handed to the presenter
  int32_t spare_pictures;  // storages of pictures in memory ready for the next ones
  int32_t uniforms[4];
  bool program_linked;
};

// The renderer's layer as of its last finished draw: texture 0 until something was drawn (and
// again after the layer was made anew for another size).
struct ES2Layer {
  uint32_t texture = 0;
  int32_t width = 0;
  int32_t height = 0;
  // The same picture drawn on the processor (top row first), for a compositor that works from
  // memory; null when only the texture holds it.
  std::shared_ptr<const platform::Image> picture;
};

class ES2Renderer {
 public:
  // Shows a finished picture: the layer texture and its size in pixels. Runs on the GL thread.
  using Presenter = std::function<void(uint32_t texture, int32_t width, int32_t height)>;

  // Makes the renderer on the GL thread: checks the context and links the shaders (YUV at
  // first). Null when the program cannot be made.
  static std::unique_ptr<ES2Renderer> create(platform::GlThread *gl);
  // The same, without waiting: the set-up is handed to the GL thread, ahead of the renderer's
  // later work there, and the caller goes on at once (the play request does not wait for the
  // GL thread). A renderer whose set-up fails draws nothing (render_buffer says 1).
  static std::unique_ptr<ES2Renderer> start(platform::GlThread *gl);
  // Makes and drops a renderer on the GL thread (called there), so that the driver's shader
  // compiler and layer set-up are loaded before the first video view asks for a renderer.
  static void warm_up(platform::GlThread &gl);
  ~ES2Renderer();
  ES2Renderer(const ES2Renderer &) = delete;
  ES2Renderer &operator=(const ES2Renderer &) = delete;

  // Sizes the layer to width x height pixels. true when its framebuffer is complete.
  bool resize_from_layer(int32_t width, int32_t height);
  // The same, handed to the GL thread without waiting.
  void post_resize_from_layer(int32_t width, int32_t height);

  // Lays the picture out for a destination d (points) and a source s (the picture's size) and
  // makes the textures for the current frame type. With either null only the size mode is
  // applied again and the result is 1. 0, or 1 when a rectangle is empty, the textures would be
  // too large, or the shaders fail.
  int32_t set_video_rect(const rect *d, const rect *s);
  // The same handed to the GL thread without waiting: the layout runs there in order with the
  // renderer's other work (before any later frame); the answer is the result, or 1 when the GL
  // thread dropped the work (it has no context).
  std::future<int32_t> begin_video_rect(const rect *d, const rect *s);
  // Remembers a change of rectangles to apply at the start of the next frame.
  void update_video_rect(const rect *d, const rect *s);
  // 0 the whole picture, 1 filling the destination (cropped), 2 one source pixel per point. A
  // mode equal to the current one changes nothing; any other value is stored.
  void set_size_mode(int32_t mode);
  int32_t get_size_mode();

  // RGBA pixels of size pictured at r (points of the video rectangle). Nothing unless all three
  // are given. 0, or 1 when nothing was set.
  int32_t set_video_logo(const rect *r, const uint8_t *pixels, const eui_size *size);
  int32_t set_video_subtitle(const rect *r, const uint8_t *pixels, const eui_size *size);
  // set_video_logo handed to the GL thread without waiting: 1 at once when an argument is
  // missing or the size empty, else 0 (pixels must outlive the renderer's use, as there).
  int32_t post_video_logo(const rect *r, const uint8_t *pixels, const eui_size *size);

  // Uploads a frame of the current layout and draws it. length is the bytes readable at pixels;
  // a frame whose planes would reach past them is refused. h is the picture height, y, u, v
  // the line sizes in bytes of the planes (for layout 7, u is that of the interleaved plane).
  // 0, or 1 when nothing was drawn.
  int32_t render_buffer(const uint8_t *pixels, int64_t length, int32_t h, int32_t y, int32_t u,
                        int32_t v);
  // Uploads a subtitle picture of the size set by set_video_subtitle and draws.
  int32_t render_subtitle_pic(const uint8_t *pixels);
  // Draws the textures again.
  int32_t refresh_video();

  void set_presenter(Presenter presenter);
  // Whether a compositor on the graphics processor shows the layer's texture (an external
  // screen). Without one, while the screen is put together in memory, a YUV frame without
  // subtitle picture is drawn on the processor (the logo mixed in) and handed over as the
  // layer's picture; the texture is drawn from the uploaded frame only when read.
  void set_texture_shown(bool shown);
  // Waits until everything drawn so far is finished (not only queued).
  void finish();
  // Reads the layer's picture (top row first). false without a layer.
  bool read_layer(platform::Image *out);
  // The layer to show, for the compositor: any thread, without waiting for a draw in progress.
  // The texture belongs to gl() and is read there.
  ES2Layer layer();
  ES2RendererState state();
  platform::GlThread *gl() const { return gl_; }

 private:
  struct Overlay {
    rect r;
    const uint8_t *pixels;
    eui_size size;
    uint32_t texture;
    int32_t texture_width, texture_height;
    float texcoords[8];
  };
  struct Deferred {
    bool pending = false;
    rect video_rect{};
    rect video_src_rect{};
  };

  explicit ES2Renderer(platform::GlThread *gl) : gl_(gl) {}

  // GL thread only.
  bool init_gl();
  void init_variables();
  bool load_shaders();
  // The fragment shader for the current layout and overlays.
  const char *fragment_source() const;
  bool link_program(uint32_t program);
  void bind_program_state();
  void release_frame_textures();
  void release_all_gl();
  int32_t set_video_rect_gl(const rect *d, const rect *s);
  void apply_size_mode();
  int32_t set_overlay_gl(Overlay *overlay, int32_t unit, const rect *r, const uint8_t *pixels,
                         const eui_size *size);
  // From now on the program mixes the logo and the subtitle picture in.
  void show_overlays_gl();
  bool resize_gl(int32_t width, int32_t height);
  int32_t render_buffer_gl(const uint8_t *pixels, int64_t length, int32_t h, int32_t ly, int32_t lu,
                           int32_t lv);
  bool upload_plane(uint32_t texture, int32_t unit, int32_t x, int32_t y, int32_t width,
                    int32_t rows, uint32_t format, int32_t texel_bytes, int32_t line_texels,
                    const uint8_t *start);
  bool upload_picture_plane(uint32_t texture, int32_t unit, int32_t x, int32_t y, int32_t width,
                            int32_t rows, uint32_t format, int32_t texel_bytes, int32_t line_texels,
                            const uint8_t *start, int32_t texture_width, int32_t texture_height);
  bool draw_gl();
  // Draws the textures into the layer.
  bool draw_textures_gl();
  // Whether last_picture_ shows what the textures would draw now; hands it over as the layer.
  bool picture_current_gl() const;
  void present_picture_gl();
  // The frame just uploaded drawn as draw_textures_gl draws it (the texel under each pixel's
  // centre), into a new picture in memory; null without a layer or textures.
  using Planes = YuvPlanes;
  std::shared_ptr<const platform::Image> draw_in_memory(const Planes &planes);
  // A picture of width x height for draw_in_memory to fill whole, in the storage of a picture its
  // last holder let go when there is one (see PictureStore).
  std::shared_ptr<platform::Image> new_picture(int32_t width, int32_t height);
  // Puts storage of the layer's size among the spare pictures' when the layers are composed in
  // memory and there is none. GL thread.
  void prepare_picture_storage();
  // The transparent logo and subtitle textures where none is set yet. GL thread.
  void make_default_overlays_gl();
  void blend_logo_in_memory(platform::Image *picture) const;
  void publish_layer(const ES2Layer &layer);

  platform::GlThread *gl_;
  std::mutex render_lock_;
  std::mutex deferred_lock_;
  Deferred deferred_;
  // Guards shown_ alone: taken briefly by the GL thread and by the compositor.
  std::mutex layer_lock_;
  ES2Layer shown_;
  std::atomic<bool> texture_shown_{false};

  // Everything below belongs to the GL thread.
  int32_t backingWidth = 0, backingHeight = 0;
  uint32_t framebuffer = 0, layer_texture = 0;
  uint32_t program = 0;
  const char *program_source_ = nullptr;  // the fragment shader program was linked with
  uint32_t spriteTexture = 0;
  Overlay logo{}, subtitle{};
  rect video_rect{}, video_src_rect{};
  int32_t size_mode = 0;
  float vec_ratio = 0, sprite_tex_x = 0, sprite_tex_y = 0;
  uint8_t *sub_rgb = nullptr;
  int32_t texture_size_x = 0, texture_size_y = 0;
  int32_t sub_img_width = 0, sub_img_height = 0;
  int32_t texture_size_x_real = 0;
  int32_t uniforms[4] = {-1, -1, -1, -1};
  float spriteVertices[8] = {};
  float spriteTexcoords[8] = {};
  float g_magnify_ratio = 0;
  tagYUV_CTX yuv_ctx{};
  int32_t picture_linesize_y = 0, picture_linesize_u = 0, picture_linesize_v = 0;
  int32_t subtitle_width = 0, subtitle_height = 0;
  int32_t frame_type = 0;  // the type the textures were made for
  int32_t picture_x = 0, picture_y = 0, chroma_x = 0, chroma_y = 0;
  // How many texels the picture sits right of and below the place its layout gives it, for the
  // black border the textures keep on its left and top: every texture coordinate moves by it.
  int32_t picture_shift_x = 0, picture_shift_y = 0;
  bool unpack_row_length = false;  // GL_UNPACK_ROW_LENGTH is available
  // A logo or subtitle picture other than the transparent default was given: the program mixes
  // the overlays in (until then it draws the video alone, which looks the same).
  bool overlays_shown = false;
  // A subtitle picture was given: from then on only the textures draw the picture (a logo alone
  // is mixed into a picture drawn in memory as well).
  bool subtitle_shown_ = false;
  int32_t max_texture_size = 0;
  int32_t presented = 0;
  // The layer texture does not hold the last frame yet (only its picture in memory does).
  bool layer_stale_ = false;
  // The last frame's picture in memory, and the layout (texture coordinates and layer size) it
  // was drawn with; layout_ counts every change of layout.
  std::shared_ptr<const platform::Image> last_picture_;
  uint64_t picture_layout_ = 0, layout_ = 0;
  struct PictureStore;
  std::shared_ptr<PictureStore> picture_store_;
  Presenter presenter_;
};
