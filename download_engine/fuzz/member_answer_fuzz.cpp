// The member service's answer readers (login, user information, VIP login, logout, portal) on any
// bytes; the first byte picks the reader. Every text read is checked to end inside its field.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vzm/member/member_protocal_interface.h"

namespace {

// The readers fill fixed-size fields and report each length separately; the two must agree, and a
// broken rule aborts so that the fuzzer records the input. A length must leave room for the
// terminator, so a 16-byte field allows 0 to 15. The text may end before its length, as with an
// embedded zero byte, but not after it.
void check_text(const char *field, size_t room, int32_t length) {
  if (length < 0 || size_t(length) >= room || strlen(field) > size_t(length)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > MEMBER_SEND_BUFFER_LEN) return 0;
  std::vector<char> answer(data + 1, data + size);
  int32_t length = static_cast<int32_t>(answer.size());
  switch (data[0] % 5) {
    case 0: {
      member_login_answer a;
      // Fields are checked only when the parse succeeds and the service's own result is 0.
      if (member_read_login(answer.data(), length, &a) == 0 && a.result == 0) {
        check_text(a.account_name, sizeof a.account_name, a.account_name_len);
        check_text(a.session_id, sizeof a.session_id, a.session_id_len);
        check_text(a.picture_url, sizeof a.picture_url, a.picture_url_len);
        // Only the length is checked here, not where a terminator lies.
        if (a.login_block_len < 0 || size_t(a.login_block_len) >= sizeof a.login_block) abort();
      }
      break;
    }
    case 1: {
      member_user_info_answer a;
      if (member_read_user_info(answer.data(), length, &a) == 0 && a.result == 0)
        check_text(a.nick_name, sizeof a.nick_name, a.nick_name_len);
      break;
    }
    case 2: {
      member_vip_answer a;
      if (member_read_vip(answer.data(), length, &a) == 0 && a.result == 0)
        check_text(a.expiry_date, sizeof a.expiry_date, a.expiry_date_len);
      break;
    }
    case 3: {
      // Logout yields a single number, so the parse itself is the whole test.
      int8_t result = 0;
      member_read_logout(answer.data(), length, &result);
      break;
    }
    default: {
      member_portal_answer a;
      if (member_read_portal(answer.data(), length, &a) == 0) {
        // An accepted portal list leaves at least one slot free, and each entry has a nonzero
        // address and port.
        if (a.count < 0 || a.count > MEMBER_SLOT_COUNT - 1) abort();
        for (int32_t i = 0; i < a.count; ++i)
          if (a.entries[i].address == 0 || a.entries[i].port == 0) abort();
      }
      break;
    }
  }
  return 0;
}
