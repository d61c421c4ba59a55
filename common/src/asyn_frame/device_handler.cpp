// Socket and file handlers of the frame's operations.
#include "asyn_frame/device_handler.h"

#include <cerrno>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "interface/qv_file.h"
#include "interface/qv_socket.h"
#include "interface/qv_thread.h"

#define FINISHED 1
#define WAITING 0

static const uintptr_t kNoHandle = static_cast<uintptr_t>(static_cast<intptr_t>(-1));

static int32_t fd_of(const MSG_INFO *info) {
  return static_cast<int32_t>(info->_device_id);
}

static int32_t finish(int32_t *flag, int32_t result) {
  *flag = FINISHED;
  return result;
}

bool is_socket_read_op(uint16_t operation) {
  return operation == OP_ACCEPT || operation == OP_RECV || operation == OP_RECVFROM;
}

bool is_socket_write_op(uint16_t operation) {
  return operation == OP_PROXY_CONNECT || operation == OP_SEND || operation == OP_SENDTO ||
         operation == OP_CONNECT;
}

bool is_slow_fs_op(const MSG_INFO *info) {
  if (info->_operation_type != OP_OPEN || info->_operation_parameter == nullptr) return false;
  return static_cast<const OP_PARA_FSOPEN *>(info->_operation_parameter)->_file_size != 0;
}

// Sockets.

static int32_t connect_step(MSG_INFO *info, int32_t *flag, int32_t (*start)(MSG_INFO *)) {
  if (*flag == 0) return finish(flag, get_socket_error(fd_of(info)));
  int32_t ret = start(info);
  *flag = ret == QV_SOCKET_WOULD_BLOCK ? WAITING : FINISHED;
  return ret;
}

static int32_t start_connect(MSG_INFO *info) {
  auto *para = static_cast<OP_PARA_SOCKADDR *>(info->_operation_parameter);
  if (para == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return qv_connect(fd_of(info), &para->_sockaddr);
}

static int32_t start_proxy_connect(MSG_INFO *info) {
  return qv_asyn_proxy_connect(fd_of(info));
}

int32_t op_conn_handler(MSG_INFO *info, int32_t *flag) {
  return connect_step(info, flag, start_connect);
}

int32_t op_proxy_conn_handler(MSG_INFO *info, int32_t *flag) {
  return connect_step(info, flag, start_proxy_connect);
}

int32_t op_accept_handler(MSG_INFO *info, int32_t *flag) {
  auto *para = static_cast<OP_PARA_ACCEPT *>(info->_operation_parameter);
  if (para == nullptr) return finish(flag, QV_ERR_INVALID_ARGUMENT);
  int32_t ret = qv_accept(fd_of(info), &para->_fd, &para->_peer);
  *flag = ret == QV_SOCKET_WOULD_BLOCK ? WAITING : FINISHED;
  return ret;
}

// Moves bytes until the length is reached, the socket would block, or (one-shot) any bytes
// moved.
static int32_t stream_step(MSG_INFO *info, int32_t *flag, bool receive) {
  auto *para = static_cast<OP_PARA_CONNSOCK_RW *>(info->_operation_parameter);
  if (para == nullptr) return finish(flag, QV_ERR_INVALID_ARGUMENT);
  if (para->_op_count >= para->_expect_len) return finish(flag, QV_SUCCESS);
  if (para->_oneshot != 0 && para->_op_count > 0) return finish(flag, QV_SUCCESS);
  int32_t fd = fd_of(info);
  for (;;) {
    char *at = para->_buffer + para->_op_count;
    uint32_t room = para->_expect_len - para->_op_count;
    uint32_t moved = 0;
    int32_t ret = receive ? qv_recv(fd, at, room, &moved) : qv_send(fd, at, room, &moved);
    if (ret == QV_SOCKET_WOULD_BLOCK || (ret == QV_SUCCESS && moved == 0 && !receive)) {
      *flag = WAITING;
      return QV_SOCKET_WOULD_BLOCK;
    }
    if (ret != QV_SUCCESS) return finish(flag, ret);
    if (moved == 0) return finish(flag, QV_ERR_SOCKET_PEER_CLOSED);
    para->_op_count += moved;
    if (receive) {
      add_socket_tcp_device_recved_bytes(moved);
    } else {
      add_socket_tcp_device_send_bytes(moved);
    }
    if (para->_oneshot != 0 || para->_op_count >= para->_expect_len) {
      return finish(flag, QV_SUCCESS);
    }
  }
}

int32_t op_recv_handler(MSG_INFO *info, int32_t *flag) {
  return stream_step(info, flag, true);
}

int32_t op_send_handler(MSG_INFO *info, int32_t *flag) {
  return stream_step(info, flag, false);
}

// One datagram per operation.
static int32_t datagram_step(MSG_INFO *info, int32_t *flag, bool receive) {
  auto *para = static_cast<OP_PARA_NOCONNSOCK_RW *>(info->_operation_parameter);
  if (para == nullptr) return finish(flag, QV_ERR_INVALID_ARGUMENT);
  if (para->_op_count != 0) return finish(flag, QV_SUCCESS);
  int32_t fd = fd_of(info);
  uint32_t moved = 0;
  int32_t ret;
  if (receive) {
    ret = qv_recvfrom(fd, para->_buffer, para->_expect_len, &para->_sockaddr, &moved,
                      &para->_segment);
    add_socket_udp_device_recved_bytes(moved);
  } else {
    ret = qv_sendto(fd, para->_buffer, para->_expect_len, &para->_sockaddr, &moved);
    add_socket_udp_device_send_bytes(moved);
  }
  para->_op_count = moved;
  *flag = (moved == 0 && ret == QV_SOCKET_WOULD_BLOCK) ? WAITING : FINISHED;
  return ret;
}

int32_t op_recvfrom_handler(MSG_INFO *info, int32_t *flag) {
  return datagram_step(info, flag, true);
}

int32_t op_sendto_handler(MSG_INFO *info, int32_t *flag) {
  return datagram_step(info, flag, false);
}

// Files.

// Whether the file system of `path` has room for `missing` more bytes beside the fixed reserve.
// The folder is asked, so that a file that does not exist yet can be checked before it is made.
// When the free space cannot be read, the open goes ahead.
static bool room_for(const char *path, uint64_t missing) {
  char dir[QV_MAX_PATH];
  uint32_t length = 0;
  if (qv_format_conv_filepath(path, dir, sizeof dir, &length) != QV_SUCCESS) return true;
  char *slash = strrchr(dir, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  uint32_t free_kb = 0;
  if (qv_get_free_disk(dir, &free_kb) != QV_SUCCESS) return true;
  uint64_t needed_kb = missing / 1024 + QV_DISK_RESERVE_KB;
  return needed_kb <= free_kb;
}

// Gives up an open that has a handle: closes it and removes a file that this open created.
static int32_t refuse_open(int32_t fd, bool created, const char *path, int32_t result) {
  qv_close_ex(fd);
  if (created) qv_delete_file(path);
  return result;
}

// The first attempt: opens the file (creating it when asked) and checks its size and the free
// space. A new file is only made once the space for it is known to be there, and a refused open
// leaves neither a handle nor a new file behind.
static int32_t open_first(MSG_INFO *info, OP_PARA_FSOPEN *para) {
  info->_device_id = kNoHandle;
  const char *path = para->_filepath;
  int32_t fd = -1;
  bool created = false;
  int32_t ret = qv_open_ex(path, 0, &fd);
  if (ret == ENOENT && (para->_open_option & QV_OPEN_CREATE) != 0) {
    if (para->_file_size != 0 && !room_for(path, para->_file_size)) return QV_ERR_NO_ENOUGH_DISK;
    ret = qv_open_ex(path, QV_OPEN_CREATE, &fd);
    created = ret == QV_SUCCESS;
  }
  if (ret != QV_SUCCESS) return ret;
  if (para->_file_size != 0) {
    if (para->_cur_size == nullptr) {
      return refuse_open(fd, created, path, QV_ERR_INVALID_ARGUMENT);
    }
    ret = qv_filesize(fd, para->_cur_size);
    if (ret != QV_SUCCESS) return refuse_open(fd, created, path, ret);
    uint64_t size = *para->_cur_size;
    if (!created && size < para->_file_size && !room_for(path, para->_file_size - size)) {
      return refuse_open(fd, created, path, QV_ERR_NO_ENOUGH_DISK);
    }
  }
  info->_device_id = static_cast<uintptr_t>(fd);
  return QV_SUCCESS;
}

int32_t op_open_handler(MSG_INFO *info, int32_t *flag) {
  auto *para = static_cast<OP_PARA_FSOPEN *>(info->_operation_parameter);
  if (para == nullptr || para->_filepath == nullptr) return finish(flag, QV_ERR_INVALID_ARGUMENT);
  if (*flag != 0) {
    int32_t ret = open_first(info, para);
    if (ret != QV_SUCCESS) return finish(flag, ret);
  }
  if (para->_file_size == 0) return finish(flag, QV_SUCCESS);
  uint64_t size = *para->_cur_size;
  uint64_t expected = para->_file_size;
  if (size > expected && size - expected > FS_OPEN_SIZE_SLACK) {
    qv_close_ex(fd_of(info));
    info->_device_id = kNoHandle;
    return finish(flag, QV_ERR_FS_FILE_TOO_LARGE);
  }
  if (size >= expected) return finish(flag, QV_SUCCESS);
  int32_t ret = qv_enlarge_file(fd_of(info), expected, para->_cur_size);
  if (ret != QV_SUCCESS) return finish(flag, ret);
  *flag = *para->_cur_size >= expected ? FINISHED : WAITING;
  return QV_SUCCESS;
}

int32_t op_read_handler(MSG_INFO *info, int32_t *flag) {
  auto *para = static_cast<OP_PARA_FSRW *>(info->_operation_parameter);
  if (para == nullptr) return finish(flag, QV_ERR_INVALID_ARGUMENT);
  int32_t fd = fd_of(info);
  while (para->_op_count < para->_expect_len) {
    uint32_t count = 0;
    int32_t ret = qv_pread(fd, para->_buffer + para->_op_count, para->_expect_len - para->_op_count,
                           para->_offset + para->_op_count, &count);
    if (ret != QV_SUCCESS) return finish(flag, ret);
    if (count == 0) return finish(flag, QV_ERR_FS_END_OF_FILE);
    para->_op_count += count;
  }
  return finish(flag, QV_SUCCESS);
}

int32_t op_write_handler(MSG_INFO *info, int32_t *flag) {
  auto *para = static_cast<OP_PARA_FSRW *>(info->_operation_parameter);
  if (para == nullptr) return finish(flag, QV_ERR_INVALID_ARGUMENT);
  int32_t fd = fd_of(info);
  if (para->_no_flush == FS_WRITE_FLUSH_ONLY) return finish(flag, qv_flush_data(fd));
  while (para->_op_count < para->_expect_len) {
    uint32_t count = 0;
    char *from = para->_buffer + para->_op_count;
    const uint32_t left = para->_expect_len - para->_op_count;
    const uint64_t at = para->_offset + para->_op_count;
    int32_t ret = para->_no_flush != FS_WRITE_FLUSHED
                      ? qv_pwrite_unflushed(fd, from, left, at, &count)
                      : qv_pwrite(fd, from, left, at, &count);
    if (ret != QV_SUCCESS) return finish(flag, ret);
    if (count == 0) return finish(flag, EIO);  // nothing written and no error: never loop
    para->_op_count += count;
  }
  if (para->_no_flush == FS_WRITE_STARTED) qv_start_writeback(fd, para->_offset, para->_op_count);
  return finish(flag, QV_SUCCESS);
}

static void *close_thread_main(void *arg) {
  qv_pthread_detach();
  qv_ignore_signal();
  qv_close_ex(static_cast<int32_t>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

// A close can take long (a network file system flushing), so it runs on a short-lived thread
// of its own and never holds up the file threads. When no thread can be started the handle is
// closed here: a handle the caller has given up is never left open.
int32_t op_close_handler(MSG_INFO *info, int32_t *flag) {
  int32_t fd = fd_of(info);
  int32_t ret = qv_create_task(close_thread_main, 0,
                               reinterpret_cast<void *>(static_cast<intptr_t>(fd)), nullptr);
  if (ret != QV_SUCCESS) qv_close_ex(fd);
  return finish(flag, QV_SUCCESS);
}

static const OP_HANDLER g_handler_table[OP_CODE_MAX] = {
    op_proxy_conn_handler,  // 1 gateway connect (a host-name lookup never comes here)
    op_accept_handler,      // 2
    op_recv_handler,        // 3
    op_send_handler,        // 4
    op_recvfrom_handler,    // 5
    op_sendto_handler,      // 6
    op_conn_handler,        // 7
    op_open_handler,        // 8
    op_read_handler,        // 9
    op_write_handler,       // 10
    op_close_handler,       // 11
};

int32_t handle_msg(MSG *msg, int32_t *flag) {
  uint32_t code = OP_CODE(msg->_msg_info._operation_type);
  if (code == 0) return finish(flag, QV_SUCCESS);
  if (code > OP_CODE_MAX) return finish(flag, ASYN_FRAME_ERR_INVALID_OPERATION);
  return g_handler_table[code - 1](&msg->_msg_info, flag);
}
