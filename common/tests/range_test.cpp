// Range lists: the documented cases, a randomised comparison with a set-of-units model, and the
// byte/unit conversions.
#include "common/range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/settings.h"

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [start, end) pairs

class RangeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(settings_initialize(), 0);
    ASSERT_EQ(init_range_module(), 0);
  }
  void TearDown() override {
    for (RANGE_LIST *l : lists_) range_list_clear(l);
    uninit_range_module();
    settings_uninitialize();
  }

  // A list owned by the fixture, filled with the given [start, end) ranges.
  RANGE_LIST *make(const Ranges &ranges = {}) {
    EXPECT_LT(lists_.size(), std::size(storage_));
    lists_.push_back(&storage_[lists_.size()]);
    RANGE_LIST *l = lists_.back();
    range_list_init(l);
    for (auto [s, e] : ranges) {
      RANGE r = {s, e - s};
      EXPECT_EQ(range_list_add_range(l, &r, nullptr, nullptr), 0);
    }
    return l;
  }

  static Ranges dump(const RANGE_LIST *l) {
    Ranges out;
    for (const RANGE_LIST_NODE *n = l->head; n != nullptr; n = n->next) {
      out.emplace_back(n->range.index, n->range.index + n->range.num);
    }
    return out;
  }

  // Sorted, non-empty, separated by gaps, links both ways, node_num right.
  static ::testing::AssertionResult well_formed(const RANGE_LIST *l) {
    uint32_t count = 0;
    const RANGE_LIST_NODE *prev = nullptr;
    for (const RANGE_LIST_NODE *n = l->head; n != nullptr; prev = n, n = n->next) {
      count++;
      if (n->prev != prev) return ::testing::AssertionFailure() << "bad prev link";
      if (n->range.num == 0) return ::testing::AssertionFailure() << "empty node";
      if (prev != nullptr && prev->range.index + prev->range.num >= n->range.index) {
        return ::testing::AssertionFailure() << "nodes not separated at " << n->range.index;
      }
    }
    if (l->tail != prev) return ::testing::AssertionFailure() << "bad tail";
    if (l->node_num != count) return ::testing::AssertionFailure() << "node_num " << l->node_num;
    return tree_well_formed(l);
  }

  // A list of RANGE_LIST_TREE_FROM nodes or more has its search tree; a tree holds the nodes in
  // list order, its links agree both ways and every parent's priority is at least its
  // children's.
  static ::testing::AssertionResult tree_well_formed(const RANGE_LIST *l) {
    if (l->root == nullptr) {
      if (l->node_num >= RANGE_LIST_TREE_FROM) return ::testing::AssertionFailure() << "no tree";
      return ::testing::AssertionSuccess();
    }
    if (l->root->parent != nullptr) return ::testing::AssertionFailure() << "root has a parent";
    std::vector<const RANGE_LIST_NODE *> in_order, stack;
    for (const RANGE_LIST_NODE *n = l->root; n != nullptr || !stack.empty();) {
      if (n != nullptr) {
        for (const RANGE_LIST_NODE *c : {n->left, n->right}) {
          if (c == nullptr) continue;
          if (c->parent != n) return ::testing::AssertionFailure() << "bad parent link";
          if (c->priority > n->priority) return ::testing::AssertionFailure() << "heap order";
        }
        stack.push_back(n);
        n = n->left;
        continue;
      }
      n = stack.back();
      stack.pop_back();
      in_order.push_back(n);
      n = n->right;
    }
    const RANGE_LIST_NODE *node = l->head;
    for (const RANGE_LIST_NODE *t : in_order) {
      if (t != node) return ::testing::AssertionFailure() << "tree order differs from the list";
      node = node->next;
    }
    if (node != nullptr) return ::testing::AssertionFailure() << "nodes missing from the tree";
    return ::testing::AssertionSuccess();
  }

  // The out node of a delete of [s, e) lies right beside the removed units: it is the last node
  // ending at or before s or the first node starting at or after e (or null).
  static bool next_to(const RANGE_LIST *l, const RANGE_LIST_NODE *out, uint32_t s, uint32_t e) {
    if (out == nullptr) return true;
    const RANGE_LIST_NODE *last_before = nullptr, *first_after = nullptr;
    for (const RANGE_LIST_NODE *n = l->head; n != nullptr; n = n->next) {
      if (n->range.index + n->range.num <= s) last_before = n;
      if (n->range.index >= e && first_after == nullptr) first_after = n;
    }
    return out == last_before || out == first_after;
  }

  RANGE_LIST storage_[16];
  std::vector<RANGE_LIST *> lists_;
};

TEST_F(RangeListTest, AddMergesTouchingAndOverlappingRanges) {
  struct Case {
    Ranges before;
    std::pair<uint32_t, uint32_t> add;
    Ranges after;
  } cases[] = {
      {{{0, 5}}, {5, 8}, {{0, 8}}},
      {{{0, 5}, {10, 12}}, {8, 10}, {{0, 5}, {8, 12}}},
      {{{0, 5}, {6, 8}, {9, 10}, {30, 31}}, {3, 20}, {{0, 20}, {30, 31}}},
      {{{10, 12}}, {2, 4}, {{2, 4}, {10, 12}}},
      {{{10, 12}}, {2, 10}, {{2, 12}}},
      {{{10, 12}, {14, 16}}, {5, 20}, {{5, 20}}},
      {{{0, 5}}, {2, 3}, {{0, 5}}},
      {{}, {4, 6}, {{4, 6}}},
  };
  for (const auto &c : cases) {
    RANGE_LIST *l = make(c.before);
    RANGE r = {c.add.first, c.add.second - c.add.first};
    RANGE_LIST_NODE *out = nullptr;
    ASSERT_EQ(range_list_add_range(l, &r, nullptr, &out), 0);
    EXPECT_EQ(dump(l), c.after);
    EXPECT_TRUE(well_formed(l));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->range.index <= r.index &&
                r.index + r.num <= out->range.index + out->range.num);
  }
  RANGE_LIST *l = make({{0, 5}});
  RANGE empty = {3, 0};
  RANGE_LIST_NODE *out = l->head;
  EXPECT_EQ(range_list_add_range(l, &empty, nullptr, &out), 0);
  EXPECT_EQ(range_list_add_range(l, nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dump(l), (Ranges{{0, 5}}));
}

TEST_F(RangeListTest, DeleteSplitsTrimsAndErases) {
  struct Case {
    Ranges before;
    std::pair<uint32_t, uint32_t> del;
    Ranges after;
  } cases[] = {
      {{{0, 10}}, {2, 4}, {{0, 2}, {4, 10}}},
      {{{0, 10}}, {0, 10}, {}},
      {{}, {0, 10}, {}},
      {{{0, 10}}, {10, 20}, {{0, 10}}},
      {{{0, 10}}, {0, 3}, {{3, 10}}},
      {{{0, 10}}, {7, 10}, {{0, 7}}},
      {{{0, 5}, {7, 9}, {12, 20}}, {3, 14}, {{0, 3}, {14, 20}}},
      {{{5, 10}, {12, 14}}, {0, 14}, {}},
      {{{5, 10}, {12, 14}}, {0, 13}, {{13, 14}}},
  };
  for (const auto &c : cases) {
    RANGE_LIST *l = make(c.before);
    RANGE r = {c.del.first, c.del.second - c.del.first};
    ASSERT_EQ(range_list_delete_range(l, &r, nullptr, nullptr), 0);
    EXPECT_EQ(dump(l), c.after);
    EXPECT_TRUE(well_formed(l));
  }
}

TEST_F(RangeListTest, AdjustAndOverlap) {
  RANGE_LIST *l = make({{0, 10}});
  RANGE_LIST *other = make({{2, 3}, {5, 7}});
  ASSERT_EQ(range_list_adjust(l, other), 0);
  EXPECT_EQ(dump(l), (Ranges{{2, 3}, {5, 7}}));
  // Against an empty list nothing is left.
  RANGE_LIST *empty = make();
  ASSERT_EQ(range_list_adjust(l, empty), 0);
  EXPECT_EQ(dump(l), Ranges{});
  EXPECT_TRUE(well_formed(l));

  RANGE_LIST *a = make({{0, 4}, {6, 10}, {12, 20}});
  RANGE_LIST *b = make({{2, 7}, {9, 13}, {19, 30}});
  RANGE_LIST *out = make({{100, 200}});
  ASSERT_EQ(get_range_list_overlap_list(a, b, out), 0);
  EXPECT_EQ(dump(out), (Ranges{{2, 4}, {6, 7}, {9, 10}, {12, 13}, {19, 20}}));
  EXPECT_EQ(get_range_list_overlap_list(a, nullptr, out), -1);
  // The output may be one of the inputs.
  ASSERT_EQ(get_range_list_overlap_list(a, b, a), 0);
  EXPECT_EQ(dump(a), dump(out));
  // Erasing a node of an empty-counted list keeps node_num at 0.
  RANGE_LIST *c = make({{1, 2}});
  c->node_num = 0;
  range_list_erase(c, c->head);
  EXPECT_EQ(c->node_num, 0u);
  EXPECT_EQ(c->head, nullptr);
}

TEST_F(RangeListTest, Questions) {
  RANGE_LIST *l = make({{0, 5}, {6, 9}});
  RANGE r46 = {4, 2}, r69 = {6, 3}, empty = {6, 0};
  EXPECT_EQ(range_list_is_include(l, &r46), 0);
  EXPECT_EQ(range_list_is_include(l, &r69), 1);
  EXPECT_EQ(range_list_is_include(l, &empty), 0);
  EXPECT_EQ(range_list_is_relevant(l, &r46), 1);
  EXPECT_EQ(range_list_is_relevant(l, &empty), 0);

  struct Head {
    Ranges list;
    uint32_t s, e;
    int32_t expected;
  } heads[] = {
      {{{0, 10}}, 3, 5, 0},   {{{0, 10}}, 3, 10, 1}, {{{0, 10}}, 3, 12, 1},
      {{{0, 10}}, 12, 13, 2}, {{{4, 10}}, 3, 5, 2},  {{{0, 10}}, 3, 3, 0},
  };
  for (const auto &h : heads) {
    RANGE r = {h.s, h.e - h.s};
    EXPECT_EQ(range_list_is_head_relevant(make(h.list), &r), h.expected) << h.s << "," << h.e;
  }

  RANGE_LIST *big = make({{0, 3}, {5, 9}, {20, 30}});
  RANGE_LIST_NODE *node = nullptr;
  EXPECT_EQ(range_list_get_max_node(big, &node), 10u);
  EXPECT_EQ(node, big->tail);
  EXPECT_EQ(range_list_get_lasted_node(big, 4, &node), 0);
  EXPECT_EQ(node, big->head->next);
  EXPECT_EQ(range_list_get_lasted_node(big, 21, &node), 0);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(range_list_get_total_num(big), 17u);
  std::set<RANGE_LIST_NODE *> seen;
  for (int i = 0; i < 200; i++) {
    uint32_t num = range_list_get_rand_node(big, &node);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(num, node->range.num);
    seen.insert(node);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(range_list_get_rand_node(make(), &node), 0u);
  EXPECT_EQ(node, nullptr);

  RANGE a = {2, 5}, b = {7, 3}, c = {4, 10};
  RANGE x = relevant_range(&a, &b);  // touching: no shared unit
  EXPECT_EQ(x.num, 0u);
  x = relevant_range(&a, &c);
  EXPECT_EQ(x.index, 4u);
  EXPECT_EQ(x.num, 3u);
  RANGE wide = {4, 20};
  x = range_list_get_first_overlap_range(big, &wide);
  EXPECT_EQ(x.index, 5u);
  EXPECT_EQ(x.num, 4u);
}

// Drives union, difference, intersection and the questions against a std::set of units, with
// single-range calls chained through their hints.
// The list's answers on [s, e) against a set of units: inclusion, relevance, the first overlap
// and the head's relevance.
void expect_answers_of_units(RANGE_LIST *list, const std::set<uint32_t> &model, uint32_t s,
                             uint32_t e) {
  RANGE q = {s, e - s};
  bool any = false, all = e > s;
  for (uint32_t i = s; i < e; i++) {
    any |= model.count(i) != 0;
    all &= model.count(i) != 0;
  }
  ASSERT_EQ(range_list_is_include(list, &q), all ? 1 : 0) << s << "," << e;
  ASSERT_EQ(range_list_is_relevant(list, &q), any ? 1 : 0) << s << "," << e;
  RANGE first = range_list_get_first_overlap_range(list, &q);
  if (!any) {
    ASSERT_EQ(first.num, 0u);
  } else {
    const uint32_t first_in = *model.lower_bound(s);
    uint32_t end = first_in;
    while (end < e && model.count(end)) end++;
    ASSERT_EQ(first.index, first_in);
    ASSERT_EQ(first.index + first.num, end);
  }
  int32_t head = range_list_is_head_relevant(list, &q);
  if (e == s) {
    ASSERT_EQ(head, 0);
  } else if (!model.count(s)) {
    ASSERT_EQ(head, 2);
  } else {
    uint32_t run_end = s;
    while (model.count(run_end)) run_end++;
    ASSERT_EQ(head, e < run_end ? 0 : 1) << s << "," << e;
  }
}

TEST_F(RangeListTest, RandomOperationsMatchASetOfUnits) {
  const uint32_t kUniverse = 240;
  std::mt19937 rng(12345);
  auto random_ranges = [&](int max_count) {
    // Increasing starts; the ranges may overlap or touch each other.
    Ranges rs;
    uint32_t at = rng() % 20;
    int count = int(rng() % uint32_t(max_count + 1));
    for (int i = 0; i < count && at < kUniverse; i++) {
      uint32_t len = 1 + rng() % 25;
      rs.emplace_back(at, std::min(kUniverse, at + len));
      at += rng() % 30;
    }
    return rs;
  };
  auto units_of = [](const Ranges &rs) {
    std::set<uint32_t> u;
    for (auto [s, e] : rs)
      for (uint32_t i = s; i < e; i++) u.insert(i);
    return u;
  };
  auto ranges_of = [](const std::set<uint32_t> &u) {
    Ranges rs;
    for (uint32_t i : u) {
      if (!rs.empty() && rs.back().second == i) {
        rs.back().second++;
      } else {
        rs.emplace_back(i, i + 1);
      }
    }
    return rs;
  };

  RANGE_LIST *list = make();
  RANGE_LIST *other = make();
  RANGE_LIST *scratch = make();
  std::set<uint32_t> model;
  for (int step = 0; step < 3000; step++) {
    Ranges rs = random_ranges(8);
    std::set<uint32_t> units = units_of(rs);
    range_list_clear(other);
    for (auto [s, e] : ranges_of(units)) {
      RANGE r = {s, e - s};
      ASSERT_EQ(add_range_to_list(other, &r, nullptr), 0);
    }
    const int op = int(rng() % 7);
    RANGE_LIST_NODE *hint = nullptr;
    switch (op) {
      case 0:  // chained single adds
        for (auto [s, e] : rs) {
          RANGE r = {s, e - s};
          ASSERT_EQ(range_list_add_range(list, &r, hint, &hint), 0);
          ASSERT_TRUE(hint != nullptr && hint->range.index <= s &&
                      e <= hint->range.index + hint->range.num);
        }
        model.insert(units.begin(), units.end());
        break;
      case 1:  // chained single deletes
        for (auto [s, e] : rs) {
          RANGE r = {s, e - s};
          ASSERT_EQ(range_list_delete_range(list, &r, hint, &hint), 0);
          ASSERT_TRUE(next_to(list, hint, s, e));
        }
        for (uint32_t u : units) model.erase(u);
        break;
      case 2:
        ASSERT_EQ(range_list_add_range_list(list, other), 0);
        model.insert(units.begin(), units.end());
        break;
      case 3:
        ASSERT_EQ(range_list_delete_range_list(list, other), 0);
        for (uint32_t u : units) model.erase(u);
        break;
      case 4: {
        if (rng() % 4 != 0) break;  // keep the list from shrinking to nothing too often
        ASSERT_EQ(range_list_adjust(list, other), 0);
        std::set<uint32_t> kept;
        for (uint32_t u : model)
          if (units.count(u)) kept.insert(u);
        model = kept;
        break;
      }
      case 5: {
        ASSERT_EQ(get_range_list_overlap_list(list, other, scratch), 0);
        std::set<uint32_t> both;
        for (uint32_t u : model)
          if (units.count(u)) both.insert(u);
        ASSERT_EQ(dump(scratch), ranges_of(both));
        ASSERT_TRUE(well_formed(scratch));
        break;
      }
      case 6: {
        ASSERT_EQ(range_list_cp_range_list(list, scratch), 0);
        ASSERT_EQ(dump(scratch), dump(list));
        bool contained = std::includes(model.begin(), model.end(), units.begin(), units.end());
        ASSERT_EQ(range_list_is_contained(list, other), contained ? 1 : 0);
        ASSERT_EQ(range_list_is_contained2(list, other), contained ? 1 : 0);
        break;
      }
    }
    ASSERT_TRUE(well_formed(list)) << "step " << step << " op " << op;
    ASSERT_EQ(dump(list), ranges_of(model)) << "step " << step << " op " << op;
    ASSERT_EQ(range_list_get_total_num(list), model.size());

    // Questions on one random range.
    uint32_t s = rng() % kUniverse, e = s + rng() % 20;
    ASSERT_NO_FATAL_FAILURE(expect_answers_of_units(list, model, s, e));
  }
}

// A download's written units arrive shuffled, so its list grows to thousands of nodes that later
// merge: single units added in random order, with ranges deleted (splits) and added (merges)
// now and then, checked against a set of units after each step, questions at node edges
// included.
TEST_F(RangeListTest, ManyNodesFromShuffledUnitsMatchASetOfUnits) {
  const uint32_t kUnits = 3000;
  std::mt19937 rng(777);
  std::vector<uint32_t> order(kUnits);
  for (uint32_t i = 0; i < kUnits; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  RANGE_LIST *list = make();
  std::set<uint32_t> model;
  uint32_t most_nodes = 0;
  auto check_questions = [&](uint32_t s, uint32_t e) {
    ASSERT_NO_FATAL_FAILURE(expect_answers_of_units(list, model, s, e));
    // The first node starting at or after s.
    RANGE_LIST_NODE *lasted = nullptr;
    range_list_get_lasted_node(list, s, &lasted);
    const RANGE_LIST_NODE *expect = list->head;
    while (expect != nullptr && expect->range.index < s) expect = expect->next;
    ASSERT_EQ(lasted, expect);
  };
  for (uint32_t step = 0; step < kUnits; step++) {
    RANGE one = {order[step], 1};
    ASSERT_EQ(range_list_add_range(list, &one, nullptr, nullptr), 0);
    model.insert(order[step]);
    if (step % 97 == 0) {  // a split or a removed stretch
      uint32_t s = rng() % kUnits, len = 1 + rng() % 6;
      RANGE cut = {s, std::min(len, kUnits - s)};
      ASSERT_EQ(range_list_delete_range(list, &cut, nullptr, nullptr), 0);
      for (uint32_t i = cut.index; i < cut.index + cut.num; i++) model.erase(i);
    }
    if (step % 131 == 0) {  // a merge across several nodes
      uint32_t s = rng() % kUnits, len = 1 + rng() % 40;
      RANGE join = {s, std::min(len, kUnits - s)};
      ASSERT_EQ(range_list_add_range(list, &join, nullptr, nullptr), 0);
      for (uint32_t i = join.index; i < join.index + join.num; i++) model.insert(i);
    }
    most_nodes = std::max(most_nodes, list->node_num);
    // Questions at the edges of the node just touched and at random places.
    uint32_t u = order[step];
    for (auto [s, e] : {std::pair<uint32_t, uint32_t>{u, u + 1},
                        {u == 0 ? 0 : u - 1, u + 1},
                        {u, std::min(kUnits, u + 3)},
                        {u + 1, std::min(kUnits + 1, u + 2)}}) {
      ASSERT_NO_FATAL_FAILURE(check_questions(s, e));
    }
    uint32_t s = rng() % kUnits;
    ASSERT_NO_FATAL_FAILURE(check_questions(s, s + rng() % 9));
    if (step % 50 == 0 || step + 1 == kUnits) {
      ASSERT_TRUE(well_formed(list)) << "step " << step;
      ASSERT_EQ(range_list_get_total_num(list), model.size());
    }
  }
  EXPECT_GT(most_nodes, 500u);
  // Filling every gap merges everything back into one node, and deleting all of it leaves an
  // empty list without a tree.
  RANGE all = {0, kUnits};
  ASSERT_EQ(range_list_add_range(list, &all, nullptr, nullptr), 0);
  EXPECT_EQ(dump(list), (Ranges{{0, kUnits}}));
  EXPECT_TRUE(well_formed(list));
  for (uint32_t i = 0; i < 40; i++) {  // split into many nodes again, then remove them all
    RANGE hole = {i * 70 + 5, 3};
    ASSERT_EQ(range_list_delete_range(list, &hole, nullptr, nullptr), 0);
  }
  EXPECT_EQ(list->node_num, 41u);
  EXPECT_TRUE(well_formed(list));
  ASSERT_EQ(range_list_delete_range(list, &all, nullptr, nullptr), 0);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->root, nullptr);
  EXPECT_EQ(list->node_num, 0u);
}

// Without the node slab no node can be had; the lists here are linked from the test's own nodes
// (which the module then cannot give back to a slab either).
TEST_F(RangeListTest, OutOfNodesLeavesTheListWhole) {
  uninit_range_module();
  RANGE_LIST_NODE nodes[4];
  auto link = [&nodes](RANGE_LIST *l, int first, const Ranges &rs) {
    range_list_init(l);
    for (size_t i = 0; i < rs.size(); i++) {
      RANGE_LIST_NODE *n = &nodes[first + int(i)];
      n->range = RANGE{rs[i].first, rs[i].second - rs[i].first};
      n->next = nullptr;
      n->prev = l->tail;
      (l->tail != nullptr ? l->tail->next : l->head) = n;
      l->tail = n;
      l->node_num++;
      l->total_num += n->range.num;
    }
  };
  RANGE_LIST l, other;
  link(&l, 0, {{0, 10}, {20, 30}});
  link(&other, 2, {{2, 4}, {6, 8}});
  RANGE gap = {12, 2}, inside = {3, 2};
  EXPECT_EQ(range_list_add_range(&l, &gap, nullptr, nullptr), QV_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(range_list_delete_range(&l, &inside, nullptr, nullptr), QV_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(dump(&l), (Ranges{{0, 10}, {20, 30}}));
  // Merges need no new node.
  RANGE touching = {10, 2};
  EXPECT_EQ(range_list_add_range(&l, &touching, nullptr, nullptr), 0);
  EXPECT_EQ(dump(&l), (Ranges{{0, 12}, {20, 30}}));
  // The intersection stops at the split it cannot make, with the list still well formed.
  EXPECT_EQ(range_list_adjust(&l, &other), QV_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(well_formed(&l));
  RANGE_LIST *record = nullptr;
  EXPECT_EQ(alloc_range_list(&record), QV_ERR_OUT_OF_MEMORY);
  ASSERT_EQ(init_range_module(), 0);
}

TEST_F(RangeListTest, ListRecordsComeFromTheSlab) {
  RANGE_LIST *l = nullptr;
  ASSERT_EQ(alloc_range_list(&l), 0);
  range_list_init(l);
  RANGE r = {1, 2};
  ASSERT_EQ(range_list_add_range(l, &r, nullptr, nullptr), 0);
  EXPECT_EQ(range_list_size(l), 1u);
  range_list_clear(l);
  EXPECT_EQ(free_range_list(l), 0);
}

TEST_F(RangeListTest, ConversionsBetweenBytesAndUnits) {
  const uint64_t MiB = 1 << 20;
  EXPECT_EQ(get_data_unit_size(), 16384u);
  RANGE r = pos_length_to_range(16383, 2, MiB);
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.num, 2u);
  r = pos_length_to_range(MiB - 10, 100, MiB);  // cut at the file's end
  EXPECT_EQ(r.index, 63u);
  EXPECT_EQ(r.num, 1u);
  r = pos_length_to_range2(0, 20000, 20000);
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.num, 2u);
  r = pos_length_to_range2(0, 20000, 40000);
  EXPECT_EQ(r.num, 1u);
  r = pos_length_to_range2(100, 16384, MiB);  // covers no unit wholly
  EXPECT_EQ(r.num, 0u);
  RANGE two = {1, 2};
  EXPECT_EQ(range_to_length(&two, 20000), 3616u);
  EXPECT_EQ(range_to_length(&two, 0), 32768u);
  EXPECT_EQ(compute_unit_num(0), 0u);
  EXPECT_EQ(compute_unit_num(16385), 2u);
  EXPECT_EQ(get_data_pos_from_index(300000), 300000ull * 16384);

  // Nothing underflows: ranges past the file, empty lengths.
  for (auto [pos, len, size] : {std::tuple<uint64_t, uint64_t, uint64_t>{0, 0, MiB},
                                {MiB, 10, MiB},
                                {MiB + 5, 10, MiB},
                                {0, 10, 0}}) {
    EXPECT_EQ(pos_length_to_range(pos, len, size).num, 0u);
    EXPECT_EQ(pos_length_to_range2(pos, len, size).num, 0u);
  }
  RANGE past = {5, 2};
  EXPECT_EQ(range_to_length(&past, 40000), 0u);
}

TEST_F(RangeListTest, UnitSizeComesFromTheSettings) {
  uninit_range_module();
  ASSERT_EQ(settings_set_int_item("range.data_unit_size", 1024), 0);
  ASSERT_EQ(init_range_module(), 0);
  EXPECT_EQ(get_data_unit_size(), 1024u);
  EXPECT_EQ(compute_unit_num(2049), 3u);
  ASSERT_EQ(settings_set_int_item("range.data_unit_size", 0), 0);  // unusable: default
  ASSERT_EQ(init_range_module(), 0);
  EXPECT_EQ(get_data_unit_size(), 16384u);
  // Defaults are recorded in the store.
  char value[SETTINGS_VALUE_SIZE] = "none";
  ASSERT_EQ(settings_get_str_item("range.min_range_node_num", value), 0);
  EXPECT_STREQ(value, "4096");
}

}  // namespace
