// The FTP data pipe: control connection (login, FEAT, CWD, TYPE, MDTM, SIZE, PASV, REST, RETR,
// ABOR, QUIT), the passive data connection, hand-over of the bytes to the owner in data units,
// re-ranging, closing and the failure exit.
#include "ftp_data_pipe/ftp_data_pipe.h"

#include <cstring>
#include <string>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/settings.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_manager.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/qv_time.h"
#include "socket_proxy/socket_proxy.h"
#include "socket_proxy/speed_limit.h"

// Pipes made and not yet freed.
static uint32_t g_live_pipes = 0;

// The FTP resource module lives and dies with the pipe module: init_ftp_pipe_module starts it
// first and uninit_ftp_pipe_module ends it last.
int32_t ftp_resource_module_init(void);
int32_t ftp_resource_module_uninit(void);

namespace {

// Null until init_ftp_pipe_module makes it. ftp_pipe_create takes each pipe from it and destroy
// gives the pipe back.
SLAB *g_pipe_slab = nullptr;
// Most data units fetched per hand-over. It is copied into a pipe when the pipe is created, so a
// new value does not reach pipes that already exist.
uint32_t g_handover_units = 1;
// Sent with PASS when the URL names no user.
char g_anonymous_password[256] = FTP_DEFAULT_ANONYMOUS_PASSWORD;

// Bytes in one data unit. Ranges count units, while _transfer_pos, _expected and _received count
// bytes.
constexpr uint32_t kUnit = 16384;

// A failed pipe keeps its sockets until it is closed, so callbacks can still arrive after the
// failure. They test this and return without acting.
bool failed(const FTP_PIPE *pipe) {
  return pipe->_data_pipe._state == PIPE_STATE_FAILED;
}

bool ranges_left(FTP_PIPE *pipe) {
  return dp_get_uncomplete_ranges_list_size(&pipe->_data_pipe) > 0;
}

// A size can be unknown in two ways: 0 before anything was learnt, and FTP_SIZE_UNKNOWN once
// known_size asked the owner and got 0.
bool size_known(uint64_t size) {
  return size != 0 && size != FTP_SIZE_UNKNOWN;
}

// Text that would end the command line early or smuggle another command in.
bool holds_line_break(const char *text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return true;
  }
  return false;
}

// Rounds up, so a short last unit counts as a whole one: 16384 bytes give 1, 16385 give 2 and 0
// gives 0. The cap is applied before the value is narrowed to 32 bits.
uint32_t units_of(uint64_t bytes) {
  uint64_t units = (bytes + kUnit - 1) / kUnit;
  return units > FTP_RANGE_ALL_UNITS ? FTP_RANGE_ALL_UNITS : static_cast<uint32_t>(units);
}

int32_t fail(FTP_PIPE *pipe, int32_t code);
int32_t send_command(FTP_PIPE *pipe, uint32_t command);
int32_t read_replies(FTP_PIPE *pipe);
int32_t post_ctrl_recv(FTP_PIPE *pipe);
int32_t open_data_connection(FTP_PIPE *pipe);
int32_t ask_buffer(FTP_PIPE *pipe);
int32_t start_transfer(FTP_PIPE *pipe);
void drain(FTP_PIPE *pipe);
void destroy(FTP_PIPE *pipe);

// ---- Commands --------------------------------------------------------------------------------

// The directory or file name of the URL in use, converted as the pipe's encoding state says.
// 10247 when the text to send holds a line break.
int32_t converted_part(FTP_PIPE *pipe, const char *text, uint32_t length, uint32_t recorded,
                       uint32_t *try_step, bool convert, std::string *out) {
  char converted[1024];
  if (convert) {
    // The step goes in as the last encoding tried and comes back as the one just used, so repeated
    // calls walk through the encodings.
    int32_t step = static_cast<int32_t>(*try_step);
    int32_t ret =
        url_convert_format(text, static_cast<int32_t>(length), converted, sizeof(converted), &step);
    if (ret != 0) {
      *try_step = QV_URL_STEP_END;
      // A text that only decodes to a line break is refused as such.
      std::string raw(text, length);
      if (url_object_decode_ex(raw.c_str(), converted, sizeof(converted)) >= 0 &&
          holds_line_break(converted, static_cast<uint32_t>(strlen(converted)))) {
        return FTP_ERR_BAD_URL;
      }
      // -1 tells the caller that the encodings are used up. The step is already QV_URL_STEP_END,
      // so cwd_refused and retr_refused do not ask for another one.
      return -1;
    }
    *try_step = static_cast<uint32_t>(step);
    out->assign(converted);
  } else if (recorded != QV_URL_STEP_NONE && recorded != QV_URL_STEP_END &&
             url_convert_format_to_step(text, static_cast<int32_t>(length), converted,
                                        sizeof(converted), static_cast<int32_t>(recorded)) == 0) {
    // An encoding that worked before is recorded in the resource and is used directly, without
    // trying the others again.
    out->assign(converted);
  } else {
    // With nothing recorded, or with the encodings used up, the text goes out as it stands in the
    // URL.
    out->assign(text, length);
  }
  (void)pipe;
  return 0;
}

// The argument of a command; -1 when the encodings are used up (the caller decides the code).
int32_t command_argument(FTP_PIPE *pipe, uint32_t command, std::string *arg) {
  const URL_OBJECT *url = &pipe->_resource->_url;
  FTP_RESOURCE *res = pipe->_resource;
  switch (command) {
    case FTP_CMD_USER:
      arg->assign(url->user[0] != '\0' ? url->user : "anonymous");
      return 0;
    case FTP_CMD_PASS:
      arg->assign(url->user[0] != '\0' ? url->password : g_anonymous_password);
      return 0;
    case FTP_CMD_CWD: {
      if (url->dir == nullptr || url->dir_len == 0) {
        arg->assign("./");
        return 0;
      }
      int32_t ret = converted_part(pipe, url->dir, url->dir_len, res->_dir_step,
                                   &pipe->_dir_url_step, pipe->_cwd_converting != 0, arg);
      if (ret != 0) return ret;
      // The server gets no trailing slash, and a single leading one goes too: "/pub/" becomes
      // "pub", while "/pub/files/" becomes "/pub/files" and stays absolute. A bare "/" ends up
      // empty and is sent as "./".
      if (!arg->empty() && arg->back() == '/') arg->pop_back();
      if (arg->find('/') == 0 && arg->find('/', 1) == std::string::npos) arg->erase(0, 1);
      if (arg->empty()) arg->assign("./");
      return 0;
    }
    case FTP_CMD_MDTM:
    case FTP_CMD_SIZE:
    case FTP_CMD_RETR: {
      if (url->file_name == nullptr || url->file_name_len == 0) return FTP_ERR_NO_FILE_NAME;
      // MDTM and SIZE send the name unconverted. A 550 to either just moves on to the next
      // command, so it is RETR that decides whether the name is right and walks through the
      // encodings.
      if (command != FTP_CMD_RETR) {
        arg->assign(url->file_name, url->file_name_len);
        return 0;
      }
      // The request for the next encoding holds for one RETR. retr_refused sets it, and it must be
      // cleared here, or the next RETR would move past an encoding that worked.
      bool convert = pipe->_convert_url != 0;
      pipe->_convert_url = 0;
      return converted_part(pipe, url->file_name, url->file_name_len, res->_file_step,
                            &pipe->_url_step, convert, arg);
    }
    case FTP_CMD_REST: {
      char number[24];
      // REST takes a byte position in decimal, so the unit index was already turned into bytes by
      // start_transfer.
      qv_snprintf(number, sizeof(number), "%llu",
                  static_cast<unsigned long long>(pipe->_transfer_pos));
      arg->assign(number);
      return 0;
    }
    default:
      arg->clear();
      return 0;
  }
}

const char *command_word(uint32_t command) {
  // Indexed by the command number, so the order must match the FTP_CMD values. "TYPE I" carries
  // its argument in the word, which is why send_command appends none for it.
  static const char *const words[] = {"",     "USER", "PASS", "FEAT", "CWD",  "TYPE I", "MDTM",
                                      "SIZE", "PASV", "REST", "RETR", "ABOR", "QUIT"};
  return command <= FTP_CMD_QUIT ? words[command] : "";
}

// Runs when a command has been sent. The receive for the answer is posted here and not in
// send_command, so there is no reading for an answer while the command is still going out.
int32_t send_handler(int32_t err, uint32_t, char *, uint32_t, void *user) {
  FTP_PIPE *pipe = static_cast<FTP_PIPE *>(user);
  // This send was one of the operations drain waits for, so drain has to be called again from here
  // or the close or reopen would stall.
  if (pipe->_closing || pipe->_reopen) {
    drain(pipe);
    return 0;
  }
  if (failed(pipe)) return 0;
  if (err != 0)
    return fail(pipe, err == SOCKET_PROXY_ERR_PEER_CLOSED ? FTP_ERR_SERVER_CLOSED : err);
  if (pipe->_ctrl_state == FTP_CTRL_SENDING) pipe->_ctrl_state = FTP_CTRL_READING;
  if (pipe->_ctrl_recv_pending) return 0;  // the receive under way reads the answer
  // What is left of earlier replies is dropped, so the buffer starts with the answer to this
  // command.
  pipe->_reply_len = 0;
  int32_t ret = post_ctrl_recv(pipe);
  if (ret != 0) fail(pipe, ret);
  return 0;
}

// Builds the command line, records it as the last command and sends it. An error is returned
// without failing the pipe, because cwd_refused still has another way to go on after -1; other
// callers pass the code up to fail.
int32_t send_command(FTP_PIPE *pipe, uint32_t command) {
  std::string arg;
  int32_t ret = command_argument(pipe, command, &arg);
  // Every encoding of the file name was tried. Recording the end in the resource keeps its other
  // pipes from walking through them again.
  if (ret == -1 && command == FTP_CMD_RETR) {
    pipe->_resource->_file_step = QV_URL_STEP_END;
    return FTP_ERR_FILE_NOT_FOUND;
  }
  if (ret != 0) return ret;
  // Checked after the conversion, because decoding can produce a line break that the text of the
  // URL did not show.
  if (holds_line_break(arg.data(), static_cast<uint32_t>(arg.size()))) return FTP_ERR_BAD_URL;
  std::string line = command_word(command);
  if (command == FTP_CMD_CWD || command == FTP_CMD_USER || command == FTP_CMD_PASS ||
      command == FTP_CMD_MDTM || command == FTP_CMD_SIZE || command == FTP_CMD_REST ||
      command == FTP_CMD_RETR) {
    line += ' ';
    line += arg;
  }
  line += "\r\n";
  const uint32_t need = static_cast<uint32_t>(line.size());
  // The send finishes later, so the line must lie in memory owned by the pipe and not in the local
  // string. The buffer grows when needed, starts at 64 bytes or more, and is reused by later
  // commands.
  if (need > pipe->_command_size) {
    uint32_t size = need < 64 ? 64 : need;
    void *mem = nullptr;
    ret = qv_malloc(size, &mem);
    if (ret != 0) return ret == 0x0FFFFFFF ? -1 : ret;
    qv_free(pipe->_command);
    pipe->_command = static_cast<char *>(mem);
    pipe->_command_size = size;
  }
  memcpy(pipe->_command, line.data(), need);
  // act_on_reply reads a code by the command it answers: 213 means a time after MDTM and a size
  // after SIZE. The command must therefore be recorded before any answer can come in.
  pipe->_last_command = command;
  // While this state lasts, read_replies posts no receive; send_handler does so when the send is
  // done.
  pipe->_ctrl_state = FTP_CTRL_SENDING;
  return socket_proxy_send(pipe->_ctrl_sock, pipe->_command, need, send_handler, pipe);
}

// For callbacks, which have no caller to hand an error to: it turns into the pipe's failure and
// the result is 0.
int32_t send_or_fail(FTP_PIPE *pipe, uint32_t command) {
  int32_t ret = send_command(pipe, command);
  if (ret != 0) fail(pipe, ret);
  return 0;
}

// ---- Control replies -------------------------------------------------------------------------

int32_t ctrl_recv_handler(int32_t err, uint32_t, char *, uint32_t had, void *user) {
  FTP_PIPE *pipe = static_cast<FTP_PIPE *>(user);
  // Cleared before anything else, because post_ctrl_recv does nothing while it is set and the
  // reply handling below may need to post again.
  pipe->_ctrl_recv_pending = 0;
  if (pipe->_closing || pipe->_reopen) {
    drain(pipe);
    return 0;
  }
  if (failed(pipe)) return 0;
  if (err == -1 && pipe->_ctrl_state == FTP_CTRL_TRANSFER &&
      pipe->_data_state == FTP_DATA_RECEIVING) {
    // A long transfer keeps the control connection silent: only the data side's time limit
    // counts then.
    int32_t ret = post_ctrl_recv(pipe);
    if (ret != 0) fail(pipe, ret);
    return 0;
  }
  // A receive that succeeds with 0 bytes means the server closed the connection, the same as the
  // explicit error.
  if (err == SOCKET_PROXY_ERR_PEER_CLOSED || (err == 0 && had == 0)) {
    return fail(pipe, FTP_ERR_SERVER_CLOSED);
  }
  if (err != 0) return fail(pipe, err);
  pipe->_reply_len += had;
  // The buffer was allocated two bytes larger than _reply_size, so the terminator fits even when
  // the buffer is full.
  pipe->_reply_buffer[pipe->_reply_len] = '\0';
  int32_t ret = read_replies(pipe);
  if (ret != 0 && !failed(pipe)) fail(pipe, ret);
  return 0;
}

// Keeps at most one control receive under way. It reads in behind what is already buffered, so a
// reply that comes in pieces is put together over several calls.
int32_t post_ctrl_recv(FTP_PIPE *pipe) {
  if (pipe->_ctrl_recv_pending) return 0;
  if (pipe->_reply_len >= pipe->_reply_size) return FTP_ERR_REPLY_BUFFER_FULL;
  pipe->_ctrl_recv_pending = 1;
  int32_t ret =
      socket_proxy_uncomplete_recv(pipe->_ctrl_sock, pipe->_reply_buffer + pipe->_reply_len,
                                   pipe->_reply_size - pipe->_reply_len, ctrl_recv_handler, pipe);
  // A receive that could not be posted must not leave the flag set, or every later call would take
  // it for one under way and the pipe would wait for good.
  if (ret != 0) pipe->_ctrl_recv_pending = 0;
  return ret;
}

// May be called again when the socket is already gone. It does not touch _data_state, which the
// callers set as their next step needs.
void close_data_connection(FTP_PIPE *pipe) {
  if (pipe->_data_sock < 0) return;
  uint32_t pending = 0;
  socket_proxy_peek_op_count(pipe->_data_sock, DEVICE_SOCKET_TCP, &pending);
  if (pending > 0) {
    // Its callbacks come back cancelled and find the socket gone; the pipe lives until then.
    socket_proxy_cancel(pipe->_data_sock, DEVICE_SOCKET_TCP);
    // retired_callback counts these down one by one. Until the count is 0, drain neither frees nor
    // reopens the pipe, so a late callback still finds valid memory.
    pipe->_retired_ops += pending;
  }
  socket_proxy_close(pipe->_data_sock);
  pipe->_data_sock = -1;
  pipe->_data_connected = 0;
}

// Closes both connections once their operations are back, then opens the control connection
// again.
int32_t reopen(FTP_PIPE *pipe) {
  // The queued ranges are kept: drain opens the pipe again for them, or leaves it disconnected
  // when there are none.
  pipe->_reopen = 1;
  drain(pipe);
  return 0;
}

// The login is complete, whether FEAT was answered or refused. With ranges queued the pipe goes on
// to CWD. With none it tells the dispatcher and rests in FTP_CTRL_LOGGED_IN until
// ftp_pipe_change_ranges brings a range and sends the CWD.
int32_t feat_done(FTP_PIPE *pipe, bool detect_rest) {
  pipe->_data_pipe._state = PIPE_STATE_DOWNLOADING;
  pipe->_ctrl_state = FTP_CTRL_LOGGED_IN;
  // Assumed until the server answers ABOR with 502, which clears it.
  pipe->_data_pipe._is_support_change_range = 1;
  if (detect_rest) {
    if (pipe->_feat_has_rest) {
      pipe->_data_pipe._is_support_range = 1;
      pipe->_resource->_is_support_rest = 1;
    }
  }
  if (ranges_left(pipe)) return send_command(pipe, FTP_CMD_CWD);
  pi_notify_dispatch_data_finish(&pipe->_data_pipe);
  return 0;
}

void size_timer_handler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t);

// The pipe can fetch exactly the units of the file: 40000 bytes give units 0 to 2. A size of 0
// leaves the list empty.
int32_t set_can_download(FTP_PIPE *pipe, uint64_t size) {
  dp_clear_can_download_ranges_list(&pipe->_data_pipe);
  RANGE can{0, units_of(size)};
  if (can.num > 0) dp_add_can_download_ranges(&pipe->_data_pipe, &can);
  dp_adjust_uncomplete_2_can_download_ranges(&pipe->_data_pipe);
  return 0;
}

// The size the server gave goes to the resource and, for the origin, to the owner. 1 when the
// owner asked to try later (SIZE only: the file-size timer repeats the step).
int32_t take_file_size(FTP_PIPE *pipe, uint64_t size, bool from_transfer, bool *later) {
  FTP_RESOURCE *res = pipe->_resource;
  *later = false;
  // A size that the resource already holds was settled with the owner before, so the owner is not
  // asked again.
  if (size != res->_file_size) {
    res->_file_size = size;
    res->_server_answered = 1;
    if (size != pi_get_file_size(&pipe->_data_pipe)) {
      // Only the origin may set the owner's size. Another source with a different size holds a
      // different file, and the code returned makes fail abandon that resource.
      if (!res->_is_origin) return FTP_ERR_WRONG_FILE_SIZE;
      int32_t ret = pi_set_file_size(&pipe->_data_pipe, size);
      // In the middle of a transfer the answer cannot be put off, since the data is already
      // coming; there the same result counts as a wrong size.
      if (ret == PIPE_ERR_SIZE_TRY_LATER && !from_transfer) {
        pipe->_waiting_size = 1;
        pipe->_pending_size = size;
        *later = true;
        // On success the result is 0 with later set. The caller must then send nothing, because
        // the timer sends the PASV.
        return start_timer(size_timer_handler, 1, FTP_FILE_SIZE_RETRY_MS, 0,
                           reinterpret_cast<uintptr_t>(pipe), &pipe->_size_timer);
      }
      if (ret != 0) return FTP_ERR_WRONG_FILE_SIZE;
    }
  }
  return set_can_download(pipe, size);
}

// Asks the owner again until it takes the size or refuses it, then goes on with the PASV that the
// SIZE reply left out.
void size_timer_handler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  FTP_PIPE *pipe = reinterpret_cast<FTP_PIPE *>(info->_user_data);
  // Cleared first: ftp_pipe_close cancels any timer still recorded and waits for its callback, and
  // this one has already come.
  pipe->_size_timer = 0;
  // ftp_pipe_close cancelled this timer and returned; it is called again to carry on with the
  // close.
  if (pipe->_closing) {
    ftp_pipe_close(pipe);
    return;
  }
  if (err == MSG_CANCELLED || failed(pipe)) return;
  int32_t ret = pi_set_file_size(&pipe->_data_pipe, pipe->_pending_size);
  if (ret == PIPE_ERR_SIZE_TRY_LATER) {
    ret = start_timer(size_timer_handler, 1, FTP_FILE_SIZE_RETRY_MS, 0,
                      reinterpret_cast<uintptr_t>(pipe), &pipe->_size_timer);
    if (ret != 0) fail(pipe, ret);
    return;
  }
  if (ret != 0) {
    fail(pipe, FTP_ERR_WRONG_FILE_SIZE);
    return;
  }
  pipe->_waiting_size = 0;
  set_can_download(pipe, pipe->_pending_size);
  send_or_fail(pipe, FTP_CMD_PASV);
}

// 550 to CWD: the next encoding of the directory, or the directory the server names, once.
int32_t cwd_refused(FTP_PIPE *pipe) {
  FTP_RESOURCE *res = pipe->_resource;
  URL_OBJECT *url = &res->_url;
  // Encodings are tried while none is recorded for the directory and the URL is not plain text.
  // Each further 550 comes back here and moves one encoding on.
  if (url->dir != nullptr && url->dir_encode_mode != QV_URL_ENCODE_PLAIN &&
      res->_dir_step == QV_URL_STEP_NONE && pipe->_dir_url_step != QV_URL_STEP_END) {
    pipe->_cwd_converting = 1;
    int32_t ret = send_command(pipe, FTP_CMD_CWD);
    // -1 means there is no encoding left, and the directory named in the reply is tried next. Any
    // other result, success included, is final here.
    if (ret != -1) return ret;
  }
  // What stands before the last colon is taken as the directory: "/data/pub: No such directory"
  // gives "/data/pub/", and with the file "a.bin" the new path is "/data/pub/a.bin".
  const char *text = pipe->_reply._text;
  const char *colon = strrchr(text, ':');
  const uint32_t n = colon != nullptr ? static_cast<uint32_t>(colon - text) : 0;
  if (!res->_dir_corrected && n >= 1 && n <= 1021 && url->file_name != nullptr) {
    std::string name(text, n);
    if (name.back() != '/') name += '/';
    std::string dir = url->dir != nullptr ? std::string(url->dir, url->dir_len) : std::string();
    // The same directory would be refused again, so it is not worth another CWD.
    if (name != dir) {
      std::string path = name + std::string(url->file_name, url->file_name_len);
      if (path.size() < sizeof(url->path) &&
          qv_url_object_set_path(url, path.data(), static_cast<int32_t>(path.size())) == 0) {
        // Kept in the resource, so the path is replaced once for all its pipes and two refusals
        // cannot send them round in a loop.
        res->_dir_corrected = 1;
        // The new directory is first sent as it stands, so the state left by the old one's
        // encodings is reset.
        pipe->_cwd_converting = 0;
        pipe->_dir_url_step = QV_URL_STEP_NONE;
        return send_command(pipe, FTP_CMD_CWD);
      }
    }
  }
  res->_dir_step = QV_URL_STEP_END;
  return FTP_ERR_DIR_NOT_FOUND;
}

// 550 to RETR: the next encoding of the file name over a new data connection, or 10260.
int32_t retr_refused(FTP_PIPE *pipe) {
  FTP_RESOURCE *res = pipe->_resource;
  const URL_OBJECT *url = &res->_url;
  if (url->file_name_encode_mode != QV_URL_ENCODE_PLAIN && res->_file_step == QV_URL_STEP_NONE &&
      pipe->_url_step != QV_URL_STEP_END) {
    pipe->_convert_url = 1;
    // The data connection was opened for the refused RETR. It has to go first, because
    // open_data_connection refuses to work while a data socket exists.
    close_data_connection(pipe);
    pipe->_data_state = FTP_DATA_NONE;
    return send_command(pipe, FTP_CMD_PASV);
  }
  res->_file_step = QV_URL_STEP_END;
  return FTP_ERR_FILE_NOT_FOUND;
}

// 125 or 150: the server starts sending.
int32_t transfer_starts(FTP_PIPE *pipe) {
  FTP_RESOURCE *res = pipe->_resource;
  // SIZE gave nothing usable, so the size is read from the text of this reply. Without one in it
  // the transfer fails.
  if (!size_known(res->_file_size)) {
    uint64_t size = 0;
    int32_t ret = ftp_parse_transfer_size(pipe->_reply._text, pipe->_reply._text_len, &size);
    if (ret != 0) return ret;
    bool later = false;
    ret = take_file_size(pipe, size, true, &later);
    if (ret != 0) return ret;
    if (pipe->_waiting_size) return FTP_ERR_WRONG_FILE_SIZE;
    // take_head_range could not cut the expected bytes without a size, so it is done now. At
    // position 16384 with 16384 expected and a size of 20000, the end of 32768 is too far and 3616
    // bytes remain.
    const uint64_t end = pipe->_transfer_pos + pipe->_expected;
    if (end > size) pipe->_expected = size > pipe->_transfer_pos ? size - pipe->_transfer_pos : 0;
  }
  res->_server_answered = 1;
  pipe->_ctrl_state = FTP_CTRL_TRANSFER;
  pipe->_data_state = FTP_DATA_RECEIVING;
  // The server accepted the name in this encoding. It is recorded so that later RETRs for the
  // resource use it at once.
  if (res->_file_step == QV_URL_STEP_NONE && pipe->_url_step != QV_URL_STEP_NONE &&
      pipe->_url_step != QV_URL_STEP_END) {
    res->_file_step = pipe->_url_step;
  }
  int32_t ret = ask_buffer(pipe);
  if (ret != 0) return ret;
  // The control connection is read on for the end of the transfer.
  return post_ctrl_recv(pipe);
}

// After the transfer ended by the server (226 or 426) or by ABOR: the next one, or rest.
int32_t transfer_over(FTP_PIPE *pipe) {
  close_data_connection(pipe);
  // A failure must stay visible, so it is not overwritten.
  if (pipe->_data_state != FTP_DATA_FAILED) pipe->_data_state = FTP_DATA_NONE;
  // The flag is set when a new range was given during the transfer or when the next range lies
  // elsewhere in the file. A server that can abort is sent PASV on the same connection; the others
  // need a new login.
  if (pipe->_range_changed && ranges_left(pipe)) {
    if (pipe->_data_pipe._is_support_change_range) return send_command(pipe, FTP_CMD_PASV);
    return reopen(pipe);
  }
  // At rest but still connected. ftp_pipe_change_ranges starts again from this state.
  pipe->_ctrl_state = FTP_CTRL_OVER;
  return 0;
}

enum { READ_ON = 1, ACTED = 0 };

// Acts on one reply; READ_ON when the scan goes on over what follows it.
int32_t act_on_reply(FTP_PIPE *pipe) {
  // One step of the command sequence: USER, PASS, FEAT, CWD, TYPE, MDTM, SIZE, PASV, REST, RETR.
  // Each reply sends the command that follows, and optional commands that are refused are stepped
  // over. A result below 0 or above READ_ON is an error code that fails the pipe.
  const uint32_t code = pipe->_reply._code;
  const uint32_t last = pipe->_last_command;
  switch (code) {
    case 331:
      return send_command(pipe, FTP_CMD_PASS);
    case 230:
      // This may come straight after USER when the server wants no password.
      return send_command(pipe, FTP_CMD_FEAT);
    case 211:
      return feat_done(pipe, true);
    case 250:
      if (last != FTP_CMD_CWD) return FTP_ERR_UNEXPECTED_REPLY;
      // The encoding is recorded only now that the server has accepted it, and only if it came
      // from a conversion.
      if (pipe->_resource->_dir_step == QV_URL_STEP_NONE && pipe->_cwd_converting) {
        pipe->_resource->_dir_step = pipe->_dir_url_step;
      }
      pipe->_cwd_converting = 0;
      return send_command(pipe, FTP_CMD_TYPE);
    case 200:
      if (last != FTP_CMD_TYPE) return FTP_ERR_UNEXPECTED_REPLY;
      return send_command(pipe, FTP_CMD_MDTM);
    case 213:
      // The time itself is not used.
      if (last == FTP_CMD_MDTM) return send_command(pipe, FTP_CMD_SIZE);
      if (last == FTP_CMD_SIZE) {
        uint64_t size = 0;
        int32_t ret = ftp_parse_size_reply(pipe->_reply._text, pipe->_reply._text_len, &size);
        if (ret != 0) return ret;
        bool later = false;
        ret = take_file_size(pipe, size, false, &later);
        // With later set, the size timer carries on from here.
        if (ret != 0 || later) return ret;
        return send_command(pipe, FTP_CMD_PASV);
      }
      return FTP_ERR_UNEXPECTED_REPLY;
    case 227: {
      if (last != FTP_CMD_PASV) return FTP_ERR_UNEXPECTED_REPLY;
      int32_t ret = ftp_parse_pasv_reply(pipe->_reply._text, pipe->_reply._text_len,
                                         pipe->_pasv_host, &pipe->_pasv_port);
      if (ret != 0) return ret;
      // From here the order is REST when the start is not 0, then the data connection, then RETR
      // once it is connected.
      return start_transfer(pipe);
    }
    case 350:
      if (last != FTP_CMD_REST) return FTP_ERR_UNEXPECTED_REPLY;
      pipe->_resource->_is_support_rest = 1;
      pipe->_ctrl_state = FTP_CTRL_TRANSFER;
      // The server holds the restart position for the next transfer command, so RETR must be the
      // next thing sent; data_connect_handler sends it.
      return open_data_connection(pipe);
    case 125:
    case 150:
      if (last != FTP_CMD_RETR) return FTP_ERR_UNEXPECTED_REPLY;
      return transfer_starts(pipe);
    case 225:  // ABOR when no transfer was running any more: as 226
    case 226:
      if (last == FTP_CMD_ABOR) return transfer_over(pipe);
      if (last == FTP_CMD_QUIT) {
        return READ_ON;  // the 221 that follows (now or later) closes
      }
      if (last == FTP_CMD_RETR && pipe->_data_state != FTP_DATA_RECEIVING) {
        // Every byte this pipe wanted is in: the transfer is over.
        return transfer_over(pipe);
      }
      // The reply can overtake the last bytes on the data connection. The flag keeps it until they
      // are in, and handover_done then ends the transfer without waiting for another reply.
      pipe->_transfer_over = 1;
      return READ_ON;
    case 221:
      close_data_connection(pipe);
      // A QUIT sent because ABOR is not supported ends here, and the pipe logs in again for the
      // ranges still queued.
      if (pipe->_range_changed && ranges_left(pipe)) return reopen(pipe);
      pipe->_ctrl_state = FTP_CTRL_OVER;
      return 0;
    case 426:
      // The server broke off while bytes were still wanted.
      if (last == FTP_CMD_RETR && pipe->_data_state == FTP_DATA_RECEIVING) {
        return FTP_ERR_SERVER_CLOSED;
      }
      if (last == FTP_CMD_ABOR) {
        // The 226 that follows the 426 ends the ABOR and starts the next transfer.
        close_data_connection(pipe);
        return READ_ON;
      }
      return transfer_over(pipe);
    case 502:
      switch (last) {
        case FTP_CMD_FEAT:
          // FEAT is optional: the pipe goes on, but without it range support is not detected here.
          return feat_done(pipe, false);
        case FTP_CMD_MDTM:
          return send_command(pipe, FTP_CMD_SIZE);
        case FTP_CMD_SIZE:
          return send_command(pipe, FTP_CMD_PASV);
        case FTP_CMD_REST: {
          // REST is sent for starts other than 0 only, so the transfer cannot go on without it and
          // the pipe fails.
          pipe->_data_pipe._is_support_range = 0;
          pipe->_resource->_is_support_rest = 0;
          return FTP_ERR_REST_REFUSED;
        }
        case FTP_CMD_ABOR:
          // Without ABOR a transfer can be ended only by dropping the connection, so QUIT goes out
          // and the 221 leads to the reopen.
          pipe->_data_pipe._is_support_change_range = 0;
          if (pipe->_range_changed) return send_command(pipe, FTP_CMD_QUIT);
          pipe->_ctrl_state = FTP_CTRL_OVER;
          return 0;
        default:
          return FTP_ERR_UNEXPECTED_COMMAND;
      }
    case 530:
      if (last == FTP_CMD_USER || last == FTP_CMD_PASS) return FTP_ERR_LOGIN_REFUSED;
      return FTP_ERR_UNEXPECTED_REPLY;
    case 550:
      switch (last) {
        case FTP_CMD_USER:
        case FTP_CMD_PASS:
          return FTP_ERR_LOGIN_REFUSED;
        case FTP_CMD_FEAT:
          return feat_done(pipe, false);
        case FTP_CMD_MDTM:
          return send_command(pipe, FTP_CMD_SIZE);
        case FTP_CMD_SIZE:
          return send_command(pipe, FTP_CMD_PASV);
        case FTP_CMD_CWD:
          return cwd_refused(pipe);
        case FTP_CMD_RETR:
          return retr_refused(pipe);
        default:
          return FTP_ERR_UNEXPECTED_REPLY;
      }
    default:
      return FTP_ERR_UNEXPECTED_REPLY;
  }
}

// Takes the complete replies out of the buffer one after another and acts on each. It stops when a
// command was sent, when the pipe came to rest, or when more bytes are needed.
int32_t read_replies(FTP_PIPE *pipe) {
  while (!failed(pipe)) {
    int32_t ret =
        ftp_scan_reply(pipe->_reply_buffer, &pipe->_reply_len, pipe->_last_command, &pipe->_reply);
    if (ret == FTP_ERR_REPLY_INCOMPLETE) {
      // The buffer is full and still holds no complete reply, so reading on could not help.
      if (pipe->_reply_len >= pipe->_reply_size) return FTP_ERR_REPLY_BUFFER_FULL;
      // While a command is being sent, send_handler posts the receive. At rest or before a reopen
      // no reply is awaited.
      if (pipe->_ctrl_state == FTP_CTRL_SENDING || pipe->_ctrl_state == FTP_CTRL_OVER ||
          pipe->_reopen) {
        return 0;
      }
      return post_ctrl_recv(pipe);
    }
    if (ret != 0) return ret;
    // The reply leaves the buffer before it is acted on (a receive posted by the action reads
    // in behind what is left).
    const uint32_t end = pipe->_reply._end;
    // Looked up before the move below overwrites the reply's text; feat_done uses the result.
    pipe->_feat_has_rest = pipe->_reply._code == 211 &&
                           std::string(pipe->_reply_buffer, end).find("REST") != std::string::npos;
    memmove(pipe->_reply_buffer, pipe->_reply_buffer + end, pipe->_reply_len - end);
    pipe->_reply_len -= end;
    pipe->_reply_buffer[pipe->_reply_len] = '\0';
    const uint32_t command_before = pipe->_last_command;
    ret = act_on_reply(pipe);
    if (ret < 0 || ret > READ_ON) return ret;
    if (failed(pipe) || pipe->_reopen || pipe->_closing) return 0;
    // The command number alone does not show a repeat, such as CWD in another encoding. The
    // sending state covers that case.
    if (ret == ACTED &&
        (pipe->_last_command != command_before || pipe->_ctrl_state == FTP_CTRL_SENDING)) {
      return 0;  // a new command is out: its answer is read after the send
    }
    // The scan goes on while a transfer runs, since the 226 may have arrived in the same read as
    // the 150. At rest it ends.
    if (ret == ACTED && pipe->_ctrl_state != FTP_CTRL_TRANSFER &&
        pipe->_ctrl_state != FTP_CTRL_READING) {
      return 0;
    }
  }
  return 0;
}

// ---- Transfers and the data connection -------------------------------------------------------

void give_back_buffer(FTP_PIPE *pipe) {
  if (pipe->_data_buffer != nullptr) {
    pi_free_data_buffer(&pipe->_data_pipe, &pipe->_data_buffer, pipe->_buffer_len);
    pipe->_data_buffer = nullptr;
  }
  // Cleared together with the buffer, so that no receive is sized by a buffer that is gone.
  pipe->_filled = 0;
  pipe->_capacity = 0;
}

// The head range becomes the dispatcher range (cut to the hand-over units); expected and
// received are set for it.
int32_t take_head_range(FTP_PIPE *pipe, uint64_t size) {
  RANGE head{0, 0};
  dp_get_uncomplete_ranges_head_range(&pipe->_data_pipe, &head);
  if (head.num == 0) return FTP_ERR_BAD_RANGE;
  // One hand-over takes at most _handover_units from the head range; the rest stays queued for the
  // next one.
  RANGE dispatch{head.index, head.num < pipe->_handover_units ? head.num : pipe->_handover_units};
  const uint64_t start = get_data_pos_from_index(head.index);
  if (size != FTP_SIZE_UNKNOWN && start >= size) return FTP_ERR_START_BEYOND_SIZE;
  dp_set_download_range(&pipe->_data_pipe, &dispatch);
  pipe->_dispatch_index = dispatch.index;
  pipe->_units = dispatch.num;
  uint64_t expected = static_cast<uint64_t>(dispatch.num) * kUnit;
  // The last unit of the file may be short. With a size of 40000 and a range of 4 units from unit
  // 1, the start is 16384 and the expected 65536 bytes are cut to 23616.
  if (size != FTP_SIZE_UNKNOWN && expected > size - start) expected = size - start;
  pipe->_expected = expected;
  pipe->_received = 0;
  return 0;
}

// Falls back to the owner's size when the resource has none. An unknown result does not count as
// known, so the owner is asked again before the next transfer.
uint64_t known_size(FTP_PIPE *pipe) {
  FTP_RESOURCE *res = pipe->_resource;
  if (!size_known(res->_file_size)) {
    uint64_t owner = pi_get_file_size(&pipe->_data_pipe);
    res->_file_size = owner != 0 ? owner : FTP_SIZE_UNKNOWN;
  }
  return res->_file_size;
}

// After PASV: REST to the head range's start, or the data connection for a start of 0.
int32_t start_transfer(FTP_PIPE *pipe) {
  give_back_buffer(pipe);
  // A 226 kept from the previous transfer must not end this one.
  pipe->_transfer_over = 0;
  int32_t ret = take_head_range(pipe, known_size(pipe));
  if (ret != 0) return ret;
  pipe->_transfer_pos = get_data_pos_from_index(pipe->_dispatch_index);
  // The queued range is taken up now. A change during the transfer sets the flag again, and
  // transfer_over then starts another one.
  pipe->_range_changed = 0;
  if (pipe->_transfer_pos == 0) {
    pipe->_ctrl_state = FTP_CTRL_TRANSFER;
    return open_data_connection(pipe);
  }
  if (!pipe->_data_pipe._is_support_range) return FTP_ERR_REST_REFUSED;
  return send_command(pipe, FTP_CMD_REST);
}

// A cancelled operation of a data socket closed earlier: only counted.
bool retired_callback(FTP_PIPE *pipe, int32_t err) {
  // Other results belong to the current socket. Each cancelled callback takes one off, and the
  // last one lets a waiting drain go on.
  if (err != MSG_CANCELLED || pipe->_retired_ops == 0) return false;
  --pipe->_retired_ops;
  if (pipe->_closing || pipe->_reopen) drain(pipe);
  return true;
}

int32_t data_connect_handler(int32_t err, uint32_t, void *user) {
  FTP_PIPE *pipe = static_cast<FTP_PIPE *>(user);
  // Must come first: the old socket's callback may arrive when a new connection is already under
  // way, and it would be taken for that one's result.
  if (retired_callback(pipe, err)) return 0;
  if (pipe->_closing || pipe->_reopen) {
    drain(pipe);
    return 0;
  }
  if (failed(pipe) || pipe->_data_state != FTP_DATA_CONNECTING) return 0;
  if (err != 0) {
    close_data_connection(pipe);
    return fail(pipe, err);
  }
  pipe->_data_connected = 1;
  // RETR waits for the data connection, so the server has somewhere to send to when it accepts.
  return send_or_fail(pipe, FTP_CMD_RETR);
}

// The data connection goes to the address the control connection is connected to, at the port
// the 227 reply named.
int32_t open_data_connection(FTP_PIPE *pipe) {
  // One data socket at a time. Callers close the old one before they send PASV.
  if (pipe->_data_sock >= 0) return FTP_ERR_BAD_PASV;
  QV_SOCKADDR addr{};
  int32_t ret = qv_getpeername(pipe->_ctrl_sock, &addr);
  if (ret != 0) return ret;
  // Only the port of the reply counts; a different host named in it has no effect.
  addr._sin_port = qv_htons(pipe->_pasv_port);
  ret = socket_proxy_create(&pipe->_data_sock, QV_SOCK_STREAM);
  if (ret != 0) return ret;
  pipe->_data_state = FTP_DATA_CONNECTING;
  ret = socket_proxy_connect(pipe->_data_sock, &addr, data_connect_handler, pipe);
  if (ret != 0) {
    socket_proxy_close(pipe->_data_sock);
    pipe->_data_sock = -1;
  }
  return ret;
}

int32_t data_recv_handler(int32_t err, uint32_t pending, char *buffer, uint32_t had, void *user);

int32_t post_data_recv(FTP_PIPE *pipe) {
  // The amount is set by the speed limiter and cut to the space left, so a buffer is never filled
  // past its capacity.
  uint32_t n = sl_get_p2s_recv_block_size();
  if (pipe->_capacity - pipe->_filled < n) n = pipe->_capacity - pipe->_filled;
  return socket_proxy_recv(pipe->_data_sock, pipe->_data_buffer + pipe->_filled, n,
                           data_recv_handler, pipe);
}

void buffer_timer_handler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t msgid) {
  FTP_PIPE *pipe = reinterpret_cast<FTP_PIPE *>(info->_user_data);
  // A wait cut short by a returned buffer cancels its timer and starts the next one at once:
  // the cancelled timer's callback leaves the pipe to its successor.
  if (msgid != pipe->_buffer_timer) return;
  pipe->_buffer_timer = 0;
  // The close was waiting for this timer and goes on from here.
  if (pipe->_closing) {
    ftp_pipe_close(pipe);
    return;
  }
  if (err == MSG_CANCELLED || failed(pipe)) return;
  pipe->_waiting_buffer = 0;
  // A buffer is waited for only during a transfer, so any other state is an error unless the pipe
  // is closing.
  if (pipe->_data_state != FTP_DATA_RECEIVING) {
    if (!(pipe->_ctrl_state == FTP_CTRL_CLOSING && pipe->_data_state == FTP_DATA_CLOSING)) {
      fail(pipe, FTP_ERR_TIMER_STATE);
    }
    return;
  }
  int32_t ret = ask_buffer(pipe);
  if (ret != 0) fail(pipe, ret);
}

// The data buffer pool's wake-up for a pipe waiting for a buffer: the retry runs at the frame's
// next pass. The old timer is cancelled first, so that its callback comes back before the new
// one's (a close may follow the new one's).
void buffer_returned(void *key) {
  FTP_PIPE *pipe = static_cast<FTP_PIPE *>(key);
  // The wait may have ended, or the pipe may have begun to close, before the pool calls.
  if (pipe->_closing || !pipe->_waiting_buffer || pipe->_buffer_timer == 0) return;
  if (!dm_data_buffer_ask_again(buffer_returned, pipe)) return;
  cancel_timer(pipe->_buffer_timer);
  pipe->_buffer_timer = 0;
  int32_t ret = start_timer(buffer_timer_handler, 1, 0, 0, reinterpret_cast<uintptr_t>(pipe),
                            &pipe->_buffer_timer);
  if (ret != 0) {
    pipe->_buffer_timer = 0;
    fail(pipe, ret);
  }
}

// A buffer for the next hand-over; the data receive follows once there is one.
int32_t ask_buffer(FTP_PIPE *pipe) {
  // Asking for 0 bytes would post an empty receive, and its result would look like a closed
  // connection.
  if (pipe->_expected <= pipe->_received) return FTP_ERR_NOTHING_EXPECTED;
  const uint64_t left = pipe->_expected - pipe->_received;
  const uint64_t whole = static_cast<uint64_t>(pipe->_units) * kUnit;
  uint32_t units = pipe->_units;
  uint32_t capacity = static_cast<uint32_t>(whole);
  // The buffer is asked for in whole units, but only the bytes still due are received. With 4
  // units to go and 23616 bytes left, the capacity is 23616, the units are 2 and the length asked
  // for is 32768.
  if (left < whole) {
    capacity = static_cast<uint32_t>(left);
    units = units_of(left);
  }
  uint32_t length = units * kUnit;
  pipe_set_err_get_buffer(&pipe->_data_pipe, 0);
  char *buffer = nullptr;
  int32_t ret = pi_get_data_buffer(&pipe->_data_pipe, &buffer, &length);
  if (ret == PIPE_ERR_NO_BUFFER || ret == PIPE_ERR_NO_MEMORY || (ret == 0 && buffer == nullptr)) {
    // One wait at a time, since there is a single timer field to hold it.
    if (pipe->_waiting_buffer) return FTP_ERR_ALREADY_WAITING_BUFFER;
    pipe->_waiting_buffer = 1;
    pipe_set_err_get_buffer(&pipe->_data_pipe, 1);
    uint32_t speed = pipe->_data_pipe._speed;
    // A faster pipe asks again sooner: at a speed of 60000 it waits 100 ms, at 10000 it waits 300
    // ms.
    uint32_t wait = speed > 100000 ? 50 : speed > 50000 ? 100 : speed > 20000 ? 200 : 300;
    ret = start_timer(buffer_timer_handler, 1, wait, 0, reinterpret_cast<uintptr_t>(pipe),
                      &pipe->_buffer_timer);
    // The wait also ends as soon as a buffer returns to the shared pool.
    if (ret == 0) dm_data_buffer_wait_for_free(buffer_returned, pipe);
    return ret;
  }
  if (ret != 0) return ret;
  pipe->_data_buffer = buffer;
  pipe->_buffer_len = length;
  pipe->_filled = 0;
  pipe->_capacity = capacity;
  pipe->_units_in_buffer = units;
  return post_data_recv(pipe);
}

// One hand-over is complete: the next one on the same transfer, or the end of this transfer.
int32_t handover_done(FTP_PIPE *pipe) {
  RANGE done{pipe->_dispatch_index, pipe->_units};
  dp_delete_uncomplete_ranges(&pipe->_data_pipe, &done);
  dp_clear_download_range(&pipe->_data_pipe);
  const uint64_t size = pipe->_resource->_file_size;
  if (!ranges_left(pipe)) {
    pipe->_data_state = FTP_DATA_DONE;
    const bool at_end = size_known(size) && pipe->_transfer_pos >= size;
    if (!at_end) {
      // The server would go on sending what nobody asked for.
      close_data_connection(pipe);
    }
    // During this call the owner may give the pipe a new range, fail it or close it, which is why
    // its state is tested again below.
    if (!(pipe->_closing && !at_end)) pi_notify_dispatch_data_finish(&pipe->_data_pipe);
    if (failed(pipe) || pipe->_closing) return 0;
    // The 226 was already read. If it has not come yet, act_on_reply ends the transfer when it
    // does.
    if (pipe->_data_state == FTP_DATA_DONE && pipe->_transfer_over) return transfer_over(pipe);
    return 0;
  }
  if (!size_known(size)) return FTP_ERR_BAD_RANGE;
  RANGE head{0, 0};
  dp_get_uncomplete_ranges_head_range(&pipe->_data_pipe, &head);
  // The next wanted byte is the next one the server sends, so no new REST and RETR are needed.
  if (get_data_pos_from_index(head.index) == pipe->_transfer_pos) {
    int32_t ret = take_head_range(pipe, size);
    if (ret != 0) return ret;
    // The head range ends with this hand-over, so the dispatcher is told now and can queue more
    // while the last bytes are still being fetched.
    if (head.num <= pipe->_handover_units) pi_notify_dispatch_data_finish(&pipe->_data_pipe);
    if (failed(pipe) || pipe->_closing) return 0;
    return ask_buffer(pipe);
  }
  if (get_data_pos_from_index(head.index) >= size) return FTP_ERR_BAD_RANGE;
  // Elsewhere in the file: end this transfer and start the next one from PASV.
  pipe->_ctrl_state = FTP_CTRL_NEXT_TRANSFER;
  pipe->_data_state = FTP_DATA_NEXT;
  // Makes transfer_over, or the 221 after a QUIT, go on with the queued range and not come to
  // rest.
  pipe->_range_changed = 1;
  close_data_connection(pipe);
  // The server has already ended the transfer, so there is nothing left to abort.
  if (pipe->_transfer_over) return send_command(pipe, FTP_CMD_PASV);
  return send_command(pipe,
                      pipe->_data_pipe._is_support_change_range ? FTP_CMD_ABOR : FTP_CMD_QUIT);
}

// Adds received bytes to the buffer until it holds the capacity set by ask_buffer, gives it to the
// owner, and then asks for the next buffer or finishes the hand-over.
int32_t data_recv_handler(int32_t err, uint32_t, char *, uint32_t had, void *user) {
  FTP_PIPE *pipe = static_cast<FTP_PIPE *>(user);
  if (retired_callback(pipe, err)) return 0;
  if (pipe->_closing || pipe->_reopen) {
    drain(pipe);
    return 0;
  }
  if (failed(pipe) || err == MSG_CANCELLED || pipe->_data_state != FTP_DATA_RECEIVING) return 0;
  if (err == SOCKET_PROXY_ERR_PEER_CLOSED || (err == 0 && had == 0)) {
    return fail(pipe, FTP_ERR_SERVER_CLOSED);
  }
  if (err != 0) return fail(pipe, err);
  pipe->_filled += had;
  pipe->_received += had;
  pipe->_transfer_pos += had;
  add_speed_record(&pipe->_speed_calc, had);
  qv_time_ms(&pipe->_data_pipe._state_time);
  // The owner gets full hand-overs, so a part-filled buffer is read on into.
  if (pipe->_filled < pipe->_capacity) {
    int32_t ret = post_data_recv(pipe);
    if (ret != 0) fail(pipe, ret);
    return 0;
  }
  RANGE range{pipe->_dispatch_index, pipe->_units_in_buffer};
  const uint32_t filled = pipe->_filled;
  int32_t ret = pi_put_data(&pipe->_data_pipe, &range, &pipe->_data_buffer, filled,
                            pipe->_buffer_len, &pipe->_resource->_base);
  // Dropped even when the put failed, so that give_back_buffer does not free it again.
  pipe->_data_buffer = nullptr;
  pipe->_filled = 0;
  pipe->_capacity = 0;
  if (ret != 0) return fail(pipe, ret);
  // The owner may have closed or failed the pipe while it took the data.
  if (failed(pipe) || pipe->_closing) return 0;
  if (pipe->_received < pipe->_expected) {
    pipe->_dispatch_index += pipe->_units_in_buffer;
    ret = ask_buffer(pipe);
  } else {
    ret = handover_done(pipe);
  }
  if (ret != 0 && !failed(pipe)) fail(pipe, ret);
  return 0;
}

// ---- Control connection, failure and close ---------------------------------------------------

int32_t ctrl_connect_handler(int32_t err, uint32_t, void *user) {
  FTP_PIPE *pipe = static_cast<FTP_PIPE *>(user);
  if (pipe->_closing || pipe->_reopen) {
    drain(pipe);
    return 0;
  }
  if (failed(pipe) || pipe->_ctrl_state != FTP_CTRL_CONNECTING) return 0;
  if (err != 0) {
    socket_proxy_close(pipe->_ctrl_sock);
    pipe->_ctrl_sock = -1;
    return fail(pipe, err);
  }
  // No command of an earlier connection may be matched with replies on this one.
  pipe->_last_command = FTP_CMD_NONE;
  qv_time_ms(&pipe->_data_pipe._dispatch_time);
  pipe->_ctrl_state = FTP_CTRL_READING;
  // Keeps ftp_pipe_open from opening a second control connection while this one stands.
  pipe->_connected = 1;
  pipe->_reply_len = 0;
  // Until the size is known the whole range of units counts as available; set_can_download narrows
  // it later.
  if (dp_get_can_download_ranges_list_size(&pipe->_data_pipe) == 0) {
    RANGE all{0, FTP_RANGE_ALL_UNITS};
    dp_add_can_download_ranges(&pipe->_data_pipe, &all);
  }
  return send_or_fail(pipe, FTP_CMD_USER);
}

// The owning task: known only when the owner is a task's data manager.
void *owning_task(FTP_PIPE *pipe) {
  const PIPE_INFO *head = &pipe->_data_pipe;
  if (head->_interface == nullptr || head->_interface->_owner_kind != PIPE_OWNER_DATA_MANAGER ||
      head->_owner_data == nullptr) {
    return nullptr;
  }
  return static_cast<DATA_MANAGER *>(head->_owner_data)->_task;
}

// Marks the pipe and its resource as failed and nothing more: sockets, buffer and memory stay
// until ftp_pipe_close. It returns 0, so a callback can end with it.
int32_t fail(FTP_PIPE *pipe, int32_t code) {
  // The first error stands; later ones that follow from it do not overwrite it.
  if (failed(pipe)) return 0;
  pipe->_last_error = code;
  FTP_RESOURCE *res = pipe->_resource;
  set_resource_err_code(&res->_base, static_cast<uint32_t>(code));
  if (code == FTP_ERR_WRONG_FILE_SIZE) set_resource_state(&res->_base, RESOURCE_STATE_ABANDONED);
  const HTTP_PIPE_TASK_HOOKS *hooks = http_pipe_hooks();
  // This failure uses up the origin's last try: with a maximum of 3 retries, a count of 2 is
  // enough. The task is then told to leave origin mode.
  if (res->_is_origin && res->_base._retry_count + 1 >= res->_base._max_retry &&
      hooks->_set_origin_mode != nullptr) {
    void *task = owning_task(pipe);
    if (task != nullptr) hooks->_set_origin_mode(task, 0);
  }
  pipe->_data_pipe._state = PIPE_STATE_FAILED;
  pipe->_ctrl_state = FTP_CTRL_FAILED;
  pipe->_data_state = FTP_DATA_FAILED;
  return 0;
}

uint32_t ops_outstanding(int32_t sock) {
  if (sock < 0) return 0;
  uint32_t count = 0;
  socket_proxy_peek_op_count(sock, DEVICE_SOCKET_TCP, &count);
  return count;
}

// Both connections are cancelled; once nothing of theirs is outstanding they are closed and the
// pipe is destroyed (closing) or connects again (reopen).
void drain(FTP_PIPE *pipe) {
  if (pipe->_retired_ops > 0) return;  // their callbacks call this again
  if (ops_outstanding(pipe->_data_sock) > 0) {
    // The cancelled operations come back through their handlers, which call drain again. The data
    // socket is emptied first and the control socket after it.
    socket_proxy_cancel(pipe->_data_sock, DEVICE_SOCKET_TCP);
    return;
  }
  if (ops_outstanding(pipe->_ctrl_sock) > 0) {
    socket_proxy_cancel(pipe->_ctrl_sock, DEVICE_SOCKET_TCP);
    return;
  }
  if (pipe->_data_sock >= 0) socket_proxy_close(pipe->_data_sock);
  pipe->_data_sock = -1;
  pipe->_data_connected = 0;
  if (pipe->_ctrl_sock >= 0) socket_proxy_close(pipe->_ctrl_sock);
  pipe->_ctrl_sock = -1;
  pipe->_connected = 0;
  pipe->_ctrl_recv_pending = 0;
  if (pipe->_closing) {
    // The pipe is gone after this, so nothing may touch it, here or in the callers up the stack.
    destroy(pipe);
    return;
  }
  pipe->_reopen = 0;
  if (failed(pipe) || !ranges_left(pipe)) return;
  give_back_buffer(pipe);
  // ftp_pipe_open accepts only certain states, so both are set back to idle before the call.
  pipe->_ctrl_state = FTP_CTRL_IDLE;
  pipe->_data_state = FTP_DATA_NONE;
  pipe->_data_pipe._state = PIPE_STATE_IDLE;
  int32_t ret = ftp_pipe_open(pipe);
  if (ret != 0) fail(pipe, ret);
}

void destroy(FTP_PIPE *pipe) {
  // The pool must forget the pipe before its memory is used again, or it would wake up a pipe that
  // no longer exists.
  dm_data_buffer_stop_waiting(pipe);
  give_back_buffer(pipe);
  uninit_speed_calculator(&pipe->_speed_calc);
  uninit_pipe_info(&pipe->_data_pipe);
  qv_free(pipe->_reply_buffer);
  qv_free(pipe->_command);
  memset(pipe, 0, sizeof(*pipe));
  mpool_free_slip(g_pipe_slab, pipe);
  --g_live_pipes;
}

// ---- The kind's operations for the connect manager -------------------------------------------

int32_t ops_pipe_create(void *owner, RESOURCE *resource, PIPE_INFO **pipe, void *) {
  FTP_PIPE *p = nullptr;
  int32_t ret = ftp_pipe_create(owner, reinterpret_cast<FTP_RESOURCE *>(resource), &p);
  if (ret == 0) *pipe = &p->_data_pipe;
  return ret;
}
int32_t ops_pipe_open(PIPE_INFO *pipe) {
  // The cast holds as long as _data_pipe is the first member of FTP_PIPE; the resource casts below
  // need _base to be first in FTP_RESOURCE in the same way.
  return ftp_pipe_open(reinterpret_cast<FTP_PIPE *>(pipe));
}
int32_t ops_pipe_close(PIPE_INFO *pipe) {
  return ftp_pipe_close(reinterpret_cast<FTP_PIPE *>(pipe));
}
uint32_t ops_pipe_speed(PIPE_INFO *pipe) {
  return ftp_pipe_get_speed(reinterpret_cast<FTP_PIPE *>(pipe));
}
// The last argument has no effect for this kind, and an empty range is refused, so it cannot be
// used to cancel a transfer.
int32_t ops_change_ranges(PIPE_INFO *pipe, const RANGE *range, uint32_t) {
  return ftp_pipe_change_ranges(reinterpret_cast<FTP_PIPE *>(pipe), range);
}
int32_t ops_resource_create(const char *url, uint32_t url_len, const char *, uint32_t,
                            int32_t origin, RESOURCE **resource) {
  FTP_RESOURCE *res = nullptr;
  int32_t ret = ftp_resource_create(url, url_len, origin, &res);
  if (ret == 0) *resource = &res->_base;
  return ret;
}
int32_t ops_resource_destroy(RESOURCE **resource) {
  FTP_RESOURCE *res = reinterpret_cast<FTP_RESOURCE *>(*resource);
  *resource = nullptr;
  return ftp_resource_destroy(&res);
}
int32_t ops_support_range(RESOURCE *resource) {
  return ftp_resource_is_support_range(reinterpret_cast<FTP_RESOURCE *>(resource));
}
int32_t ops_file_name(RESOURCE *resource, char *buffer, uint32_t size, int32_t flag) {
  return ftp_resource_get_file_name(reinterpret_cast<FTP_RESOURCE *>(resource), buffer, size, flag);
}

}  // namespace

// Can be called again: an existing slab is kept, while the settings are read anew and apply to
// pipes created from then on.
int32_t init_ftp_pipe_module(void) {
  int32_t ret = ftp_resource_module_init();
  if (ret == 0 && g_pipe_slab == nullptr) {
    ret = mpool_create_slab(sizeof(FTP_PIPE), 32, nullptr, &g_pipe_slab);
    if (ret == 0x0FFFFFFF) ret = -1;
  }
  if (ret != 0) return ret;
  int32_t number = 1;
  // The value stays 1 when the setting is absent, and 0 or a negative number is taken as 1 too,
  // since a hand-over of 0 units would expect nothing.
  settings_get_int_item("ftp_data_pipe.receive_ranges_number", &number);
  g_handover_units = number > 0 ? static_cast<uint32_t>(number) : 1;
  char password[256] = FTP_DEFAULT_ANONYMOUS_PASSWORD;
  settings_get_str_item("ftp_data_pipe.anonymous_password", password);
  password[sizeof(password) - 1] = '\0';
  // Tested once here, because send_command refuses such a password and every anonymous login would
  // then fail.
  if (password[0] == '\0' || holds_line_break(password, qv_strlen(password))) {
    qv_strncpy(g_anonymous_password, FTP_DEFAULT_ANONYMOUS_PASSWORD, sizeof(g_anonymous_password));
  } else {
    qv_strncpy(g_anonymous_password, password, sizeof(g_anonymous_password));
  }
  PIPE_KIND_OPS ops{};
  ops._pipe_kind = PIPE_KIND_FTP;
  ops._resource_kind = RESOURCE_KIND_FTP;
  ops._pipe_create = ops_pipe_create;
  ops._pipe_open = ops_pipe_open;
  ops._pipe_close = ops_pipe_close;
  ops._pipe_get_speed = ops_pipe_speed;
  ops._pipe_change_ranges = ops_change_ranges;
  ops._server_resource_create = ops_resource_create;
  ops._resource_destroy = ops_resource_destroy;
  ops._resource_is_support_range = ops_support_range;
  ops._resource_get_file_name = ops_file_name;
  cm_register_pipe_kind_ops(PIPE_KIND_FTP, &ops);
  return 0;
}

uint32_t ftp_pipe_live_count(void) {
  return g_live_pipes;
}

// The kind is unregistered first, so no new pipe is asked for while the slab goes away. Live pipes
// lie in that slab and must be closed beforehand; ftp_pipe_live_count tells whether some are left.
int32_t uninit_ftp_pipe_module(void) {
  cm_register_pipe_kind_ops(PIPE_KIND_FTP, nullptr);
  if (g_pipe_slab != nullptr) mpool_destory_slab(g_pipe_slab);
  g_pipe_slab = nullptr;
  return ftp_resource_module_uninit();
}

int32_t ftp_pipe_create(void *owner, FTP_RESOURCE *resource, FTP_PIPE **pipe) {
  // The caller's pointer must be null on entry, so that a pipe it still holds is not lost.
  if (pipe == nullptr || *pipe != nullptr) return FTP_ERR_PIPE_IN_USE;
  if (resource == nullptr || resource->_base._kind != RESOURCE_KIND_FTP) {
    return FTP_ERR_NOT_FTP_RESOURCE;
  }
  if (owner == nullptr) return FTP_ERR_NO_OWNER;
  if (resource->_url.host[0] == '\0') return FTP_ERR_NO_HOST;
  void *item = nullptr;
  int32_t ret = mpool_get_slip(g_pipe_slab, &item);
  if (ret != 0) return ret == 0x0FFFFFFF ? -1 : ret;
  FTP_PIPE *p = static_cast<FTP_PIPE *>(item);
  memset(p, 0, sizeof(*p));
  init_pipe_info(&p->_data_pipe, PIPE_KIND_FTP, &resource->_base, owner);
  init_speed_calculator(&p->_speed_calc);
  p->_resource = resource;
  // The zero fill above would leave 0, which the checks in this module take for an open socket.
  p->_data_sock = -1;
  p->_ctrl_sock = -1;
  ++g_live_pipes;
  p->_handover_units = g_handover_units;
  p->_dir_url_step = QV_URL_STEP_NONE;
  p->_url_step = QV_URL_STEP_NONE;
  *pipe = p;
  return 0;
}

// Starts the control connection; the login and the transfers follow from its callbacks. It serves
// both the first open and the reopen after drain. The pipe must be idle, between transfers or
// over, and not connected.
int32_t ftp_pipe_open(FTP_PIPE *pipe) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_FTP) return FTP_ERR_NOT_FTP_PIPE;
  if (pipe->_closing) return FTP_ERR_CLOSING;
  const uint32_t state = pipe->_data_pipe._state;
  const int32_t ctrl = pipe->_ctrl_state;
  if ((state != PIPE_STATE_IDLE && state != PIPE_STATE_DOWNLOADING) ||
      (ctrl != FTP_CTRL_IDLE && ctrl != FTP_CTRL_NEXT_TRANSFER && ctrl != FTP_CTRL_OVER) ||
      pipe->_connected) {
    return FTP_ERR_CANNOT_OPEN_OR_CLOSE;
  }
  if (pipe->_reply_buffer == nullptr) {
    void *mem = nullptr;
    // Kept over reopens and freed in destroy. The extra bytes leave room for the terminator behind
    // a full buffer.
    int32_t ret = qv_malloc(FTP_REPLY_BUFFER_SIZE + 2, &mem);
    if (ret != 0) return ret == 0x0FFFFFFF ? -1 : ret;
    pipe->_reply_buffer = static_cast<char *>(mem);
    pipe->_reply_size = FTP_REPLY_BUFFER_SIZE;
  }
  pipe->_reply_len = 0;
  int32_t ret = socket_proxy_create(&pipe->_ctrl_sock, QV_SOCK_STREAM);
  if (ret != 0) return ret;
  // In this state the dispatcher holds the pipe's queued ranges and does not hand them to another
  // pipe.
  pipe->_data_pipe._state = PIPE_STATE_CONNECTING;
  pipe->_ctrl_state = FTP_CTRL_CONNECTING;
  const URL_OBJECT *url = &pipe->_resource->_url;
  // Port 21, the FTP default, is used when the URL names none.
  ret = socket_proxy_connect_by_domain(pipe->_ctrl_sock, url->host,
                                       static_cast<uint16_t>(url->port != 0 ? url->port : 21),
                                       ctrl_connect_handler, pipe);
  if (ret != 0) {
    socket_proxy_close(pipe->_ctrl_sock);
    pipe->_ctrl_sock = -1;
    // The pipe is marked as failed as well as the code being returned, so both the caller and the
    // dispatcher see it.
    fail(pipe, ret);
    return ret;
  }
  return 0;
}

// Replaces everything queued with the one range. A pipe at rest starts on it at once; one that is
// busy finishes its present step and finds the range in handover_done, transfer_over or
// start_transfer.
int32_t ftp_pipe_change_ranges(FTP_PIPE *pipe, const RANGE *range) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_FTP) return FTP_ERR_NOT_FTP_PIPE;
  if (pipe->_closing) return FTP_ERR_CLOSING;
  if (range == nullptr || range->num == 0) return FTP_ERR_BAD_RANGE;
  if (failed(pipe)) return FTP_ERR_WRONG_STATE;
  // A start other than 0 needs REST, so a server without it can be asked for the file from the
  // beginning only.
  if (range->index != 0 && !pipe->_data_pipe._is_support_range) return FTP_ERR_RANGE_NEEDS_REST;
  dp_clear_uncomplete_ranges_list(&pipe->_data_pipe);
  dp_add_uncomplete_ranges(&pipe->_data_pipe, range);
  pipe->_range_changed = 1;
  int32_t ret = 0;
  // The login is done and the pipe was waiting for its first range, so the directory, type and
  // size steps come next.
  if (pipe->_data_pipe._state == PIPE_STATE_DOWNLOADING &&
      pipe->_ctrl_state == FTP_CTRL_LOGGED_IN) {
    ret = send_command(pipe, FTP_CMD_CWD);
  } else if (pipe->_connected &&
             (pipe->_ctrl_state == FTP_CTRL_IDLE || pipe->_ctrl_state == FTP_CTRL_OVER)) {
    ret =
        pipe->_data_pipe._is_support_change_range ? send_command(pipe, FTP_CMD_PASV) : reopen(pipe);
  }
  // The failure shows in the pipe's state; the call itself still returns 0.
  if (ret != 0) fail(pipe, ret);
  return 0;
}

uint32_t ftp_pipe_get_speed(FTP_PIPE *pipe) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_FTP) return 0;
  uint32_t speed = 0;
  calculate_speed(&pipe->_speed_calc, &speed);
  // Stored because ask_buffer chooses its waiting time by it.
  pipe->_data_pipe._speed = speed;
  if (speed > pipe->_data_pipe._max_speed) pipe->_data_pipe._max_speed = speed;
  return speed;
}

// Closing goes in steps: timers first, then the operations of both sockets, then the memory. A
// cancelled timer's handler calls this again, so it is entered up to once per timer and once more
// to finish. A 0 means the close is under way or done, and the caller must not use the pipe any
// more.
int32_t ftp_pipe_close(FTP_PIPE *pipe) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_FTP) return FTP_ERR_NOT_FTP_PIPE;
  if (!pipe->_closing) {
    pipe->_closing = 1;
    pipe->_range_changed = 0;
    // From now on nothing reaches the owner; a held buffer goes back to the shared pool.
    dp_set_pipe_interface(&pipe->_data_pipe, nullptr);
    dm_data_buffer_stop_waiting(pipe);
  } else if (pipe->_ctrl_state == FTP_CTRL_CLOSING && pipe->_buffer_timer == 0 &&
             pipe->_size_timer == 0) {
    // A second close from outside, while the first one waits for the sockets, is refused.
    return FTP_ERR_CANNOT_OPEN_OR_CLOSE;
  }
  uint32_t *timers[] = {&pipe->_buffer_timer, &pipe->_size_timer};
  // One timer is cancelled per call. Its handler clears the field before it comes back here, so
  // the next call finds the other one or none.
  for (uint32_t *timer : timers) {
    if (*timer != 0) {
      cancel_timer(*timer);  // its cancellation calls the close again
      return 0;
    }
  }
  // Set only when no timer is left, since the test above takes this state as the sign that the
  // sockets are being drained.
  pipe->_ctrl_state = FTP_CTRL_CLOSING;
  pipe->_data_state = FTP_DATA_CLOSING;
  // With nothing outstanding this destroys the pipe before it returns.
  drain(pipe);
  return 0;
}
