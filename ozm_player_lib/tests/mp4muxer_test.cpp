// The MP4 section writer: its boxes and tables byte by byte, its failures, and a section
// re-muxed from a film made by the ffmpeg command line, read back by ffprobe and ffmpeg.
#include "ozm_decoder/mp4muxer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "media_clips.h"
#include "ozm_decoder/h264_nal.h"
#include "temp_dir.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector, the same as an empty file.
Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The payload span of the box at a path of types ("moov/trak/..."), searched from `from`; empty
// when missing. first = offset of the box, second = its size.
std::pair<size_t, size_t> find_box(const Bytes &b, const std::string &path, size_t from = 0,
                                   size_t end = 0) {
  // An end of 0 stands for the whole buffer. The recursive call passes the end of the parent box,
  // so children are looked for only inside it.
  if (end == 0) end = b.size();
  // Splits off the first type: "moov/trak/tkhd" gives head "moov" and rest "trak/tkhd", which the
  // recursion looks up among the children.
  std::string head = path.substr(0, path.find('/'));
  std::string rest = path.find('/') == std::string::npos ? "" : path.substr(path.find('/') + 1);
  size_t at = from;
  while (at + 8 <= end) {
    size_t size = read_32(&b[at]);
    // A size below 8 can't cover the box's own header, and 0 would keep the loop in place for
    // ever; a size past the end would lead outside the buffer. Both end the search as "missing".
    if (size < 8 || at + size > end) break;
    if (std::memcmp(&b[at + 4], head.data(), 4) == 0) {
      // The offset returned is that of the box's header, so callers count field offsets from there
      // and the payload starts 8 bytes later.
      if (rest.empty()) return {at, size};
      // stsd's entries start after its 8-byte header and 8 bytes of version, flags and count;
      // avc1's children after its 86-byte header.
      size_t skip = head == "stsd" ? 16 : head == "avc1" ? 86 : 8;
      // The first box of a matching type decides: if the rest of the path is missing in it, later
      // siblings of the same type are not tried.
      return find_box(b, rest, at + skip, at + size);
    }
    at += size;
  }
  return {0, 0};
}

// Reads the box as big table words from `offset`, counted from its header, to its end. An offset
// of 12 skips the 8-byte header and the 4 bytes of version and flags. A missing box, {0, 0}, gives
// an empty list, so a comparison fails without reading outside the buffer.
std::vector<uint32_t> words(const Bytes &b, std::pair<size_t, size_t> box, size_t offset) {
  std::vector<uint32_t> out;
  for (size_t at = box.first + offset; at + 4 <= box.first + box.second; at += 4)
    out.push_back(read_32(&b[at]));
  return out;
}

const uint8_t kConfig[] = {1,    0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0,    4,   0x67,
                           0x42, 0xC0, 0x1E, 1,    0,    2,    0x68, 0xCE};

// The times of one sample in milliseconds, the unit of the 1000 per second timescale that
// FixedBoxesByteExact checks in mvhd.
struct Push {
  int64_t dts, pts;
  int32_t key;
};

// Writes a file of samples "ABCD..." of 5 bytes each with the given times.
Bytes write_section(const std::string &path, const std::vector<Push> &pushes) {
  mp4muxer *m = nullptr;
  EXPECT_EQ(0, mp4muxer_create_mp4_h264(&m, path.c_str(), 0, 320, 240, kConfig, sizeof kConfig));
  for (size_t i = 0; i < pushes.size(); ++i) {
    // The first four bytes read as a start code and also as a big-endian length of 1. Either way
    // the sample stays 5 bytes long and unchanged, which keeps the expected offsets simple.
    uint8_t sample[5] = {0, 0, 0, 1, uint8_t('A' + i)};
    EXPECT_EQ(0,
              mp4muxer_push_h264_sample(m, sample, 5, pushes[i].key, pushes[i].dts, pushes[i].pts));
  }
  // The 0 completes the file with its moov box; passing 1 discards it, as
  // DiscardedFileKeepsHeadAndSamplesOnly shows.
  EXPECT_EQ(0, mp4muxer_write2file(m, 0));
  return read_file(path);
}

TEST(Mp4Muxer, TimeTablesAndDurations) {
  qvtest::TempDir dir;
  struct Case {
    std::vector<Push> pushes;
    // Steps between decode times, run-length, closed by an entry of 0, 0. Steps of 40, 40, 40 and
    // 80 give three entries: 3 x 40, 1 x 80, then 0, 0. The first decode time itself is not in the
    // table.
    std::vector<uint32_t> stts;  // entry count, then the entries
    // Last decode time minus the first, plus 40: the third case gives 1200 - 1000 + 40 = 240,
    // although its last step is 80.
    uint32_t duration;
    // Entry count, then pairs of sample count and offset. In the third case the offsets 0, 0, 80,
    // 80, 0 become 2 x 0, 2 x 80, 1 x 0.
    std::vector<uint32_t> ctts;
    // Entry count, then the numbers of the key samples counted from 1: keys at the first and third
    // push give {2, 1, 3}.
    std::vector<uint32_t> stss;
  } cases[] = {
      {{{0, 0, 1}, {40, 40, 0}, {80, 80, 0}}, {2, 2, 40, 0, 0}, 120, {1, 3, 0}, {1, 1}},
      {{{1000, 1000, 1}, {1040, 1040, 0}, {1080, 1080, 1}, {1120, 1120, 0}},
       {2, 3, 40, 0, 0},
       160,
       {1, 4, 0},
       {2, 1, 3}},
      // Presentation times of 0 or below give offset 0; others pts - dts, run-length.
      {{{1000, 0, 1}, {1040, -5, 0}, {1080, 1160, 0}, {1120, 1200, 0}, {1200, 1200, 0}},
       {3, 3, 40, 1, 80, 0, 0},
       240,
       {3, 2, 0, 2, 80, 1, 0},
       {1, 1}},
  };
  for (const Case &c : cases) {
    Bytes b = write_section(dir.file("t.m4v"), c.pushes);
    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    EXPECT_EQ(c.stts, words(b, find_box(b, stbl + "stts"), 12));
    EXPECT_EQ(c.ctts, words(b, find_box(b, stbl + "ctts"), 12));
    EXPECT_EQ(c.stss, words(b, find_box(b, stbl + "stss"), 12));
    auto mdhd = find_box(b, "moov/trak/mdia/mdhd");
    // Fatal on purpose: a missing box has offset 0, and the read below would then take a word from
    // the head of the file.
    ASSERT_EQ(32u, mdhd.second);
    EXPECT_EQ(c.duration, read_32(&b[mdhd.first + 24]));
    EXPECT_EQ(c.duration, read_32(&b[find_box(b, "moov/mvhd").first + 24]));
    // The duration sits 4 bytes later than in mvhd and mdhd, because tkhd has a track number and a
    // reserved word where those have the timescale.
    EXPECT_EQ(c.duration, read_32(&b[find_box(b, "moov/trak/tkhd").first + 28]));
    // One chunk per sample, at the sample's offset; sizes as pushed.
    const uint32_t n = uint32_t(c.pushes.size());
    // The leading 0 in stsz says that the samples have no common size, so a list of n sizes
    // follows.
    std::vector<uint32_t> stco = {n}, stsz = {0, n};
    // Sample data starts at 48, after ftyp (32 bytes), free (8) and the mdat header (8); the third
    // sample is at 48 + 10 = 58.
    for (uint32_t i = 0; i < n; ++i) stco.push_back(48 + 5 * i), stsz.push_back(5);
    EXPECT_EQ(stco, words(b, find_box(b, stbl + "stco"), 12));
    EXPECT_EQ(stsz, words(b, find_box(b, stbl + "stsz"), 12));
    // One entry covers the whole film: from chunk 1 on, one sample in each chunk, all using sample
    // description 1.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 1}), words(b, find_box(b, stbl + "stsc"), 12));
  }
}

TEST(Mp4Muxer, FixedBoxesByteExact) {
  qvtest::TempDir dir;
  // The clock is read on both sides of the writing, so the creation time can be checked as a range
  // instead of an exact second.
  time_t before = time(nullptr);
  Bytes b = write_section(dir.file("t.m4v"), {{0, 0, 1}, {40, 40, 0}});
  time_t after = time(nullptr);
  const uint8_t head[48] = {0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                            0,   0,   2,   0,   'i', 's', 'o', 'm', 'i', 's', 'o', '2',
                            'a', 'v', 'c', '1', 'm', 'p', '4', '1', 0,   0,   0,   8,
                            'f', 'r', 'e', 'e', 0,   0,   0,   18,  'm', 'd', 'a', 't'};
  // 48 bytes of head and two samples of 5 bytes; the same 10 bytes make the mdat size 18 in the
  // table above.
  ASSERT_GE(b.size(), 58u);
  EXPECT_EQ(0, std::memcmp(b.data(), head, 48));
  // moov follows the sample data directly and nothing follows moov.
  auto moov = find_box(b, "moov", 58);
  EXPECT_EQ(58u, moov.first);
  EXPECT_EQ(b.size(), moov.first + moov.second);

  auto mvhd = find_box(b, "moov/mvhd");
  ASSERT_EQ(108u, mvhd.second);
  uint32_t created = read_32(&b[mvhd.first + 12]);
  // MP4 times count seconds from 1904 and time() counts from 1970, so the difference is added
  // before comparing.
  EXPECT_GE(created, uint32_t(before + 2082844800u));
  EXPECT_LE(created, uint32_t(after + 2082844800u));
  EXPECT_EQ(1000u, read_32(&b[mvhd.first + 20]));
  EXPECT_EQ(0x00010000u, read_32(&b[mvhd.first + 28]));
  EXPECT_EQ(0x40000000u, read_32(&b[mvhd.first + 76]));
  EXPECT_EQ(2u, read_32(&b[mvhd.first + 104]));
  auto tkhd = find_box(b, "moov/trak/tkhd");
  ASSERT_EQ(92u, tkhd.second);
  EXPECT_EQ(7u, read_32(&b[tkhd.first + 8]));
  EXPECT_EQ(1u, read_32(&b[tkhd.first + 20]));
  // tkhd holds the picture size as 16.16 fixed point, hence the shift; avc1 below holds it as
  // plain 16-bit numbers.
  EXPECT_EQ(320u << 16, read_32(&b[tkhd.first + 84]));
  EXPECT_EQ(240u << 16, read_32(&b[tkhd.first + 88]));
  auto hdlr = find_box(b, "moov/trak/mdia/hdlr");
  // 32 bytes up to the name, then the 12 letters of the name and its closing zero, which the
  // memcmp of 13 bytes includes.
  ASSERT_EQ(45u, hdlr.second);
  EXPECT_EQ(0, std::memcmp(&b[hdlr.first + 16], "vide", 4));
  EXPECT_EQ(0, std::memcmp(&b[hdlr.first + 32], "VideoHandler", 13));
  auto mdhd = find_box(b, "moov/trak/mdia/mdhd");
  EXPECT_EQ(0x7FFF0000u, read_32(&b[mdhd.first + 28]));
  EXPECT_EQ(20u, find_box(b, "moov/trak/mdia/minf/vmhd").second);
  EXPECT_EQ(1u, read_32(&b[find_box(b, "moov/trak/mdia/minf/vmhd").first + 8]));
  auto dinf = find_box(b, "moov/trak/mdia/minf/dinf");
  ASSERT_EQ(36u, dinf.second);
  const uint8_t dref[28] = {0, 0, 0, 28, 'd', 'r', 'e', 'f', 0,   0,   0, 0, 0, 0,
                            0, 1, 0, 0,  0,   12,  'u', 'r', 'l', ' ', 0, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(&b[dinf.first + 8], dref, 28));
  auto avc1 = find_box(b, "moov/trak/mdia/minf/stbl/stsd/avc1");
  // 86 bytes of avc1 header and fields, 8 of avcC header, then the configuration, which must come
  // through unchanged.
  ASSERT_EQ(94u + sizeof kConfig, avc1.second);
  EXPECT_EQ(320u, uint32_t(b[avc1.first + 32] << 8 | b[avc1.first + 33]));
  EXPECT_EQ(240u, uint32_t(b[avc1.first + 34] << 8 | b[avc1.first + 35]));
  EXPECT_EQ(0x00480000u, read_32(&b[avc1.first + 36]));
  EXPECT_EQ(0x0018FFFFu, read_32(&b[avc1.first + 82]));
  auto avcc = find_box(b, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_EQ(8u + sizeof kConfig, avcc.second);
  EXPECT_EQ(0, std::memcmp(&b[avcc.first + 8], kConfig, sizeof kConfig));
}

TEST(Mp4Muxer, AnnexBSamplesBecomeLengthPrefixed) {
  // Two units, each behind a 4-byte start code. A length prefix is also 4 bytes, so the conversion
  // needs no more room: the codes become 5 and 3 and the sample keeps its 16 bytes.
  uint8_t sample[] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 1, 0x06, 5, 6};
  const uint8_t want[] = {0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 3, 0x06, 5, 6};
  qvtest::TempDir dir;
  mp4muxer *m = nullptr;
  ASSERT_EQ(0, mp4muxer_create_mp4_h264(&m, dir.file("a.m4v").c_str(), 1000, 16, 16, kConfig,
                                        sizeof kConfig));
  ASSERT_EQ(0, mp4muxer_push_h264_sample(m, sample, sizeof sample, 1, 0, 0));
  EXPECT_EQ(0, std::memcmp(sample, want, sizeof want));  // converted in place
  // A sample already length-prefixed is written as it is.
  uint8_t plain[] = {0, 0, 0, 2, 0x41, 9};
  ASSERT_EQ(0, mp4muxer_push_h264_sample(m, plain, sizeof plain, 0, 40, 40));
  ASSERT_EQ(0, mp4muxer_write2file(m, 0));
  Bytes b = read_file(dir.file("a.m4v"));
  ASSERT_GE(b.size(), 48u + sizeof want + sizeof plain);
  EXPECT_EQ(0, std::memcmp(&b[48], want, sizeof want));
  EXPECT_EQ(0, std::memcmp(&b[48 + sizeof want], plain, sizeof plain));
  // The mdat size field is at 40, after ftyp and free: 8 + 16 + 6 = 30 here.
  EXPECT_EQ(uint32_t(8 + sizeof want + sizeof plain), read_32(&b[40]));
}

TEST(Mp4Muxer, DiscardedFileKeepsHeadAndSamplesOnly) {
  qvtest::TempDir dir;
  mp4muxer *m = nullptr;
  ASSERT_EQ(0, mp4muxer_create_mp4_h264(&m, dir.file("d.m4v").c_str(), 1000, 16, 16, kConfig,
                                        sizeof kConfig));
  uint8_t s[] = {0, 0, 0, 1, 0x65};
  ASSERT_EQ(0, mp4muxer_push_h264_sample(m, s, sizeof s, 1, 0, 0));
  ASSERT_EQ(0, mp4muxer_write2file(m, 1));
  Bytes b = read_file(dir.file("d.m4v"));
  // The file is left in place: 48 bytes of head and the one sample of 5 bytes, with no moov after
  // them.
  ASSERT_EQ(53u, b.size());
  // The mdat size is only filled in when the file is completed, so a discarded one still has 0
  // here.
  EXPECT_EQ(0u, read_32(&b[40]));
  EXPECT_EQ(0, std::memcmp(&b[44], "mdat", 4));
}

TEST(Mp4Muxer, RefusesWhatItCannotWrite) {
  qvtest::TempDir dir;
  mp4muxer *m = nullptr;
  // A folder that does not exist: no writer.
  EXPECT_EQ(MP4MUXER_CREATE_FAILED,
            mp4muxer_create_mp4_h264(&m, dir.file("none/t.m4v").c_str(), 1000, 16, 16, nullptr, 0));
  // A failed creation leaves the caller's pointer null.
  EXPECT_EQ(nullptr, m);
  // The tables hold 1,000 samples: the next one is refused and nothing is written past them.
  ASSERT_EQ(0, mp4muxer_create_mp4_h264(&m, dir.file("full.m4v").c_str(), 1000, 16, 16, kConfig,
                                        sizeof kConfig));
  uint8_t s[] = {0, 0, 0, 1, 0x41};
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(0, mp4muxer_push_h264_sample(m, s, sizeof s, i == 0, i * 40, i * 40));
  EXPECT_EQ(MP4MUXER_TABLES_FULL, mp4muxer_push_h264_sample(m, s, sizeof s, 0, 40000, 40000));
  // The refused push changes nothing: the count stays at 1000 and the file can still be completed.
  EXPECT_EQ(1000, mp4muxer_sample_count(m));
  EXPECT_EQ(0, mp4muxer_write2file(m, 0));
  Bytes b = read_file(dir.file("full.m4v"));
  // The mdat size is 8 + 1000 x 5 = 5008; with the 40 bytes in front of the box that makes 5048,
  // the end of the sample data.
  EXPECT_EQ(48u + 5000u, read_32(&b[40]) + 40u);

  // A file that stops taking data: the push and the completion report it.
  pid_t child = fork();
  // The file size limit applies to a whole process, so a child takes it and the test program
  // itself can go on writing.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills a process that writes past its limit; ignored, the write fails
    // with an error that the muxer can report.
    signal(SIGXFSZ, SIG_IGN);
    // 100 bytes leave room for the 48 of the head but not for the 200-byte sample after it.
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    mp4muxer *w = nullptr;
    // The child reports through its exit code: 1 for the creation, 2 for the push, 3 for the
    // completion. It leaves by _exit so that it runs neither the parent's destructors nor the rest
    // of the tests.
    if (mp4muxer_create_mp4_h264(&w, dir.file("small.m4v").c_str(), 1000, 16, 16, kConfig,
                                 sizeof kConfig) != 0)
      _exit(1);
    // Already length-prefixed: 196 bytes follow the 4 of the prefix.
    uint8_t big[200] = {0, 0, 0, 196, 0x65};
    if (mp4muxer_push_h264_sample(w, big, sizeof big, 1, 0, 0) != MP4MUXER_WRITE_FAILED) _exit(2);
    if (mp4muxer_write2file(w, 0) != MP4MUXER_WRITE_FAILED) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A film's H.264 packets (B-frames, so composition offsets) re-muxed into a section: ffprobe reads
// the pushed sizes, times and key frames back without an error, and ffmpeg decodes the same
// pictures from it as from the film.
TEST(Mp4Muxer, RealClipSectionReadsBack) {
  if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string film = qvtest::clip("h264_aac.mp4");
  if (film.empty()) GTEST_SKIP() << "ffmpeg could not make the clip";
  AVFormatContext *fmt = nullptr;
  ASSERT_EQ(0, avformat_open_input(&fmt, film.c_str(), nullptr, nullptr));
  ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
  int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(v, 0);
  const AVCodecParameters *par = fmt->streams[v]->codecpar;
  const AVRational tb = fmt->streams[v]->time_base;
  qvtest::TempDir dir;
  const std::string section = dir.file("t0.m4v");
  mp4muxer *m = nullptr;
  ASSERT_EQ(0, mp4muxer_create_mp4_h264(&m, section.c_str(), 1000, par->width, par->height,
                                        par->extradata, par->extradata_size));
  std::ostringstream expected;
  int64_t first_dts = AV_NOPTS_VALUE;
  AVPacket *pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == v) {
      // From the stream's own time base to the milliseconds the muxer works in.
      int64_t dts = av_rescale_q(pkt->dts, tb, AVRational{1, 1000});
      int64_t pts = av_rescale_q(pkt->pts, tb, AVRational{1, 1000});
      int key = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
      // The push may rewrite the sample in place, and a packet's buffer can be shared. This must
      // come before pkt->data is passed on, since it may move the data to a new buffer.
      ASSERT_EQ(0, av_packet_make_writable(pkt));
      EXPECT_EQ(0, mp4muxer_push_h264_sample(m, pkt->data, pkt->size, key, dts, pts));
      if (first_dts == AV_NOPTS_VALUE) first_dts = dts;
      // The section's decode times start at 0 and keep the film's steps.
      expected << dts - first_dts << "," << pkt->size << "," << (key ? "K_" : "__") << "\n";
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  ASSERT_EQ(0, mp4muxer_write2file(m, 0));

  std::string probed, errors;
  // ffprobe prints one "dts,size,flags" line for each packet, the form built in `expected`, so a
  // single comparison covers order, times, sizes and key frames.
  ASSERT_TRUE(qvtest::run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=dts,size,flags", "-of", "csv=p=0", section},
                               &probed));
  EXPECT_EQ(expected.str(), probed);

  // Decoded pictures: the same hashes from the film and from its section.
  auto hashes = [](const std::string &path) {
    std::string out;
    qvtest::run_tool({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"},
                     &out);
    std::vector<std::string> h;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') h.push_back(line.substr(line.rfind(',') + 1));
    return h;
  };
  auto film_hashes = hashes(film), section_hashes = hashes(section);
  // Without this check two failed ffmpeg runs would give two empty lists and compare equal.
  ASSERT_FALSE(film_hashes.empty());
  EXPECT_EQ(film_hashes, section_hashes);
  std::string stderr_text;
  // With -xerror ffmpeg stops with a failure at the first error, so damage it would otherwise only
  // log fails the test.
  EXPECT_TRUE(qvtest::run_tool(
      {"ffmpeg", "-v", "error", "-xerror", "-i", section, "-f", "null", "-"}, &stderr_text));
}

}  // namespace
