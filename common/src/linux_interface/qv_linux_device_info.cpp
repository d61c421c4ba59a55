// Device facts on Linux: the host name, the model from /sys, the kernel from uname, the memory
// size, and the platform layer's 1024x768-point screen.
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "interface/qv_device.h"

namespace {

// Written once by load_facts and read without a lock afterwards, so nothing may change it later.
struct DeviceFacts {
  char device_name[QV_DEVICE_TEXT_SIZE] = {};
  char model[QV_DEVICE_TEXT_SIZE] = {};
  char hardware_version[QV_DEVICE_TEXT_SIZE] = {};
  char os_version[QV_DEVICE_TEXT_SIZE] = {};
  char machine[QV_DEVICE_TEXT_SIZE] = {};
  char kernel[QV_DEVICE_TEXT_SIZE] = {};
};

std::once_flag g_facts_once;
DeviceFacts g_facts;
std::atomic<int32_t> g_screen_scale{1};

// At most size - 1 bytes of src, terminated.
void copy_text(char *dest, size_t size, const char *src) {
  // size must be at least 1, because size - 1 would wrap around at 0. Longer text is cut without
  // an error.
  size_t n = strnlen(src, size - 1);
  memcpy(dest, src, n);
  dest[n] = '\0';
}

// The first line of a small file, without surrounding blanks; false when absent or empty.
bool read_first_line(const char *path, char *out, size_t size) {
  // The "e" opens the file close-on-exec.
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[QV_DEVICE_TEXT_SIZE] = {};
  bool ok = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  if (!ok) return false;
  // A device tree string ends with a zero byte instead of a newline; strlen stops there.
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' ||
                   line[n - 1] == '\t' || line[n - 1] == '\0'))
    line[--n] = '\0';
  const char *start = line;
  while (*start == ' ' || *start == '\t') ++start;
  // A line of blanks counts as absent and leaves out untouched, so load_facts moves on to its next
  // source.
  if (*start == '\0') return false;
  copy_text(out, size, start);
  return true;
}

// The order matters: machine is filled first because it is the last resort for model, and model
// must be final before hardware_version is built from it.
void load_facts() {
  struct utsname un;
  bool have_uname = uname(&un) == 0;
  copy_text(g_facts.machine, sizeof(g_facts.machine),
            have_uname && un.machine[0] != '\0' ? un.machine : "unknown machine");
  copy_text(g_facts.os_version, sizeof(g_facts.os_version), have_uname ? un.release : "unknown");
  copy_text(g_facts.kernel, sizeof(g_facts.kernel), have_uname ? un.sysname : "");

  char host[256] = {};
  // The last byte of host stays zero, so even a name that was cut is terminated.
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
    copy_text(host, sizeof(host), "localhost");
  copy_text(g_facts.device_name, sizeof(g_facts.device_name), host);

  // DMI names the product on PCs, and the device tree names the board on many ARM systems.
  if (!read_first_line("/sys/class/dmi/id/product_name", g_facts.model, sizeof(g_facts.model)) &&
      !read_first_line("/sys/firmware/devicetree/base/model", g_facts.model,
                       sizeof(g_facts.model))) {
    copy_text(g_facts.model, sizeof(g_facts.model), g_facts.machine);
  }

  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // Widened before multiplying, since the product can overflow a 32-bit long. A failed sysconf
  // gives a size of 0 and so the suffix 1.
  uint64_t memory = pages > 0 && page_size > 0
                        ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                        : 0;
  // The precision leaves room for the digit and the terminator, so a long model name is cut before
  // the suffix is. A model "Board" with 8 GB becomes "Board2".
  snprintf(g_facts.hardware_version, sizeof(g_facts.hardware_version), "%.*s%d",
           static_cast<int>(sizeof(g_facts.model) - 2), g_facts.model,
           memory > 300000000ull ? 2 : 1);
}

const DeviceFacts &facts() {
  // Concurrent first callers wait here until load_facts has finished, so none sees half-filled
  // facts.
  std::call_once(g_facts_once, load_facts);
  return g_facts;
}

int32_t copy_out(char *out, int32_t size, const char *text) {
  if (out == nullptr || size <= 0) return QV_ERR_INVALID_ARGUMENT;
  copy_text(out, static_cast<size_t>(size), text);
  return QV_SUCCESS;
}

}  // namespace

int32_t qv_get_device_name(char *out, int32_t size) {
  return copy_out(out, size, facts().device_name);
}

int32_t qv_get_hardware_version(char *out, int32_t size) {
  return copy_out(out, size, facts().hardware_version);
}

int32_t qv_get_os(char *out, int32_t size) {
  // Demands room for a full QV_DEVICE_TEXT_SIZE even if the text is shorter, and reports -1 rather
  // than QV_ERR_INVALID_ARGUMENT. The joined text is cut if it exceeds size.
  if (out == nullptr || size < QV_DEVICE_TEXT_SIZE) return -1;
  snprintf(out, static_cast<size_t>(size), "%s_%s", facts().model, facts().os_version);
  return QV_SUCCESS;
}

const char *get_machine_name(void) {
  // Points into g_facts, so it stays valid for the life of the process and must not be freed.
  return facts().machine;
}

int32_t qv_hardware_type_of(const char *machine) {
  if (machine == nullptr) return 0;
  static const struct {
    const char *id;
    int32_t code;
  } kModels[] = {{"iPhone1,1", 4},  {"iPhone1,2", 7}, {"iPhone2,1", 9}, {"iPhone3,1", 10},
                 {"iPhone4,1", 12}, {"iPod1,1", 5},   {"iPod2,1", 6},   {"iPod3,1", 8},
                 {"iPod4,1", 11},   {"iPad1,1", 2},   {"i386", 1},      {"x86_64", 1}};
  // Exact names are tried before the prefix below: "x86_64" gives 1, "iPad3,1" gives 3 through the
  // prefix, and "iPad2,1" gives 0.
  for (const auto &m : kModels) {
    if (strcmp(machine, m.id) == 0) return m.code;
  }
  if (strncmp(machine, "iPad3", 5) == 0) return 3;
  return 0;
}

int32_t get_ios_hardware_type(void) {
  return qv_hardware_type_of(get_machine_name());
}

int32_t qv_get_screen_size(int32_t *width, int32_t *height) {
  if (width == nullptr || height == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Read once so that width and height use the same scale; scale 2 gives 2048x1536.
  int32_t scale = g_screen_scale.load(std::memory_order_acquire);
  *width = 1024 * scale;
  *height = 768 * scale;
  return QV_SUCCESS;
}

void qv_set_screen_scale(int32_t scale) {
  // Values other than 2 are stored as 1, so a scale of 3 or 0 leaves the screen at 1024x768.
  g_screen_scale.store(scale == 2 ? 2 : 1, std::memory_order_release);
}

int32_t qv_is_ipad3(void) {
  const DeviceFacts &f = facts();
  // Both tests must hold. uname reports "Linux" as the kernel name on Linux, which gives 0 there
  // whatever the release.
  return strcasecmp(f.kernel, "Darwin") == 0 && strncmp(f.os_version, "10.3", 4) == 0 ? 1 : 0;
}
