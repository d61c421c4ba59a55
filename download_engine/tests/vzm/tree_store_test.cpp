// The tree store: file sizes and records as the Python reader sees them, ids, children, data and
// names, searches, moves, deletion, the conversion of a version-1 file written by Python, the
// repair of sibling chains at load, and damaged files kept as ".old".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "interface/qv_file.h"
#include "store_test_util.h"
#include "temp_dir.h"
#include "vzm/tree_manager/tree_manager.h"

using namespace vzmtest;

namespace {

// Each test gets a fresh fixture, and with it its own empty folder. The helpers wrap the trm_
// calls so a test reads as steps and expected values. Disk state is checked through q(), memory
// state through children(), data() and name().
class TreeStoreTest : public ::testing::Test {
 protected:
  // The module is initialised before the folder is set. From then on a bare name such as "t.dat"
  // means the file of that name in the temporary folder, which is why file() and open() can be
  // used side by side for the same file.
  void SetUp() override {
    init_tree_manager_module();
    trm_set_system_folder(dir.path().c_str());
  }
  void TearDown() override { uninit_tree_manager_module(); }
  std::string file(const char *name = "t.dat") { return dir.file(name); }
  // Lets the Python reader evaluate an expression over the file, with s as the parsed store. It
  // reads the disk and not the open tree, so it also shows what has been written while the tree is
  // still open. Expected values are Python's printed form, hence "True" and the spacing after
  // commas.
  std::string q(const std::string &expr, const char *name = "t.dat") {
    return py({"tree", file(name), expr});
  }
  // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
  // result. If the open fails, the failure is recorded and the test goes on with id 0.
  uint32_t open(const char *name = "t.dat") {
    uint32_t id = 0;
    EXPECT_EQ(trm_open_tree_impl(name, 1, &id), 0);
    return id;
  }
  uint32_t create(uint32_t tree, uint32_t parent, const std::string &name,
                  const std::string &data) {
    uint32_t id = 0;
    EXPECT_EQ(trm_create_node_impl(tree, parent, name.data(), static_cast<uint32_t>(name.size()),
                                   data.data(), static_cast<uint32_t>(data.size()), &id),
              0);
    return id;
  }
  // count goes in as the capacity of ids and comes back as the number of children, in sibling
  // order. The longest list read through this helper has five ids.
  std::vector<uint32_t> children(uint32_t tree, uint32_t node) {
    uint32_t ids[64];
    uint32_t count = 64;
    EXPECT_EQ(trm_get_children_impl(tree, node, ids, &count), 0);
    return std::vector<uint32_t>(ids, ids + count);
  }
  // A failed read returns the code in angle brackets in place of the data, so a failing comparison
  // shows the error itself.
  std::string data(uint32_t tree, uint32_t node) {
    char buffer[4096];
    uint32_t length = sizeof buffer;
    int32_t ret = trm_get_data_impl(tree, node, buffer, &length);
    return ret == 0 ? std::string(buffer, length) : "<" + std::to_string(ret) + ">";
  }
  std::string name(uint32_t tree, uint32_t node) {
    // The longest name a node accepts is 511 bytes, so 512 leaves room for the final NUL. The call
    // takes no length, so the text has to end by itself.
    char buffer[512];
    return trm_get_name_impl(tree, node, buffer) == 0 ? buffer : "<none>";
  }
  qvtest::TempDir dir;
};

TEST_F(TreeStoreTest, NewFileThenRootThenNodesAsPythonReadsThem) {
  // A hand-filled tree, just enough for the file creation to be tested alone. Opening the tree
  // afterwards would already add the root record.
  tree probe{};
  probe._fd = -1;
  probe._open_mode = 1;
  snprintf(probe._path, sizeof probe._path, "%s", file("new.dat").c_str());
  ASSERT_EQ(trm_create_tree_file(&probe), 0);
  // 77 bytes are the 76 before the first record and one more. The counter holds the last id given:
  // 1 now, 3 once nodes 2 and 3 exist.
  EXPECT_EQ(q("(s['size'], s['version'], s['counter'], s['reserved_zero'])", "new.dat"),
            "(77, 2, 1, True)");
  uint32_t t = open();
  // A record takes 8 bytes more than its stated length: 76 + 8 + 84 = 168. The root therefore
  // starts on the last byte of the empty file, and the next record starts at 168.
  EXPECT_EQ(q("(s['size'], [(r['offset'], r['info']['root'], r['length']) for r in s['records']])"),
            "(168, [(76, 1, 84)])");
  uint32_t a = create(t, t, "a", "xyz");
  uint32_t b = create(t, t, "bee", "");
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 3u);
  // The length is 84 plus name plus data: "a" with "xyz" gives 84 + 1 + 3 = 88, "bee" without data
  // gives 84 + 3 = 87.
  EXPECT_EQ(q("[(r['info']['id'], r['length'], r['data_hash_ok'], r['name_hash_ok']) "
              "for r in s['records'] if r['inuse'] and not r['info']['root']]"),
            "[(2, 88, True, True), (3, 87, True, True)]");
  EXPECT_EQ(q("s['counter']"), "3");
  // The root's record carries its children, written before the creation returned.
  EXPECT_EQ(q("[(r['info']['first'], r['info']['last'], r['info']['children']) for r in "
              "s['records'] if r['inuse'] and r['info']['root']]"),
            "[(2, 3, 2)]");
  EXPECT_EQ(name(t, t), file());
  EXPECT_EQ(name(t, a), "a");
  // Reopened in a later run under another tree id: same nodes, under the root.
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  uint32_t again = open();
  // The new run gives the tree another id, so a parent id stored under the old one must be mapped
  // to the current root. The parent check at the end of the test depends on that.
  EXPECT_NE(again, t);
  EXPECT_EQ(children(again, again), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(data(again, 2), "xyz");
  EXPECT_EQ(name(again, 3), "bee");
  uint32_t parent = 0;
  EXPECT_EQ(trm_get_parent_impl(again, 2, &parent), 0);
  EXPECT_EQ(parent, again);
}

// A file of one record: written whole when missing (as a new tree with one node would leave it),
// changed in place when it exists, and through the open tree when one holds it.
TEST_F(TreeStoreTest, OneRecordFileWrittenWholeThenInPlaceThenThroughTheOpenTree) {
  ASSERT_EQ(trm_set_first_data_impl("one.dat", "abc", 3), 0);
  EXPECT_FALSE(qv_file_exist(file("one.dat.tmp").c_str()));
  // Root and node together: 168 for everything up to the end of the root, then 8 + 84 + 3 for a
  // nameless node with three bytes, which makes 263.
  EXPECT_EQ(q("(s['size'], s['version'], s['counter'], s['reserved_zero'])", "one.dat"),
            "(263, 2, 2, True)");
  // Tree ids lie above 0x80000000 and node ids count up from 2. A parent above that bound
  // therefore means the node hangs directly under the root.
  EXPECT_EQ(q("[(r['offset'], r['info']['id'] if not r['info']['root'] else 'root', "
              "r['info']['parent'] > 0x80000000, r['info']['first'], r['info']['last'], "
              "r['info']['children'], r['length'], r['data'], r['data_hash_ok']) "
              "for r in s['records'] if r['inuse']]",
              "one.dat"),
            "[(76, 'root', False, 2, 2, 1, 84, '', True), "
            "(168, 2, True, 0, 0, 0, 87, '616263', True)]");
  uint32_t t = open("one.dat");
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{2}));
  EXPECT_EQ(data(t, 2), "abc");
  uint32_t parent = 0;
  EXPECT_EQ(trm_get_parent_impl(t, 2, &parent), 0);
  EXPECT_EQ(parent, t);
  tree *tr = trm_find_tree(t);
  ASSERT_NE(tr, nullptr);
  // Compares the file with the node count held in memory, so a whole-file write that left out a
  // node or kept one too many would fail here.
  EXPECT_EQ(trm_check_node_file(tr, static_cast<uint32_t>(tr->_nodes.size())), 0);
  // The next node of this file gets id 3.
  EXPECT_EQ(create(t, t, "", "x"), 3u);
  // Removes the extra node so that the file has a single record again before the next write.
  ASSERT_EQ(trm_delete_node_impl(t, 3), 0);
  ASSERT_EQ(trm_close_tree_by_id(t), 0);

  ASSERT_EQ(trm_set_first_data_impl("one.dat", "xyz", 3), 0);  // closed, existing: in place
  t = open("one.dat");
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{2}));
  EXPECT_EQ(data(t, 2), "xyz");
  // Given by full path while the tree was opened by bare name: both must lead to the same open
  // tree. The 15 bytes replace 3, so this also covers a change of length.
  ASSERT_EQ(trm_set_first_data_impl(file("one.dat").c_str(), "a longer record", 15), 0);
  EXPECT_NE(trm_find_tree(t), nullptr);  // the holder's tree stays open
  EXPECT_EQ(data(t, 2), "a longer record");
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  t = open("one.dat");
  // Read after a close and a new open, so the value comes from the file and not from the memory of
  // the tree that was changed.
  EXPECT_EQ(data(t, 2), "a longer record");
  ASSERT_EQ(trm_close_tree_by_id(t), 0);

  // A tree file without records gets its first one.
  t = open("empty.dat");
  // Opening and closing at once leaves a file with a root and no nodes.
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  ASSERT_EQ(trm_set_first_data_impl("empty.dat", "r", 1), 0);
  t = open("empty.dat");
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{2}));
  EXPECT_EQ(data(t, 2), "r");
  EXPECT_EQ(trm_set_first_data_impl("one.dat", "", 0), TRM_ERR_BAD_ARGUMENT);
}

// New one-record files written in batches (their flushes run side by side on threads kept
// between batches): every file whole with its own record and no temporary file left, batch
// after batch, and also in a child forked once those threads exist (they stay in the parent).
TEST_F(TreeStoreTest, NewRecordFilesOfManyBatchesAreWholeAlsoInAForkedChild) {
  // Every entry gets its own root id and starts with result -1, so a file the writer never reached
  // counts as failed. The writer fills in the results through the pointer.
  auto batch = [&](const std::string &prefix, int count) {
    std::vector<TRM_NEW_TREE_FILE> files;
    for (int i = 0; i < count; ++i) {
      std::string name = prefix + std::to_string(i) + ".dat";
      files.push_back({file(name.c_str()), TRM_ROOT_ID_BASE + 1 + uint32_t(i),
                       "record " + prefix + std::to_string(i), -1});
    }
    trm_write_new_tree_files(&files);
    return files;
  };
  // Counts the files that hold exactly their own record. It uses no gtest macros, because it also
  // runs in the forked child, where a recorded failure would not reach the parent.
  auto whole = [&](const std::string &prefix, int count) {
    int good = 0;
    for (int i = 0; i < count; ++i) {
      std::string name = prefix + std::to_string(i) + ".dat";
      if (qv_file_exist(file((name + ".tmp").c_str()).c_str())) continue;
      char buffer[64];
      uint32_t length = sizeof buffer;
      int32_t exists = 0;
      if (trm_get_first_data_impl(name.c_str(), buffer, &length, &exists) != 0 || exists != 1)
        continue;
      if (std::string(buffer, length) == "record " + prefix + std::to_string(i)) ++good;
    }
    return good;
  };
  // The first round starts the flush threads, and the later ones show that kept threads take up
  // new work.
  for (int round = 0; round < 3; ++round) {
    std::string prefix = "r" + std::to_string(round) + "_";
    for (const TRM_NEW_TREE_FILE &f : batch(prefix, 40)) EXPECT_EQ(f.result, 0) << f.path;
    EXPECT_EQ(whole(prefix, 40), 40) << "round " << round;
  }
  // The fork comes after the rounds on purpose: the child inherits the memory that describes the
  // threads, but none of the threads themselves.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<TRM_NEW_TREE_FILE> files = batch("child_", 20);
    int failed = 0;
    for (const TRM_NEW_TREE_FILE &f : files) failed += f.result != 0;
    trm_stop_flush_threads();
    // The exit status is the child's only report. _exit ends it without running the fixture's
    // teardown or the remaining tests a second time.
    _exit(failed == 0 && whole("child_", 20) == 20 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t ended = 0;
  // Polls without blocking, since a child waiting for threads it does not have would otherwise
  // hang the whole test run. After 120 seconds it is killed and reaped.
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child's batch never ended";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(whole("child_", 20), 20);
}

TEST_F(TreeStoreTest, OperationsAndTheirCodes) {
  uint32_t t = open();
  uint32_t same = open();
  EXPECT_EQ(same, t);
  // Paths compare exactly: another letter case is another file.
  uint32_t other = open("T.dat");
  EXPECT_NE(other, t);
  uint32_t a = create(t, t, "alpha", "1");
  uint32_t b = create(t, t, "beta", "22");
  uint32_t c = create(t, a, "gamma", "333");
  uint32_t ids[1];
  uint32_t count = 1;
  // The answer for a buffer that is too small still gives the size needed, here 2 children and
  // below 3 bytes of data, so a caller can ask again with enough room.
  EXPECT_EQ(trm_get_children_impl(t, t, ids, &count), TRM_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  count = 0;
  EXPECT_EQ(trm_get_children_impl(t, b, nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
  char small[1];
  uint32_t length = 1;
  EXPECT_EQ(trm_get_data_impl(t, c, small, &length), TRM_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 3u);
  // length only serves as the place for the new id here. Refused creations use up no id: the next
  // one that succeeds gets 5, after 2, 3 and 4 for a, b and c.
  EXPECT_EQ(trm_create_node_impl(t, 99, "x", 1, nullptr, 0, &length), TRM_ERR_PARENT_NOT_FOUND);
  EXPECT_EQ(trm_delete_node_impl(0x80000999u, a), TRM_ERR_NO_TREE);
  std::string long_name(512, 'n');
  EXPECT_EQ(trm_create_node_impl(t, t, long_name.data(), 512, nullptr, 0, &length),
            TRM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(trm_create_node_impl(t, t, long_name.data(), 511, nullptr, 0, &length), 0);
  // c is a child of a, so this move would make a its own descendant and cut both off from the
  // root.
  EXPECT_EQ(trm_set_parent_impl(t, a, c), TRM_ERR_PARENT_NOT_FOUND);
  uint32_t found = 0;
  // "*x" finds "beta", which has no x, so what follows the star does not count. The data "22"
  // picks the node. In the next search "?" accepts the two-byte "22", so it is not compared as a
  // plain character.
  EXPECT_EQ(trm_find_first_node_impl(t, t, "*x", 2, "22", 2, &found), 0);
  EXPECT_EQ(found, b);
  EXPECT_EQ(trm_find_first_node_impl(t, t, "beta*", 5, "?", 1, &found), 0);
  EXPECT_EQ(found, b);
  EXPECT_EQ(trm_find_first_node_impl(t, a, "gamma", 5, nullptr, 0, &found), 0);
  EXPECT_EQ(found, c);
  // Same-length data in place; another length moves the record.
  ASSERT_EQ(trm_set_data_impl(t, b, "XY", 2), 0);
  EXPECT_EQ(q("[r['inuse'] for r in s['records']]"), "[1, 1, 1, 1, 1]");
  ASSERT_EQ(trm_set_data_impl(t, b, "longer", 6), 0);
  // The old record of b stays in the file, marked as free, and the new one comes after it. Readers
  // must therefore look at the in-use mark before trusting an id.
  EXPECT_EQ(q("[r['inuse'] for r in s['records'] if r.get('info', {}).get('id') == 3]"), "[0, 1]");
  // Five steps up from the second place: the move stops at the front and is no error.
  ASSERT_EQ(trm_move_up_impl(t, b, 5), 0);
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{b, a, 5}));
  ASSERT_EQ(trm_move_down_impl(t, b, 1), 0);
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{a, b, 5}));
  ASSERT_EQ(trm_set_parent_impl(t, c, b), 0);
  EXPECT_EQ(children(t, b), (std::vector<uint32_t>{c}));
  // c was moved under b just before, so it goes too. Of the five live records the root, a and node
  // 5 remain.
  ASSERT_EQ(trm_delete_node_impl(t, b), 0);
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{a, 5}));
  EXPECT_EQ(q("sum(1 for r in s['records'] if r['inuse'])"), "3");
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  t = open();
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{a, 5}));
  EXPECT_EQ(data(t, a), "1");
  EXPECT_EQ(trm_tree_exist_impl("t.dat"), 1);
  // Destroying works on an open tree: the file goes and the tree id stops being valid.
  EXPECT_EQ(trm_destroy_tree_impl("t.dat"), 0);
  EXPECT_EQ(trm_tree_exist_impl("t.dat"), 0);
  EXPECT_EQ(trm_find_tree(t), nullptr);
}

TEST_F(TreeStoreTest, VersionOneFileConvertsWithTheHashesPythonComputes) {
  // The free record with id 9 sits between the two live nodes, so the conversion has to step over
  // it without taking it for a child. Data and names are given in hex.
  std::string layout = R"({"counter": 3, "nodes": [
    {"id": 1, "parent": 0, "prev": 0, "next": 0, "first": 2, "last": 3, "children": 2},
    {"id": 2, "parent": 1, "prev": 0, "next": 3, "first": 0, "last": 0, "children": 0,
     "data": "0a0b0c", "name": "6b696431"},
    {"inuse": 0, "id": 9, "parent": 1, "prev": 0, "next": 0, "first": 0, "last": 0,
     "children": 0, "data": "ff"},
    {"id": 3, "parent": 1, "prev": 2, "next": 0, "first": 0, "last": 0, "children": 0,
     "name": "6b696432"}]})";
  std::string hashes = py({"write-tree-v1", file()}, layout);
  uint32_t t = open();
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(data(t, 2), "\x0a\x0b\x0c");
  EXPECT_EQ(name(t, 3), "kid2");
  EXPECT_EQ(q("(s['version'], s['counter'])"), "(2, 3)");
  // Parent 1, the root's id in version 1, becomes 2147483649, which is 0x80000001, an id in the
  // range of tree ids.
  EXPECT_EQ(q("[(r['info']['id'], r['info']['parent'], r['data_hash_ok'], r['name_hash_ok']) for "
              "r in s['records'] if r['inuse'] and not r['info']['root']]"),
            "[(2, 2147483649, True, True), (3, 2147483649, True, True)]");
  std::string want2 = py({"hash", "0a0b0c"});
  EXPECT_NE(hashes.find("\"data_hash\": " + want2), std::string::npos);
}

// A node's parent id holds: chains that disagree are rebuilt, orphans dropped.
TEST_F(TreeStoreTest, LoadRepairsSiblingChainsAndDropsOrphans) {
  uint32_t t = open();
  uint32_t a = create(t, t, "a", "");
  uint32_t b = create(t, t, "b", "");
  uint32_t c = create(t, a, "c", "");

  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  // What a crash after the new node's append and before its neighbours' rewrite leaves: the
  // root's record and b's record know nothing of d.
  std::string before = read_file(file());
  t = open();
  uint32_t d = create(t, t, "d", "");
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  std::string after = read_file(file());
  // New nodes are appended, while the root and b are rewritten in place at the same length. The
  // old bytes up to before.size() plus the new tail thus give d's record with its neighbours
  // unchanged. The header is old as well: its counter says 4 although d has id 5.
  std::string mixed = before + after.substr(before.size());
  write_file(file(), mixed);
  t = open();
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{a, b, d}));
  // An orphan: c's parent record freed (as a subtree deletion does first).
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  std::string bytes = read_file(file());
  std::string offset =
      q("[r['offset'] for r in s['records'] if r['inuse'] and "
        "r['info']['id'] == 2][0]");
  // The first byte of a record is its in-use mark. Clearing it frees a, the node with id 2, while
  // c still names it as parent.
  bytes[std::stoul(offset)] = 0;
  write_file(file(), bytes);
  t = open();
  EXPECT_EQ(children(t, t), (std::vector<uint32_t>{b, d}));
  tree *tr = trm_find_tree(t);
  EXPECT_EQ(tr->_nodes.count(c), 0u);
  EXPECT_EQ(trm_check_node_file(tr, static_cast<uint32_t>(tr->_nodes.size())), 0);
}

TEST_F(TreeStoreTest, DamagedFilesAreKeptAsOld) {
  // Each case damages a file with two nodes. with_bak adds a backup taken when there was only one,
  // so the number of children after loading tells where the tree came from: 1 from the backup, 0
  // from a new empty tree.
  struct Case {
    const char *what;
    void (*damage)(std::string *);
    bool with_bak;
    size_t want_children;
  } cases[] = {
      {"short header", [](std::string *f) { f->resize(5); }, false, 0},
      {"version 0", [](std::string *f) { (*f)[2] = 0; }, true, 1},
      {"bad in-use mark", [](std::string *f) { (*f)[76 + 96 + 92 + 0] = 9; }, true, 1},
      {"last record cut", [](std::string *f) { f->resize(f->size() - 3); }, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Closes whatever the previous case left open. No new initialisation follows, so the test
    // relies on the system folder staying set, and TearDown runs the same call once more.
    uninit_tree_manager_module();
    for (const char *s : {"", ".bak", ".old"}) qv_delete_file((file() + s).c_str());
    uint32_t t = open();
    create(t, t, "one", "1");
    ASSERT_EQ(trm_close_tree_by_id(t), 0);
    // Must stand between the two creations, so that the backup knows "one" but not "two".
    if (c.with_bak) write_file(file() + ".bak", read_file(file()));
    t = open();
    create(t, t, "two", "2");
    ASSERT_EQ(trm_close_tree_by_id(t), 0);
    std::string damaged = read_file(file());
    c.damage(&damaged);
    write_file(file(), damaged);
    t = open();
    EXPECT_EQ(children(t, t).size(), c.want_children);
    // A cut last record is handled without setting the file aside: the records before it are good,
    // so "one" stays and only "two" is lost. The other cases keep the damaged file byte for byte.
    bool recovered = std::string(c.what) != "last record cut";
    EXPECT_EQ(qv_file_exist((file() + ".old").c_str()) != 0, recovered);
    if (recovered) {
      EXPECT_EQ(read_file(file() + ".old"), damaged);
    }
    ASSERT_EQ(trm_close_tree_by_id(t), 0);
  }
}

TEST_F(TreeStoreTest, CompactionAfterFiftyFreedRecords) {
  uint32_t t = open();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(create(t, t, "n" + std::to_string(i), "d"));
  // Deletes the oldest 55 of 60, so the survivors lie at the end of the file and have to move when
  // it is compacted.
  for (int i = 0; i < 55; ++i) ASSERT_EQ(trm_delete_node_impl(t, ids[i]), 0);
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  t = open();
  tree *tr = trm_find_tree(t);
  // Looked at after a new open, when the tree has just been loaded from a file with 55 free
  // records.
  EXPECT_EQ(tr->_compaction_wanted, 1u);
  // Closing a tree that wants compaction compacts it at once.
  ASSERT_EQ(trm_close_tree_by_id(t), 0);
  // Six records are the root and the five nodes left. The last check makes sure that their ids and
  // order survive the rewrite.
  EXPECT_EQ(q("(len(s['records']), all(r['inuse'] for r in s['records']))"), "(6, True)");
  t = open();
  EXPECT_EQ(children(t, t), std::vector<uint32_t>(ids.begin() + 55, ids.end()));
}

}  // namespace
