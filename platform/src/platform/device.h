// Facts about the machine, as the tablet OS's device object gave them: the device's name (the
// host name), its model, the system's name and version (the kernel release), physical memory,
// and the orientation (a desktop window is always landscape). Read once; any thread.
#pragma once
#include <cstdint>
#include <string>

#include "platform/view.h"

namespace platform {

struct DeviceFacts {
  std::string name;              // host name
  std::string model;             // DMI product name, else the machine type
  std::string system_name;       // "Linux"
  std::string system_version;    // kernel release, e.g. "6.1.0-18-amd64"
  uint64_t physical_memory = 0;  // bytes
};

const DeviceFacts &device_facts();
Orientation device_orientation();

}  // namespace platform
