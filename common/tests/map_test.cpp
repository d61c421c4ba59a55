/*
 * Checks the tree-based set and map against std::set and std::map with fixed-seed random
 * operations. After each operation check_tree verifies the structure of the whole tree, and the
 * set test also walks it in both directions. The map is checked through the set it contains, so
 * the same structural rules apply to both. The set test further requires an element to stay in its
 * original node for as long as it is stored, which is what lets callers keep iterators while other
 * elements are erased.
 */
#include "common/map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "os_fixture.h"

namespace {

void *map_val(intptr_t v) {
  return reinterpret_cast<void *>(v);
}
intptr_t map_num(void *p) {
  return reinterpret_cast<intptr_t>(p);
}

// Checks the red-black rules, parent links and order below n; returns the black height.
int check_subtree(SET *s, SET_NODE *n, int *nodes) {
  SET_NODE *nil = SET_END(*s);
  // The end marker stands in for every missing child and counts as one black level. A black leaf
  // thus returns 2 and a red leaf 1.
  if (n == nil) return 1;
  ++*nodes;
  EXPECT_TRUE(n->_color == 0 || n->_color == 1);
  for (SET_NODE *child : {n->_left, n->_right}) {
    if (child == nil) continue;
    EXPECT_EQ(n, child->_parent);
    EXPECT_FALSE(n->_color == 1 && child->_color == 1) << "red node with a red child";
  }
  // These comparisons cover only a node and its direct children; order across whole subtrees shows
  // up in the in-order walks of the tests.
  if (n->_left != nil) {
    EXPECT_LT(s->_comp(n->_left->_data, n->_data), 0);
  }
  if (n->_right != nil) {
    EXPECT_GT(s->_comp(n->_right->_data, n->_data), 0);
  }
  int lh = check_subtree(s, n->_left, nodes);
  int rh = check_subtree(s, n->_right, nodes);
  EXPECT_EQ(lh, rh) << "black heights differ";
  return lh + (n->_color == 0 ? 1 : 0);
}

void check_tree(SET *s) {
  SET_NODE *nil = SET_END(*s);
  // The end marker doubles as the tree's header: its right link is the root, its left link the
  // smallest node and its parent link the largest. In an empty tree all three point back to the
  // marker.
  SET_NODE *root = nil->_right;
  EXPECT_EQ(0, nil->_color);
  EXPECT_EQ(nullptr, nil->_data);
  int nodes = 0;
  if (root == nil) {
    EXPECT_EQ(nil, nil->_left);
    EXPECT_EQ(nil, nil->_parent);
  } else {
    EXPECT_EQ(nil, root->_parent);
    EXPECT_EQ(0, root->_color);
    check_subtree(s, root, &nodes);
    SET_NODE *lo = root;
    while (lo->_left != nil) lo = lo->_left;
    SET_NODE *hi = root;
    while (hi->_right != nil) hi = hi->_right;
    EXPECT_EQ(lo, nil->_left) << "leftmost link";
    EXPECT_EQ(hi, nil->_parent) << "rightmost link";
  }
  EXPECT_EQ(static_cast<uint32_t>(nodes), set_size(s));
}

class SetMapTest : public qvtest::AllocModeTest {};
QV_INSTANTIATE_ALLOC_MODES(SetMapTest);

// Random inserts, finds and erases (by element, by iterator, and while walking) mirrored on
// std::set. Every element's node is remembered at insertion and must never change.
TEST_P(SetMapTest, SetMatchesStdSetAndKeepsNodes) {
  std::mt19937 rng(3);
  SET set;
  set_init(&set, set_int_compare);
  std::set<intptr_t> expected;
  std::map<intptr_t, SET_NODE *> node_of;
  for (int op = 0; op < 8000; ++op) {
    // Keys run from -300 to 299, a range small enough for duplicates and hits to be frequent over
    // 8000 operations.
    intptr_t key = static_cast<intptr_t>(rng() % 600) - 300;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        int32_t ret = set_insert_node(&set, map_val(key));
        bool added = expected.insert(key).second;
        ASSERT_EQ(added ? 0 : QV_ERR_ALREADY_EXIST, ret);
        if (added) {
          // The insert does not hand back the node, so it is looked up at once and remembered for
          // the later identity checks.
          SET_ITERATOR it;
          set_find_iterator(&set, map_val(key), &it);
          node_of[key] = it;
        }
        break;
      }
      case 3: {
        int32_t ret = set_erase_node(&set, map_val(key));
        ASSERT_EQ(expected.erase(key) ? 0 : QV_ERR_NOT_FOUND, ret);
        node_of.erase(key);
        break;
      }
      case 4: {
        SET_ITERATOR it;
        // Starts non-null so that a miss is seen to store null. Element 0 is itself a null
        // pointer, so for that key only the iterator tells a hit from a miss.
        void *found = map_val(-1);
        set_find_iterator(&set, map_val(key), &it);
        set_find_node(&set, map_val(key), &found);
        if (expected.count(key)) {
          ASSERT_EQ(node_of[key], it);
          ASSERT_EQ(key, map_num(found));
        } else {
          ASSERT_EQ(SET_END(set), it);
          ASSERT_EQ(nullptr, found);
        }
        break;
      }
      case 5: {  // erase every element divisible by a step while walking
        intptr_t step = 3 + static_cast<intptr_t>(rng() % 7);
        for (SET_ITERATOR it = SET_BEGIN(set); it != SET_END(set);) {
          // Fetched before the erase, which ends the life of `it`. This works only if erasing
          // relinks nodes and does not move data between them; otherwise `following` could be the
          // node that goes away.
          SET_ITERATOR following = SET_NEXT(set, it);
          intptr_t v = map_num(SET_DATA(it));
          if (v % step == 0) {
            ASSERT_EQ(0, set_erase_iterator(&set, it));
            expected.erase(v);
            node_of.erase(v);
          }
          it = following;
        }
        break;
      }
      case 6:
        if (!expected.empty() && rng() % 2 == 0) {  // an extreme
          // Removing the smallest or largest element forces the marker's leftmost or rightmost
          // link to be updated, which check_tree then verifies.
          intptr_t v = rng() % 2 ? *expected.begin() : *expected.rbegin();
          ASSERT_EQ(0, set_erase_iterator(&set, node_of[v]));
          expected.erase(v);
          node_of.erase(v);
        }
        break;
      case 7:
        // Clearing is kept rare, about 5 times in the run (8000 / 8 / 200), so that the tree has
        // time to grow.
        if (rng() % 200 == 0) {
          set_clear(&set);
          expected.clear();
          node_of.clear();
        }
        break;
    }
    check_tree(&set);
    // In order forwards and backwards, each element still in the node it was inserted into.
    auto e = expected.begin();
    for (SET_ITERATOR it = SET_BEGIN(set); it != SET_END(set); it = SET_NEXT(set, it), ++e) {
      ASSERT_NE(expected.end(), e);
      ASSERT_EQ(*e, map_num(SET_DATA(it)));
      ASSERT_EQ(node_of[*e], it);
    }
    ASSERT_EQ(expected.end(), e);
    auto r = expected.rbegin();
    // The predecessor of the end marker is the largest element, and that of the smallest is the
    // marker again, which ends the walk.
    for (SET_ITERATOR it = predecessor(&set, SET_END(set)); it != SET_END(set);
         it = predecessor(&set, it), ++r) {
      ASSERT_EQ(*r, map_num(SET_DATA(it)));
    }
    ASSERT_EQ(expected.rend(), r);
    // ASSERT failures inside the loop leave the test directly; this stops it when one was recorded
    // by a helper.
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(QV_ERR_END_MARKER, set_erase_iterator(&set, SET_END(set)));
  set_clear(&set);
  check_tree(&set);
}

TEST_P(SetMapTest, MapMatchesStdMap) {
  std::mt19937 rng(5);
  MAP map;
  map_init(&map, set_int_compare);
  std::map<intptr_t, intptr_t> expected;
  for (int op = 0; op < 8000; ++op) {
    intptr_t key = static_cast<intptr_t>(rng() % 500);
    intptr_t value = static_cast<intptr_t>(rng());
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        PAIR pair{map_val(key), map_val(value)};
        int32_t ret = map_insert_node(&map, &pair);
        // Like the map, emplace leaves an existing key's value alone, so both sides keep the first
        // value on a duplicate.
        ASSERT_EQ(expected.emplace(key, value).second ? 0 : QV_ERR_ALREADY_EXIST, ret);
        break;
      }
      case 3: {
        void *found = map_val(-1);
        // A missing key is no error here: the call returns 0 and stores null. A stored value of 0
        // would look the same, hence the iterator check below.
        ASSERT_EQ(0, map_find_node(&map, map_val(key), &found));
        auto e = expected.find(key);
        ASSERT_EQ(e == expected.end() ? 0 : e->second, map_num(found));
        MAP_ITERATOR it;
        map_find_iterator(&map, map_val(key), &it);
        ASSERT_EQ(e == expected.end(), it == MAP_END(map));
        break;
      }
      case 4:
        ASSERT_EQ(expected.erase(key) ? 0 : QV_ERR_NOT_FOUND, map_erase_node(&map, map_val(key)));
        break;
      case 5:  // erase odd values while walking
        for (MAP_ITERATOR it = MAP_BEGIN(map); it != MAP_END(map);) {
          MAP_ITERATOR following = MAP_NEXT(map, it);
          if (map_num(MAP_VALUE(it)) % 2 != 0) {
            // The key is read from the node before map_erase_iterator removes it, so these two
            // lines cannot change places.
            expected.erase(map_num(MAP_KEY(it)));
            ASSERT_EQ(0, map_erase_iterator(&map, it));
          }
          it = following;
        }
        break;
    }
    check_tree(&map._inner_set);
    ASSERT_EQ(expected.size(), map_size(&map));
    if (HasFatalFailure()) return;
  }
  auto e = expected.begin();
  // The sizes were found equal after the last operation, so e does not run past its end if the
  // walk visits each element once.
  for (MAP_ITERATOR it = MAP_BEGIN(map); it != MAP_END(map); it = MAP_NEXT(map, it), ++e) {
    ASSERT_EQ(e->first, map_num(MAP_KEY(it)));
    ASSERT_EQ(e->second, map_num(MAP_VALUE(it)));
  }
  EXPECT_EQ(QV_ERR_END_MARKER, map_erase_iterator(&map, MAP_END(map)));
  map_clear(&map);
  EXPECT_EQ(0u, map_size(&map));
  check_tree(&map._inner_set);
}

TEST_P(SetMapTest, MapKeepsFirstValueAndCopiesThePair) {
  MAP map;
  map_init(&map, set_str_compare);
  std::string key = "alpha";
  PAIR first{key.data(), map_val(1)};
  ASSERT_EQ(0, map_insert_node(&map, &first));
  first._value = map_val(99);  // the map holds its own copy
  // Equal text in a separate buffer: the duplicate is found only if the comparison looks at the
  // characters, not the addresses.
  std::string same = "alpha";
  PAIR again{same.data(), map_val(2)};
  EXPECT_EQ(QV_ERR_ALREADY_EXIST, map_insert_node(&map, &again));
  void *value = nullptr;
  map_find_node(&map, same.data(), &value);
  // Neither the later change to `first` (99) nor the refused second insert (2) may show here.
  EXPECT_EQ(1, map_num(value));
  EXPECT_EQ(1u, map_size(&map));
  EXPECT_EQ(QV_ERR_NOT_FOUND, map_erase_node(&map, const_cast<char *>("beta")));
  EXPECT_EQ(0, map_erase_node(&map, same.data()));
  EXPECT_EQ(0u, map_size(&map));
  map_clear(&map);
}

}  // namespace
