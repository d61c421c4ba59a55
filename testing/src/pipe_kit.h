// A scripted pipe kit: pipes of the three kinds (peer 201, HTTP 202, FTP 203) that serve a local
// file through the engine's pipe contract, filled into the engine's per-kind operation tables.
// Each pipe follows a script: its speed on the injected clock, range support and in-place range
// change on or off, the ranges it can serve (a peer's bitfield), choking, failure with a given
// code after a given number of units, a size report, units it corrupts; the kit records every
// call. It stands in for the network pipes where a real one does not exist yet or a case cannot
// be made real.
//
// Threads: everything runs on the engine (frame) thread; tests read the kit there (on_frame).
// Header only: its users link the download engine.
#pragma once
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connect_manager/pipe_interface.h"
#include "connect_manager/pipe_kind_ops.h"
#include "interface/qv_time.h"

namespace pipekit {

inline uint32_t now_ms() {
  uint32_t t = 0;
  qv_time_ms(&t);
  return t;
}

struct Script {
  uint32_t kind = PIPE_KIND_HTTP;
  uint32_t speed = 1u << 20;        // bytes per second on the injected clock
  bool support_range = true;        // false: serves only from where it stands, sets range support 0
  bool change_in_place = true;      // false: a new range while busy waits for the current one
  std::vector<RANGE> can_download;  // empty: the whole file
  uint32_t choke_ms = 0;            // choked this long after opening (peers)
  uint32_t fail_after_units = UINT32_MAX;  // units delivered before failing
  uint32_t fail_code = 0;
  uint32_t stall_after_units = UINT32_MAX;  // units delivered before it stops sending (stays open)
  bool report_size = false;             // reports the file's size once connected
  std::set<uint32_t> corrupt_units;     // a byte flipped in each of these units
  uint32_t corrupt_times = UINT32_MAX;  // how many deliveries of a corrupt unit are corrupted
  uint8_t from = 0;                     // peers: the origin code
  bool cdn = false;
  bool farlo = false;
};

struct KitResource {
  RESOURCE head;  // first: the engine sees a RESOURCE
  Script script;
  int id = 0;
};

class Kit;

struct KitPipe {
  PIPE_INFO head;  // first: the engine sees a PIPE_INFO
  Kit *kit = nullptr;
  KitResource *res = nullptr;
  int id = 0;
  uint32_t opened_at = 0;
  uint32_t last_tick = 0;
  double budget = 0;
  uint32_t delivered = 0;
  uint32_t position = 0;  // next unit when ranges are not supported
  bool closed = false;
};

class Kit {
 public:
  explicit Kit(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    owned_ = s.str();
    self() = this;
  }
  // Serves bytes the test holds, which must outlive the kit, without a file or a copy between
  // (the simulations' files of 160 MiB cost seconds to write, read back and copy).
  struct FromBytes {};
  Kit(FromBytes, const std::string &data) : data_(data) { self() = this; }
  ~Kit() {
    for (auto &p : pipes_) uninit_pipe_info(&p->head);
    if (self() == this) self() = nullptr;
  }

  // Fills the engine's three operation tables with the kit's functions.
  static void register_ops() {
    for (uint32_t kind = PIPE_KIND_PEER; kind <= PIPE_KIND_FTP; ++kind) {
      PIPE_KIND_OPS ops{};
      ops._pipe_create = create;
      ops._pipe_open = open;
      ops._pipe_close = close;
      ops._pipe_get_speed = speed;
      ops._pipe_change_ranges = change_ranges;
      ops._resource_destroy = destroy_resource;
      ops._resource_is_support_range = [](RESOURCE *r) {
        return reinterpret_cast<KitResource *>(r)->script.support_range ? 1 : 0;
      };
      ops._resource_is_farlo = [](RESOURCE *r) {
        return reinterpret_cast<KitResource *>(r)->script.farlo ? 1 : 0;
      };
      ops._resource_is_cdn = [](RESOURCE *r) {
        return reinterpret_cast<KitResource *>(r)->script.cdn ? 1 : 0;
      };
      ops._resource_get_from = [](RESOURCE *r) {
        return reinterpret_cast<KitResource *>(r)->script.from;
      };
      cm_register_pipe_kind_ops(kind, &ops);
    }
  }

  // A resource of the script's kind.
  KitResource *add_resource(const Script &script, uint32_t level = 0) {
    auto r = std::make_unique<KitResource>();
    init_resource_info(&r->head, RESOURCE_KIND_PEER + (script.kind - PIPE_KIND_PEER));
    set_resource_level(&r->head, level);
    r->script = script;
    r->id = static_cast<int>(resources_.size()) + 1;
    resources_.push_back(std::move(r));
    return resources_.back().get();
  }

  // Creates a pipe through the engine's table for the resource's kind, binds the interface and
  // opens it.
  KitPipe *open_pipe(KitResource *resource, void *owner, PIPE_INTERFACE *interface) {
    PIPE_INFO *pipe = nullptr;
    if (cm_pipe_create(resource->script.kind, owner, &resource->head, &pipe, nullptr) != 0)
      return nullptr;
    dp_set_pipe_interface(pipe, interface);
    cm_pipe_open(pipe);
    return reinterpret_cast<KitPipe *>(pipe);
  }

  // Moves every open pipe on to the clock's present time.
  void tick() {
    for (auto &p : pipes_) {
      if (!p->closed) step(p.get());
    }
  }

  const std::string &data() const { return data_; }
  std::vector<std::string> &calls() { return calls_; }
  std::vector<std::unique_ptr<KitPipe>> &pipes() { return pipes_; }
  bool called(const std::string &prefix) const {
    for (const std::string &c : calls_) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  static Kit *&self() {
    static Kit *kit = nullptr;
    return kit;
  }

  void log(const KitPipe *p, const std::string &what) {
    calls_.push_back(what + " " + std::to_string(p->head._kind) + "#" + std::to_string(p->id));
  }

  static int32_t create(void *owner, RESOURCE *resource, PIPE_INFO **out, void *) {
    Kit *kit = self();
    if (kit == nullptr || resource == nullptr || out == nullptr || *out != nullptr) return -1;
    auto *res = reinterpret_cast<KitResource *>(resource);
    auto p = std::make_unique<KitPipe>();
    init_pipe_info(&p->head, res->script.kind, resource, owner);
    p->kit = kit;
    p->res = res;
    p->id = static_cast<int>(kit->pipes_.size()) + 1;
    *out = &p->head;
    kit->log(p.get(), "create");
    kit->pipes_.push_back(std::move(p));
    return 0;
  }

  static int32_t open(PIPE_INFO *pipe) {
    auto *p = reinterpret_cast<KitPipe *>(pipe);
    p->kit->log(p, "open");
    p->opened_at = p->last_tick = now_ms();
    const Script &s = p->res->script;
    pipe->_is_support_range = s.support_range ? 1 : 0;
    pipe->_is_support_change_range = s.change_in_place ? 1 : 0;
    uint32_t units = static_cast<uint32_t>((p->kit->data_.size() + kUnit - 1) / kUnit);
    if (s.can_download.empty()) {
      RANGE all{0, units};
      dp_add_can_download_ranges(pipe, &all);
    } else {
      for (const RANGE &r : s.can_download) dp_add_can_download_ranges(pipe, &r);
    }
    pipe->_state = s.choke_ms != 0 ? PIPE_STATE_CHOKED : PIPE_STATE_DOWNLOADING;
    if (pipe->_state == PIPE_STATE_DOWNLOADING) pipe->_dispatch_time = p->opened_at;
    if (s.report_size) {
      int32_t r = pi_set_file_size(pipe, p->kit->data_.size());
      p->kit->log(p, "size " + std::to_string(r));
    }
    return 0;
  }

  static int32_t close(PIPE_INFO *pipe) {
    auto *p = reinterpret_cast<KitPipe *>(pipe);
    p->kit->log(p, "close");
    p->closed = true;
    dp_set_pipe_interface(pipe, nullptr);
    pipe->_speed = 0;
    return 0;
  }

  static uint32_t speed(PIPE_INFO *pipe) {
    auto *p = reinterpret_cast<KitPipe *>(pipe);
    pipe->_speed = pipe->_state == PIPE_STATE_DOWNLOADING ? p->res->script.speed : 0;
    if (p->delivered >= p->res->script.stall_after_units) pipe->_speed = 0;  // a stalled pipe
    return pipe->_speed;
  }

  static int32_t change_ranges(PIPE_INFO *pipe, const RANGE *range, uint32_t reset) {
    auto *p = reinterpret_cast<KitPipe *>(pipe);
    p->kit->log(p, "change " + std::to_string(range->index) + "+" + std::to_string(range->num) +
                       (reset ? " reset" : ""));
    if (pipe->_state == PIPE_STATE_FAILED) return -1;
    if (!p->res->script.change_in_place && dp_get_uncomplete_ranges_list_size(pipe) != 0 &&
        reset == 0) {
      dp_add_uncomplete_ranges(pipe, range);  // queued behind the current one
      return 0;
    }
    dp_clear_uncomplete_ranges_list(pipe);
    dp_add_uncomplete_ranges(pipe, range);
    if (!p->res->script.support_range) p->position = 0;
    dp_adjust_uncomplete_2_can_download_ranges(pipe);
    return 0;
  }

  static int32_t destroy_resource(RESOURCE **resource) {
    *resource = nullptr;  // the kit owns its resources
    return 0;
  }

  void fail(KitPipe *p) {
    const Script &s = p->res->script;
    log(p, "fail " + std::to_string(s.fail_code));
    set_resource_err_code(&p->res->head, s.fail_code);
    p->head._state = PIPE_STATE_FAILED;
    p->head._speed = 0;
  }

  void step(KitPipe *p) {
    PIPE_INFO *pipe = &p->head;
    uint32_t now = now_ms();
    uint32_t elapsed = now - p->last_tick;
    p->last_tick = now;
    const Script &s = p->res->script;
    if (pipe->_state == PIPE_STATE_CHOKED) {
      if (now - p->opened_at < s.choke_ms) return;
      pipe->_state = PIPE_STATE_DOWNLOADING;
      pipe->_dispatch_time = now;
      log(p, "unchoke");
      return;
    }
    if (pipe->_state != PIPE_STATE_DOWNLOADING) return;
    if (dp_get_uncomplete_ranges_list_size(pipe) == 0) return;
    p->budget += static_cast<double>(s.speed) * elapsed / 1000.0;
    while (p->budget >= kUnit || (p->budget > 0 && last_unit_fits(p))) {
      if (p->delivered >= s.stall_after_units) return;
      if (p->delivered >= s.fail_after_units) {
        fail(p);
        return;
      }
      RANGE head{0, 0};
      dp_get_uncomplete_ranges_head_range(pipe, &head);
      if (head.num == 0) break;
      uint32_t unit = head.index;
      if (!s.support_range) {
        // Without ranges the server sends from its position; units before the range are wasted.
        unit = p->position;
      }
      dp_set_download_range(pipe, &head);
      uint64_t start = static_cast<uint64_t>(unit) * kUnit;
      if (start >= data_.size()) {
        dp_clear_uncomplete_ranges_list(pipe);
        break;
      }
      uint32_t length =
          static_cast<uint32_t>(data_.size() - start < kUnit ? data_.size() - start : kUnit);
      char *buffer = nullptr;
      uint32_t buffer_length = kUnit;
      int32_t got = pi_get_data_buffer(pipe, &buffer, &buffer_length);
      if (got != 0 || buffer == nullptr) {
        pipe_set_err_get_buffer(pipe, 1);
        log(p, "no-buffer " + std::to_string(got));
        return;
      }
      pipe_set_err_get_buffer(pipe, 0);
      memcpy(buffer, data_.data() + start, length);
      if (s.corrupt_units.count(unit) != 0 && corrupted_[p->res][unit] < s.corrupt_times) {
        ++corrupted_[p->res][unit];
        buffer[length / 2] ^= 0x5A;
        log(p, "corrupt " + std::to_string(unit));
      }
      RANGE one{unit, 1};
      int32_t ret = pi_put_data(pipe, &one, &buffer, length, buffer_length, &p->res->head);
      log(p, "put " + std::to_string(unit) + " " + std::to_string(ret));
      p->budget -= length;
      ++p->delivered;
      p->position = unit + 1;
      dp_delete_uncomplete_ranges(pipe, &one);
      // The download range is what is still to come of the range being fetched.
      RANGE rest{0, 0};
      dp_get_uncomplete_ranges_head_range(pipe, &rest);
      if (rest.num != 0) dp_set_download_range(pipe, &rest);
      if (dp_get_uncomplete_ranges_list_size(pipe) == 0) {
        dp_clear_download_range(pipe);
        log(p, "finish");
        pi_notify_dispatch_data_finish(pipe);
        break;
      }
    }
  }

  bool last_unit_fits(KitPipe *p) {
    RANGE head{0, 0};
    dp_get_uncomplete_ranges_head_range(&p->head, &head);
    if (head.num == 0) return false;
    uint64_t start = static_cast<uint64_t>(head.index) * kUnit;
    return start < data_.size() && data_.size() - start <= p->budget;
  }

  static constexpr uint32_t kUnit = 16384;
  std::string owned_;  // the file's bytes, for a kit made from a file
  const std::string &data_ = owned_;
  std::vector<std::unique_ptr<KitResource>> resources_;
  std::vector<std::unique_ptr<KitPipe>> pipes_;
  std::vector<std::string> calls_;
  std::map<KitResource *, std::map<uint32_t, uint32_t>> corrupted_;
};

}  // namespace pipekit
