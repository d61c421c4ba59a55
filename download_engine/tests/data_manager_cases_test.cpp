// Tables of the data manager's edge cases, its naming rules, the buffer ownership of the pipe
// contract, and the contract's own defaults.
#include <functional>

#include "dm_harness.h"

namespace dmtest {
namespace {
namespace data_manager_cases_test {

// Drives a data manager with pieces of a known byte pattern and checks what it keeps, throws away,
// names and writes. The base fixture owns the manager, one peer and one origin resource, and a
// directory; two derived fixtures run one table row per test, and the plain tests script whole
// downloads. Calls into the manager go through on_frame, while results that come later, such as a
// finished close, are polled from the test body. The pool's bytes in use are noted at the start
// and must match after the stop and close.
constexpr uint64_t kMiB = 1ull << 20;

// Shared by every test here. The two resources differ in kind because the origin-only rule accepts
// one and throws away the other's data.
class DmCaseTest : public DataSideTest {
 protected:
  void SetUp() override {
    DataSideTest::SetUp();
    path_ = dir_.path() + "/";
    on_frame([&] {
      h_.init(nullptr);
      init_resource_info(&peer_, RESOURCE_KIND_PEER);
      init_resource_info(&origin_, RESOURCE_KIND_HTTP);
      // Read after the manager's init, so bytes that init itself may hold belong to the baseline
      // and are not reported as lost.
      before_ = dm_data_buffer_in_use_size();
    });
  }
  void TearDown() override {
    on_frame([&] {
      // Some tests stop the manager themselves, so it is stopped here only if its status does not
      // say so already.
      if (h_.dm._status != DM_STATUS_STOPPED) dm_unit_data_manager(&h_.dm);
    });
    // The close has to be over before the byte comparison; a buffer still held by a pending write
    // would look lost.
    wait_closed(h_);
    on_frame([&] {
      EXPECT_EQ(dm_data_buffer_in_use_size(), before_) << "a buffer was lost or freed twice";
      // Tests may register tables and operations that are global; clearing them keeps one test
      // from reaching into the next.
      clear_globla_pipe_function_table();
      cm_clear_pipe_kind_ops();
      dm_register_task_ops(nullptr);
    });
    DataSideTest::TearDown();
  }

  // Hands bytes [unit * 16 KiB, + length) of the pattern to the data manager as range
  // {unit, count}; the put's answer.
  int32_t put(uint32_t unit, uint32_t count, uint32_t length, RESOURCE *resource) {
    // Two lengths travel with a piece: this one is the buffer's capacity, which the pool needs to
    // take it back, and `length` is how many bytes hold data.
    uint32_t buffer_length = count * kUnit;
    char *buffer = nullptr;
    EXPECT_EQ(dm_get_data_buffer(&h_.dm, &buffer, &buffer_length), 0);
    // The pattern depends on the absolute file offset, so a finished file can be compared with
    // pattern(0), pattern(1) and so on.
    for (uint32_t i = 0; i < length; ++i) buffer[i] = pattern(uint64_t(unit) * kUnit + i);
    RANGE r{unit, count};
    int32_t ret = dm_put_data(&h_.dm, &r, &buffer, length, buffer_length, resource);
    // The put takes the buffer whatever becomes of the data, so the caller must not free it, even
    // when the piece is thrown away.
    EXPECT_EQ(buffer, nullptr);
    return ret;
  }

  // Reads the status on the frame until it is `code` or the handshake time has passed; the last
  // status read.
  int32_t wait_status(int32_t code) {
    int32_t status = 0;
    for (auto end = std::chrono::steady_clock::now() + qvtest::kHandshake;
         status != code && std::chrono::steady_clock::now() < end;) {
      on_frame([&] { status = dm_get_status_code(&h_.dm); });
    }
    return status;
  }
  // A running total of discarded data bytes, not buffer bytes: a piece of 100 bytes in a 16 KiB
  // buffer adds 100.
  uint64_t thrown() { return h_.dm._file._report[1]; }
  bool received(uint32_t index, uint32_t num) {
    RANGE r{index, num};
    return dm_range_is_recv(&h_.dm, &r) != 0;
  }
  // Brings the manager to the point where peers can deliver. A size of 0 leaves the size unset,
  // since dm_set_file_size refuses 0 with 6153.
  void use(const char *name, uint64_t size) {
    ASSERT_EQ(dm_set_file_info(&h_.dm, name, path_.c_str(), "", ""), 0);
    // While this is 1, pieces from a peer are thrown away, and nearly all rows put theirs as a
    // peer.
    h_.dm._only_origin = 0;
    // Comes before the size: until the hub has answered, a small size is put off with 6160.
    dm_shub_no_result(&h_.dm);
    if (size != 0) {
      ASSERT_EQ(dm_set_file_size(&h_.dm, size), 0);
    }
  }
  // Writes each range as index+num and a space, so units 200 to 327 read "200+128 " and the
  // trailing space belongs in the expected text. Nothing to fetch gives an empty string.
  std::string missing() {
    RANGE_LIST out;
    range_list_init(&out);
    dm_get_uncomplete_range(&h_.dm, &out);
    std::string s;
    for (RANGE_LIST_NODE *n = out.head; n != nullptr; n = n->next)
      s += std::to_string(n->range.index) + "+" + std::to_string(n->range.num) + " ";
    range_list_clear(&out);
    return s;
  }

  std::string path_;
  Harness h_;
  RESOURCE peer_, origin_;
  uint64_t before_ = 0;
};

// Rows take the base fixture because DmEdgeTest is declared after this struct and is itself
// parameterized by it; the T macro casts back down.
struct EdgeCase {
  const char *name;
  std::function<void(DmCaseTest *)> run;
};

// The row lambdas are no members of the fixture, so the protected helpers are republished here as
// public and the fields are reached through accessors.
class DmEdgeTest : public DmCaseTest, public ::testing::WithParamInterface<EdgeCase> {
 public:
  using DmCaseTest::missing;
  using DmCaseTest::put;
  using DmCaseTest::received;
  using DmCaseTest::thrown;
  using DmCaseTest::use;
  Harness &h() { return h_; }
  RESOURCE *peer() { return &peer_; }
  RESOURCE *origin() { return &origin_; }
};

// A valid downcast because the rows are run from DmEdgeTest's own body, with its `this`.
#define T(x) static_cast<DmEdgeTest *>(x)

// The first field becomes part of the gtest name, so it must be unique and made of letters, digits
// and underscores. A row runs inside one on_frame call.
const EdgeCase kEdgeCases[] = {
    {"partial_piece_counts_whole_units",
     [](DmCaseTest *t) {
       T(t)->use("a.bin", kMiB);
       // 20000 = 16384 + 3616: unit 10 is whole, unit 11 has only 3,616 of its bytes and has to be
       // fetched again.
       EXPECT_EQ(T(t)->put(10, 2, 20000, T(t)->peer()), 0);
       EXPECT_TRUE(T(t)->received(10, 1));
       EXPECT_FALSE(T(t)->received(11, 1));
     }},
    {"partial_piece_at_the_end_counts_whole",
     [](DmCaseTest *t) {
       T(t)->use("a.bin", 30 * kUnit + 3616);  // units 0..30, the last 3,616 bytes long
       // The same 3,616 spare bytes as in the row above, but here they are all that unit 30 has,
       // so the short unit counts.
       EXPECT_EQ(T(t)->put(29, 2, kUnit + 3616, T(t)->peer()), 0);
       EXPECT_TRUE(T(t)->received(29, 2));
     }},
    {"past_the_end_and_no_whole_unit_thrown_away",
     [](DmCaseTest *t) {
       T(t)->use("a.bin", kMiB);
       EXPECT_EQ(T(t)->put(64, 1, kUnit, T(t)->peer()), 0);  // unit 64 lies past 1 MiB
       // 100 bytes fill no unit and do not reach the file's end. Both puts still answer 0:
       // throwing data away is no error for the sender.
       EXPECT_EQ(T(t)->put(3, 1, 100, T(t)->peer()), 0);
       EXPECT_EQ(T(t)->thrown(), kUnit + 100);
       EXPECT_EQ(range_list_size(dm_get_recved_range_list(&T(t)->h().dm)), 0u);
     }},
    {"already_received_and_origin_only_thrown_away",
     [](DmCaseTest *t) {
       T(t)->use("a.bin", kMiB);
       EXPECT_EQ(T(t)->put(5, 1, kUnit, T(t)->peer()), 0);
       EXPECT_EQ(T(t)->put(5, 1, kUnit, T(t)->peer()), 0);
       EXPECT_EQ(T(t)->thrown(), kUnit);
       // With the origin known and the mode on, unit 6 is thrown away when the peer brings it and
       // kept when the origin does.
       dm_set_origin_resource(&T(t)->h().dm, T(t)->origin());
       T(t)->h().dm._only_origin = 1;
       EXPECT_EQ(T(t)->put(6, 1, kUnit, T(t)->peer()), 0);
       EXPECT_EQ(T(t)->thrown(), 2 * kUnit);
       EXPECT_EQ(T(t)->put(6, 1, kUnit, T(t)->origin()), 0);
       EXPECT_TRUE(T(t)->received(6, 1));
     }},
    {"small_size_waits_for_the_hub_6160",
     [](DmCaseTest *t) {
       DATA_MANAGER *dm = &T(t)->h().dm;
       ASSERT_EQ(dm_set_file_info(dm, "a.bin", "/nonexistent/", "", ""), 0);
       // The same call is made twice around the hub's answer: 6160 means ask again later, not a
       // bad size. A size of 0 is refused even after that.
       EXPECT_EQ(dm_set_file_size(dm, 1000), 6160);
       dm_shub_no_result(dm);
       EXPECT_EQ(dm_set_file_size(dm, 1000), 0);
       EXPECT_EQ(dm_get_file_size(dm), 1000u);
       EXPECT_EQ(dm_set_file_size(dm, 0), 6153);
     }},
    {"size_change_forgets_data_6161_refuses",
     [](DmCaseTest *t) {
       DATA_MANAGER *dm = &T(t)->h().dm;
       T(t)->use("a.bin", 5 * kMiB);
       EXPECT_EQ(T(t)->put(0, 1, kUnit, T(t)->peer()), 0);
       // The refused change answers 6161, while 2 MiB is accepted at the price of the data: unit 0
       // is no longer received, and the manager turns to the origin alone, which use() had
       // switched off.
       EXPECT_EQ(dm_set_file_size(dm, 1000), 6161);
       EXPECT_EQ(dm_set_file_size(dm, 2 * kMiB), 0);
       EXPECT_FALSE(T(t)->received(0, 1));
       EXPECT_EQ(dm_only_use_origin(dm), 1);
       EXPECT_EQ(T(t)->h().origin_mode, 1);
     }},
    {"hub_hashes_of_the_wrong_layout_count_as_none",
     [](DmCaseTest *t) {
       DATA_MANAGER *dm = &T(t)->h().dm;
       ASSERT_EQ(dm_set_file_info(dm, "a.bin", T(t)->h().kit ? "" : "/nonexistent/", "", ""), 0);
       std::string hashes(20 * 3, 'x');
       // 3 hashes of 512 KiB for 1 MiB: neither the count nor the block size fits.
       EXPECT_EQ(dm_set_hub_return_info(dm, 0, reinterpret_cast<const uint8_t *>(hashes.data()), 3,
                                        512u << 10, kMiB),
                 0);
       EXPECT_EQ(dm_bcid_is_valid(dm), 0);
       // A rejected hash list still counts as the hub's answer, so nothing goes on waiting for it.
       EXPECT_EQ(dm->_hub_finished, 1);
       // Blocks of 256 KiB give 4 blocks for 1 MiB, so 3 hashes are one short; the wrong count is
       // enough for a refusal.
       EXPECT_EQ(dm_set_hub_return_info(dm, 0, reinterpret_cast<const uint8_t *>(hashes.data()), 3,
                                        256u << 10, kMiB),
                 0);
       EXPECT_EQ(dm_bcid_is_valid(dm), 0);
     }},
    {"windows_move_by_growing_steps",
     [](DmCaseTest *t) {
       DATA_MANAGER *dm = &T(t)->h().dm;
       T(t)->use("a.bin", 1000ull * kUnit);
       dm->_vod_mode = 1;
       dm->_window_start = 200;
       EXPECT_EQ(T(t)->missing(), "200+128 ");
       // Fills the first window, units 200 to 327, completely. The next starts right behind it at
       // 328 and is twice as long, 256 units.
       for (uint32_t u = 200; u < 328; ++u) T(t)->put(u, 1, kUnit, T(t)->peer());
       EXPECT_EQ(T(t)->missing(), "328+256 ");
     }},
    {"no_disk_windows_stay_128_and_the_last_empty_one_is_returned",
     [](DmCaseTest *t) {
       DATA_MANAGER *dm = &T(t)->h().dm;
       // Spelled out instead of calling use(), because the no-disk mode is set before the size.
       ASSERT_EQ(dm_set_file_info(dm, "a.bin", "/nonexistent/", "", ""), 0);
       dm->_only_origin = 0;
       dm_vod_set_no_disk_mode(dm);
       dm_shub_no_result(dm);
       ASSERT_EQ(dm_set_file_size(dm, 300ull * kUnit), 0);
       dm->_vod_mode = 1;
       dm->_window_start = 120;
       EXPECT_EQ(T(t)->missing(), "120+128 ");
       dm->_window_start = 200;
       // 128 units from 200 would end at 328, past the file's 300 units, so the window is cut to
       // 100.
       EXPECT_EQ(T(t)->missing(), "200+100 ");
       for (uint32_t u = 200; u < 300; ++u) T(t)->put(u, 1, kUnit, T(t)->peer());
       EXPECT_EQ(T(t)->missing(), "");
       // Units 0 to 199 were never put, yet the answer above is empty: the window stays on and the
       // manager does not fall back to asking for the whole file.
       EXPECT_NE(dm->_window_start, DM_WINDOW_OFF);
       RANGE_LIST all;
       range_list_init(&all);
       RANGE r{0, 300};
       range_list_add_range(&all, &r, nullptr, nullptr);
       dm_notify_free_data_buffer(dm, &all);  // the streaming side took the data
       range_list_clear(&all);
     }},
    {"data_after_the_stop_is_thrown_away",
     [](DmCaseTest *t) {
       T(t)->use("a.bin", kMiB);
       dm_unit_data_manager(&T(t)->h().dm);
       // A sender may not have heard of the stop yet, so its put still answers 0 and gives up its
       // buffer; the bytes only add to the total thrown away.
       EXPECT_EQ(T(t)->put(1, 1, kUnit, T(t)->peer()), 0);
       EXPECT_EQ(T(t)->thrown(), kUnit);
     }},
};

TEST_P(DmEdgeTest, Case) {
  on_frame([&] { GetParam().run(this); });
}

INSTANTIATE_TEST_SUITE_P(DataManager, DmEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase> &i) { return i.param.name; });

// Streaming: the finished file waits in 150 while a player streams it, then is closed and
// renamed by the next periodic pass once streaming ended.
TEST_F(DmCaseTest, VodModeEndsIn150ThenSuccess) {
  uint64_t size = 3 * kUnit + 10;
  on_frame([&] {
    use("clip.mp4", size);
    dm_set_vod_mode(&h_.dm, 1);
    // The size is 3 * 16384 + 10 bytes, so unit 3 is complete with 10 bytes.
    for (uint32_t u = 0; u < 4; ++u) EXPECT_EQ(put(u, 1, u == 3 ? 10 : kUnit, &peer_), 0);
  });
  ASSERT_EQ(wait_status(DM_STATUS_VOD_COMPLETE), DM_STATUS_VOD_COMPLETE);
  on_frame([&] {
    dm_set_vod_mode(&h_.dm, 0);
    // Runs the periodic pass directly; it is what notices that streaming has ended.
    dm_handle_extra_things(&h_.dm);
  });
  ASSERT_EQ(wait_status(DM_STATUS_SUCCESS), DM_STATUS_SUCCESS);
  std::string expect;
  for (uint64_t i = 0; i < size; ++i) expect += pattern(i);
  EXPECT_EQ(read_file(path_ + "clip.mp4"), expect);
}

// A streamed file above the size whose close writes its buffered data itself: its tail is on the
// device (flushed after its last write, on any descriptor of the file) before it takes its final
// name and the download succeeds, though the streaming writes were left unflushed.
TEST_F(DmCaseTest, StreamedFileIsFlushedBeforeItsSuccess) {
  // The division drops less than one unit and 64 are added, so the size is above the limit by more
  // than 63 units whatever its value.
  const uint32_t units = static_cast<uint32_t>(FILE_INFO_CLOSE_FLUSH_BELOW / kUnit) + 64;
  const uint64_t size = uint64_t(units) * kUnit;
  on_frame([&] {
    use("film.mp4", size);
    dm_set_vod_mode(&h_.dm, 1);
  });
  // A megabyte at a time, each once the pool has its buffers back.
  for (uint32_t u = 0; u < units; u += 64) {
    on_frame([&] {
      // One batch is 64 * 16 KiB = 1 MiB. The second bound matters when the unit count is no
      // multiple of 64.
      for (uint32_t i = u; i < u + 64 && i < units; ++i) EXPECT_EQ(put(i, 1, kUnit, &peer_), 0);
    });
    size_t in_use = 1;
    for (auto end = std::chrono::steady_clock::now() + qvtest::kHandshake;
         in_use > before_ && std::chrono::steady_clock::now() < end;) {
      on_frame([&] { in_use = dm_data_buffer_in_use_size(); });
    }
    ASSERT_EQ(in_use, before_);
  }
  ASSERT_EQ(wait_status(DM_STATUS_VOD_COMPLETE), DM_STATUS_VOD_COMPLETE);
  on_frame([&] {
    dm_set_vod_mode(&h_.dm, 0);
    dm_handle_extra_things(&h_.dm);
  });
  ASSERT_EQ(wait_status(DM_STATUS_SUCCESS), DM_STATUS_SUCCESS);
  const std::vector<Faults::Event> events = faults().event_log();
  uint64_t data_file = 0;
  size_t last_write = 0, last_flush = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Faults::Event &e = events[i];
    // Writes with offset UINT64_MAX, as those of the resume file, are left out, so only positioned
    // writes identify the data file.
    if (e.op == QV_FILE_OP_WRITE && e.offset != UINT64_MAX) {
      data_file = e.file;
      // Positions are stored plus one, so that 0 can mean that no such event was seen.
      last_write = i + 1;
    }
    // Matched by file and not by descriptor; a flush of another file must not pass for a flush of
    // the data.
    if (e.op == QV_FILE_OP_FLUSH && data_file != 0 && e.file == data_file) last_flush = i + 1;
  }
  ASSERT_NE(last_write, 0u);
  EXPECT_GT(last_flush, last_write) << "the file succeeded with its tail not flushed";
}

// One row holds the inputs of the decision. The user's name wins over the suggestion, and that
// over the URL's last part; the suffix is added only where the name has no extension. For
// "film.part" the ending is replaced by the suggestion's, giving film.rmvb.
struct NameCase {
  const char *user;
  const char *suggestion;
  const char *suffix;
  const char *url;
  std::vector<const char *> existing;
  const char *expect;  // the decided name without ".qz"; null: 6157
};

class DmNameTest : public DmCaseTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DmNameTest, Decides) {
  const NameCase &c = GetParam();
  // The files must exist before the decision. A name is taken if it or its ".qz" form exists: with
  // a.zip and a_1.zip.qz present, a.zip becomes a_2.zip.
  for (const char *f : c.existing) write_file(path_ + f, "x");
  on_frame([&] {
    h_.suggestion = c.suggestion;
    ASSERT_EQ(dm_set_file_info(&h_.dm, c.user, path_.c_str(), c.url, ""), 0);
    dm_set_file_suffix(&h_.dm, c.suffix);
    int32_t ret = dm_decide_filename(&h_.dm);
    if (c.expect == nullptr) {
      EXPECT_EQ(ret, 6157);
      return;
    }
    ASSERT_EQ(ret, 0);
    std::string name = h_.dm._file._name;
    EXPECT_EQ(name, std::string(c.expect) + ".qz");
    // Holds for every row, the hostile ones included: a separator in the name would let the file
    // leave its directory.
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(qv_is_file_name_valid(name.c_str()), 1);
  });
}

INSTANTIATE_TEST_SUITE_P(
    DataManager, DmNameTest,
    ::testing::Values(
        NameCase{"film", "", "mkv", "", {}, "film.mkv"},
        NameCase{"film.avi", "", "mkv", "", {}, "film.avi"},
        NameCase{"film.part", "server.rmvb", "", "", {}, "film.rmvb"},
        NameCase{"", "server.zip", "", "", {}, "server.zip"},
        NameCase{"", "", "", "http://127.0.0.1/dir/movie.flv", {}, "movie.flv"},
        NameCase{"", "", "mp4", "http://127.0.0.1/dir/movie", {}, "movie.mp4"},
        NameCase{"a.zip", "", "", "", {"a.zip"}, "a_1.zip"},
        NameCase{"a.zip", "", "", "", {"a.zip", "a_1.zip.qz"}, "a_2.zip"},
        NameCase{"noext", "", "", "", {"noext"}, "noext_1"},
        // Hostile suggestions count as none; hostile suffixes as empty.
        NameCase{"", "../evil.zip", "", "http://127.0.0.1/good.zip", {}, "good.zip"},
        NameCase{"", "/etc/passwd", "", "http://127.0.0.1/good.zip", {}, "good.zip"},
        NameCase{"", "bad\x01name.zip", "", "http://127.0.0.1/good.zip", {}, "good.zip"},
        NameCase{"film", "", "../x", "", {}, "film"}, NameCase{"film", "", "a/b", "", {}, "film"},
        NameCase{"film", "", "x\x02", "", {}, "film"}, NameCase{"film", "", "x\\y", "", {}, "film"},
        NameCase{"", "", "", "", {}, nullptr}));

// A pipe that loses its interface mid-transfer, hands data over after the stop, or whose data
// is refused: every buffer ends in the receiver or back in the pool exactly once (the fixture's
// tear-down compares the pool's bytes in use with the start).
TEST_F(DmCaseTest, BuffersReturnOnEveryPath) {
  std::string data(40 * kUnit, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
  write_file(path_ + "src", data);
  pipekit::Kit kit(path_ + "src");
  on_frame([&] {
    h_.kit = &kit;
    pipekit::Kit::register_ops();
    use("a.bin", data.size());
    pipekit::Script s;
    // The speed is per second: 4 * 16384 * 10 bytes come to 4 units in 100 ms. Each pipe gets 20
    // units, at least five ticks of work, so both are still sending when the interface is lost and
    // when the manager stops.
    s.speed = 4 * kUnit * 10;  // four units a 100 ms tick
    pipekit::KitPipe *lost = h_.add(kit.add_resource(s));
    pipekit::KitPipe *late = h_.add(kit.add_resource(s));
    RANGE a{0, 20}, b{20, 20};
    pi_pipe_change_range(&lost->head, &a, 0);
    pi_pipe_change_range(&late->head, &b, 0);
  });
  // The clock moves by 100 ms before the kit runs, which is the interval the speed above is worked
  // out for.
  auto tick = [&] {
    qvtest::frame_clock().advance(100);
    on_frame([&] { kit.tick(); });
  };
  tick();
  on_frame([&] { dp_set_pipe_interface(&h_.pipes[0]->head, nullptr); });  // lost mid-transfer
  tick();
  on_frame([&] {
    // A put without interface, and one the owner refuses by a handler that keeps nothing.
    char *buffer = nullptr;
    uint32_t length = kUnit;
    ASSERT_EQ(pi_get_data_buffer(&h_.pipes[0]->head, &buffer, &length), 0);
    RANGE r{30, 1};
    EXPECT_EQ(pi_put_data(&h_.pipes[0]->head, &r, &buffer, kUnit, length, nullptr), 0);
    EXPECT_EQ(buffer, nullptr);
    PIPE_FUNCTION_TABLE refusing{};
    // The other handlers stay null. This one fails without touching the buffer, so pi_put_data has
    // to return it to the pool and clear the pointer while passing 6153 on.
    refusing._put_data = [](PIPE_INFO *, const RANGE *, char **, uint32_t, uint32_t,
                            RESOURCE *) -> int32_t { return 6153; };
    PIPE_INTERFACE other;
    pi_init_pipe_interface(&other, 0, PIPE_FILE_INDEX_SINGLE, nullptr, &refusing);
    PIPE_INFO bare;
    init_pipe_info(&bare, PIPE_KIND_HTTP, nullptr, nullptr);
    dp_set_pipe_interface(&bare, &other);
    length = kUnit;
    // Taken straight from the pool, as the refusing table has no handler for getting a buffer.
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    EXPECT_EQ(pi_put_data(&bare, &r, &buffer, kUnit, length, nullptr), 6153);
    EXPECT_EQ(buffer, nullptr);
    uninit_pipe_info(&bare);
    dm_unit_data_manager(&h_.dm);  // stop while the second pipe still sends
  });
  // The second pipe goes on delivering to the stopped manager; those buffers have to find their
  // way back to the pool too.
  tick();
  tick();
  on_frame([&] {
    // Without a put from the kit, the byte comparison in the tear-down would pass having shown
    // nothing about its pipes.
    EXPECT_TRUE(kit.called("put"));
    // Stopped here and not left to the tear-down, while the local kit that h_.kit points to still
    // exists.
    h_.stop();
  });
}

TEST_F(DmCaseTest, ContractDefaults) {
  on_frame([&] {
    PIPE_INFO pipe;
    init_pipe_info(&pipe, PIPE_KIND_PEER, &peer_, &h_.dm);
    EXPECT_EQ(pipe._is_support_range, 1u);
    EXPECT_EQ(pipe._is_support_change_range, 1u);
    EXPECT_EQ(pipe._state, 0u);
    EXPECT_EQ(pipe._dispatch_time, 0xFFFFFFFFu);
    // Filled with 7s so that the num of 0 below can only have been written by the call.
    RANGE head{7, 7};
    EXPECT_EQ(dp_get_uncomplete_ranges_head_range(&pipe, &head), 0);
    EXPECT_EQ(head.num, 0u);
    // No interface is attached yet, so this and the next check read the fallback values, the
    // latter even for a null pipe.
    EXPECT_EQ(pi_get_pipe_interface_type(&pipe), 5u);
    EXPECT_EQ(pi_get_file_index(nullptr), 0xFFFFFFFFu);
    PIPE_INTERFACE iface;
    pi_init_pipe_interface(&iface, 0, PIPE_FILE_INDEX_SINGLE, &h_.dm,
                           pft_get_common_pipe_function_table());
    dp_set_pipe_interface(&pipe, &iface);
    use("a.bin", kMiB);
    EXPECT_EQ(pi_get_file_size(&pipe), kMiB);
    // The interface stays attached, but its calls now end in the defaults: the size reads 0
    // although the manager still has 1 MiB.
    clear_globla_pipe_function_table();
    EXPECT_EQ(pi_get_file_size(&pipe), 0u);
    EXPECT_EQ(pi_set_file_size(&pipe, 5), 0);
    EXPECT_EQ(pi_get_file_type(&pipe), 0);
    char *buffer = nullptr;
    uint32_t length = kUnit;
    EXPECT_EQ(pi_get_data_buffer(&pipe, &buffer, &length), 0);
    // Getting a buffer answers 0 and still leaves the pointer null, so a pipe must check the
    // pointer and not just the code.
    EXPECT_EQ(buffer, nullptr);
    uninit_pipe_info(&pipe);
  });
}

}  // namespace data_manager_cases_test
}  // namespace
}  // namespace dmtest

#undef T
