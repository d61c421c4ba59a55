// A full-screen repaint of a 1024 x 768 window holding 200 widgets, through the whole path: the
// software compositor walks the view tree, every native view renders its widget into the
// screen canvas (render handler: a fill) and composites the pixels into the frame. Beside it,
// the floor of the same picture: the same 201 rectangles filled straight into one frame (plain
// loops, and pixman's fill when it is installed), with no tree, canvas or compositing.
//
// The budget of one frame at 60 frames per second is 16.7 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/qv_os.h"
#include "eui/eui_module.h"
#include "interface/qv_device.h"
#include "linux_interface/quorvan_delegate.h"
#include "platform/application.h"
#include "platform/headless_backend.h"
#include "widget/widget.h"
#include "window/window.h"

#if QV_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

constexpr int32_t kColumns = 20;
constexpr int32_t kRows = 10;  // 200 widgets

struct Cell {
  rect r;  // screen points
  uint32_t colour;
};

// The grid's rectangles in screen points (the window sits 20 points down).
std::vector<Cell> grid() {
  std::vector<Cell> cells;
  cells.push_back({rect{0, 20, 1024, 768}, 0xFF202020u});
  int32_t w = 1024 / kColumns, h = 748 / kRows;
  for (int32_t row = 0; row < kRows; ++row) {
    for (int32_t col = 0; col < kColumns; ++col) {
      int32_t x = col * w + 2, y = 20 + row * h + 2;
      uint32_t colour =
          0xFF000000u | static_cast<uint32_t>((row * 25) << 16 | (col * 12) << 8 | 0x80);
      cells.push_back({rect{x, y, x + w - 4, y + h - 4}, colour});
    }
  }
  return cells;
}

int32_t fill_with_data_colour(widget *w, canvas *c, const rect *dirty) {
  return fill_canvas(c, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(get_widget_data(w))),
                     dirty);
}

class BenchDelegate : public QuorvanDelegate {
 public:
  int32_t preparationInit() override {
    instance = init_eui(this, 1);
    return instance != nullptr ? 0 : 1;
  }
  void openUrl(const char *, const char *) override {}
  void didReceiveRemoteNotification(const char *) override {}
  void regesterPushNotificationSuccess(const char *) override {}
  void regesterPushNotificationFailed(int32_t) override {}
  eui_instance *instance = nullptr;
};

void BM_Repaint200Widgets_Framework(benchmark::State &state) {
  platform::ManualClock clock;
  BenchDelegate delegate;
  auto backend =
      std::make_unique<platform::HeadlessBackend>(platform::ScreenInfo{1024, 768, 1}, &clock);
  platform::Application app(std::move(backend), clock);
  if (!app.launch(delegate, platform::LaunchOptions())) {
    state.SkipWithError("launch failed");
    return;
  }
  rect wr{0, 0, 1024, 748};
  window *win = create_window(1, &wr, 1, 0);
  std::vector<Cell> cells = grid();
  set_widget_data(&win->base, reinterpret_cast<void *>(static_cast<uintptr_t>(cells[0].colour)));
  set_window_render_handler(win, fill_with_data_colour);
  for (size_t i = 1; i < cells.size(); ++i) {
    rect r = cells[i].r;
    offset_rect(&r, 0, -20);  // in the window
    widget *w = create_widget(static_cast<int32_t>(i), &win->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
    set_widget_data(w, reinterpret_cast<void *>(static_cast<uintptr_t>(cells[i].colour)));
    set_widget_render_handler(w, fill_with_data_colour);
  }
  app.run_loop().run_until_idle();
  platform::Window *screen_window = delegate.window();
  for (auto _ : state) {
    screen_window->mark_needs_display();
    app.update_screen();
  }
  state.counters["widgets"] = static_cast<double>(cells.size() - 1);
  uninit_eui(delegate.instance);
  app.run_loop().run_until_idle();
  app.finish();
}

void BM_Repaint200Widgets_DirectFills(benchmark::State &state) {
  std::vector<uint32_t> frame(1024 * 768);
  std::vector<Cell> cells = grid();
  for (auto _ : state) {
    std::fill(frame.begin(), frame.end(), 0xFF000000u);
    for (const Cell &c : cells) {
      for (int32_t y = c.r.top; y < c.r.bottom; ++y) {
        uint32_t *row = frame.data() + y * 1024;
        std::fill(row + c.r.left, row + c.r.right, c.colour);
      }
    }
    benchmark::DoNotOptimize(frame.data());
  }
}

#if QV_HAVE_PIXMAN
void BM_Repaint200Widgets_PixmanFills(benchmark::State &state) {
  std::vector<uint32_t> frame(1024 * 768);
  std::vector<Cell> cells = grid();
  for (auto _ : state) {
    pixman_fill(frame.data(), 1024, 32, 0, 0, 1024, 768, 0xFF000000u);
    for (const Cell &c : cells) {
      pixman_fill(frame.data(), 1024, 32, c.r.left, c.r.top, c.r.right - c.r.left,
                  c.r.bottom - c.r.top, c.colour);
    }
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_Repaint200Widgets_PixmanFills)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Repaint200Widgets_Framework)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repaint200Widgets_DirectFills)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (vz_os_init() != 0) return 1;
  qv_set_screen_scale(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vz_os_uninit();
  return 0;
}
