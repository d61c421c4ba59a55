// The dispatcher downloading whole files from many kit sources through a real connect manager,
// data manager and data file on the frame, on the injected clock and a fixed random seed.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "dispatcher_fixture.h"

namespace dmtest {
namespace {
namespace dispatcher_sim_test {

using pipekit::Script;

// Pseudo-random bytes of a seed (splitmix64: a 160 MiB file in a fraction of a second, where the
// Mersenne twister of an unoptimised build takes seconds).
std::string random_bytes(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t state = seed;
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t v = (state += 0x9E3779B97F4A7C15ull);
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    v ^= v >> 31;
    memcpy(&out[i], &v, size - i < 8 ? size - i : 8);
  }
  return out;
}

// Units of the simulated files; LUMBRA_SIM_UNITS makes them smaller for a quick local run.
uint64_t sim_units() {
  const char *env = getenv("LUMBRA_SIM_UNITS");
  return env != nullptr ? strtoull(env, nullptr, 10) : 10000;
}

struct SimCase {
  uint32_t seed;
  bool partial_unit;  // the file ends with a partial unit
};

class DispatcherSimTest : public DispatcherTest, public ::testing::WithParamInterface<SimCase> {
 protected:
  // Fast and slow servers with and without in-place change, one without ranges, a peer holding
  // the first part, one that fails mid-range, one that stalls, one that corrupts a unit.
  void sources(uint64_t units) {
    Script fast;
    fast.speed = 2u << 20;
    script("http://127.0.0.1/film.bin", fast);
    Script queued = fast;
    queued.speed = 1u << 20;
    queued.change_in_place = false;
    script("http://127.0.0.2/film.bin", queued);
    Script ftp;
    ftp.speed = 1u << 20;
    script("ftp://127.0.0.3/film.bin", ftp);
    Script norange;
    norange.speed = 512u << 10;
    norange.support_range = false;
    script("http://127.0.0.4/film.bin", norange);
    Script failing = fast;
    failing.fail_after_units = 150;
    failing.fail_code = 9230;
    script("http://127.0.0.5/film.bin", failing);
    Script stall = fast;
    stall.stall_after_units = 40;
    script("http://127.0.0.6/film.bin", stall);
    Script holder;
    holder.speed = 1u << 20;
    holder.can_download = {RANGE{0, static_cast<uint32_t>(units * 6 / 10)}};
    script("PEER000000000001", holder);
    Script corrupt;
    corrupt.speed = 1u << 20;
    corrupt.can_download = {RANGE{static_cast<uint32_t>(units / 2), 64}};
    corrupt.corrupt_units = {corrupt_unit(units)};
    corrupt.corrupt_times = 1;
    script("PEER000000000002", corrupt);
  }
  // The source of a case, made once for both of its runs.
  static std::string source_of(const SimCase &c) {
    return random_bytes(sim_units() * kUnit + (c.partial_unit ? 5000 : 0), c.seed);
  }
  // One whole download of source_; returns the trace of hand-outs.
  std::vector<std::string> once(const SimCase &c, const char *folder) {
    uint64_t units = sim_units();
    // Both runs start well past the clock's first minutes, where "never" and "long ago" differ.
    advance(600000);
    make(source_, true, folder);
    sources(units);
    qv_srand(c.seed);
    add_all();
    start();
    uint32_t most_passes = 0;
    int32_t status =
        run(20000, [&](int) { most_passes = std::max(most_passes, t_.ds._last_end_game_passes); });
    EXPECT_EQ(status, DM_STATUS_SUCCESS);
    EXPECT_TRUE(file_equals(path_ + "film.bin", source_)) << "the file differs from its source";
    on_frame([&] {
      // The failed pipe's range went to others; the corrupt unit's block was fetched again from
      // a source that did not deliver it, and the end game kept to two passes a cycle.
      EXPECT_TRUE(kit_->called("fail 9230"));
      EXPECT_TRUE(kit_->called("corrupt " + std::to_string(corrupt_unit(units))));
      EXPECT_TRUE(refetched_elsewhere(corrupt_unit(units), "PEER000000000002"));
      EXPECT_LE(most_passes, 2u);
      if (HasFailure()) {
        RANGE_LIST left;
        range_list_init(&left);
        dm_get_uncomplete_range(&h_.dm, &left);
        for (RANGE_LIST_NODE *n = left.head; n != nullptr; n = n->next)
          printf("needed %u+%u\n", n->range.index, n->range.num);
        range_list_clear(&left);
        for (auto &p : kit_->pipes()) {
          RANGE dl{0, 0}, un{0, 0};
          dp_get_download_range(&p->head, &dl);
          dp_get_uncomplete_ranges_head_range(&p->head, &un);
          printf("pipe %u#%d state %u closed %d dl %u+%u un %u+%u speed %u\n", p->head._kind, p->id,
                 p->head._state, p->closed, dl.index, dl.num, un.index, un.num, p->head._speed);
        }
        int shown = 0;
        for (auto &l : kit_->calls())
          if (l.find(" 5024 ") != std::string::npos || l.find(" 5025 ") != std::string::npos)
            if (shown++ < 30) printf("call %s\n", l.c_str());
        size_t from = t_.trace.size() > 40 ? t_.trace.size() - 40 : 0;
        for (size_t i = from; i < t_.trace.size(); ++i) printf("trace %s\n", t_.trace[i].c_str());
      }
    });
    return t_.trace;
  }
  static uint32_t corrupt_unit(uint64_t units) { return static_cast<uint32_t>(units / 2 + 40); }

  // After the unit was delivered corrupt, it was taken again only from pipes of other sources.
  bool refetched_elsewhere(uint32_t unit, const std::string &corrupter) {
    std::set<std::string> theirs;
    for (auto &p : kit_->pipes())
      if (cmtest::World::get().names[&p->res->head] == corrupter)
        theirs.insert(std::to_string(p->head._kind) + "#" + std::to_string(p->id));
    const std::string corrupt = "corrupt " + std::to_string(unit) + " ";
    const std::string put = "put " + std::to_string(unit) + " 0 ";
    int puts_after = -1;  // the first put after the corruption is the corrupt unit itself
    bool elsewhere = false;
    for (const std::string &call : kit_->calls()) {
      if (call.rfind(corrupt, 0) == 0) {
        puts_after = 0;
      } else if (puts_after >= 0 && call.rfind(put, 0) == 0 && puts_after++ > 0) {
        if (theirs.count(call.substr(put.size())) != 0) return false;
        elsewhere = true;
      }
    }
    return elsewhere;
  }

  void add_all() {
    for (const char *u :
         {"http://127.0.0.1/film.bin", "http://127.0.0.2/film.bin", "ftp://127.0.0.3/film.bin",
          "http://127.0.0.4/film.bin", "http://127.0.0.5/film.bin", "http://127.0.0.6/film.bin"})
      add_server(u);
    add_peer("PEER000000000001", 0x0100000A);
    add_peer("PEER000000000002", 0x0200000A);
  }
};

TEST_P(DispatcherSimTest, DownloadsByteIdenticalWithTheSameTraceTwice) {
  const SimCase &c = GetParam();
  source_ = source_of(c);
  std::vector<std::string> first = once(c, "one");
  ASSERT_FALSE(HasFailure());
  finish();
  std::vector<std::string> second = once(c, "two");
  size_t at = 0;
  while (at < first.size() && at < second.size() && first[at] == second[at]) ++at;
  EXPECT_GT(first.size(), 20u);
  EXPECT_TRUE(first == second) << "the same script gave other hand-outs from hand-out " << at
                               << " of " << first.size() << " and " << second.size() << ": "
                               << (at < first.size() ? first[at] : "(end)") << " against "
                               << (at < second.size() ? second[at] : "(end)");
}

INSTANTIATE_TEST_SUITE_P(Seeds, DispatcherSimTest,
                         ::testing::Values(SimCase{1, false}, SimCase{2, true}, SimCase{77, true}));

}  // namespace dispatcher_sim_test
}  // namespace
}  // namespace dmtest
