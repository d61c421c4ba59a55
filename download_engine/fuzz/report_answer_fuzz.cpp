// The reporter's answer reader for each of its three devices on any bytes (decrypted first for
// the server and statistics hubs).
#include <vector>

#include "reporter/reporter_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > REPORTER_MAX_ANSWER) return 0;
  std::vector<char> message(data + 1, data + size);
  int32_t interval = 0;
  rp_read_answer(1 + data[0] % 3, message.data(), static_cast<uint32_t>(message.size()), &interval);
  return 0;
}
