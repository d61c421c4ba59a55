// SELECTOR over epoll. Each channel is registered level-triggered with its index as the kernel
// cookie; a channel that wants nothing is taken out of epoll so that it reports nothing.
#include "asyn_frame/epoll_wrap.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "common/mempool_old.h"

// Folds both write flags into SELECTOR_WRITE and drops unknown bits, so a stored mask is 0, 1, 4
// or 5: a request of 2 becomes 4, and 7 becomes 5. A mask of 0 is what keeps a channel out of
// epoll.
static uint32_t wanted_bits(uint32_t events) {
  uint32_t bits = 0;
  if (events & SELECTOR_READ) bits |= SELECTOR_READ;
  if (events & (SELECTOR_WRITE | SELECTOR_WRITE_ALT)) bits |= SELECTOR_WRITE;
  return bits;
}

static uint32_t kernel_bits(uint32_t wanted) {
  uint32_t bits = 0;
  if (wanted & SELECTOR_READ) bits |= EPOLLIN;
  if (wanted & SELECTOR_WRITE) bits |= EPOLLOUT;
  return bits;
}

// Takes the descriptor and the wanted bits from the channel itself, so both must be stored there
// before the call. A failure comes back as a positive errno.
static int32_t kernel_ctl(SELECTOR *selector, int32_t op, int32_t index) {
  epoll_event ev{};
  ev.events = kernel_bits(selector->_channels[index]._events);
  ev.data.u64 = static_cast<uint64_t>(index);
  if (epoll_ctl(selector->_epoll_fd, op, selector->_channels[index]._fd, &ev) != 0) return errno;
  return QV_SUCCESS;
}

// The index is only a hint: it counts when that slot still holds fd, otherwise the used range is
// scanned for the descriptor.
static int32_t find_channel(const SELECTOR *selector, int32_t index, int32_t fd) {
  if (index >= 0 && index <= selector->_highest && selector->_channels[index]._fd == fd) {
    return index;
  }
  for (int32_t i = 0; i <= selector->_highest; ++i) {
    if (selector->_channels[i]._fd == fd) return i;
  }
  return -1;
}

int32_t create_selector(int32_t capacity, SELECTOR **selector) {
  if (selector == nullptr || capacity <= 0) return QV_ERR_INVALID_ARGUMENT;
  *selector = nullptr;
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(sizeof(SELECTOR), &mem));
  SELECTOR *sel = static_cast<SELECTOR *>(mem);
  // Every field gets a defined value before a later step can fail, because destory_selector reads
  // them all when it releases a half-built selector.
  sel->_capacity = capacity;
  sel->_first_free = 0;
  sel->_highest = -1;
  sel->_channels = nullptr;
  sel->_user_data = nullptr;
  sel->_kernel_events = nullptr;
  sel->_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  int32_t ret = sel->_epoll_fd < 0 ? errno : QV_SUCCESS;
  if (ret == QV_SUCCESS) ret = qv_malloc(sizeof(SELECTOR_CHANNEL) * capacity, &mem);
  if (ret == QV_SUCCESS) {
    sel->_channels = static_cast<SELECTOR_CHANNEL *>(mem);
    ret = qv_malloc(sizeof(uintptr_t) * capacity, &mem);
  }
  if (ret == QV_SUCCESS) {
    sel->_user_data = static_cast<uintptr_t *>(mem);
    ret = qv_malloc(sizeof(epoll_event) * capacity, &mem);
  }
  if (ret != QV_SUCCESS) {
    destory_selector(sel);
    return qv_map_ret(ret);
  }
  sel->_kernel_events = mem;
  for (int32_t i = 0; i < capacity; ++i) {
    sel->_channels[i] = SELECTOR_CHANNEL{-1, 0, 0};
    sel->_user_data[i] = 0;
  }
  *selector = sel;
  return QV_SUCCESS;
}

// Closing the epoll descriptor drops its registrations. The channels' own descriptors are not
// closed here; they stay with whoever added them.
int32_t destory_selector(SELECTOR *selector) {
  if (selector == nullptr) return QV_SUCCESS;
  if (selector->_epoll_fd >= 0) close(selector->_epoll_fd);
  qv_free(selector->_kernel_events);
  qv_free(selector->_user_data);
  qv_free(selector->_channels);
  qv_free(selector);
  return QV_SUCCESS;
}

// Takes the lowest free slot. _first_free is kept at that slot's index and equals _capacity when
// the table is full.
int32_t add_a_channel(SELECTOR *selector, int32_t fd, uint32_t events, uintptr_t user_data,
                      int32_t *index) {
  if (selector->_first_free >= selector->_capacity) return QV_ERR_SELECTOR_FULL;
  int32_t i = selector->_first_free;
  SELECTOR_CHANNEL &ch = selector->_channels[i];
  ch._fd = fd;
  ch._events = static_cast<uint16_t>(wanted_bits(events));
  ch._fired = 0;
  // A channel that wants nothing still gets its slot; modify_a_channel registers it once it wants
  // something.
  if (ch._events != 0) {
    int32_t ret = kernel_ctl(selector, EPOLL_CTL_ADD, i);
    if (ret != QV_SUCCESS) {
      // _first_free and _highest have not moved yet, so clearing the slot undoes the whole
      // attempt.
      ch = SELECTOR_CHANNEL{-1, 0, 0};
      return ret;
    }
  }
  selector->_user_data[i] = user_data;
  if (i > selector->_highest) selector->_highest = i;
  // Slots below i are all taken, so the search starts above it. With 0, 1 and 3 in use, an add
  // takes 2 and _first_free becomes 4.
  int32_t next = i + 1;
  while (next < selector->_capacity && selector->_channels[next]._fd != -1) ++next;
  selector->_first_free = next;
  if (index != nullptr) *index = i;
  return QV_SUCCESS;
}

int32_t modify_a_channel(SELECTOR *selector, int32_t index, int32_t fd, uint32_t events,
                         uintptr_t user_data) {
  int32_t i = find_channel(selector, index, fd);
  if (i < 0) return QV_ERR_SELECTOR_NOT_FOUND;
  SELECTOR_CHANNEL &ch = selector->_channels[i];
  uint16_t old = ch._events;
  ch._events = static_cast<uint16_t>(wanted_bits(events));
  int32_t ret = QV_SUCCESS;
  // A non-zero old mask means epoll already knows the descriptor, which decides the operation: 0
  // to 1 adds, 1 to 5 modifies, 5 to 0 deletes. An unchanged mask skips the kernel and only
  // replaces the user data.
  if (old == 0 && ch._events != 0) {
    ret = kernel_ctl(selector, EPOLL_CTL_ADD, i);
  } else if (old != 0 && ch._events == 0) {
    ret = kernel_ctl(selector, EPOLL_CTL_DEL, i);
  } else if (old != ch._events) {
    ret = kernel_ctl(selector, EPOLL_CTL_MOD, i);
  }
  if (ret != QV_SUCCESS) {
    // The old mask must return, since the next change derives its epoll operation from it.
    ch._events = old;
    return ret;
  }
  selector->_user_data[i] = user_data;
  return QV_SUCCESS;
}

int32_t del_a_channel(SELECTOR *selector, int32_t index, int32_t fd) {
  int32_t i = find_channel(selector, index, fd);
  if (i < 0) return QV_ERR_SELECTOR_NOT_FOUND;
  SELECTOR_CHANNEL &ch = selector->_channels[i];
  // A descriptor closed before its channel is deleted has already left epoll.
  if (ch._events != 0) kernel_ctl(selector, EPOLL_CTL_DEL, i);
  ch = SELECTOR_CHANNEL{-1, 0, 0};
  selector->_user_data[i] = 0;
  if (i < selector->_first_free) selector->_first_free = i;
  // _highest bounds every scan, so it drops past slots freed earlier too: with only 0 and 3 in
  // use, deleting 3 brings it to 0, and deleting 0 then brings it to -1.
  if (i == selector->_highest) {
    while (selector->_highest >= 0 && selector->_channels[selector->_highest]._fd == -1) {
      --selector->_highest;
    }
  }
  return QV_SUCCESS;
}

// Marks live for one round: those of the previous wait are cleared before new ones are gathered.
int32_t selector_wait(SELECTOR *selector, int32_t timeout_ms) {
  int32_t wanted = 0;
  for (int32_t i = 0; i <= selector->_highest; ++i) {
    selector->_channels[i]._fired = 0;
    if (selector->_channels[i]._fd != -1 && selector->_channels[i]._events != 0) ++wanted;
  }
  epoll_event *events = static_cast<epoll_event *>(selector->_kernel_events);
  // epoll_wait rejects a maximum of 0, so 1 is passed when no channel wants anything and the call
  // still sleeps for its timeout. Otherwise the count of wanting channels is enough and cannot
  // exceed the event buffer.
  int32_t n = epoll_wait(selector->_epoll_fd, events, wanted > 0 ? wanted : 1,
                         timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -errno;
  for (int32_t e = 0; e < n; ++e) {
    uint64_t i = events[e].data.u64;
    if (i > static_cast<uint64_t>(selector->_highest)) continue;
    SELECTOR_CHANNEL &ch = selector->_channels[i];
    if (ch._fd == -1 || ch._events == 0) continue;
    uint32_t got = events[e].events;
    uint16_t fired = 0;
    // An error hides readability, and a hang-up counts only without EPOLLIN: EPOLLIN with EPOLLHUP
    // gives 1, EPOLLHUP alone gives 8. Writability is added independently, so EPOLLERR with
    // EPOLLOUT gives 12.
    if (got & EPOLLERR) {
      fired |= SELECTOR_FIRED_ERROR;
    } else if (got & EPOLLIN) {
      // Data still queued before a close is read first; the read that finds the end reports it.
      fired |= SELECTOR_FIRED_READABLE;
    } else if (got & EPOLLHUP) {
      fired |= SELECTOR_FIRED_ERROR;
    }
    if (got & EPOLLOUT) fired |= SELECTOR_FIRED_WRITABLE;
    ch._fired |= fired;
  }
  return n;
}

// *index is the cursor of an ascending scan and stays unchanged when nothing is left. Marks are
// not consumed, so restarting from -1 finds the same channels until the next selector_wait.
int32_t get_next_channel(SELECTOR *selector, int32_t *index) {
  for (int32_t i = *index + 1; i <= selector->_highest; ++i) {
    if (i < 0) continue;
    if (selector->_channels[i]._fd != -1 && selector->_channels[i]._fired != 0) {
      *index = i;
      return QV_SUCCESS;
    }
  }
  return QV_ERR_SELECTOR_NO_MORE;
}

// The index is not checked here or in the two tests below; it must lie within the table, as one
// from get_next_channel does.
bool is_channel_readable(const SELECTOR *selector, int32_t index) {
  return (selector->_channels[index]._fired & SELECTOR_FIRED_READABLE) != 0;
}

bool is_channel_writable(const SELECTOR *selector, int32_t index) {
  return (selector->_channels[index]._fired & SELECTOR_FIRED_WRITABLE) != 0;
}

bool is_channel_error(const SELECTOR *selector, int32_t index) {
  // The mask covers 8, 16 and 32. selector_wait sets only 8; the other two can come in through
  // update_selector_by_fd.
  return (selector->_channels[index]._fired & 0x38) != 0;
}

bool is_channel_full(const SELECTOR *selector) {
  return selector->_first_free >= selector->_capacity;
}

// No error code is kept per channel, so the result is the same even for a channel marked with 8.
int32_t get_channel_error(const SELECTOR *, int32_t) {
  return QV_SUCCESS;
}

int32_t get_channel_data(const SELECTOR *selector, int32_t index, uintptr_t *user_data) {
  if (index < 0 || index > selector->_highest || selector->_channels[index]._fd == -1) {
    return QV_ERR_SELECTOR_NOT_FOUND;
  }
  *user_data = selector->_user_data[index];
  return QV_SUCCESS;
}

// Adds marks without asking the kernel, so get_next_channel also returns channels that epoll did
// not report. The next selector_wait wipes them, so call this after the wait. An unknown
// descriptor is no error.
int32_t update_selector_by_fd(SELECTOR *selector, int32_t fd, uint16_t fired) {
  for (int32_t i = 0; i <= selector->_highest; ++i) {
    if (selector->_channels[i]._fd == fd) selector->_channels[i]._fired |= fired;
  }
  return QV_SUCCESS;
}
