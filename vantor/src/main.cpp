// lumbra-hd: the video-on-demand client. The process enters the platform's application loop
// with a delegate built on the framework's delegate base; the delegate's preparation starts the
// program's folders, the base library and the framework in their start-up order.
//
//   lumbra-hd [--headless] [--scale 1|2] [--quit-after-launch] [file]
#include <cstdio>
#include <memory>
#include <string>

#include "common/qv_os.h"
#include "eui/eui_module.h"
#include "eui/eui_mtree.h"
#include "eui/eui_thread.h"
#include "graphic/text/freetype_service.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_device.h"
#include "linux_interface/quorvan_delegate.h"
#include "platform/application.h"
#include "platform/folders.h"
#include "platform/screen.h"
#include "timer/eui_timer.h"

namespace {

// The start-up and shut-down of what exists of the client so far.
class LumbraShellDelegate : public QuorvanDelegate {
 public:
  int32_t preparationInit() override {
    if (init_resource_path() != 0) return fail_with(get_resource_path_error());
    int32_t ret = vz_os_init();
    if (ret != 0) return fail("the base library", ret);
    eui_thread_init();
    if ((ret = eui_init_timer()) != 0) return fail("the timer store", ret);
    if ((ret = eui_mtree_alloctor_init()) != 0) return fail("the name tree", ret);
    instance_ = init_eui(static_cast<QuorvanDelegate *>(this), 1);
    if (instance_ == nullptr) return fail("the framework");
    // Without the default face every text would draw nothing.
    if (get_default_font_face() == nullptr) {
      std::string folders;
      for (const std::string &folder : platform::system_font_folders())
        folders += (folders.empty() ? "" : ":") + folder;
      return fail_with(std::string("no font face \"") + platform::kDefaultFontFace +
                       "\" (.ttf or .ttc) in the font folders " + folders +
                       "; set LUMBRA_FONT_DIRS to folders holding it");
    }
    qv_set_screen_scale(platform::main_screen().scale);
    int32_t width = 0, height = 0;
    qv_get_screen_size(&width, &height);
    bool doubled = (width == 640 && height == 960) || (width == 2048 && height == 1536) ||
                   get_ios_hardware_type() == 3;
    set_eui_display_scale(instance_, doubled ? 2 : 1, doubled ? 2 : 1);
    set_eui_use_entity_window(instance_);
    set_eui_drag_min_distance(instance_, 30);
    return 0;
  }

  int32_t initApplication() override {
    std::printf("lumbra-hd: launched (%s, scale %d, home %s)\n", application()->backend().name(),
                platform::main_screen().scale, get_home_path());
    std::fflush(stdout);
    return 0;
  }

  int32_t exitApplication() override {
    std::printf("lumbra-hd: quitting\n");
    std::fflush(stdout);
    return 0;
  }

  int32_t unInitApplication() override {
    eui_uninit_timer();
    uninit_resource_path();
    eui_thread_uninit();
    eui_mtree_alloctor_uninit();
    uninit_eui(instance_);
    instance_ = nullptr;
    vz_os_uninit();
    return 0;
  }

  void openUrl(const char *path, const char *filename) override {
    std::printf("lumbra-hd: asked to open %s (%s)\n", path, filename);
  }
  void didReceiveRemoteNotification(const char *payload) override {
    std::printf("lumbra-hd: notification %s\n", payload);
  }
  void regesterPushNotificationSuccess(const char *token) override { (void)token; }
  void regesterPushNotificationFailed(int32_t code) override { (void)code; }

 private:
  int32_t fail(const char *what, int32_t code = -1) {
    std::fprintf(stderr, "lumbra-hd: %s failed to start (%d)\n", what, code);
    return 1;
  }
  int32_t fail_with(const std::string &message) {
    std::fprintf(stderr, "lumbra-hd: %s\n", message.c_str());
    return 1;
  }

  eui_instance *instance_ = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
  platform::LaunchOptions options;
  std::string error;
  if (!platform::parse_launch_options(argc, argv, &options, &error)) {
    std::fprintf(stderr,
                 "lumbra-hd: %s\nusage: lumbra-hd [--headless] [--scale 1|2] "
                 "[--quit-after-launch] [file]\n",
                 error.c_str());
    return 2;
  }
  return platform::application_main(options,
                                    [] { return std::make_unique<LumbraShellDelegate>(); });
}
