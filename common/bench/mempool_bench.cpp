// The pool and slabs against glibc malloc/free, and MAP against std::map, in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "common/list.h"
#include "common/map.h"
#include "common/mempool_old.h"
#include "common/qv_os.h"

namespace {

// All blocks of a batch are held at once, so an allocator can't serve the loop by handing the same
// block out again and again.
constexpr int kBatch = 256;
// Indexed by i % kSizeCount, so a batch of 256 takes each of the eight sizes 32 times, interleaved
// rather than in runs.
constexpr size_t kSizes[] = {16, 24, 40, 64, 100, 200, 512, 1500};
constexpr size_t kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);

// A batch of small blocks of mixed sizes taken and returned; time per block (take + return).
void BM_QvMallocFree(benchmark::State &state) {
  void *blocks[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) qv_malloc(kSizes[i % kSizeCount], &blocks[i]);
    benchmark::DoNotOptimize(blocks);
    // Blocks go back in the order they were taken, not in reverse. The glibc loop does the same,
    // so both allocators see one pattern.
    for (int i = 0; i < kBatch; ++i) qv_free(blocks[i]);
  }
  // Counts blocks, not passes: each iteration adds 256 items, and an item covers one take and one
  // return.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QvMallocFree);

void BM_GlibcMallocFree(benchmark::State &state) {
  void *blocks[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = std::malloc(kSizes[i % kSizeCount]);
    // Lets the array escape, since a compiler may otherwise remove malloc and free pairs whose
    // blocks are never used.
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < kBatch; ++i) std::free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GlibcMallocFree);

// List nodes from a slab against the same-sized blocks from glibc.
void BM_SlabGetFree(benchmark::State &state) {
  SLAB *slab = nullptr;
  // The slab is created before the loop and destroyed after it, so only taking and returning slips
  // is timed. Each pass returns every slip it took before the next begins.
  mpool_create_slab(sizeof(LIST_NODE), 4096, nullptr, &slab);
  void *items[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) mpool_get_slip(slab, &items[i]);
    benchmark::DoNotOptimize(items);
    for (int i = 0; i < kBatch; ++i) mpool_free_slip(slab, items[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  mpool_destory_slab(slab);
}
BENCHMARK(BM_SlabGetFree);

void BM_GlibcNodeMallocFree(benchmark::State &state) {
  void *items[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) items[i] = std::malloc(sizeof(LIST_NODE));
    benchmark::DoNotOptimize(items);
    for (int i = 0; i < kBatch; ++i) std::free(items[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GlibcNodeMallocFree);

// The fixed seed gives MAP and std::map the same keys in the same order. The shift clears the top
// bit, so a 64-bit intptr_t never comes out negative.
std::vector<intptr_t> random_keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<intptr_t> keys(n);
  for (auto &k : keys) k = static_cast<intptr_t>(rng() >> 1);
  return keys;
}

// Carries the integer in the pointer value itself, so MAP needs no storage for keys or values.
// Such a pointer must never be dereferenced.
void *as_ptr(intptr_t v) {
  return reinterpret_cast<void *>(v);
}

// Builds a map of n random integer keys and clears it again; time per key.
void BM_MapInsert(benchmark::State &state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)));
  MAP map;
  map_init(&map, set_int_compare);
  for (auto _ : state) {
    for (intptr_t k : keys) {
      // The key doubles as the value, as in the std::map version.
      PAIR pair{as_ptr(k), as_ptr(k)};
      map_insert_node(&map, &pair);
    }
    // Clearing is inside the timed loop, so the time per key covers both adding and removing it.
    // It also empties the map for the next pass, which inserts the same keys.
    map_clear(&map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert)->Arg(1000)->Arg(100000);

void BM_StdMapInsert(benchmark::State &state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)));
  std::map<intptr_t, intptr_t> map;
  for (auto _ : state) {
    for (intptr_t k : keys) map.emplace(k, k);
    map.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdMapInsert)->Arg(1000)->Arg(100000);

// Looks up every key of a map of n keys, in a shuffled order; time per lookup.
void BM_MapFind(benchmark::State &state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)));
  MAP map;
  map_init(&map, set_int_compare);
  for (intptr_t k : keys) {
    PAIR pair{as_ptr(k), as_ptr(k)};
    map_insert_node(&map, &pair);
  }
  // Lookups in insertion order could follow the order in which nodes were allocated and so favour
  // the cache. BM_StdMapFind shuffles with the same seed, so both maps are searched in the same
  // order.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  for (auto _ : state) {
    for (intptr_t k : keys) {
      void *value = nullptr;
      map_find_node(&map, as_ptr(k), &value);
      // Keeps the lookup from being discarded as unused.
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  map_clear(&map);
}
BENCHMARK(BM_MapFind)->Arg(1000)->Arg(100000);

void BM_StdMapFind(benchmark::State &state) {
  auto keys = random_keys(static_cast<size_t>(state.range(0)));
  std::map<intptr_t, intptr_t> map;
  for (intptr_t k : keys) map.emplace(k, k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  for (auto _ : state) {
    for (intptr_t k : keys) {
      auto it = map.find(k);
      benchmark::DoNotOptimize(it);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdMapFind)->Arg(1000)->Arg(100000);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that vz_os_init runs before any benchmark uses the
// pool and vz_os_uninit runs after the last one. Initialize removes the flags it knows from argv;
// anything left over is reported and ends the program with 1.
int main(int argc, char **argv) {
  if (vz_os_init() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vz_os_uninit();
  return 0;
}
