#include "common/qv_os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/list.h"
#include "common/map.h"
#include "common/queue.h"

namespace {

TEST(QvOs, StartsOnceAndStopsOnce) {
  EXPECT_EQ(0, vz_os_uninit());  // not started: nothing to do
  EXPECT_EQ(0, vz_os_is_initialized());
  mode_t before = umask(077);
  ASSERT_EQ(0, vz_os_init());
  EXPECT_EQ(1, vz_os_is_initialized());
  EXPECT_EQ(002u, umask(before));
  umask(077);
  EXPECT_EQ(0, vz_os_init());      // second call does nothing
  EXPECT_EQ(077u, umask(before));  // the mask was not set again

  // The container slabs are up.
  LIST list;
  list_init(&list);
  QUEUE queue;
  ASSERT_EQ(0, queue_init(&queue, 2));
  MAP map;
  map_init(&map, set_int_compare);
  for (intptr_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(0, list_push(&list, reinterpret_cast<void *>(i)));
    ASSERT_EQ(0, queue_push(&queue, reinterpret_cast<void *>(i)));
    PAIR pair{reinterpret_cast<void *>(i), nullptr};
    ASSERT_EQ(0, map_insert_node(&map, &pair));
  }
  list_clear(&list);
  queue_uninit(&queue);
  map_clear(&map);

  EXPECT_EQ(0, vz_os_uninit());
  EXPECT_EQ(0, vz_os_is_initialized());
  EXPECT_EQ(0, vz_os_uninit());
  ASSERT_EQ(0, vz_os_init());  // and it can start again
  EXPECT_EQ(0, vz_os_uninit());
}

}  // namespace
