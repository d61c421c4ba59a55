// Parsing a 1 MB generated movie list into catalogue records, beside expat alone with handlers
// that only count the same elements, in one run.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
    return s.str();
  }();
  return doc;
}

void BM_RecordsFromMovieList(benchmark::State &state) {
  static bool started = vz_os_init() == 0;
  if (!started) state.SkipWithError("base library");
  const std::string &doc = document();
  size_t films = 0;
  for (auto _ : state) {
    void *record = nullptr;
    movie_data_record_create(MOVIE_DATA_MOVIE_LIST, &record);
    MovieDataResult result{};
    result.record = record;
    if (movie_data_xml_load_data_from_buffer(MOVIE_DATA_MOVIE_LIST, &result, doc.data(),
                                             static_cast<int32_t>(doc.size())) != 0)
      state.SkipWithError("parse failed");
    films = list_size(&static_cast<MovieList *>(record)->movies);
    movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, record);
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

void BM_ExpatCountsTheSameElements(benchmark::State &state) {
  const std::string &doc = document();
  Count c;
  for (auto _ : state) {
    c = Count{};
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &c);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK)
      state.SkipWithError("expat failed");
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
  state.counters["films"] = static_cast<double>(c.films);
}

BENCHMARK(BM_RecordsFromMovieList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatCountsTheSameElements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
