// The view through which the player's reading thread reads a streamed task's written units
// straight from its data file: range and block layouts, units taken back, a closed view, and a
// reader racing the engine's updates.
#include "data_manager/file_read_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {
namespace file_read_view_test {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kBlock = 4 * kUnit;

// The film: every byte tells its place.
std::string film(uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = char((i * 131 + i / 977) & 0xFF);
  return s;
}

// A data file in block layout: the blocks in the order given, slot after slot.
int write_blocks(const std::string &path, const std::string &data,
                 const std::vector<uint32_t> &order) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (size_t slot = 0; slot < order.size(); ++slot) {
    const uint64_t at = uint64_t(order[slot]) * kBlock;
    const size_t n = std::min<uint64_t>(kBlock, data.size() - at);
    EXPECT_EQ(pwrite(fd, data.data() + at, n, off_t(slot * kBlock)), ssize_t(n));
  }
  return fd;
}

struct Slots {
  std::vector<uint32_t> order;
  bool operator()(uint32_t block, uint32_t *slot) const {
    for (uint32_t i = 0; i < order.size(); ++i) {
      if (order[i] == block) {
        *slot = i;
        return true;
      }
    }
    return false;
  }
};

std::string read(FileReadView &view, uint64_t at, uint32_t n, bool *ok) {
  std::string out(n, '\0');
  *ok = view.read(at, n, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

TEST(FileReadViewTest, BlockLayoutReadsEachPieceFromItsSlotAndOnlyWhatIsWritten) {
  qvtest::TempDir dir;
  // Ten blocks less a part: the last block is short.
  const std::string data = film(10 * kBlock - 5000);
  const Slots slots{{7, 2, 9, 0, 1}};
  const int fd = write_blocks(dir.file("f.qz"), data, slots.order);
  FileReadView view(fd, data.size(), kUnit, kBlock);
  for (uint32_t block : slots.order) view.note_written(block * 4, 4, slots);

  struct Case {
    uint64_t at;
    uint32_t n;
    bool whole;
  } cases[] = {
      {0, 2 * kBlock, true},                                        // blocks 0 and 1, slots 3 and 4
      {kBlock - 100, 200, true},                                    // across a block edge
      {2 * kBlock + 7, kBlock, false},                              // block 3 is not written
      {9 * kBlock, uint32_t(data.size() - 9 * kBlock), true},       // the short last block
      {9 * kBlock, uint32_t(data.size() - 9 * kBlock + 1), false},  // past the end
      {7 * kBlock + 3, 5, true},
  };
  for (const Case &c : cases) {
    bool ok = false;
    const std::string got = read(view, c.at, c.n, &ok);
    EXPECT_EQ(ok, c.whole) << c.at << "+" << c.n;
    if (ok) {
      EXPECT_EQ(got, data.substr(c.at, c.n)) << c.at << "+" << c.n;
    }
  }
  EXPECT_EQ(view.continuing_end(100), 3 * kBlock);  // blocks 0, 1 and 2
  EXPECT_EQ(view.continuing_end(9 * kBlock + 1), data.size());
  EXPECT_EQ(view.continuing_end(3 * kBlock + 1), 3 * kBlock + 1);
}

TEST(FileReadViewTest, RangeLayoutUnitTakenBackAndClosedViewReadNothing) {
  qvtest::TempDir dir;
  const std::string data = film(6 * kUnit);
  const int fd = open(dir.file("r.qz").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  FileReadView view(fd, data.size(), kUnit, 0);
  auto no_slots = [](uint32_t, uint32_t *) { return false; };
  view.note_written(0, 6, no_slots);
  bool ok = false;
  EXPECT_EQ(read(view, kUnit + 9, 3 * kUnit, &ok), data.substr(kUnit + 9, 3 * kUnit));
  EXPECT_TRUE(ok);
  // A unit that failed its check is written again later: until then it is not read.
  view.forget(2, 1);
  read(view, kUnit + 9, 3 * kUnit, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(view.continuing_end(0), 2 * kUnit);
  view.note_written(2, 1, no_slots);
  read(view, 0, uint32_t(data.size()), &ok);
  EXPECT_TRUE(ok);
  view.close();
  read(view, 0, 10, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(view.closed());
}

// The engine records writes and takes units back while a reader reads: every read that succeeds
// holds the film's bytes (run under ThreadSanitizer by `make tsan`).
TEST(FileReadViewTest, ReaderRacingTheEnginesUpdatesSeesOnlyTheFilm) {
  qvtest::TempDir dir;
  const std::string data = film(64 * kBlock);
  std::vector<uint32_t> order(64);
  for (uint32_t i = 0; i < 64; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  const Slots slots{order};
  const int fd = write_blocks(dir.file("t.qz"), data, order);
  FileReadView view(fd, data.size(), kUnit, kBlock);
  std::atomic<bool> done{false};
  std::thread engine([&] {
    for (uint32_t round = 0; round < 4; ++round) {
      for (uint32_t block : order) view.note_written(block * 4, 4, slots);
      for (uint32_t u = round; u < 256; u += 7) view.forget(u, 1);
    }
    done.store(true);
  });
  std::mt19937 rng(11);
  uint32_t good = 0;
  while (!done.load() || good == 0) {
    const uint64_t at = rng() % (data.size() - 1);
    const uint32_t n = uint32_t(std::min<uint64_t>(1 + rng() % (3 * kBlock), data.size() - at));
    bool ok = false;
    const std::string got = read(view, at, n, &ok);
    if (!ok) continue;
    ++good;
    ASSERT_EQ(got, data.substr(at, n)) << at << "+" << n;
  }
  engine.join();
  EXPECT_GT(good, 0u);
}

}  // namespace file_read_view_test
}  // namespace
