// Range-list operations on lists of 10^5 ranges beside the same operations on an interval set
// kept in a std::map (start -> end), the C++ library's usual answer.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "common/range.h"
#include "common/settings.h"

namespace {

// Large enough to make search cost matter, yet the positions stay small: at most 16 units per
// range, so under 1.6 million in all.
constexpr uint32_t kRanges = 100000;

// Ranges of 1 to 8 units separated by gaps of 1 to 8 units; `seed` varies the pattern so that
// two sets overlap partly.
std::vector<RANGE> pattern(uint32_t seed) {
  std::vector<RANGE> out;
  uint32_t x = seed, at = 0;
  for (uint32_t i = 0; i < kRanges; i++) {
    x = x * 1103515245u + 12345u;
    // Length and gap come from different bits of one draw. With seed 1 the first x is 0x41C67EA6,
    // giving length 7 and gap 2, so the first range is {0, 7} and the second starts at 9. A gap is
    // never 0, so neighbours never touch and all ranges stay separate when added.
    uint32_t len = 1 + (x >> 16) % 8, gap = 1 + (x >> 24) % 8;
    out.push_back(RANGE{at, len});
    at += len + gap;
  }
  return out;
}

// The reference: disjoint, merged intervals in a std::map.
class IntervalMap {
 public:
  // Intervals are half-open, [s, e), and touching ones merge. If the interval starting at or
  // before s reaches s, the new one takes over its start; the loop then absorbs each interval that
  // starts no later than e. Adding [7, 9) to [0, 7) erases the old entry and stores [0, 9).
  void add(uint32_t s, uint32_t e) {
    auto it = m_.upper_bound(s);
    if (it != m_.begin() && std::prev(it)->second >= s) {
      --it;
      s = it->first;
    }
    while (it != m_.end() && it->first <= e) {
      if (it->second > e) e = it->second;
      it = m_.erase(it);
    }
    m_.emplace_hint(it, s, e);
  }
  // The comparisons are strict, since an interval that only touches [s, e) loses nothing. Removing
  // [3, 5) from [0, 10) leaves [0, 3) and [5, 10).
  void remove(uint32_t s, uint32_t e) {
    auto it = m_.upper_bound(s);
    if (it != m_.begin() && std::prev(it)->second > s) --it;
    while (it != m_.end() && it->first < e) {
      uint32_t a = it->first, b = it->second;
      // The erase has to come first: the left piece reuses the key a, and emplace_hint inserts
      // nothing while that key exists.
      it = m_.erase(it);
      if (a < s) m_.emplace_hint(it, a, s);
      if (b > e) {
        m_.emplace_hint(it, e, b);
        // This interval reached past e, so all later ones start beyond e too.
        break;
      }
    }
  }
  // Walks both maps once, side by side. [0, 7) and [5, 12) yield [5, 7); then the interval that
  // ends first is passed over, as it can't meet anything later in the other map. Pieces appear in
  // rising order, so the end hint makes each insertion constant time on average.
  void intersect(const IntervalMap &other) {
    std::map<uint32_t, uint32_t> out;
    auto a = m_.begin();
    auto b = other.m_.begin();
    while (a != m_.end() && b != other.m_.end()) {
      uint32_t s = std::max(a->first, b->first), e = std::min(a->second, b->second);
      if (s < e) out.emplace_hint(out.end(), s, e);
      if (a->second <= b->second) {
        ++a;
      } else {
        ++b;
      }
    }
    m_.swap(out);
  }
  size_t size() const { return m_.size(); }
  const std::map<uint32_t, uint32_t> &map() const { return m_; }

 private:
  std::map<uint32_t, uint32_t> m_;
};

// Scopes the setup to one benchmark run, with teardown in reverse order. Declare it before any
// range list so that it is destroyed last.
struct Module {
  Module() {
    settings_initialize();
    init_range_module();
  }
  ~Module() {
    uninit_range_module();
    settings_uninitialize();
  }
};

// Starts with range_list_init, not range_list_clear, so pass a list that holds no ranges. Each
// call hands back a node that is given to the next call as its hint, which suits input in rising
// order; the first call has none.
void fill(RANGE_LIST *l, const std::vector<RANGE> &rs) {
  range_list_init(l);
  RANGE_LIST_NODE *hint = nullptr;
  for (const RANGE &r : rs) range_list_add_range(l, &r, hint, &hint);
}

void fill(IntervalMap *m, const std::vector<RANGE> &rs) {
  // Turns start and count into start and exclusive end: {9, 3} becomes [9, 12).
  for (const RANGE &r : rs) m->add(r.index, r.index + r.num);
}

// The values are the benchmark arguments, so they also appear in the reported names.
enum Op { kUnion, kDifference, kIntersection };

void BM_RangeList(benchmark::State &state) {
  Module module;
  const Op op = Op(state.range(0));
  const std::vector<RANGE> a = pattern(1), b = pattern(2);
  RANGE_LIST base, other, work;
  fill(&base, a);
  fill(&other, b);
  range_list_init(&work);
  for (auto _ : state) {
    state.PauseTiming();
    // The operation changes work, so it is restored from base on every pass with the clock
    // stopped.
    range_list_cp_range_list(&base, &work);
    state.ResumeTiming();
    switch (op) {
      case kUnion:
        range_list_add_range_list(&work, &other);
        break;
      case kDifference:
        range_list_delete_range_list(&work, &other);
        break;
      case kIntersection:
        range_list_adjust(&work, &other);
        break;
    }
    benchmark::DoNotOptimize(work.node_num);
  }
  // The lists are emptied here, while the module set up at the top is still alive.
  range_list_clear(&work);
  range_list_clear(&other);
  range_list_clear(&base);
}

void BM_StdMap(benchmark::State &state) {
  const Op op = Op(state.range(0));
  const std::vector<RANGE> a = pattern(1), b = pattern(2);
  IntervalMap base, other;
  fill(&base, a);
  fill(&other, b);
  for (auto _ : state) {
    state.PauseTiming();
    IntervalMap work = base;
    state.ResumeTiming();
    switch (op) {
      case kUnion:
        for (auto [s, e] : other.map()) work.add(s, e);
        break;
      case kDifference:
        for (auto [s, e] : other.map()) work.remove(s, e);
        break;
      case kIntersection:
        work.intersect(other);
        break;
    }
    benchmark::DoNotOptimize(work.size());
  }
}

// Building a list of 10^5 ranges in increasing order (the data side's usual pattern).
void BM_RangeList_Build(benchmark::State &state) {
  Module module;
  const std::vector<RANGE> a = pattern(1);
  RANGE_LIST l;
  range_list_init(&l);
  for (auto _ : state) {
    fill(&l, a);
    benchmark::DoNotOptimize(l.node_num);
    state.PauseTiming();
    // Empties the list outside the timing, which also meets the need of the next fill for a list
    // without ranges.
    range_list_clear(&l);
    state.ResumeTiming();
  }
}

void BM_StdMap_Build(benchmark::State &state) {
  const std::vector<RANGE> a = pattern(1);
  for (auto _ : state) {
    IntervalMap m;
    fill(&m, a);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    // Frees the nodes while the clock is stopped; otherwise the destructor would do it in timed
    // code at the end of the pass.
    m = IntervalMap();
    state.ResumeTiming();
  }
}

// 0 union, 1 difference, 2 intersection, each of two sets of 10^5 ranges.
BENCHMARK(BM_RangeList)
    ->Arg(kUnion)
    ->Arg(kDifference)
    ->Arg(kIntersection)
    ->Unit(benchmark::kMicrosecond);
// Takes the same arguments as BM_RangeList, so results with equal numbers form a pair.
BENCHMARK(BM_StdMap)
    ->Arg(kUnion)
    ->Arg(kDifference)
    ->Arg(kIntersection)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeList_Build)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdMap_Build)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
