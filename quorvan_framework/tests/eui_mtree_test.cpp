/*
 * Exercises a tree with any number of children per node: appending, stepping in pre-order both
 * ways, and detaching subtrees and adding them back. The fixture brings up the node allocator
 * before the tree and takes them down in reverse. Node data are one-letter literals, so joining
 * them along a walk shows the order as a string.
 */
#include "eui/eui_mtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eui_mtree_alloctor_init(), 0);
    ASSERT_EQ(eui_mtree_alloctor_init(), 0);  // later calls do nothing
    ASSERT_EQ(eui_mtree_init(&tree_), 0);
  }
  void TearDown() override {
    eui_mtree_uninit(&tree_);
    EXPECT_EQ(tree_.root, nullptr);
    eui_mtree_alloctor_uninit();
  }
  eui_mtree_node *add(eui_mtree_node *parent, const char *name) {
    eui_mtree_node *n = eui_mtree_create_node(const_cast<char *>(name));
    EXPECT_EQ(eui_mtree_addchild(&tree_, parent, n), 0);
    return n;
  }
  // The root here carries null data and adds nothing, so a walk from it spells the named nodes
  // alone.
  std::string walk(eui_mtree_node *from) {
    std::string out;
    for (eui_mtree_node *n = from; n != nullptr; n = eui_mtree_next(n))
      if (n->data != nullptr) out += static_cast<const char *>(n->data);
    return out;
  }
  std::string walk_back(eui_mtree_node *from) {
    std::string out;
    for (eui_mtree_node *n = from; n != nullptr; n = eui_mtree_pre(n))
      if (n->data != nullptr) out += static_cast<const char *>(n->data);
    return out;
  }
  eui_mtree tree_{};
};

TEST_F(MtreeTest, PreOrderWalksBothWays) {
  //  root - a - b - c
  //           \- d
  //       - e - f
  eui_mtree_node *a = add(tree_.root, "a");
  eui_mtree_node *b = add(a, "b");
  add(b, "c");
  add(a, "d");
  eui_mtree_node *e = add(tree_.root, "e");
  eui_mtree_node *f = add(e, "f");
  EXPECT_EQ(tree_.count, 6);
  EXPECT_EQ(walk(tree_.root), "abcdef");
  EXPECT_EQ(walk_back(f), "fedcba");
  EXPECT_EQ(eui_mtree_root(f), tree_.root);
  EXPECT_EQ(eui_mtree_firstsub(a), b);
  EXPECT_EQ(eui_mtree_rightsibiling(a), e);
  EXPECT_EQ(eui_mtree_parent(f), e);
  // Setting data hands back the pointer it replaces, here "f".
  EXPECT_STREQ(static_cast<const char *>(eui_mtree_set_data(f, const_cast<char *>("g"))), "f");
  EXPECT_STREQ(static_cast<const char *>(eui_mtree_get_data(f)), "g");
}

TEST_F(MtreeTest, RemoveDetachesASubtreeThatCanBeAddedBack) {
  eui_mtree_node *a = add(tree_.root, "a");
  eui_mtree_node *b = add(a, "b");
  add(b, "c");
  add(a, "d");
  add(tree_.root, "e");
  // The result counts the nodes taken out, b and c, so the tree drops from 5 to 3.
  EXPECT_EQ(eui_mtree_remove(&tree_, b), 2);
  EXPECT_EQ(tree_.count, 3);
  EXPECT_EQ(walk(tree_.root), "ade");
  EXPECT_EQ(eui_mtree_subtree_count(b), 2);
  EXPECT_EQ(eui_mtree_root(b), b);
  EXPECT_EQ(eui_mtree_remove(&tree_, tree_.root), 0);  // the root stays
  EXPECT_EQ(tree_.count, 3);
  ASSERT_EQ(eui_mtree_addchild(&tree_, tree_.root, b), 0);
  EXPECT_EQ(tree_.count, 5);
  EXPECT_EQ(walk(tree_.root), "adebc");
  EXPECT_EQ(eui_mtree_remove(&tree_, a), 2);  // a first child: its sibling becomes first
  EXPECT_EQ(walk(tree_.root), "ebc");
  // Teardown no longer reaches a detached subtree, so its nodes are destroyed by hand. With b
  // moved under the root, a has only d left, and d must be fetched before a goes.
  eui_mtree_destroy_node(eui_mtree_firstsub(a));
  eui_mtree_destroy_node(a);
}

}  // namespace
