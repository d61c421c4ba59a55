// The download manager's process-wide critical error and its error codes.
//
// The critical error is 0 while none is set. The manager thread sets it when its loop fails, and
// the task store's and tree files' save checks set it; while it is set every vzm_ call answers it
// without posting, until the next vzm_init clears it. Any thread may set or read it.
#pragma once
#include "common/qv_define.h"

// Error codes of the manager (the engine's codes pass through unchanged).
#define VZM_ERR_ENGINE_TOO_OLD 102401
#define VZM_ERR_BUSY 102403
#define VZM_ERR_ORDER_LIST_FULL 102407
#define VZM_ERR_RUNNING_TABLE_FULL 102408
#define VZM_ERR_TASK_EXISTS 102409
#define VZM_ERR_RUNNING_TABLE_BUSY 102410
#define VZM_ERR_BUFFER_TOO_SMALL 102411
#define VZM_ERR_CACHE_ENTRY_EXISTS 102412
#define VZM_ERR_STORE_WRITE 102413
#define VZM_ERR_STORE_READ 102414
#define VZM_ERR_START_TOO_SOON 102415
#define VZM_ERR_NO_FILE_NAME_FORMED 102416
#define VZM_ERR_START_STEP_PENDING 102417
#define VZM_ERR_CANNOT_PAUSE 102418
#define VZM_ERR_STORE_CHECK 102419
#define VZM_ERR_NOT_FOUND 102433
#define VZM_ERR_NO_TASK 102434
#define VZM_ERR_WRONG_TASK_TYPE 102435
#define VZM_ERR_WRONG_TASK_STATE 102436
#define VZM_ERR_NO_TASK_INFO 102437
#define VZM_ERR_NO_FOLDER 102438
#define VZM_ERR_BAD_URL 102439
#define VZM_ERR_BAD_SEED 102440
#define VZM_ERR_URL_PARSE 102441
#define VZM_ERR_BAD_CID 102442
#define VZM_ERR_BAD_GCID 102443
#define VZM_ERR_NO_FILE_NAME 102444
#define VZM_ERR_BAD_BT_INDEX 102445
#define VZM_ERR_BAD_BT_FILE 102446
#define VZM_ERR_NO_USER_DATA 102447
#define VZM_ERR_NO_EIGENVALUE 102448
#define VZM_ERR_ORDER_LIST_TOO_LARGE 102449

// Base-library codes the manager answers itself.
#define VZM_ERR_INVALID_ARGUMENT QV_ERR_INVALID_ARGUMENT  // 1624
#define VZM_ERR_ALREADY_STARTED 3672
#define VZM_ERR_DISK_FULL 3173
#define VZM_ERR_NOT_SUPPORTED 2058
#define VZM_ERR_NO_SPACE 28

int32_t wz_set_critical_error(int32_t code);
int32_t wz_get_critical_error(void);
// What a refused call answers: the critical error (0x0FFFFFFF as -1), or -1 when none is set.
int32_t wz_refusal_code(void);
