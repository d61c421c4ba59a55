/*
 * Checks the gzip encoder and decoders three ways: against themselves, against hand-built headers
 * and damaged members, and against the system's gzip program. Buffer tests go through gz_encode
 * and gz_decode, which wrap the library calls and own the memory; file tests use the GzFiles
 * fixture and compare whole files. Damaged input is made by cutting or altering a valid member at
 * known offsets, which relies on the encoder's fixed 10-byte header and 8-byte trailer. The file
 * tests also require that a failure leaves the old target and the folder as they were.
 */
#include "common/qv_gz.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/mempool_old.h"
#include "interface/qv_file.h"
#include "temp_dir.h"

namespace {

std::string gz_read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fixed seed gives the same text on each run, and unsigned arithmetic wraps by definition.
// Repeated words make it compress well, while the changing numbers keep it from shrinking to
// almost nothing. The final resize cuts the last line to hit the exact size.
std::string sample_text(size_t size) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + " of the sample\n";
  }
  s.resize(size);
  return s;
}

std::string gz_encode(const std::string &data) {
  // The extra 1024 bytes leave room for header and trailer even when the data is empty or does not
  // shrink.
  std::string out(data.size() + 1024, '\0');
  uint32_t n = 0;
  // EXPECT is used because ASSERT returns without a value, which a function returning a string
  // can't do.
  EXPECT_EQ(qv_gz_encode_buffer(data.data(), static_cast<uint32_t>(data.size()), out.data(),
                                static_cast<uint32_t>(out.size()), &n),
            0);
  out.resize(n);
  return out;
}

// Decodes through qv_gz_decode_buffer starting with a block of `capacity` bytes.
int32_t gz_decode(const std::string &gz, std::string *out, uint32_t capacity = 64,
                  uint32_t *final_capacity = nullptr) {
  // The decoder may swap the block for a larger one through &block, so it has to come from
  // qv_malloc, and it is block, not mem, that is freed at the end. out stays unchanged when
  // decoding fails.
  void *mem = nullptr;
  EXPECT_EQ(qv_malloc(capacity, &mem), 0);
  char *block = static_cast<char *>(mem);
  uint32_t length = 0;
  int32_t r =
      qv_gz_decode_buffer(gz.data(), static_cast<uint32_t>(gz.size()), &block, &capacity, &length);
  if (r == 0) out->assign(block, length);
  if (final_capacity != nullptr) *final_capacity = capacity;
  qv_free(block);
  return r;
}

// A member with every optional header field: extra field, name, comment and header CRC.
std::string member_with_all_fields(const std::string &data) {
  // gz_encode writes a header of exactly 10 bytes, so what follows from offset 10 is the
  // compressed data and trailer, which can be put behind another header.
  std::string plain = gz_encode(data);
  // The flag byte 0x1E is 2 + 4 + 8 + 16. Lengths are given explicitly because a string built from
  // the bare literal would stop at its first zero byte.
  std::string header("\x1F\x8B\x08\x1E\0\0\0\0\0\x03", 10);  // FHCRC|FEXTRA|FNAME|FCOMMENT
  header += std::string("\x04\0AB\x02\0", 6);                // extra field of 4 bytes
  header += std::string("name.txt\0", 9);
  header += std::string("a comment\0", 10);
  // The header CRC is the low 16 bits of the CRC-32 over all header bytes before it, low byte
  // first, so it must be computed after the last field has been added.
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(header.data()), static_cast<uInt>(header.size())));
  header += static_cast<char>(crc & 0xFF);
  header += static_cast<char>((crc >> 8) & 0xFF);
  return header + plain.substr(10);
}

class GzFiles : public ::testing::Test {
 protected:
  std::string path(const char *name) { return dir.file(name); }
  int run(const std::string &cmd) { return std::system(cmd.c_str()); }
  qvtest::TempDir dir;
};

TEST(Gz, EncodedMemberHasTheFixedHeaderAndTrailer) {
  std::string gz = gz_encode("abc");
  // 10 bytes of header and 8 of trailer are present however small the data is.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10));
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>("abc"), 3));
  std::string trailer = gz.substr(gz.size() - 8);
  // The trailer is little-endian: the CRC starts with its low byte and ends with its high byte,
  // then comes the uncompressed length, 3.
  EXPECT_EQ(static_cast<uint8_t>(trailer[0]), crc & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(trailer[3]), crc >> 24);
  EXPECT_EQ(trailer.substr(4), std::string("\x03\0\0\0", 4));
  std::string back;
  ASSERT_EQ(gz_decode(gz, &back), 0);
  EXPECT_EQ(back, "abc");

  char small[20];
  uint32_t n = 0;
  // Of these 20 bytes, header and trailer take 18, and the two left can't hold "abc" in compressed
  // form.
  EXPECT_EQ(qv_gz_encode_buffer("abc", 3, small, 3 + 17, &n), -1);
}

TEST(Gz, ZipDataOnlyWhenShorter) {
  char out[256];
  // n is the capacity going in and the size coming out, so it is set again before each call.
  uint32_t n = sizeof(out);
  // The 18 fixed bytes alone exceed ten bytes of input, so the result can't be shorter and the
  // call gives -1. Null, empty or zero-sized arguments get a separate code below.
  EXPECT_EQ(qv_zip_data("0123456789", 10, out, &n), -1);
  std::string text = sample_text(200);
  n = sizeof(out);
  ASSERT_EQ(qv_zip_data(text.data(), 200, out, &n), 0);
  EXPECT_LT(n, 200u);
  std::string back;
  ASSERT_EQ(gz_decode(std::string(out, n), &back), 0);
  EXPECT_EQ(back, text);
  uint32_t tiny = 20;  // shorter than the input but not than the out buffer
  EXPECT_EQ(qv_zip_data(text.data(), 200, out, &tiny), -1);
  n = 0;
  EXPECT_EQ(qv_zip_data(text.data(), 200, out, &n), QV_ERR_INVALID_ARGUMENT);
  n = sizeof(out);
  EXPECT_EQ(qv_zip_data(nullptr, 200, out, &n), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_zip_data(text.data(), 0, out, &n), QV_ERR_INVALID_ARGUMENT);
}

TEST(Gz, DecodeDoublesTheBlock) {
  std::string data(100, 'x');
  uint32_t capacity = 0;
  std::string back;
  // The capacity that comes back is the size of the grown block, not the length of the data: 64 is
  // too small for 100 bytes, so one more doubling is needed.
  ASSERT_EQ(gz_decode(gz_encode(data), &back, 16, &capacity), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(capacity, 128u);  // 16 -> 32 -> 64 -> 128
}

TEST(Gz, DecodeRefusesDamagedInput) {
  std::string text = sample_text(5000);
  std::string gz = gz_encode(text);
  std::string back;
  EXPECT_EQ(gz_decode(gz.substr(0, gz.size() / 2), &back), Z_BUF_ERROR);  // truncated body
  EXPECT_NE(gz_decode(gz.substr(0, gz.size() - 3), &back), 0);            // truncated trailer
  EXPECT_EQ(gz_decode(gz.substr(0, 8), &back), -1);                       // truncated header

  std::string bad_crc = gz;
  // The trailer holds the CRC at 8 to 5 bytes from the end and the length at 4 to 1, so this
  // alters the third CRC byte.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  EXPECT_EQ(gz_decode(bad_crc, &back), -1);
  std::string bad_len = gz;
  // This flips the lowest bit of the stored length, turning 5000 into 5001, while data and CRC
  // still agree.
  bad_len[bad_len.size() - 4] ^= 0x01;
  EXPECT_EQ(gz_decode(bad_len, &back), -1);
  std::string corrupt = gz;
  corrupt[10] = static_cast<char>(0xFF);  // an invalid deflate block type
  EXPECT_EQ(gz_decode(corrupt, &back), Z_DATA_ERROR);
  EXPECT_EQ(gz_decode(gz + "garbage!", &back), -1);
}

TEST(Gz, DecodeReadsEveryMemberAndAllHeaderFields) {
  std::string back;
  ASSERT_EQ(gz_decode(gz_encode("first,") + gz_encode("second"), &back), 0);
  EXPECT_EQ(back, "first,second");
  ASSERT_EQ(gz_decode(member_with_all_fields("fields"), &back), 0);
  EXPECT_EQ(back, "fields");
  // Zero bytes after the last member are taken as padding, unlike the nonzero text refused in the
  // previous test.
  ASSERT_EQ(gz_decode(gz_encode("padded") + std::string(16, '\0'), &back), 0);
  EXPECT_EQ(back, "padded");
  ASSERT_EQ(gz_decode(gz_encode(""), &back), 0);
  EXPECT_EQ(back, "");
}

// The result is the full header length, or -1 when the bytes end too early. With an extra field of
// 2 bytes it is 10 + 2 for the field's length + 2 = 14; a declared 5 would need 17 and fails. A
// name counts with its terminator: 10 + 4 + 1 = 15.
TEST(Gz, CheckHeader) {
  struct Case {
    std::string bytes;
    int32_t result;
  } cases[] = {
      {std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10), 10},
      {std::string("\x1F\x8B\x08\0\0\0\0\0\0", 9), -1},
      {std::string("\x1F\x8B\x08\x04\0\0\0\0\0\x03\x02\0ab", 14), 14},
      {std::string("\x1F\x8B\x08\x04\0\0\0\0\0\x03\x05\0ab", 14), -1},
      {std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03name\0", 15), 15},
      {std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03name", 14), -1},
      {std::string("\x1F\x8B\x08\x18\0\0\0\0\0\x03n\0c\0", 14), 14},
      {std::string("\x1F\x8B\x08\x02\0\0\0\0\0\x03\x12", 11), -1},
      {std::string("\x1F\x8B\x08\x02\0\0\0\0\0\x03\x12\x34", 12), 12},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(check_header(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.result);
  }
}

TEST_F(GzFiles, RoundTripsWithSystemGzip) {
  std::string text = sample_text(300000);
  // Ours to gzip's.
  write_bytes(path("ours.gz"), gz_encode(text));
  ASSERT_EQ(run("gzip -t " + path("ours.gz")), 0);
  ASSERT_EQ(run("gzip -dc " + path("ours.gz") + " > " + path("ours.out")), 0);
  EXPECT_EQ(gz_read_all(path("ours.out")), text);
  write_bytes(path("fields.gz"), member_with_all_fields(text));
  ASSERT_EQ(run("gzip -dc " + path("fields.gz") + " > " + path("fields.out")), 0);
  EXPECT_EQ(gz_read_all(path("fields.out")), text);

  // gzip's (with the name field) to ours, file and buffer.
  write_bytes(path("plain.txt"), text);
  // -k keeps plain.txt, which the commands further down compress again.
  ASSERT_EQ(run("gzip -k -9 " + path("plain.txt")), 0);
  ASSERT_EQ(qv_gz_uncompress_file(path("plain.txt.gz").c_str(), path("theirs.out").c_str()), 0);
  EXPECT_EQ(gz_read_all(path("theirs.out")), text);
  std::string back;
  ASSERT_EQ(gz_decode(gz_read_all(path("plain.txt.gz")), &back), 0);
  EXPECT_EQ(back, text);
  // Without the name field, and several members from gzip itself.
  ASSERT_EQ(run("gzip -n -c " + path("plain.txt") + " > " + path("multi.gz") + " && gzip -c " +
                path("plain.txt") + " >> " + path("multi.gz")),
            0);
  ASSERT_EQ(qv_gz_uncompress_file(path("multi.gz").c_str(), path("multi.out").c_str()), 0);
  // Both members hold the full text, so decoding must go on after the first trailer and append.
  EXPECT_EQ(gz_read_all(path("multi.out")), text + text);
}

TEST_F(GzFiles, FileDecodeRefusesDamagedInputAndKeepsTheTarget) {
  std::string text = sample_text(100000);
  std::string gz = gz_encode(text);
  std::string out = path("out");
  struct Case {
    // The corrupt case overwrites the first four compressed bytes and keeps the length; its -3 is
    // zlib's Z_DATA_ERROR. A cut-off body gives -1 here, where the buffer decoder returns
    // Z_BUF_ERROR.
    const char *what;
    std::string bytes;
    int32_t result;
  } cases[] = {
      {"truncated", gz.substr(0, gz.size() / 2), -1},
      {"no trailer", gz.substr(0, gz.size() - 8), -1},
      {"bad crc", gz.substr(0, gz.size() - 8) + std::string(8, '\x01'), -1},
      {"corrupt", gz.substr(0, 10) + std::string("\xFF\xFF\xFF\xFF", 4) + gz.substr(14), -3},
      {"garbage after", gz + "junk", -1},
      {"empty", "", -1},
  };
  // Only in.gz and the target may be in the folder after a failure: no temporary file stays.
  auto entries = [this] {
    uint32_t count = 0;
    // Passing no list makes this a pure count, so a leftover temporary file is noticed whatever
    // its name.
    qv_get_sub_files(dir.path().c_str(), nullptr, 0, &count);
    return count;
  };
  for (const Case &c : cases) {
    write_bytes(path("in.gz"), c.bytes);
    // An existing target survives a failed decompression untouched ...
    write_bytes(out, "the previous document");
    EXPECT_EQ(qv_gz_uncompress_file(path("in.gz").c_str(), out.c_str()), c.result) << c.what;
    EXPECT_EQ(gz_read_all(out), "the previous document") << c.what;
    EXPECT_EQ(entries(), 2u) << c.what;
    // ... and a missing one is not made.
    qv_delete_file(out.c_str());
    EXPECT_EQ(qv_gz_uncompress_file(path("in.gz").c_str(), out.c_str()), c.result) << c.what;
    EXPECT_EQ(qv_file_exist(out.c_str()), 0) << c.what;
    EXPECT_EQ(entries(), 1u) << c.what;
  }
  write_bytes(out, "kept");
  EXPECT_EQ(qv_gz_uncompress_file(path("missing.gz").c_str(), out.c_str()), -1);
  EXPECT_EQ(gz_read_all(out), "kept");

  // A longer old target is replaced, not overwritten in place.
  write_bytes(path("in.gz"), gz_encode("short"));
  write_bytes(out, std::string(1000, 'o'));
  ASSERT_EQ(qv_gz_uncompress_file(path("in.gz").c_str(), out.c_str()), 0);
  EXPECT_EQ(gz_read_all(out), "short");
}

TEST_F(GzFiles, FileHeaderMustFitTheFirstBlock) {
  std::string gz = gz_encode("named");
  std::string named = std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03", 10) + "n.txt" +
                      std::string(1, '\0') + gz.substr(10);
  write_bytes(path("named.gz"), named);
  ASSERT_EQ(qv_gz_uncompress_file(path("named.gz").c_str(), path("out").c_str()), 0);
  EXPECT_EQ(gz_read_all(path("out")), "named");

  // The name makes this header 5011 bytes long, more than the first block holds, so the call gives
  // up instead of reading on for the terminator. The six name bytes above fit easily.
  std::string endless = std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03", 10) + std::string(5000, 'n') +
                        std::string(1, '\0') + gz.substr(10);
  write_bytes(path("endless.gz"), endless);
  EXPECT_EQ(qv_gz_uncompress_file(path("endless.gz").c_str(), path("out").c_str()), -1);
}

TEST_F(GzFiles, UnzipInPlace) {
  std::string text = sample_text(20000);
  std::string file = path("doc.xml");
  write_bytes(file, gz_encode(text));
  ASSERT_EQ(qv_unzip_file(file.c_str()), 0);
  EXPECT_EQ(gz_read_all(file), text);
  EXPECT_EQ(qv_file_exist((file + ".tmp").c_str()), 0);

  // 300 bytes cut the member in the middle of its data. The original must stay byte for byte,
  // since it is both source and target.
  std::string broken = gz_encode(text).substr(0, 300);
  write_bytes(file, broken);
  EXPECT_EQ(qv_unzip_file(file.c_str()), -1);
  EXPECT_EQ(gz_read_all(file), broken);
  EXPECT_EQ(qv_file_exist((file + ".tmp").c_str()), 0);
}

}  // namespace
