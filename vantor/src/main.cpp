// lumbra-hd: the video-on-demand client. The process enters the platform's application loop
// with the application delegate, which starts the client's services in their order, shows the
// loading screen and releases everything in the reverse order when it is released.
//
//   lumbra-hd [--headless] [--scale 1|2] [--quit-after-launch] [file]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app.h"
#include "graphic/text/freetype_service.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "interface/linux/video_gl.h"
#include "platform/application.h"
#include "platform/folders.h"
#include "platform/screen.h"
#include "video_lib.h"
#include "vzm/vz_task_manager.h"

namespace {

// The catalogue and service servers of this run: LUMBRA_CATALOGUE_SERVER (a configured server),
// else LUMBRA_FIXTURE_SERVER (the stand-in `make run` starts when none is configured); neither
// leaves the stored settings as they are. Set once the download manager started.
void set_servers_from_environment(void) {
  const char *base = std::getenv("LUMBRA_CATALOGUE_SERVER");
  if (base == nullptr || base[0] == '\0') base = std::getenv("LUMBRA_FIXTURE_SERVER");
  if (base == nullptr || base[0] == '\0') return;
  for (const char *key : {"server.catalogue", "server.service", "server.host_table"})
    vzm_settings_set_str_item(key, base);
}

// The stand-in's address lives only for its run: the settings forget it when the client quits.
void forget_fixture_servers(void) {
  const char *fixture = std::getenv("LUMBRA_FIXTURE_SERVER");
  const char *configured = std::getenv("LUMBRA_CATALOGUE_SERVER");
  if (fixture == nullptr || fixture[0] == '\0' || (configured != nullptr && configured[0] != '\0'))
    return;
  for (const char *key : {"server.catalogue", "server.service", "server.host_table"})
    vzm_settings_set_str_item(key, "");
}

// The client's delegate with the program's messages: why a start failed, and what started.
class LumbraHDProgram : public iLumbraHDAppDelegate {
 public:
  int32_t preparationInit() override {
    int32_t ret = iLumbraHDAppDelegate::preparationInit();
    // The start itself goes on without its folders; the program refuses to, naming the path.
    const char *folder_error = get_resource_path_error();
    if (ret == 0 && folder_error != nullptr && folder_error[0] != '\0') {
      std::fprintf(stderr, "lumbra-hd: %s\n", folder_error);
      return 1;
    }
    if (ret != 0) {
      const char *why = get_resource_path_error();
      std::fprintf(stderr, "lumbra-hd: %s\n",
                   why != nullptr && why[0] != '\0' ? why : "the framework failed to start");
      return 1;
    }
    // Without the default face every text would draw nothing.
    if (get_default_font_face() == nullptr) {
      std::string folders;
      for (const std::string &folder : platform::system_font_folders())
        folders += (folders.empty() ? "" : ":") + folder;
      std::fprintf(stderr,
                   "lumbra-hd: no font face \"%s\" (.ttf or .ttc) in the font folders %s; set "
                   "LUMBRA_FONT_DIRS to folders holding it\n",
                   platform::kDefaultFontFace, folders.c_str());
      return 1;
    }
    return 0;
  }

  int32_t initApplication() override {
    int32_t ret = iLumbraHDAppDelegate::initApplication();
    if (ret != 0) {
      std::fprintf(stderr, "lumbra-hd: the client failed to start (%d)\n", ret);
      return ret;
    }
    std::printf("lumbra-hd: launched (%s, scale %d, home %s)\n", application()->backend().name(),
                platform::main_screen().scale, get_home_path());
    std::fflush(stdout);
    return 0;
  }

  int32_t exitApplication() override {
    std::printf("lumbra-hd: quitting\n");
    std::fflush(stdout);
    forget_fixture_servers();
    return iLumbraHDAppDelegate::exitApplication();
  }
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
  // The LAN library's sweep range: LUMBRA_LAN_RANGE ("FIRST-LAST[:PORT-PORT]") when set (the
  // stand-in runs and the tests keep it on loopback), else the device's own subnet.
  const char *range = std::getenv("LUMBRA_LAN_RANGE");
  if (range != nullptr && range[0] != '\0') {
    uint32_t first = 0, last = 0, first_port = 0, last_port = 0;
    if (video_lib_parse_search_range(range, &first, &last, &first_port, &last_port) != 0) {
      std::fprintf(stderr,
                   "lumbra-hd: LUMBRA_LAN_RANGE \"%s\" is no range (FIRST-LAST or "
                   "FIRST-LAST:PORT-PORT, e.g. 127.0.0.2-127.0.0.254:1562-1564)\n",
                   range);
      return 2;
    }
    video_lib_set_search_target(first, last, first_port, last_port);
  }
  app_set_manager_started_hook(set_servers_from_environment);
  return platform::application_main(options, [] {
    // The video's GL context and shaders are made while the client starts, not at the first
    // play request.
    video_gl_prepare();
    return std::make_unique<LumbraHDProgram>();
  });
}
