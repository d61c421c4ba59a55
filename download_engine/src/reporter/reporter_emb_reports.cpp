// The embedded-statistics reports (5101 task stopped, 2101 downloaded, 2107 failed, 9103
// network facts): framing version 1000, one command, gzip when that is shorter; and the values
// every report shares.
#include <cstdio>
#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_gz.h"
#include "common/qv_url.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "reporter/report_writer.h"
#include "reporter/reporter_internal.h"
#include "reporter/user_action_file.h"

namespace {

// The fields that 5101, 2101 and 2107 have in common, written by position without names, so moving
// or dropping one shifts everything behind it. That is why a missing CID or GCID is written as a
// blob of length 0 instead of being left out. It runs once to measure and once to write, and must
// give the same size both times.
void write_common_head(ReportWriter &w, const REPORTER_TASK *task, const RP_COMMON &c,
                       const char *origin, int32_t kind) {
  w.blob(c._version, c._version_len);
  w.blob(c._partner, c._partner_len);
  w.blob(c._peerid, 16);
  w.i32(kind);
  w.text(origin, 1024);
  w.text(task->_ref_url, 1023);
  w.blob(task->_has_cid ? task->_cid : nullptr, task->_has_cid ? 20 : 0);
  const uint8_t *gcid = rp_task_gcid(task);
  w.blob(gcid, gcid != nullptr ? 20 : 0);
  w.i64(task->_file_size);
  w.i32(task->_block_size);
  w.text(task->_final_name, 504);
}

// Writes the head of a one-command embedded report, {1000, seq, length, 1, 0, inner length,
// command}, drawing the next reporter sequence number, which it returns.
uint32_t write_embedded_header(char **cursor, int32_t *left, int32_t length, int32_t command) {
  // The number is taken while the header is built, so a report that is later given up has still
  // used one.
  uint32_t seq = server_msg_next_seq(SERVER_MSG_SEQ_REPORTER);
  qv_set_int32_to_lt(cursor, left, SERVER_MSG_VERSION_EMB);
  qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(seq));
  qv_set_int32_to_lt(cursor, left, length);
  qv_set_int32_to_lt(cursor, left, 1);
  qv_set_int32_to_lt(cursor, left, 0);
  // The outer length counts the count, flag, inner length and command words plus the fields; the
  // inner one counts only the command and the fields, three words less. With 100 bytes of fields
  // the outer length is 116 and the inner one 104.
  qv_set_int32_to_lt(cursor, left, length - 12);
  qv_set_int32_to_lt(cursor, left, command);
  return seq;
}

uint64_t downloaded(const REPORTER_TASK *task) {
  return task->_dl_bytes[0] + task->_dl_bytes[1] + task->_dl_bytes[2];
}

// Measures, builds {1000, seq, length, 1, 0, {inner length, command, fields}}, packs and queues.
template <typename F>
int32_t send_embedded(int32_t command, F fields) {
  // The first pass only adds up sizes; start_writing below turns the same writer to real output.
  // Since fields runs twice, whatever decides a size must not change in between, which is why
  // callers fetch the origin URL and common texts beforehand and capture them.
  ReportWriter w;
  fields(w);
  int32_t length = 16 + w.size;  // count, flag, inner length, command, fields
  // The 12 extra bytes are the version, sequence and length words, which the length does not
  // count. 100 bytes of fields make a message of 128.
  uint32_t message = 12 + static_cast<uint32_t>(length);
  char *block = nullptr;
  uint32_t capacity = 0;
  int32_t ret = rp_alloc_message(message, &block, &capacity);
  if (ret != 0) return ret;
  char *cursor = block + REPORTER_HTTP_HEADER_SIZE;
  int32_t left = static_cast<int32_t>(message);
  uint32_t seq = write_embedded_header(&cursor, &left, length, command);
  w.start_writing(cursor, left);
  fields(w);
  // The header takes 28 bytes, so exactly the measured size is left for the fields. Anything over
  // or short means the two passes disagreed, and the block is still owned here and has to be
  // freed.
  if (w.failed || w.left != 0) {
    qv_free(block);
    return REPORTER_ERR_EMB_LENGTH;
  }
  char *start = block + REPORTER_HTTP_HEADER_SIZE;
  // Packing happens in place and may lower message, while capacity keeps describing the block as
  // allocated.
  ret = rp_pack_embedded(start, &message, capacity - REPORTER_HTTP_HEADER_SIZE);
  if (ret != 0) {
    qv_free(block);
    return ret;
  }
  return rp_queue_message(REPORTER_DEVICE_EMB_HUB, block, message, capacity,
                          static_cast<int16_t>(command), seq, 0);
}

// Shared gate of the three task reports. The null test has to come first because the type is read
// from the task.
int32_t check_p2sp(const REPORTER_TASK *task) {
  if (task == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (task->_task_type != 0) return REPORTER_ERR_NOT_P2SP;
  return QV_SUCCESS;
}

}  // namespace

// Clears the whole struct before filling it, then measures the version and partner texts so that
// writers can send them without terminators. The peer id has no length field because reports send
// a fixed 16 bytes of it.
void rp_common(RP_COMMON *common) {
  memset(common, 0, sizeof(*common));
  reporter_get_version(common->_version, sizeof(common->_version));
  common->_version_len = static_cast<int32_t>(strlen(common->_version));
  get_partner_id(common->_partner, sizeof(common->_partner));
  common->_partner_len = static_cast<int32_t>(strlen(common->_partner));
  get_peerid(common->_peerid, sizeof(common->_peerid));
}

// The result points into the task, so it is valid only as long as the task is. Callers either turn
// null into an empty field or refuse the report.
const uint8_t *rp_task_gcid(const REPORTER_TASK *task) {
  if (task->_has_calc_gcid) return task->_calc_gcid;
  if (task->_has_shub_gcid) return task->_shub_gcid;
  return nullptr;
}

// Leaves out terminated on every path, so a caller may ignore the result and send an empty URL, as
// the embedded reports do. Kinds other than 0 and 1 succeed with an empty text; -1 means that a
// URL was expected but is missing or could not be decoded. size must be at least 1.
int32_t rp_origin_url(const REPORTER_TASK *task, char *out, int32_t size) {
  out[0] = '\0';
  if (task->_create_kind != 0 && task->_create_kind != 1) return QV_SUCCESS;
  if (task->_origin_url == nullptr || task->_origin_url[0] == '\0') return -1;
  if (url_object_to_noauth_decode_string(task->_origin_url, out, size) < 0) {
    out[0] = '\0';
    return -1;
  }
  return QV_SUCCESS;
}

// 5101 adds 8 to this value as a separate bit: kind 3 with the CDN manager becomes 5, and 13 with
// that bit.
int32_t rp_task_kind(const REPORTER_TASK *task) {
  if (task->_cdn_manager && (task->_create_kind == 2 || task->_create_kind == 3)) {
    return task->_create_kind + 2;
  }
  return task->_create_kind;
}

int32_t rp_duration(const REPORTER_TASK *task) {
  // The subtraction is done in 64 bits so that a start later than the last running time gives a
  // negative number instead of wrapping: 100 less 130 is -30, reported as 0.
  int64_t d = static_cast<int64_t>(task->_last_running_time) - task->_start_time;
  return d > 0 ? static_cast<int32_t>(d) : 0;
}

// Whole-number division that drops the remainder: 1000 bytes over 3 give 333. The test for zero
// keeps a task that never ran from dividing by zero.
uint32_t rp_average_speed(const REPORTER_TASK *task, int32_t duration) {
  if (duration <= 0) return 0;
  return static_cast<uint32_t>(downloaded(task) / static_cast<uint64_t>(duration));
}

int32_t rp_pack_embedded(char *message, uint32_t *length, uint32_t capacity) {
  (void)capacity;
  // The first 20 bytes stay readable: version, sequence, length, count and flag. Only what follows
  // is packed, so *length must be at least 20 or this subtraction wraps.
  uint32_t plain = *length - 20;
  char packed[REPORTER_CMD_BUFFER];
  uint32_t packed_len = 0;
  // Packing is optional, so each reason not to use it still returns success. With the 2,048-byte
  // buffer, more than 2,030 plain bytes are not even tried.
  if (plain + 18 > sizeof(packed) ||
      qv_gz_encode_buffer(message + 20, plain, packed, sizeof(packed), &packed_len) != 0 ||
      packed_len >= plain) {
    return QV_SUCCESS;  // sent plain
  }
  memcpy(message + 20, packed, packed_len);
  char *cursor = message + 8;
  int32_t left = 12;
  // The length now covers the count and flag words plus the packed bytes. A 520-byte message whose
  // 500 bytes pack to 300 gets length 308 and a total of 320.
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(packed_len + 8));
  qv_set_int32_to_lt(&cursor, &left, 1);
  qv_set_int32_to_lt(&cursor, &left, 1);
  *length = 20 + packed_len;
  return QV_SUCCESS;
}

int32_t emb_reporter_common_stop_task(const REPORTER_TASK *task, const int32_t *stream_stat) {
  QV_CHECK_VALUE(check_p2sp(task));
  if (!rp_device_on(REPORTER_DEVICE_EMB_HUB)) return QV_SUCCESS;
  // Stands in when no stream statistics are given, so the layout stays the same. A caller's array
  // must reach index 17, the highest one read here.
  int32_t zeros[REPORTER_STREAM_WORDS] = {};
  const int32_t *s = stream_stat != nullptr ? stream_stat : zeros;
  char origin[1025] = {};
  rp_origin_url(task, origin, sizeof(origin));
  RP_COMMON c;
  rp_common(&c);
  int32_t duration = rp_duration(task);
  int32_t end_kind = 0;
  // Completion is tested before failure, so a failed task that has all its bytes still counts as
  // 1. For a file of 1000, counters of 600, 300 and 100 are enough. Tasks matching neither branch
  // report 0.
  if (task->_state == REPORTER_TASK_SUCCESS || task->_state == REPORTER_TASK_COMPLETE_STREAMING ||
      (task->_file_size > 0 && downloaded(task) >= task->_file_size)) {
    end_kind = 1;
  } else if (task->_state == REPORTER_TASK_FAILED) {
    end_kind = 2;
  }
  return send_embedded(5101, [&](ReportWriter &w) {
    write_common_head(w, task, c, origin, rp_task_kind(task) | (s[17] != 0 ? 8 : 0));
    w.i32(duration);
    w.i32(rp_average_speed(task, duration));
    // Two independent bits in one word; both conditions together give 3.
    w.i32((s[0] != 0 ? 1 : 0) | (task->_no_disk ? 2 : 0));
    for (int i = 0; i < 6; ++i) w.i32(s[i]);
    for (uint64_t bytes : task->_dl_bytes) w.i64(bytes);
    w.i32(end_kind);
    w.i32(task->_failure_code);
    w.i32(task->_percent);
    for (int i = 6; i < 16; ++i) w.i32(s[i]);
    w.i32(s[16]);
    for (uint64_t counter : task->_dm_report) w.i64(counter);
    for (uint32_t counter : task->_cm_report) w.i32(counter);
    // Per query kind: longest, shortest, average, answered, failed (after the 3 start times).
    for (int i = 3; i < REPORTER_RQ_COUNTERS; ++i) w.i32(task->_rq_report[i]);
    w.i32(qv_get_net_type());
  });
}

int32_t emb_reporter_common_task_download_stat(const REPORTER_TASK *task) {
  QV_CHECK_VALUE(check_p2sp(task));
  if (!rp_device_on(REPORTER_DEVICE_EMB_HUB)) return QV_SUCCESS;
  // Unlike 5101 and 2107, this report is refused when the CID, GCID or file name is missing, each
  // with its own error. With the hub off the call has already succeeded, so these errors appear
  // only when a report would be sent.
  if (!task->_has_cid) return REPORTER_ERR_NO_CID;
  if (rp_task_gcid(task) == nullptr) return REPORTER_ERR_NO_GCID;
  if (task->_final_name == nullptr || task->_final_name[0] == '\0') {
    return REPORTER_ERR_NO_FILE_NAME;
  }
  char origin[1025] = {};
  rp_origin_url(task, origin, sizeof(origin));
  RP_COMMON c;
  rp_common(&c);
  int32_t duration = rp_duration(task);
  return send_embedded(2101, [&](ReportWriter &w) {
    write_common_head(w, task, c, origin, rp_task_kind(task));
    w.i32(duration);
    w.i32(rp_average_speed(task, duration));
    w.i32(0);
  });
}

int32_t emb_reporter_common_task_download_fail(const REPORTER_TASK *task) {
  QV_CHECK_VALUE(check_p2sp(task));
  if (!rp_device_on(REPORTER_DEVICE_EMB_HUB)) return QV_SUCCESS;
  char origin[1025] = {};
  rp_origin_url(task, origin, sizeof(origin));
  RP_COMMON c;
  rp_common(&c);
  int32_t duration = rp_duration(task);
  uint32_t ip = qv_get_local_ip();
  const auto *b = reinterpret_cast<const uint8_t *>(&ip);
  char ip_text[16];
  snprintf(ip_text, sizeof(ip_text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return send_embedded(2107, [&](ReportWriter &w) {
    write_common_head(w, task, c, origin, rp_task_kind(task));
    w.i32(task->_failure_code);
    w.i32(task->_percent);
    w.text(ip_text, 15);
    w.i32(duration);
    w.i32(rp_average_speed(task, duration));
    w.i32(0);
  });
}

int32_t rp_send_network_report(void) {
  if (!rp_device_on(REPORTER_DEVICE_EMB_HUB)) return QV_SUCCESS;
  RP_COMMON c;
  rp_common(&c);
  uint32_t now = 0;
  qv_time(&now);
  // The report is built in the command buffer that the user-action file also uses, so the lock is
  // held until rp_queue_copy has made its copy. The mutex is not recursive: a caller must not
  // already hold it.
  std::lock_guard<std::mutex> guard(rp_action_lock());
  auto fields = [&](ReportWriter &w) {
    w.blob(c._version, c._version_len);
    w.blob(c._peerid, 16);
    w.i32(now);
    w.i32(qv_get_local_ip());
    w.i32(qv_get_net_type());
    w.i64(0);
    w.i64(0);
  };
  ReportWriter w;
  fields(w);
  int32_t length = 16 + w.size;
  uint32_t message = 12 + static_cast<uint32_t>(length);
  char *buffer = rp_command_buffer();
  memset(buffer, 0, REPORTER_CMD_BUFFER);
  char *cursor = buffer;
  int32_t left = static_cast<int32_t>(message);
  uint32_t seq = write_embedded_header(&cursor, &left, length, 9103);
  w.start_writing(cursor, left);
  fields(w);
  if (w.failed || w.left != 0) return REPORTER_ERR_EMB_LENGTH;
  // The result can be ignored because packing reports success whether or not it shortened the
  // message.
  rp_pack_embedded(buffer, &message, REPORTER_CMD_BUFFER);
  return rp_queue_copy(REPORTER_DEVICE_EMB_HUB, buffer, message, 9103, seq, 0);
}
