// The FTP pipe against pyftpdlib on 127.0.0.1 (whole files, ranges with REST, a range at 5 GiB of
// a sparse 6 GiB file, logins and missing files and folders) and against the scripted server
// for hostile or unusual replies; the reply readers on their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "ftp_data_pipe/ftp_reply.h"
#include "ftp_pipe_fixture.h"
#include "ftp_servers.h"
#include "temp_dir.h"

namespace qvtest {
namespace {
namespace ftp_pipe_test {

// The generator is seeded by the caller, so the same size and seed give the same bytes within a
// run and a test can compare against them later. Each draw fills four bytes; a size that is not a
// multiple of four takes only the bytes still missing from the last draw, so the copy stays inside
// the string.
std::string random_bytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = gen();
    memcpy(&data[i], &v, size - i < 4 ? size - i : 4);
  }
  return data;
}

// 3 MiB is 3145728 bytes, exactly 192 units of 16384, so the range {0, 192} covers the whole file
// with no short unit at the end. The static is filled on the first call and shared by the tests
// after it.
const std::string &movie() {
  static const std::string data = random_bytes(3u << 20, 5);
  return data;
}

// Matches a whole line, not a part of one: "REST 163840" is not found in a log that holds only
// "REST 1638400". The line break put before the log lets its first line match too; a last line
// without a line break does not match.
bool has_line(const std::string &log, const std::string &line) {
  return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

// Each test gets a folder and a server of its own, so a command log holds only the commands of
// that test.
class FtpPipeServer : public FtpPipeTest {
 protected:
  void SetUp() override {
    FtpPipeTest::SetUp();
    mkdir((dir_.path() + "/pub").c_str(), 0755);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the server starts.
    std::ofstream(dir_.path() + "/pub/movie.flv", std::ios::binary) << movie();
    ASSERT_TRUE(server_.start(dir_.path())) << "pyftpdlib did not start";
  }
  TempDir dir_;
  // Declared after the folder, so it is destroyed first and the folder outlives the server that
  // serves it.
  PyFtpServer server_;
};

TEST_F(FtpPipeServer, WholeFileWithoutRest) {
  ASSERT_EQ(start(server_.url("/pub/movie.flv"), {0, 192}), 0);
  EXPECT_EQ(run(), 0);
  // The owner's size starts at 0 and the test never sets it, so this value can only have come from
  // the pipe through set_size.
  EXPECT_EQ(owner_.size, movie().size());
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the image's length and not 3 MiB
  // of binary data.
  EXPECT_TRUE(owner_.image == movie()) << "image of " << owner_.image.size() << " bytes";
  const std::string log = server_.command_log();
  EXPECT_TRUE(has_line(log, "USER anonymous")) << log;
  EXPECT_TRUE(has_line(log, "RETR movie.flv")) << log;
  EXPECT_EQ(log.find("REST"), std::string::npos) << log;
}

// Unit 64 starts at 64 * 16384 = 1048576, which is 1 MiB, and the 128 units from there run to the
// end of the 3 MiB file.
TEST_F(FtpPipeServer, RangeFromUnit64SendsRest) {
  ASSERT_EQ(start(server_.url("/pub/movie.flv"), {64, 128}), 0);
  EXPECT_EQ(run(), 0);
  // The image is as long as the file though only its last 2 MiB arrived, because the owner's put
  // grows it up to the end of each piece and fills the gap with zeros. The comparison therefore
  // starts at 1 MiB.
  ASSERT_EQ(owner_.image.size(), movie().size());
  EXPECT_TRUE(owner_.image.compare(1u << 20, std::string::npos, movie(), 1u << 20) == 0);
  EXPECT_TRUE(has_line(server_.command_log(), "REST 1048576")) << server_.command_log();
}

TEST_F(FtpPipeServer, TwoRangesOnOneLogin) {
  // The second range lies elsewhere in the file: the transfer is ended and a new one starts.
  ASSERT_EQ(start(server_.url("/pub/movie.flv"), {10, 2}, {{100, 3}}), 0);
  // The fixture's notify hands over {100, 3} once the pipe reports no uncompleted range, and marks
  // the owner done when the list is empty too. The run thus ends only after both ranges.
  EXPECT_EQ(run(), 0);
  // The second range ends at unit 103. The check stops the test if the image is shorter, since
  // compare throws when its start lies past the end of the string.
  ASSERT_GE(owner_.image.size(), 103u * 16384);
  EXPECT_TRUE(owner_.image.compare(10 * 16384, 2 * 16384, movie(), 10 * 16384, 2 * 16384) == 0);
  EXPECT_TRUE(owner_.image.compare(100 * 16384, 3 * 16384, movie(), 100 * 16384, 3 * 16384) == 0);
  const std::string log = server_.command_log();
  // The offsets are 10 * 16384 = 163840 and 100 * 16384 = 1638400. The first is a prefix of the
  // second, so only a whole-line match tells the two apart.
  EXPECT_TRUE(has_line(log, "REST 163840")) << log;
  EXPECT_TRUE(has_line(log, "REST 1638400")) << log;
}

// A pipe refused a buffer reads on as soon as one comes back to the pool, not when its wait
// timer ends: the clock never moves here, so only the returned buffer can end the wait.
TEST_F(FtpPipeServer, BufferWaitEndsWhenABufferReturns) {
  // Must be set before the start: the owner then answers each buffer request with
  // PIPE_ERR_NO_BUFFER, which brings the pipe into its wait.
  owner_.refuse_buffers = true;
  ASSERT_EQ(start(server_.url("/pub/movie.flv"), {0, 192}), 0);
  ASSERT_TRUE(until([&] { return pipe_->_waiting_buffer != 0; }));
  on_frame([&] {
    EXPECT_EQ(owner_.puts, 0u);
    // The refusal is lifted before the buffer is returned, so a retry set off by the return finds
    // the owner willing.
    owner_.refuse_buffers = false;
    return_a_buffer();
  });
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(owner_.image == movie()) << "image of " << owner_.image.size() << " bytes";
}

// A pipe closed while it waits for a buffer, or just after a returned buffer cut its wait short
// (its retry not run yet), frees itself, and a buffer returned afterwards reaches nothing.
TEST_F(FtpPipeServer, BufferWaitEndsWithTheClose) {
  // Both rounds run on the same fixture, so each has to leave the pipe pointer and the resource
  // ready for the next start.
  for (bool woken : {false, true}) {
    SCOPED_TRACE(woken ? "closed just after a buffer returned" : "closed while waiting");
    owner_.refuse_buffers = true;
    ASSERT_EQ(start(server_.url("/pub/movie.flv"), {0, 192}), 0);
    ASSERT_TRUE(until([&] { return pipe_->_waiting_buffer != 0; }));
    // The socket numbers are copied before the close, because the pipe may be freed afterwards and
    // must not be read again.
    int32_t socks[2] = {-1, -1};
    on_frame([&] {
      EXPECT_NE(pipe_->_buffer_timer, 0u);
      // The return and the close run in one call on the frame, so the retry that the returned
      // buffer causes has no chance to run between them.
      if (woken) {
        owner_.refuse_buffers = false;
        return_a_buffer();
      }
      socks[0] = pipe_->_ctrl_sock;
      socks[1] = pipe_->_data_sock;
      EXPECT_EQ(ftp_pipe_close(pipe_), 0);
      return_a_buffer();
    });
    // Closing is done by hand here, not with close_pipe(), because a buffer has to come back in
    // the same frame call as the close. The wait for the sockets' outstanding operations is the
    // same as in the fixture.
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    for (int32_t sock : socks) {
      while (sock >= 0 && outstanding(sock) != 0 && std::chrono::steady_clock::now() < deadline)
        advance(SPEED_LIMIT_TICK_MS);
    }
    settle();
    EXPECT_TRUE(until([] { return ftp_pipe_live_count() == 0; })) << "the pipe is not freed";
    on_frame([&] { return_a_buffer(); });
    // With the pointer cleared, close_pipe() in TearDown returns at once and does not close the
    // pipe a second time. It would then skip the resource as well, so the resource is destroyed
    // here, after the pipe is gone.
    pipe_ = nullptr;
    on_frame([&] { ftp_resource_destroy(&resource_); });
  }
}

// Keeps only what arrives at or after 5 GiB, relative to it.
std::string g_far;
// Stands in for PipeOwner::put and, like it, takes over the buffer and gives it back with its full
// length, not the data length. Subtracting 5 GiB keeps the string at the size of the data, where
// the usual image would grow past 5 GiB. Only ranges from unit 327680 on may reach it, as a lower
// index would wrap the unsigned subtraction.
int32_t put_far(PIPE_INFO *, const RANGE *range, char **buffer, uint32_t data_length,
                uint32_t buffer_length, RESOURCE *) {
  uint64_t at = get_data_pos_from_index(range->index) - (5ull << 30);
  if (g_far.size() < at + data_length) g_far.resize(at + data_length);
  g_far.replace(at, data_length, *buffer, data_length);
  return dm_free_buffer_to_data_buffer(buffer_length, buffer);
}

// 5 GiB is 5368709120 and does not fit in 32 bits: cut to 32 bits it would become 1073741824, or 1
// GiB. The REST line checked at the end shows the offset went out whole, and the unit of random
// bytes shows the data came from that place and not from the zeros around it.
TEST_F(FtpPipeServer, SparseFileRangeAtFiveGiBSendsWholeOffset) {
  const uint64_t size = 6ull << 30;
  const uint64_t at = 5ull << 30;
  const std::string unit = random_bytes(16384, 9);
  int fd = open((dir_.path() + "/pub/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file this way leaves a hole, so on a file system with sparse files the 6 GiB
  // take almost no disk space.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(pwrite(fd, unit.data(), unit.size(), static_cast<off_t>(at)), 16384);
  close(fd);
  g_far.clear();
  // Has to be set before start(), which copies the handler into the pipe's function table.
  put_override_ = put_far;
  owner_.size = size;
  // The unit index is 5368709120 / 16384 = 327680, so the index fits 32 bits though the byte
  // offset does not.
  ASSERT_EQ(start(server_.url("/pub/big.bin"), {static_cast<uint32_t>(at / 16384), 1}), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(g_far == unit);
  EXPECT_TRUE(has_line(server_.command_log(), "REST 5368709120")) << server_.command_log();
}

// The expected value is what run() returns: 0 when the owner has its ranges, otherwise the pipe's
// last error.
struct LoginCase {
  const char *name;
  const char *login;
  const char *path;
  int32_t expected;
};

class FtpPipeLogin : public FtpPipeServer, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(FtpPipeLogin, Answers) {
  const LoginCase &c = GetParam();
  // The start has to succeed even in the cases that fail, since a refused login or a missing file
  // is known only once the server has answered; the error then comes from run().
  ASSERT_EQ(start(server_.url(c.path, c.login), {0, 4}), 0);
  EXPECT_EQ(run(), c.expected);
  if (c.expected == 0) {
    EXPECT_TRUE(owner_.image.compare(0, 4 * 16384, movie(), 0, 4 * 16384) == 0);
    EXPECT_TRUE(has_line(server_.command_log(), "USER alice")) << server_.command_log();
    EXPECT_EQ(server_.command_log().find("s3cret"), std::string::npos);
  }
}

// The case name becomes the last part of the test's name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpPipeLogin,
    ::testing::Values(LoginCase{"UserWithPassword", "alice:s3cret", "/pub/movie.flv", 0},
                      LoginCase{"WrongPassword", "alice:wrong", "/pub/movie.flv",
                                FTP_ERR_LOGIN_REFUSED},
                      LoginCase{"MissingFile", "", "/pub/none.flv", FTP_ERR_FILE_NOT_FOUND},
                      LoginCase{"MissingFolder", "", "/nope/movie.flv", FTP_ERR_DIR_NOT_FOUND}),
    [](const ::testing::TestParamInfo<LoginCase> &info) { return std::string(info.param.name); });

// ---- The scripted server ---------------------------------------------------------------------

const std::string &small() {
  // 40000 bytes are two full units and a third of 40000 - 32768 = 7232 bytes, so the range {0, 3}
  // covers the file and ends in a short unit.
  static const std::string data = random_bytes(40000, 3);
  return data;
}

// One conversation with the scripted server. The setup changes the server before the pipe starts;
// the check looks at the command log, the server and the owner after the pipe is closed, and may
// be null when the result code says enough.
struct ScriptCase {
  const char *name;
  const char *path;
  RANGE range;
  std::function<void(ScriptedFtpServer *)> setup;
  int32_t expected;
  std::function<void(const std::vector<std::string> &, ScriptedFtpServer *, PipeOwner *)> check;
};

// Counts by the start of the line, so "CWD" also counts "CWD /pub/new". A line shorter than the
// prefix simply does not match.
size_t count_prefix(const std::vector<std::string> &log, const std::string &prefix) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string &l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

// The setups and checks are lambdas without captures, so the table can be built before any server
// or fixture exists.
const ScriptCase kScriptCases[] = {
    {"FeatInTwoPieces",
     "/pub/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->feat_in_two_pieces = true; },
     0,
     [](const auto &log, auto *, PipeOwner *o) {
       EXPECT_TRUE(o->image == small());
       EXPECT_EQ(count_prefix(log, "CWD"), 1u);
     }},
    {"NoRestFromUnit2",
     "/pub/f.bin",
     {2, 1},
     [](ScriptedFtpServer *s) { s->rest_supported = false; },
     FTP_ERR_REST_REFUSED,
     nullptr},
    {"NoRestFromUnit0",
     "/pub/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->rest_supported = false; },
     0,
     [](const auto &log, auto *, PipeOwner *o) {
       EXPECT_TRUE(o->image == small());
       // The range starts at byte 0 and needs no offset, so the download works without REST. The
       // case before it starts at unit 2, byte 32768, and must fail.
       EXPECT_EQ(count_prefix(log, "REST"), 0u);
     }},
    {"CwdMovesOnce",
     "/pub/old/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) {
       // The refusal names another folder. The pipe is expected to take the path out of that text
       // and try it once, and the second answer accepts it.
       s->script["CWD"] = {"550 /pub/new/: no such folder", "250 ok"};
     },
     0,
     [](const auto &log, auto *, PipeOwner *o) {
       EXPECT_TRUE(o->image == small());
       EXPECT_EQ(count_prefix(log, "CWD /pub/new"), 1u);
     }},
    {"CwdRefusedTwice",
     "/pub/old/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->script["CWD"] = {"550 /pub/new/: no such folder"}; },
     FTP_ERR_DIR_NOT_FOUND,
     [](const auto &log, auto *, PipeOwner *) { EXPECT_EQ(count_prefix(log, "CWD"), 2u); }},
    {"RetrRefusedPerEncoding",
     "/pub/%41b.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->script["RETR"] = {"550 no such file"}; },
     FTP_ERR_FILE_NOT_FOUND,
     [](const auto &log, auto *, PipeOwner *) {
       // %41 stands for the letter A, so the name has a spelling as written and a decoded one.
       // Each must be tried exactly once before the file counts as missing; the lower bound leaves
       // room for further encodings.
       EXPECT_GE(count_prefix(log, "RETR"), 2u);
       EXPECT_EQ(count_prefix(log, "RETR %41b.bin"), 1u);
       EXPECT_EQ(count_prefix(log, "RETR Ab.bin"), 1u);
     }},
    {"PasvAddressIgnored",
     "/pub/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->pasv_address = "10,0,0,5"; },
     0,
     [](const auto &, ScriptedFtpServer *s, PipeOwner *o) {
       EXPECT_TRUE(o->image == small());
       EXPECT_EQ(s->data_connections(), 1u);
     }},
    {"SizeFrom150",
     "/pub/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) {
       // With SIZE refused, the only source for the length is the "(40000 bytes)" in the reply to
       // RETR.
       s->size_reply = "502 no SIZE";
       s->retr_reply = "150 Opening BINARY mode data connection for f.bin (40000 bytes)";
     },
     0,
     [](const auto &, auto *, PipeOwner *o) {
       EXPECT_EQ(o->size, 40000u);
       EXPECT_TRUE(o->image == small());
     }},
    {"SizeNotANumber",
     "/pub/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->size_reply = "213 12x4"; },
     FTP_ERR_SIZE_NOT_NUMBER,
     nullptr},
    {"DataClosedEarly",
     "/pub/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->close_data_after = 1000; },
     FTP_ERR_SERVER_CLOSED,
     nullptr},
    {"PasvTooLong",
     "/pub/f.bin",
     {0, 3},
     [](ScriptedFtpServer *s) {
       // The first number alone has 200 digits. The expected result is the error for length, not
       // FTP_ERR_BAD_PASV, which the reader gives for wrong fields.
       s->pasv_override = "227 Entering Passive Mode (" + std::string(200, '1') + ",0,0,1,4,1)";
     },
     FTP_ERR_PASV_TOO_LONG,
     nullptr},
    {"LineBreakInFileName",
     "/pub/a%0D%0AQUIT.bin",
     {0, 3},
     [](ScriptedFtpServer *s) { s->script["RETR"] = {"550 no such file"}; },
     FTP_ERR_BAD_URL,
     [](const auto &log, auto *, PipeOwner *) {
       // %0D%0A decodes to a line break, which would split one RETR into two commands. The
       // spelling as written is harmless and goes out once; after its refusal the decoded one must
       // end the pipe with FTP_ERR_BAD_URL before anything is sent, so the log shows a single RETR
       // and no QUIT.
       EXPECT_EQ(count_prefix(log, "RETR"), 1u);
       EXPECT_EQ(count_prefix(log, "QUIT"), 0u);
       EXPECT_EQ(count_prefix(log, "RETR a%0D%0AQUIT.bin"), 1u);
     }},
};

class FtpPipeScripted : public FtpPipeTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(FtpPipeScripted, Answers) {
  const ScriptCase &c = GetParam();
  ScriptedFtpServer server;
  ASSERT_TRUE(server.ok());
  server.file = small();
  // The script must be in place before start(), as the pipe can connect as soon as it is opened.
  c.setup(&server);
  ASSERT_EQ(start(server.url(c.path), c.range), 0);
  EXPECT_EQ(run(), c.expected);
  // The server is local to the test and is gone before TearDown runs, so the pipe is closed here
  // while its peer still exists. The later close in TearDown then finds no pipe and does nothing.
  close_pipe();
  if (c.check) c.check(server.log(), &server, &owner_);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpPipeScripted, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(FtpPipeTest, LineBreakInUserNameIsNeverSent) {
  ScriptedFtpServer server;
  ASSERT_TRUE(server.ok());
  server.file = small();
  const std::string url =
      "ftp://a%0D%0APWD:x@127.0.0.1:" + std::to_string(server.port()) + "/pub/f.bin";
  // Refused when the resource is made, or at the latest when USER would be sent.
  int32_t ret = start(url, {0, 3});
  if (ret == 0) ret = run();
  EXPECT_EQ(ret, FTP_ERR_BAD_URL);
  close_pipe();
  // The whole log must be empty: a USER cut off at the line break would be as wrong as the PWD
  // behind it.
  EXPECT_TRUE(server.log().empty());
}

TEST_F(FtpPipeTest, AnonymousPasswordIsASetting) {
  // The setting is changed between uninit and init, so the module starts again with the new value
  // in place. TearDown's uninit pairs with this second init.
  on_frame([] {
    uninit_ftp_pipe_module();
    settings_set_str_item("ftp_data_pipe.anonymous_password", "guest@example.org");
    init_ftp_pipe_module();
  });
  ScriptedFtpServer server;
  ASSERT_TRUE(server.ok());
  server.file = small();
  ASSERT_EQ(start(server.url("/f.bin"), {0, 3}), 0);
  EXPECT_EQ(run(), 0);
  close_pipe();
  EXPECT_EQ(count_prefix(server.log(), "PASS guest@example.org"), 1u);
  // The path has no folder before the file name, and the pipe still sends one CWD, to "./".
  EXPECT_EQ(count_prefix(server.log(), "CWD ./"), 1u);
}

// ---- Reply readers ---------------------------------------------------------------------------

TEST(FtpReply, ScanSkipsContinuationsGreetingsAnd451) {
  std::string buf = "220 hi\r\n211-Features:\r\n REST STREAM\r\n451 later\r\n211 End\r\nrest";
  uint32_t len = static_cast<uint32_t>(buf.size());
  FTP_REPLY reply{};
  ASSERT_EQ(ftp_scan_reply(buf.data(), &len, FTP_CMD_FEAT, &reply), 0);
  EXPECT_EQ(reply._code, 211u);
  EXPECT_STREQ(reply._text, "End");
  // The end offset points just past the reply's line break, so bytes that arrived with it, here
  // "rest", stay available for the next scan.
  EXPECT_EQ(std::string(buf.data() + reply._end, len - reply._end), "rest");
  // Without a closing "211 " line the reply is reported as incomplete, even though each line in
  // the buffer is whole.
  std::string part = "211-Features:\r\n MDTM\r\n";
  len = static_cast<uint32_t>(part.size());
  EXPECT_EQ(ftp_scan_reply(part.data(), &len, FTP_CMD_FEAT, &reply), FTP_ERR_REPLY_INCOMPLETE);
  // The 226 belongs to an earlier transfer and can arrive ahead of the answer to PASV; the scan
  // has to skip it and return the 227.
  std::string pasv = "226 done\r\n227 Entering (1,2,3,4,5,6)\r\n";
  len = static_cast<uint32_t>(pasv.size());
  ASSERT_EQ(ftp_scan_reply(pasv.data(), &len, FTP_CMD_PASV, &reply), 0);
  EXPECT_EQ(reply._code, 227u);
}

TEST(FtpReply, Readers) {
  // Sixteen bytes hold the longest dotted address, 15 characters, and its closing zero.
  char host[16];
  uint16_t port = 0;
  std::string t = "Entering Passive Mode (10,0,0,5,19,137).";
  ASSERT_EQ(ftp_parse_pasv_reply(t.data(), static_cast<uint32_t>(t.size()), host, &port), 0);
  EXPECT_STREQ(host, "10.0.0.5");
  // The last two fields are the high and low byte of the port: 19 * 256 + 137 = 5001.
  EXPECT_EQ(port, 5001);
  // In order: a field too few, a field above 255, a field too many, no brackets, an empty field,
  // and a letter in place of a number.
  for (const char *bad : {"(1,2,3,4,5)", "(1,2,3,4,5,256)", "(1,2,3,4,5,6,7)", "1,2,3,4,5,6",
                          "(1,2,,4,5,6)", "(a,2,3,4,5,6)"}) {
    EXPECT_EQ(ftp_parse_pasv_reply(bad, static_cast<uint32_t>(strlen(bad)), host, &port),
              FTP_ERR_BAD_PASV)
        << bad;
  }
  uint64_t size = 0;
  t = "Opening data connection for x (123456 bytes)";
  EXPECT_EQ(ftp_parse_transfer_size(t.data(), static_cast<uint32_t>(t.size()), &size), 0);
  EXPECT_EQ(size, 123456u);
  // A number in brackets counts as a size only with "bytes" after it; without the word it could
  // mean something else.
  t = "Opening data connection (123456)";
  EXPECT_EQ(ftp_parse_transfer_size(t.data(), static_cast<uint32_t>(t.size()), &size),
            FTP_ERR_WRONG_FILE_SIZE);
  // 6442450944 is 6 GiB and needs more than 32 bits. Twenty nines exceed the largest 64-bit value,
  // 18446744073709551615, and must be refused, not wrapped. A trailing space is refused too, so
  // all the characters given must be digits.
  EXPECT_EQ(ftp_parse_size_reply("6442450944", 10, &size), 0);
  EXPECT_EQ(size, 6442450944u);
  EXPECT_EQ(ftp_parse_size_reply("99999999999999999999", 20, &size), FTP_ERR_SIZE_NOT_NUMBER);
  EXPECT_EQ(ftp_parse_size_reply("12 ", 3, &size), FTP_ERR_SIZE_NOT_NUMBER);
}

}  // namespace ftp_pipe_test
}  // namespace
}  // namespace qvtest
