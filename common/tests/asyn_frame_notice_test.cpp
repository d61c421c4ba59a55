// Notices, the waitable container, the selector over epoll and simple events.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "asyn_frame/epoll_wrap.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/notice_queue.h"
#include "asyn_frame/simple_event.h"
#include "common/qv_os.h"
#include "interface/qv_thread.h"

namespace {

// Checks the wake-up primitives layer by layer on real descriptors: a notice pair and the
// container that waits on it, queues that tie elements to notices, a selector over sockets, and
// simple events. The fixture brackets a test with the OS layer's init and uninit, and SelectorTest
// adds a 64-channel selector and a list of descriptors to close. A wait with timeout 0 only looks
// at the present state, while -1 is used where a byte, a closed peer or a refused connect is bound
// to end it. The threaded tests join their threads before the shared objects are torn down.
class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vz_os_init(), 0); }
  void TearDown() override { vz_os_uninit(); }
};

TEST_F(NoticeTest, NoticeWakesTheContainerAndResetReadsOneByte) {
  int32_t notice_end = -1, wait_end = -1;
  ASSERT_EQ(create_notice_handle(&notice_end, &wait_end), 0);
  // The refused call must leave wait_end as it was, because the pair made above is used through it
  // below.
  EXPECT_EQ(create_notice_handle(nullptr, &wait_end), QV_ERR_INVALID_ARGUMENT);
  SELECTOR *container = nullptr;
  ASSERT_EQ(create_waitable_container(&container), 0);
  ASSERT_EQ(add_notice_handle(container, wait_end), 0);

  // The -1 presets make sure that a count of 0 was really written by the wait.
  int32_t handles[4] = {-1, -1, -1, -1};
  int32_t count = -1;
  EXPECT_EQ(wait_for_notice(container, 4, handles, 0, &count), 0);
  EXPECT_EQ(count, 0);

  ASSERT_EQ(notice_impl(notice_end), 0);
  ASSERT_EQ(notice_impl(notice_end), 0);
  // The wait reports ready handles, not bytes: two bytes on one pipe give a count of 1. It reads
  // nothing itself, so the handle stays ready until resets have taken both bytes.
  EXPECT_EQ(wait_for_notice(container, 4, handles, -1, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(handles[0], wait_end);
  EXPECT_EQ(reset_notice(wait_end), 0);  // one of two bytes: still ready
  EXPECT_EQ(wait_for_notice(container, 4, handles, 0, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(reset_notice(wait_end), 0);
  EXPECT_EQ(reset_notice(wait_end), 0);  // nothing left: still 0
  EXPECT_EQ(wait_for_notice(container, 4, handles, 0, &count), 0);
  EXPECT_EQ(count, 0);

  destory_waitable_container(container);
  destory_notice_handle(notice_end, wait_end);
}

TEST_F(NoticeTest, FullPipeRefusesTheByteButStillCountsAsAWakeUp) {
  int32_t notice_end = -1, wait_end = -1;
  ASSERT_EQ(create_notice_handle(&notice_end, &wait_end), 0);
  int32_t ret = 0;
  // Counting up to the first refusal works only because the write end does not block; otherwise
  // this loop would hang on the full pipe.
  int writes = 0;
  while ((ret = notice_impl(notice_end)) == 0) ++writes;
  EXPECT_EQ(ret, EAGAIN);
  EXPECT_GT(writes, 0);
  // The pipe is still full here. notice_wake reports success all the same, since the bytes already
  // waiting are enough to wake the reader.
  EXPECT_EQ(notice_wake(notice_end), 0);
  EXPECT_EQ(drain_notice(wait_end), 0);
  char byte;
  // Unlike reset_notice, which takes one byte, drain_notice has emptied the whole pipe, so a
  // direct read finds nothing and does not block.
  EXPECT_EQ(read(wait_end, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  destory_notice_handle(notice_end, wait_end);
}

TEST_F(NoticeTest, NoticeQueuePairsEveryElementWithOneByte) {
  NOTICE_QUEUE queue;
  ASSERT_EQ(notice_queue_init(&queue, 2), 0);
  int a = 1, b = 2;
  ASSERT_EQ(push_notice_node(&queue, &a), 0);
  ASSERT_EQ(push_notice_node(&queue, &b), 0);
  // The queue was made for 2 elements, so this third push is refused, and the pops below yield
  // just a and b.
  ASSERT_EQ(push_notice_node_without_alloc(&queue, &a), QV_ERR_QUEUE_FULL);
  void *got = nullptr;
  ASSERT_EQ(pop_notice_node(&queue, &got), 0);
  EXPECT_EQ(got, &a);
  ASSERT_EQ(pop_notice_node(&queue, &got), 0);
  EXPECT_EQ(got, &b);
  // Popping an empty queue succeeds and stores null, so a caller has to test the pointer and not
  // the return value.
  ASSERT_EQ(pop_notice_node(&queue, &got), 0);
  EXPECT_EQ(got, nullptr);
  char byte;
  EXPECT_EQ(read(queue._waitable_handle, &byte, 1), -1);  // both bytes were read back
  notice_queue_uninit(&queue);
}

TEST_F(NoticeTest, MarkedQueueWritesItsHandleOnlyWhileTheReaderIsAboutToSleep) {
  NOTICE_QUEUE queue;
  WAKE_WORD word;
  ASSERT_EQ(notice_queue_init_marked(&queue, 4, &word), 0);
  // This handle is read as an eight-byte counter, so a single read shows how many writes have come
  // in since the last one.
  const int fd = queue._waitable_handle;
  uint64_t count = 0;
  int a = 1;

  // The reader is awake: the push is counted, the handle left alone.
  uint32_t noted = wake_word_note(&word);
  // The note was taken before this push, which makes it out of date; that is what the sleep check
  // below notices.
  ASSERT_EQ(push_notice_node(&queue, &a), 0);
  EXPECT_EQ(read(fd, &count, sizeof count), -1);
  EXPECT_EQ(errno, EAGAIN);
  // A push after the reader's look at its queue keeps it from sleeping.
  EXPECT_FALSE(wake_word_prepare_sleep(&word, noted));

  // About to sleep: the first push writes the handle, the next ones do not.
  noted = wake_word_note(&word);
  // A fresh note permits sleep although the first element is still queued: the word follows
  // pushes, not the queue's contents. A reader must therefore take its note first and look at the
  // queue afterwards.
  ASSERT_TRUE(wake_word_prepare_sleep(&word, noted));
  ASSERT_EQ(push_notice_node(&queue, &a), 0);
  ASSERT_EQ(push_notice_node(&queue, &a), 0);
  ASSERT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  wake_word_awake(&word);
  ASSERT_EQ(push_notice_node(&queue, &a), 0);
  EXPECT_EQ(read(fd, &count, sizeof count), -1);

  void *got = nullptr;
  int popped = 0;
  while (pop_notice_node(&queue, &got) == 0 && got != nullptr) ++popped;
  // 1 push while awake, 2 while about to sleep and 1 after waking make 4, which also fills the
  // capacity of 4.
  EXPECT_EQ(popped, 4);
  notice_queue_uninit(&queue);
}

// Three threads serve one queue the way the file threads do while bursts of elements of every
// size arrive: every element is served (a lost wake-up leaves one waiting for ever), and a stop
// wakes every sleeper.
TEST_F(NoticeTest, WorkerWakeServesEveryElementOfBurstsAndWakesAllForAStop) {
  NOTICE_QUEUE queue;
  WORKER_WAKE wake;
  ASSERT_EQ(notice_queue_init_for_workers(&queue, 16, &wake), 0);
  // A queue made for workers has no descriptor to write; its sleepers wait on the WORKER_WAKE
  // instead.
  EXPECT_EQ(queue._notice_handle, -1);
  std::mutex pop_lock;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  // One round is: note, pop, then either sleep on that note or report the element taken and go
  // back to searching. The order matters, because a push or stop that arrives after the note must
  // keep the worker from sleeping through it.
  auto worker = [&] {
    worker_wake_search(&wake);
    for (;;) {
      const uint32_t noted = worker_wake_note(&wake);
      void *got = nullptr;
      bool more = false;
      {
        std::lock_guard<std::mutex> guard(pop_lock);
        pop_notice_node_without_dealloc(&queue, &got);
        // Worked out under the same lock as the pop, so no other worker can take an element
        // between the two and make the answer wrong.
        more = got != nullptr && queue_size(&queue._queue) > 0;
      }
      // An element popped in this round would be dropped here. That costs nothing, as stop is set
      // only after the wait for the served count to reach the pushed count.
      if (stop.load()) break;
      if (got == nullptr) {
        worker_wake_sleep(&wake, noted);
        continue;
      }
      worker_wake_took(&wake, more);
      served.fetch_add(1);
      worker_wake_search(&wake);
    }
    // Balances the search state the worker is in when it breaks out; the zero counters checked
    // after the joins depend on it.
    worker_wake_leave(&wake);
  };
  std::thread threads[3] = {std::thread(worker), std::thread(worker), std::thread(worker)};
  int item = 0;
  int pushed = 0;
  for (int burst = 0; burst < 3000; ++burst) {
    // Burst sizes run from 1 to 7 in turn, so 3000 bursts push 428 * 28 + 10 = 11994 elements.
    for (int i = 0; i <= burst % 7; ++i, ++pushed) ASSERT_EQ(push_notice_node(&queue, &item), 0);
    if (burst % 3 == 0) std::this_thread::yield();
    // Now and then the workers run dry and go to sleep before the next burst.
    if (burst % 500 == 0) {
      for (int waited = 0; served.load() < pushed && waited < 30000; ++waited) qv_sleep(1);
    }
  }
  // The wait is bounded, so a lost wake-up shows up as a failed count below instead of a test that
  // never ends.
  for (int waited = 0; served.load() < pushed && waited < 30000; ++waited) qv_sleep(1);
  EXPECT_EQ(served.load(), pushed);
  stop.store(true);
  // stop is stored before the wake, so a worker woken by this call is sure to see it.
  worker_wake_all(&wake);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wake._searching.load(), 0u);
  EXPECT_EQ(wake._idle.load(), 0u);
  notice_queue_uninit(&queue);
}

class SelectorTest : public NoticeTest {
 protected:
  void SetUp() override {
    NoticeTest::SetUp();
    ASSERT_EQ(create_selector(64, &selector_), 0);
  }
  // The selector goes before the descriptors it watches are closed, and the OS layer goes last.
  void TearDown() override {
    destory_selector(selector_);
    for (int fd : fds_) close(fd);
    NoticeTest::TearDown();
  }
  // A connected pair of stream sockets.
  void pair(int *a, int *b) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    *a = sv[0];
    *b = sv[1];
    // The second end is stored last on purpose: a test that closes it by itself calls pop_back,
    // which keeps TearDown from closing the same number twice.
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
  }
  SELECTOR *selector_ = nullptr;
  std::vector<int> fds_;
};

TEST_F(SelectorTest, SixtyFifthChannelIsRefusedAndAFreedIndexIsReused) {
  std::vector<int> ends;
  for (int i = 0; i < 64; ++i) {
    int a, b;
    pair(&a, &b);
    int32_t index = -1;
    ASSERT_EQ(add_a_channel(selector_, a, SELECTOR_READ, static_cast<uintptr_t>(i), &index), 0);
    EXPECT_EQ(index, i);
    ends.push_back(a);
  }
  EXPECT_TRUE(is_channel_full(selector_));
  int a, b;
  pair(&a, &b);
  EXPECT_EQ(add_a_channel(selector_, a, SELECTOR_READ, 99), QV_ERR_SELECTOR_FULL);
  // An index of -1 makes the call look the channel up by its descriptor.
  ASSERT_EQ(del_a_channel(selector_, -1, ends[10]), 0);
  ASSERT_EQ(del_a_channel(selector_, -1, ends[20]), 0);
  EXPECT_EQ(del_a_channel(selector_, -1, ends[20]), QV_ERR_SELECTOR_NOT_FOUND);
  int32_t index = -1;
  ASSERT_EQ(add_a_channel(selector_, a, SELECTOR_READ, 99, &index), 0);
  // Slots 10 and 20 are both free, and the new channel gets 10, not the slot freed last. Its data
  // must be the new 99 and not the 10 stored by the former channel.
  EXPECT_EQ(index, 10);
  uintptr_t data = 0;
  ASSERT_EQ(get_channel_data(selector_, 10, &data), 0);
  EXPECT_EQ(data, 99u);
}

TEST_F(SelectorTest, ReadyChannelsAreWalkedUntil2351) {
  int a1, b1, a2, b2;
  pair(&a1, &b1);
  pair(&a2, &b2);
  ASSERT_EQ(add_a_channel(selector_, a1, SELECTOR_READ, 1), 0);
  // This channel asks for both directions, but its peer sends nothing, so only the write side
  // fires.
  ASSERT_EQ(add_a_channel(selector_, a2, SELECTOR_READ | SELECTOR_WRITE, 2), 0);
  ASSERT_EQ(write(b1, "x", 1), 1);
  EXPECT_EQ(selector_wait(selector_, -1), 2);  // a1 readable, a2 writable
  int32_t index = -1;
  ASSERT_EQ(get_next_channel(selector_, &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(is_channel_readable(selector_, index));
  EXPECT_FALSE(is_channel_writable(selector_, index));
  ASSERT_EQ(get_next_channel(selector_, &index), 0);
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(is_channel_writable(selector_, index));
  EXPECT_FALSE(is_channel_readable(selector_, index));
  EXPECT_EQ(get_next_channel(selector_, &index), QV_ERR_SELECTOR_NO_MORE);

  // Wanting nothing takes the channel out of the wait; wanting again puts it back.
  ASSERT_EQ(modify_a_channel(selector_, -1, a2, 0, 2), 0);
  ASSERT_EQ(modify_a_channel(selector_, 0, a1, 0, 1), 0);
  // The byte sent to a1 is still unread, so a1 would count as ready here if it were still being
  // waited for.
  EXPECT_EQ(selector_wait(selector_, 0), 0);
  ASSERT_EQ(modify_a_channel(selector_, -1, a2, SELECTOR_WRITE_ALT, 2), 0);
  EXPECT_EQ(selector_wait(selector_, 0), 1);
  EXPECT_EQ(modify_a_channel(selector_, -1, 12345, SELECTOR_READ, 0), QV_ERR_SELECTOR_NOT_FOUND);
  // Sets the fired state by hand; the error check below sees it without another wait.
  EXPECT_EQ(update_selector_by_fd(selector_, a1, SELECTOR_FIRED_ERROR), 0);
  EXPECT_TRUE(is_channel_error(selector_, 0));
}

TEST_F(SelectorTest, DataSentBeforeThePeerClosedIsReadableThenTheEndIsSeen) {
  int a, b;
  pair(&a, &b);
  ASSERT_EQ(add_a_channel(selector_, a, SELECTOR_READ, 1), 0);
  ASSERT_EQ(write(b, "hello", 5), 5);
  close(b);
  fds_.pop_back();
  // The peer is already gone, yet the channel must not count as failed, or a caller would drop the
  // five bytes still to be read.
  ASSERT_EQ(selector_wait(selector_, -1), 1);
  EXPECT_TRUE(is_channel_readable(selector_, 0));
  EXPECT_FALSE(is_channel_error(selector_, 0));
  char buf[16];
  EXPECT_EQ(read(a, buf, sizeof buf), 5);
  ASSERT_EQ(selector_wait(selector_, -1), 1);
  EXPECT_TRUE(is_channel_readable(selector_, 0));
  EXPECT_EQ(read(a, buf, sizeof buf), 0);  // the reader finds the end itself
}

TEST_F(SelectorTest, HangUpWithNothingToReadAndARefusedConnectAreErrors) {
  int a, b;
  pair(&a, &b);
  ASSERT_EQ(add_a_channel(selector_, a, SELECTOR_WRITE, 1), 0);
  // Shutting this side and closing the peer ends both directions, which is reported as an error
  // although only writing was asked for.
  shutdown(a, SHUT_WR);
  close(b);
  fds_.pop_back();
  ASSERT_EQ(selector_wait(selector_, -1), 1);
  EXPECT_TRUE(is_channel_error(selector_, 0));

  // A connect to a closed port on 127.0.0.1.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname must read it before the
  // close gives it up.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  close(listener);  // the port is now closed
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  fds_.push_back(s);
  int r = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  // A non-blocking connect may be refused at once or only later, so either outcome is accepted and
  // the selector has to report the failure.
  ASSERT_TRUE(r == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  int32_t index = -1;
  ASSERT_EQ(add_a_channel(selector_, s, SELECTOR_WRITE, 2, &index), 0);
  // The hung-up channel from the first half is still registered and counts too, hence at least 1
  // and not exactly 1.
  ASSERT_GE(selector_wait(selector_, -1), 1);
  EXPECT_TRUE(is_channel_error(selector_, index));
}

TEST_F(NoticeTest, TwoSignalsBeforeAWaitAreOneSignal) {
  SEVENT event;
  ASSERT_EQ(init_simple_event(&event), 0);
  ASSERT_EQ(signal_sevent_handle(&event), 0);
  ASSERT_EQ(signal_sevent_handle(&event), 0);
  EXPECT_EQ(sevent_pending_count(&event), 1);
  ASSERT_EQ(wait_sevent_handle(&event), 0);
  EXPECT_EQ(sevent_pending_count(&event), 0);
  uninit_simple_event(&event);
}

TEST_F(NoticeTest, ACopyOfAnEventWakesTheThreadWaitingOnTheOriginal) {
  SEVENT event;
  ASSERT_EQ(init_simple_event(&event), 0);
  // Both structs refer to the same underlying event, so only one of them is uninitialised at the
  // end.
  SEVENT copy = event;
  std::atomic<int> woke{0};
  std::thread waiter([&] {
    for (int i = 0; i < 1000; ++i) {
      wait_sevent_handle(&event);
      woke.fetch_add(1);
    }
  });
  // Each signal is consumed before the next one is sent, so none is merged away.
  for (int i = 0; i < 1000; ++i) {
    signal_sevent_handle(&copy);
    while (woke.load() <= i) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(woke.load(), 1000);
  uninit_simple_event(&event);
}

TEST_F(NoticeTest, EventsNeedTheEventModule) {
  // SetUp has already brought the module up, so it is taken down here first and restored before
  // TearDown runs.
  uninit_event_module();
  SEVENT event;
  EXPECT_EQ(init_simple_event(&event), -1);
  ASSERT_EQ(init_event_module(), 0);
  EXPECT_EQ(init_simple_event(&event), 0);
  uninit_simple_event(&event);
}

}  // namespace
