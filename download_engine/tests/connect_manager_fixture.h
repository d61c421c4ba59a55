// The connect manager on kit pipes and an injected clock, without a frame: the base library's
// containers and settings store, the network type set by the test, the kit's operation tables
// completed with the resource makers and peer operations the connect manager needs (each made
// resource is a kit resource whose script the test chose by URL or peer id).
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/qv_os.h"
#include "common/settings.h"
#include "connect_manager/connect_manager.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/global_connect_manager.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "pipe_kit.h"
#include "temp_dir.h"

namespace cmtest {

using pipekit::Kit;
using pipekit::KitPipe;
using pipekit::KitResource;
using pipekit::Script;

// Stands in for the sources a connect manager would reach over the network. SetUp clears the
// shared World, builds a kit and puts the functions below over the kit's operation tables. The
// manager's calls through those tables then make kit resources, open kit pipes and log destroyed
// resources in World. A test fills World's scripts before it adds the sources they belong to,
// calls start() once, adds servers or peers, runs cycles and then looks at pipes, lists and the
// destroyed log.
struct PeerIdentity {
  std::string peer_id;
  std::string gcid;
  uint64_t size = 0;
  uint8_t capability = 0;
  uint32_t ip = 0;
  uint16_t port = 0;
  uint8_t from = 0;
};

// One static instance, because the operation tables hold plain functions with no argument to carry
// a test's state. Entries in names and peers stay after a resource is destroyed, so lookups by
// name still find it.
struct World {
  Kit *kit = nullptr;
  std::map<std::string, Script> scripts;  // by URL or peer id
  std::map<RESOURCE *, std::string> names;
  std::map<RESOURCE *, PeerIdentity> peers;
  std::vector<std::string> destroyed;
  uint32_t now = 1000000;
  // The kit's own tables, indexed by kind minus PIPE_KIND_PEER, kept so that open_with_failure can
  // call the open it replaced.
  PIPE_KIND_OPS kit_ops[3];

  static World &get() {
    static World w;
    return w;
  }
};

inline uint32_t clock_now() {
  return World::get().now;
}

// Returns a copy, so changing the map later does not reach a source already made. An unlisted name
// gets a default script, and the kind is always overwritten, so tests need not set it.
inline Script script_for(const std::string &name, uint32_t kind) {
  auto it = World::get().scripts.find(name);
  Script s = it != World::get().scripts.end() ? it->second : Script{};
  s.kind = kind;
  return s;
}

inline int32_t make_server(const char *url, uint32_t length, const char *, uint32_t, int32_t origin,
                           RESOURCE **out) {
  std::string name(url, length);
  uint32_t kind = name.rfind("ftp://", 0) == 0 ? PIPE_KIND_FTP : PIPE_KIND_HTTP;
  KitResource *r = World::get().kit->add_resource(script_for(name, kind), origin ? 255 : 0);
  World::get().names[&r->head] = name;
  *out = &r->head;
  return 0;
}

inline int32_t make_peer(RESOURCE **out, const char *peer_id, const uint8_t *gcid, uint64_t size,
                         uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t,
                         uint8_t level, uint8_t from) {
  // Takes exactly 16 bytes with no need of a terminator, so the key in scripts must be those same
  // 16 characters.
  std::string id(peer_id, 16);
  Script s = script_for(id, PIPE_KIND_PEER);
  s.from = from;
  KitResource *r = World::get().kit->add_resource(s, level);
  // The gcid is 20 raw bytes that may include zeros, hence the explicit length. A null gcid
  // becomes an empty string, so two peers without one agree on it.
  PeerIdentity p{id,   gcid ? std::string(reinterpret_cast<const char *>(gcid), 20) : "",
                 size, capability,
                 ip,   tcp_port,
                 from};
  // Only peers get an entry here, which is how peers_equal and copy_lack_info tell them from
  // servers.
  World::get().peers[&r->head] = p;
  World::get().names[&r->head] = id;
  *out = &r->head;
  return 0;
}

// Runs the kit's open first, then turns a script with fail_after_units 0 into a failed connection.
// The result is still 0: the manager learns of the failure from the pipe's state and the
// resource's error code. The cast relies on PIPE_INFO being at the start of KitPipe.
inline int32_t open_with_failure(PIPE_INFO *pipe) {
  int32_t ret = World::get().kit_ops[pipe->_kind - PIPE_KIND_PEER]._pipe_open(pipe);
  auto *p = reinterpret_cast<KitPipe *>(pipe);
  // A script failing after 0 units fails while connecting.
  if (ret == 0 && p->res->script.fail_after_units == 0) {
    set_resource_err_code(pipe->_resource, p->res->script.fail_code);
    pipe->_state = PIPE_STATE_FAILED;
  }
  return ret;
}

// Looks the name up before clearing the caller's pointer, which is the key. Nothing is freed here.
inline int32_t destroy_logged(RESOURCE **resource) {
  World::get().destroyed.push_back(World::get().names[*resource]);
  *resource = nullptr;
  return 0;
}

// The id is compared without regard to case, gcid and size exactly. Address and port are left out,
// so the same peer reported at a new address counts as equal. Servers never match.
inline int32_t peers_equal(RESOURCE *a, RESOURCE *b) {
  auto &peers = World::get().peers;
  if (!peers.count(a) || !peers.count(b)) return 0;
  const PeerIdentity &x = peers[a];
  const PeerIdentity &y = peers[b];
  return strcasecmp(x.peer_id.c_str(), y.peer_id.c_str()) == 0 && x.gcid == y.gcid &&
         x.size == y.size;
}

// Copies from old to fresh, address and port only, and answers 1. If either is not a known peer it
// changes nothing and answers 0.
inline int32_t copy_lack_info(RESOURCE *fresh, RESOURCE *old) {
  auto &peers = World::get().peers;
  if (!peers.count(fresh) || !peers.count(old)) return 0;
  peers[fresh].ip = peers[old].ip;
  peers[fresh].port = peers[old].port;
  return 1;
}

class ConnectManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    settings_initialize();
    qv_set_net_type(QV_NET_TYPE_WIFI);
    qv_set_local_ip(0x08080808);  // a public address: peers are reached directly
    World &w = World::get();
    // Drops the previous test's scripts, names and log and puts the clock back to 1000000.
    w = World{};
    qv_set_time_ms_source(clock_now);
    {
      // The inner scope closes the stream, so the whole 1 MiB is on disk before the kit is given
      // the file.
      std::ofstream f(dir_.file("source.bin"), std::ios::binary);
      f << std::string(1 << 20, 'x');
    }
    kit_ = std::make_unique<Kit>(dir_.file("source.bin"));
    w.kit = kit_.get();
    Kit::register_ops();
    for (uint32_t kind = PIPE_KIND_PEER; kind <= PIPE_KIND_FTP; ++kind) {
      PIPE_KIND_OPS ops = *cm_get_pipe_kind_ops(kind);
      // Saved before _pipe_open is replaced; saved afterwards, open_with_failure would call itself
      // without end.
      w.kit_ops[kind - PIPE_KIND_PEER] = ops;
      ops._pipe_open = open_with_failure;
      ops._server_resource_create = make_server;
      ops._peer_resource_create = make_peer;
      ops._resource_destroy = destroy_logged;
      ops._peer_resource_is_equal = peers_equal;
      ops._peer_resource_copy_lack_info = copy_lack_info;
      cm_register_pipe_kind_ops(kind, &ops);
    }
  }
  void TearDown() override {
    // Managers go first, while the module, the operation tables and the kit's resources they use
    // still exist.
    for (auto &m : managers_) cm_uninit_connect_manager(m.get());
    managers_.clear();
    uninit_connect_manager_module();
    cm_clear_pipe_kind_ops();
    kit_.reset();
    World::get().kit = nullptr;
    qv_set_time_ms_source(nullptr);
    settings_uninitialize();
    vz_os_uninit();
  }

  // Starts the module (reads the settings) and makes one manager.
  CONNECT_MANAGER *start() {
    // Settings have to be stored before this call. Further managers in the same test come from
    // manager(), not from a second start().
    EXPECT_EQ(init_connect_manager_module(), 0);
    return manager();
  }
  CONNECT_MANAGER *manager() {
    // Each manager is allocated on its own, so pointers handed to tests stay valid when the vector
    // grows.
    managers_.push_back(std::make_unique<CONNECT_MANAGER>());
    EXPECT_EQ(cm_init_connect_manager(managers_.back().get(), nullptr, abandon), 0);
    return managers_.back().get();
  }
  static int32_t abandon(void *, RESOURCE *) { return 1; }

  void advance(uint32_t ms) { World::get().now += ms; }
  // One connect-manager cycle, then two seconds pass (the dispatcher's period).
  void cycle(CONNECT_MANAGER *m) {
    // A failure here returns from cycle() at once, so neither the kit nor the clock moves.
    // Otherwise new pipes get their tick before time passes; five cycles take the clock from
    // 1000000 to 1010000.
    ASSERT_EQ(cm_create_pipes(m), 0);
    kit_->tick();
    advance(2000);
  }
  int32_t add_server(CONNECT_MANAGER *m, const std::string &url, uint8_t from = 0) {
    return cm_add_server_resource(m, CM_FILE_INDEX_SELF, url.data(),
                                  static_cast<uint32_t>(url.size()), nullptr, 0, from);
  }
  int32_t add_peer(CONNECT_MANAGER *m, const std::string &id, uint32_t ip = 0x0100000A,
                   uint8_t from = 0, uint8_t level = 0, uint16_t port = 3000) {
    // Every peer gets the same gcid and size, so two of them are equal as soon as their ids match.
    // The id should be 16 characters, the length make_peer reads.
    uint8_t gcid[20] = {1};
    return cm_add_active_peer_resource(m, CM_FILE_INDEX_SELF, id.data(), gcid, 1 << 20, 0, ip, port,
                                       port, level, from);
  }
  // The kit's pipes (open or closed) of the source with this URL or peer id.
  std::vector<KitPipe *> pipes_of(const std::string &name, bool open_only = true) {
    std::vector<KitPipe *> out;
    // Matches by name, not by resource, so pipes of two resources made for the same URL or id come
    // back together.
    for (auto &p : kit_->pipes())
      if (World::get().names[&p->res->head] == name && (!open_only || !p->closed))
        out.push_back(p.get());
    return out;
  }
  RESOURCE *resource(const std::string &name) {
    // May return a resource already destroyed. If several share the name, the first in the map's
    // pointer order is returned, not the newest; null if there is none.
    for (auto &[res, n] : World::get().names)
      if (n == name) return res;
    return nullptr;
  }
  static bool in(LIST *list, void *data) {
    for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n))
      if (n->_data == data) return true;
    return false;
  }
  int destroyed(const std::string &name) {
    int count = 0;
    // Counts every logged destruction of the name, so a test can tell one from two.
    for (auto &d : World::get().destroyed) count += d == name;
    return count;
  }

  // Declared first and so destroyed last, after the kit that was given a file in it.
  qvtest::TempDir dir_;
  std::unique_ptr<Kit> kit_;
  std::vector<std::unique_ptr<CONNECT_MANAGER>> managers_;
};

}  // namespace cmtest
