// lumbra-hd: the video-on-demand client. Brings up what is built so far and shuts it down.
#include <cstdio>
#include <cstring>

#include "common/qv_os.h"

int main(int argc, char **argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  }
  (void)headless;

  int32_t ret = vz_os_init();
  if (ret != 0) {
    std::fprintf(stderr, "lumbra-hd: base library failed to start (%d)\n", ret);
    return 1;
  }
  std::printf("lumbra-hd: base library started (memory pool, container slabs)\n");
  vz_os_uninit();
  std::printf("lumbra-hd: base library stopped\n");
  return 0;
}
