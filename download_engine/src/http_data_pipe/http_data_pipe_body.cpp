// The HTTP pipe's body side: the range each request asks for, receiving into the owner's data
// buffers, chunked bodies, learning and checking the file size, handing filled buffers over,
// choosing the next range, and the owner's re-ranging.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/settings.h"
#include "data_manager/data_buffer_pool.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "socket_proxy/socket_proxy.h"
#include "socket_proxy/speed_limit.h"

namespace {

constexpr uint32_t kHtmlScan = 254;
// Bodies in a row that end short at one byte before the server's size is taken as wrong.
constexpr uint32_t kShortBodiesToGiveUp = 3;

uint32_t unit(void) {
  return get_data_unit_size();
}

bool holds_html(const char *data, uint32_t length) {
  if (data == nullptr) return false;
  if (length > kHtmlScan) length = kHtmlScan;
  const char *markers[] = {"<!DOCTYPE HTML", "<!DOCTYPE html", "<html>\r\n<head>\r\n"};
  for (const char *marker : markers) {
    size_t n = strlen(marker);
    for (uint32_t i = 0; i + n <= length; ++i) {
      if (memcmp(data + i, marker, n) == 0) return true;
    }
  }
  return false;
}

uint32_t buffer_wait_ms(HTTP_PIPE *pipe) {
  uint32_t speed = http_pipe_get_speed(pipe);
  if (speed > 100000) return 50;
  if (speed > 50000) return 100;
  if (speed > 20000) return 200;
  return 300;
}

// Moves the body bytes that came with the header into the data buffer.
int32_t store_temp(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (d->_temp_len == 0) return 0;
  if (d->_temp_buffer == nullptr || d->_data_buffer == nullptr) return HTTP_ERR_NO_ROOM;
  uint64_t room = d->_capacity - d->_filled;
  if (d->_expected - d->_received < room) room = d->_expected - d->_received;
  if (d->_chunked != nullptr) {
    uint32_t made = 0;
    int32_t ret =
        http_chunked_parse(d->_chunked, d->_temp_buffer, d->_temp_len, d->_data_buffer + d->_filled,
                           static_cast<uint32_t>(room), &made);
    d->_filled += made;
    d->_received += made;
    if (ret != 0) return ret;
  } else {
    if (d->_temp_len > room) return HTTP_ERR_NO_ROOM;
    qv_memcpy(d->_data_buffer + d->_filled, d->_temp_buffer, d->_temp_len);
    d->_filled += d->_temp_len;
    d->_received += d->_temp_len;
  }
  http_release_1024_buffer(d->_temp_buffer);
  d->_temp_buffer = nullptr;
  d->_temp_len = 0;
  return 0;
}

bool chunks_done(const HTTP_PIPE *pipe) {
  return pipe->_data._chunked != nullptr && pipe->_data._chunked->_state == HTTP_CHUNK_LAST;
}

bool hand_over_due(const HTTP_PIPE *pipe) {
  const HTTP_RESPN_DATA *d = &pipe->_data;
  if (d->_data_buffer == nullptr) return false;
  if (d->_chunked != nullptr && d->_chunked->_waiting > 0 && d->_filled < d->_capacity) {
    return false;
  }
  return d->_filled == d->_capacity || d->_received >= d->_expected || chunks_done(pipe) ||
         (d->_closed_by_peer && !pipe->_header._has_content_length);
}

// Finishes a pass over the body: hands over when due, then the next step.
int32_t after_body_step(HTTP_PIPE *pipe) {
  int32_t ret = http_pipe_parse_file_content(pipe);
  if (ret != 0) return ret;
  if (hand_over_due(pipe)) {
    ret = http_pipe_down_range_success(pipe);
    if (ret != 0) return ret;
  }
  return http_pipe_do_next(pipe);
}

void buffer_timer_handler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t msgid) {
  HTTP_PIPE *pipe = reinterpret_cast<HTTP_PIPE *>(info->_user_data);
  // A wait cut short by a returned buffer cancels its timer and starts the next one at once:
  // the cancelled timer's callback leaves the pipe to its successor.
  if (msgid != pipe->_buffer_timer) return;
  pipe->_buffer_timer = 0;
  if (pipe->_closing) {
    http_pipe_close(pipe);
    return;
  }
  if (err == -2 || pipe->_http_state != HTTP_STATE_RECEIVING) return;
  pipe->_waiting_buffer = 0;
  pipe_set_err_get_buffer(&pipe->_data_pipe, 0);
  int32_t ret = http_pipe_get_buffer(pipe);
  if (ret == 0 && !pipe->_waiting_buffer) ret = store_temp(pipe);
  if (ret == 0 && !pipe->_waiting_buffer) ret = after_body_step(pipe);
  if (ret != 0 && pipe->_http_state != HTTP_STATE_FAILED) http_pipe_failure_exit(pipe, ret);
}

// Tells the owner the size; 6160 starts the file-size timer.
int32_t tell_owner_size(HTTP_PIPE *pipe, uint64_t size);

void size_timer_handler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  HTTP_PIPE *pipe = reinterpret_cast<HTTP_PIPE *>(info->_user_data);
  pipe->_size_timer = 0;
  pipe->_waiting_size = 0;
  if (pipe->_closing) {
    http_pipe_close(pipe);
    return;
  }
  if (err == -2) return;
  int32_t ret = 0;
  if (pipe->_http_state != HTTP_STATE_RECEIVING && pipe->_http_state != HTTP_STATE_RANGES_DONE) {
    ret = HTTP_ERR_SIZE_RETRY_CLOSING;
  } else {
    const uint64_t size = pipe->_resource->_file_size;
    const uint64_t owner = pi_get_file_size(&pipe->_data_pipe);
    if (owner != size) {
      if (size < 1024 && owner > 10240) ret = HTTP_ERR_BAD_FILE_SIZE;
      if (ret == 0) ret = tell_owner_size(pipe, size);
    }
    if (ret == 0 && !pipe->_waiting_size) {
      dp_clear_can_download_ranges_list(&pipe->_data_pipe);
      RANGE all{0, compute_unit_num(size)};
      dp_add_can_download_ranges(&pipe->_data_pipe, &all);
      if (pipe->_http_state == HTTP_STATE_RANGES_DONE) {
        pi_notify_dispatch_data_finish(&pipe->_data_pipe);
      } else if (pipe->_header_parsed) {
        ret = http_pipe_parse_body(pipe);
        if (ret == 0) ret = http_pipe_do_next(pipe);
      }
    }
  }
  if (ret != 0 && pipe->_http_state != HTTP_STATE_FAILED) http_pipe_failure_exit(pipe, ret);
}

int32_t tell_owner_size(HTTP_PIPE *pipe, uint64_t size) {
  int32_t ret = pi_set_file_size(&pipe->_data_pipe, size);
  if (ret == PIPE_ERR_SIZE_TRY_LATER) {
    pipe->_waiting_size = 1;
    return start_timer(size_timer_handler, 1, HTTP_FILE_SIZE_RETRY_MS, 0,
                       reinterpret_cast<uintptr_t>(pipe), &pipe->_size_timer);
  }
  if (ret != 0) return HTTP_ERR_BAD_FILE_SIZE;
  const HTTP_PIPE_TASK_HOOKS *hooks = http_pipe_hooks();
  if (pipe->_size_after_data && hooks->_get_file_size_after_data != nullptr) {
    void *task = http_pipe_task(pipe);
    if (task != nullptr) hooks->_get_file_size_after_data(task);
  }
  return 0;
}

void abort_timer_handler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  HTTP_PIPE *pipe = reinterpret_cast<HTTP_PIPE *>(info->_user_data);
  pipe->_retry_timer = 0;
  if (pipe->_closing) {
    http_pipe_close(pipe);
    return;
  }
  if (err == -2 || pipe->_http_state != HTTP_STATE_RECONNECT) return;
  int32_t ret = http_pipe_reconnect(pipe);
  if (ret != 0 && pipe->_http_state != HTTP_STATE_FAILED) http_pipe_failure_exit(pipe, ret);
}

// The body has ended and no header gave the file's size: the end of the data is the size.
bool size_from_data(HTTP_PIPE *pipe) {
  const HTTP_RESPN_DATA *d = &pipe->_data;
  const HTTP_RESPN_HEADER *h = &pipe->_header;
  return d->_received == d->_expected &&
         ((d->_chunked != nullptr && !h->_has_content_length && !h->_has_total_size) ||
          (d->_closed_by_peer && !h->_has_content_length));
}

// The next range after a hand-over that ended at byte D.
int32_t update_down_range(HTTP_PIPE *pipe, const RANGE *handed, uint64_t data_end) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  PIPE_INFO *head = &pipe->_data_pipe;
  dp_delete_uncomplete_ranges(head, handed);
  dp_clear_download_range(head);
  bool done = false;
  if (size_from_data(pipe)) {
    pipe->_size_after_data = 1;
    int32_t ret = http_pipe_set_file_size(pipe, data_end);
    if (ret != 0) return ret;
    done = true;
  }
  RANGE next{0, 0};
  if (!done) {
    dp_get_uncomplete_ranges_head_range(head, &next);
    if (next.num != 0 && next.num <= http_pipe_receive_ranges_number()) {
      // The head becomes the pipe's place before the owner is told, so that a range handed
      // over meanwhile is measured from it: from a server without ranges the pipe can only go
      // on from there (measured from the unit just handed over, the range began behind the
      // data end and the pipe fetched the file from its start again, for ever).
      RANGE place{next.index, next.num};
      dp_set_download_range(head, &place);
      d->_range_index = next.index;
      d->_range_num = next.num;
      // The owner may hand the pipe its next range now; read the head again afterwards.
      pi_notify_dispatch_data_finish(head);
      if (pipe->_http_state != HTTP_STATE_RECEIVING) return 0;
      dp_get_uncomplete_ranges_head_range(head, &next);
    }
    done = next.num == 0;
  }
  const uint64_t size = http_pipe_get_file_size(pipe);
  if (!done) {
    const uint64_t start = get_data_pos_from_index(next.index);
    if (size != 0 && start >= size) return HTTP_ERR_BAD_RANGE;
    RANGE dispatch{next.index, next.num < http_pipe_receive_ranges_number()
                                   ? next.num
                                   : http_pipe_receive_ranges_number()};
    dp_set_download_range(head, &dispatch);
    d->_range_index = next.index;
    d->_range_num = next.num;
    const uint64_t length = range_to_length(&dispatch, size);
    const bool open = pipe->_request_end == HTTP_RANGE_NONE;
    if (start == data_end && (open || start + length <= pipe->_request_end)) {
      if (d->_received == d->_expected) {
        d->_expected += length;
      } else if (d->_expected - d->_received < length) {
        d->_expected = d->_received + length;
      }
      pipe->_range_changed = 0;
      return 0;
    }
    if (start >= data_end && data_end == pipe->_request_end) {
      if (!pipe->_resource->_is_support_range) return HTTP_ERR_RANGE_IGNORED;
      pipe->_http_state = HTTP_STATE_NEXT_REQUEST;
      pipe->_range_changed = 1;
      return 0;
    }
    pipe->_http_state = HTTP_STATE_RECONNECT;
    pipe->_range_changed = 1;
    if (!pipe->_resource->_is_support_range) {
      RANGE widened{0, next.index + next.num};
      dp_clear_uncomplete_ranges_list(head);
      dp_add_uncomplete_ranges(head, &widened);
    }
    return 0;
  }
  // No range left: the pipe holds no place in the file any more.
  dp_clear_download_range(head);
  d->_range_index = 0;
  d->_range_num = 0;
  pipe->_http_state = HTTP_STATE_RANGES_DONE;
  uint64_t stop = pipe->_request_end;
  if (stop == HTTP_RANGE_NONE && size != 0) stop = size;
  if (pipe->_connected && !pipe->_closing && data_end < stop) {
    // The response still has bytes to come: the connection cannot carry another request.
    http_pipe_close_connection(pipe);
    pipe->_http_state = HTTP_STATE_RANGES_DONE;
  }
  if (!pipe->_waiting_size) pi_notify_dispatch_data_finish(head);
  return 0;
}

}  // namespace

uint64_t http_pipe_get_file_size(HTTP_PIPE *pipe) {
  if (pipe->_resource->_file_size != 0) return pipe->_resource->_file_size;
  return pi_get_file_size(&pipe->_data_pipe);
}

int32_t http_pipe_get_request_range(HTTP_PIPE *pipe, uint64_t *start, uint64_t *end) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  RANGE head{0, 0};
  dp_get_uncomplete_ranges_head_range(&pipe->_data_pipe, &head);
  if (head.num == 0) return HTTP_ERR_BAD_RANGE;
  d->_range_index = head.index;
  d->_range_num = head.num;
  const uint64_t from = get_data_pos_from_index(head.index);
  const uint64_t size = http_pipe_get_file_size(pipe);
  if (size != 0 && size <= from) return HTTP_ERR_BAD_RANGE;
  const uint64_t length = range_to_length(&head, size);
  uint64_t to = from + length;
  if ((head.index == 0 && head.num == HTTP_RANGE_ALL_UNITS) || (size != 0 && to >= size) ||
      !pipe->_resource->_is_support_range) {
    to = HTTP_RANGE_NONE;
  }
  d->_expected = length;
  d->_received = 0;
  pipe->_range_changed = 0;
  if ((qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0) {
    int32_t units = 18;
    settings_get_int_item("system.max_cmwap_range", &units);
    const uint64_t cap = static_cast<uint64_t>(units > 0 ? units : 18) * unit();
    if (to == HTTP_RANGE_NONE || to - from > cap) {
      to = from + cap;
      if (size != 0 && to > size) to = size;
    }
    if (to - from < d->_expected) d->_expected = to - from;
  }
  pipe->_request_end = to;
  RANGE dispatch{head.index, head.num < http_pipe_receive_ranges_number()
                                 ? head.num
                                 : http_pipe_receive_ranges_number()};
  dp_set_download_range(&pipe->_data_pipe, &dispatch);
  *start = from;
  *end = to;
  return 0;
}

int32_t http_pipe_get_buffer(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  RANGE dispatch{0, 0};
  dp_get_download_range(&pipe->_data_pipe, &dispatch);
  uint64_t capacity = range_to_length(&dispatch, http_pipe_get_file_size(pipe));
  if (d->_expected - d->_received < capacity) capacity = d->_expected - d->_received;
  if (capacity == 0) return HTTP_ERR_BAD_RANGE;
  d->_capacity = static_cast<uint32_t>(capacity);
  d->_buffer_len = d->_capacity;
  d->_filled = 0;
  char *buffer = nullptr;
  int32_t ret = pi_get_data_buffer(&pipe->_data_pipe, &buffer, &d->_buffer_len);
  if (ret == 0 && buffer != nullptr) {
    d->_data_buffer = buffer;
    return 0;
  }
  if (ret != 0 && ret != PIPE_ERR_NO_BUFFER && ret != PIPE_ERR_NO_MEMORY) return ret;
  pipe->_waiting_buffer = 1;
  pipe_set_err_get_buffer(&pipe->_data_pipe, 1);
  ret = start_timer(buffer_timer_handler, 1, buffer_wait_ms(pipe), 0,
                    reinterpret_cast<uintptr_t>(pipe), &pipe->_buffer_timer);
  // A download's buffers come from the shared pool: the wait also ends when one returns there.
  // A small job's pipe borrows its caller's buffers, which the pool never sees.
  if (ret == 0 && pipe->_mini_job_id == 0)
    dm_data_buffer_wait_for_free(http_pipe_buffer_returned, pipe);
  return ret;
}

void http_pipe_buffer_returned(void *key) {
  HTTP_PIPE *pipe = static_cast<HTTP_PIPE *>(key);
  if (pipe->_closing || !pipe->_waiting_buffer || pipe->_buffer_timer == 0) return;
  if (!dm_data_buffer_ask_again(http_pipe_buffer_returned, pipe)) return;
  // The retry runs at the frame's next pass. The old timer is cancelled first, so that its
  // callback comes back before the new one's (a close may follow the new one's).
  cancel_timer(pipe->_buffer_timer);
  pipe->_buffer_timer = 0;
  int32_t ret = start_timer(buffer_timer_handler, 1, 0, 0, reinterpret_cast<uintptr_t>(pipe),
                            &pipe->_buffer_timer);
  if (ret != 0) {
    pipe->_buffer_timer = 0;
    http_pipe_failure_exit(pipe, ret);
  }
}

int32_t http_pipe_continue_reading(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (pipe->_waiting_buffer) return 0;
  HTTP_CHUNKED *chunked = d->_chunked;
  if (chunked != nullptr && chunked->_state == HTTP_CHUNK_LAST) {
    if (d->_data_buffer != nullptr) return http_pipe_down_range_success(pipe);
    return http_pipe_body_closed(pipe);
  }
  const bool size_line =
      chunked != nullptr && chunked->_state != HTTP_CHUNK_DATA && chunked->_waiting == 0;
  if (d->_data_buffer == nullptr && !size_line) {
    int32_t ret = http_pipe_get_buffer(pipe);
    if (ret != 0 || pipe->_waiting_buffer) return ret;
  }
  if (chunked != nullptr && chunked->_waiting > 0 && d->_data_buffer != nullptr) {
    uint32_t room = d->_capacity - d->_filled;
    if (d->_expected - d->_received < room)
      room = static_cast<uint32_t>(d->_expected - d->_received);
    uint32_t moved = http_chunked_take_waiting(chunked, d->_data_buffer + d->_filled, room);
    d->_filled += moved;
    d->_received += moved;
    if (hand_over_due(pipe)) return after_body_step(pipe);
  }
  pipe->_recv_area = 0;
  if (size_line) {
    pipe->_recv_area = 1;
    return http_pipe_sock_recv(pipe, chunked->_area, HTTP_CHUNK_RECV_SIZE, 0);
  }
  uint64_t length = sl_get_p2s_recv_block_size();
  if (d->_capacity - d->_filled < length) length = d->_capacity - d->_filled;
  if (d->_expected - d->_received < length) length = d->_expected - d->_received;
  if (chunked != nullptr && http_chunked_data_left(chunked) < length) {
    length = http_chunked_data_left(chunked);
  }
  if (length == 0) return after_body_step(pipe);
  char *into = d->_data_buffer + d->_filled;
  const uint32_t n = static_cast<uint32_t>(length);
  if (chunked == nullptr && pipe->_header._has_content_length && pipe->_mini_job_id == 0) {
    // The response's bytes past this buffer may be read with it.
    const uint64_t taken = d->_received + d->_temp_len;
    const uint64_t total = pipe->_header._content_length;
    return http_pipe_sock_recv_body(pipe, into, n, total > taken ? total - taken : 0);
  }
  if (chunked != nullptr || pipe->_header._has_content_length) {
    return http_pipe_sock_recv(pipe, into, n, 1);
  }
  return http_pipe_sock_recv(pipe, into, n, 0);
}

int32_t http_pipe_body_received(HTTP_PIPE *pipe, uint32_t bytes) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (pipe->_recv_area) {
    pipe->_recv_area = 0;
    uint32_t room = 0;
    if (d->_data_buffer != nullptr) {
      room = d->_capacity - d->_filled;
      if (d->_expected - d->_received < room)
        room = static_cast<uint32_t>(d->_expected - d->_received);
    }
    uint32_t made = 0;
    int32_t ret = http_chunked_parse(
        d->_chunked, d->_chunked->_area, bytes,
        d->_data_buffer != nullptr ? d->_data_buffer + d->_filled : nullptr, room, &made);
    d->_filled += made;
    d->_received += made;
    add_speed_record(&pipe->_speed_calc, made);
    if (ret != 0) return ret;
  } else {
    if (d->_chunked != nullptr) {
      int32_t ret = http_chunked_data_received(d->_chunked, bytes);
      if (ret != 0) return ret;
    }
    d->_filled += bytes;
    d->_received += bytes;
    add_speed_record(&pipe->_speed_calc, bytes);
  }
  if (pipe->_waiting_size) return 0;
  return after_body_step(pipe);
}

int32_t http_pipe_body_closed(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  d->_closed_by_peer = 1;
  if (d->_chunked != nullptr && d->_chunked->_state != HTTP_CHUNK_LAST) {
    // A chunked body cut short: only whole units go to the owner, and its end is no file size.
    const uint32_t whole = d->_filled / unit() * unit();
    if (d->_data_buffer != nullptr && whole > 0) {
      RANGE dispatch{0, 0};
      dp_get_download_range(&pipe->_data_pipe, &dispatch);
      RANGE handed{dispatch.index, whole / unit()};
      int32_t ret = pi_put_data(&pipe->_data_pipe, &handed, &d->_data_buffer, whole, d->_buffer_len,
                                &pipe->_resource->_base);
      d->_data_buffer = nullptr;
      d->_filled = d->_capacity = d->_buffer_len = 0;
      if (ret != 0) return ret;
      dp_delete_uncomplete_ranges(&pipe->_data_pipe, &handed);
    }
    return HTTP_ERR_PEER_CLOSED;
  }
  if (pipe->_header._has_content_length && d->_received < d->_expected) {
    // A dropped connection ends a body anywhere; a server whose Content-Length is larger than
    // what it has ends it at the same byte every time, and no retry gets the rest.
    const HTTP_RESPN_HEADER *h = &pipe->_header;
    const uint64_t end =
        (h->_status_code == 206 && h->_has_content_range_start ? h->_content_range_start : 0) +
        d->_received;
    HTTP_RESOURCE *res = pipe->_resource;
    res->_short_bodies = res->_short_body_end == end ? res->_short_bodies + 1 : 1;
    res->_short_body_end = end;
    if (res->_short_bodies >= kShortBodiesToGiveUp) return HTTP_ERR_BAD_FILE_SIZE;
    return HTTP_ERR_PEER_CLOSED;
  }
  d->_expected = d->_received;
  if (d->_data_buffer != nullptr) {
    int32_t ret = http_pipe_down_range_success(pipe);
    if (ret != 0) return ret;
    return http_pipe_do_next(pipe);
  }
  // Nothing held: the body ended where the last hand-over did.
  RANGE dispatch{0, 0};
  dp_get_download_range(&pipe->_data_pipe, &dispatch);
  RANGE none{dispatch.index, 0};
  return update_down_range(pipe, &none, get_data_pos_from_index(dispatch.index));
}

int32_t http_pipe_parse_body(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (d->_temp_len > 0) {
    if (d->_data_buffer == nullptr) {
      int32_t ret = http_pipe_get_buffer(pipe);
      if (ret != 0 || pipe->_waiting_buffer) return ret;
    }
    int32_t ret = store_temp(pipe);
    if (ret != 0) return ret;
  }
  int32_t ret = http_pipe_parse_file_content(pipe);
  if (ret != 0) return ret;
  if (hand_over_due(pipe)) return http_pipe_down_range_success(pipe);
  return 0;
}

int32_t http_pipe_is_binary_file(HTTP_PIPE *pipe) {
  int32_t type = pi_get_file_type(&pipe->_data_pipe);
  if (type == PIPE_FILE_TYPE_BINARY) return 1;
  if (type == PIPE_FILE_TYPE_OTHER) return 0;
  const URL_OBJECT *redirect = pipe->_resource->_redirect_url;
  return pipe->_header._is_binary || pipe->_resource->_url.is_binary ||
                 (redirect != nullptr && redirect->is_binary)
             ? 1
             : 0;
}

int32_t http_pipe_parse_file_content(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (d->_content_tested || d->_data_buffer == nullptr || d->_filled == 0) return 0;
  if (!pipe->_header._is_binary && http_pipe_is_binary_file(pipe) &&
      holds_html(d->_data_buffer, d->_filled)) {
    return HTTP_ERR_BAD_FILE_SIZE;
  }
  d->_content_tested = 1;
  return 0;
}

int32_t http_pipe_set_file_size(HTTP_PIPE *pipe, uint64_t size) {
  if (size == 0) return HTTP_ERR_BAD_FILE_SIZE;
  HTTP_RESOURCE *res = pipe->_resource;
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (res->_file_size == 0 || res->_file_size != size) {
    res->_file_size = size;
    const uint64_t owner = pi_get_file_size(&pipe->_data_pipe);
    if (res->_is_origin || http_resource_is_farlo(res)) {
      if (size != owner) {
        if (http_pipe_is_binary_file(pipe) && !pipe->_header._is_binary) {
          if ((d->_temp_len > 14 && holds_html(d->_temp_buffer, d->_temp_len)) ||
              (d->_filled > 14 && holds_html(d->_data_buffer, d->_filled))) {
            return HTTP_ERR_BAD_FILE_SIZE;
          }
        }
        if (size < 1024 && owner > 10240) return HTTP_ERR_BAD_FILE_SIZE;
        int32_t ret = tell_owner_size(pipe, size);
        if (ret != 0) return ret;
      }
    } else if (size != owner) {
      return HTTP_ERR_BAD_FILE_SIZE;
    }
  }
  if (!pipe->_waiting_size) {
    dp_clear_can_download_ranges_list(&pipe->_data_pipe);
    RANGE all{0, compute_unit_num(size)};
    dp_add_can_download_ranges(&pipe->_data_pipe, &all);
    // Ranges asked for beyond the end (the whole file before its size was known) end there.
    dp_adjust_uncomplete_2_can_download_ranges(&pipe->_data_pipe);
    if (size < d->_expected) d->_expected = size;
  }
  return 0;
}

int32_t http_pipe_down_range_success(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (d->_data_buffer == nullptr) return HTTP_ERR_NO_DATA_BUFFER;
  RANGE dispatch{0, 0};
  dp_get_download_range(&pipe->_data_pipe, &dispatch);
  const bool closed = d->_closed_by_peer && !pipe->_header._has_content_length;
  if (closed || d->_received >= d->_expected || chunks_done(pipe)) {
    d->_capacity = d->_filled;
    const uint32_t units = compute_unit_num(d->_filled);
    if (units < dispatch.num) {
      dispatch.num = units;
      dp_set_download_range(&pipe->_data_pipe, &dispatch);
    }
    if (closed || chunks_done(pipe)) d->_expected = d->_received;
  }
  // A short first unit of the origin waits until the server hub has answered: it may be a
  // page the hub would tell apart. Fetched again at most once a second.
  const HTTP_PIPE_TASK_HOOKS *hooks = http_pipe_hooks();
  void *task = http_pipe_task(pipe);
  if (dispatch.index == 0 && pipe->_resource->_is_origin &&
      pi_get_pipe_interface_type(&pipe->_data_pipe) == PIPE_OWNER_DATA_MANAGER &&
      hooks->_is_shub_ok != nullptr && task != nullptr && hooks->_is_shub_ok(task) == 0 &&
      d->_capacity < unit()) {
    pipe->_http_state = HTTP_STATE_RECONNECT;
    http_reset_respn_header(&pipe->_header);
    http_pipe_reset_respn_data(pipe);
    pipe->_header_parsed = 0;
    return start_timer(abort_timer_handler, 1, HTTP_CONNECT_RETRY_MS, 0,
                       reinterpret_cast<uintptr_t>(pipe), &pipe->_retry_timer);
  }
  const uint32_t handed_bytes = d->_capacity;
  // The size is told before the last piece, so that the owner takes its partial last unit.
  if (size_from_data(pipe)) {
    pipe->_size_after_data = 1;
    int32_t sized =
        http_pipe_set_file_size(pipe, get_data_pos_from_index(dispatch.index) + handed_bytes);
    if (sized != 0) return sized;
  }
  int32_t ret = pi_put_data(&pipe->_data_pipe, &dispatch, &d->_data_buffer, handed_bytes,
                            d->_buffer_len, &pipe->_resource->_base);
  d->_data_buffer = nullptr;
  d->_buffer_len = d->_filled = d->_capacity = 0;
  if (ret != 0) return ret;
  return update_down_range(pipe, &dispatch, get_data_pos_from_index(dispatch.index) + handed_bytes);
}

int32_t http_pipe_reset_respn_data(HTTP_PIPE *pipe) {
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (d->_data_buffer != nullptr) {
    pi_free_data_buffer(&pipe->_data_pipe, &d->_data_buffer, d->_buffer_len);
  }
  http_release_1024_buffer(d->_temp_buffer);
  qv_free(d->_chunked);
  qv_memset(d, 0, sizeof(*d));
  pipe->_recv_area = 0;
  return 0;
}
