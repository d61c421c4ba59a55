// Loads arbitrary bytes as the task store: the first 80 bytes are its header (version, counter,
// running ids, order count), the rest is its record area; then reads every part of every loaded
// task. The load must end with a list or a recovery, never read beyond a record's 8,331 bytes.
// When bit 0 of the first byte (in the header's unused first word) is set, the whole image is
// also the store's ".bak" and the store is that image cut inside its record area, at the share of
// it that the second byte gives: a cut store beside its backup.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qv_os.h"
#include "vzm/download_manager/task_store.h"

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vz_os_init();
  char dir[] = "/tmp/task_store_fuzz_XXXXXX";
  g_dir = mkdtemp(dir);
  // The folder goes with what the last input left in it when the run ends (through exit()).
  atexit([] {
    nftw(
        g_dir.c_str(),
        [](const char *path, const struct stat *, int, FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string file(DT_STORE_RECORD_AREA, '\0');
  size_t head = size < 80 ? size : 80;
  file.replace(0, head, reinterpret_cast<const char *>(data), head);
  if (size > 80) file.append(reinterpret_cast<const char *>(data) + 80, size - 80);
  std::string path = g_dir + "/" DT_STORE_FILE_NAME;
  for (const char *suffix : {"", ".bak", ".old", ".tmp"}) remove((path + suffix).c_str());
  auto write = [](const std::string &to, const std::string &bytes) {
    FILE *f = fopen(to.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  };
  if (size >= 2 && (data[0] & 1) != 0) {
    write(path + ".bak", file);
    file.resize(DT_STORE_RECORD_AREA + (file.size() - DT_STORE_RECORD_AREA) * data[1] / 256);
  }
  write(path, file);
  dt_task_store_init(g_dir.c_str(), nullptr);
  DT_LOAD_RESULT result;
  if (dt_load_task_file(1, &result) == 0) {
    for (const DT_LOADED_TASK &l : result.tasks) {
      task_info head_copy = l.head;
      task t{};
      t._head = &head_copy;
      t._store_offset = l.offset;
      dt_get_task_file_path_from_file(&t);
      dt_get_task_file_name_from_file(&t);
      dt_get_task_url_from_file(&t);
      dt_get_task_ref_url_from_file(&t);
      dt_get_task_qcid_from_file(&t);
      dt_get_task_seed_file_from_file(&t);
      char user[8192];
      uint32_t length = sizeof user;
      dt_get_p2sp_task_user_data_from_file(&t, user, &length);
      uint16_t *index = dt_get_task_bt_need_dl_file_index_array(&t);
      dt_release_task_bt_need_dl_file_index_array(index);
      dt_get_task_bt_sub_file_from_file(&t, 0);
    }
  }
  dt_task_store_uninit();
  return 0;
}
