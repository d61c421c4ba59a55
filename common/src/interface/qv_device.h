// Facts about the machine (name, model, system version, screen) and the engine's version and
// product identifiers. Facts are read once (uname, gethostname, /sys) and cached; any thread may
// call these. Copying functions copy at most size - 1 bytes and terminate.
#pragma once
#include "common/qv_define.h"

#define QV_DEVICE_TEXT_SIZE 64
#define QV_BASE_VERSION "1.8.0.0"
#define QV_PRODUCT_FLAG 0x10000000u
#define QV_PRODUCT_ID 339967u

// The host name.
int32_t qv_get_device_name(char *out, int32_t size);
// Model text then 2 when physical memory exceeds 300,000,000 bytes, else 1 ("%s%d").
int32_t qv_get_hardware_version(char *out, int32_t size);
// Model text, '_', system release ("%s_%s"); -1 for a null buffer or size below 64.
int32_t qv_get_os(char *out, int32_t size);
// The machine identifier (uname's machine), "unknown machine" when it cannot be read.
const char *get_machine_name(void);
// Model code from the machine identifier: "x86_64" and "i386" 1, known tablet and phone
// identifiers their codes, anything else 0.
int32_t get_ios_hardware_type(void);
int32_t qv_hardware_type_of(const char *machine);
// The screen in pixels: 1024x768 points times the scale.
int32_t qv_get_screen_size(int32_t *width, int32_t *height);
// The display scale, 1 (default) or 2, set by the platform layer before the first size query.
void qv_set_screen_scale(int32_t scale);
// 1 when the kernel is "Darwin" (any case) with a release beginning "10.3", else 0.
int32_t qv_is_ipad3(void);

// "1.8.0.0", or "1.8.0.0_" + the suffix given to set_vz_version (at most 63 characters).
int32_t get_version(char *out, int32_t length);
int32_t set_vz_version(const char *suffix);
// Replaces the whole version text (at most 63 characters): the reporter's product and client
// version, which get_version returns from then on.
int32_t set_vz_version_text(const char *text);
int32_t set_partner_id(int32_t id);
// The partner id as decimal text.
int32_t get_partner_id(char *out, int32_t size);
uint32_t get_product_flag(void);
uint32_t get_product_id(void);
