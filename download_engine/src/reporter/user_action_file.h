// The user-action file: small statistics records (install, start, stop, playback events) kept
// in the file "uac" inside the folder given to reporter_init, and uploaded in batches of at most
// ten by the reporter's tick to the embedded-statistics hub as command 9101.
//
// File: a 16-byte header {int64 read offset (first record not yet confirmed, 16 when none),
// int64 pending end (end of the batch sent and awaiting its answer, 0 when none)}, then the
// records. A confirmation moves the read offset to the end of the batch it answers, and only
// when that batch is the one pending; the file is cut back to its header (a temporary file
// renamed over it) only once every record in it is confirmed.
//
// Threads: appends may come from any thread (the engine thread, the player's threads); the
// upload and the confirmation run on the frame thread. One module-wide lock covers every
// append, upload and confirmation and the shared 2,048-byte command buffer.
#pragma once
#include "common/qv_define.h"

#define USER_ACTION_FILE_NAME "uac"
#define USER_ACTION_HEADER_LEN 16
#define USER_ACTION_MAX_FILE 1024000u
#define USER_ACTION_MAX_RECORD 2048
#define USER_ACTION_BATCH 10
#define USER_ACTION_COMMAND 9101
#define USER_ACTION_ERR_FULL 2298
#define USER_ACTION_MAX_DIR 492

// Sets the file path to dir + "/uac". -1 when the length exceeds 492 or dir is missing.
int32_t reporter_init(const char *dir, int32_t length);
// Appends one record: 0, -1 (a record of 2,048 bytes or more), 2298 (the file holds 1,024,000
// bytes or more; the record is dropped), 1624 before reporter_init, or a file error.
int32_t reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                            int32_t length);
// Appends action 3 of source 0 when the file path is set, and forgets the path.
int32_t reporter_uninit(void);
// Appends action 1 of source 0 when the file does not exist yet or flag is non-zero, then
// action 2 of source 0.
int32_t reporter_new_install(int32_t flag);
// Stores product and partner id and makes the version text "%d_%s@%s" (product, client
// version, the OS description), which the engine's version text (get_version) then returns.
int32_t reporter_set_version(const char *version, int32_t product, int32_t partner_id);
// The version text every report carries ("0.0.0" until reporter_set_version).
int32_t reporter_get_version(char *out, int32_t size);

// The upload step (the reporter's tick, frame thread): the next batch of at most ten records
// from the read offset, queued as one 9101 message. 0 also when there is nothing to send.
int32_t reporter_from_file(void);
// The hub has answered the 9101 message whose batch ended at batch_end (0: a batch sent from a
// damaged file, which confirms nothing).
int32_t reporter_from_file_callback(uint64_t batch_end);

// Reads a batch from a file's bytes as the upload step does, for tests and the fuzz target:
// the records copied (each {L, L bytes}) into out (2,048 bytes less the 20-byte head), their
// count, the new read offset, and whether the file counts as damaged.
struct USER_ACTION_BATCH_INFO {
  uint32_t _bytes;
  int32_t _count;
  uint64_t _end;
  bool _damaged;
};
int32_t user_action_read_batch(int32_t fd, uint64_t file_size, uint64_t read_offset,
                               const char *peerid, char *out, uint32_t room,
                               USER_ACTION_BATCH_INFO *info);
