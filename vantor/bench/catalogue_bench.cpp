// Parsing a 1 MB generated movie list into catalogue records, beside expat alone with handlers
// that only count the same elements, in one run.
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

// The films of the list read into a record, which is destroyed again; 0 when the parse failed.
size_t records_from_movie_list(const std::string &doc) {
  void *record = nullptr;
  if (movie_data_record_create(MOVIE_DATA_MOVIE_LIST, &record) != 0) return 0;
  MovieDataResult result{};
  result.record = record;
  size_t films = 0;
  if (movie_data_xml_load_data_from_buffer(MOVIE_DATA_MOVIE_LIST, &result, doc.data(),
                                           static_cast<int32_t>(doc.size())) == 0)
    films = list_size(&static_cast<MovieList *>(record)->movies);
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

// The elements and films that expat alone finds; films 0 when the parse failed.
Count expat_count(const std::string &doc) {
  Count c;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &c);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK) c.films = 0;
  XML_ParserFree(p);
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

// Both timed in turns within one benchmark, so that the ratio does not depend on how the shared
// machine's load moved between the two rows above. records_over_expat must stay at most 1.2.
void BM_RecordsOverExpat(benchmark::State &state) {
  static bool started = vz_os_init() == 0;
  if (!started) state.SkipWithError("base library");
  const std::string &doc = document();
  double records_seconds = 0, expat_seconds = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    if (records_from_movie_list(doc) == 0) state.SkipWithError("parse failed");
    const double t1 = cpu_seconds();
    if (expat_count(doc).films == 0) state.SkipWithError("expat failed");
    const double t2 = cpu_seconds();
    records_seconds += t1 - t0;
    expat_seconds += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["records_ms"] = 1000 * records_seconds / n;
  state.counters["expat_ms"] = 1000 * expat_seconds / n;
  state.counters["records_over_expat"] = expat_seconds > 0 ? records_seconds / expat_seconds : 0;
}
BENCHMARK(BM_RecordsOverExpat)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
