// The push service: what the tablet OS's push service did for the program. The device registers
// with a push service at an address of this run's configuration and receives a token, which the
// program sends to its own server; the service then delivers the messages sent to that token.
//
// The address is the environment variable LUMBRA_PUSH_SERVER when it is set, else the user
// default "push.server" ("http://host:port/"). Unset, there is no push service.
//
// The service speaks plain HTTP GETs:
//   <address>register?device=<id>          200 with the token, 1 to 128 hexadecimal digits
//   <address>wait?token=<token>&timeout=S  200 with "badge=<n>\n" (n -1: no badge) and the
//                                          payload's description text, or 204 when nothing
//                                          came within S seconds
// The device id is made once at random and kept in the user default "push.device_id", so the
// device keeps its token from one start to the next.
//
// The icon badge number is the system's, kept across starts in the user default
// "icon_badge_number".
//
// Threads: a PushConnection is made and destroyed on the loop thread and calls its handlers
// there; its requests run on a thread of its own. The badge calls may come from any thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "platform/run_loop.h"

namespace platform {

extern const char kPushServerEnvironment[];  // "LUMBRA_PUSH_SERVER"
extern const char kPushServerKey[];          // "push.server"

// The push service's address of this run, "" when none is configured.
std::string push_service_address();

// This device's id with the push service (made and stored on first use).
std::string push_device_id();

// The token's description text as the tablet OS gave it to the program: "<", the digits in
// groups of eight separated by blanks, ">".
std::string push_token_description(const std::string &hex);

struct PushMessage {
  int32_t badge = -1;   // the icon badge the message sets, -1 for none
  std::string payload;  // the payload's description text
};

// Reads the body of a "wait" answer; false when it is not one.
bool parse_push_message(const std::string &body, PushMessage *out);

int32_t icon_badge_number();
void set_icon_badge_number(int32_t number);

class PushConnection {
 public:
  // error 0 with the token's description text, or the error of a failed registration.
  using TokenHandler = std::function<void(int32_t error, const std::string &token_text)>;
  using MessageHandler = std::function<void(const PushMessage &message)>;

  // Registers with the service at address and then waits for messages until destroyed. The
  // handlers run on the loop's thread, never after the destructor returned. A registration that
  // fails ends the connection (the token handler hears the error); a wait that fails is tried
  // again after a pause.
  PushConnection(RunLoop &loop, const std::string &address, const std::string &device_id,
                 TokenHandler on_token, MessageHandler on_message);
  ~PushConnection();
  PushConnection(const PushConnection &) = delete;
  PushConnection &operator=(const PushConnection &) = delete;

  // How long one wait asks the service to hold the request, and the pause after a failed one
  // (tests shorten them).
  static void set_timings(int32_t wait_seconds, int32_t retry_ms);

 private:
  struct Shared;
  void run(std::string address, std::string device_id);
  bool pause(int32_t ms);

  RunLoop &loop_;
  std::shared_ptr<Shared> shared_;
  HttpCancel cancel_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform
