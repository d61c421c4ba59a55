// Reading a torrent of 100,000 files (in 1,000 folders, 1,000 bytes each, with its piece
// hashes): the torrent parser's two passes into a seed record beside aria2c listing the same
// file (`aria2c --show-files`, output discarded), which parses the whole torrent and prints its
// files. aria2c's time includes starting its process; the fork and exec of a trivial program
// (`true`) is measured alongside so that the difference can be read too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kFileSize = 1000;
constexpr int kPieceLength = 16384;

std::string bstr(const std::string &text) {
  return std::to_string(text.size()) + ":" + text;
}

const std::string &torrent_path() {
  // Never destroyed: the exit handler that removes the file reads it after static destructors.
  static const std::string &path = *new std::string([] {
    const std::string p = "/tmp/torrent_parse_bench." + std::to_string(getpid()) + ".torrent";
    std::string files = "l";
    for (int i = 0; i < kFiles; ++i) {
      files += "d6:lengthi" + std::to_string(kFileSize) + "e4:pathl" +
               bstr("folder" + std::to_string(i / 100)) +
               bstr("file" + std::to_string(i) + ".bin") + "ee";
    }
    files += "e";
    const uint64_t total = static_cast<uint64_t>(kFiles) * kFileSize;
    const uint64_t pieces = (total + kPieceLength - 1) / kPieceLength;
    const std::string info = "d5:files" + files + "4:name" + bstr("bench") + "12:piece lengthi" +
                             std::to_string(kPieceLength) + "e6:pieces" +
                             bstr(std::string(pieces * 20, 'h')) + "e";
    const std::string root = "d8:announce" + bstr("http://127.0.0.1:1/announce") +
                             "8:encoding5:UTF-84:info" + info + "e";
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(root.data(), 1, root.size(), f);
    fclose(f);
    atexit([] { unlink(torrent_path().c_str()); });
    return p;
  }());
  return path;
}

void BM_TorrentParser(benchmark::State &state) {
  const std::string &path = torrent_path();
  for (auto _ : state) {
    tp_seed_info *info = nullptr;
    if (wz_tp_get_seed_info(path.c_str(), WZ_TP_MODE_UTF8, &info) != 0 ||
        info->_file_num != kFiles) {
      state.SkipWithError("parse failed");
      break;
    }
    wz_tp_release_seed_info(info);
  }
}

void run_command(benchmark::State &state, const std::string &command) {
  for (auto _ : state) {
    if (system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
  }
}

void BM_Aria2cShowFiles(benchmark::State &state) {
  run_command(state, "aria2c --show-files '" + torrent_path() + "' >/dev/null 2>&1");
}

void BM_ProcessStartOnly(benchmark::State &state) {
  run_command(state, "true");
}

BENCHMARK(BM_TorrentParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2cShowFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessStartOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
