// Loading a 7,200-entry GBK SRT file: our loader (read, convert to UTF-8 with the copy in tmp/,
// parse, sort, cut into pieces) beside FFmpeg's own reading of the same file through its API
// (the srt demuxer, the subrip decoder with sub_charenc GBK, every packet decoded), in one run.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <fstream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ozm_base/ozm_base.h"
#include "ozm_subtitle/ozm_subtitle.h"
#include "temp_dir.h"

namespace {

// The one temporary directory holds both the film's subtitle file and the loader's home folder. It
// is made at the first call and lasts until the process ends.
qvtest::TempDir &folder() {
  static qvtest::TempDir dir;
  return dir;
}

std::string to_gbk(const std::string &utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // A GBK character takes at most two bytes, so twice the UTF-8 length is ample. iconv counts room
  // down as it writes, and the final resize cuts off what is left of it.
  std::string out(utf8.size() * 2, '\0');
  char *in = const_cast<char *>(utf8.data()), *dst = out.data();
  size_t left = utf8.size(), room = out.size();
  iconv(cd, &in, &left, &dst, &room);
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

// 7,200 blocks of two lines of Chinese and Latin text, two seconds apart.
const std::string &srt_path() {
  static const std::string path = [] {
    std::string text;
    for (int i = 1; i <= 7200; ++i) {
      // Block i starts at 2i seconds and ends 1.5 seconds later: i = 30 gives 00:01:00,000 -->
      // 00:01:01,500. As s is even, s % 60 + 1 is at most 59, so the end stays within the start's
      // minute.
      const int s = i * 2;
      char times[96];
      std::snprintf(times, sizeof times, "%02d:%02d:%02d,000 --> %02d:%02d:%02d,500\n", s / 3600,
                    s / 60 % 60, s % 60, s / 3600, s / 60 % 60, s % 60 + 1 > 59 ? 59 : s % 60 + 1);
      text += std::to_string(i) + "\n" + times + "第" + std::to_string(i) +
              "句台词，我们明天见面吧。\nLine " + std::to_string(i) + " of the film\n\n";
    }
    const std::string p = folder().file("film.srt");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(p, std::ios::binary) << to_gbk(text);
    return p;
  }();
  return path;
}

void BM_OurLoader(benchmark::State &state) {
  ozm_set_home_folder(folder().path().c_str());
  // Asking for the path before the timed loop keeps the making of the file out of the measurement.
  const std::string &path = srt_path();
  int64_t entries = 0;
  for (auto _ : state) {
    ozm_subtitle_table *t = nullptr;
    if (ozm_subtitle_load_by_path(0, path.c_str(), &t) != 0) state.SkipWithError("load failed");
    entries = t != nullptr ? t->count : 0;
    // Closing inside the loop counts the release of the table in the time, as the FFmpeg side
    // counts its own.
    ozm_subtitle_close(t);
  }
  state.counters["entries"] = double(entries);
}

void BM_FFmpegSrtDecode(benchmark::State &state) {
  const std::string &path = srt_path();
  int64_t entries = 0;
  for (auto _ : state) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), av_find_input_format("srt"), nullptr) != 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0) {
      state.SkipWithError("srt demuxer failed");
      return;
    }
    const AVCodecParameters *par = fmt->streams[0]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    AVDictionary *opts = nullptr;
    // The character set has to be in the options when the codec is opened, since the decoder
    // converts each packet to UTF-8 from it.
    av_dict_set(&opts, "sub_charenc", "GBK", 0);
    if (avcodec_open2(ctx, codec, &opts) != 0) {
      state.SkipWithError("subrip decoder failed");
      return;
    }
    av_dict_free(&opts);
    AVPacket *pkt = av_packet_alloc();
    // Counting restarts in each pass, so the counter reports one reading of the file.
    entries = 0;
    while (av_read_frame(fmt, pkt) == 0) {
      AVSubtitle sub;
      int got = 0;
      // Only a packet that yielded a subtitle fills sub with something to free.
      if (avcodec_decode_subtitle2(ctx, &sub, &got, pkt) >= 0 && got != 0) {
        ++entries;
        avsubtitle_free(&sub);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
  state.counters["entries"] = double(entries);
}

BENCHMARK(BM_OurLoader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFmpegSrtDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
