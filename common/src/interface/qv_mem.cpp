// Operating-system memory: anonymous mappings for the pool, the C heap for everything else.
#include "interface/qv_mem.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

int32_t qv_get_mem_from_os(size_t size, void **mem) {
  *mem = nullptr;
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Some failures could leave errno at 0, which is taken here as success, so the fallback keeps a
  // failed map from being reported as QV_SUCCESS.
  if (p == MAP_FAILED) return errno != 0 ? errno : QV_ERR_OUT_OF_MEMORY;
  if (p == nullptr) return QV_ERR_OUT_OF_MEMORY;
  *mem = p;
  return QV_SUCCESS;
}

int32_t qv_free_mem_to_os(void *mem, size_t size) {
  if (munmap(mem, size) != 0) return errno;
  return QV_SUCCESS;
}

int32_t qv_get_extent_mem_from_os(size_t size, void **mem) {
  *mem = std::malloc(size);
  return *mem == nullptr ? QV_ERR_OUT_OF_MEMORY : QV_SUCCESS;
}

int32_t qv_free_extent_mem_to_os(void *mem, size_t /*size*/) {
  std::free(mem);
  return QV_SUCCESS;
}

void qv_advise_large_block(void *mem, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Any range of 4 MiB or more holds at least one whole aligned 2 MiB page, wherever it starts.
  if (mem == nullptr || size < 2 * kHuge) return;
  // Start rounds up and end rounds down, so neighbouring memory is never advised. A 4 MiB block at
  // 0x300000 gives 0x400000 to 0x600000, one huge page.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(mem) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(mem) + size) & ~(kHuge - 1);
#ifdef MADV_HUGEPAGE
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#endif
}
