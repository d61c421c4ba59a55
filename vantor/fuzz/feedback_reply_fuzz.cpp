// The feedback form's reply documents: any bytes the service answers with are read to a status;
// the reply number stays terminated inside its field; a document without the reply element is
// never taken as an answer. The reply is also read back with a text value of the fuzzer's bytes
// put into a form, which must keep its nine places and never hold a raw '&' or '=' of the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_os.h"
#include "page_rightsinfo_feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = vz_os_init() == 0;
  if (!started) return 0;
  feedback_reply reply{};
  int32_t ret =
      parse_customer_request_callback(reinterpret_cast<const char *>(data), int32_t(size), &reply);
  if (strnlen(reply.respno, sizeof reply.respno) >= sizeof reply.respno) abort();
  if (ret == 0 && !reply.found && reply.result != 0) abort();

  feedback_form form{};
  size_t n = size < sizeof form.desc - 1 ? size : sizeof form.desc - 1;
  memcpy(form.desc, data, n);
  form.desc[n] = '\0';
  char text[1124] = {};
  if (feedback_form_text(&form, text, 1024) == 0) {
    std::string t(text);
    size_t amps = 0, pos = 0;
    while ((pos = t.find('&', pos)) != std::string::npos) {
      ++amps;
      ++pos;
    }
    if (amps != 8) abort();
    size_t desc = t.find("&desc=");
    if (desc != std::string::npos) {
      size_t end = t.find('&', desc + 1);
      std::string value = t.substr(desc + 6, end - desc - 6);
      if (value.find('=') != std::string::npos) abort();
    }
  }
  return 0;
}
