// SELECTOR: a table of channels over epoll, one channel per descriptor. The frame uses one as
// its waitable container (64 channels) and the socket thread one as its readiness set (256).
//
// Wanted events are SELECTOR_READ and SELECTOR_WRITE (2 is also taken as write). Fired events:
// 1 readable, 4 writable, 8 error or end. A descriptor that has data to read is reported
// readable even when its peer has already closed, so the data is read before the close is seen;
// an error, or a hang-up with nothing left to read, is reported as 8.
//
// Thread safety: a selector belongs to one thread.
#pragma once
#include "common/qv_define.h"

#define SELECTOR_READ 1
#define SELECTOR_WRITE_ALT 2
#define SELECTOR_WRITE 4
#define SELECTOR_FIRED_READABLE 1
#define SELECTOR_FIRED_WRITABLE 4
#define SELECTOR_FIRED_ERROR 8

#define QV_ERR_SELECTOR_FULL 2349
#define QV_ERR_SELECTOR_NOT_FOUND 2350
#define QV_ERR_SELECTOR_NO_MORE 2351

struct SELECTOR_CHANNEL {
  int32_t _fd;  // -1 when free
  uint16_t _events;
  uint16_t _fired;
};

struct SELECTOR {
  int32_t _epoll_fd;
  int32_t _capacity;
  int32_t _first_free;
  int32_t _highest;  // -1 when none is used
  SELECTOR_CHANNEL *_channels;
  uintptr_t *_user_data;
  void *_kernel_events;  // room for `_capacity` kernel events
};

int32_t create_selector(int32_t capacity, SELECTOR **selector);
int32_t destory_selector(SELECTOR *selector);
// 2349 when full; errno when the kernel refuses the descriptor. `*index` (may be null) is the
// channel used.
int32_t add_a_channel(SELECTOR *selector, int32_t fd, uint32_t events, uintptr_t user_data,
                      int32_t *index = nullptr);
// index -1 searches by descriptor. 2350 when not found.
int32_t modify_a_channel(SELECTOR *selector, int32_t index, int32_t fd, uint32_t events,
                         uintptr_t user_data);
int32_t del_a_channel(SELECTOR *selector, int32_t index, int32_t fd);
// Waits (negative timeout: for ever). The number of descriptors reported, 0 on time-out or when
// interrupted by a signal, negative (-errno) on failure.
int32_t selector_wait(SELECTOR *selector, int32_t timeout_ms);
// The next channel after *index (start with -1) that has fired events; 2351 when none.
int32_t get_next_channel(SELECTOR *selector, int32_t *index);
bool is_channel_readable(const SELECTOR *selector, int32_t index);
bool is_channel_writable(const SELECTOR *selector, int32_t index);
bool is_channel_error(const SELECTOR *selector, int32_t index);
bool is_channel_full(const SELECTOR *selector);
int32_t get_channel_error(const SELECTOR *selector, int32_t index);
int32_t get_channel_data(const SELECTOR *selector, int32_t index, uintptr_t *user_data);
int32_t update_selector_by_fd(SELECTOR *selector, int32_t fd, uint16_t fired);
