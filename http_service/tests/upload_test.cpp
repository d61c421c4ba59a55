// Uploads end to end over loopback: curl and hand-made multipart bodies, the PC client's key
// uploads with their resume, refusals, lost uploads, and hostile requests.
#include <errno.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <string>

#include "server_fixture.h"

namespace wifitest {
namespace {

// Runs uploads against a live loopback server and checks each outcome from three sides: the reply,
// the files left in the upload folder and the events the server reported. Requests come from curl
// or are built by hand and sent over a plain connection, which is then read until the server
// closes it. Events gather in the shared g_events, so a test waits for the closing event before it
// takes a snapshot, and clears the list before an upload that must be judged on its own. Time is
// the test's own g_now, which stands still unless a test moves it.
constexpr size_t kMiB = 1024 * 1024;

// Runs a shell command and gives its standard output; the exit status goes to *status.
std::string upload_run(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  // With no process there is nothing to read or close, so the caller gets an empty string and -1,
  // a value no exit code can have.
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end and gives a wait status, not the exit code, which has to
  // be unpacked. A command ended by a signal has no exit code and is reported as -1.
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Checks what must hold for each event of one accepted upload. An empty list would pass, so
// callers first assert how many events there are.
void expect_ordered(const std::vector<http_file_event> &events, const std::string &name,
                    int32_t mode) {
  uint64_t last = 0;
  for (const auto &e : events) {
    EXPECT_EQ(name, std::string(e.file_name));
    EXPECT_EQ(mode, e.mode);
    EXPECT_EQ(77u, e.user_word);
    // This field carries the refusal code in HTTP_FILE_REFUSED events, so for an upload that was
    // taken it must be 0.
    EXPECT_EQ(0, e.reserved);
    // Equal neighbours are allowed, since two events may report the same count, but the count may
    // never fall back.
    EXPECT_LE(last, e.received);
    EXPECT_LE(e.received, e.total);
    last = e.received;
  }
}

using UploadTest = ServerTest;

// A round trip with a real client: the page is fetched unchanged, then a file with a space in its
// name is posted as a form. The later checks of single events rely on the clock not moving during
// the transfer.
TEST_F(UploadTest, CurlFetchesThePageAndUploadsFiveMiB) {
  // The project's own upload page.
  std::filesystem::copy_file(QV_SOURCE_DIR "/resources/www/index.html", www_ + "index.html",
                             std::filesystem::copy_options::overwrite_existing);
  int status = 0;
  std::string page =
      upload_run("curl -sS http://127.0.0.1:" + std::to_string(port_) + "/", &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(read_file(QV_SOURCE_DIR "/resources/www/index.html"), page);
  EXPECT_NE(std::string::npos, page.find("enctype=\"multipart/form-data\""));

  std::string data = random_bytes(5 * kMiB, 1);
  std::string source = tmp_.file("film 1.mp4");
  write_file(source, data);
  // The empty Expect header keeps curl from asking for a 100 Continue before it sends the large
  // body. The -i option puts the reply's header into the output, where the status line can be
  // checked. Single quotes hold the form argument together despite the space in the file name.
  std::string reply = upload_run(
      "curl -sS -i -H 'Expect:' -F 'file=@\"" + source +
          "\";filename=\"film 1.mp4\"' http://127.0.0.1:" + std::to_string(port_) + "/upload",
      &status);
  ASSERT_EQ(0, status) << reply;
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply;
  EXPECT_NE(std::string::npos, reply.find("Content-Length: 0\r\n"));
  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_FINISHED));
  EXPECT_TRUE(read_file(uploads_ + "film 1.mp4") == data);

  auto events = g_events.snapshot();
  // Created, at least one progress and finished: with fewer events the loop below would have
  // nothing to check.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(HTTP_FILE_CREATED, events.front().event);
  EXPECT_EQ(0u, events.front().received);
  EXPECT_EQ(HTTP_FILE_FINISHED, events.back().event);
  EXPECT_EQ(events.back().total, events.back().received);
  EXPECT_GT(events.front().total, data.size());  // the whole multipart body
  // The clock stands still: progress at the first write, then only per 2 MiB.
  size_t progress = 0;
  // Skips the first and the last event, which were checked above. Writing i + 1 on the left avoids
  // subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(HTTP_FILE_PROGRESS, events[i].event);
    ++progress;
  }
  // A 5 MiB file gives one report at the first write and then one near 2 MiB and one near 4 MiB,
  // so three at most. Two are accepted as well, because where the reports fall depends on how the
  // data is split into writes.
  EXPECT_GE(progress, 2u);
  EXPECT_LE(progress, 3u);
  expect_ordered(events, "film 1.mp4", HTTP_UPLOAD_MULTIPART);
  for (const auto &e : events) EXPECT_EQ(events.front().file_number, e.file_number);
}

// The file's content must come out unchanged however the marks around it are cut up. With this
// boundary the mark that ends the data, CR LF, two dashes and ten characters, is 14 bytes long, so
// with pieces of 7 bytes it is always spread over at least two sends.
TEST_F(UploadTest, MultipartBodiesArriveByteIdentical) {
  struct Case {
    std::string name;
    std::string content;
    std::string trailer;  // further form fields after the file
  } cases[] = {
      {"ten.bin", "0123456789", ""},
      {"empty.txt", "", ""},
      // File data holding a near miss of the delimiter and a CR LF at its end.
      {"near.bin", "x\r\n--BOUNDARY1\r\n--BOUNDARYZ\r\n", ""},
      {"fields.bin", random_bytes(20000, 3),
       "\r\nContent-Disposition: form-data; name=\"submit\"\r\n\r\nUpload"},
  };
  // Starts below any valid number, so that a first file numbered 0 would pass the comparison too.
  int32_t number = -1;
  for (const auto &c : cases) {
    g_events.clear();
    // The first delimiter after the content ends the file in every case. With a trailer, that
    // delimiter opens a further form field and a second one follows it; without one, the two
    // closing dashes come directly after the first.
    std::string body =
        "--BOUNDARY12\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.name +
        "\"\r\n\r\n" + c.content + "\r\n--BOUNDARY12" + c.trailer +
        (c.trailer.empty() ? "" : "\r\n--BOUNDARY12") + "--\r\n";
    // The body goes out in small pieces so that marks fall across reads.
    Client client(port_);
    std::string request = multipart_request("BOUNDARY12", body);
    for (size_t i = 0; i < request.size(); i += 7) client.send_all(request.substr(i, 7));
    std::string reply = client.read_all();
    EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK")) << c.name << "\n" << reply;
    ASSERT_TRUE(g_events.wait_for(HTTP_FILE_FINISHED)) << c.name;
    EXPECT_TRUE(read_file(uploads_ + c.name) == c.content) << c.name;
    auto events = g_events.snapshot();
    EXPECT_EQ(HTTP_FILE_CREATED, events.front().event);
    // In a multipart upload both counters are in bytes of the whole body, not of the file, so even
    // the empty file has a total above zero.
    EXPECT_EQ(body.size(), events.front().total);
    EXPECT_EQ(body.size(), events.back().received);
    EXPECT_GT(events.front().file_number, number);  // every file takes the next number
    number = events.front().file_number;
  }
}

// Follows one file through a cut-off upload, two refused attempts to go on, the correct resume and
// a final refusal. The steps build on each other: each needs the file as the one before left it.
TEST_F(UploadTest, KeyUploadCutOffAndResumed) {
  const std::string data = random_bytes(5 * kMiB, 2);
  // 1 MiB is 1,048,576 bytes. That number comes back in the refusal and is the only offset the
  // resume may start from; the last byte of the 5 MiB file is 5,242,879.
  const size_t cut = 1 * kMiB;
  {
    Client c(port_);
    ASSERT_TRUE(c.send_all(key_request("/movie.mkv", data.size()) + data.substr(0, cut)));
    // Closing only the sending half shows the server an end of data before the announced length is
    // reached, while the client can still read until the server closes.
    c.shutdown_write();
    c.read_all();
  }
  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_LOST));
  auto first = g_events.snapshot();
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(HTTP_FILE_CREATED, first.front().event);
  EXPECT_EQ(HTTP_FILE_PROGRESS, first[1].event);
  EXPECT_EQ(HTTP_FILE_LOST, first.back().event);
  // A key upload counts bytes of the file itself, so the count equals the size left on disk.
  EXPECT_EQ(cut, first.back().received);
  expect_ordered(first, "movie.mkv", HTTP_UPLOAD_KEY);
  const std::string partial = read_file(uploads_ + "movie.mkv");
  ASSERT_EQ(cut, partial.size());  // the PC client continues it later

  // Without a range, or from the wrong offset: refused with the size on the device.
  const std::string rest = data.substr(cut);
  // The code is followed by the size already stored, which tells the client where to continue. The
  // announced Content-Length covers this text without the line feed that ends the body.
  const std::string refusal = "25607, received bytes=1048576";
  for (const std::string &range :
       {std::string(), std::string("Content-Range: bytes 1000-5242879/5242880\r\n")}) {
    // The request announces the whole 4 MiB rest but sends only 30,000 bytes of it, so the refusal
    // cannot depend on the full body having arrived.
    std::string reply =
        exchange(key_request("/movie.mkv", rest.size(), range) + rest.substr(0, 30000));
    EXPECT_EQ(0u, reply.find("HTTP/1.0 400 Bad Request\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Content-Length: " + std::to_string(refusal.size()) +
                                            "\r\nContent-Type: HTML \r\n\r\n"));
    EXPECT_EQ(refusal + "\n", body_of(reply));
    EXPECT_TRUE(read_file(uploads_ + "movie.mkv") == partial);
  }

  // Drops the events of the earlier attempts, so that front() and back() below belong to the
  // resumed upload.
  g_events.clear();
  std::string reply = exchange(
      key_request("/movie.mkv", rest.size(), "Content-Range: bytes 1048576-5242879/5242880\r\n") +
      rest);
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply.substr(0, 200);
  EXPECT_NE(std::string::npos, reply.find("Cookie: KEY=7QZX\r\n"));
  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_FINISHED));
  EXPECT_TRUE(read_file(uploads_ + "movie.mkv") == data);
  auto second = g_events.snapshot();
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(HTTP_FILE_RESUMED, second.front().event);
  // A resumed upload reports the size of the whole file, 5,242,880, and not the 4,194,304 bytes
  // still to come; its count begins at the 1,048,576 already stored.
  EXPECT_EQ(data.size(), second.front().total);
  EXPECT_EQ(cut, second.front().received);
  EXPECT_EQ(HTTP_FILE_PROGRESS, second[1].event);
  EXPECT_EQ(HTTP_FILE_FINISHED, second.back().event);
  EXPECT_EQ(data.size(), second.back().received);
  // A resume counts as a new upload and takes a new number, although it writes to the same file.
  EXPECT_GT(second.front().file_number, first.front().file_number);
  expect_ordered(second, "movie.mkv", HTTP_UPLOAD_KEY);

  // The whole file is there: a new upload of it is refused.
  reply = exchange(key_request("/movie.mkv", 5000) + std::string(5000, 'z'));
  // The stored file is larger than the 5,000 bytes offered, so there is nothing to continue and
  // the answer is 25604, not 25607 with an offset.
  EXPECT_EQ("25604\n", body_of(reply));
  EXPECT_NE(std::string::npos, reply.find("Content-Length: 5\r\n"));
}

TEST_F(UploadTest, ResumeOfAMissingFileStartsAgain) {
  std::string reply =
      exchange(key_request("/gone.mkv", 4000, "Content-Range: bytes 1000-4999/5000\r\n") +
               std::string(4000, 'g'));
  // An offset of 0 tells the client to begin again. The refusal must not leave an empty file
  // behind, which the next line checks.
  EXPECT_EQ("25607, received bytes=0\n", body_of(reply));
  EXPECT_TRUE(upload_names().empty());
  reply = exchange(key_request("/gone.mkv", 4000, "Content-Range: bytes 0-3999/4000\r\n") +
                   std::string(4000, 'g'));
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK")) << reply;
  EXPECT_EQ(std::string(4000, 'g'), read_file(uploads_ + "gone.mkv"));
}

TEST_F(UploadTest, KeyUploadOfAShorterExistingFile) {
  write_file(uploads_ + "part.avi", std::string(1000, 'p'));
  std::string reply = exchange(key_request("/part.avi", 5000) + std::string(5000, 'q'));
  // 1,000 bytes are stored and 5,000 are offered, so the server names the offset. The resume then
  // sends bytes 1000 to 4999, which is 4,000 bytes, and the file ends at 5,000.
  EXPECT_EQ("25607, received bytes=1000\n", body_of(reply));
  reply = exchange(key_request("/part.avi", 4000, "Content-Range: bytes 1000-4999/5000\r\n") +
                   std::string(4000, 'q'));
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK"));
  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_FINISHED));
  EXPECT_EQ(std::string(1000, 'p') + std::string(4000, 'q'), read_file(uploads_ + "part.avi"));
  auto events = g_events.snapshot();
  EXPECT_EQ(HTTP_FILE_RESUMED, events.front().event);
  EXPECT_EQ(5000u, events.front().total);
  EXPECT_EQ(1000u, events.front().received);
}

// Half of the request is far more than its headers, so the file has been created and partly
// written when the data stops. Unlike a key upload, a form upload cannot be continued, so its part
// is removed.
TEST_F(UploadTest, LostMultipartUploadIsDeleted) {
  std::string body = multipart_body("b0", "half.bin", random_bytes(2 * kMiB, 4));
  std::string request = multipart_request("b0", body);
  {
    Client c(port_);
    ASSERT_TRUE(c.send_all(request.substr(0, request.size() / 2)));
    c.shutdown_write();
    std::string reply = c.read_all();
    // Only the sending half was closed, so the client can still be told; an upload that times out
    // gets no reply at all.
    EXPECT_EQ(0u, reply.find("HTTP/1.0 400 Bad Request")) << reply;
  }
  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_LOST));
  auto events = g_events.snapshot();
  EXPECT_EQ(HTTP_FILE_CREATED, events.front().event);
  EXPECT_EQ(HTTP_FILE_LOST, events.back().event);
  EXPECT_EQ(HTTP_UPLOAD_MULTIPART, events.back().mode);
  EXPECT_TRUE(upload_names().empty());
}

// The four bodies differ from the declared boundary in their own ways: another word, a longer word
// that begins with the declared one, text before the first delimiter, and a closing delimiter with
// no part before it.
TEST_F(UploadTest, BodyWithAnotherBoundaryIsRefusedWithoutAnEvent) {
  const std::string other = multipart_body("other", "wrong.bin", "data");
  const std::string bodies[] = {
      other,
      multipart_body("declaredX", "wrong.bin", "data"),
      "preamble\r\n" + multipart_body("declared", "wrong.bin", "data"),
      "--declared--\r\n",
  };
  for (const auto &body : bodies) {
    std::string request =
        "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; "
        "boundary=declared\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    // Once whole, once with the header and the body's first bytes apart.
    for (bool split : {false, true}) {
      Client c(port_);
      ASSERT_TRUE(c.connected());
      if (split) {
        // Three bytes do not settle every case: for the declaredX body they are two dashes and a
        // d, which still fit the declared boundary, so the server has to wait for the rest.
        ASSERT_TRUE(c.send_all(request + body.substr(0, 3)));
        // Another request answered in full lets the first one read what it has and wait.
        EXPECT_EQ(0u, exchange("GET / HTTP/1.0\r\n\r\n").find("HTTP/1.0 200 OK"));
        ASSERT_TRUE(c.send_all(body.substr(3)));
      } else {
        ASSERT_TRUE(c.send_all(request + body));
      }
      c.shutdown_write();
      std::string reply = c.read_all();
      EXPECT_EQ(0u, reply.find("HTTP/1.0 400 Bad Request\r\n")) << body << "\n" << reply;
    }
  }
  // Not even a refused event is expected, unlike for a file that already exists.
  EXPECT_TRUE(g_events.snapshot().empty());
  EXPECT_TRUE(upload_names().empty());
  // The same body under its own boundary is taken.
  EXPECT_EQ(0u, exchange(multipart_request("other", other)).find("HTTP/1.0 200 OK"));
  EXPECT_EQ("data", read_file(uploads_ + "wrong.bin"));
}

TEST_F(UploadTest, IdleUploadTimesOut) {
  // The multipart round comes first and leaves no file, so the key round does not meet an existing
  // slow.bin.
  for (bool key : {false, true}) {
    g_events.clear();
    Client c(port_);
    std::string head =
        key ? key_request("/slow.bin", 100000)
            : multipart_request("bb", multipart_body("bb", "slow.bin", std::string(100000, 's')))
                  .substr(0, 300);
    if (key) head += std::string(5000, 's');
    ASSERT_TRUE(c.send_all(head));
    // Progress proves that data has been written, so the file exists when the upload is lost.
    ASSERT_TRUE(g_events.wait_for(HTTP_FILE_PROGRESS));
    // Another request answered in full lets the upload read all there is and wait.
    EXPECT_EQ(0u, exchange("GET / HTTP/1.0\r\n\r\n").find("HTTP/1.0 200 OK"));
    // The clock moves before the wake-up, so that the server, once woken, sees the new time and no
    // real minute has to pass.
    g_now += 61;
    http_wake_server();
    ASSERT_TRUE(g_events.wait_for(HTTP_FILE_LOST));
    EXPECT_EQ("", c.read_all());  // closed without a reply
    // The key upload's part stays for a later resume, the multipart one is deleted.
    EXPECT_EQ(key ? 1u : 0u, upload_names().size()) << key;
  }
}

TEST_F(UploadTest, FreeSpaceDecidesBeforeAnythingIsKept) {
  // The replacement below is a lambda without captures, so whatever steers it must be static. The
  // values are atomic because the server reads them while the test runs its own side.
  static std::atomic<uint64_t> bsize{4096}, bavail{0};
  static std::atomic<int> fail{0};
  http_set_server_statfs([](const char *, struct statfs *st) -> int {
    if (fail) return -1;
    st->f_bsize = static_cast<decltype(st->f_bsize)>(bsize.load());
    st->f_bavail = bavail.load();
    return 0;
  });
  // Free space is compared in whole KiB. For blocks under 1 KiB the count is divided first, and
  // the remainder is lost: 1,000 / 1,024 is 0, so that row counts as no space at all.
  struct Case {
    uint64_t bsize, bavail;
    int fail;
    std::string reply;  // start of the body; empty: no reply at all
  } cases[] = {
      {4096, 25600 + 1, 0, "200"},  // 102,404 KiB: enough for a 4 KiB file
      {4096, 25600, 0, "25603"},    // 102,400 KiB: 1 KiB short
      {512, 204800, 0, "25603"},    // small blocks: 512 x (204,800 / 1,024) KiB
      {512, 1000, 0, ""},           // small blocks, nearly full: no reply
      {4096, 100000, 1, "400"},     // the query fails
  };
  int i = 0;
  for (const auto &c : cases) {
    bsize = c.bsize;
    bavail = c.bavail;
    fail = c.fail;
    std::string name = "space" + std::to_string(i++) + ".bin";
    std::string reply = exchange(key_request("/" + name, 4096) + std::string(4096, 'f'));
    if (c.reply == "200") {
      EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK")) << name;
      EXPECT_EQ(4096u, read_file(uploads_ + name).size());
    } else {
      // A failed query gives the ordinary HTML error page; the codes come as a bare number and a
      // line feed.
      if (c.reply == "400") {
        EXPECT_EQ(0u, reply.find("HTTP/1.0 400 Bad Request")) << name;
        EXPECT_NE(std::string::npos, reply.find("<TITLE>400 Bad Request</TITLE>"));
      } else {
        // When no reply is expected the whole answer is compared, not just its body, so that a
        // header without a body would fail too.
        EXPECT_EQ(c.reply.empty() ? "" : c.reply + "\n", c.reply.empty() ? reply : body_of(reply))
            << name;
      }
      EXPECT_FALSE(std::filesystem::exists(uploads_ + name)) << name;
    }
  }
}

// Replaces the server's write with one that always fails. A full disk is answered with 400,
// another error with 500, and both kinds of upload report the failure after the created event.
TEST_F(UploadTest, WriteFailures) {
  static std::atomic<int> error{ENOSPC};
  http_set_server_write([](int, const void *, size_t) -> ssize_t {
    // errno belongs to the calling thread, so it is set inside the replacement, where the server
    // will read it.
    errno = error.load();
    return -1;
  });
  struct Case {
    bool key;
    int err;
    const char *status;
  } cases[] = {
      {false, ENOSPC, "HTTP/1.0 400 Bad Request"},
      {false, EIO, "HTTP/1.0 500 Server Error"},
      {true, ENOSPC, "HTTP/1.0 400 Bad Request"},
  };
  for (const auto &c : cases) {
    g_events.clear();
    error = c.err;
    std::string request = c.key ? key_request("/w.bin", 1000) + std::string(1000, 'w')
                                : multipart_request("wb", multipart_body("wb", "w.bin", "data"));
    std::string reply = exchange(request);
    EXPECT_EQ(0u, reply.find(c.status)) << reply;
    ASSERT_TRUE(g_events.wait_for(HTTP_FILE_WRITE_FAILED));
    auto events = g_events.snapshot();
    EXPECT_EQ(HTTP_FILE_CREATED, events.front().event);
    EXPECT_LT(events.back().received, events.back().total);
    // A multipart file goes; a key upload's file stays for the PC client.
    EXPECT_EQ(c.key, std::filesystem::exists(uploads_ + "w.bin"));
    // Gives the next case a clean start. Removing a file that is not there is no error.
    std::filesystem::remove(uploads_ + "w.bin");
  }
}

TEST_F(UploadTest, LongMultipartNameIsShortened) {
  std::string stem;
  // One character of three bytes in UTF-8. 99 of them and the extension make 301 bytes.
  for (int i = 0; i < 99; ++i) stem += "\xE4\xB8\xAD";
  std::string reply =
      exchange(multipart_request("nb", multipart_body("nb", stem + ".mkv", "short film")));
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK")) << reply;
  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_FINISHED));
  // 83 characters are 249 bytes, and 253 with the extension. An 84th would make 256, past the 255
  // bytes a Linux file name may have. The cut falls between characters, and the extension is kept.
  std::string stored = stem.substr(0, 83 * 3) + ".mkv";
  EXPECT_EQ(stored, std::string(g_events.snapshot().back().file_name));
  EXPECT_EQ("short film", read_file(uploads_ + stored));

  // A name without a dot is not shortened but refused, with the code used for bad names.
  std::string no_dot(300, 'n');
  reply = exchange(multipart_request("nb", multipart_body("nb", no_dot, "x")));
  EXPECT_EQ("25605\n", body_of(reply));
}

TEST_F(UploadTest, ExistingFileRefusesAMultipartUpload) {
  write_file(uploads_ + "taken.mp4", std::string(100000, 't'));
  std::string reply = exchange(multipart_request("tb", multipart_body("tb", "taken.mp4", "new")));
  EXPECT_EQ("25604\n", body_of(reply));
  EXPECT_EQ(std::string(100000, 't'), read_file(uploads_ + "taken.mp4"));
  // The refusal is reported with the name and the code, and nothing else is.
  auto events = g_events.snapshot();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(HTTP_FILE_REFUSED, events[0].event);
  EXPECT_EQ("taken.mp4", std::string(events[0].file_name));
  EXPECT_EQ(25604, events[0].reserved);
  EXPECT_EQ(HTTP_UPLOAD_MULTIPART, events[0].mode);

  // A shorter file of the name: the page cannot continue it, so that is reported as well.
  g_events.clear();
  // This time the request is larger than the stored 100,000 bytes, which changes the code from
  // 25604 to 25607; the stored file must stay untouched either way.
  reply = exchange(
      multipart_request("tb", multipart_body("tb", "taken.mp4", std::string(200000, 'n'))));
  EXPECT_EQ(0u, body_of(reply).find("25607, received bytes=100000")) << body_of(reply);
  events = g_events.snapshot();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(HTTP_FILE_REFUSED, events[0].event);
  EXPECT_EQ(25607, events[0].reserved);
  EXPECT_EQ(std::string(100000, 't'), read_file(uploads_ + "taken.mp4"));
}

TEST_F(UploadTest, HostileRequestsTouchNothingOutside) {
  const std::string mp = "multipart/form-data; boundary=hb";
  // Sent below with its exact length, so the server receives a complete body and must notice by
  // itself that no closing delimiter came.
  const std::string open_body =
      "--hb\r\nContent-Disposition: form-data; filename=\"open.txt\"\r\n\r\nno end";
  // Takes a std::string because some names hold a NUL byte; those rows give the length explicitly,
  // since a plain literal would end at the NUL.
  auto multipart_named = [&](const std::string &name) {
    return multipart_request("hb", multipart_body("hb", name, "evil"));
  };
  struct Case {
    std::string request;
    std::string expect;  // the body, or the start of the reply, or "" for no reply
  } cases[] = {
      {key_request("/../evil.txt", 4) + "evil", "25605\n"},
      {key_request("/a/b.txt", 4) + "evil", "25605\n"},
      {key_request("/a%2Fb.txt", 4) + "evil", "25605\n"},
      {key_request("/%2e%2e", 4) + "evil", "25605\n"},
      {key_request("/..%2F..%2Fevil", 4) + "evil", "25605\n"},
      {key_request("/a\\b.txt", 4) + "evil", "25605\n"},
      {key_request("/a%01b", 4) + "evil", "25605\n"},
      {key_request("/a%00.txt", 4) + "evil", "25605\n"},
      {key_request("/", 4) + "evil", "25605\n"},
      {multipart_named("../evil.txt"), "25605\n"},
      {multipart_named("..\\evil.txt"), "25605\n"},
      {multipart_named("/tmp/evil.txt"), "25605\n"},
      {multipart_named("sub/evil.txt"), "25605\n"},
      {multipart_named(".."), "25605\n"},
      {multipart_named("."), "25605\n"},
      {multipart_named(""), "25605\n"},
      {multipart_named("a\x01.txt"), "25605\n"},
      {multipart_named("a\tb.txt"), "25605\n"},
      // A NUL would cut the stored name to its front part; CR, LF and DEL are control bytes.
      {multipart_named(std::string("evil.txt\0.jpg", 13)), "25605\n"},
      {multipart_named(std::string("\0evil", 5)), "25605\n"},
      {multipart_named("a\rb.txt"), "25605\n"},
      {multipart_named("a\nb.txt"), "25605\n"},
      {multipart_named("a\x7F.txt"), "25605\n"},
      {"POST /x HTTP/1.0\r\nContent-Length: 4\r\nX: " + std::string(9000, 'h') + "\r\n\r\nevil",
       ""},
      {"POST /evil.txt\r\n", "<HTML><HEAD><TITLE>400 Bad Request"},
      {"POST /u HTTP/1.0\r\nContent-Type: " + mp + "\r\nContent-Length: 5000\r\n\r\n" +
           multipart_body("hb", "cut.txt", "evil").substr(0, 90),
       "HTTP/1.0 400 Bad Request"},
      {"POST /u HTTP/1.0\r\nContent-Type: multipart/form-data\r\nContent-Length: 10\r\n\r\n"
       "0123456789",
       "HTTP/1.0 400 Bad Request"},
      {"POST /u HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nevil",
       "HTTP/1.0 400 Bad Request"},
      {"POST /u HTTP/1.0\r\nContent-Type: " + mp + "\r\n\r\nevil", "HTTP/1.0 400 Bad Request"},
      {"POST /u HTTP/1.0\r\nContent-Type: " + mp + "\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"POST /u HTTP/1.0\r\nContent-Type: " + mp + "\r\nContent-Length: -4\r\n\r\nevil",
       "HTTP/1.0 400 Bad Request"},
      {"POST /u HTTP/1.0\r\nContent-Type: " + mp +
           "\r\nContent-Length: 99999999999999999999999\r\n\r\nevil",
       "HTTP/1.0 400 Bad Request"},
      // The body's end holds no closing delimiter: the file goes again.
      {"POST /u HTTP/1.0\r\nContent-Type: " + mp +
           "\r\nContent-Length: " + std::to_string(open_body.size()) + "\r\n\r\n" + open_body,
       "HTTP/1.0 400 Bad Request"},
  };
  for (const auto &c : cases) {
    std::string reply = exchange(c.request);
    std::string shown = c.request.substr(0, 120);
    // The form of the expected text selects the check: empty means no reply, a line feed at the
    // end means a 400 with exactly this body, and anything else is the start of the reply. A new
    // row must keep to that.
    if (c.expect.empty()) {
      EXPECT_EQ("", reply) << shown;
    } else if (c.expect.back() == '\n') {
      EXPECT_EQ(0u, reply.find("HTTP/1.0 400 Bad Request\r\n")) << shown << "\n" << reply;
      EXPECT_EQ(c.expect, body_of(reply)) << shown;
    } else {
      EXPECT_EQ(0u, reply.find(c.expect)) << shown << "\n" << reply;
    }
  }

  // Nothing was written anywhere: the temporary tree holds only what the test made.
  std::set<std::string> found;
  // Walks the whole temporary tree and not just the upload folder, and compares complete sets, so
  // an extra file and a missing one both fail.
  for (const auto &e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
    found.insert(e.path().string().substr(tmp_.path().size()));
  }
  std::set<std::string> expected = {"/res", "/res/www", "/res/www/index.html", "/home",
                                    "/home/QZWifi"};
  EXPECT_EQ(expected, found);
  // Only the body without its end made (and then lost) a file.
  auto codes = g_events.codes();
  // front() and back() need at least one event.
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(HTTP_FILE_CREATED, codes.front());
  EXPECT_EQ(HTTP_FILE_LOST, codes.back());
  // Events were gathered over the whole table without a clear, so one for any other name, from any
  // row, fails here.
  for (const auto &e : g_events.snapshot()) EXPECT_STREQ("open.txt", e.file_name);

  // And the server still serves.
  EXPECT_EQ(0u, exchange("GET / HTTP/1.0\r\n\r\n").find("HTTP/1.0 200 OK"));
}

}  // namespace
}  // namespace wifitest
