// The streaming buffer pool: a bump-pointer region and one free list per buffer length.
#include "vod_data_manager/vdm_data_buffer.h"

#include <vector>

#include "common/mempool_old.h"
#include "common/range.h"
#include "data_manager/dm_errcode.h"
#include "interface/qv_mem.h"

namespace {

// Keeps streaming buffers in one region cut by a bump pointer, with freed buffers chained by size
// class for reuse. Region holds the memory and the size settings, which outlive a module stop;
// Pool holds the free lists, the count and copies of those settings, refreshed at each reset. A
// get needs the free-list table from vdm_data_buffer_init and, when its list is empty, the region
// from vdm_vod_malloc_vod_buffer. Reads on a file thread are counted per region, so a stop parks a
// region still being filled in g_retired until its last read is home.
struct Region {
  char *base = nullptr;
  char *bump = nullptr;
  uint32_t units = VDM_DEFAULT_BUFFER_UNITS;
  uint64_t hand_out_limit = 10485760;
  uint64_t keep_limit = 10485760;
  uint32_t reads_out = 0;  // buffers lent to reads on a file thread
};

// A region given up while reads on a file thread still filled buffers of it.
struct RetiredRegion {
  char *base;
  // Kept here because the buffer size may be changed once the region is given up.
  uint64_t bytes;
  uint32_t reads_out;
};

struct Pool {
  void **free_lists = nullptr;  // index n - 1, n from 1 to 10 units
  // A free leaves this as it is, so the limit bounds the bytes cut from the region and not the
  // buffers in use.
  uint64_t handed_out = 0;
  uint64_t hand_out_limit = 0;
  uint64_t keep_limit = 0;
  uint32_t unit = DATA_UNIT_SIZE_DEFAULT;
};

Region g_region;
Pool g_pool;
std::vector<RetiredRegion> g_retired;

// The fallback keeps a zero unit out of the divisions in units_of and vdm_set_vod_buffer_size.
uint32_t unit_size() {
  uint32_t unit = get_data_unit_size();
  return unit != 0 ? unit : DATA_UNIT_SIZE_DEFAULT;
}

uint64_t region_bytes() {
  return static_cast<uint64_t>(g_region.units) * unit_size();
}

// Units for length bytes, 0 when outside 1..10.
uint32_t units_of(uint32_t length) {
  uint32_t unit = g_pool.unit;
  // With a unit of 16384, 20000 bytes give 36383 / 16384 = 2 units, and 163841 bytes give 11,
  // which is refused. The sum is 64 bits wide, so a length near 4 GiB cannot wrap to a small
  // class.
  uint64_t n = (static_cast<uint64_t>(length) + unit - 1) / unit;
  if (n < VDM_BUFFER_MIN_UNITS || n > VDM_BUFFER_MAX_UNITS) return 0;
  return static_cast<uint32_t>(n);
}

int32_t vdm_malloc(uint64_t bytes, char **out) {
  if (g_region.base == nullptr) return QV_ERR_OUT_OF_MEMORY;
  uint64_t used = static_cast<uint64_t>(g_region.bump - g_region.base);
  // Compared with the bytes left, so the bump pointer never passes the region's end.
  if (bytes > region_bytes() - used) return QV_ERR_OUT_OF_MEMORY;
  *out = g_region.bump;
  g_region.bump += bytes;
  return QV_SUCCESS;
}

}  // namespace

int32_t initialize_vdm_data_buffer_pool(void) {
  if (g_pool.free_lists != nullptr) {
    // The links of the chains lie inside the region's buffers, so clearing the heads forgets every
    // freed buffer at once.
    for (uint32_t i = 0; i < VDM_BUFFER_MAX_UNITS; ++i) g_pool.free_lists[i] = nullptr;
  }
  g_pool.handed_out = 0;
  g_pool.hand_out_limit = g_region.hand_out_limit;
  g_pool.keep_limit = g_region.keep_limit;
  g_pool.unit = unit_size();
  return QV_SUCCESS;
}

int32_t vdm_data_buffer_init(void) {
  if (g_pool.free_lists == nullptr) {
    void *mem = nullptr;
    int32_t ret = qv_malloc(sizeof(void *) * VDM_BUFFER_MAX_UNITS, &mem);
    if (ret != QV_SUCCESS) return ret;
    g_pool.free_lists = static_cast<void **>(mem);
  }
  return initialize_vdm_data_buffer_pool();
}

int32_t vdm_data_buffer_uninit(void) {
  qv_free(g_pool.free_lists);
  g_pool.free_lists = nullptr;
  g_pool.handed_out = 0;
  if (g_region.base != nullptr) {
    // A file thread may still read into the region: it goes back to the system once the last
    // such read has come home.
    if (g_region.reads_out != 0)
      g_retired.push_back(RetiredRegion{g_region.base, region_bytes(), g_region.reads_out});
    else
      qv_free_extent_mem_to_os(g_region.base, region_bytes());
  }
  g_region.base = g_region.bump = nullptr;
  // The count went with the retired record; a region taken later starts at zero and is not charged
  // for the old reads.
  g_region.reads_out = 0;
  return QV_SUCCESS;
}

int32_t vdm_set_vod_buffer_size(int32_t bytes) {
  // The region's bounds and the size given back to the system are computed from the units, so
  // these must not change while it exists.
  if (g_region.base != nullptr) return VDM_ERR_BUFFER_ALLOCED;
  if (bytes < VDM_MIN_BUFFER_BYTES) return VDM_ERR_BUFFER_SIZE_TOO_SMALL;
  uint32_t unit = unit_size();
  // Rounded down to whole units: with a unit of 16384, 3000000 bytes become 183 units, or 2998272
  // bytes.
  g_region.units = static_cast<uint32_t>(bytes) / unit;
  g_region.hand_out_limit = g_region.keep_limit = region_bytes();
  return QV_SUCCESS;
}

int32_t vdm_get_vod_buffer_size(uint32_t *bytes) {
  *bytes = static_cast<uint32_t>(region_bytes());
  return QV_SUCCESS;
}

uint32_t vdm_get_vod_buffer_units(void) {
  return g_region.units;
}

int32_t vdm_is_buffer_alloced(void) {
  return g_region.base != nullptr ? 1 : 0;
}

int32_t vdm_vod_malloc_vod_buffer(void) {
  if (g_region.base != nullptr) return VDM_ERR_BUFFER_ALLOCED;
  // Brings in limits set since the module started, and empties the lists before a new region is
  // cut.
  initialize_vdm_data_buffer_pool();
  void *mem = nullptr;
  int32_t ret = qv_get_extent_mem_from_os(static_cast<size_t>(region_bytes()), &mem);
  if (ret != QV_SUCCESS) return ret;
  g_region.base = g_region.bump = static_cast<char *>(mem);
  return QV_SUCCESS;
}

int32_t vdm_get_data_buffer(void *, char **buffer, uint32_t *length) {
  uint32_t n = units_of(*length);
  if (n == 0 || g_pool.free_lists == nullptr) return DM_ERR_BUFFER_CLASS;
  uint64_t bytes = static_cast<uint64_t>(n) * g_pool.unit;
  void *head = g_pool.free_lists[n - 1];
  if (head != nullptr) {
    // Pops the head: the first word of a free buffer holds the next one.
    g_pool.free_lists[n - 1] = *static_cast<void **>(head);
    *buffer = static_cast<char *>(head);
  } else {
    // Tests what is already out, without the buffer now asked for; vdm_malloc refuses what the
    // region cannot hold.
    if (g_pool.handed_out >= g_pool.hand_out_limit) return DM_ERR_BUFFER_POOL_FULL;
    char *mem = nullptr;
    int32_t ret = vdm_malloc(bytes, &mem);
    if (ret != QV_SUCCESS) return ret;
    g_pool.handed_out += bytes;
    *buffer = mem;
  }
  *length = static_cast<uint32_t>(bytes);
  return QV_SUCCESS;
}

// The length must round to the class the buffer was taken with; the length that
// vdm_get_data_buffer wrote back does.
int32_t vdm_free_data_buffer(void *, char **buffer, uint32_t length) {
  uint32_t n = units_of(length);
  if (n == 0 || g_pool.free_lists == nullptr) return DM_ERR_BUFFER_CLASS;
  if (*buffer == nullptr) return QV_SUCCESS;
  *static_cast<void **>(static_cast<void *>(*buffer)) = g_pool.free_lists[n - 1];
  g_pool.free_lists[n - 1] = *buffer;
  *buffer = nullptr;
  return QV_SUCCESS;
}

uint64_t vdm_data_buffer_handed_out(void) {
  return g_pool.handed_out;
}

void vdm_data_buffer_read_lent(void) {
  ++g_region.reads_out;
}

int32_t vdm_data_buffer_read_home(const char *buffer) {
  auto holds = [buffer](const char *base, uint64_t bytes) {
    return base != nullptr && buffer >= base && buffer < base + bytes;
  };
  // The address tells which region a buffer belongs to: a retired region stays allocated while
  // reads are out, so a newer one cannot overlap it.
  if (holds(g_region.base, region_bytes())) {
    if (g_region.reads_out != 0) --g_region.reads_out;
    return 1;
  }
  for (auto it = g_retired.begin(); it != g_retired.end(); ++it) {
    if (!holds(it->base, it->bytes)) continue;
    if (--it->reads_out == 0) {
      qv_free_extent_mem_to_os(it->base, it->bytes);
      g_retired.erase(it);
    }
    return 0;
  }
  return 0;
}

uint32_t vdm_data_buffer_reads_out(void) {
  return g_region.reads_out;
}

uint32_t vdm_data_buffer_retired_regions(void) {
  return static_cast<uint32_t>(g_retired.size());
}
