// The developers' trace: lines about the inner state of widgets, the audio queue, the player's
// reading and the like. Off in a normal run, so nothing of it reaches standard output; the
// environment variable LUMBRA_DEBUG_LOG names a file that the lines are appended to ("-" for
// standard error). Any thread may write.
#pragma once

#include <cstdarg>

// Appends one line (a newline is added when the text has none) while the log is on.
void qv_debug_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Whether the log is on: lines worth computing only for it can be skipped.
bool qv_debug_log_on(void);
// Reads LUMBRA_DEBUG_LOG again on the next line (tests that change it).
void qv_debug_log_reset(void);
