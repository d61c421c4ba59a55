// Parsing a 1 MB generated movie list into catalogue records, beside expat alone with handlers
// that only count the same elements, in one run. The client reads a movie list from its cache
// file; the reference reads the same file as the XML reader's design gives it, in 1,024-byte
// reads, each a piece for expat, and also whole, in one piece, as this client's reader does.
// The rows from memory parse the same bytes in one piece on both sides.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/qv_os.h"
#include "interface/qv_file.h"
#include "movie_data_xml.h"

namespace {

const std::string &document() {
  static const std::string doc = [] {
    const std::string dir = "/tmp/vantor_bench_" + std::to_string(getpid());
    const std::string cmd = std::string("python3 ") + VANTOR_CATALOGUE_GENERATOR + " --out " + dir +
                            " --only movie_list --target-bytes 1000000 --films 64";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(dir + "/movie_list.cxml", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::filesystem::remove_all(dir);
    return s.str();
  }();
  return doc;
}

// The document as a cache file, removed when the bench ends.
const std::string &document_file() {
  static const struct File {
    std::string path = "/tmp/vantor_bench_movie_list_" + std::to_string(getpid()) + ".cxml";
    File() {
      std::ofstream out(path, std::ios::binary);
      out << document();
      if (!out) std::abort();
    }
    ~File() { std::filesystem::remove(path); }
  } file;
  return file.path;
}

// The films of the list read into a record, which is destroyed again; 0 when the parse failed.
// From the bytes in memory, or from the file when path is given.
size_t records_from_movie_list(const std::string &doc, const char *path = nullptr) {
  void *record = nullptr;
  if (movie_data_record_create(MOVIE_DATA_MOVIE_LIST, &record) != 0) return 0;
  MovieDataResult result{};
  result.record = record;
  size_t films = 0;
  const int32_t status =
      path != nullptr
          ? movie_data_xml_load_data_from_xml(MOVIE_DATA_MOVIE_LIST, &result, path)
          : movie_data_xml_load_data_from_buffer(MOVIE_DATA_MOVIE_LIST, &result, doc.data(),
                                                 static_cast<int32_t>(doc.size()));
  if (status == 0) films = list_size(&static_cast<MovieList *>(record)->movies);
  movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, record);
  return films;
}

void BM_RecordsFromMovieList(benchmark::State &state) {
  static bool started = vz_os_init() == 0;
  if (!started) state.SkipWithError("base library");
  const std::string &doc = document();
  size_t films = 0;
  for (auto _ : state) {
    films = records_from_movie_list(doc);
    if (films == 0) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
  state.counters["films"] = static_cast<double>(films);
}

struct Count {
  int64_t films = 0;
  int64_t elements = 0;
};

void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **) {
  auto *c = static_cast<Count *>(user);
  ++c->elements;
  if (std::strcmp(name, "movie_info") == 0) ++c->films;
}
void XMLCALL on_end(void *, const XML_Char *) {}
void XMLCALL on_text(void *, const XML_Char *, int) {}

XML_Parser counting_parser(Count *c) {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, c);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  return p;
}

// The elements and films that expat alone finds; films 0 when the parse failed.
Count expat_count(const std::string &doc) {
  Count c;
  XML_Parser p = counting_parser(&c);
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK) c.films = 0;
  XML_ParserFree(p);
  return c;
}

// The same from the file: read in pieces of `piece` bytes, each parsed as it comes (a short read
// is the final piece), or whole (piece 0) and parsed at once.
Count expat_count_file(const char *path, uint32_t piece) {
  Count c;
  int32_t fd = -1;
  if (qv_open_ex(path, QV_OPEN_RDONLY, &fd) != 0) return c;
  XML_Parser p = counting_parser(&c);
  bool ok = true;
  if (piece > 0) {
    // Each piece is read straight into expat's buffer, which saves expat copying it.
    for (bool final = false; ok && !final;) {
      auto *at = static_cast<char *>(XML_GetBuffer(p, static_cast<int>(piece)));
      uint32_t count = 0;
      if (at == nullptr || qv_read(fd, at, piece, &count) != 0) {
        ok = false;
        break;
      }
      final = count < piece;
      ok = XML_ParseBuffer(p, static_cast<int>(count), final) == XML_STATUS_OK;
    }
  } else {
    uint64_t size = 0;
    ok = qv_filesize(fd, &size) == 0;
    const uint32_t length = static_cast<uint32_t>(size) + 1;
    auto *at = ok ? static_cast<char *>(XML_GetBuffer(p, static_cast<int>(length))) : nullptr;
    uint32_t filled = 0;
    while (at != nullptr && filled < length) {
      uint32_t count = 0;
      if (qv_read(fd, at + filled, length - filled, &count) != 0 || count == 0) break;
      filled += count;
    }
    ok = at != nullptr && XML_ParseBuffer(p, static_cast<int>(filled), 1) == XML_STATUS_OK;
  }
  qv_close_ex(fd);
  XML_ParserFree(p);
  if (!ok) c.films = 0;
  return c;
}

void BM_ExpatCountsTheSameElements(benchmark::State &state) {
  const std::string &doc = document();
  Count c;
  for (auto _ : state) {
    c = expat_count(doc);
    if (c.films == 0) state.SkipWithError("expat failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
  state.counters["films"] = static_cast<double>(c.films);
}

BENCHMARK(BM_RecordsFromMovieList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatCountsTheSameElements)->Unit(benchmark::kMillisecond);

// The thread's CPU time in seconds: what a turn costs, without the time the shared machine gave
// to other programs meanwhile.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Timed in turns within one benchmark, so that the ratios do not depend on how the shared
// machine's load moved between the rows above. records_over_expat, the movie list from its file
// beside expat alone reading that file in the design's 1,024-byte pieces, must stay at most 1.2;
// records_over_expat_whole puts it beside expat reading the file whole, in one piece, as this
// client's reader does; records_over_expat_memory is the pair of rows above, from memory in one
// piece on both sides.
void BM_RecordsOverExpat(benchmark::State &state) {
  static bool started = vz_os_init() == 0;
  if (!started) state.SkipWithError("base library");
  const std::string &doc = document();
  const char *path = document_file().c_str();
  double records = 0, expat_pieces = 0, expat_whole = 0, records_memory = 0, expat_memory = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    if (records_from_movie_list(doc, path) == 0) state.SkipWithError("parse failed");
    const double t1 = cpu_seconds();
    if (expat_count_file(path, 1024).films == 0) state.SkipWithError("expat failed");
    const double t2 = cpu_seconds();
    if (expat_count_file(path, 0).films == 0) state.SkipWithError("expat failed");
    const double t3 = cpu_seconds();
    if (records_from_movie_list(doc) == 0) state.SkipWithError("parse failed");
    const double t4 = cpu_seconds();
    if (expat_count(doc).films == 0) state.SkipWithError("expat failed");
    const double t5 = cpu_seconds();
    records += t1 - t0;
    expat_pieces += t2 - t1;
    expat_whole += t3 - t2;
    records_memory += t4 - t3;
    expat_memory += t5 - t4;
  }
  const auto n = static_cast<double>(state.iterations());
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  state.counters["records_ms"] = 1000 * records / n;
  state.counters["expat_ms"] = 1000 * expat_pieces / n;
  state.counters["expat_whole_ms"] = 1000 * expat_whole / n;
  state.counters["records_over_expat"] = ratio(records, expat_pieces);
  state.counters["records_over_expat_whole"] = ratio(records, expat_whole);
  state.counters["records_over_expat_memory"] = ratio(records_memory, expat_memory);
}
BENCHMARK(BM_RecordsOverExpat)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
