// The dispatcher's rules one scripted situation at a time: kit sources through a real connect
// manager and data manager, cycles run by hand on the injected clock.
#include <functional>

#include "data_manager/correct_manager.h"
#include "dispatcher_fixture.h"

namespace dmtest {
namespace {
namespace dispatcher_cases_test {

using pipekit::Script;

struct Source {
  std::string name;  // URL, or a peer id of 16 characters
  Script script;
  bool origin = false;
};

class DispatcherCaseTest;

struct DsCase {
  const char *name;
  uint64_t size;
  bool with_size;
  bool vod;
  std::vector<Source> sources;
  // Runs after the sources are added: cycles, clock steps and checks.
  std::function<void(DispatcherCaseTest *)> play;
};

class DispatcherCaseTest : public DispatcherTest, public ::testing::WithParamInterface<DsCase> {
 public:
  void cycle() {
    on_frame([&] { ds_do_dispatch(&t_.ds); });
  }
  void step(uint32_t ms) {
    for (uint32_t done = 0; done < ms; done += 100) {
      advance(100);
      on_frame([&] { kit_->tick(); });
    }
  }
  // The ranges handed to the source's first pipe, as "index+num" (with " r" for a reset).
  std::vector<std::string> to(const std::string &name) {
    pipekit::KitPipe *p = pipe_of(name);
    return p != nullptr ? handouts_to(p) : std::vector<std::string>{};
  }
  size_t handouts() { return t_.trace.size(); }
  std::vector<std::string> &trace() { return t_.trace; }
  using DispatcherTest::pipe_of;
  DATA_MANAGER *dm() { return &h_.dm; }
  DISPATCHER *ds() { return &t_.ds; }
  void on(const std::function<void()> &fn) { on_frame(fn); }
  using DispatcherTest::add_peer;
  using DispatcherTest::add_server;
  using DispatcherTest::script;
  pipekit::Kit *kit() { return kit_.get(); }
  DsTask *task() { return &t_; }
};

Script fast(uint32_t speed = 1u << 20) {
  Script s;
  s.speed = speed;
  return s;
}

Script stalling(uint32_t after) {
  Script s = fast();
  s.stall_after_units = after;
  return s;
}

Script choked(uint32_t ms) {
  Script s = fast();
  s.choke_ms = ms;
  return s;
}

Script no_range() {
  Script s = fast();
  s.support_range = false;
  return s;
}

// Puts the pipe on a request as a server pipe runs it: the request is what it is to fetch, its
// download range the one unit it fills now. An empty range leaves it free.
void run_request(PIPE_INFO *pipe, RANGE request) {
  dp_clear_uncomplete_ranges_list(pipe);
  dp_clear_download_range(pipe);
  if (request.num == 0) return;
  dp_add_uncomplete_ranges(pipe, &request);
  RANGE filling{request.index, 1};
  dp_set_download_range(pipe, &filling);
}

uint32_t count_of(const std::string &handout) {
  size_t plus = handout.find('+');
  return static_cast<uint32_t>(std::stoul(handout.substr(plus + 1)));
}

// An error block of the kind given, put where the correct manager keeps them, with the
// resources that delivered into it and those blamed for it (none unless given).
ERROR_BLOCK *add_error_block(DATA_MANAGER *dm, RANGE range, uint32_t state,
                             const std::vector<RESOURCE *> &delivered = {},
                             const std::vector<RESOURCE *> &blamed = {}) {
  auto *block = new ERROR_BLOCK{};
  block->_range = range;
  block->_state = state;
  list_init(&block->_resources);
  list_init(&block->_blamed);
  for (RESOURCE *r : delivered) list_push(&block->_resources, r);
  for (RESOURCE *r : blamed) list_push(&block->_blamed, r);
  list_push(&dm->_correct_manager._error_blocks, block);
  return block;
}

// The resource the source of that name was added as.
RESOURCE *resource_named(const std::string &name) {
  for (auto &entry : cmtest::World::get().names)
    if (entry.second == name) return entry.first;
  return nullptr;
}

const char *kA = "http://127.0.0.1/f";
const char *kB = "http://127.0.0.2/f";
const char *kC = "http://127.0.0.3/f";
const char *kD = "http://127.0.0.4/f";
const char *kN = "http://127.0.0.9/f";
const char *kCdn = "http://127.0.0.7/f";
const char *kPeer = "PEER000000000001";

std::vector<DsCase> cases() {
  std::vector<DsCase> out;
  // 100 needed units over four range-capable pipes: blocks of 25.
  out.push_back({"Block25For100UnitsAndFourPipes",
                 100 * kUnit,
                 true,
                 false,
                 {{kA, fast(1)}, {kB, fast(1)}, {kC, fast(1)}, {kD, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   ASSERT_GE(t->handouts(), 4u);
                   for (size_t i = 0; i < 4; ++i) EXPECT_EQ(count_of(t->trace()[i]), 25u);
                   EXPECT_EQ(t->to(kA).at(0), "0+25");
                   EXPECT_EQ(t->to(kD).at(0), "75+25");
                 }});
  // One needed unit and four pipes: the minimum block of one unit.
  out.push_back({"OneUnitGetsTheMinimumBlock",
                 5000,
                 true,
                 false,
                 {{kA, fast(1)}, {kB, fast(1)}, {kC, fast(1)}, {kD, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   ASSERT_GE(t->handouts(), 1u);
                   for (auto &h : t->trace()) EXPECT_NE(h.find(" 0+1"), std::string::npos) << h;
                 }});
  // No size yet: the whole file, unknown in length, to one server pipe, and only while no pipe
  // has a range.
  out.push_back({"NoSizeWholeFileToOneServerPipe",
                 40 * kUnit,
                 false,
                 false,
                 {{kA, fast(1)}, {kB, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   ASSERT_EQ(t->handouts(), 1u);
                   EXPECT_NE(t->trace()[0].find(" 0+4294967295"), std::string::npos);
                   t->step(2000);
                   t->cycle();
                   EXPECT_EQ(t->handouts(), 1u);
                 }});
  // A server without ranges gets the whole file beside fewer than four range-capable pipes...
  out.push_back({"RangeLessServerGetsTheWholeFile",
                 100 * kUnit,
                 true,
                 false,
                 {{kN, no_range()}, {kA, fast(1)}, {kB, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   EXPECT_EQ(t->to(kN), std::vector<std::string>{"0+100"});
                 }});
  // ...and nothing beside four.
  out.push_back({"RangeLessServerWaitsBesideFourRangePipes",
                 100 * kUnit,
                 true,
                 false,
                 {{kN, no_range()}, {kA, fast(1)}, {kB, fast(1)}, {kC, fast(1)}, {kD, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   EXPECT_TRUE(t->to(kN).empty());
                 }});
  // A block only the origin may correct goes to the origin's pipe and to no other.
  out.push_back({"OriginOnlyErrorBlockGoesToTheOrigin",
                 64 * kUnit,
                 true,
                 false,
                 {{kA, fast(1)}, {kB, fast(1), true}, {kC, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->on([&] { add_error_block(t->dm(), RANGE{16, 16}, ERROR_BLOCK_TO_ORIGIN); });
                   t->cycle();
                   EXPECT_EQ(t->to(kB).at(0), "16+16");
                   for (const char *other : {kA, kC})
                     for (auto &h : t->to(other)) EXPECT_NE(h, "16+16") << other;
                 }});
  // With no origin pipe, no pipe can take it: reported as not correctable.
  out.push_back({"UncorrectableBlockIsReported",
                 64 * kUnit,
                 true,
                 false,
                 {{kA, fast(1)}, {kC, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->on([&] { add_error_block(t->dm(), RANGE{16, 16}, ERROR_BLOCK_TO_ORIGIN); });
                   t->cycle();
                   t->on([&] {
                     LIST *blocks = &t->dm()->_correct_manager._error_blocks;
                     ASSERT_EQ(list_size(blocks), 1u);
                     auto *b = static_cast<ERROR_BLOCK *>(LIST_VALUE(LIST_BEGIN(*blocks)));
                     EXPECT_GT(b->_error_times, correct_manager_max_correct_times());
                   });
                   for (auto &h : t->to(kA)) EXPECT_NE(h, "16+16");
                 }});
  // A block that failed with both sources in it, one of them blamed since: a source that
  // delivered into it is not held out for that alone, the blamed one is.
  out.push_back(
      {"BlockFromEverySourceGoesToOneNotBlamed",
       64 * kUnit,
       true,
       false,
       {{kA, fast(1)}, {kC, fast(1)}},
       [](DispatcherCaseTest *t) {
         ERROR_BLOCK *block = nullptr;
         t->on([&] {
           RESOURCE *a = resource_named(kA);
           RESOURCE *c = resource_named(kC);
           ASSERT_TRUE(a != nullptr && c != nullptr);
           block = add_error_block(t->dm(), RANGE{16, 16}, ERROR_BLOCK_RETRYING, {a, c}, {a});
         });
         t->cycle();
         EXPECT_EQ(t->to(kC).at(0), "16+16");
         for (auto &h : t->to(kA)) EXPECT_NE(h, "16+16");
         t->on([&] { EXPECT_LE(block->_error_times, correct_manager_max_correct_times()); });
       }});
  // Streaming: a pipe of speed 0 gets single units; at 32,768 B/s at most 20 units (10 s).
  out.push_back({"VodRangesFollowThePipesRate",
                 400 * kUnit,
                 true,
                 true,
                 {{kA, fast(32768)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();  // the new pipe has no speed yet
                   ASSERT_EQ(t->handouts(), 1u);
                   EXPECT_EQ(t->trace()[0].substr(t->trace()[0].find(' ') + 1), "0+1");
                   t->step(6000);
                   t->cycle();
                   t->step(6000);
                   ASSERT_GT(t->handouts(), 2u);
                   uint32_t most = 0;
                   for (size_t i = 1; i < t->handouts(); ++i)
                     most = std::max(most, count_of(t->trace()[i]));
                   EXPECT_EQ(most, 20u);
                 }});
  // Streaming: a head unit handed out more than 6 s ago goes to the next pipe of at least
  // 2,049 B/s that finishes its range; 3 s ago it does not.
  for (uint32_t ago : {7000u, 3000u}) {
    out.push_back({ago == 7000u ? "VodLateHeadGoesToTheNextFastPipe" : "VodRecentHeadStays",
                   400 * kUnit,
                   true,
                   true,
                   {{kA, fast(1u << 20)}, {kB, fast(1u << 20)}},
                   [ago](DispatcherCaseTest *t) {
                     t->cycle();
                     size_t before = t->handouts();
                     t->on([&] {
                       DISPATCHER *ds = t->ds();
                       ds->_head_unit = 0;
                       ds->_head_time = pipekit::now_ms() - ago;
                       PIPE_INFO *b = &t->pipe_of(kB)->head;
                       dp_clear_uncomplete_ranges_list(b);
                       dp_clear_download_range(b);
                       ds_dispatch_at_pipe(ds, b, 0);
                     });
                     ASSERT_EQ(t->handouts(), before + 1);
                     std::string last = t->trace().back();
                     bool head = last.find(" 0+") != std::string::npos;
                     EXPECT_EQ(head, ago == 7000u) << last;
                   }});
  }
  // Streaming with priority ranges and two preferred pipes: a pipe that finishes its range is not
  // sent to the head while the other fetches it in time; it takes the stretch after the other's
  // range. Once the head is more than 6 s late it is handed to it again.
  for (bool late : {false, true}) {
    out.push_back({late ? "VodLateHeadGoesToASecondPreferredPipe"
                        : "VodPreferredPipeLeavesAHeadAnotherFetches",
                   400 * kUnit,
                   true,
                   true,
                   {{kA, fast(1u << 20), true}, {kB, fast(1u << 20)}},
                   [late](DispatcherCaseTest *t) {
                     t->cycle();
                     size_t before = t->handouts();
                     t->on([&] {
                       DISPATCHER *ds = t->ds();
                       PIPE_INFO *a = &t->pipe_of(kA)->head;
                       PIPE_INFO *b = &t->pipe_of(kB)->head;
                       set_resource_level(b->_resource, RESOURCE_LEVEL_ORIGIN);
                       RANGE wanted{100, 40};
                       range_list_add_range(&t->dm()->_correct_manager._prority_ranges, &wanted,
                                            nullptr, nullptr);
                       for (PIPE_INFO *p : {a, b}) {
                         dp_clear_uncomplete_ranges_list(p);
                         dp_clear_download_range(p);
                       }
                       range_list_clear(&ds->_assigned_ranges);
                       range_list_clear(&ds->_head_ranges);
                       ds->_head_unit = DS_NO_UNIT;
                       ds->_head_time = DS_NO_UNIT;
                       ds_dispatch_at_pipe(ds, a, 0);
                       if (late) {
                         ds->_head_unit = 100;
                         ds->_head_time = pipekit::now_ms() - 7000;
                       }
                       ds_dispatch_at_pipe(ds, b, 0);
                     });
                     ASSERT_EQ(t->handouts(), before + 2);
                     EXPECT_EQ(t->to(kA).back(), "100+20");
                     std::string b = t->to(kB).back();
                     if (late) {
                       EXPECT_EQ(b, "100+20");
                     } else {
                       EXPECT_EQ(b.rfind("120+", 0), 0u) << b;
                     }
                   }});
  }
  // Streaming: a server pipe fills one unit at a time (its download range) of the request it
  // runs. A cycle neither cuts that request short nor hands the rest of it to another pipe:
  // A, on {0, 200} at unit 0, keeps it whole while the block is 133 units; the free pipe C gets
  // a stretch past what A and B fetch.
  out.push_back({"VodCycleLeavesARunningRequestWhole",
                 400 * kUnit,
                 true,
                 true,
                 {{kA, fast(1u << 20)}, {kB, fast(1u << 20)}, {kC, fast(1u << 20)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   size_t before = t->handouts();
                   t->on([&] {
                     DISPATCHER *ds = t->ds();
                     RANGE wanted{0, 400};
                     range_list_add_range(&t->dm()->_correct_manager._prority_ranges, &wanted,
                                          nullptr, nullptr);
                     run_request(&t->pipe_of(kA)->head, RANGE{0, 200});
                     run_request(&t->pipe_of(kB)->head, RANGE{200, 10});
                     run_request(&t->pipe_of(kC)->head, RANGE{0, 0});
                     for (const char *name : {kA, kB, kC}) t->pipe_of(name)->head._speed = 1u << 20;
                     range_list_clear(&ds->_assigned_ranges);
                     range_list_clear(&ds->_head_ranges);
                     ds->_head_unit = DS_NO_UNIT;
                     ds->_head_time = DS_NO_UNIT;
                     ds_do_dispatch(ds);
                   });
                   std::string a = std::to_string(PIPE_KIND_HTTP) + "#" +
                                   std::to_string(t->pipe_of(kA)->id) + " ";
                   for (size_t i = before; i < t->handouts(); ++i) {
                     const std::string &h = t->trace()[i];
                     EXPECT_NE(h.rfind(a, 0), 0u) << h;  // A is left on its request
                     uint32_t at = static_cast<uint32_t>(std::stoul(h.substr(h.find(' ') + 1)));
                     EXPECT_GE(at, 200u) << h;  // and nobody else is given part of it
                   }
                   ASSERT_FALSE(t->to(kC).empty());
                   EXPECT_GE(std::stoul(t->to(kC).back()), 210u) << t->to(kC).back();
                 }});
  // Streaming: a pipe that finishes while another fetches the rest of the needed units takes
  // the far part of that request only when it is late (more than 10 s of its pipe's speed left);
  // in time, both would fetch it and the owner would be moved off it.
  for (bool late : {false, true}) {
    out.push_back(
        {late ? "VodFinishedPipeSplitsALateRequest" : "VodFinishedPipeLeavesARequestInTime",
         400 * kUnit,
         true,
         true,
         {{kA, fast(1u << 20)}, {kB, fast(1u << 20)}},
         [late](DispatcherCaseTest *t) {
           t->cycle();
           size_t before = t->handouts();
           t->on([&] {
             DISPATCHER *ds = t->ds();
             PIPE_INFO *a = &t->pipe_of(kA)->head;
             PIPE_INFO *b = &t->pipe_of(kB)->head;
             RANGE wanted{100, 40};
             range_list_add_range(&t->dm()->_correct_manager._prority_ranges, &wanted, nullptr,
                                  nullptr);
             run_request(a, wanted);
             run_request(b, RANGE{0, 0});
             // 40 units are 64 s at 10 KiB/s, 0.6 s at 1 MiB/s.
             a->_speed = late ? 10240 : 1u << 20;
             range_list_clear(&ds->_assigned_ranges);
             range_list_add_range(&ds->_assigned_ranges, &wanted, nullptr, nullptr);
             range_list_clear(&ds->_head_ranges);
             ds->_head_unit = 100;
             ds->_head_time = pipekit::now_ms();
             ds_dispatch_at_pipe(ds, b, 0);
           });
           std::vector<std::string> b;
           for (size_t i = before; i < t->handouts(); ++i) b.push_back(t->trace()[i]);
           if (late) {
             ASSERT_EQ(b.size(), 1u);
             EXPECT_EQ(b[0].substr(b[0].find(' ') + 1), "120+20");
           } else {
             EXPECT_TRUE(b.empty()) << b[0];
           }
         }});
  }
  // A pipe whose range was handed out and that is still on it continues straight after its
  // range when the stretch there is free again (the pipe that had it failed).
  out.push_back({"BusyPipeContinuesAfterItsRange",
                 100 * kUnit,
                 true,
                 false,
                 {{kA, fast(10 * kUnit)}, {kB, fast(10 * kUnit)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   ASSERT_EQ(t->to(kA).at(0), "0+50");
                   ASSERT_EQ(t->to(kB).at(0), "50+50");
                   t->on([&] { t->pipe_of(kB)->head._state = PIPE_STATE_FAILED; });
                   t->step(200);  // two units from A
                   t->cycle();
                   // From where it stands (unit 2) on through a block past its old end.
                   std::vector<std::string> a = t->to(kA);
                   ASSERT_EQ(a.size(), 2u);
                   EXPECT_EQ(a[1].rfind("2+", 0), 0u) << a[1];
                   EXPECT_GT(2 + count_of(a[1]), 50u) << a[1];
                 }});
  // A pipe that delivers units another source brought first is freed by a cycle at once, not at
  // the next tick: A's range arrives whole from elsewhere, its first duplicate asks the cycle,
  // which sends it (with a reset) to the far part of B's range. Asks while such a cycle is
  // pending make no second one, and between two timed cycles at most DS_REPEATED_DATA_CYCLES run.
  out.push_back({"RepeatedDataFreesThePipeAtOnce",
                 100 * kUnit,
                 true,
                 false,
                 {{kA, fast(10 * kUnit)}, {kB, fast(10 * kUnit)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   ASSERT_EQ(t->to(kA).at(0), "0+50");
                   ASSERT_EQ(t->to(kB).at(0), "50+50");
                   t->on([&] {
                     for (uint32_t u = 0; u < 50; ++u) {
                       char *buffer = nullptr;
                       uint32_t length = kUnit;
                       ASSERT_EQ(dm_get_data_buffer(t->dm(), &buffer, &length), 0);
                       memcpy(buffer, t->kit()->data().data() + u * kUnit, kUnit);
                       RANGE one{u, 1};
                       ASSERT_EQ(dm_put_data(t->dm(), &one, &buffer, kUnit, length, nullptr), 0);
                     }
                   });
                   EXPECT_EQ(t->ds()->_cycles, 1u);  // data of no pipe asks nothing
                   t->step(200);
                   EXPECT_EQ(t->ds()->_cycles, 2u);
                   std::vector<std::string> a = t->to(kA);
                   ASSERT_EQ(a.size(), 2u);
                   EXPECT_EQ(a[1].substr(a[1].size() - 2), " r") << a[1];
                   EXPECT_GT(std::stoul(a[1]), 51u) << a[1];
                   t->on([&] {
                     ds_start_dispatcher_for_repeated_data(t->ds());
                     ds_start_dispatcher_for_repeated_data(t->ds());
                   });
                   EXPECT_EQ(t->ds()->_cycles, 3u);
                   for (int i = 0; i < 2 * DS_REPEATED_DATA_CYCLES; ++i)
                     t->on([&] { ds_start_dispatcher_for_repeated_data(t->ds()); });
                   EXPECT_EQ(t->ds()->_cycles, 1u + DS_REPEATED_DATA_CYCLES);
                 }});
  // A peer whose range is no longer needed (the player now needs units further on) has its
  // requests cancelled at the next cycle and is given what is needed.
  out.push_back({"PeerUnwantedRangeCancelledAtTheNextCycle",
                 100 * kUnit,
                 true,
                 false,
                 {},
                 [](DispatcherCaseTest *t) {
                   t->script(kPeer, fast(10 * kUnit));
                   t->add_peer(kPeer, 0x0100000A);
                   t->cycle();
                   ASSERT_EQ(t->to(kPeer), std::vector<std::string>{"0+100"});
                   t->step(200);
                   t->on([&] {
                     RANGE later{90, 10};
                     range_list_add_range(&t->dm()->_correct_manager._prority_ranges, &later,
                                          nullptr, nullptr);
                   });
                   EXPECT_FALSE(t->kit()->called("change 0+0 reset"));
                   t->cycle();
                   EXPECT_TRUE(t->kit()->called("change 0+0 reset"));
                   EXPECT_EQ(t->to(kPeer), (std::vector<std::string>{"0+100", "90+10"}));
                 }});
  // Streaming: a pipe on the same range for more than 15 s no longer counts as busy, so the rest
  // of its stretch goes to a free pipe from its start; at 14 s it still counts (the free pipe
  // gets only the end game's far part). A stalls after three units; B is choked until just before
  // the cycle.
  for (uint32_t at : {16000u, 14000u}) {
    out.push_back({at == 16000u ? "VodStalledStretchPassesAfter15s" : "VodStalledStretchStaysAt14s",
                   400 * kUnit,
                   true,
                   true,
                   {{kA, stalling(3)}, {kB, choked(at - 500)}},
                   [at](DispatcherCaseTest *t) {
                     t->cycle();
                     t->step(at - 100);
                     size_t before = t->to(kB).size();
                     t->cycle();
                     std::vector<std::string> b = t->to(kB);
                     ASSERT_EQ(b.size(), before + 1);
                     if (at == 16000u) {
                       EXPECT_EQ(b.back().rfind("3+", 0), 0u) << b.back();
                       EXPECT_NE(b.back(), "3+1");
                     } else {
                       EXPECT_NE(b.back().rfind("3+", 0), 0u) << b.back();
                     }
                   }});
  }
  // A pipe that connects again to go on with its range (as a server pipe does when its range
  // moved away from where its response stood) keeps that range: neither the cycle nor a pipe
  // that finishes meanwhile hands any of it to another pipe.
  out.push_back({"ReconnectingPipeKeepsItsRange",
                 100 * kUnit,
                 true,
                 false,
                 {{kA, fast(1)}, {kB, fast(1)}},
                 [](DispatcherCaseTest *t) {
                   t->cycle();
                   ASSERT_EQ(t->to(kA), std::vector<std::string>{"0+50"});
                   ASSERT_EQ(t->to(kB), std::vector<std::string>{"50+50"});
                   pipekit::KitPipe *a = t->pipe_of(kA);
                   t->on([&] { a->head._state = PIPE_STATE_CONNECTING; });
                   // A fast source joins: free in the next cycle, then finishing its ranges.
                   t->script(kC, fast(1u << 20));
                   t->add_server(kC);
                   for (int i = 0; i < 2; ++i) t->cycle();
                   ASSERT_FALSE(t->to(kC).empty()) << "the free pipe got nothing";
                   t->step(1000);
                   std::string mine =
                       std::to_string(PIPE_KIND_HTTP) + "#" + std::to_string(a->id) + " ";
                   for (const std::string &h : t->trace()) {
                     if (h.rfind(mine, 0) == 0) continue;
                     EXPECT_GE(std::stoul(h.substr(h.find(' ') + 1)), 50u) << h;
                   }
                 }});
  // Streaming with priority ranges: the one CDN pipe is sent to the head unit, with a reset, and
  // takes no further part in the cycle.
  out.push_back({"VodSingleCdnPipeMovedToTheHead",
                 400 * kUnit,
                 true,
                 true,
                 {{kA, fast(1u << 20)}},
                 [](DispatcherCaseTest *t) {
                   t->script(kCdn, fast(1u << 20));
                   t->on([&] {
                     ASSERT_EQ(cm_add_cdn_server_resource(&t->task()->cm, CM_FILE_INDEX_SELF, kCdn,
                                                          strlen(kCdn), nullptr, 0),
                               0);
                     RANGE wanted{100, 20};
                     range_list_add_range(&t->dm()->_correct_manager._prority_ranges, &wanted,
                                          nullptr, nullptr);
                   });
                   t->cycle();
                   EXPECT_EQ(t->to(kCdn), std::vector<std::string>{"100+1 r"});
                 }});
  return out;
}

TEST_P(DispatcherCaseTest, Rule) {
  const DsCase &c = GetParam();
  std::string data(c.size, '\0');
  for (uint64_t i = 0; i < c.size; ++i) data[i] = pattern(i);
  advance(600000);
  make(data, c.with_size);
  for (const Source &s : c.sources) script(s.name, s.script);
  qv_srand(5);
  for (const Source &s : c.sources) {
    if (s.origin) {
      add_origin(s.name);
    } else {
      add_server(s.name);
    }
  }
  if (c.vod) on_frame([&] { dm_set_vod_mode(&h_.dm, 1); });
  c.play(this);
  if (HasFailure())
    for (auto &l : t_.trace) printf("trace %s\n", l.c_str());
}

INSTANTIATE_TEST_SUITE_P(Situations, DispatcherCaseTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<DsCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace dispatcher_cases_test
}  // namespace
}  // namespace dmtest
