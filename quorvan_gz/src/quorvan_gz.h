// The gzip module's file decompression, used for downloaded gzip bodies.
#pragma once
#include "common/qv_define.h"

// Decompresses the gzip file source into dest, every member checked against its trailer; dest is
// replaced in one rename only when everything decoded. 0; -1 when a file cannot be opened or
// written, the header is bad, the stream is truncated or a trailer does not match; -3 for corrupt
// data; -4 when memory runs out. On failure dest is left as it was; source is never touched.
int32_t qv_uncompress_file(const char *source, const char *dest);
