// Message and parameter slabs, and the table of parameter copiers indexed by operation code - 1.
#include "asyn_frame/msg_alloctor.h"

#include <cstring>
#include <new>

#include "common/mempool_old.h"

// These values index both g_para_slab_layouts and g_para_slabs, so their order must match the
// layout table. PARA_SLAB_NONE lies one past the last slab and must be ruled out before indexing.
enum PARA_SLAB {
  PARA_SLAB_DNS,
  PARA_SLAB_ACCEPT,
  PARA_SLAB_CONNSOCK_RW,
  PARA_SLAB_NOCONNSOCK_RW,
  PARA_SLAB_FSOPEN,
  PARA_SLAB_FSRW,
  PARA_SLAB_SOCKADDR,
  PARA_SLAB_COUNT,
  PARA_SLAB_NONE = PARA_SLAB_COUNT,
};

struct PARA_SLAB_LAYOUT {
  size_t _item_size;
  uint32_t _item_count;
};

// The item size is also the number of bytes alloc_and_copy_para copies from the caller's record,
// so a size in the wrong position would copy the wrong length.
static const PARA_SLAB_LAYOUT g_para_slab_layouts[PARA_SLAB_COUNT] = {
    {sizeof(OP_PARA_DNS), 256},        {sizeof(OP_PARA_ACCEPT), 2},
    {sizeof(OP_PARA_CONNSOCK_RW), 64}, {sizeof(OP_PARA_NOCONNSOCK_RW), 64},
    {sizeof(OP_PARA_FSOPEN), 16},      {sizeof(OP_PARA_FSRW), 16},
    {sizeof(OP_PARA_SOCKADDR), 64},
};

// g_fun_table: the parameter record of each operation code 1..11.
static const PARA_SLAB g_fun_table[OP_CODE_MAX] = {
    PARA_SLAB_DNS,            // 1 host-name lookup, gateway connect
    PARA_SLAB_ACCEPT,         // 2 accept
    PARA_SLAB_CONNSOCK_RW,    // 3 TCP receive
    PARA_SLAB_CONNSOCK_RW,    // 4 TCP send
    PARA_SLAB_NOCONNSOCK_RW,  // 5 UDP receive
    PARA_SLAB_NOCONNSOCK_RW,  // 6 UDP send
    PARA_SLAB_SOCKADDR,       // 7 connect
    PARA_SLAB_FSOPEN,         // 8 open
    PARA_SLAB_FSRW,           // 9 read
    PARA_SLAB_FSRW,           // 10 write
    PARA_SLAB_NONE,           // 11 close
};

#define MSG_SLAB_ITEMS 512

// A null pointer marks a slab that does not exist, which lets msg_alloctor_uninit clean up after a
// partial init and be called twice.
static SLAB *g_msg_slab = nullptr;
static SLAB *g_para_slabs[PARA_SLAB_COUNT] = {};

int32_t msg_alloctor_init(void) {
  int32_t ret = mpool_create_slab(sizeof(MSG), MSG_SLAB_ITEMS, nullptr, &g_msg_slab);
  for (int i = 0; ret == QV_SUCCESS && i < PARA_SLAB_COUNT; ++i) {
    ret = mpool_create_slab(g_para_slab_layouts[i]._item_size, g_para_slab_layouts[i]._item_count,
                            nullptr, &g_para_slabs[i]);
  }
  if (ret != QV_SUCCESS) msg_alloctor_uninit();
  return qv_map_ret(ret);
}

int32_t msg_alloctor_uninit(void) {
  for (SLAB *&slab : g_para_slabs) {
    if (slab != nullptr) mpool_destory_slab(slab);
    slab = nullptr;
  }
  if (g_msg_slab != nullptr) mpool_destory_slab(g_msg_slab);
  g_msg_slab = nullptr;
  return QV_SUCCESS;
}

int32_t msg_alloc(MSG **msg) {
  void *mem = nullptr;
  QV_CHECK_VALUE(mpool_get_slip(g_msg_slab, &mem));
  // Value-initialisation zeroes the record, so a reused slip carries over no state, link or
  // reference count from its last message.
  MSG *m = new (mem) MSG();
  m->_timer_entry._item = m;
  m->_timer_entry._slot = TIMER_SLOT_NONE;
  *msg = m;
  return QV_SUCCESS;
}

// Leaves _operation_parameter alone: a copied record has to go through dealloc_parameter first,
// while its pointer can still be read.
void msg_dealloc(MSG *msg) {
  msg->~MSG();
  mpool_free_slip(g_msg_slab, msg);
}

// A copy of the first `len` bytes of `text` (up to its terminator) with a terminator; none for
// no text.
static int32_t copy_text(const char *text, uint32_t len, char **copy) {
  *copy = nullptr;
  if (text == nullptr) return QV_SUCCESS;
  // The scan stops at len, so the text needs no terminator within it: "abc" with len 10 copies 3
  // bytes into 4, and with len 2 yields "ab".
  size_t n = strnlen(text, len);
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(n + 1, &mem));
  char *out = static_cast<char *>(mem);
  memcpy(out, text, n);
  out[n] = '\0';
  *copy = out;
  return QV_SUCCESS;
}

// Fills in only copy's parameter pointer. The caller sets the other fields, including the
// operation type by which dealloc_parameter later finds the slab.
int32_t alloc_and_copy_para(MSG_INFO *copy, const MSG_INFO *src) {
  uint32_t code = OP_CODE(src->_operation_type);
  copy->_operation_parameter = nullptr;
  if (code > OP_CODE_MAX) return QV_ERR_MSG_INVALID_OPERATION;
  // The low byte picks the record whatever the device bits: OP_CONNECT (0xC07) gives code 7, entry
  // 6, PARA_SLAB_SOCKADDR. Code 0 is tested first because it would index entry -1.
  if (code == 0 || g_fun_table[code - 1] == PARA_SLAB_NONE) return QV_SUCCESS;
  if (src->_operation_parameter == nullptr) return QV_ERR_INVALID_ARGUMENT;
  PARA_SLAB kind = g_fun_table[code - 1];
  void *mem = nullptr;
  QV_CHECK_VALUE(mpool_get_slip(g_para_slabs[kind], &mem));
  // The copy is shallow: buffers, _ip_list and _cur_size still point at the caller's memory, which
  // must outlive the operation. Only the host name and file path are replaced by owned copies
  // below.
  memcpy(mem, src->_operation_parameter, g_para_slab_layouts[kind]._item_size);
  int32_t ret = QV_SUCCESS;
  if (kind == PARA_SLAB_DNS) {
    auto *para = static_cast<OP_PARA_DNS *>(mem);
    ret = copy_text(para->_host_name, para->_host_name_buffer_len, &para->_host_name);
  } else if (kind == PARA_SLAB_FSOPEN) {
    auto *para = static_cast<OP_PARA_FSOPEN *>(mem);
    ret = copy_text(para->_filepath, para->_filepath_len, &para->_filepath);
  }
  if (ret != QV_SUCCESS) {
    // A failed copy_text leaves no text behind, so only the slip goes back.
    mpool_free_slip(g_para_slabs[kind], mem);
    return ret;
  }
  copy->_operation_parameter = mem;
  return QV_SUCCESS;
}

int32_t dealloc_parameter(MSG_INFO *info) {
  uint32_t code = OP_CODE(info->_operation_type);
  if (code > OP_CODE_MAX) return QV_ERR_MSG_INVALID_OPERATION;
  void *mem = info->_operation_parameter;
  if (mem == nullptr || code == 0 || g_fun_table[code - 1] == PARA_SLAB_NONE) return QV_SUCCESS;
  PARA_SLAB kind = g_fun_table[code - 1];
  // The text goes before the slip, since its pointer is stored inside the slip.
  if (kind == PARA_SLAB_DNS) qv_free(static_cast<OP_PARA_DNS *>(mem)->_host_name);
  if (kind == PARA_SLAB_FSOPEN) qv_free(static_cast<OP_PARA_FSOPEN *>(mem)->_filepath);
  mpool_free_slip(g_para_slabs[kind], mem);
  // Clearing the pointer makes a second call return early instead of freeing twice.
  info->_operation_parameter = nullptr;
  return QV_SUCCESS;
}
