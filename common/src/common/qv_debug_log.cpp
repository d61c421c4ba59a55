/*
 * Writes printf-style lines to a stream chosen by the environment. The first call that logs, or
 * asks whether logging is on, opens it; later calls reuse that outcome, even a failed open, until
 * a reset. One mutex guards the stream and its flags and is held for a whole line, so lines from
 * several threads do not mix.
 */
#include "common/qv_debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
bool g_read = false;
FILE *g_file = nullptr;
bool g_own_file = false;

// Opens the log named by the environment once; the caller holds the lock.
FILE *log_file(void) {
  if (!g_read) {
    g_read = true;
    const char *path = std::getenv("LUMBRA_DEBUG_LOG");
    if (path != nullptr && path[0] != '\0') {
      if (std::strcmp(path, "-") == 0) {
        g_file = stderr;
      } else {
        g_file = std::fopen(path, "a");
        // Marks a stream that the reset must close; for stderr it stays false.
        g_own_file = g_file != nullptr;
      }
    }
  }
  return g_file;
}

}  // namespace

void qv_debug_log(const char *format, ...) {
  std::lock_guard<std::mutex> hold(g_lock);
  FILE *file = log_file();
  if (file == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  const size_t length = std::strlen(format);
  if (length == 0 || format[length - 1] != '\n') std::fputc('\n', file);
  std::fflush(file);
}

bool qv_debug_log_on(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return log_file() != nullptr;
}

void qv_debug_log_reset(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_own_file) std::fclose(g_file);
  g_file = nullptr;
  g_own_file = false;
  g_read = false;
}
