/*
 * Gathers the machine's facts from the kernel, the host name and the firmware's product name on
 * first use, and keeps them until the process ends. A text that cannot be read gets a substitute;
 * unknown memory stays 0.
 */
#include "platform/device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace platform {
namespace {

std::string first_line(const char *path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  // A line of blanks alone ends up empty, which makes read_facts use the machine type instead.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
    line.pop_back();
  return line;
}

DeviceFacts read_facts() {
  DeviceFacts facts;
  struct utsname un;
  bool have_uname = uname(&un) == 0;
  facts.system_name = have_uname ? un.sysname : "Linux";
  facts.system_version = have_uname ? un.release : "0";
  // Zeroed and passed one byte short, so a cut-off name still ends in a null.
  char host[256] = {};
  facts.name = gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0' ? host : "localhost";
  facts.model = first_line("/sys/devices/virtual/dmi/id/product_name");
  if (facts.model.empty()) facts.model = have_uname ? un.machine : "unknown";
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) facts.physical_memory = uint64_t(pages) * uint64_t(page_size);
  return facts;
}

}  // namespace

const DeviceFacts &device_facts() {
  static const DeviceFacts facts = read_facts();
  return facts;
}

Orientation device_orientation() {
  return Orientation::kLandscapeLeft;
}

}  // namespace platform
