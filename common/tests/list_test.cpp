/*
 * Checks the linked list against std::list by doing the same work on both and comparing them
 * afterwards. Integers are stored directly in the data pointers, so no element owns memory. One
 * test covers the end marker and empty lists; the other runs a fixed-seed random sequence on two
 * lists, so that joining and swapping are exercised too. Both rely on expect_same, which follows
 * the links in each direction and also checks the marker itself.
 */
#include "common/list.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <random>

#include "os_fixture.h"

namespace {

void *val(intptr_t v) {
  return reinterpret_cast<void *>(v);
}
intptr_t num(void *p) {
  return reinterpret_cast<intptr_t>(p);
}

// Walks the list both ways, checking every link and the count against the expected contents.
void expect_same(LIST &list, const std::list<intptr_t> &expected) {
  ASSERT_EQ(expected.size(), list_size(&list));
  auto it = expected.begin();
  // Starting from the end marker requires the first node's back link to point at the marker, and
  // on an empty list it makes the last check expect LIST_RBEGIN to be the marker too.
  LIST_NODE *prev = LIST_END(list);
  for (LIST_NODE *n = LIST_BEGIN(list); n != LIST_END(list); n = LIST_NEXT(n), ++it) {
    ASSERT_NE(it, expected.end());
    ASSERT_EQ(*it, num(LIST_VALUE(n)));
    ASSERT_EQ(prev, LIST_PRE(n));
    prev = n;
  }
  ASSERT_EQ(it, expected.end());
  ASSERT_EQ(prev, LIST_RBEGIN(list));
  ASSERT_EQ(nullptr, list._head._data);
}

// k may equal the size, which gives the end marker; there is no check for larger values.
LIST_NODE *nth(LIST &list, size_t k) {
  LIST_NODE *n = LIST_BEGIN(list);
  while (k-- > 0) n = LIST_NEXT(n);
  return n;
}

class ListTest : public qvtest::AllocModeTest {};
QV_INSTANTIATE_ALLOC_MODES(ListTest);

TEST_P(ListTest, EndMarkerCases) {
  LIST list;
  list_init(&list);
  // Starts non-null so that the pop from an empty list is seen to store null, while still
  // returning 0.
  void *data = val(5);
  EXPECT_EQ(0, list_pop(&list, &data));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(QV_ERR_END_MARKER, list_erase(&list, LIST_END(list)));
  EXPECT_EQ(0u, list_size(nullptr));

  ASSERT_EQ(0, list_push(&list, val(1)));
  ASSERT_EQ(0, list_insert(&list, val(2), LIST_END(list)));  // before the head: at the end
  ASSERT_EQ(0, list_insert(&list, val(0), LIST_BEGIN(list)));
  expect_same(list, {0, 1, 2});

  LIST empty;
  list_init(&empty);
  EXPECT_EQ(0, list_cat_and_clear(&list, &empty));
  expect_same(list, {0, 1, 2});
  expect_same(empty, {});

  EXPECT_EQ(0, list_swap(&list, &empty));
  expect_same(list, {});
  expect_same(empty, {0, 1, 2});
  EXPECT_EQ(0, list_swap(&list, &empty));
  expect_same(list, {0, 1, 2});
  expect_same(empty, {});

  list_clear(&list);
  expect_same(list, {});
}

// Random operations mirrored on std::list, including erasing while walking.
TEST_P(ListTest, MatchesStdList) {
  std::mt19937 rng(11);
  LIST a;
  LIST b;
  list_init(&a);
  list_init(&b);
  std::list<intptr_t> ea;
  std::list<intptr_t> eb;
  // Every inserted value is new, so a misplaced or repeated node cannot pass for another one.
  intptr_t next = 1;
  for (int op = 0; op < 6000; ++op) {
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        ASSERT_EQ(0, list_push(&a, val(next)));
        ea.push_back(next++);
        break;
      case 3: {
        // The position runs from 0 to the size inclusive: with 3 elements, rng() % 4 gives 0 to 3,
        // and 3 inserts before the end marker.
        size_t k = ea.empty() ? 0 : rng() % (ea.size() + 1);
        ASSERT_EQ(0, list_insert(&a, val(next), nth(a, k)));
        ea.insert(std::next(ea.begin(), static_cast<long>(k)), next++);
        break;
      }
      case 4: {
        void *data = nullptr;
        ASSERT_EQ(0, list_pop(&a, &data));
        if (ea.empty()) {
          ASSERT_EQ(nullptr, data);
        } else {
          ASSERT_EQ(ea.front(), num(data));
          ea.pop_front();
        }
        break;
      }
      case 5: {  // erase every element divisible by a random step while walking
        intptr_t step = 2 + static_cast<intptr_t>(rng() % 5);
        for (LIST_NODE *n = LIST_BEGIN(a); n != LIST_END(a);) {
          // The next node is read first because n may be erased below and its links must not be
          // used after that.
          LIST_NODE *following = LIST_NEXT(n);
          if (num(LIST_VALUE(n)) % step == 0) {
            ASSERT_EQ(0, list_erase(&a, n));
          }
          n = following;
        }
        ea.remove_if([step](intptr_t v) { return v % step == 0; });
        break;
      }
      case 6:
        ASSERT_EQ(0, list_push(&b, val(next)));
        eb.push_back(next++);
        break;
      case 7:
        if (rng() % 4 == 0) {
          ASSERT_EQ(0, list_cat_and_clear(&a, &b));
          // The splice empties eb as well, matching the clearing of b.
          ea.splice(ea.end(), eb);
        }
        break;
      case 8:
        if (rng() % 4 == 0) {
          ASSERT_EQ(0, list_swap(&a, &b));
          std::swap(ea, eb);
        }
        break;
      case 9:
        if (rng() % 50 == 0) {
          ASSERT_EQ(0, list_clear(&a));
          ea.clear();
        }
        break;
    }
    expect_same(a, ea);
    expect_same(b, eb);
    // A failed ASSERT in expect_same returns only from that helper, so the loop has to stop here
    // itself.
    if (HasFatalFailure()) return;
  }
  list_clear(&a);
  list_clear(&b);
}

}  // namespace
