// A field writer that runs twice over a report's fields: first measuring (the length word comes
// from the fixed fields and blob counts), then writing through the byte cursors into a buffer
// of exactly that size. Frame thread; plain code.
#pragma once
#include <cstring>

#include "common/qv_bytebuffer.h"
#include "res_query/server_message.h"

struct ReportWriter {
  char *cursor = nullptr;
  int32_t left = 0;
  int32_t size = 0;  // bytes the fields take
  bool measure = true;
  bool failed = false;

  void start_writing(char *at, int32_t room) {
    cursor = at;
    left = room;
    measure = false;
  }
  void i8(int32_t v) {
    put(1, [&] { return qv_set_int8(&cursor, &left, static_cast<int8_t>(v)); });
  }
  void i16(int32_t v) {
    put(2, [&] { return qv_set_int16_to_lt(&cursor, &left, static_cast<int16_t>(v)); });
  }
  void i32(int64_t v) {
    put(4, [&] { return qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(v)); });
  }
  void i64(uint64_t v) {
    put(8, [&] { return qv_set_int64_to_lt(&cursor, &left, v); });
  }
  void blob(const void *data, int32_t n) {
    put(4 + n, [&] { return sm_set_blob(&cursor, &left, data, n); });
  }
  void text(const char *s, size_t max) {
    size_t n = s == nullptr ? 0 : strlen(s);
    if (n > max) n = max;
    blob(s, static_cast<int32_t>(n));
  }
  void ipv4(uint32_t addr) {
    put(4, [&] { return sm_set_ipv4(&cursor, &left, addr); });
  }

 private:
  template <typename F>
  void put(int32_t n, F write) {
    if (measure) {
      size += n;
    } else if (write() != 0) {
      failed = true;
    }
  }
};
