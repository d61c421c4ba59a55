// Statistics actions: records of what the user does (module changes, clicks, plays, transfers),
// each an action type, a sub id and a little-endian payload built field by field, handed when
// complete to the download manager's reporter, which appends it to its user-action file for a
// later upload (the upload stays off while the statistics host is unset).
//
// An action is named by an id that changes whenever its buffer grows: every setter returns the
// id after its write, and the caller uses that value from then on.
//
// Threads: UI thread only; the record is written on the manager thread, in the order sent, and
// the sender does not wait for the file.
#pragma once
#include <cstdint>

struct stat_service;

#define STAT_ERR_SLOT_SET 3672

// The reporter call actions go to; by default vzm_reporter_mobile_user_action_to_file_unwaited.
using stat_reporter_fn = int32_t (*)(int32_t action_type, int32_t sub_id, const char *data,
                                     int32_t length);
void stat_set_reporter(stat_reporter_fn reporter);

// 3672 when *slot is already set, 1025 when memory is short.
int32_t stat_create(stat_service **slot);
// Frees every open action unsent; 0 (also for null).
int32_t stat_destroy(stat_service *service);
// The new action's id, or -1.
int32_t stat_create_action(stat_service *service, int32_t action_type, int32_t sub_id);
// The id after the write, or -1 (unknown id; or the buffer failed to grow, which drops the
// action).
int32_t stat_set_u32value(stat_service *service, int32_t id, uint32_t value);
int32_t stat_set_u64value(stat_service *service, int32_t id, uint64_t value);
int32_t stat_set_str(stat_service *service, int32_t id, const char *bytes, uint32_t length);
// Hands the action to the reporter and frees it: the reporter's answer (the default one's is
// the hand-over's, 0 once the record is queued), or -1 when no open action has that id (nothing
// is written).
int32_t stat_send_action(stat_service *service, int32_t id);
// A click: action 201, sub id 1, payload {101, a, b, c}, written at once. 0.
int32_t stat_click_proc(void *ignored, int32_t a, int32_t b, int32_t c);

// For tests: the capacity of an open action's buffer, or 0 when the id is unknown.
uint32_t stat_action_capacity(stat_service *service, int32_t id);
