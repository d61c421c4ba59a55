// The asynchronous frame on an injected clock. Tests move the clock, then wait on a real
// handshake with the frame thread (settle) that returns once every timer due at that time has
// called back; nothing sleeps to let time pass.
#include "asyn_frame/asyn_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "common/errcode.h"
#include "common/qv_os.h"
#include "fake_clock.h"
#include "interface/qv_time.h"

namespace {

// Drives the frame on a fake clock and checks timers, cancels, posted calls, watched descriptors,
// start and stop, and the hand-over to a reactor's worker. Work enters the frame through on_frame,
// which posts a job and blocks until a two-hop barrier has come back, so a test can look at the
// log straight after. Callbacks append to a locked log that the test thread empties with take_log.
// A test sets the clock before it calls settle, because the frame judges what is due by this
// clock. ReactorTest adds a worker that moves one step for each command.
qvtest::FakeClock g_clock(1000);
// A plain function, so that it can be handed to qv_set_time_ms_source.
uint32_t fake_ms() {
  return g_clock.now();
}

// A one-shot handshake between two threads.
struct Latch {
  std::mutex lock;
  std::condition_variable cond;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    // Notifying under the lock matters: in on_frame the latch lives on the waiter's stack, and the
    // waiter cannot return and destroy cond while this thread still holds the lock.
    cond.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers a release that came before the wait as well as spurious wake-ups.
    // Nothing closes the latch again, so each handshake needs a new one.
    cond.wait(guard, [this] { return open; });
  }
};

struct Fired {
  uintptr_t user;
  int32_t err;
  int32_t left;
  uint32_t elapsed;
  uint32_t id;
  uint32_t at;  // the clock when it was collected
  // elapsed and id are left out: expected entries cannot know the id, and the tests check elapsed
  // separately.
  bool operator==(const Fired &o) const {
    return user == o.user && err == o.err && left == o.left && at == o.at;
  }
};

std::mutex g_log_lock;
std::vector<Fired> g_log;

// Runs on the frame thread while the test thread may be reading, hence the lock. The clock is
// stamped here, so an entry shows at which clock setting the callback ran.
void record(const MSG_INFO *info, int32_t err, int32_t left, uint32_t elapsed, uint32_t id) {
  std::lock_guard<std::mutex> guard(g_log_lock);
  g_log.push_back(Fired{info->_user_data, err, left, elapsed, id, g_clock.now()});
}

// Swapping empties the log, so a call returns only what was recorded since the one before. Many
// checks rely on this to show that nothing further happened.
std::vector<Fired> take_log() {
  std::lock_guard<std::mutex> guard(g_log_lock);
  std::vector<Fired> out;
  out.swap(g_log);
  return out;
}

void open_latch(const MSG_INFO *info, int32_t, int32_t, uint32_t, uint32_t) {
  reinterpret_cast<Latch *>(info->_user_data)->release();
}

// The first hop of the barrier: runs after the timers of its round have expired, and queues the
// second behind whatever their callbacks queued (a cancel's -2, say).
void barrier_hop(const MSG_INFO *info, int32_t, int32_t, uint32_t, uint32_t) {
  EXPECT_EQ(start_timer(open_latch, 1, 0, 0, info->_user_data, nullptr), 0);
}

// Runs fn on the frame thread and returns once the frame has also armed what fn posted and
// called back every timer due at the clock's present time, with what those callbacks caused:
// the latch opens behind two immediate messages posted after fn, and the frame calls back
// immediate messages only after it has armed the messages posted before them and expired the
// timers of that round.
void on_frame(const std::function<void()> &fn) {
  // The job and its latch live on this stack frame. That works because the wait at the end keeps
  // the function from returning until the frame thread has opened the latch.
  struct Job {
    const std::function<void()> *fn;
    Latch done;
  } job{&fn, {}};
  ASSERT_EQ(post_message_from_other_thread(
                [](void *arg) -> int32_t {
                  auto *j = static_cast<Job *>(arg);
                  (*j->fn)();
                  // Posted after fn has run, so the barrier queues behind whatever fn posted. One
                  // notice with a period of 0 makes it an immediate message.
                  EXPECT_EQ(start_timer(barrier_hop, 1, 0, 0, reinterpret_cast<uintptr_t>(&j->done),
                                        nullptr),
                            0);
                  return 0;
                },
                &job),
            0);
  job.done.wait();
}

void settle() {
  // The job is empty; only the barrier behind it matters.
  on_frame([] {});
}

class AsynFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    // These tests drive the frame alone (or with a reactor of their own).
    for (int k = 0; k < FRAME_REACTOR_COUNT; ++k) ASSERT_EQ(set_frame_reactor(k, nullptr), 0);
    g_clock.set(1000);
    // The clock source is switched before a test starts the frame, so the frame never measures a
    // timer partly on real time.
    qv_set_time_ms_source(fake_ms);
    set_critical_error(0);
    // Throws away entries an earlier test may have left behind.
    take_log();
  }
  void TearDown() override {
    // The stop comes first, so that no frame thread is still using the reactors or the fake clock
    // when they are taken away. It also returns 0 when the test has already stopped the frame.
    EXPECT_EQ(stop_asyn_frame(), 0);
    for (int k = 0; k < FRAME_REACTOR_COUNT; ++k) set_frame_reactor(k, nullptr);
    qv_set_time_ms_source(nullptr);
    set_critical_error(0);
    vz_os_uninit();
  }
  void start() { ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0); }
  // Timers may be started only on the frame thread, hence the detour through on_frame. On return
  // the timer is armed, so its first tick is due one period after the clock's present value.
  uint32_t timer(int16_t notices, uint32_t period, uintptr_t user) {
    uint32_t id = 0;
    on_frame([&] { EXPECT_EQ(start_timer(record, notices, period, 0, user, &id), 0); });
    return id;
  }
  // By the time this returns, the cancelled callback, if there is one, is already in the log.
  void cancel(uint32_t id) {
    on_frame([&] { EXPECT_EQ(cancel_timer(id), 0); });
  }
  void at(uint32_t now) {
    g_clock.set(now);
    settle();
  }
};

class TimerTickTest : public AsynFrameTest, public ::testing::WithParamInterface<uint32_t> {};

// One-shot, counted and endless timers, stepped 10 ms at a time, with a look 1 ms before each
// tick; the second start crosses the 32-bit wrap 96 ms in.
TEST_P(TimerTickTest, OneShotCountedAndEndlessTimersFireOnTheirTick) {
  const uint32_t t0 = GetParam();
  g_clock.set(t0);
  start();
  timer(1, 50, 1);
  timer(3, 100, 2);
  uint32_t endless = timer(MSG_NOTICE_ENDLESS, 70, 3);
  std::vector<Fired> want;
  want.push_back({1, -1, 0, 50, 0, t0 + 50});
  // An endless timer reports -1 left at each tick. Its five ticks fall at +70 to +350; the sixth,
  // at +420, lies beyond the loop's end at +390.
  for (uint32_t k = 1; k <= 5; ++k) want.push_back({3, -1, -1, 70, 0, t0 + 70 * k});
  for (uint32_t k = 1; k <= 3; ++k) {
    // The notices left count down to zero: 2 at +100, 1 at +200 and 0 at +300.
    want.push_back({2, -1, static_cast<int32_t>(3 - k), 100, 0, t0 + 100 * k});
  }
  std::sort(want.begin(), want.end(), [](const Fired &a, const Fired &b) {
    // The signed difference keeps the order right across the wrap. From 0xFFFFFFA0, +50 is
    // 0xFFFFFFD2 and +100 is 4; 4 minus 0xFFFFFFD2 gives 50, so the second sorts later, where a
    // plain comparison would put it first.
    return a.at - b.at != 0 ? static_cast<int32_t>(a.at - b.at) < 0 : a.user < b.user;
  });
  std::vector<Fired> got;
  for (uint32_t ms = 10; ms <= 390; ms += 10) {
    at(t0 + ms - 1);
    EXPECT_TRUE(take_log().empty()) << "early at +" << ms - 1;
    at(t0 + ms);
    std::vector<Fired> now = take_log();
    std::sort(now.begin(), now.end(),
              [](const Fired &a, const Fired &b) { return a.user < b.user; });
    for (const Fired &f : now) {
      // elapsed counts from the previous tick and not from the start: the endless timer reports 70
      // at +140 as well.
      EXPECT_EQ(f.elapsed, f.user == 1 ? 50u : f.user == 2 ? 100u : 70u);
      got.push_back(f);
    }
  }
  EXPECT_EQ(got, want);
  cancel(endless);
  at(t0 + 400);
  std::vector<Fired> last = take_log();
  // The cancel accounts for the single entry. The tick that would have come at +420 must not show
  // up, even at +5000.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].user, 3u);
  EXPECT_EQ(last[0].err, MSG_CANCELLED);
  at(t0 + 5000);
  EXPECT_TRUE(take_log().empty());
}

// The second value is 0xFFFFFFA0, which is 96 short of 2^32.
INSTANTIATE_TEST_SUITE_P(Clock, TimerTickTest, ::testing::Values(1000u, 0xFFFFFFFFu - 95));

// The victims' ids, for callbacks that cancel them.
std::atomic<uint32_t> g_victim{0};

void record_and_cancel_victim(const MSG_INFO *info, int32_t err, int32_t left, uint32_t elapsed,
                              uint32_t id) {
  // Recorded before the cancel, so the canceller's entry comes ahead of the victim's.
  record(info, err, left, elapsed, id);
  EXPECT_EQ(cancel_timer(g_victim.load()), 0);
}

TEST_F(AsynFrameTest, CancelInsideAnotherCallbackGivesMinusTwoWhetherOrNotTheVictimExpired) {
  start();
  // The victim expires in the same pass, after the canceller.
  on_frame([&] {
    uint32_t victim = 0;
    // Both timers are due at 1050, and the canceller is posted first so that it is called back
    // first.
    ASSERT_EQ(start_timer(record_and_cancel_victim, 1, 50, 0, 1, nullptr), 0);
    ASSERT_EQ(start_timer(record, 1, 50, 0, 2, &victim), 0);
    // Set inside the same job, before the clock moves, so the canceller cannot run with an old id.
    g_victim = victim;
  });
  at(1050);
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].user, 1u);
  EXPECT_EQ(log[0].err, MSG_TIMEOUT);
  EXPECT_EQ(log[1].user, 2u);
  // The victim was already due in this pass, but its callback had not run yet, so the cancel still
  // wins over the timeout.
  EXPECT_EQ(log[1].err, MSG_CANCELLED);
  EXPECT_EQ(log[1].left, 0);

  // The victim has not expired yet.
  on_frame([&] {
    uint32_t victim = 0;
    ASSERT_EQ(start_timer(record_and_cancel_victim, 1, 50, 0, 3, nullptr), 0);
    // Armed at 1050, the canceller fires at 1100 while this victim would not be due before 1550.
    // The later look at 3000 shows that it is really gone.
    ASSERT_EQ(start_timer(record, MSG_NOTICE_ENDLESS, 500, 0, 4, &victim), 0);
    g_victim = victim;
  });
  at(1100);
  log = take_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].user, 3u);
  EXPECT_EQ(log[1].user, 4u);
  EXPECT_EQ(log[1].err, MSG_CANCELLED);
  at(3000);
  EXPECT_TRUE(take_log().empty());
}

void cancel_self(const MSG_INFO *info, int32_t err, int32_t left, uint32_t elapsed, uint32_t id) {
  record(info, err, left, elapsed, id);
  // The cancelled callback comes through here too; the check keeps it from cancelling an id that
  // has already ended.
  if (err == MSG_TIMEOUT) {
    EXPECT_EQ(cancel_timer(id), 0);
  }
}

TEST_F(AsynFrameTest, EndlessTimerCancellingItselfEndsWithOneCancelledCallback) {
  start();
  on_frame([] { ASSERT_EQ(start_timer(cancel_self, MSG_NOTICE_ENDLESS, 20, 0, 7, nullptr), 0); });
  at(1020);
  at(1040);
  at(2000);
  std::vector<Fired> log = take_log();
  // The timer fires at 1020 and cancels itself in that callback, so moving on to 1040 and 2000
  // adds nothing.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].err, MSG_TIMEOUT);
  EXPECT_EQ(log[1].err, MSG_CANCELLED);
}

TEST_F(AsynFrameTest, TimeoutZeroCallsBackAtOnceAndCancelledIdsLeaveNothingBehind) {
  start();
  timer(1, 0, 5);
  settle();
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].err, MSG_TIMEOUT);
  EXPECT_EQ(log[0].elapsed, 0u);
  EXPECT_EQ(log[0].left, 0);
  // Cancelling gone or unknown ids changes nothing for live ones.
  uint32_t live = timer(1, 100, 6);
  // The id of a finished timer, an id that was not handed out and 0 are all accepted with result
  // 0, so a caller need not know whether its timer is still alive.
  cancel(log[0].id);
  cancel(live + 1000);
  cancel(0);
  at(1100);
  log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].user, 6u);
  EXPECT_EQ(log[0].err, MSG_TIMEOUT);
}

TEST_F(AsynFrameTest, CriticalErrorReplacesTheTimeout) {
  start();
  timer(1, 30, 1);
  // Set after the timer was armed: the code is picked up at callback time, so timers already
  // waiting are affected as well.
  set_critical_error(1234);
  at(1030);
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].err, 1234);
}

TEST_F(AsynFrameTest, CallsAreRefusedWhereTheyDoNotBelong) {
  start();
  MSG_INFO info{};
  EXPECT_EQ(post_message(&info, record, 1, 10, nullptr), ASYN_FRAME_ERR_WRONG_THREAD);
  EXPECT_EQ(cancel_timer(1), ASYN_FRAME_ERR_WRONG_THREAD);
  EXPECT_EQ(post_message_from_other_thread(nullptr, nullptr), ASYN_FRAME_ERR_NO_CALLBACK);
  on_frame([] {
    MSG_INFO op{};
    // The check word is filled in so that the refusals below come from the operation itself.
    op._check_word = MSG_INFO_CHECK_WORD;
    EXPECT_EQ(post_message(&op, nullptr, 1, 10, nullptr), ASYN_FRAME_ERR_NO_CALLBACK);
    op._device_type = DEVICE_FS;
    op._operation_type = OP_PROXY_CONNECT;
    EXPECT_EQ(post_message(&op, record, 1, 10, nullptr), ASYN_FRAME_ERR_INVALID_OPERATION);
    op._device_type = DEVICE_NONE;
    op._operation_type = 12;
    EXPECT_EQ(post_message(&op, record, 1, 10, nullptr), ASYN_FRAME_ERR_INVALID_OPERATION);
    op._device_type = DEVICE_SOCKET_TCP;
    op._operation_type = DEVICE_SOCKET_TCP;  // a socket type without a socket operation
    EXPECT_EQ(post_message(&op, record, 1, 10, nullptr), ASYN_FRAME_ERR_INVALID_OPERATION);
    OP_PARA_CONNSOCK_RW rw{};
    op._device_type = DEVICE_SOCKET_TCP;
    op._operation_type = OP_RECV;
    op._operation_parameter = &rw;
    // Type, operation and parameter now fit together, so the call gets past those checks and fails
    // only because SetUp removed the reactors.
    EXPECT_EQ(post_message(&op, record, 1, 10, nullptr), ASYN_FRAME_ERR_NO_REACTOR);
    EXPECT_EQ(cancel_message_by_device_id(5, DEVICE_FS), ASYN_FRAME_ERR_INVALID_DEVICE);
    // A socket type with nothing pending is not an error, while a type that cannot be cancelled by
    // device id is refused.
    EXPECT_EQ(cancel_message_by_device_id(5, DEVICE_SOCKET_TCP), 0);
    // The preset of 99 shows that the 0 below was written by the call.
    uint32_t count = 99;
    EXPECT_EQ(peek_operation_count_by_device_id(5, DEVICE_SOCKET_UDP, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(peek_operation_count_by_device_id(5, DEVICE_NONE, &count),
              ASYN_FRAME_ERR_INVALID_DEVICE);
    EXPECT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), ASYN_FRAME_ERR_RUNNING);
    // Stopping waits for the frame thread, so from that thread itself it would wait for ever; it
    // is refused instead.
    EXPECT_EQ(stop_asyn_frame(), EDEADLK);
    // No notices: freed without a callback.
    EXPECT_EQ(start_timer(record, 0, 10, 0, 9, nullptr), 0);
    // The frame thread may post a call to itself; it runs later, never while posting.
    EXPECT_EQ(post_message_from_other_thread(
                  [](void *) -> int32_t {
                    MSG_INFO info{};
                    info._user_data = 10;
                    record(&info, 0, 0, 0, 0);
                    return 0;
                  },
                  nullptr),
              0);
    // Still inside the job that posted the call, so an entry here would mean that the call ran
    // during the post.
    EXPECT_TRUE(take_log().empty());
  });
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].user, 10u);
  at(2000);
  // The timer without notices would have been due at 1010; at 2000 there is still no trace of it.
  EXPECT_TRUE(take_log().empty());
  // Reactors can be changed only while no frame is running, which is why the fixtures set them
  // before the start.
  EXPECT_EQ(set_frame_reactor(FRAME_REACTOR_DNS, nullptr), ASYN_FRAME_ERR_RUNNING);
}

std::atomic<int> g_steps_on_frame{0};

int32_t init_with_timer(void *arg) {
  if (is_asyn_frame_thread()) g_steps_on_frame.fetch_add(1);
  // start_timer accepts the call because the init step runs on the frame thread. The argument
  // comes back as the user data of the log entry.
  return start_timer(record, 1, 10, 0, reinterpret_cast<uintptr_t>(arg), nullptr);
}
int32_t uninit_step(void *) {
  if (is_asyn_frame_thread()) g_steps_on_frame.fetch_add(1);
  return 0;
}
int32_t failing_init(void *arg) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
}

TEST_F(AsynFrameTest, StartReturnsItsOwnResultAndRefusesASecondThread) {
  // The init step's own code comes back from the start, and it is also kept as the critical error
  // and the exit code. No thread is left behind.
  EXPECT_EQ(start_asyn_frame(failing_init, reinterpret_cast<void *>(77), uninit_step, nullptr), 77);
  EXPECT_FALSE(is_asyn_frame_running());
  EXPECT_FALSE(asyn_frame_thread_exists());
  EXPECT_EQ(get_critical_error(), 77);
  EXPECT_EQ(asyn_frame_exit_code(), 77);
  EXPECT_EQ(post_message_from_other_thread(uninit_step, nullptr), ASYN_FRAME_ERR_NOT_RUNNING);
  // The failed start left 77 as the critical error, which takes the place of MSG_TIMEOUT in
  // callbacks, so it is cleared before the next run.
  set_critical_error(0);
  g_steps_on_frame = 0;
  ASSERT_EQ(start_asyn_frame(init_with_timer, reinterpret_cast<void *>(8), uninit_step, nullptr),
            0);
  EXPECT_TRUE(is_asyn_frame_running());
  EXPECT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), ASYN_FRAME_ERR_RUNNING);
  settle();  // the init step's timer is armed in the first pass
  at(1010);
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].user, 8u);
  EXPECT_EQ(stop_asyn_frame(), 0);
  EXPECT_EQ(asyn_frame_status(), ASYN_FRAME_FINISHED);
  EXPECT_EQ(g_steps_on_frame.load(), 2);  // init and uninit, both on the frame thread
  EXPECT_EQ(stop_asyn_frame(), 0);
  EXPECT_EQ(asyn_frame_exit_code(), 0);
}

TEST_F(AsynFrameTest, TwentyStartStopCyclesComplete) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    uint32_t t = 1000 + cycle * 100;
    g_clock.set(t);
    ASSERT_EQ(
        start_asyn_frame(init_with_timer, reinterpret_cast<void *>(cycle), uninit_step, nullptr),
        0);
    // Its first tick would be at t + 20, but the clock goes only to t + 10, so the init step's
    // timer is the only one to fire. The stop must drop this one silently, or the next cycle would
    // find a second entry.
    timer(MSG_NOTICE_ENDLESS, 20, 100 + cycle);  // still armed when the frame stops
    at(t + 10);
    std::vector<Fired> log = take_log();
    ASSERT_EQ(log.size(), 1u) << cycle;
    EXPECT_EQ(log[0].user, static_cast<uintptr_t>(cycle));
    ASSERT_EQ(stop_asyn_frame(), 0);
    EXPECT_FALSE(asyn_frame_thread_exists());
  }
}

TEST_F(AsynFrameTest, FourThreadsPostingTenThousandCallsEachAllRunInOrder) {
  start();
  constexpr int kThreads = 4;
  constexpr uint32_t kCalls = 10000;
  struct Call {
    std::vector<uint32_t> *seen;
    uint32_t seq;
  };
  // No lock is needed: only the frame thread appends, and the test reads after the joins and one
  // last handshake.
  std::vector<uint32_t> seen[kThreads];  // written on the frame thread only
  std::vector<std::vector<Call>> calls(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Sized in full before a thread starts, so the addresses handed to the frame stay valid.
    calls[t].resize(kCalls);
    for (uint32_t i = 0; i < kCalls; ++i) calls[t][i] = Call{&seen[t], i};
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (uint32_t i = 0; i < kCalls; ++i) {
        ASSERT_EQ(post_message_from_other_thread(
                      [](void *arg) -> int32_t {
                        auto *call = static_cast<Call *>(arg);
                        call->seen->push_back(call->seq);
                        return 0;
                      },
                      &calls[t][i]),
                  0);
      }
    });
  }
  for (std::thread &p : posters) p.join();
  on_frame([] {});  // runs after every call posted before it
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), kCalls) << t;
    // The order is checked within each poster; how the four streams mix is left open.
    for (uint32_t i = 0; i < kCalls; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

// A descriptor the frame thread watches itself: its callback runs once per arming when data is
// there (also data that was there before the arming), not after the watch was dropped; calls from
// other threads still wake the frame while it waits on the descriptor.
TEST_F(AsynFrameTest, WatchedDescriptorCallsBackOncePerArming) {
  start();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Static, so that the callback below can name it without a capture and still convert to a plain
  // function pointer.
  static std::atomic<int> ready_calls{0};
  ready_calls = 0;
  auto on_ready = [](void *arg) {
    EXPECT_TRUE(is_asyn_frame_thread());
    EXPECT_EQ(arg, &ready_calls);
    ++ready_calls;
  };
  auto wait_for = [](int n) {
    // Polls in real time for up to 5000 sleeps of 1 ms, since this callback depends on the
    // descriptor and not on the fake clock.
    for (int i = 0; i < 5000 && ready_calls.load() < n; ++i) usleep(1000);
    return ready_calls.load();
  };
  EXPECT_EQ(frame_watch_readable(fds[0], on_ready, &ready_calls), ASYN_FRAME_ERR_WRONG_THREAD);
  on_frame([&] { EXPECT_EQ(frame_watch_readable(fds[0], on_ready, &ready_calls), 0); });
  // The frame now waits on the descriptor: posted calls must still wake it.
  for (int i = 0; i < 200; ++i) settle();
  EXPECT_EQ(ready_calls.load(), 0);
  ASSERT_EQ(write(fds[1], "a", 1), 1);
  EXPECT_EQ(wait_for(1), 1);
  ASSERT_EQ(write(fds[1], "b", 1), 1);  // disarmed: no second call
  settle();
  settle();
  EXPECT_EQ(ready_calls.load(), 1);
  on_frame([&] { EXPECT_EQ(frame_watch_readable(fds[0], on_ready, &ready_calls), 0); });
  // Arming looks at whether data is there, not at whether it is new: the unread a and b set it off
  // at once. The read below then takes exactly those 2 bytes.
  EXPECT_EQ(wait_for(2), 2);  // the bytes still unread
  char buf[4];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 2);
  on_frame([&] {
    EXPECT_EQ(frame_watch_readable(fds[0], on_ready, &ready_calls), 0);
    // Armed and dropped within one job, so the frame has no chance to wait on the descriptor in
    // between.
    frame_unwatch(fds[0]);
  });
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  settle();
  settle();
  EXPECT_EQ(ready_calls.load(), 2);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(AsynFrameTest, PostersGetAnErrorOnceTheFrameHasStoppedAndAcceptedCallsStillRun) {
  start();
  Latch hold;
  Latch held;
  Latch *latches[2] = {&hold, &held};
  ASSERT_EQ(post_message_from_other_thread(
                [](void *arg) -> int32_t {
                  auto *latches = static_cast<Latch **>(arg);
                  // held tells the test that the frame thread is inside this call; hold keeps it
                  // there, so calls pile up while the stop is being asked for.
                  latches[1]->release();
                  latches[0]->wait();
                  return 0;
                },
                latches),
            0);
  held.wait();  // the frame thread is now inside that call

  // 8 threads with 20 calls each make 160 posts, while the frame thread serves none of them until
  // hold is released.
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;  // far more than the 16 call records
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int32_t ret = post_message_from_other_thread(
            [](void *arg) -> int32_t {
              static_cast<std::atomic<int> *>(arg)->fetch_add(1);
              return 0;
            },
            &ran);
        if (ret == 0) {
          accepted.fetch_add(1);
        } else {
          EXPECT_EQ(ret, ASYN_FRAME_ERR_NOT_RUNNING);
          refused.fetch_add(1);
        }
      }
    });
  }
  // The stop waits for the frame thread, which is still parked, so it needs a thread of its own.
  // hold is released only once the stop has been requested.
  std::thread stopper([] { EXPECT_EQ(stop_asyn_frame(), 0); });
  while (asyn_frame_status() != ASYN_FRAME_STOP_REQUESTED) std::this_thread::yield();
  hold.release();
  stopper.join();
  for (std::thread &p : posters) p.join();
  EXPECT_EQ(accepted + refused, kThreads * kCalls);
  // Zero from a post is a promise: calls accepted before the stop took effect must still run, and
  // a refused one must not.
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(post_message_from_other_thread([](void *) -> int32_t { return 0; }, nullptr),
            ASYN_FRAME_ERR_NOT_RUNNING);
}

// A reactor for host-name lookups whose worker thread pops and completes only when the test
// says so, so that every hand-over state can be reached on purpose.
struct TestReactor {
  DEVICE_REACTOR reactor;
  std::thread worker;
  // Guards the commands and counters below, which the test thread and the worker share.
  std::mutex lock;
  std::condition_variable cond;
  int pops = 0;
  bool complete = false;
  int32_t result = 0;
  bool stop = false;
  int done = 0;  // commands carried out
  int popped_none = 0;
  std::vector<MSG *> held;  // worker thread only
};
TestReactor *g_tr = nullptr;

void worker_loop() {
  std::unique_lock<std::mutex> guard(g_tr->lock);
  for (;;) {
    g_tr->cond.wait(guard, [] { return g_tr->stop || g_tr->pops > 0 || g_tr->complete; });
    // A stop comes before other commands, so messages still held are not completed.
    if (g_tr->stop) return;
    if (g_tr->pops > 0) {
      --g_tr->pops;
      MSG *msg = nullptr;
      EXPECT_EQ(pop_register_event_with_lock(&g_tr->reactor, &msg), 0);
      // An empty register queue or a cancelled lookup yields no message; the count lets a test
      // tell that from a real pop.
      if (msg == nullptr) {
        ++g_tr->popped_none;
      } else {
        auto *para = static_cast<OP_PARA_DNS *>(msg->_msg_info._operation_parameter);
        para->_ip_list[0] = 0x0100007F;
        para->_ip_count = 1;
        g_tr->held.push_back(msg);
      }
    } else {
      g_tr->complete = false;
      for (MSG *msg : g_tr->held) {
        EXPECT_EQ(notice_complete_event(&g_tr->reactor, g_tr->result, msg), 0);
      }
      g_tr->held.clear();
    }
    // Counted for either kind of command while the lock is held, so command can wait for exactly
    // the step it asked for.
    ++g_tr->done;
    g_tr->cond.notify_all();
  }
}

const FRAME_REACTOR g_test_reactor = {
    [](int32_t *wait_ends, uint32_t *count) -> int32_t {
      int32_t ret = device_reactor_init(&g_tr->reactor);
      if (ret != 0) return ret;
      // Cleared because the same TestReactor is started again after a stop.
      g_tr->stop = false;
      g_tr->worker = std::thread(worker_loop);
      // Handing the frame the completion queue's wait end is what lets a finished lookup wake it.
      wait_ends[0] = g_tr->reactor._complete_queue._waitable_handle;
      *count = 1;
      return 0;
    },
    []() -> int32_t {
      {
        std::lock_guard<std::mutex> guard(g_tr->lock);
        g_tr->stop = true;
        g_tr->cond.notify_all();
      }
      // The worker must be gone before held is cleared and the queues are torn down, since it uses
      // both.
      g_tr->worker.join();
      g_tr->held.clear();  // the frame frees what its workers still held
      return device_reactor_uninit(&g_tr->reactor);
    },
    [](MSG *msg) -> int32_t {
      // Registering stores the queue unit in the message's link; the cancel entry below passes
      // that link back to find the unit.
      return register_event(&g_tr->reactor, msg,
                            reinterpret_cast<QUEUE_UNIT **>(&msg->_pending_op_link));
    },
    [](MSG *msg, int32_t code) -> int32_t {
      return unregister_event_immediately(&g_tr->reactor, msg, code,
                                          static_cast<QUEUE_UNIT *>(msg->_pending_op_link));
    },
    [](MSG **msg) -> int32_t { return pop_complete_event(&g_tr->reactor, msg); },
    100,
    nullptr,
    nullptr,
};

class ReactorTest : public AsynFrameTest {
 protected:
  void SetUp() override {
    AsynFrameTest::SetUp();
    g_tr = new TestReactor();
    ASSERT_EQ(set_frame_reactor(FRAME_REACTOR_DNS, &g_test_reactor), 0);
    start();
  }
  void TearDown() override {
    // The base class stops the frame, and the stop calls the reactor's uninit step, which still
    // uses g_tr; so the delete has to come after it.
    AsynFrameTest::TearDown();
    delete g_tr;
    g_tr = nullptr;
  }
  void command(bool pop, int32_t result = 0) {
    std::unique_lock<std::mutex> guard(g_tr->lock);
    // The target is fixed under the lock before the command is set, so the wait ends only once the
    // worker has carried out this command and not an earlier one.
    int target = g_tr->done + 1;
    if (pop) {
      ++g_tr->pops;
    } else {
      g_tr->complete = true;
      g_tr->result = result;
    }
    g_tr->cond.notify_all();
    g_tr->cond.wait(guard, [&] { return g_tr->done >= target; });
  }
  uint32_t lookup(uint32_t timeout, uintptr_t user) {
    uint32_t id = 0;
    on_frame([&] {
      // 12 is the length of the host name with its terminating zero, and 4 is the room in ips_.
      OP_PARA_DNS para{const_cast<char *>("example.org"), 12, ips_, 4};
      MSG_INFO info{0, MSG_INFO_CHECK_WORD, DEVICE_NONE, OP_DNS, 0, &para, user};
      ASSERT_EQ(post_message(&info, record_lookup, 1, timeout, &id), 0);
    });
    return id;
  }
  static void record_lookup(const MSG_INFO *info, int32_t err, int32_t left, uint32_t elapsed,
                            uint32_t id) {
    auto *para = static_cast<OP_PARA_DNS *>(info->_operation_parameter);
    EXPECT_STREQ(para->_host_name, "example.org");
    // A cancelled or timed-out lookup may have no address, so the count is checked only on
    // success.
    if (err == 0) {
      EXPECT_EQ(para->_ip_count, 1u);
    }
    record(info, err, left, elapsed, id);
  }
  // A member and not a local of lookup, because the answer arrives after lookup has returned.
  uint32_t ips_[4] = {};
};

TEST_F(ReactorTest, CompletedLookupCallsBackWithItsResultAndElapsedTime) {
  lookup(1000, 1);
  command(true);
  g_clock.advance(30);
  command(false, 0);
  settle();
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].err, 0);
  // Posted at 1000 and completed with the clock at 1030.
  EXPECT_EQ(log[0].elapsed, 30u);
  EXPECT_EQ(ips_[0], 0x0100007Fu);
  lookup(1000, 2);
  command(true);
  command(false, 2750);
  settle();
  log = take_log();
  ASSERT_EQ(log.size(), 1u);
  // A non-zero result from the worker reaches the callback unchanged as its error.
  EXPECT_EQ(log[0].err, 2750);
}

TEST_F(ReactorTest, CancelBeforeTheWorkerTookItComesBackOnceAndTheWorkerSkipsIt) {
  uint32_t id = lookup(MSG_TIMEOUT_INFINITE, 1);
  cancel(id);
  settle();
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].err, MSG_CANCELLED);
  command(true);
  // The cancel withdrew the entry from the register queue, so the worker's pop comes back empty,
  // and the complete command after it has nothing to hand over.
  EXPECT_EQ(g_tr->popped_none, 1);
  command(false);
  settle();
  EXPECT_TRUE(take_log().empty());
}

TEST_F(ReactorTest, CancelAfterTheWorkerTookItAnswersWhenTheWorkerIsDone) {
  uint32_t id = lookup(MSG_TIMEOUT_INFINITE, 1);
  command(true);
  cancel(id);
  settle();
  // Once the worker has the message, it cannot be called back until the worker gives it up. The
  // cancel is only remembered, and it then replaces the worker's result of 0.
  EXPECT_TRUE(take_log().empty());
  command(false, 0);
  settle();
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].err, MSG_CANCELLED);
}

TEST_F(ReactorTest, TimeoutInAWorkerAndACancelThatArrivesAfterIt) {
  lookup(100, 1);
  uint32_t late = lookup(100, 2);
  command(true);
  command(true);
  at(1100);  // both time out while the worker holds them
  EXPECT_TRUE(take_log().empty());
  // The lookup has already timed out, but its callback is still waiting for the worker, so this
  // later cancel replaces the timeout. The first lookup keeps MSG_TIMEOUT.
  cancel(late);
  command(false, 0);
  settle();
  std::vector<Fired> log = take_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].user, 1u);
  EXPECT_EQ(log[0].err, MSG_TIMEOUT);
  EXPECT_EQ(log[0].elapsed, 100u);
  EXPECT_EQ(log[1].user, 2u);
  EXPECT_EQ(log[1].err, MSG_CANCELLED);
}

TEST_F(ReactorTest, StopFreesOperationsStillInTheWorker) {
  lookup(MSG_TIMEOUT_INFINITE, 1);
  lookup(MSG_TIMEOUT_INFINITE, 2);
  command(true);
  // One is held by the worker, one waits in the register queue; stopping frees both.
  ASSERT_EQ(stop_asyn_frame(), 0);
  // The two lookups end without a callback: the stop frees them and reports nothing.
  EXPECT_TRUE(take_log().empty());
  ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  lookup(1000, 3);
  // The restarted reactor has to hand out the new lookup here; one left over from before the stop
  // would be popped in its place.
  command(true);
  command(false, 0);
  settle();
  EXPECT_EQ(take_log().size(), 1u);
}

}  // namespace
