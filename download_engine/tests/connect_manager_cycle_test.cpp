// The connect manager's cycle on kit pipes and the injected clock: one case per rule of the
// cycle (retries and discards by error code, the existence maps and the forgetting rule, the
// slow-pipe filter, the order and stop rule of new pipes, resource limits, global pause, passive
// peers), and the CDN and cloud sources.
#include <strings.h>

#include "common/qv_string.h"
#include "common/qv_url.h"
#include "connect_manager_fixture.h"

namespace cmtest {
namespace {
namespace connect_manager_cycle_test {

struct RetryCase {
  const char *label;
  bool peer;
  bool origin;
  uint32_t code;
  uint32_t cycles;
  uint32_t attempts;             // pipes made in that many cycles
  bool discarded;                // ends in the discard list (or destroyed)
  std::vector<uint32_t> delays;  // retry intervals after each failure (prefix)
};

class RetryTest : public ConnectManagerTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, AttemptsIntervalsAndEnd) {
  const RetryCase &c = GetParam();
  CONNECT_MANAGER *m = start();
  std::string name = c.peer ? "PEERPEERPEERPEER" : "http://srv.example.com/file.bin";
  Script s;
  s.fail_after_units = 0;
  s.fail_code = c.code;
  World::get().scripts[name] = s;
  if (c.peer) {
    ASSERT_EQ(add_peer(m, name), 0);
  } else if (c.origin) {
    RESOURCE *origin = nullptr;
    ASSERT_EQ(
        cm_add_origin_server_resource(m, CM_FILE_INDEX_SELF, name.data(),
                                      static_cast<uint32_t>(name.size()), nullptr, 0, &origin),
        0);
    ASSERT_NE(origin, nullptr);
  } else {
    ASSERT_EQ(add_server(m, name), 0);
  }
  RESOURCE *res = resource(name);
  std::vector<uint32_t> delays;
  uint32_t last_count = 0;
  uint32_t last_attempt_at = 0;
  for (uint32_t i = 0; i < c.cycles; ++i) {
    uint32_t made = static_cast<uint32_t>(pipes_of(name, false).size());
    if (destroyed(name) == 0 && res->_retry_delay != 0 && made != last_count)
      delays.push_back(res->_retry_delay);
    if (made != last_count) {
      if (c.peer && last_attempt_at != 0) {
        // A peer waits out its interval before the next attempt.
        EXPECT_GE(World::get().now - last_attempt_at, 2000u) << c.label;
      }
      last_attempt_at = World::get().now;
    }
    last_count = made;
    cycle(m);
  }
  EXPECT_EQ(pipes_of(name, false).size(), c.attempts) << c.label;
  for (size_t i = 0; i < c.delays.size() && i < delays.size(); ++i)
    EXPECT_EQ(delays[i], c.delays[i]) << c.label << " failure " << i;
  EXPECT_GE(delays.size(), c.delays.size()) << c.label;
  if (c.origin) {
    EXPECT_TRUE(in(&m->_discard_server_res_list, res)) << "the origin stays in the discard list";
    EXPECT_EQ(destroyed(name), 0);
  } else if (c.discarded) {
    EXPECT_EQ(destroyed(name), 1) << c.label;
  } else {
    EXPECT_EQ(destroyed(name), 0) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RetryTest,
    ::testing::Values(
        // The first attempt and three retries, then discarded and destroyed.
        RetryCase{"ordinary", false, false, 9247, 12, 4, true, {2, 4, 6}},
        // Ten retries once the origin failed; it stays in the discard list.
        RetryCase{"origin", false, true, 9247, 20, 11, true, {2, 4, 6, 8}},
        // A busy server: nine retries, intervals 2, 4, 6, ... recorded but not waited for.
        RetryCase{
            "busy server", false, false, 9262, 20, 10, true, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
        // A busy peer: retried without end, every pipe_retry_interval seconds.
        RetryCase{"busy peer", true, false, 11271, 30, 15, false, {2, 2, 2}}),
    [](const auto &info) {
      std::string n = info.param.label;
      for (char &ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// An origin whose every attempt fails: what the cycle does once its retries have run out, and
// whether the task may still hope for it (cm_given_up_error for a download).
class DiscardedOriginTest : public ConnectManagerTest {
 protected:
  RESOURCE *add_origin(CONNECT_MANAGER *m, const std::string &url) {
    RESOURCE *origin = nullptr;
    EXPECT_EQ(cm_add_origin_server_resource(m, CM_FILE_INDEX_SELF, url.data(),
                                            static_cast<uint32_t>(url.size()), nullptr, 0, &origin),
              0);
    return origin;
  }
  // From now on every pipe of the source fails with 500, the open ones at once.
  void fail_with_500(const std::string &url) {
    Script &s = reinterpret_cast<KitResource *>(resource(url))->script;
    s.fail_after_units = 0;
    s.fail_code = 500;
    for (KitPipe *p : pipes_of(url)) {
      set_resource_err_code(&p->res->head, 500);
      p->head._state = PIPE_STATE_FAILED;
    }
  }
  size_t attempts(const std::string &url) { return pipes_of(url, false).size(); }
};

// A source that never brought anything: its first attempt and ten retries, then no cycle will
// try it again, and the download is told so with its error.
TEST_F(DiscardedOriginTest, NeverServedIsGivenUpWithItsError) {
  CONNECT_MANAGER *m = start();
  const std::string url = "http://srv.example.com/film.bin";
  Script failing;
  failing.fail_after_units = 0;
  failing.fail_code = 500;
  World::get().scripts[url] = failing;
  RESOURCE *origin = add_origin(m, url);
  ASSERT_NE(origin, nullptr);
  for (int i = 0; i < 30 && !in(&m->_discard_server_res_list, origin); ++i) {
    EXPECT_EQ(cm_given_up_error(m, CM_GIVE_UP_FOR_GOOD), 0u)
        << "cycle " << i << ": its retries are still to come";
    cycle(m);
  }
  ASSERT_TRUE(in(&m->_discard_server_res_list, origin));
  EXPECT_EQ(attempts(url), 11u);
  EXPECT_EQ(cm_given_up_error(m, CM_GIVE_UP_FOR_GOOD), 500u);
  for (int i = 0; i < 60; ++i) cycle(m);
  EXPECT_EQ(attempts(url), 11u) << "nothing tries it again";
  EXPECT_EQ(cm_given_up_error(m, CM_GIVE_UP_FOR_GOOD), 500u);
  // A task with an end of its own counts only what the protocol gave up.
  EXPECT_EQ(cm_given_up_error(m, CM_GIVE_UP_BY_PROTOCOL), 0u);
}

// A source that served and then fails every time: once its retries have run out, the forgetting
// rule takes it back from the discard list every clear_hash_map_ticks + 1 slow cycles, so the
// download keeps trying and is not given up.
TEST_F(DiscardedOriginTest, ServedOnceIsTakenBackByTheForgettingRule) {
  CONNECT_MANAGER *m = start();
  const std::string url = "http://srv.example.com/film.bin";
  Script serving;
  serving.speed = 100000;
  serving.support_range = false;  // one pipe only
  World::get().scripts[url] = serving;
  RESOURCE *origin = add_origin(m, url);
  ASSERT_NE(origin, nullptr);
  for (int i = 0; i < 3; ++i) cycle(m);
  ASSERT_EQ(pipes_of(url).size(), 1u);
  ASSERT_EQ(m->_max_server_speed, 100000u);
  fail_with_500(url);
  for (int i = 0; i < 30 && !in(&m->_discard_server_res_list, origin); ++i) cycle(m);
  ASSERT_TRUE(in(&m->_discard_server_res_list, origin));
  const size_t at_discard = attempts(url);
  std::vector<int> taken_back;
  for (int i = 0; i < 66; ++i) {
    EXPECT_EQ(cm_given_up_error(m, CM_GIVE_UP_FOR_GOOD), 0u) << "cycle " << i;
    const size_t before = attempts(url);
    cycle(m);
    if (attempts(url) != before) taken_back.push_back(i);
  }
  ASSERT_GE(taken_back.size(), 5u) << "retried by the forgetting rule";
  for (size_t k = 1; k < taken_back.size(); ++k)
    EXPECT_EQ(taken_back[k] - taken_back[k - 1], static_cast<int>(cm_clear_hash_map_ticks()) + 1);
  EXPECT_EQ(attempts(url), at_discard + taken_back.size());
  // A streaming task, which a player waits on, does not wait for the rule.
  EXPECT_EQ(cm_given_up_error(m, CM_GIVE_UP_RETRIES_RUN_OUT), 500u);
}

TEST_F(ConnectManagerTest, DestroyedUrlRefusedUntilForgotten) {
  CONNECT_MANAGER *m = start();
  const std::string fast = "http://fast.example.com/f.bin";
  const std::string bad = "http://bad.example.com/f.bin";
  Script failing;
  failing.fail_after_units = 0;
  failing.fail_code = 9247;
  World::get().scripts[bad] = failing;
  Script quick;
  quick.speed = 100000;
  quick.support_range = false;  // one pipe only
  World::get().scripts[fast] = quick;
  ASSERT_EQ(add_server(m, fast), 0);
  ASSERT_EQ(add_server(m, bad), 0);
  for (int i = 0; i < 8; ++i) cycle(m);
  ASSERT_EQ(destroyed(bad), 1);
  EXPECT_EQ(add_server(m, bad), CM_ERR_SERVER_EXISTS);
  EXPECT_EQ(add_server(m, "HTTP://bad.example.com/f.bin"), CM_ERR_SERVER_EXISTS)
      << "the scheme is compared in lower case";
  // The task now runs at a quarter of its best speed or less: after clear_hash_map_ticks slow
  // cycles the forgotten servers are cleared.
  resource(fast);
  for (auto &p : kit_->pipes())
    if (World::get().names[&p->res->head] == fast) p->res->script.speed = 1000;
  for (uint32_t i = 0; i < cm_clear_hash_map_ticks(); ++i) {
    cycle(m);
    EXPECT_EQ(add_server(m, bad), CM_ERR_SERVER_EXISTS) << "slow cycle " << i + 1;
  }
  cycle(m);
  EXPECT_EQ(add_server(m, bad), 0) << "forgotten after the slow cycles";
}

TEST_F(ConnectManagerTest, HashCollisionIsNotTheSameSource) {
  CONNECT_MANAGER *m = start();
  // 'a' * 16 + 'b' == 'b' * 16 + 'R': the two URLs share their 31-bit hash.
  const std::string a = "http://h.example.com/ab";
  const std::string b = "http://h.example.com/bR";
  uint32_t ha = 0, hb = 0;
  qv_get_url_hash_value(a.data(), static_cast<int32_t>(a.size()), &ha);
  qv_get_url_hash_value(b.data(), static_cast<int32_t>(b.size()), &hb);
  ASSERT_EQ(ha, hb);
  EXPECT_EQ(add_server(m, a), 0);
  EXPECT_EQ(add_server(m, b), 0) << "a different URL with the same hash is another source";
  EXPECT_EQ(add_server(m, a), CM_ERR_SERVER_EXISTS);
  EXPECT_EQ(list_size(&m->_idle_server_res_list), 2u);
  // Peers: the same id on another port is another peer; the same id, address and port is not.
  EXPECT_EQ(add_peer(m, "ABCDEFABCDEF003V", 0x0100000A, 0, 0, 3000), 0);
  EXPECT_EQ(add_peer(m, "ABCDEFABCDEF003V", 0x0100000A, 0, 0, 3001), 0);
  EXPECT_EQ(add_peer(m, "abcdefabcdef003v", 0x0100000A, 0, 0, 3000), CM_ERR_PEER_EXISTS);
}

TEST_F(ConnectManagerTest, UrlSchemesAndLengths) {
  CONNECT_MANAGER *m = start();
  std::string longer = "http://h.example.com/" + std::string(1003, 'a');
  ASSERT_EQ(longer.size(), 1024u);
  EXPECT_EQ(add_server(m, longer), 0);
  EXPECT_EQ(add_server(m, "gopher://h.example.com/f"), 0);
  EXPECT_EQ(add_server(m, "Ftp://h.example.com/f.bin"), 0);
  EXPECT_EQ(list_size(&m->_idle_server_res_list), 1u) << "only the FTP URL is a source";
  RESOURCE *origin = nullptr;
  EXPECT_EQ(cm_add_origin_server_resource(m, CM_FILE_INDEX_SELF, longer.data(), 1024, nullptr, 0,
                                          &origin),
            CM_ERR_ORIGIN_URL);
  EXPECT_EQ(cm_add_origin_server_resource(m, CM_FILE_INDEX_SELF, "gopher://h.example.com/f", 24,
                                          nullptr, 0, &origin),
            CM_ERR_ORIGIN_URL);
  EXPECT_EQ(origin, nullptr);
  EXPECT_EQ(add_server(m, "http://h.example.com/x", 0), 0);
  EXPECT_EQ(cm_add_server_resource(m, 3, "http://h.example.com/y", 22, nullptr, 0, 0),
            CM_ERR_NO_MANAGER);
  EXPECT_EQ(m->_report[0], 2u);
}

// Filter cases: peers of given speeds (the head first), the low limit from the store.
struct FilterCase {
  const char *label;
  int32_t low_limit;             // stored connect_manager.pipes_num_low_limit
  std::vector<uint32_t> speeds;  // one peer each
  std::vector<bool> fresh;       // pipe counts as new (state changed just now)
  std::vector<uint32_t> best;    // best speed preset on the pipe
  uint32_t cycles;               // filtering cycles after the pipes work
  std::vector<int> dropped;      // per peer, its first pipe: 0 kept, 1 closed, 2 either (see below)
  uint32_t closed;               // how many first pipes are closed
};

class FilterTest : public ConnectManagerTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, Drops) {
  const FilterCase &c = GetParam();
  settings_set_int_item("connect_manager.pipes_num_low_limit", c.low_limit);
  CONNECT_MANAGER *m = start();
  std::vector<std::string> ids;
  for (size_t i = 0; i < c.speeds.size(); ++i) {
    std::string id = "PEER000000000" + std::to_string(100 + i);
    Script s;
    s.speed = c.speeds[i];
    World::get().scripts[id] = s;
    ASSERT_EQ(add_peer(m, id, 0x0100000A + static_cast<uint32_t>(i) * 0x01000000), 0);
    ids.push_back(id);
  }
  cycle(m);  // pipes made
  std::vector<KitPipe *> first;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto p = pipes_of(ids[i]);
    ASSERT_EQ(p.size(), 1u);
    first.push_back(p[0]);
  }
  for (uint32_t k = 0; k < c.cycles; ++k) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i < c.fresh.size() && c.fresh[i]) first[i]->head._state_time = World::get().now;
      if (i < c.best.size() && k == 0) first[i]->head._max_speed = c.best[i];
    }
    cycle(m);
  }
  uint32_t closed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    closed += first[i]->closed ? 1 : 0;
    if (c.dropped[i] == 2) {
      // Among pipes of equal score the order is free: the one kept is the list's head.
      if (!first[i]->closed) {
        EXPECT_EQ(LIST_BEGIN(m->_working_peer_pipe_list)->_data, &first[i]->head) << c.label;
      }
    } else {
      EXPECT_EQ(first[i]->closed, c.dropped[i] == 1) << c.label << " peer " << i;
    }
  }
  EXPECT_EQ(closed, c.closed) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FilterTest,
    ::testing::Values(
        // Slow pipes at the tail go; the one bringing more than the ratio leaves stops the walk.
        FilterCase{"slow_tail", 0, {100000, 50000, 1000, 1000}, {}, {}, 1, {0, 0, 1, 1}, 2},
        // All idle: everything but the head goes.
        FilterCase{"never_the_head", 0, {0, 0, 0}, {}, {}, 1, {2, 2, 2}, 2},
        // At pipes_num_low_limit pipes nothing goes.
        FilterCase{"low_limit", 2, {0, 0}, {}, {}, 3, {0, 0}, 0},
        // A new pipe is skipped, the walk goes on past it.
        FilterCase{"new_pipe", 0, {0, 0, 0}, {false, true, false}, {}, 1, {2, 0, 2}, 1},
        // Once above filt_max_speed: spared filt_max_speed_time cycles, then dropped.
        FilterCase{"once_fast_spared", 0, {100000, 0}, {}, {0, 20000}, 3, {0, 0}, 0},
        FilterCase{"once_fast_dropped", 0, {100000, 0}, {}, {0, 20000}, 4, {0, 1}, 1}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ConnectManagerTest, ServersFirstWhenMoreServersWait) {
  CONNECT_MANAGER *m = start();
  m->_cycle_counter = 1;  // peers would go first
  ASSERT_EQ(add_peer(m, "PEERPEERPEERPEER"), 0);
  ASSERT_EQ(add_server(m, "http://a.example.com/f"), 0);
  ASSERT_EQ(add_server(m, "http://b.example.com/f"), 0);
  cycle(m);
  ASSERT_GE(kit_->calls().size(), 1u);
  EXPECT_EQ(kit_->calls()[0].rfind("create 202", 0), 0u) << kit_->calls()[0];
  // Otherwise the counter alternates: odd cycles serve peers first.
  ASSERT_EQ(add_peer(m, "PEER2PEER2PEER2P"), 0);
  ASSERT_EQ(add_server(m, "http://c.example.com/f"), 0);
  size_t before = kit_->calls().size();
  ASSERT_EQ(m->_cycle_counter & 1, 1u);
  cycle(m);
  bool first_create_peer = false;
  for (size_t i = before; i < kit_->calls().size(); ++i) {
    if (kit_->calls()[i].rfind("create", 0) == 0) {
      first_create_peer = kit_->calls()[i].rfind("create 201", 0) == 0;
      break;
    }
  }
  EXPECT_TRUE(first_create_peer);
}

TEST_F(ConnectManagerTest, StopRuleLeavesCandidatesWhenPeersWait) {
  CONNECT_MANAGER *m = start();
  const std::string c = "http://cand.example.com/f";
  ASSERT_EQ(add_server(m, c), 0);
  cycle(m);
  ASSERT_EQ(cm_pause_pipes(m), 0);
  RESOURCE *cand = resource(c);
  ASSERT_TRUE(in(&m->_candidate_server_res_list, cand));
  m->_is_paused = 0;
  m->_cycle_counter = 0;
  ASSERT_EQ(add_server(m, "http://s1.example.com/f"), 0);
  ASSERT_EQ(add_server(m, "http://s2.example.com/f"), 0);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(add_peer(m, "PEERSTOPRULE000" + std::to_string(i), 0x0100000A + i), 0);
  // n = 6: two servers from the idle list, then 4 left < 5 peers waiting: the server step stops.
  cycle(m);
  EXPECT_TRUE(in(&m->_candidate_server_res_list, cand));
  EXPECT_EQ(list_size(&m->_connecting_server_pipe_list) + list_size(&m->_working_server_pipe_list),
            2u);
  EXPECT_EQ(list_size(&m->_connecting_peer_pipe_list), 4u);
}

TEST_F(ConnectManagerTest, EngineWideResourceLimit) {
  CONNECT_MANAGER *big = start();
  CONNECT_MANAGER *small = manager();
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(add_server(big, "http://h" + std::to_string(i) + ".example.com/f"), 0);
  ASSERT_EQ(gcm_get_res_num(), 400u);
  EXPECT_EQ(gcm_is_need_more_res(), 0);
  EXPECT_EQ(add_server(big, "http://more.example.com/f"), 0);
  EXPECT_EQ(big->_cur_res_num, 400u) << "a task past min_res_num gets no more";
  for (int i = 0; i < 25; ++i) add_server(small, "http://s" + std::to_string(i) + ".example.com/f");
  EXPECT_EQ(small->_cur_res_num, cm_min_res_num()) << "a small task stops at min_res_num";
  EXPECT_EQ(add_peer(small, "PEERLIMITPEERLIM"), 0);
  EXPECT_EQ(small->_cur_res_num, 20u);
}

TEST_F(ConnectManagerTest, GlobalPauseKeepsPrivateNetworkHttp) {
  CONNECT_MANAGER *m = start();
  const std::string lan = "http://192.168.1.5/movie.mkv";
  const std::string wan = "http://cdn.example.com/movie.mkv";
  const std::string peer = "PEERPAUSEPEERPAU";
  Script ranged;
  ranged.support_range = false;  // one pipe each
  World::get().scripts[lan] = ranged;
  World::get().scripts[wan] = ranged;
  ASSERT_EQ(add_server(m, lan), 0);
  ASSERT_EQ(add_server(m, wan), 0);
  ASSERT_EQ(add_peer(m, peer), 0);
  cycle(m);
  cycle(m);
  ASSERT_EQ(pipes_of(lan).size(), 1u);
  KitPipe *lan_pipe = pipes_of(lan)[0];
  ASSERT_EQ(cm_pause_global_pipes(), 0);
  EXPECT_EQ(is_pause_global_pipes(), 1);
  EXPECT_FALSE(lan_pipe->closed) << "the private-network pipe keeps downloading";
  EXPECT_TRUE(pipes_of(wan).empty());
  EXPECT_TRUE(pipes_of(peer).empty());
  EXPECT_TRUE(in(&m->_candidate_server_res_list, resource(wan)));
  EXPECT_TRUE(in(&m->_candidate_peer_res_list, resource(peer)));
  EXPECT_TRUE(in(&m->_using_server_res_list, resource(lan)));
  cycle(m);  // nothing while paused
  EXPECT_TRUE(pipes_of(wan).empty());
  ASSERT_EQ(pause_global_pipes(), 0);  // twice, then one resume resumes
  ASSERT_EQ(cm_resume_global_pipes(), 0);
  EXPECT_EQ(is_pause_global_pipes(), 0);
  EXPECT_EQ(pipes_of(wan).size(), 1u);
  EXPECT_EQ(pipes_of(peer).size(), 1u);
  EXPECT_EQ(pipes_of(lan).size(), 1u);
  EXPECT_EQ(resume_global_pipes(), 0) << "resuming while not paused does nothing";
}

TEST_F(ConnectManagerTest, GlobalPauseHoldsOverStreamingOnEveryNetwork) {
  start();
  // No task streams yet, so Wi-Fi and cellular pause alike.
  for (int32_t type : {QV_NET_TYPE_WIFI, QV_NET_TYPE_CELLULAR, 0}) {
    qv_set_net_type(type);
    EXPECT_EQ(cm_pause_global_pipes(), 0);
    EXPECT_EQ(is_pause_global_pipes(), 1) << type;
    cm_resume_global_pipes();
  }
}

TEST_F(ConnectManagerTest, PassivePeers) {
  CONNECT_MANAGER *m = start();
  const std::string choked = "CHOKEDPEERCHOKED";
  Script s;
  s.choke_ms = 600000;
  World::get().scripts[choked] = s;
  ASSERT_EQ(add_peer(m, choked), 0);
  cycle(m);
  cycle(m);
  ASSERT_EQ(list_size(&m->_working_peer_pipe_list), 1u);
  RESOURCE *old = resource(choked);
  // The same peer connects to us while our pipe to it is choked.
  RESOURCE *incoming = nullptr;
  uint8_t gcid[20] = {1};
  make_peer(&incoming, choked.data(), gcid, 1 << 20, 0, 0x0200000A, 4000, 4000, 0, 4);
  KitPipe *in_pipe = kit_->open_pipe(reinterpret_cast<KitResource *>(incoming), nullptr, nullptr);
  ASSERT_NE(in_pipe, nullptr);
  qv_srand(42);
  uint32_t expected = static_cast<uint32_t>(qv_rand()) % 9;
  qv_srand(42);
  EXPECT_EQ(cm_add_passive_peer(m, CM_FILE_INDEX_SELF, incoming, &in_pipe->head),
            CM_ERR_PEER_ALREADY_CONNECTED);
  EXPECT_EQ(old->_retry_delay, expected);
  EXPECT_LE(old->_retry_delay, 8u);

  // Another peer joins the working pipes at once, counted in no added-peer word.
  uint32_t report[CM_REPORT_WORDS];
  memcpy(report, m->_report, sizeof(report));
  RESOURCE *fresh = nullptr;
  make_peer(&fresh, "FRESHPEERFRESHPE", gcid, 1 << 20, 0, 0x0300000A, 4000, 4000, 0, 4);
  fresh->_max_retry = 0;  // the transfer layer's passive peers are never retried
  KitPipe *fresh_pipe = kit_->open_pipe(reinterpret_cast<KitResource *>(fresh), nullptr, nullptr);
  EXPECT_EQ(cm_add_passive_peer(m, CM_FILE_INDEX_SELF, fresh, &fresh_pipe->head), 0);
  EXPECT_EQ(list_size(&m->_working_peer_pipe_list), 2u);
  EXPECT_EQ(memcmp(report, m->_report, sizeof(report)), 0);
  EXPECT_EQ(fresh_pipe->head._interface, &m->_pipe_interface);
  // Its first failure discards it; the next cycle destroys it.
  set_resource_err_code(fresh, 9247);
  fresh_pipe->head._state = PIPE_STATE_FAILED;
  cycle(m);
  EXPECT_TRUE(in(&m->_discard_peer_res_list, fresh));
  cycle(m);
  EXPECT_EQ(destroyed("FRESHPEERFRESHPE"), 1);
  // Origin-only mode refuses passive peers.
  cm_set_origin_mode(m, 1);
  EXPECT_EQ(cm_add_passive_peer(m, CM_FILE_INDEX_SELF, incoming, &in_pipe->head),
            CM_ERR_PASSIVE_PEER_REFUSED);
}

TEST_F(ConnectManagerTest, PauseAndResumeKeepEveryResource) {
  CONNECT_MANAGER *m = start();
  ASSERT_EQ(add_server(m, "http://a.example.com/f"), 0);
  ASSERT_EQ(add_peer(m, "PEERPEERPEERPEER"), 0);
  cycle(m);
  ASSERT_EQ(cm_pause_pipes(m), 0);
  EXPECT_EQ(m->_cur_pipe_num, 0u);
  EXPECT_EQ(list_size(&m->_candidate_server_res_list), 1u);
  EXPECT_EQ(list_size(&m->_candidate_peer_res_list), 1u);
  ASSERT_EQ(cm_resume_pipes(m), 0);
  EXPECT_EQ(m->_cur_pipe_num, 2u);
  EXPECT_EQ(m->_cur_res_num, 2u);
}

// ---- CDN and cloud -----------------------------------------------------------------------

TEST_F(ConnectManagerTest, CdnServersGrowOnePipePerCycle) {
  CONNECT_MANAGER *m = start();
  const std::string http = "http://cdn1.example.com/f";
  const std::string ftp = "ftp://cdn2.example.com/f.bin";
  ASSERT_EQ(add_server(m, http, CM_SOURCE_CDN_SERVER), 0);
  ASSERT_EQ(add_server(m, ftp, CM_SOURCE_CDN_SERVER), 0);
  EXPECT_TRUE(pipes_of(http).empty()) << "on Wi-Fi with the CDN mode off: at the next cycle";
  ASSERT_EQ(add_peer(m, "CDNPEERCDNPEERCD", 0x0500000A, CM_PEER_FROM_CDN), 0);
  EXPECT_EQ(pipes_of("CDNPEERCDNPEERCD").size(), 1u) << "a CDN peer gets its pipe at once";
  for (uint32_t i = 1; i <= 6; ++i) {
    cycle(m);
    EXPECT_EQ(pipes_of(http).size(), std::min(i, 4u)) << "cycle " << i;
    EXPECT_EQ(pipes_of(ftp).size(), 1u);
    EXPECT_EQ(pipes_of("CDNPEERCDNPEERCD").size(), 1u);
  }
  EXPECT_EQ(m->_cur_pipe_num, 0u) << "CDN pipes are not counted";
  EXPECT_EQ(m->_cur_res_num, 0u);
  EXPECT_EQ(gcm_get_res_num(), 0u);
  EXPECT_EQ(add_server(m, http), CM_ERR_SERVER_EXISTS);
  // A failing CDN pipe only counts; the resource is never discarded.
  pipes_of(ftp)[0]->head._state = PIPE_STATE_FAILED;
  cycle(m);
  EXPECT_EQ(m->_report[7], 1u);
  EXPECT_EQ(pipes_of(ftp).size(), 1u);
  EXPECT_EQ(resource(ftp)->_retry_count, 1u);
}

TEST_F(ConnectManagerTest, SeventhCdnResourceDroppedCloudUnlimited) {
  CONNECT_MANAGER *m = start();
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(add_server(m, "http://c" + std::to_string(i) + ".example.com/f", 106), 0);
  EXPECT_EQ(cm_is_need_more_cdn_res(m, CM_FILE_INDEX_SELF), 0);
  ASSERT_EQ(add_server(m, "http://c6.example.com/f", 106), 0);
  ASSERT_EQ(add_peer(m, "CDNPEERCDNPEERCD", 0x0500000A, CM_PEER_FROM_CDN), 0);
  EXPECT_EQ(list_size(&m->_cdn_res_list), 6u);
  EXPECT_EQ(m->_report[6], 6u);
  for (int i = 0; i < 2; ++i) {
    std::string url = "http://cloud" + std::to_string(i) + ".example.com/f";
    Script farlo;
    farlo.farlo = true;
    World::get().scripts[url] = farlo;
    ASSERT_EQ(cm_add_farlo_server_resource(m, CM_FILE_INDEX_SELF, url.data(),
                                           static_cast<uint32_t>(url.size()), nullptr, 0, "a=b", 3),
              0);
    EXPECT_EQ(pipes_of(url).size(), 1u) << "a cloud server gets its pipe at once";
  }
  EXPECT_EQ(list_size(&m->_cdn_res_list), 8u);
  EXPECT_EQ(cm_get_current_connect_manager_farlo_res_num(m), 2u);
  uint32_t info[8] = {};
  ASSERT_EQ(cm_get_farlo_info(m, CM_FILE_INDEX_SELF, info), 0);
  EXPECT_EQ(info[0], 1u);
  EXPECT_EQ(info[1], 2u);
  EXPECT_EQ(info[4], 2u * (1u << 20)) << "two cloud pipes at the kit's default speed";
}

TEST_F(ConnectManagerTest, CdnModeOffClosesOnlyCdnHubPeers) {
  CONNECT_MANAGER *m = start();
  const std::string hub = "0000000000000000";
  uint8_t gcid[20] = {1};
  ASSERT_EQ(cm_add_cdn_peer_resource(m, CM_FILE_INDEX_SELF, nullptr, gcid, 1 << 20, 0, 0x0600000A,
                                     8000, 8000, 0, CM_PEER_FROM_CDN_HUB),
            0);
  EXPECT_TRUE(pipes_of(hub).empty()) << "a CDN-hub node waits for the CDN mode";
  cycle(m);
  EXPECT_TRUE(pipes_of(hub).empty());
  ASSERT_EQ(add_peer(m, "CDNPEERCDNPEERCD", 0x0700000A, CM_PEER_FROM_CDN), 0);
  EXPECT_EQ(cm_add_cdn_peer_resource(m, CM_FILE_INDEX_SELF, "OTHERIDOTHERIDOT", gcid, 1 << 20, 0,
                                     0x0700000A, 3000, 3000, 0, CM_PEER_FROM_CDN),
            CM_ERR_PEER_EXISTS)
      << "same address and port, another id";
  ASSERT_EQ(cm_set_cdn_mode(m, CM_FILE_INDEX_SELF, 1), 0);
  EXPECT_EQ(pipes_of(hub).size(), 1u) << "turning the mode on gives it a pipe at once";
  ASSERT_EQ(cm_set_cdn_mode(m, CM_FILE_INDEX_SELF, 0), 0);
  EXPECT_TRUE(pipes_of(hub).empty());
  EXPECT_EQ(pipes_of("CDNPEERCDNPEERCD").size(), 1u) << "other CDN pipes stay";
}

TEST_F(ConnectManagerTest, CdnOnlyBelowMobileNetworks) {
  qv_set_net_type(0);
  CONNECT_MANAGER *m = start();
  ASSERT_EQ(add_server(m, "http://plain.example.com/f"), 0);
  cycle(m);
  ASSERT_EQ(m->_cur_pipe_num, 1u);
  ASSERT_EQ(add_peer(m, "CDNPEERCDNPEERCD", 0x0500000A, CM_PEER_FROM_CDN), 0);
  cycle(m);
  EXPECT_EQ(m->_is_cdn_only, 1u);
  EXPECT_EQ(m->_cur_pipe_num, 0u) << "a downloading CDN pipe pushes the ordinary pipes out";
  // With the CDN pipe gone the flag clears and ordinary pipes come back, until the CDN node's new
  // pipe downloads again.
  pipes_of("CDNPEERCDNPEERCD")[0]->head._state = PIPE_STATE_FAILED;
  cycle(m);
  EXPECT_EQ(m->_is_cdn_only, 0u);
  EXPECT_EQ(m->_cur_pipe_num, 1u);
  cycle(m);
  EXPECT_EQ(m->_is_cdn_only, 1u);
  EXPECT_EQ(m->_cur_pipe_num, 0u);
}

}  // namespace connect_manager_cycle_test
}  // namespace
}  // namespace cmtest
