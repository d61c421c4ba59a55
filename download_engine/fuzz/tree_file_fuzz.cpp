// Opens arbitrary bytes as a tree file (version 2, or version 1 when the input says so, which is
// converted first) and walks the loaded tree: children, data and names of every node. The load
// must end with a tree (repaired, recovered or new), never follow a link into a missing node or
// allocate beyond the file.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/qv_os.h"
#include "vzm/tree_manager/tree_manager.h"

namespace {
std::string g_dir;

void walk(uint32_t t, uint32_t id, int depth) {
  if (depth > 64) return;
  char buffer[4096];
  uint32_t length = sizeof buffer;
  trm_get_data_impl(t, id, buffer, &length);
  char name[512];
  trm_get_name_impl(t, id, name);
  std::vector<uint32_t> ids(256);
  uint32_t count = 256;
  if (trm_get_children_impl(t, id, ids.data(), &count) != 0) return;
  for (uint32_t i = 0; i < count; ++i) walk(t, ids[i], depth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vz_os_init();
  char dir[] = "/tmp/tree_file_fuzz_XXXXXX";
  g_dir = mkdtemp(dir);
  // The folder goes with what the last input left in it when the run ends (through exit()).
  atexit([] {
    nftw(
        g_dir.c_str(),
        [](const char *path, const struct stat *, int, FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  });
  init_tree_manager_module();
  trm_set_system_folder(g_dir.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = g_dir + "/t.dat";
  for (const char *suffix : {"", ".bak", ".old", ".tmp", ".cur"}) remove((path + suffix).c_str());
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
  uint32_t t = 0;
  if (trm_open_tree_impl("t.dat", 1, &t) == 0) {
    walk(t, t, 0);
    trm_close_tree_by_id(t);
  }
  return 0;
}
