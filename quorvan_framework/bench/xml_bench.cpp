// Reading a 1 MB catalogue-like XML document through the reader service beside expat alone, in
// one run. Both count the elements and the bytes of text they are handed; expat alone sees the
// raw character data, the service trims, joins and delivers each element's text at its end.
//
//   buffer   ours: read_xml_buffer (one piece)        reference: XML_Parse (one piece)
//   file     ours: read_xml_file (whole, size known)  reference: read(2) + XML_Parse, 1024 bytes
//
// service_over_expat times the two buffer rows in turns, on the thread's CPU time.
//
// The long-token rows read a document that is one 4 MiB attribute, once from a file
// (read_xml_file) and once from one buffer (read_xml_buffer): the file path must stay within
// 1.5 times the buffer path (file_over_buffer, from both paths timed in turns).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qv_os.h"
#include "xml_service/xml_service.h"

namespace {

// A threshold, not the exact size: the loop in document() stops after the first movie that reaches
// it, so the text ends up slightly longer than 1,048,576 bytes.
constexpr size_t kDocumentBytes = 1 << 20;

// Built on the first call and kept for the life of the process, so the rows that share it parse
// identical bytes. The benchmarks fetch it before their timing loop, which keeps the building out
// of the measured time.
const std::string &document() {
  static const std::string doc = [] {
    std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<catalogue count=\"0\">\n";
    for (int i = 0; d.size() < kDocumentBytes; ++i) {
      std::string n = std::to_string(i);
      // The values vary with i to keep the records from being identical: record 37 gets id 37,
      // year 1990 + 37 % 30 = 1997 and score 37 % 10 = 7. The &amp; makes both parsers decode an
      // entity in every title.
      d += "  <movie id=\"" + n + "\" type=\"film\" year=\"" + std::to_string(1990 + i % 30) +
           "\">\n    <title>Title " + n + " &amp; sequel</title>\n    <poster>http://img/" + n +
           ".jpg</poster>\n    <actors>Actor A, Actor B</actors>\n    <summary>\n      A long "
           "summary of the film, over\n      two lines of text.\n    </summary>\n"
           "    <rating score=\"" +
           std::to_string(i % 10) + "\"/>\n  </movie>\n";
    }
    d += "</catalogue>\n";
    return d;
  }();
  return doc;
}

struct Counts {
  int64_t elements = 0;
  int64_t text_bytes = 0;
};

// The user pointer must be the Counts given to the read call. The two trailing out parameters are
// left untouched, as the benchmark attaches nothing to an element.
int32_t on_start(void *user, void *, uintptr_t, int32_t, const char *, void **, uintptr_t *) {
  ++static_cast<Counts *>(user)->elements;
  return 0;
}

// The text comes without a length, so it is measured up to its terminating zero; that scan is part
// of the time measured for the service.
int32_t on_value(void *user, void *, uintptr_t, int32_t, const char *text) {
  static_cast<Counts *>(user)->text_bytes +=
      static_cast<int64_t>(std::char_traits<char>::length(text));
  return 0;
}

void XMLCALL expat_start(void *user, const XML_Char *, const XML_Char **) {
  ++static_cast<Counts *>(user)->elements;
}
// Does nothing, but gives expat an end handler to call, so the reference also pays for a callback
// at each closing tag.
void XMLCALL expat_end(void *, const XML_Char *) {}
// Expat's text is not zero-terminated and one element's text may arrive in several calls, so the
// given lengths are added up.
void XMLCALL expat_text(void *user, const XML_Char *, int length) {
  static_cast<Counts *>(user)->text_bytes += length;
}

// The null encoding leaves the choice to the document's own declaration. The caller frees the
// parser with XML_ParserFree and must keep counts alive until then, since the handlers write
// through it.
XML_Parser expat_parser(Counts *counts) {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, counts);
  XML_SetElementHandler(p, expat_start, expat_end);
  XML_SetCharacterDataHandler(p, expat_text);
  return p;
}

// Bytes are totalled over all iterations to give a throughput, while elements is the count of the
// last iteration alone, because the rows reset their counts each time. It assumes the row read
// document(), so the long-token rows set their bytes themselves.
void finish(benchmark::State &state, const Counts &counts) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document().size()));
  state.counters["elements"] = static_cast<double>(counts.elements);
}

void BM_ServiceBuffer(benchmark::State &state) {
  const std::string &doc = document();
  Counts counts;
  for (auto _ : state) {
    counts = Counts();
    // Creating and destroying the service is timed with the parse, just as the expat row times
    // making and freeing its parser, so the two rows cover the same span of work.
    xml_service *service = create_xml_service();
    int32_t result = read_xml_buffer(service, doc.data(), static_cast<int32_t>(doc.size()), &counts,
                                     on_start, nullptr, nullptr, on_value);
    destroy_xml_service(service);
    if (result != 0) state.SkipWithError("parse failed");
  }
  finish(state, counts);
}
BENCHMARK(BM_ServiceBuffer)->Unit(benchmark::kMillisecond);

void BM_ExpatBuffer(benchmark::State &state) {
  const std::string &doc = document();
  Counts counts;
  for (auto _ : state) {
    counts = Counts();
    XML_Parser p = expat_parser(&counts);
    // XML_TRUE marks this piece as the last, so expat also checks that the document is complete.
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("parse failed");
    XML_ParserFree(p);
  }
  finish(state, counts);
}
BENCHMARK(BM_ExpatBuffer)->Unit(benchmark::kMillisecond);

// The thread's CPU time in seconds: what a turn costs, without the time the shared machine gave
// to other programs meanwhile.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The two buffer rows timed in turns within one benchmark, so that the ratio does not depend on
// how the shared machine's load moved between them.
void BM_ServiceOverExpatBuffer(benchmark::State &state) {
  const std::string &doc = document();
  double service_seconds = 0, expat_seconds = 0;
  for (auto _ : state) {
    // Fresh counts for each turn and each parser, so that the two element counts can be compared
    // below.
    Counts service_counts, expat_counts;
    const double t0 = cpu_seconds();
    xml_service *service = create_xml_service();
    int32_t result = read_xml_buffer(service, doc.data(), static_cast<int32_t>(doc.size()),
                                     &service_counts, on_start, nullptr, nullptr, on_value);
    destroy_xml_service(service);
    // One reading ends the service's turn and starts expat's, so parser setup and teardown fall
    // inside the turn they belong to.
    const double t1 = cpu_seconds();
    XML_Parser p = expat_parser(&expat_counts);
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK)
      result = -1;
    XML_ParserFree(p);
    const double t2 = cpu_seconds();
    // Equal element counts show that both parsers went through the same document. Text bytes are
    // not compared, because the service trims what expat reports raw. The check comes after t2 and
    // stays out of both times.
    if (result != 0 || service_counts.elements != expat_counts.elements)
      state.SkipWithError("parse failed");
    service_seconds += t1 - t0;
    expat_seconds += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  // Average per iteration in milliseconds: 0.5 s summed over 100 iterations gives 5. The ratio
  // below divides the sums, so one unusual iteration weighs no more than its share of the time.
  state.counters["service_ms"] = 1000 * service_seconds / n;
  state.counters["expat_ms"] = 1000 * expat_seconds / n;
  state.counters["service_over_expat"] = expat_seconds > 0 ? service_seconds / expat_seconds : 0;
}
BENCHMARK(BM_ServiceOverExpatBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Writes the document to a temporary file on the first call and returns the same path afterwards.
// The file stays until main removes it.
const std::string &document_file() {
  static const std::string path = [] {
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // chose.
    char name[] = "/tmp/xml_bench_XXXXXX";
    int fd = mkstemp(name);
    const std::string &doc = document();
    // The descriptor is tested first, so write never gets a negative one. A short write aborts
    // too, since a truncated file would time a different document.
    if (fd < 0 || write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()))
      std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

void BM_ServiceFile(benchmark::State &state) {
  const std::string &path = document_file();
  Counts counts;
  for (auto _ : state) {
    counts = Counts();
    xml_service *service = create_xml_service();
    int32_t result =
        read_xml_file(service, path.c_str(), 0, &counts, on_start, nullptr, nullptr, on_value);
    destroy_xml_service(service);
    if (result != 0) state.SkipWithError("parse failed");
  }
  finish(state, counts);
}
BENCHMARK(BM_ServiceFile)->Unit(benchmark::kMillisecond);

void BM_ExpatFile(benchmark::State &state) {
  const std::string &path = document_file();
  Counts counts;
  for (auto _ : state) {
    counts = Counts();
    XML_Parser p = expat_parser(&counts);
    int fd = open(path.c_str(), O_RDONLY);
    for (;;) {
      char piece[1024];
      ssize_t n = read(fd, piece, sizeof(piece));
      if (n < 0) break;
      // A read shorter than the buffer is taken as the end of the file: 2,500 bytes arrive as
      // 1024, 1024 and a final 452. If the size is a multiple of 1024, the last read returns 0 and
      // XML_Parse gets an empty final piece.
      bool final = n < static_cast<ssize_t>(sizeof(piece));
      // The piece may be overwritten by the next read, because expat keeps its own copy of a token
      // left unfinished at the end of a piece.
      if (XML_Parse(p, piece, static_cast<int>(n), final) != XML_STATUS_OK) {
        state.SkipWithError("parse failed");
        break;
      }
      if (final) break;
    }
    close(fd);
    XML_ParserFree(p);
  }
  finish(state, counts);
}
BENCHMARK(BM_ExpatFile)->Unit(benchmark::kMillisecond);

// 4,194,304 bytes, the length of the attribute value alone; the markup around it comes on top.
constexpr size_t kLongToken = 4 << 20;

const std::string &long_token_document() {
  static const std::string doc =
      "<catalogue><poster data=\"" + std::string(kLongToken, 'p') + "\"/></catalogue>";
  return doc;
}

// Writes content to a new temporary file and returns its path; the caller is responsible for
// deleting it. Aborts unless the whole content was written.
std::string write_temp(const std::string &content) {
  char name[] = "/tmp/xml_bench_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    std::abort();
  close(fd);
  return name;
}

const std::string &long_token_file() {
  static const std::string path = write_temp(long_token_document());
  return path;
}

// The long document has a single attribute and no element text, so after one read text_bytes must
// equal kLongToken. The rows below use this as proof that the value arrived whole.
int32_t on_attribute(void *user, void *, uintptr_t, int32_t, const char *, const char *value) {
  static_cast<Counts *>(user)->text_bytes +=
      static_cast<int64_t>(std::char_traits<char>::length(value));
  return 0;
}

void BM_LongTokenServiceBuffer(benchmark::State &state) {
  const std::string &doc = long_token_document();
  Counts counts;
  for (auto _ : state) {
    counts = Counts();
    xml_service *service = create_xml_service();
    int32_t result = read_xml_buffer(service, doc.data(), static_cast<int32_t>(doc.size()), &counts,
                                     on_start, nullptr, on_attribute, on_value);
    destroy_xml_service(service);
    if (result != 0 || counts.text_bytes != static_cast<int64_t>(kLongToken))
      state.SkipWithError("parse failed");
  }
  // Set here rather than through finish(), which would count the size of the catalogue document.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_LongTokenServiceBuffer)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_LongTokenServiceFile(benchmark::State &state) {
  // Fetching the path writes the file if it does not exist yet, so this has to happen before the
  // timed loop.
  const std::string &path = long_token_file();
  Counts counts;
  for (auto _ : state) {
    counts = Counts();
    xml_service *service = create_xml_service();
    int32_t result =
        read_xml_file(service, path.c_str(), 0, &counts, on_start, nullptr, on_attribute, on_value);
    destroy_xml_service(service);
    if (result != 0 || counts.text_bytes != static_cast<int64_t>(kLongToken))
      state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(long_token_document().size()));
}
BENCHMARK(BM_LongTokenServiceFile)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Both paths timed in turns within one benchmark, so the ratio does not depend on how the
// shared machine's load moved between two rows.
void BM_LongTokenFileOverBuffer(benchmark::State &state) {
  const std::string &doc = long_token_document();
  const std::string &path = long_token_file();
  double file_seconds = 0, buffer_seconds = 0;
  for (auto _ : state) {
    Counts counts;
    // Wall-clock time, unlike the CPU time of the expat comparison, so any waiting on the file
    // counts against the file path.
    auto t0 = std::chrono::steady_clock::now();
    xml_service *service = create_xml_service();
    read_xml_buffer(service, doc.data(), static_cast<int32_t>(doc.size()), &counts, on_start,
                    nullptr, on_attribute, on_value);
    destroy_xml_service(service);
    auto t1 = std::chrono::steady_clock::now();
    service = create_xml_service();
    read_xml_file(service, path.c_str(), 0, &counts, on_start, nullptr, on_attribute, on_value);
    destroy_xml_service(service);
    auto t2 = std::chrono::steady_clock::now();
    buffer_seconds += std::chrono::duration<double>(t1 - t0).count();
    file_seconds += std::chrono::duration<double>(t2 - t1).count();
    // Both reads add to the same counts, so a complete turn gives 2 x 4,194,304 = 8,388,608 bytes.
    // This sum is the check on both reads.
    if (counts.text_bytes != 2 * static_cast<int64_t>(kLongToken))
      state.SkipWithError("parse failed");
  }
  state.counters["buffer_ms"] = 1000 * buffer_seconds / static_cast<double>(state.iterations());
  state.counters["file_ms"] = 1000 * file_seconds / static_cast<double>(state.iterations());
  state.counters["file_over_buffer"] = buffer_seconds > 0 ? file_seconds / buffer_seconds : 0;
}
BENCHMARK(BM_LongTokenFileOverBuffer)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  if (vz_os_init() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the benchmark flags out of argv, so whatever is left is unknown
  // and ends the program before a row runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The paths are known only through these functions. If a filter skipped the file rows, the calls
  // create the files first and then delete them.
  std::remove(document_file().c_str());
  std::remove(long_token_file().c_str());
  vz_os_uninit();
  return 0;
}
