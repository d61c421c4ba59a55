// The data manager with block verification, on the real frame, file threads and data file, fed by
// kit pipes through the pipe contract; SHA-1 values computed independently with OpenSSL.
#include <sys/stat.h>

#include <random>

#include "dm_harness.h"

namespace dmtest {
namespace {
namespace data_manager_test {

using pipekit::Kit;
using pipekit::KitPipe;
using pipekit::KitResource;
using pipekit::Script;

std::string random_bytes(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    memcpy(&out[i], &v, size - i < 8 ? size - i : 8);
  }
  return out;
}

class DataManagerTest : public DataSideTest {
 protected:
  void SetUp() override {
    DataSideTest::SetUp();
    path_ = dir_.path() + "/";
  }
  void TearDown() override {
    on_frame([&] {
      if (h_ != nullptr && !stopped_) {
        h_->stop();
        dm_unit_data_manager(&h_->dm);
      }
    });
    if (h_ != nullptr && !stopped_) wait_closed(*h_);
    on_frame([&] {
      kit_.reset();
      cm_clear_pipe_kind_ops();
      clear_globla_pipe_function_table();
      dm_register_task_ops(nullptr);
    });
    delete h_;
    DataSideTest::TearDown();
  }

  // A source file in the folder, served by the kit.
  void make_source(uint64_t size, uint64_t seed = 7) {
    source_ = random_bytes(size, seed);
    write_file(path_ + "source.bin", source_);
    kit_ = std::make_unique<Kit>(path_ + "source.bin");
    h_ = new Harness;
    on_frame([&] { h_->init(kit_.get()); });
  }

  // Runs the kit and the dispatcher on the injected clock until the status leaves 101.
  // With until_end, goes on past the rounds (the disk may lag the clock) until the status
  // changes or the handshake deadline passes.
  int32_t run(int rounds = 4000, bool until_end = true) {
    int32_t status = DM_STATUS_RUNNING;
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake * 3;
    for (int i = 0; status == DM_STATUS_RUNNING &&
                    (i < rounds || (until_end && std::chrono::steady_clock::now() < deadline));
         ++i) {
      qvtest::frame_clock().advance(100);
      on_frame([&] {
        kit_->tick();
        h_->dispatch();
        if (i % 10 == 9) dm_handle_extra_things(&h_->dm);  // the task manager's 1 s pass
        status = dm_get_status_code(&h_->dm);
      });
    }
    return status;
  }

  void hub_hashes() {
    std::string b = bcids_of(source_);
    uint32_t bs = block_size_for(source_.size());
    on_frame([&] {
      EXPECT_EQ(dm_set_hub_return_info(&h_->dm, 0, reinterpret_cast<const uint8_t *>(b.data()),
                                       static_cast<uint32_t>(b.size() / 20), bs, source_.size()),
                0);
    });
  }

  std::string path_;
  std::string source_;
  std::unique_ptr<Kit> kit_;
  Harness *h_ = nullptr;
  bool stopped_ = false;
};

TEST_F(DataManagerTest, TwentyMegabytesFromFourPipesWithACorruptUnitInBlockThree) {
  make_source((20ull << 20) + 1);
  hub_hashes();
  uint64_t before = 0;
  KitResource *bad = nullptr;
  on_frame([&] {
    before = dm_data_buffer_in_use_size();
    ASSERT_EQ(dm_set_file_info(&h_->dm, "film.bin", path_.c_str(), "http://127.0.0.1/film.bin", ""),
              0);
    Script peer;
    peer.kind = PIPE_KIND_PEER;
    peer.speed = 3u << 20;
    peer.can_download = {RANGE{48, 16}};  // block 3 only
    peer.corrupt_units = {50};
    bad = kit_->add_resource(peer);
    h_->add(bad);
    Script http;
    http.speed = 4u << 20;
    KitResource *origin = kit_->add_resource(http, RESOURCE_LEVEL_ORIGIN);
    dm_set_origin_resource(&h_->dm, &origin->head);
    h_->dm._only_origin = 0;
    h_->add(origin);
    Script ftp = http;
    ftp.kind = PIPE_KIND_FTP;
    h_->add(kit_->add_resource(ftp));
    Script peer2;
    peer2.kind = PIPE_KIND_PEER;
    peer2.speed = 2u << 20;
    peer2.choke_ms = 300;
    h_->add(kit_->add_resource(peer2));
    h_->dispatch();
  });
  int32_t status = run();
  if (status != DM_STATUS_SUCCESS) {
    on_frame([&] {
      FILE_INFO *f = &h_->dm._file;
      printf(
          "recv %u written %u checked %u buffered %u queue %u checking %u inflight %d pending %u "
          "status %d\n",
          range_list_get_total_num(&f->_receiver._received_ranges),
          range_list_get_total_num(&f->_written_ranges),
          range_list_get_total_num(&f->_checked_ranges),
          range_list_get_total_num(&f->_receiver._buffered_ranges), list_size(&f->_check_queue),
          f->_checking_block, f->_read_in_flight, list_size(&f->_pending_writes), h_->dm._status);
      for (auto &c : kit_->calls())
        if (c.rfind("put", 0) != 0) printf("%s\n", c.c_str());
    });
  }
  ASSERT_EQ(status, DM_STATUS_SUCCESS);
  on_frame([&] {
    EXPECT_TRUE(kit_->called("corrupt 50 201#1"));
    EXPECT_EQ(get_resource_error_times(&bad->head), 1u);  // blamed once, not given up
    EXPECT_EQ(get_resource_state(&bad->head), 0u);
    EXPECT_EQ(list_size(&h_->dm._correct_manager._error_blocks), 0u);
    uint8_t cid[20], gcid[20];
    EXPECT_EQ(dm_get_cid(&h_->dm, cid), 1);
    EXPECT_EQ(dm_get_calc_gcid(&h_->dm, gcid), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cid), 20), cid_of(source_));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(gcid), 20), sha1(bcids_of(source_)));
    char *name = nullptr;
    dm_get_filnal_file_name(&h_->dm, &name);
    EXPECT_STREQ(name, "film.bin");
    uint64_t server = 0, peer = 0;
    dm_get_dl_bytes(&h_->dm, &server, &peer, nullptr, nullptr);
    EXPECT_GE(server + peer, source_.size());
  });
  EXPECT_EQ(read_file(path_ + "film.bin"), source_);
  EXPECT_FALSE(qv_file_exist((path_ + "film.bin.qz").c_str()));
  EXPECT_FALSE(qv_file_exist((path_ + "film.bin.qz.cfg").c_str()));
  on_frame([&] {
    h_->stop();
    dm_unit_data_manager(&h_->dm);
  });
  wait_closed(*h_);
  stopped_ = true;
  on_frame([&] { EXPECT_EQ(dm_data_buffer_in_use_size(), before); });
}

// Who delivered a failing block decides whom it is blamed on and what happens next.
struct CorrectionCase {
  const char *name;
  const char *file_name;
  int sources;        // pipes serving the bad block, all corrupting it
  bool origin_alone;  // the only source is the origin server
  int32_t status;     // the data manager's status at the end
  uint32_t error_times;
  uint32_t resource_state;
};

class CorrectionTest : public DataManagerTest,
                       public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(CorrectionTest, BlockThatKeepsFailing) {
  const CorrectionCase &c = GetParam();
  make_source(2ull << 20, 11);  // 8 blocks
  hub_hashes();
  std::vector<KitResource *> bad;
  on_frame([&] {
    ASSERT_EQ(dm_set_file_info(&h_->dm, c.file_name, path_.c_str(), "", ""), 0);
    h_->dm._only_origin = 0;
    Script corrupt;
    corrupt.kind = PIPE_KIND_PEER;
    corrupt.can_download = {RANGE{16, 16}};  // block 1
    corrupt.corrupt_units = {20};
    if (c.origin_alone) {
      corrupt.kind = PIPE_KIND_HTTP;
      corrupt.can_download.clear();
      corrupt.corrupt_times = 1;
      KitResource *origin = kit_->add_resource(corrupt, RESOURCE_LEVEL_ORIGIN);
      dm_set_origin_resource(&h_->dm, &origin->head);
      bad.push_back(origin);
      h_->add(origin);
      return;
    }
    for (int i = 0; i < c.sources; ++i) {
      // Two sources split the block so both deliver units of it.
      Script s = corrupt;
      if (c.sources == 2) {
        s.can_download = {RANGE{16u + 8u * i, 8}};
        s.corrupt_units = {16u + 8u * i + 2};
      }
      bad.push_back(kit_->add_resource(s));
      h_->add(bad.back());
    }
    Script good;  // serves everything but the bad block
    good.can_download = {RANGE{0, 16}, RANGE{32, 96}};
    h_->add(kit_->add_resource(good));
  });
  int32_t status = run(1500, c.status != DM_STATUS_RUNNING);
  // Without a source that serves the block unbroken, the download cannot end in success.
  EXPECT_EQ(status, c.status) << c.name;
  on_frame([&] {
    for (KitResource *r : bad) {
      EXPECT_EQ(get_resource_error_times(&r->head), c.error_times) << c.name;
      EXPECT_EQ(get_resource_state(&r->head), c.resource_state) << c.name;
    }
    if (c.origin_alone) {
      EXPECT_EQ(h_->origin_mode, 1);
      EXPECT_EQ(dm_only_use_origin(&h_->dm), 1);
      EXPECT_EQ(dm_bcid_is_valid(&h_->dm), 0);  // the hub's ids were dropped
    }
  });
  if (c.status == DM_STATUS_SUCCESS && !c.origin_alone) {
    EXPECT_EQ(read_file(path_ + c.file_name).size(), source_.size());
  }
  if (c.origin_alone) {
    EXPECT_EQ(read_file(path_ + c.file_name), source_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorrectionTest,
    ::testing::Values(
        // Two peers split the block: nobody is blamed; the sixth failure gives up the block,
        // which a "mkv" file accepts and a "zip" file does not.
        CorrectionCase{"two sources, mkv", "two.mkv", 2, false, DM_STATUS_SUCCESS, 0, 0},
        CorrectionCase{"two sources, zip", "two.zip", 2, false, DM_STATUS_CANNOT_CORRECT, 0, 0},
        // One peer: blamed at each failure and given up at its fourth.
        CorrectionCase{"one peer", "one.zip", 1, false, DM_STATUS_RUNNING, 4, 2},
        // The origin alone: hub ids dropped, origin only, the file completes from it.
        CorrectionCase{"origin alone", "origin.zip", 1, true, DM_STATUS_SUCCESS, 0, 0}),
    [](const ::testing::TestParamInfo<CorrectionCase> &i) {
      std::string n = i.param.name;
      for (char &ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace data_manager_test
}  // namespace
}  // namespace dmtest
