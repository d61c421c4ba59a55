// Push payload texts: whatever the platform hands over, the message taken from it is a bounded
// copy of the payload's bytes or their decoded escapes (an escape may stand for a line feed or a
// brace; a NUL is never made), and a token text becomes at most 255 bytes without '<', '>' or
// blanks.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "push_register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string message = push_message_from_payload(text.c_str());
  if (message.size() > text.size() * 3) abort();
  if (message.find('\0') != std::string::npos) abort();
  std::string token = push_token_from_text(text.c_str());
  if (token.size() > 255 || token.find_first_of("<> ") != std::string::npos) abort();
  push_register_info info{};
  token.copy(info.token, sizeof info.token - 1);
  message.copy(info.peer_id, sizeof info.peer_id - 1);
  char form[PUSH_FORM_SIZE] = {};
  if (push_register_form_text(&info, form, PUSH_FORM_FILL) == 0) {
    std::string body = push_register_body(form);
    if (body.find_first_of("+&") != std::string::npos) abort();
  }
  return 0;
}
