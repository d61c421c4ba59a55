// The torrent parser against torrents made by mktorrent and transmission-create and by a small
// Python writer, checked with an independent Python reader; hostile seed files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/mempool_old.h"
#include "temp_dir.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

// Each test puts a torrent on disk, parses it, and compares the records with known values or with
// what the Python tool reports. Layouts go through write_torrent, generated torrents through
// inspect and expect_matches, and both helpers talk to the tool through the text this function
// captures. A seed info from a successful parse is released by the test, while a refused torrent
// is expected to leave the pointer null. Tests that drive wz_torrent_parser directly also free the
// names and folders in their own arrays. The default name mode outlives a single call, so the test
// that changes it sets it back.
std::string torrent_run(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The trailing space separates the interpreter from the script; callers append a subcommand that
// starts with its own space.
std::string python() {
  return std::string("/usr/bin/python3 ") + TORRENT_TOOL_PY;
}

// Two digits make one byte, so "e4b8ad" gives three bytes; an odd last digit is dropped by the
// loop bound, and std::stoi throws on text that is not hex. Names travel as hex because the caller
// splits the tool's output at whitespace, which would break a name with a space.
std::string hex_decode(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// High nibble first, so 0xD6 becomes "d6". The digits are lowercase because the result is compared
// as text with the reader's hash.
std::string torrent_hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// What the independent reader sees in a torrent.
struct Reference {
  // Hex text, compared as it stands with torrent_hex of the parser's 20 bytes.
  std::string hash;
  std::string name;
  std::vector<std::pair<uint64_t, std::string>> files;  // size, path joined by '/'
};

// Each record is a tag word followed by its fields; an unknown word is skipped. If the tool prints
// nothing, the result is an empty Reference, which is why the caller checks that files is not
// empty before comparing.
Reference inspect(const std::string &torrent) {
  Reference ref;
  std::istringstream lines(torrent_run(python() + " inspect '" + torrent + "'"));
  std::string word;
  while (lines >> word) {
    if (word == "hash") {
      lines >> ref.hash;
    } else if (word == "name") {
      std::string h;
      lines >> h;
      ref.name = hex_decode(h);
    } else if (word == "file") {
      uint64_t size;
      std::string h;
      lines >> size >> h;
      // Files keep the order the reader printed them in, since expect_matches pairs them with the
      // parser's entries by index.
      ref.files.emplace_back(size, hex_decode(h));
    }
  }
  return ref;
}

// Writes a torrent from a Python literal; returns the writer's info hash.
std::string write_torrent(const qvtest::TempDir &dir, const std::string &name,
                          const std::string &layout) {
  // The layout is passed in a file because it is full of single quotes, which would end the quoted
  // arguments of the shell command.
  const std::string layout_path = dir.file(name + ".layout");
  // The temporary stream is closed at the end of this statement, so the whole layout is on disk
  // before the writer starts.
  std::ofstream(layout_path, std::ios::binary) << layout;
  std::istringstream out(
      torrent_run(python() + " write '" + layout_path + "' '" + dir.file(name) + "'"));
  // The first word is a tag and the second the hash; if the tool fails, the hash comes back empty.
  std::string word, hash;
  out >> word >> hash;
  return hash;
}

// The letters step by 7, which shares no factor with 26, so the pattern runs through the whole
// alphabet before it repeats. The size shifts the start: a 10-byte file begins "kr", a 1-byte file
// is "b".
void torrent_write_file(const std::string &path, size_t size) {
  std::ofstream f(path, std::ios::binary);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + size) % 26);
  f << data;
}

// A failed ASSERT here leaves only this function, so the caller still goes on to release info.
void expect_matches(const tp_seed_info *info, const Reference &ref, const std::string &label) {
  EXPECT_EQ(torrent_hex(info->_info_hash, 20), ref.hash) << label;
  EXPECT_EQ(std::string(info->_title_name, info->_title_name_len), ref.name) << label;
  // Must stop on a mismatch, because the loop indexes ref.files by the parser's count.
  ASSERT_EQ(info->_file_num, ref.files.size()) << label;
  // Running sum of the sizes so far: each file has to start where the one before it ended, and the
  // final sum has to be the total.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < info->_file_num; ++i) {
    const wz_torrent_file_info &f = info->_file_info_array[i];
    EXPECT_EQ(f._file_index, i);
    EXPECT_EQ(f._file_size, ref.files[i].first) << label << " file " << i;
    EXPECT_EQ(f._file_offset, offset) << label << " file " << i;
    offset += f._file_size;
    std::string joined;
    // The empty folder is tested as well as the count, because a multi-file torrent may hold just
    // one file and then still has its title as folder.
    if (ref.files.size() == 1 && f._file_path_len == 0) {
      joined = f._file_name;  // a single-file torrent
    } else {
      const std::string folder(f._file_path, f._file_path_len);
      // The folder begins with the title and a slash, which the reference paths leave out. With
      // title "T", folder "T/sub/" and name "b", the rest joins to "sub/b". The check also stops a
      // folder that is too short before the substr below could throw.
      ASSERT_EQ(folder.substr(0, info->_title_name_len + 1), ref.name + "/") << label;
      joined = folder.substr(info->_title_name_len + 1) + f._file_name;
    }
    EXPECT_EQ(joined, ref.files[i].second) << label << " file " << i;
    // The name has to be terminated exactly at its stated length, as other checks read it as a C
    // string.
    EXPECT_EQ(strlen(f._file_name), f._file_name_len);
  }
  EXPECT_EQ(info->_file_total_size, offset) << label;
}

// Both write UTF-8 names; mktorrent writes no `encoding` key, so its names are known as UTF-8
// by being valid UTF-8.
struct Generator {
  const char *name;
  // Builds a shell command; a plain function pointer is enough because the lambdas below capture
  // nothing. Both paths are put in single quotes, so they may hold spaces but no single quote.
  std::string (*command)(const std::string &target, const std::string &out);
};

// Both commands ask for 32 KiB pieces: mktorrent takes the exponent, 2^15 = 32768, and
// transmission-create the number of KiB. Their output is discarded, so the exit status is what the
// test judges them by.
const Generator kGenerators[] = {
    {"mktorrent",
     [](const std::string &target, const std::string &out) {
       return "mktorrent -t 2 -l 15 -a http://127.0.0.1:1/announce -o '" + out + "' '" + target +
              "' >/dev/null 2>&1";
     }},
    {"transmission-create",
     [](const std::string &target, const std::string &out) {
       return "transmission-create -s 32 -t http://127.0.0.1:1/announce -o '" + out + "' '" +
              target + "' >/dev/null 2>&1";
     }},
};

TEST(TorrentParser, GeneratedTorrentsMatchTheReference) {
  qvtest::TempDir dir;
  for (const Generator &g : kGenerators) {
    // One file; nested folders; 10,000 files.
    const std::string base = dir.file(g.name);
    // mkdir makes one level at a time, so here and below a parent has to come before its children.
    mkdir(base.c_str(), 0755);
    const std::string wide = "单个 ";
    const std::string single = base + "/" + wide + "film.mp4";
    // 70,000 bytes span three pieces of 32,768, the last one partly filled.
    torrent_write_file(single, 70000);
    const std::string nested = base + "/Series " + "一";
    const std::string season2 = nested + "/" + "第二季";
    mkdir(nested.c_str(), 0755);
    mkdir((nested + "/Season 1").c_str(), 0755);
    mkdir((nested + "/Season 1/extras").c_str(), 0755);
    mkdir(season2.c_str(), 0755);
    torrent_write_file(nested + "/Season 1/e01.mkv", 50000);
    torrent_write_file(nested + "/Season 1/e02.mkv", 1);
    torrent_write_file(nested + "/Season 1/extras/notes.txt", 3000);
    torrent_write_file(season2 + "/" + "第一集.mp4", 40000);
    torrent_write_file(nested + "/readme.txt", 10);
    const std::string many = base + "/many";
    mkdir(many.c_str(), 0755);
    // 100 folders of 100 files, with sizes from 1 to 100 bytes in each folder, so an entry placed
    // wrongly shows up in the sizes and offsets.
    for (int d = 0; d < 100; ++d) {
      const std::string sub = many + "/d" + std::to_string(d);
      mkdir(sub.c_str(), 0755);
      for (int f = 0; f < 100; ++f)
        torrent_write_file(sub + "/f" + std::to_string(f) + ".bin", 1 + f);
    }
    for (const std::string &target : {single, nested, many}) {
      const std::string torrent = base + ".torrent";
      // The three targets share one output name; removing it first means a torrent left by the
      // previous target cannot be taken for this one.
      std::remove(torrent.c_str());
      ASSERT_EQ(system(g.command(target, torrent).c_str()), 0) << g.name << " " << target;
      const Reference ref = inspect(torrent);
      // Without this, a reader that printed nothing would show up only as confusing mismatches
      // further on.
      ASSERT_FALSE(ref.files.empty()) << g.name << " " << target;
      tp_seed_info *info = nullptr;
      ASSERT_EQ(wz_tp_get_seed_info(torrent.c_str(), WZ_TP_MODE_UTF8, &info), 0)
          << g.name << " " << target;
      expect_matches(info, ref, std::string(g.name) + " " + target);
      wz_tp_release_seed_info(info);
    }
  }
}

// GBK 中文 = D6D0 CEC4, Big5 = A4A4 A4E5, UTF-8 = E4B8AD E69687.
const std::string kGbk = "\xD6\xD0\xCE\xC4";
const std::string kBig5 = "\xA4\xA4\xA4\xE5";
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

// The rows that use this count on plain strings being written in _codec, while a ('utf-8', text)
// pair stays UTF-8 whatever the codec is. That is how one torrent can hold GBK names beside UTF-8
// twins.
std::string charset_spec(const char *codec, const char *encoding, bool with_utf8) {
  // An empty encoding leaves the key out.
  std::string layout =
      std::string("{'_codec': '") + codec + "', " +
      (encoding[0] != '\0' ? std::string("'encoding': '") + encoding + "', " : "") +
      "'announce': 'http://127.0.0.1:1/a', 'info': {'name': '中文', "
      "'piece length': 16384, 'pieces': b'" +
      std::string(20, 'x') + "', 'files': [{'length': 6000, 'path': ['中文', '中文.mp4']";
  // The order of these appends follows the nesting: path.utf-8 belongs in the file dictionary,
  // which the next line closes together with the list, and name.utf-8 then lands in info.
  if (with_utf8) layout += ", 'path.utf-8': [('utf-8', '中文'), ('utf-8', '中文.mp4')]";
  layout += "}]";
  if (with_utf8) layout += ", 'name.utf-8': ('utf-8', '中文')";
  return layout + "}}";
}

TEST(TorrentParser, CharacterSetsByNameMode) {
  qvtest::TempDir dir;
  struct Row {
    const char *codec;
    const char *encoding;
    // Adds the UTF-8 twins of the title and the path.
    bool with_utf8;
    // As the rows show, 0 keeps the torrent's own bytes, 1 gives GBK, 2 UTF-8 and 3 Big5, 4
    // accepts nothing but the UTF-8 twin, and 5 stands for the default mode.
    uint32_t mode;
    int32_t code;
    std::string title;
    // The character set the torrent was found to use, not the one the names were converted to:
    // Big5 with twins in mode 1 gives a GBK title but still reports 2. It is not compared in rows
    // that expect an error.
    uint32_t charset;
  } rows[] = {
      {"gbk", "GBK", false, 0, 0, kGbk, 0},
      {"gbk", "GBK", false, 1, 0, kGbk, 0},
      {"gbk", "GBK", false, 2, 0, kUtf8, 0},
      {"gbk", "GBK", false, 3, WZ_TP_ERR_GBK_TO_BIG5, "", 0},
      {"gbk", "GBK", false, 4, WZ_TP_ERR_NO_UTF8, "", 0},
      {"gbk", "GBK", false, 5, 0, kGbk, 0},  // the default mode, 1
      {"gbk", "GBK", true, 0, 0, kGbk, 0},
      {"gbk", "GBK", true, 1, 0, kGbk, 0},
      {"gbk", "GBK", true, 2, 0, kUtf8, 0},
      {"gbk", "GBK", true, 3, 0, kBig5, 0},  // from the UTF-8 twin
      {"gbk", "GBK", true, 4, 0, kUtf8, 0},
      {"big5", "Big5", false, 0, 0, kBig5, 2},
      {"big5", "Big5", false, 1, WZ_TP_ERR_BIG5_TO_GBK, "", 2},
      {"big5", "Big5", false, 2, 0, kUtf8, 2},
      {"big5", "Big5", false, 3, 0, kBig5, 2},
      {"big5", "Big5", false, 4, WZ_TP_ERR_NO_UTF8, "", 2},
      {"big5", "Big5", true, 1, 0, kGbk, 2},
      {"big5", "Big5", true, 4, 0, kUtf8, 2},
      {"utf-8", "UTF-8", false, 1, 0, kGbk, 1},
      {"utf-8", "utf8", false, 3, 0, kBig5, 1},
      // Without an encoding key: valid UTF-8 names are UTF-8, any other names GBK.
      {"utf-8", "", false, 2, 0, kUtf8, 1},
      {"utf-8", "", false, 1, 0, kGbk, 1},
      {"gbk", "", false, 2, 0, kUtf8, 0},
      {"gbk", "", false, 1, 0, kGbk, 0},
  };
  for (const Row &r : rows) {
    const std::string label =
        std::string(r.encoding) + (r.with_utf8 ? "+utf8" : "") + " mode " + std::to_string(r.mode);
    write_torrent(dir, "cs.torrent", charset_spec(r.codec, r.encoding, r.with_utf8));
    tp_seed_info *info = nullptr;
    ASSERT_EQ(wz_tp_get_seed_info(dir.file("cs.torrent").c_str(), r.mode, &info), r.code) << label;
    // A refused torrent gives no record, so there is nothing to compare or release.
    if (r.code != 0) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    EXPECT_EQ(std::string(info->_title_name, info->_title_name_len), r.title) << label;
    EXPECT_EQ(info->_encoding, r.charset) << label;
    ASSERT_EQ(info->_file_num, 1u);
    // The ".mp4" suffix is ASCII and has the same bytes in all three character sets, so only the
    // title part differs between rows.
    EXPECT_EQ(std::string(info->_file_info_array[0]._file_name), r.title + ".mp4") << label;
    // The title comes first, then each path element but the last, each followed by a slash; here
    // the title and the one folder have the same name.
    EXPECT_EQ(std::string(info->_file_info_array[0]._file_path), r.title + "/" + r.title + "/")
        << label;
    wz_tp_release_seed_info(info);
  }
  // The codepage integer stands in for a missing encoding; the default mode can change.
  write_torrent(dir, "cp.torrent",
                "{'_codec': 'big5', 'codepage': 950, 'info': {'name': '中文', 'piece length': 1, "
                "'length': 5}}");
  // The table has mode 1 refusing Big5 names without a twin, so the success of mode 5 below shows
  // that it follows the new default.
  ASSERT_EQ(wz_tp_set_default_switch_mode(2), 0);
  tp_seed_info *info = nullptr;
  ASSERT_EQ(wz_tp_get_seed_info(dir.file("cp.torrent").c_str(), 5, &info), 0);
  EXPECT_EQ(std::string(info->_title_name), kUtf8);
  EXPECT_EQ(info->_encoding, 2u);
  wz_tp_release_seed_info(info);
  // Mode 6 is past the last one and is refused both as a default and for a single parse.
  EXPECT_EQ(wz_tp_set_default_switch_mode(6), WZ_TP_ERR_BAD_MODE);
  EXPECT_EQ(wz_tp_get_seed_info(dir.file("cp.torrent").c_str(), 6, &info), WZ_TP_ERR_BAD_MODE);
  wz_init_tp_module();  // back to mode 1
}

TEST(TorrentParser, TrackersOffsetsAndPadding) {
  qvtest::TempDir dir;
  // The padding entry is 16384 - 100 = 16284 bytes, so it fills the first piece and the file after
  // it starts at 16384. The announce string ends in a semicolon, and its two addresses come again
  // in the list.
  write_torrent(dir, "t.torrent",
                "{'announce': 'http://127.0.0.1:1/a;http://127.0.0.2:1/b;', 'announce-list': "
                "[['http://127.0.0.1:1/a;http://127.0.0.2:1/b;', 'udp://127.0.0.3:1'], "
                "['http://127.0.0.4:1/d']], 'info': {'name': 'T', 'piece length': 16384, "
                "'pieces': b'01234567890123456789', 'files': ["
                "{'length': 100, 'path': ['a']}, "
                "{'length': 16284, 'path': ['.pad', '_____padding_file_0_'], 'attr': 'p'}, "
                "{'length': 50, 'path': ['sub', 'b']}]}}");
  wz_torrent_parser *parser = nullptr;
  ASSERT_EQ(wz_tp_create(&parser, 2, 0), 0);
  wz_torrent_file_info files[3] = {};
  // Tells the parser how many entries the array has; it has to be set before the parse and match
  // the array passed in.
  parser->_file_count = 3;
  strcpy(parser->_title, "T");  // the first pass's title, as wz_tp_get_seed_info passes it
  parser->_title_len = 1;
  ASSERT_EQ(wz_tp_parse_seed(parser, dir.file("t.torrent").c_str(), nullptr, files), 0);
  // A joined string is split at its semicolons, the empty piece after the last one is dropped, and
  // a repeated address keeps its first place.
  const std::vector<std::string> trackers = {"http://127.0.0.1:1/a", "http://127.0.0.2:1/b",
                                             "udp://127.0.0.3:1", "http://127.0.0.4:1/d"};
  EXPECT_EQ(parser->_trackers, trackers);
  // Built from pointer and length, since piece hashes are raw bytes that may contain zeros.
  EXPECT_EQ(std::string(parser->_piece_hashes, parser->_piece_hashes_len), "01234567890123456789");
  EXPECT_EQ(parser->_piece_length, 16384u);
  // The padding file counts as an entry like the others, so file indexes match the torrent's own
  // list.
  EXPECT_EQ(parser->_files_made, 3u);
  EXPECT_EQ(files[0]._file_offset, 0u);
  EXPECT_EQ(files[1]._file_offset, 100u);
  EXPECT_EQ(files[2]._file_offset, 16384u);
  // 100 + 16284 + 50 = 16434, padding included.
  EXPECT_EQ(parser->_total_size, 16434u);
  EXPECT_STREQ(files[1]._file_name, "_____padding_file_0_");
  EXPECT_STREQ(files[2]._file_path, "T/sub/");
  // Fewer entries than file dictionaries: the next one is malformed, never written.
  wz_torrent_file_info two[2] = {};
  // The same parser is used again with one slot fewer than the torrent has files.
  parser->_file_count = 2;
  EXPECT_EQ(wz_tp_parse_seed(parser, dir.file("t.torrent").c_str(), nullptr, two),
            WZ_TP_ERR_MALFORMED);
  // Both arrays decay to pointers in this list and lose their sizes, so the inner loop picks its
  // bound by comparing the pointer. The strings belong to the caller's arrays and are freed here,
  // apart from the parser.
  for (auto *set : {files, two}) {
    for (int i = 0; i < (set == files ? 3 : 2); ++i) {
      qv_free(set[i]._file_name);
      qv_free(set[i]._file_path);
    }
  }
  wz_tp_destroy(parser);

  // One semicolon-free announce is one tracker; a multi-file torrent of one file keeps it.
  write_torrent(dir, "one.torrent",
                "{'announce': 'http://127.0.0.1:1/x', 'info': {'name': 'T', 'piece length': 1, "
                "'files': [{'length': 7, 'path': ['only.bin']}]}}");
  ASSERT_EQ(wz_tp_create(&parser, 2, 0), 0);
  wz_torrent_file_info one[1] = {};
  parser->_file_count = 1;
  ASSERT_EQ(wz_tp_parse_seed(parser, dir.file("one.torrent").c_str(), nullptr, one), 0);
  EXPECT_EQ(parser->_trackers, std::vector<std::string>{"http://127.0.0.1:1/x"});
  qv_free(one[0]._file_name);
  qv_free(one[0]._file_path);
  wz_tp_destroy(parser);
  // The same torrent through the public call, which needs no count or title from the caller.
  tp_seed_info *info = nullptr;
  ASSERT_EQ(wz_tp_get_seed_info(dir.file("one.torrent").c_str(), 2, &info), 0);
  ASSERT_EQ(info->_file_num, 1u);
  EXPECT_STREQ(info->_file_info_array[0]._file_name, "only.bin");
  // The title stays as folder although there is only one file, because the torrent has a files
  // list; a torrent with a plain length has an empty folder instead.
  EXPECT_STREQ(info->_file_info_array[0]._file_path, "T/");
  wz_tp_release_seed_info(info);
}

TEST(TorrentParser, HostileSeedFiles) {
  qvtest::TempDir dir;
  // Left open inside the files list: the entries are added next, and "]}}" closes the list, info
  // and the root.
  const std::string good = "{'info': {'name': 'Good', 'piece length': 16384, 'pieces': b'" +
                           std::string(400, 'p') + "', 'files': [";
  std::string files;
  for (int i = 0; i < 60; ++i) {
    files += "{'length': " + std::to_string(1000 + i) + ", 'path': ['dir', 'file" +
             std::to_string(i) + ".bin']}, ";
  }
  write_torrent(dir, "good.torrent", good + files + "]}}");
  std::ifstream in(dir.file("good.torrent"), std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure the cutting loop below has at least the cuts at 1,000 and 2,000 bytes.
  ASSERT_GT(bytes.size(), 2000u);

  // Several rows sit at a limit. 4294967296 would wrap to 0 in 32 bits, and 18446744073709551615
  // plus the second file's 1 wraps to 0 in 64 bits. Two folders of 300 bytes fit singly, but "T/"
  // and both with their slashes make 604, past 512. An element that is just ".." is refused, while
  // a slash inside an element becomes "_", so "../x/passwd" ends as the single name ".._x_passwd".
  struct Row {
    std::string label;
    // The first byte is enough to tell the two forms apart, since a bencoded dictionary starts
    // with "d" and never with "{".
    std::string data;  // raw bytes, or a layout for the writer when it starts with "{"
    int32_t code;
    const char *title = nullptr;       // expected title on success
    const char *first_path = nullptr;  // expected first file's folder on success
    const char *first_name = nullptr;
  } rows[] = {
      {"string of 4 GiB - 1", "d4:infod4:name4294967295:abce", WZ_TP_ERR_MALFORMED},
      {"string of 4 GiB", "d4:infod4:name4294967296:abce", WZ_TP_ERR_MALFORMED},
      {"nested 100,000 deep", std::string(100000, 'l') + std::string(100000, 'e'),
       WZ_TP_ERR_MALFORMED},
      {"nested 65 deep", std::string(65, 'l') + std::string(65, 'e'), WZ_TP_ERR_MALFORMED},
      {"no info", "d8:announce3:abce", WZ_TP_ERR_MALFORMED},
      {"info not a dictionary", "d4:infoi1ee", WZ_TP_ERR_MALFORMED},
      {"not a dictionary", "i5e", WZ_TP_ERR_MALFORMED},
      {"negative integer", "d4:infod6:lengthi-1e4:name1:a12:piece lengthi1eee",
       WZ_TP_ERR_MALFORMED},
      {"key not a string", "di1ei2ee", WZ_TP_ERR_MALFORMED},
      {"empty", "", WZ_TP_ERR_MALFORMED},
      {"garbage", "x", WZ_TP_ERR_MALFORMED},
      {"no piece length", "{'info': {'name': 'a', 'length': 1}}", WZ_TP_ERR_MALFORMED},
      {"dot-dot in path",
       "{'info': {'name': 'T', 'piece length': 1, 'files': [{'length': 1, 'path': ['..', 'x']}]}}",
       WZ_TP_ERR_MALFORMED},
      {"dot-dot file name",
       "{'info': {'name': 'T', 'piece length': 1, 'files': [{'length': 1, 'path': ['..']}]}}",
       WZ_TP_ERR_MALFORMED},
      {"empty path",
       "{'info': {'name': 'T', 'piece length': 1, 'files': [{'length': 1, 'path': []}]}}",
       WZ_TP_ERR_MALFORMED},
      {"slashes in path elements",
       "{'info': {'name': 'T', 'piece length': 1, 'files': [{'length': 1, 'path': ['/etc', "
       "'../x/passwd']}]}}",
       0, "T", "T/_etc/", ".._x_passwd"},
      {"title empty", "{'info': {'name': '', 'piece length': 1, 'length': 1}}",
       WZ_TP_ERR_MALFORMED},
      {"title dot-dot", "{'info': {'name': '..', 'piece length': 1, 'length': 1}}",
       WZ_TP_ERR_MALFORMED},
      {"title with a slash", "{'info': {'name': '../etc', 'piece length': 1, 'length': 1}}", 0,
       ".._etc", "", ".._etc"},
      {"folders over 512 bytes",
       "{'info': {'name': 'T', 'piece length': 1, 'files': [{'length': 1, 'path': ['" +
           std::string(300, 'a') + "', '" + std::string(300, 'b') + "', 'c']}]}}",
       QV_ERR_BUFFER_NOT_ENOUGH},
      {"sizes overflowing",
       "{'info': {'name': 'T', 'piece length': 1, 'files': [{'length': 18446744073709551615, "
       "'path': ['a']}, {'length': 1, 'path': ['b']}]}}",
       WZ_TP_ERR_MALFORMED},
  };
  for (const Row &r : rows) {
    const std::string path = dir.file("hostile.torrent");
    // The empty row has no first byte to look at; it goes to the other branch and makes a file of
    // zero length.
    if (!r.data.empty() && r.data[0] == '{') {
      write_torrent(dir, "hostile.torrent", r.data);
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << r.data;
    }
    tp_seed_info *info = nullptr;
    ASSERT_EQ(wz_tp_get_seed_info(path.c_str(), 2, &info), r.code) << r.label;
    if (r.code != 0) {
      // The pointer has to stay null after an error, so a caller can tell that there is nothing to
      // release.
      EXPECT_EQ(info, nullptr) << r.label;
      continue;
    }
    EXPECT_STREQ(info->_title_name, r.title) << r.label;
    ASSERT_GE(info->_file_num, 1u);
    EXPECT_STREQ(info->_file_info_array[0]._file_path, r.first_path) << r.label;
    EXPECT_STREQ(info->_file_info_array[0]._file_name, r.first_name) << r.label;
    wz_tp_release_seed_info(info);
  }

  // Every cut of a good torrent at each 1,000th byte is malformed, never a partial record.
  for (size_t cut = 1000; cut < bytes.size(); cut += 1000) {
    std::ofstream(dir.file("cut.torrent"), std::ios::binary | std::ios::trunc)
        << bytes.substr(0, cut);
    tp_seed_info *info = nullptr;
    EXPECT_EQ(wz_tp_get_seed_info(dir.file("cut.torrent").c_str(), 2, &info), WZ_TP_ERR_MALFORMED)
        << cut;
    EXPECT_EQ(info, nullptr);
  }
  tp_seed_info *info = nullptr;
  // A file that cannot be found has its own code, distinct from a malformed one.
  EXPECT_EQ(wz_tp_get_seed_info(dir.file("absent.torrent").c_str(), 2, &info), WZ_TP_ERR_NO_FILE);
  // The uncut file parses to its 60 entries, so the failures above come from the cuts and not from
  // the torrent.
  ASSERT_EQ(wz_tp_get_seed_info(dir.file("good.torrent").c_str(), 2, &info), 0);
  EXPECT_EQ(info->_file_num, 60u);
  wz_tp_release_seed_info(info);
}

TEST(TorrentParser, LongTitlesAreCutAtACharacter) {
  qvtest::TempDir dir;
  std::string title;
  for (int i = 0; i < 200; ++i) title += "中";  // 600 bytes of UTF-8
  write_torrent(
      dir, "long.torrent",
      "{'encoding': 'UTF-8', 'info': {'name': '" + title + "', 'piece length': 1, 'length': 1}}");
  tp_seed_info *info = nullptr;
  ASSERT_EQ(wz_tp_get_seed_info(dir.file("long.torrent").c_str(), 2, &info), 0);
  EXPECT_EQ(info->_title_name_len, 501u);  // 167 characters; a 168th would pass 503 bytes
  EXPECT_EQ(std::string(info->_title_name), title.substr(0, 501));
  wz_tp_release_seed_info(info);
  // The arguments are text, length, limit and character set. Three bytes would split the second
  // GBK character, so the cut falls back to 2; in the next line a limit of 2 lands inside the
  // character after "a" and gives 1. Both bytes of such a character can have the high bit set, so
  // the byte at the limit alone does not tell where a character starts.
  EXPECT_EQ(wz_tp_cut_at_char("\xD6\xD0\xCE\xC4", 4, 3, WZ_TP_CHARSET_GBK), 2u);
  EXPECT_EQ(wz_tp_cut_at_char("a\xD6\xD0", 3, 2, WZ_TP_CHARSET_BIG5), 1u);
}

TEST(Bencode, ReadsThroughASmallWindowAndWritesBack) {
  const std::string data =
      "d8:announce9:http://x/4:infod5:filesld6:lengthi5e4:pathl1:aeee4:name4:test12:piece "
      "lengthi16384e6:pieces20:01234567890123456789ee";
  // Read from a file through the smallest window: the info hash and the values come out whole.
  qvtest::TempDir dir;
  std::ofstream(dir.file("w.torrent"), std::ios::binary) << data;
  uint8_t window[WZ_BC_MIN_WINDOW];
  BC_PARSER *reader = nullptr;
  ASSERT_EQ(wz_bc_parser_create(window, sizeof window, 0, &reader), 0);
  // The file and the SHA-1 state are both set up before the parse; the info hash is asked for
  // after it.
  ASSERT_EQ(wz_bc_parser_init_file_para(reader, dir.file("w.torrent").c_str()), 0);
  ASSERT_EQ(wz_bc_parser_init_sha1_para(reader), 0);
  BC_VALUE *root = nullptr;
  ASSERT_EQ(wz_bc_parser_str(reader, &root), 0);
  uint8_t hash[20];
  ASSERT_EQ(wz_bc_parser_get_info_hash(reader, hash), 0);
  // The hash covers the value of info alone: it starts after the six bytes of "4:info" and leaves
  // out the last byte, the "e" that closes the root.
  const std::string info_bytes =
      data.substr(data.find("4:info") + 6, data.size() - 1 - (data.find("4:info") + 6));
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, info_bytes.data(), static_cast<uint32_t>(info_bytes.size()));
  uint8_t expected[20];
  sha1_finish(&ctx, expected);
  EXPECT_EQ(torrent_hex(hash, 20), torrent_hex(expected, 20));
  // Only the file's own length key counts; "piece length" does not.
  EXPECT_EQ(reader->_length_count, 1u);
  char out[512];
  uint32_t used = 0;
  ASSERT_EQ(wz_bc_value_write(root, out, sizeof out, &used), 0);
  // Writing the tree back has to give the same bytes, so key order and raw strings must survive
  // the parse.
  EXPECT_EQ(std::string(out, used), data);
  // Twenty bytes cannot hold the text, and the writer has to report that instead of succeeding
  // with a part.
  EXPECT_EQ(wz_bc_value_write(root, out, 20, &used), QV_ERR_BUFFER_NOT_ENOUGH);
  BC_VALUE *value = nullptr;
  // A missing key is not an error: the call succeeds and sets the value to null, so callers have
  // to check the value as well as the code. A null dictionary is an error.
  EXPECT_EQ(wz_bc_dict_get_value(root, "missing", &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(wz_bc_dict_get_value(nullptr, "info", &value), QV_ERR_INVALID_ARGUMENT);
  // The value tree and the parser are released separately, each by its own call.
  wz_bc_value_free(root);
  wz_bc_parser_destory(reader);

  // One byte under the smallest window has to be refused.
  uint8_t small[WZ_BC_MIN_WINDOW - 1];
  EXPECT_EQ(wz_bc_parser_create(small, sizeof small, 0, &reader), WZ_TP_ERR_WINDOW);
  // Duplicate keys: the first pair stays.
  char dup[16] = "d1:ai1e1:ai2ee";
  // The text is already in the buffer, so no file is set: 16 is the buffer's size and 14 the bytes
  // in use, without the terminating zeros.
  ASSERT_EQ(wz_bc_parser_create(reinterpret_cast<uint8_t *>(dup), 16, 14, &reader), 0);
  ASSERT_EQ(wz_bc_parser_str(reader, &root), 0);
  ASSERT_EQ(wz_bc_dict_get_value(root, "a", &value), 0);
  // The cast relies on the value being an integer, which the text above guarantees; 1 is the first
  // pair's value and 2 the duplicate's.
  EXPECT_EQ(static_cast<BC_INT_VALUE *>(value)->_value, 1u);
  wz_bc_value_free(root);
  wz_bc_parser_destory(reader);
}

}  // namespace
