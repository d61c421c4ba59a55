// The byte source's streaming branch: films served by nginx on 127.0.0.1 at a limited rate,
// fetched by the real engine through the download manager's streaming tasks (vzm_ calls), read
// through the io_ functions and played through the playback engine's ozm_ calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "http_test_server.h"
#include "interface/qv_file.h"
#include "media_clips.h"
#include "media_files.h"
#include "nginx_server.h"
#include "ozm_decoder/dec_proxy.h"
#include "ozm_io/netdownload.h"
#include "ozm_io/ozm_io.h"
#include "ozm_player/ozm_player.h"
#include "ozm_player/ozm_queue.h"
#include "saved_film.h"
#include "temp_dir.h"
#include "vzm/vz_interface/vz_call_post.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_vod_calls.h"

// Every vzm_read_vod_file call of this program passes through the wrapper below (its link
// wraps the function: CMakeLists.txt), so that a test can order what happens around a read the
// download manager answers.
extern "C" int32_t __real__Z17vzm_read_vod_filejmmPcj(uint32_t, uint64_t, uint64_t, char *,
                                                      uint32_t);
namespace {
using ManagerRead = int32_t (*)(uint32_t, uint64_t, uint64_t, char *, uint32_t);
// When set, takes the read in place of the wrapper (and calls the real one itself).
std::atomic<ManagerRead> g_around_manager_read{nullptr};
}  // namespace

extern "C" int32_t __wrap__Z17vzm_read_vod_filejmmPcj(uint32_t task_id, uint64_t position,
                                                      uint64_t length, char *buffer,
                                                      uint32_t block_ms) {
  if (auto *around = g_around_manager_read.load())
    return around(task_id, position, length, buffer, block_ms);
  return __real__Z17vzm_read_vod_filejmmPcj(task_id, position, length, buffer, block_ms);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename F>
bool wait_for(F done, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// What the decoding core finds in a film: its streams, duration and every packet (stream, times,
// size and a digest of its bytes) in read order.
struct Demuxed {
  int32_t analyzed = 0, video = -1, audio = -1, subtitle = -1;
  int32_t width = 0, height = 0, sample_rate = 0, channels = 0;
  int64_t seconds = 0;
  std::vector<std::string> packets;
};

Demuxed demux(const std::string &name) {
  // The decoder reads through the byte source's io_ functions, as the playback engine's do.
  static const mif_io_ops ops = {
      [](const char *n) -> void * { return io_open(n); },
      [](void *h) { io_close(static_cast<io_handle *>(h)); },
      nullptr,
      [](void *b, int32_t n, void *h) { return io_read(b, n, static_cast<io_handle *>(h)); },
      [](int64_t at, void *h) { return io_seek(at, static_cast<io_handle *>(h)); },
      [](void *h) { return io_get_length(static_cast<io_handle *>(h)); }};
  dec_init(&ops);
  Demuxed d;
  ozm_dec_slot_words words;
  mif_handle *h = dec_create(0, name.c_str(), &words);
  if (h == nullptr) return d;
  d.analyzed = dec_analyze_info(h, 0, 0);
  if (d.analyzed == 1) {
    dec_get_stream_info(h, &d.video, &d.audio, &d.subtitle);
    d.width = dec_get_width(h);
    d.height = dec_get_height(h);
    d.sample_rate = dec_get_sample_rate(h);
    d.channels = dec_get_num_of_channels(h);
    d.seconds = dec_get_length_by_seconds(h);
    ozm_queue *q[3] = {queue_create_new(4000), queue_create_new(4000), queue_create_new(100)};
    while (dec_separate_packet(h, q[0], q[1], q[2]) == 0) {
      for (ozm_queue *one : q) {
        while (auto *p = static_cast<mif_packet *>(queue_pop_new(one))) {
          uint64_t sum = 1469598103934665603ull;  // FNV-1a over the packet's bytes
          for (int32_t i = 0; i < p->size; ++i) sum = (sum ^ p->data[i]) * 1099511628211ull;
          d.packets.push_back(std::to_string(p->stream_index) + " " + std::to_string(p->pts) +
                              " " + std::to_string(p->dts) + " " + std::to_string(p->size) +
                              " " + std::to_string(sum));
          dec_free_packet(p);
        }
      }
    }
    for (ozm_queue *one : q) queue_destory_new(one);
  }
  dec_close(h);
  dec_destroy(h);
  return d;
}

// The manager on a system folder of its own, its streaming cache in another, the network up.
class StreamSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    // Sources opened here belong to no playback: the engine's query (which interrupts a
    // source whose playback is gone) is put back only for a playback.
    engine_query_ = get_io_interrupt_func();
    set_io_interrupt_func(nullptr);
    ASSERT_TRUE(nginx_.start(www_.path())) << nginx_.error_log();
    ASSERT_EQ(vzm_init(sys_.path().c_str(), uint32_t(sys_.path().size())), 0);
    ASSERT_EQ(vzm_set_download_path(sys_.path().c_str(), uint32_t(sys_.path().size())), 0);
    ASSERT_EQ(vzm_set_vod_cache_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
    ASSERT_EQ(vzm_init_network(0), 0);
    io_init(nullptr);
    // The list answers 102403 while its store loads.
    uint32_t count = 0;
    ASSERT_TRUE(wait_for([&] { return vzm_get_all_task_ids(&count, nullptr) != 102403; }, 20));
  }
  void TearDown() override {
    vzm_uninit();
    if (engine_query_ != nullptr) set_io_interrupt_func(engine_query_);
  }

  std::string url(const std::string &name, uint32_t rate) {
    return nginx_.url("/rate/" + std::to_string(rate) + "/" + name);
  }

  qvtest::TempDir www_, sys_, cache_;
  qvtest::NginxServer nginx_;
  io_interrupt_query_fn engine_query_ = nullptr;
};

// Reads and seeks through io_ give the film's bytes while it downloads; the size, percent,
// finished flag and downloaded offset reach the film's.
TEST_F(StreamSourceTest, ReadsAndSeeksAreTheFilmsBytes) {
  ASSERT_TRUE(qvtest::make_film(www_.file("clip.mp4"), qvtest::Film::kMp4, 60));
  const std::string film = slurp(www_.file("clip.mp4"));
  ASSERT_GT(film.size(), 2u << 20);
  io_handle *h = io_open(url("clip.mp4", 1 << 20).c_str());
  ASSERT_NE(h, nullptr);
  std::atomic<int> stalls{0};
  set_io_blocked_start_func(
      h, [](io_handle *, void *user) { ++*static_cast<std::atomic<int> *>(user); }, &stalls);
  // The first read comes before the film's size is known: it stalls (the engine hears of it
  // through the blocked-start call) and then gives the bytes.
  std::string first(1000, '\0');
  ASSERT_EQ(io_read(first.data(), 1000, h), 1000);
  EXPECT_TRUE(first == film.substr(0, 1000));
  EXPECT_GT(stalls.load(), 0);
  ASSERT_TRUE(wait_for([&] { return io_get_length(h) > 1; }, 30));
  EXPECT_EQ(io_get_length(h), int64_t(film.size()));
  std::mt19937_64 rng(42);
  std::string got(200000, '\0');
  for (int i = 0; i < 12; ++i) {
    const uint64_t at = i == 0 ? film.size() - 150000 : rng() % film.size();
    SCOPED_TRACE(at);
    ASSERT_EQ(io_seek(int64_t(at), h), int64_t(at));
    const int32_t want = int32_t(std::min<uint64_t>(got.size(), film.size() - at));
    ASSERT_EQ(io_read(got.data(), want, h), want);
    EXPECT_TRUE(got.compare(0, size_t(want), film, at, size_t(want)) == 0);
  }
  // The whole film from its start, in odd-sized reads; then the end of input.
  ASSERT_EQ(io_seek(0, h), 0);
  std::string all;
  std::string chunk(77777, '\0');
  for (;;) {
    const int32_t n = io_read(chunk.data(), int32_t(chunk.size()), h);
    if (n <= 0) {
      EXPECT_EQ(n, -1);
      break;
    }
    all.append(chunk, 0, size_t(n));
  }
  EXPECT_TRUE(all == film) << all.size() << " of " << film.size();
  EXPECT_EQ(get_io_read_result(h), 0);  // the end is no interruption
  EXPECT_TRUE(wait_for([&] { return io_is_download_finished(h) == 1; }, 60));
  EXPECT_TRUE(
      wait_for([&] { return io_get_havedownloaded_file_offset(h) == int64_t(film.size()); }, 30));
  EXPECT_EQ(io_get_buffered_percents(h), 100);
  io_close(h);
}

// A 50 MiB film from nginx at full speed: reads after seeks to random offsets, then the whole film,
// are the file's bytes; size, percent, finished flag and downloaded offset reach the film's; opened
// through the decoding core it gives the local file's streams, duration and packets.
TEST_F(StreamSourceTest, FiftyMebibyteFilmReadsSeeksAndDemuxesAsTheLocalFile) {
  // Noise keeps the pictures from compressing: 11 seconds make about 51 MiB.
  ASSERT_TRUE(qvtest::make_film(www_.file("big.mp4"), qvtest::Film::kMp4, 11,
                                "-vf noise=alls=100:allf=t -q:v 1 -qmin 1"));
  const std::string film = slurp(www_.file("big.mp4"));
  ASSERT_GE(film.size(), 50u << 20);
  const std::string u = url("big.mp4", 0);
  io_handle *h = io_open(u.c_str());
  ASSERT_NE(h, nullptr);
  std::string got(262144, '\0');
  ASSERT_EQ(io_read(got.data(), 1000, h), 1000);
  EXPECT_TRUE(got.compare(0, 1000, film, 0, 1000) == 0);
  ASSERT_TRUE(wait_for([&] { return io_get_length(h) > 1; }, 60));
  EXPECT_EQ(io_get_length(h), int64_t(film.size()));
  std::mt19937_64 rng(50);
  for (int i = 0; i < 16; ++i) {
    const uint64_t at = i == 0 ? film.size() - 100000 : rng() % film.size();
    SCOPED_TRACE(at);
    ASSERT_EQ(io_seek(int64_t(at), h), int64_t(at));
    const int32_t want = int32_t(std::min<uint64_t>(got.size(), film.size() - at));
    ASSERT_EQ(io_read(got.data(), want, h), want);
    EXPECT_TRUE(got.compare(0, size_t(want), film, at, size_t(want)) == 0);
  }
  ASSERT_EQ(io_seek(0, h), 0);
  std::string all;
  all.reserve(film.size());
  for (;;) {
    const int32_t n = io_read(got.data(), int32_t(got.size()) - 4321, h);
    if (n <= 0) {
      EXPECT_EQ(n, -1);
      break;
    }
    all.append(got, 0, size_t(n));
  }
  EXPECT_EQ(std::hash<std::string>{}(all), std::hash<std::string>{}(film));
  EXPECT_TRUE(all == film) << all.size() << " of " << film.size();
  EXPECT_TRUE(wait_for([&] { return io_is_download_finished(h) == 1; }, 60));
  EXPECT_TRUE(
      wait_for([&] { return io_get_havedownloaded_file_offset(h) == int64_t(film.size()); }, 30));
  EXPECT_EQ(io_get_buffered_percents(h), 100);
  io_close(h);

  const Demuxed local = demux(www_.file("big.mp4"));
  const Demuxed streamed = demux(u);
  ASSERT_EQ(local.analyzed, 1);
  EXPECT_EQ(streamed.analyzed, 1);
  EXPECT_GE(local.video, 0);
  EXPECT_GE(local.audio, 0);
  EXPECT_EQ(local.seconds, 11);
  EXPECT_EQ(streamed.video, local.video);
  EXPECT_EQ(streamed.audio, local.audio);
  EXPECT_EQ(streamed.subtitle, local.subtitle);
  EXPECT_EQ(streamed.width, local.width);
  EXPECT_EQ(streamed.height, local.height);
  EXPECT_EQ(streamed.sample_rate, local.sample_rate);
  EXPECT_EQ(streamed.channels, local.channels);
  EXPECT_EQ(streamed.seconds, local.seconds);
  EXPECT_GT(local.packets.size(), 500u);
  EXPECT_TRUE(streamed.packets == local.packets)
      << streamed.packets.size() << " packets of " << local.packets.size();
}

// A film from a streaming task plays through the playback engine: first picture, a seek to a
// part not yet downloaded, and the normal end of film.
TEST_F(StreamSourceTest, FilmPlaysWhileItDownloads) {
  const std::string local = enginetest::film("seek40.mp4");
  if (local.empty()) GTEST_SKIP() << "ffmpeg could not make seek40.mp4";
  enginetest::engine_setup();
  if (engine_query_ != nullptr) set_io_interrupt_func(engine_query_);
  std::filesystem::copy_file(local, www_.file("seek40.mp4"));
  const uint64_t size = std::filesystem::file_size(local);
  // About ten seconds for the whole film: the seek goes ahead of the download.
  const uint32_t rate = uint32_t(std::max<uint64_t>(size / 10, 16384));
  const std::string u = url("seek40.mp4", rate);
  enginetest::Player p;
  ASSERT_TRUE(p.create());
  const int32_t h = p.handle();
  ASSERT_EQ(0, ozm_obj_load(h, u.c_str()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 60));
  int64_t length = 0, film_size = 0;
  EXPECT_EQ(0, ozm_obj_get_file_len_by_second(h, &length));
  EXPECT_EQ(40, length);
  ozm_obj_get_file_size(h, &film_size);
  EXPECT_EQ(int64_t(size), film_size);
  ASSERT_EQ(0, ozm_obj_play(h));
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > 3; }, 60));
  ASSERT_EQ(0, ozm_obj_seek(h, 31));
  ASSERT_TRUE(p.wait([&] { return p.first_picture_after_last_seek() >= 0; }, 60));
  EXPECT_NEAR(30000000, p.first_picture_after_last_seek(), 50000);
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 90));
  EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
  ASSERT_EQ(0, ozm_obj_close(h));
  ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
}

// A film served below its bit rate: the playback buffers (4, 12, 4) while the slow download
// brings its data and plays to its end; the play report carries the film's facts.
TEST_F(StreamSourceTest, FilmBelowItsBitRateBuffersAndPlaysToTheEnd) {
  const std::string local = enginetest::film("short30.mp4");
  if (local.empty()) GTEST_SKIP() << "ffmpeg could not make short30.mp4";
  enginetest::engine_setup();
  if (engine_query_ != nullptr) set_io_interrupt_func(engine_query_);
  static std::mutex lock;
  static std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> guard(lock);
    reports.clear();
  }
  ozm_set_play_report_sink([](int32_t source, int32_t action, const char *data, int32_t length) {
    std::lock_guard<std::mutex> guard(lock);
    if (source == 201 && action == 10) reports.emplace_back(data, size_t(length));
    return 0;
  });
  std::filesystem::copy_file(local, www_.file("slow.mp4"));
  const uint64_t size = std::filesystem::file_size(local);
  // The film lasts 30 s and comes at four fifths of its rate: about 38 s for the whole.
  const std::string u = url("slow.mp4", uint32_t(std::max<uint64_t>(size * 4 / 150, 1024)));
  enginetest::Player p;
  ASSERT_TRUE(p.create());
  const int32_t h = p.handle();
  ASSERT_EQ(0, ozm_obj_load(h, u.c_str()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 60));
  ASSERT_EQ(0, ozm_obj_play(h));
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 180));
  EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
  ASSERT_EQ(0, ozm_obj_close(h));
  ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
  ozm_set_play_report_sink(nullptr);
  // Opened, played with a buffering spell (the initial fill waits for data the slow download
  // brings), to the end, closed; the film took longer to play than it lasts.
  std::vector<int32_t> seq;
  int64_t first_play = -1, stopped = -1;
  for (const auto &c : p.states()) {
    seq.push_back(c.new_state);
    if (c.new_state == OZM_STATE_PLAYING && first_play < 0) first_play = c.at;
    if (c.new_state == OZM_STATE_STOPPED) stopped = c.at;
  }
  const std::vector<int32_t> want = {OZM_STATE_OPENING, OZM_STATE_OPENED, OZM_STATE_PLAYING,
                                     OZM_STATE_BUFFERING, OZM_STATE_PLAYING, OZM_STATE_STOPPED,
                                     OZM_STATE_CLOSING, OZM_STATE_CLOSED};
  size_t next = 0;
  std::string text;
  for (int32_t v : seq) {
    if (next < want.size() && v == want[next]) ++next;
    text += std::to_string(v) + " ";
  }
  EXPECT_EQ(next, want.size()) << text;
  EXPECT_GT(stopped - first_play, int64_t(30) * 1000000) << "the film was not held up by its download";
  auto word = [](const std::string &r, size_t at) {
    int32_t v = 0;
    memcpy(&v, r.data() + at, 4);
    return v;
  };
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(1u, reports.size());
  const std::string &r = reports[0];
  ASSERT_EQ(68u, r.size());
  EXPECT_EQ("flv", std::string(r.c_str() + 4));  // what every http film reports
  EXPECT_EQ(0, word(r, 16));                      // report code
  EXPECT_EQ(int32_t(size), word(r, 48));          // file size
  EXPECT_EQ(160, word(r, 56));              // width
  EXPECT_EQ(120, word(r, 60));              // height
  EXPECT_EQ(30, word(r, 64));               // length
}

// A movie-information open: its "Cookie:" line reaches the film's requests and its pure-streaming
// flag makes a task that keeps no file; a pseudo-URL with an unknown token or a raw number opens
// nothing.
TEST_F(StreamSourceTest, MovieInformationOpens) {
  ASSERT_TRUE(qvtest::make_film(www_.file("info.mp4"), qvtest::Film::kMp4, 5));
  const std::string film = slurp(www_.file("info.mp4"));
  std::vector<uint8_t> record(IO_MOVIE_INFO_SIZE, 0);
  const std::string u = url("info.mp4", 0);
  memcpy(record.data() + IO_MOVIE_INFO_URL, u.data(), u.size());
  const std::string cookie = "Cookie: sid=film42";
  memcpy(record.data() + IO_MOVIE_INFO_EXTRA, cookie.data(), cookie.size());
  const int32_t pure = 1;
  memcpy(record.data() + IO_MOVIE_INFO_PURE, &pure, 4);
  char name[1024] = "";
  EXPECT_EQ(io_pack_user_data_to_url(name, 40, record.data(), int32_t(record.size())), 0);
  EXPECT_EQ(name[0], '\0');
  ASSERT_EQ(io_pack_user_data_to_url(name, sizeof name, record.data(), int32_t(record.size())), 1);
  ASSERT_EQ(std::string(name).rfind(IO_PSEUDO_URL_PREFIX, 0), 0u) << name;
  io_handle *h = io_open(name);
  ASSERT_NE(h, nullptr);
  std::string got(film.size(), '\0');
  ASSERT_EQ(io_read(got.data(), int32_t(got.size()), h), int32_t(film.size()));
  EXPECT_TRUE(got == film);
  io_close(h);
  EXPECT_NE(nginx_.cookies_log().find("/info.mp4 HTTP/1.1 sid=film42"), std::string::npos)
      << nginx_.cookies_log();
  // A pure streaming task leaves nothing in the cache folder.
  EXPECT_TRUE(std::filesystem::is_empty(cache_.path()));

  io_forget_user_data_url(name);
  EXPECT_EQ(io_open(name), nullptr);
  const std::string prefix = IO_PSEUDO_URL_PREFIX;
  for (const std::string &bad : {prefix + "999999l/3352/", prefix + "140737488355328l/3352/",
                                 prefix + "l/3352/", prefix + "12/3352/"})
    EXPECT_EQ(io_open(bad.c_str()), nullptr) << bad;
}

// The same record opened through the playback engine (the player front's open of a film with a
// cookie line): the film plays, its requests carry the cookie, and the close drops the record.
TEST_F(StreamSourceTest, MovieInformationOpenPlaysThroughTheEngine) {
  const std::string local = enginetest::film("seek40.mp4");
  if (local.empty()) GTEST_SKIP() << "ffmpeg could not make seek40.mp4";
  enginetest::engine_setup();
  if (engine_query_ != nullptr) set_io_interrupt_func(engine_query_);
  std::filesystem::copy_file(local, www_.file("cookie.mp4"));
  std::vector<uint8_t> record(IO_MOVIE_INFO_SIZE, 0);
  const std::string u = url("cookie.mp4", 0);
  memcpy(record.data() + IO_MOVIE_INFO_URL, u.data(), u.size());
  const std::string cookie = "Cookie: sid=engine7";
  memcpy(record.data() + IO_MOVIE_INFO_EXTRA, cookie.data(), cookie.size());
  enginetest::Player p;
  ASSERT_TRUE(p.create());
  const int32_t h = p.handle();
  EXPECT_EQ(1, ozm_obj_load_by_movie_info(h, nullptr));
  ASSERT_EQ(0, ozm_obj_load_by_movie_info(h, record.data()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 60));
  ASSERT_EQ(0, ozm_obj_play(h));
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > 3; }, 60));
  EXPECT_NE(nginx_.cookies_log().find("/cookie.mp4 HTTP/1.1 sid=engine7"), std::string::npos)
      << nginx_.cookies_log();
  ASSERT_EQ(0, ozm_obj_close(h));
  ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
}

// Closing while the source waits for a size that never comes (a server that accepts and never
// answers) ends at once.
TEST_F(StreamSourceTest, CloseDuringTheSizeWait) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const std::string u = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/silent.mp4";
  io_handle *h = io_open(u.c_str());
  ASSERT_NE(h, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(io_get_length(h), 1);  // not known yet
  const auto start = Clock::now();
  io_close(h);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  close(fd);
}

// A short read's wait ends when what it waits for happens, not at its time limit: the bytes
// coming from the reading thread, or an interruption from another thread while nothing comes.
TEST_F(StreamSourceTest, WaitForBytesEndsWhenTheyComeOrOnInterruption) {
  const io_stream_ops *ops = netdownload_stream_ops();
  ASSERT_NE(ops->wait_data, nullptr);
  constexpr int32_t kForever = 600000;  // ms: far beyond the checks' limits below
  auto wait_in_thread = [&](void *stream, int32_t want) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([ops, stream, want, done] {
      ops->wait_data(stream, want, kForever);
      done->store(true);
    }).detach();
    return done;
  };

  ASSERT_TRUE(qvtest::make_film(www_.file("clip.mp4"), qvtest::Film::kMp4, 10));
  const std::string film = slurp(www_.file("clip.mp4"));
  void *stream = ops->open(url("clip.mp4", 1 << 20).c_str());
  ASSERT_NE(stream, nullptr);
  auto came = wait_in_thread(stream, 65536);
  ASSERT_TRUE(wait_for([&] { return came->load(); }, 60));
  std::string got(65536, '\0');
  int32_t length = 65536;
  ASSERT_EQ(ops->read_some(stream, got.data(), &length), 65536);
  EXPECT_TRUE(got == film.substr(0, 65536));
  ops->close(stream);

  // A server that accepts and never answers: no size, no bytes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  stream = ops->open(
      ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/silent.mp4").c_str());
  ASSERT_NE(stream, nullptr);
  auto interrupted = wait_in_thread(stream, 65536);
  ops->interrupt_all(stream);
  ASSERT_TRUE(wait_for([&] { return interrupted->load(); }, 60));
  ops->close(stream);
  close(fd);
}

int32_t one_mib_free(const char *, uint32_t *free_kb) {
  *free_kb = 1024;
  return 0;
}

// The disk fills during a streaming read (the base library's free-space seam): the streaming
// cache is cleared and the film goes on from a pure streaming task, byte for byte.
TEST_F(StreamSourceTest, DiskFullFallsBackToAPureStreamingTask) {
  ASSERT_TRUE(qvtest::make_film(www_.file("full.mp4"), qvtest::Film::kMp4, 20));
  const std::string film = slurp(www_.file("full.mp4"));
  // The disk is full before the film opens: the cache file's first enlargement may come before
  // anything else of the test runs, and a film of one MiB needs no second one.
  qv_set_free_disk_source(one_mib_free);
  io_handle *h = io_open(url("full.mp4", 32 * 1024).c_str());
  ASSERT_NE(h, nullptr);
  std::string got(film.size(), '\0');
  const int32_t n = io_read(got.data(), int32_t(got.size()), h);
  qv_set_free_disk_source(nullptr);
  EXPECT_EQ(n, int32_t(film.size()));
  EXPECT_TRUE(got == film);
  io_close(h);
  // The list task's data went with the cache; the pure task kept none. (The engine may write a
  // deleted task's resume file once more when it closes it late; the manager's repeated removal
  // covers 10 s, so only the data file is checked here.)
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(cache_.file("full.mp4.qz")); }, 20));
}

// The disk fills between a read that a streaming list task answered with an error and the
// source's look at the task: the manager's tick fails the task for the full disk in between (it
// came about one run in twenty, when the tick fell there). The failed task's own answer names
// the full disk, and the film goes on from a pure streaming task as above.
std::atomic<bool> g_disk_filled{false};
std::atomic<int> g_held_reads{0};
qvtest::NginxServer *g_held_nginx = nullptr;
int32_t free_until_filled(const char *, uint32_t *free_kb) {
  *free_kb = g_disk_filled.load() ? 1024 : 64u << 20;  // 1 MiB once full, else 64 GiB
  return 0;
}
vzm_task_info task_info_of(uint32_t task_id) {
  vzm_task_info info{};
  if (vzm_get_task_info(task_id, &info) != 0) info._state = ~0u;
  return info;
}
// The list task's first read reaches the manager while the task runs and has no size yet (its
// server is down): it is answered 18532. Before the answer goes back to the source, the disk
// fills, the manager fails the task for it, and the server comes back.
int32_t read_then_fill_disk(uint32_t task_id, uint64_t position, uint64_t length, char *buffer,
                            uint32_t block_ms) {
  const bool first = vzm_is_list_task_id(task_id) && g_held_reads.fetch_add(1) == 0;
  if (first) wait_for([&] { return task_info_of(task_id)._state == DT_TASK_STATE_RUNNING; }, 30);
  const int32_t answer =
      __real__Z17vzm_read_vod_filejmmPcj(task_id, position, length, buffer, block_ms);
  if (!first) return answer;
  EXPECT_EQ(answer, 18532) << "the first read found the task's size";
  g_disk_filled.store(true);
  EXPECT_TRUE(wait_for(
      [&] {
        const vzm_task_info info = task_info_of(task_id);
        return info._state == DT_TASK_STATE_FAILED && info._failure_code == 112;
      },
      30));
  EXPECT_TRUE(g_held_nginx->restart());
  return answer;
}

TEST_F(StreamSourceTest, DiskFilledBetweenAReadAndTheTaskLookFallsBackToAPureStreamingTask) {
  ASSERT_TRUE(qvtest::make_film(www_.file("late.mp4"), qvtest::Film::kMp4, 20));
  const std::string film = slurp(www_.file("late.mp4"));
  const std::string address = url("late.mp4", 32 * 1024);
  nginx_.stop();
  g_held_nginx = &nginx_;
  g_disk_filled.store(false);
  g_held_reads.store(0);
  qv_set_free_disk_source(free_until_filled);
  g_around_manager_read.store(read_then_fill_disk);
  struct Restore {
    ~Restore() {
      g_around_manager_read.store(nullptr);
      qv_set_free_disk_source(nullptr);
    }
  } restore;
  io_handle *h = io_open(address.c_str());
  ASSERT_NE(h, nullptr);
  std::string got(film.size(), '\0');
  const int32_t n = io_read(got.data(), int32_t(got.size()), h);
  g_around_manager_read.store(nullptr);
  qv_set_free_disk_source(nullptr);
  EXPECT_GE(g_held_reads.load(), 1);
  EXPECT_EQ(n, int32_t(film.size()));
  EXPECT_TRUE(got == film);
  io_close(h);
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(cache_.file("late.mp4.qz")); }, 20));
}

// A finished download played by its task id (a saved film) and by its URL alone (a web
// download): both read the file's bytes and report the download finished, no streaming task is
// made beside it, and the download stays finished with its file. A record naming a task the
// manager does not have plays from its URL.
TEST_F(StreamSourceTest, FinishedDownloadIsReadByItsIdAndByItsUrl) {
  ASSERT_TRUE(qvtest::make_film(www_.file("saved.mp4"), qvtest::Film::kMp4, 8));
  const std::string film = slurp(www_.file("saved.mp4"));
  const std::string u = url("saved.mp4", 0);
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_URL;
  p._url = u.c_str();
  p._url_len = uint32_t(u.size());
  p._file_name = "saved.mp4";
  p._file_name_len = 9;
  uint32_t id = 0;
  ASSERT_EQ(vzm_create_task(&p, &id), 0);
  auto state = [&] {
    vzm_task_info info{};
    return vzm_get_task_info(id, &info) == 0 ? int32_t(info._state) : -1;
  };
  ASSERT_TRUE(wait_for([&] { return state() == DT_TASK_STATE_FINISHED; }, 60));
  auto play = [&](const char *name) {
    SCOPED_TRACE(name);
    io_handle *h = io_open(name);
    ASSERT_NE(h, nullptr);
    std::string got(film.size(), '\0');
    ASSERT_EQ(io_read(got.data(), int32_t(got.size()), h), int32_t(film.size()));
    EXPECT_TRUE(got == film);
    const uint64_t at = film.size() / 2 + 999;
    ASSERT_EQ(io_seek(int64_t(at), h), int64_t(at));
    std::string part(4096, '\0');
    ASSERT_EQ(io_read(part.data(), 4096, h), 4096);
    EXPECT_TRUE(film.compare(at, 4096, part) == 0);
    EXPECT_EQ(io_get_length(h), int64_t(film.size()));
    EXPECT_TRUE(wait_for([&] { return io_is_download_finished(h) == 1; }, 30));
    io_close(h);
    EXPECT_EQ(state(), DT_TASK_STATE_FINISHED);
  };
  auto by_record = [&](uint32_t task, const std::string &record_url) {
    std::vector<uint8_t> record(IO_MOVIE_INFO_SIZE, 0);
    memcpy(record.data() + IO_MOVIE_INFO_TASK_ID, &task, 4);
    memcpy(record.data() + IO_MOVIE_INFO_URL, record_url.data(), record_url.size());
    char name[1024] = "";
    EXPECT_EQ(io_pack_user_data_to_url(name, sizeof name, record.data(), int32_t(record.size())),
              1);
    play(name);
    io_forget_user_data_url(name);
  };
  by_record(id, "");
  play(u.c_str());
  by_record(0x3FFF0000u, u);
  uint32_t ids[8] = {}, count = 8;
  EXPECT_EQ(vzm_get_all_task_ids(&count, ids), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(cache_.path()));
  // A saved film in block mode: its data file and resume file, no file under its name.
  EXPECT_TRUE(vzmtest::kept_in_block_mode(sys_.file("saved.mp4")));
}

// Once the whole film is in, the source's reading thread waits for a call (a seek, a stop, the
// reading switched off) and asks the manager for nothing itself: with the manager's thread held
// up by a long job, switching the reading off is still acknowledged at once. Afterwards reads and
// seeks go on as before.
TEST_F(StreamSourceTest, ReadingThreadAtTheEndAnswersWhileTheManagerIsHeld) {
  ASSERT_TRUE(qvtest::make_film(www_.file("held.mp4"), qvtest::Film::kMp4, 8));
  const std::string film = slurp(www_.file("held.mp4"));
  // The whole film fits in the source's ring: its reading thread reaches the end and waits there.
  ASSERT_LT(film.size(), 2u << 20);
  io_handle *h = io_open(url("held.mp4", 0).c_str());
  ASSERT_NE(h, nullptr);
  std::string all(film.size(), '\0');
  ASSERT_EQ(io_read(all.data(), int32_t(all.size()), h), int32_t(film.size()));
  EXPECT_TRUE(all == film);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    vzm_post_waited([&] {
      held.store(true);
      released.wait();
      return 0;
    });
  });
  const bool holding = wait_for([&] { return held.load(); }, 10);
  std::atomic<bool> switched{false};
  std::thread switcher([&] {
    io_enable_vod_read(h, 0);
    switched.store(true);
  });
  const bool in_time = holding && wait_for([&] { return switched.load(); }, 10);
  release.set_value();
  holder.join();
  switcher.join();
  ASSERT_TRUE(holding);
  EXPECT_TRUE(in_time) << "the reading thread waited for the manager's thread";
  io_enable_vod_read(h, 1);
  const uint64_t at = film.size() / 3 + 123;
  ASSERT_EQ(io_seek(int64_t(at), h), int64_t(at));
  std::string part(4096, '\0');
  ASSERT_EQ(io_read(part.data(), int32_t(part.size()), h), 4096);
  EXPECT_TRUE(film.compare(at, 4096, part) == 0);
  io_close(h);
}

// A link whose only address answers 404: the streaming task fails once the origin's retries have
// run out, and the playback stops with its error and callback instead of opening for ever.
TEST_F(StreamSourceTest, DeadLinkEndsInTheErrorState) {
  enginetest::engine_setup();
  if (engine_query_ != nullptr) set_io_interrupt_func(engine_query_);
  enginetest::Player p;
  ASSERT_TRUE(p.create());
  const int32_t h = p.handle();
  const auto started = Clock::now();
  ASSERT_EQ(0, ozm_obj_load(h, nginx_.url("/dead.mp4").c_str()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 90));
  EXPECT_NE(0, p.code_of(OZM_STATE_STOPPED));
  EXPECT_FALSE(p.reached(OZM_STATE_OPENED));
  // The origin's first answer and ten retries, one each 2 s cycle, and the board's and the byte
  // source's rounds.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
  ASSERT_EQ(0, ozm_obj_close(h));
  ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
}

// A link that dies mid-film (its server stops while the film streams): once the origin's retries
// have run out the task fails, the byte source tells the playback the download was interrupted,
// and the playback stops.
TEST_F(StreamSourceTest, LinkThatDiesMidFilmEndsInTheErrorState) {
  const std::string local = enginetest::film("seek40.mp4");
  if (local.empty()) GTEST_SKIP() << "ffmpeg could not make seek40.mp4";
  enginetest::engine_setup();
  if (engine_query_ != nullptr) set_io_interrupt_func(engine_query_);
  std::filesystem::copy_file(local, www_.file("seek40.mp4"));
  const uint64_t size = std::filesystem::file_size(local);
  // The rate is per connection and the task opens several: at 1/160 of the film a second on each,
  // most of it is still to come when the server stops, also when a loaded machine is slow to
  // open the film and show its first pictures.
  const uint32_t rate = uint32_t(std::max<uint64_t>(size / 160, 4096));
  enginetest::Player p;
  ASSERT_TRUE(p.create());
  const int32_t h = p.handle();
  ASSERT_EQ(0, ozm_obj_load(h, url("seek40.mp4", rate).c_str()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 60));
  ASSERT_EQ(0, ozm_obj_play(h));
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > 3; }, 60));
  nginx_.stop();
  const auto stopped = Clock::now();
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 150));
  EXPECT_NE(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
  bool interrupted = false;
  for (const auto &c : p.states()) interrupted |= c.code == OZM_ERR_DOWNLOAD_INTERRUPTED;
  EXPECT_TRUE(interrupted);
  // The origin's ten retries, one a dispatcher round, and a few seconds.
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(90));
  ASSERT_EQ(0, ozm_obj_close(h));
  ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
}

// A server that honours ranges at first and then stops: its first answer (with Accept-Ranges)
// breaks off at two fifths of the film, every later one is 200 with the whole film, Range header
// or not. The engine gives up ranges for that server and fetches from the film's start, which
// is no failure of the task: reads after a seek past the break and the whole film from its
// start are the film's bytes, and the download-interrupted callback is not called.
TEST_F(StreamSourceTest, ServerThatStopsHonouringRangesStillGivesTheWholeFilm) {
  ASSERT_TRUE(qvtest::make_film(www_.file("refuse.mp4"), qvtest::Film::kMp4, 20));
  const std::string film = slurp(www_.file("refuse.mp4"));
  qvtest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  std::atomic<int> answered{0};
  server.set_handler([&](const std::string &) {
    const bool first = answered++ == 0;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                       std::to_string(film.size()) + "\r\n" +
                       (first ? "Accept-Ranges: bytes\r\n" : "") + "\r\n";
    qvtest::HttpTestServer::Reply reply;
    reply.bytes = head + film;
    if (first) reply.close_at = head.size() + film.size() * 2 / 5;
    return reply;
  });
  static std::atomic<int> interrupted{0};
  interrupted = 0;
  uintptr_t old_user = 0;
  io_download_interrupted_fn old_fn = io_get_download_interrupted_callback(&old_user);
  io_handle *h = io_open(server.url("/refuse.mp4").c_str());
  ASSERT_NE(h, nullptr);
  io_set_download_interrupted_callback([](io_handle *, uintptr_t) { ++interrupted; }, 0);
  // Reads that never get their bytes would wait for ever: they are interrupted at a deadline.
  std::atomic<bool> read_all{false};
  std::thread watchdog([&] {
    if (!wait_for([&] { return read_all.load(); }, 120)) io_interrupt_all(h);
  });
  std::string all;
  // ASSERTs leave the lambda only, so the watchdog is always joined.
  [&] {
    std::string got(100000, '\0');
    ASSERT_EQ(io_read(got.data(), 1000, h), 1000);
    ASSERT_TRUE(wait_for([&] { return io_get_length(h) > 1; }, 30));
    ASSERT_EQ(io_get_length(h), int64_t(film.size()));
    const uint64_t at = film.size() * 3 / 5;
    ASSERT_EQ(io_seek(int64_t(at), h), int64_t(at));
    const int32_t want = int32_t(std::min<uint64_t>(got.size(), film.size() - at));
    ASSERT_EQ(io_read(got.data(), want, h), want);
    EXPECT_TRUE(got.compare(0, size_t(want), film, at, size_t(want)) == 0);
    ASSERT_EQ(io_seek(0, h), 0);
    for (;;) {
      const int32_t n = io_read(got.data(), int32_t(got.size()), h);
      if (n <= 0) break;
      all.append(got, 0, size_t(n));
    }
  }();
  read_all = true;
  watchdog.join();
  EXPECT_TRUE(all == film) << all.size() << " of " << film.size();
  EXPECT_EQ(get_io_read_result(h), 0);
  io_close(h);
  io_set_download_interrupted_callback(old_fn, old_user);
  EXPECT_EQ(interrupted.load(), 0);
  size_t ranged = 0;
  const std::vector<std::string> requests = server.whole_requests();
  for (const std::string &r : requests) ranged += r.find("\r\nRange: bytes=") != std::string::npos;
  EXPECT_GE(ranged, 1u);
  EXPECT_LT(requests.size(), 100u);
}

// A streaming task that fails mid-film: the disk refuses every write into the streaming cache
// (the engine's write failure, 108). The source's reads then find the task failed and the
// download-interrupted callback is called, once, with the source's handle.
TEST_F(StreamSourceTest, TaskFailingMidFilmCallsTheDownloadInterruptedCallback) {
  ASSERT_TRUE(qvtest::make_film(www_.file("broken.mp4"), qvtest::Film::kMp4, 60));
  const std::string film = slurp(www_.file("broken.mp4"));
  static std::atomic<int> interrupted{0};
  static std::atomic<io_handle *> interrupted_handle{nullptr};
  interrupted = 0;
  interrupted_handle = nullptr;
  uintptr_t old_user = 0;
  io_download_interrupted_fn old_fn = io_get_download_interrupted_callback(&old_user);
  io_set_download_interrupted_callback(
      [](io_handle *h, uintptr_t user) {
        if (user == 77) interrupted_handle = h;
        ++interrupted;
      },
      77);
  io_handle *h = io_open(url("broken.mp4", 262144).c_str());
  ASSERT_NE(h, nullptr);
  std::string got(4096, '\0');
  ASSERT_EQ(io_read(got.data(), int32_t(got.size()), h), int32_t(got.size()));
  EXPECT_TRUE(film.compare(0, got.size(), got) == 0);
  EXPECT_LT(io_get_havedownloaded_file_offset(h), int64_t(film.size()));

  // From now on every data write into a file fails as a broken disk fails it.
  qv_set_file_fault_hook([](int32_t op, const char *, int32_t, uint64_t offset, uint32_t *) {
    return op == QV_FILE_OP_WRITE && offset != UINT64_MAX ? EIO : 0;
  });
  const bool called = wait_for([] { return interrupted.load() > 0; }, 120);
  qv_set_file_fault_hook(nullptr);
  EXPECT_TRUE(called);
  EXPECT_EQ(interrupted_handle.load(), h);
  io_close(h);
  io_set_download_interrupted_callback(old_fn, old_user);
  EXPECT_EQ(interrupted.load(), 1);
}

TEST(StreamSourceUrls, LanShareForms) {
  const std::string cid(40, 'a');
  struct Case {
    std::string url;
    int32_t ret;
    uint64_t size;
  } cases[] = {
      {"http://ipadlumbra:8080:1562/" + cid + "?123456.mp4", 1, 123456},
      {"http://ipadlumbra:8080:1562/" + cid + "?", -1, 0},          // size missing
      {"http://ipadlumbra:8080:1562/" + cid, -1, 0},                // cut short
      {"http://ipadlumbra:8080:1562/" + cid.substr(0, 39), -1, 0},  // cut short id
      {"http://ipadlumbra:8080:1562/" + cid.substr(0, 39) + "g?1.", -1, 0},
      {"http://ipadlumbra:8080:1562/" + cid + "?12a.mp4", -1, 0},
      {"http://example.invalid/film.mp4", 0, 0},
      {"http://ipadlumbra:8080/" + cid + "?1.", 0, 0},  // no share port
  };
  for (const Case &c : cases) {
    char out[41] = {};
    uint64_t size = 0;
    EXPECT_EQ(netdownload_parse_lan_url(c.url.c_str(), out, &size), c.ret) << c.url;
    if (c.ret == 1) {
      EXPECT_EQ(std::string(out), cid);
      EXPECT_EQ(size, c.size);
    }
  }
}

// 256 equal bytes of 0, 1 or 2 are the transloading signal: across two consecutive reads once,
// never when a seek splits them.
TEST(StreamSourceSignal, RunsAcrossReads) {
  std::string a(100, 'x'), b(300, 'y');
  std::fill(a.begin() + 60, a.end(), '\x02');
  std::fill(b.begin(), b.begin() + 216, '\x02');
  nd_signal_scan scan;
  auto bytes = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
  EXPECT_EQ(netdownload_scan_signal(&scan, 1000, bytes(a), 100), -1);
  EXPECT_EQ(netdownload_scan_signal(&scan, 1100, bytes(b), 300), 2);
  nd_signal_scan split;
  EXPECT_EQ(netdownload_scan_signal(&split, 1000, bytes(a), 100), -1);
  EXPECT_EQ(netdownload_scan_signal(&split, 5000, bytes(b), 300), -1);
  // A byte above 2 ends a run; a different small byte starts a new one.
  std::string c(255, '\x01');
  c += '\x00';
  nd_signal_scan other;
  EXPECT_EQ(netdownload_scan_signal(&other, 0, bytes(c), uint32_t(c.size())), -1);
}

// The scan that skips eight bytes at a time finds a run wherever it starts and whatever bytes
// above 2 surround it (3 and 0x83 are the values a word test could take for small ones), and
// still misses a run one byte short or broken in the middle.
TEST(StreamSourceSignal, RunsAtEveryOffset) {
  for (int fill : {3, 0x83, 0xff}) {
    for (int value = 0; value <= 2; ++value) {
      for (size_t at = 0; at < 9; ++at) {
        SCOPED_TRACE("fill " + std::to_string(fill) + " value " + std::to_string(value) +
                     " at " + std::to_string(at));
        std::vector<uint8_t> data(600, uint8_t(fill));
        std::fill(data.begin() + long(at), data.begin() + long(at) + 256, uint8_t(value));
        nd_signal_scan whole;
        EXPECT_EQ(netdownload_scan_signal(&whole, 0, data.data(), 600), value);
        data[at + 255] = uint8_t(fill);
        nd_signal_scan short_run;
        EXPECT_EQ(netdownload_scan_signal(&short_run, 0, data.data(), 600), -1);
        data[at + 255] = uint8_t(value);
        data[at + 128] = uint8_t(fill);
        nd_signal_scan broken;
        EXPECT_EQ(netdownload_scan_signal(&broken, 0, data.data(), 600), -1);
      }
    }
  }
}

}  // namespace
