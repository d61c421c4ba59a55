// Parses arbitrary bytes as the head of a RealMedia film: every read must stay within the head
// and every index range within the file.
#include "index_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  index_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return index_fuzz_one(data, size, IP_KIND_RM);
}
