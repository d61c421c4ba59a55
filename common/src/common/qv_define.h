// Basic types and the base library's shared result codes.
//
// Every base-library function returns an int32: 0 on success, else an error code. A callee's
// 0x0FFFFFFF is passed up as -1 (QV_CHECK_VALUE below).
#pragma once
#include <cstddef>
#include <cstdint>

#define QV_SUCCESS 0
#define QV_ERR_FAILED_GENERIC 0x0FFFFFFF

// Memory (pool and slabs).
#define QV_ERR_OUT_OF_MEMORY 1025
#define QV_ERR_MPOOL_CLASS_TOO_SMALL 1027
#define QV_ERR_MPOOL_TOO_FEW_PAGES 1028
// Containers.
#define QV_ERR_QUEUE_FULL 1124
#define QV_ERR_ALREADY_EXIST 1274
#define QV_ERR_NOT_FOUND 1324
#define QV_ERR_END_MARKER 1374
// Byte buffers, arguments, addresses.
#define QV_ERR_BUFFER_NOT_ENOUGH 1424
#define QV_ERR_INVALID_ARGUMENT 1624
#define QV_ERR_INVALID_ADDRESS 1924

// A failure code 0x0FFFFFFF coming up from a callee is returned as -1.
static inline int32_t qv_map_ret(int32_t ret) { return ret == QV_ERR_FAILED_GENERIC ? -1 : ret; }

#define QV_CHECK_VALUE(expr)               \
  do {                                     \
    int32_t qv_ret_ = (expr);              \
    if (qv_ret_ != QV_SUCCESS) return qv_map_ret(qv_ret_); \
  } while (0)
