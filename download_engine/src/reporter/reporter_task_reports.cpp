// The task reports of the server hub (2005, insert resource) and the statistics hub (3009
// download statistics, 3011 download failure): long header, version 54, AES body.
#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_url.h"
#include "common/settings.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "reporter/report_writer.h"
#include "reporter/reporter_internal.h"
#include "res_query/server_message.h"

// Files below this size are skipped by reporter_insertsres with success, not an error; a file of
// exactly 10240 bytes is reported.
#define INSERT_MIN_FILE_SIZE 10240u

namespace {

// Body of the resource report, by position. It writes 20 bytes of CID and GCID without testing for
// them and relies on reporter_insertsres having refused tasks that lack either one or the block
// hashes.
void write_2005(ReportWriter &w, const REPORTER_TASK *task, const RP_COMMON &c,
                const char *origin) {
  w.blob(c._peerid, 16);
  w.text(origin, 1024);
  w.text(task->_ref_url, 1023);
  w.blob(nullptr, 0);
  w.i64(task->_file_size);
  w.blob(task->_cid, 20);
  w.blob(rp_task_gcid(task), 20);
  w.i32(task->_hub_info);
  w.i32(task->_block_size);
  // The block hashes go out as one blob of 20 bytes each, so 3 blocks make 60 bytes.
  w.blob(task->_bcids, static_cast<int32_t>(task->_bcid_count * 20));
  w.text(task->_suffix, 15);
  w.i32(0);
  // Asks the task's own URL, because origin has already lost its user name and password and would
  // give 0 for every task.
  w.i8(task->_origin_url != nullptr && qv_is_url_has_user_name(task->_origin_url) ? 1 : 0);
  w.i32(qv_get_local_ip());
  w.i32(0);
  w.i32(task->_insert_flag);
  w.blob(c._partner, c._partner_len);
  w.i32(get_product_flag());
  w.i8(0);
}

// Body of the download statistics. Unlike 2005 it accepts a task without CID or GCID and writes
// empty blobs for them. Constant zeros and empty blobs hold their places in the layout, so they
// cannot be removed as unused.
void write_3009(ReportWriter &w, const REPORTER_TASK *task, const RP_COMMON &c,
                const char *origin) {
  int32_t duration = rp_duration(task);
  w.blob(c._peerid, 16);
  w.blob(task->_has_cid ? task->_cid : nullptr, task->_has_cid ? 20 : 0);
  w.text(origin, 1024);
  w.text(task->_ref_url, 1023);
  w.i32(task->_create_kind > 1 ? 2 : 0);
  w.i64(task->_file_size);
  for (uint64_t bytes : task->_dl_bytes) w.i64(bytes);
  w.i32(0);
  // A duration of 0, which rp_duration also gives for negative spans, is sent as 1.
  w.i32(duration > 0 ? duration : 1);
  w.text(task->_suffix, 15);
  w.i8(task->_end_flags[0]);
  w.i8(task->_end_flags[1]);
  w.i8(0);
  // Five groups of the same four fields, all zero; the number of groups is part of the layout.
  for (int i = 0; i < 5; ++i) {
    w.i8(0);
    w.i8(0);
    w.i64(0);
    w.i64(0);
  }
  w.i32(0);
  w.i32(get_product_flag());
  w.blob(c._version, c._version_len);
  w.blob(c._partner, c._partner_len);
  w.i64(0);
  w.i64(0);
  w.blob(nullptr, 0);
  w.ipv4(0);
  w.ipv4(qv_get_local_ip());
  w.i32(0);
  w.i32(0);
  const uint8_t *gcid = rp_task_gcid(task);
  w.blob(gcid, gcid != nullptr ? 20 : 0);
  w.i8(0);
  w.blob(nullptr, 0);
  // Starts at 0 so that the flag word has a defined value before the setting is looked up. The
  // lookup runs in both the measuring and the writing pass, but it only changes a bit and never
  // the size.
  int32_t only_origin = 0;
  settings_get_bool_item("connect_manager.is_only_using_origin_server", &only_origin);
  // One bit per fact: a task with the hub file size and the tracker answered, and nothing else,
  // gives 1 + 16 = 17.
  int32_t flags = (task->_hub_file_size ? 1 : 0) | (task->_shub_result ? 2 : 0) |
                  (only_origin ? 4 : 0) | (task->_phub_answered ? 8 : 0) |
                  (task->_tracker_answered ? 16 : 0);
  w.i32(flags);
  w.i32(0);
  w.blob(nullptr, 0);
  w.text(task->_final_name, 503);
  for (int i = 0; i < 4; ++i) w.i64(0);
  w.blob(nullptr, 0);
}

// Body of the failure report. The failure code follows the URL directly, the percentage closes the
// body, and the second end flag is written as a 32-bit word here but as a single byte in 3009.
void write_3011(ReportWriter &w, const REPORTER_TASK *task, const RP_COMMON &c,
                const char *origin) {
  w.blob(c._peerid, 16);
  w.text(origin, 1024);
  w.i32(task->_failure_code);
  w.text(task->_ref_url, 1023);
  w.blob(task->_has_cid ? task->_cid : nullptr, task->_has_cid ? 20 : 0);
  w.i64(task->_file_size);
  w.i32(0);
  w.i32(get_product_flag());
  w.blob(c._version, c._version_len);
  w.blob(c._partner, c._partner_len);
  w.blob(nullptr, 0);
  w.ipv4(0);
  w.ipv4(qv_get_local_ip());
  w.i32(0);
  w.i32(0);
  w.i32(task->_end_flags[1]);
  w.i32(0);
  w.i8(0);
  w.blob(nullptr, 0);
  w.i32(0);
  w.i32(task->_percent);
}

// Measures, allocates, writes behind the long header and queues. mismatch: the report's own
// error when the fields do not fill the computed length.
template <typename F>
int32_t send_long(int32_t device, int16_t command, int32_t mismatch, F fields) {
  ReportWriter w;
  fields(w);
  // The long header takes 20 bytes, of which the length counts the last 8. With 100 bytes of
  // fields the length is 108 and the message 120 bytes.
  int32_t length = 8 + w.size;
  uint32_t message = 12 + static_cast<uint32_t>(length);
  char *block = nullptr;
  uint32_t capacity = 0;
  int32_t ret = rp_alloc_message(message, &block, &capacity);
  if (ret != 0) return ret;
  char *cursor = block + REPORTER_HTTP_HEADER_SIZE;
  int32_t left = static_cast<int32_t>(message);
  uint32_t seq = server_msg_next_seq(SERVER_MSG_SEQ_REPORTER);
  sm_set_long_header(&cursor, &left, SERVER_MSG_VERSION_LONG, seq, length, command);
  w.start_writing(cursor, left);
  fields(w);
  // The writing pass must use up exactly what the measuring pass counted. Until the block is
  // queued it belongs to this function, so it is freed here.
  if (w.failed || w.left != 0) {
    qv_free(block);
    return mismatch;
  }
  return rp_queue_message(device, block, message, capacity, command, seq, 0);
}

// A task report to the statistics hub: its origin URL and the common texts, then the fields.
int32_t send_task_stat(const REPORTER_TASK *task, int16_t command, int32_t mismatch,
                       void (*write)(ReportWriter &, const REPORTER_TASK *, const RP_COMMON &,
                                     const char *)) {
  if (task == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!rp_device_on(REPORTER_DEVICE_STAT_HUB)) return QV_SUCCESS;
  char origin[1025] = {};
  // The result is ignored on purpose of the layout: without a usable URL the report still goes
  // out, with an empty text in its place.
  rp_origin_url(task, origin, sizeof(origin));
  RP_COMMON c;
  rp_common(&c);
  // The lambda holds references to locals, which is sound because send_long runs it twice before
  // returning and does not keep it.
  return send_long(REPORTER_DEVICE_STAT_HUB, command, mismatch,
                   [&](ReportWriter &w) { write(w, task, c, origin); });
}

}  // namespace

// The checks run from reasons to stay silent to reasons to refuse. A hub that is off, a small file
// or file type 2 return success; a missing CID, GCID or block hash list returns its own error.
int32_t reporter_insertsres(const REPORTER_TASK *task) {
  if (task == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (!rp_device_on(REPORTER_DEVICE_SHUB)) return QV_SUCCESS;
  if (task->_file_size < INSERT_MIN_FILE_SIZE || task->_file_type == 2) return QV_SUCCESS;
  if (!task->_has_cid) return REPORTER_ERR_NO_CID;
  if (rp_task_gcid(task) == nullptr) return REPORTER_ERR_NO_GCID;
  if (task->_bcids == nullptr || task->_bcid_count == 0) return REPORTER_ERR_NO_BCIDS;
  char origin[1025] = {};
  // Here a missing URL stops the report, unlike in the statistics reports. Tasks of kinds other
  // than 0 and 1 pass with an empty URL, because rp_origin_url succeeds for them.
  if (rp_origin_url(task, origin, sizeof(origin)) != 0) return REPORTER_ERR_NO_ORIGIN_URL;
  RP_COMMON c;
  rp_common(&c);
  return send_long(REPORTER_DEVICE_SHUB, 2005, REPORTER_ERR_2005_LENGTH,
                   [&](ReportWriter &w) { write_2005(w, task, c, origin); });
}

// Only the body writer, command and mismatch error differ from reporter_dw_fail; the null test,
// the hub test and the shared texts come from send_task_stat.
int32_t reporter_dw_stat(const REPORTER_TASK *task) {
  return send_task_stat(task, 3009, REPORTER_ERR_3009_LENGTH, write_3009);
}

int32_t reporter_dw_fail(const REPORTER_TASK *task) {
  return send_task_stat(task, 3011, REPORTER_ERR_3011_LENGTH, write_3011);
}
