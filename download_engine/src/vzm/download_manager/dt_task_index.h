// The task list's indexes: one eigenvalue index per kind of download (URL and eMule, BT, content
// id and LAN, content id + GCID, local file), so that two tasks are never the same download, and
// the file-name eigenvalue index, so that two tasks never write the same file. Each maps a value
// to the id of the task that holds it.
//
// Manager thread only. The indexes live from dt_task_index_init to dt_task_index_uninit.
#pragma once
#include "common/qv_define.h"

#define DT_EIGENVALUE_SIZE 20

// Orders eigenvalues byte by byte as unsigned bytes: <0, 0 or >0.
int32_t dt_eigenvalue_comp(const uint8_t *a, const uint8_t *b);
// Orders file-name eigenvalues (as unsigned numbers).
int32_t dt_file_name_eigenvalue_comp(uint32_t a, uint32_t b);
// Orders task ids: an id above 0x80000000 counts as the id less 0x80000000, so list ids and
// streaming list ids interleave in the order of the shared id counter.
int32_t dt_id_comp(uint32_t a, uint32_t b);

int32_t dt_task_index_init(void);
void dt_task_index_uninit(void);

// The eigenvalue index of a task type; types without one (above 6) do nothing and answer 0.
// dt_add_task_eigenvalue answers 102409 when the value is already held.
int32_t dt_add_task_eigenvalue(uint32_t type, const uint8_t eigenvalue[DT_EIGENVALUE_SIZE],
                               uint32_t id);
int32_t dt_remove_task_eigenvalue(uint32_t type, const uint8_t eigenvalue[DT_EIGENVALUE_SIZE]);
// 1 with *id set when a task holds the value, else 0.
int32_t dt_is_task_exist(uint32_t type, const uint8_t eigenvalue[DT_EIGENVALUE_SIZE], uint32_t *id);

// File-name eigenvalues. add answers 102416 when another task holds the value.
int32_t dt_add_file_name_eigenvalue(uint32_t value, uint32_t id);
int32_t dt_remove_file_name_eigenvalue(uint32_t value);
// 1 with *id set when a task holds the value, else 0.
int32_t dt_find_file_name_eigenvalue(uint32_t value, uint32_t *id);
