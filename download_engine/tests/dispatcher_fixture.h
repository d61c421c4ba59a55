// Plays the P2SP task for the dispatcher on the frame thread: a real data manager and data file
// (dm_harness.h), a real connect manager whose sources are kit resources chosen by URL or peer id
// (connect_manager_fixture.h), and the dispatcher between them, started as the task starts it.
// Every range handed to a pipe is recorded as a trace line.
#pragma once
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "common/qv_string.h"
#include "connect_manager_fixture.h"
#include "data_manager/file_manager_internal.h"
#include "dispatcher/dispatcher.h"
#include "dm_harness.h"

namespace dmtest {

struct DsTask {
  DISPATCHER ds{};
  CONNECT_MANAGER cm{};
  std::vector<std::string> trace;
  static DsTask *&current() {
    static DsTask *t = nullptr;
    return t;
  }
};

inline void record_handout(PIPE_INFO *pipe, const RANGE *range, uint32_t reset, int32_t ok) {
  auto *p = reinterpret_cast<pipekit::KitPipe *>(pipe);
  if (DsTask::current() == nullptr) return;
  DsTask::current()->trace.push_back(std::to_string(pipe->_kind) + "#" + std::to_string(p->id) +
                                     " " + std::to_string(range->index) + "+" +
                                     std::to_string(range->num) + (reset ? " r" : "") +
                                     (ok ? "" : " x"));
}

class DispatcherTest : public DataSideTest {
 protected:
  void SetUp() override {
    DataSideTest::SetUp();
    // Room for every unit in flight: pipes never wait for the disk, so what they deliver at each
    // step of the clock, and what the dispatcher hands out, does not depend on the disk's pace.
    on_frame([] {
      uninit_data_manager_module();
      settings_set_int_item("data_buffer.max_alloc_buffer_size", 256 << 20);
      settings_set_int_item("data_buffer.max_cache_buffer_size", 256 << 20);
      ASSERT_EQ(init_data_manager_module(), 0);
    });
  }
  void TearDown() override {
    finish();
    qv_set_net_type(0);
    DataSideTest::TearDown();
  }
  // Stops the task, waits for its files to close and takes the modules down.
  void finish() {
    if (started_) {
      on_frame([&] {
        ds_stop_dispatcher(&t_.ds);
        ds_unit_dispatcher(&t_.ds);
        cm_uninit_connect_manager(&t_.cm);
        dm_unit_data_manager(&h_.dm);
      });
      wait_closed(h_);
      on_frame([&] {
        ds_set_handout_hook(nullptr);
        uninit_dispatcher_module();
        uninit_connect_manager_module();
        kit_.reset();
        cmtest::World::get().kit = nullptr;
        cm_clear_pipe_kind_ops();
        clear_globla_pipe_function_table();
        dm_register_task_ops(nullptr);
      });
    }
    started_ = false;
    DsTask::current() = nullptr;
  }

  // The source file and the task around it, in its own folder; scripts by URL or peer id are
  // set after it and before the sources are added. The kit serves source_ itself (a test may
  // pass source_ to keep its bytes for another run without a copy).
  void make(const std::string &source, bool with_size = true, const std::string &folder = "a") {
    path_ = dir_.path() + "/" + folder + "/";
    std::filesystem::create_directories(path_);
    h_.~Harness();
    new (&h_) Harness;
    t_.trace.clear();
    t_.ds = DISPATCHER{};
    t_.cm = CONNECT_MANAGER{};
    if (&source != &source_) source_ = source;
    kit_ = std::make_unique<pipekit::Kit>(pipekit::Kit::FromBytes{}, source_);
    cmtest::World &w = cmtest::World::get();
    w = cmtest::World{};
    w.kit = kit_.get();
    qv_set_net_type(QV_NET_TYPE_WIFI);
    qv_set_local_ip(0x08080808);
    DsTask::current() = &t_;
    int32_t ret = -1;
    on_frame([&] {
      h_.init(kit_.get());
      DM_TASK_OPS task{};
      task._notify_file_creating_result = [](void *, int32_t c) {
        Harness::current()->created = c;
      };
      task._notify_file_closing_result = [](void *, int32_t) { Harness::current()->closed = 1; };
      task._dispatch_at_pipe = [](void *, PIPE_INFO *pipe, int32_t flag) {
        ds_dispatch_at_pipe(&DsTask::current()->ds, pipe, flag);
      };
      task._start_dispatcher_immediate = [](void *) {
        ds_start_dispatcher_immediate(&DsTask::current()->ds);
      };
      task._notify_repeated_data = [](void *) {
        ds_start_dispatcher_for_repeated_data(&DsTask::current()->ds);
      };
      dm_register_task_ops(&task);
      for (uint32_t kind = PIPE_KIND_PEER; kind <= PIPE_KIND_FTP; ++kind) {
        PIPE_KIND_OPS ops = *cm_get_pipe_kind_ops(kind);
        w.kit_ops[kind - PIPE_KIND_PEER] = ops;
        ops._pipe_open = cmtest::open_with_failure;
        ops._server_resource_create = cmtest::make_server;
        ops._peer_resource_create = cmtest::make_peer;
        ops._resource_destroy = cmtest::destroy_logged;
        ops._peer_resource_is_equal = cmtest::peers_equal;
        ops._peer_resource_copy_lack_info = cmtest::copy_lack_info;
        cm_register_pipe_kind_ops(kind, &ops);
      }
      ret = init_connect_manager_module();
      if (ret == 0) ret = cm_set_task_max_pipe(16);
      if (ret == 0) ret = init_dispatcher_module();
      if (ret == 0) ret = dm_set_file_info(&h_.dm, "film.bin", path_.c_str(), "", "");
      if (ret == 0 && with_size) {
        std::string b = bcids_of(source_);
        ret = dm_set_hub_return_info(&h_.dm, 0, reinterpret_cast<const uint8_t *>(b.data()),
                                     static_cast<uint32_t>(b.size() / 20),
                                     block_size_for(source_.size()), source_.size());
        // The hub's answer gives the size too; a small file takes it only from there.
        if (ret == 0 && dm_get_file_size(&h_.dm) != source_.size())
          ret = dm_set_file_size(&h_.dm, source_.size());
      }
      h_.dm._only_origin = 0;
      if (ret == 0) ret = cm_init_connect_manager(&t_.cm, &h_.dm, abandon);
      DM_DISPATCHER_INFO info{};
      if (ret == 0) ret = dm_get_dispatcher_data_info(&h_.dm, &info);
      if (ret == 0) ret = ds_init_dispatcher(&t_.ds, &info, &t_.cm);
      ds_set_handout_hook(record_handout);
    });
    ASSERT_EQ(ret, 0);
    started_ = true;
  }
  static int32_t abandon(void *owner, RESOURCE *resource) {
    return dm_abandon_resource(static_cast<DATA_MANAGER *>(owner), resource);
  }

  void script(const std::string &name, const pipekit::Script &s) {
    cmtest::World::get().scripts[name] = s;
  }
  void add_server(const std::string &url) {
    on_frame([&] {
      EXPECT_EQ(cm_add_server_resource(&t_.cm, CM_FILE_INDEX_SELF, url.data(),
                                       static_cast<uint32_t>(url.size()), nullptr, 0, 0),
                0);
    });
  }
  void add_origin(const std::string &url) {
    on_frame([&] {
      RESOURCE *origin = nullptr;
      EXPECT_EQ(
          cm_add_origin_server_resource(&t_.cm, CM_FILE_INDEX_SELF, url.data(),
                                        static_cast<uint32_t>(url.size()), nullptr, 0, &origin),
          0);
      if (origin != nullptr) dm_set_origin_resource(&h_.dm, origin);
      h_.dm._only_origin = 0;
    });
  }
  void add_peer(const std::string &id, uint32_t ip) {
    on_frame([&] {
      uint8_t gcid[20] = {1};
      EXPECT_EQ(cm_add_active_peer_resource(&t_.cm, CM_FILE_INDEX_SELF, id.data(), gcid,
                                            source_.size(), 0, ip, 3000, 3000, 0, 0),
                0);
    });
  }
  void start() {
    on_frame([&] { ASSERT_EQ(ds_start_dispatcher(&t_.ds), 0); });
  }

  // Runs the pipes on the injected clock in 100 ms steps (the cycle timer fires as the clock
  // passes it) until the status leaves 101 or the rounds run out.
  int32_t run(int rounds, const std::function<void(int)> &each = nullptr) {
    int32_t status = DM_STATUS_RUNNING;
    for (int i = 0; status == DM_STATUS_RUNNING && i < rounds; ++i) {
      advance(100);
      on_frame([&] {
        kit_->tick();
        if (i % 10 == 9) dm_handle_extra_things(&h_.dm);
        if (each) each(i);
        status = dm_get_status_code(&h_.dm);
      });
      settle_checks();
    }
    return status;
  }

  // Waits (in real time, bounded) for the data file's creation, every write, read and flush the
  // file threads have under way and the block checks that follow them (a write is finished only
  // when the flush that covers it is back). A block is checked once its
  // write is back from the disk: draining the file threads at every step puts each check, and
  // so each failed block, at the same step of every run, whatever the disk's pace.
  void settle_checks() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool busy = true;
    while (busy && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] {
        FILE_INFO *f = &h_.dm._file;
        TMP_FILE *tmp = f->_tmp_file;
        bool disk = tmp != nullptr && (!tmp->writes.empty() || tmp->write_in_flight != nullptr ||
                                       !tmp->reads.empty() || tmp->read_in_flight != nullptr ||
                                       tmp->flush_in_flight || !tmp->flushing.empty());
        busy = disk || list_size(&f->_check_queue) != 0 || list_size(&f->_pending_writes) != 0 ||
               f->_read_in_flight != 0 ||
               (h_.created == -1 && range_list_get_total_num(&f->_receiver._received_ranges)) ||
               f->_checking_block != FILE_INFO_NO_CHECK;
      });
    }
    EXPECT_FALSE(busy) << "the file threads did not settle";
  }

  pipekit::KitPipe *pipe_of(const std::string &name) {
    for (auto &p : kit_->pipes())
      if (cmtest::World::get().names[&p->res->head] == name) return p.get();
    return nullptr;
  }
  std::vector<std::string> handouts_to(pipekit::KitPipe *p) {
    std::vector<std::string> out;
    std::string prefix = std::to_string(p->head._kind) + "#" + std::to_string(p->id) + " ";
    for (auto &line : t_.trace)
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }

  std::string path_;
  std::string source_;
  std::unique_ptr<pipekit::Kit> kit_;
  Harness h_;
  DsTask t_;
  bool started_ = false;
};

}  // namespace dmtest
