// CRC-16/X-25 (polynomial 0x1021 reflected). Start at 0xFFFF, add bytes with qv_add_crc16 and
// finish with qv_inv_crc16. Plain functions; any thread.
#pragma once
#include "common/qv_define.h"

#define QV_CRC16_INIT 0xFFFF

// Adds length bytes to crc (cut to 16 bits first). A length of 0 or less, or null bytes,
// returns the crc cut to 16 bits.
uint16_t qv_add_crc16(uint32_t crc, const void *data, int32_t length);
// Ones' complement of crc, cut to 16 bits.
uint16_t qv_inv_crc16(uint32_t crc);
