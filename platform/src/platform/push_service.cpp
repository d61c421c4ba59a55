/*
 * Keeps a device registered with a push service and brings its messages to the loop thread. A
 * connection's own thread registers once, then asks for messages in a loop of long requests,
 * handing each result to the run loop. Tokens and messages are checked before a handler sees them.
 * The device id and the badge number live in the user defaults.
 */
#include "platform/push_service.h"

#include <sys/random.h>

#include <atomic>
#include <cstdlib>

#include "platform/user_defaults.h"

namespace platform {

const char kPushServerEnvironment[] = "LUMBRA_PUSH_SERVER";
const char kPushServerKey[] = "push.server";

namespace {

const char kDeviceIdKey[] = "push.device_id";
const char kBadgeKey[] = "icon_badge_number";
// A token's hexadecimal digits at most; the program keeps 255 characters of its text.
constexpr size_t kMaxTokenDigits = 128;
// A payload the service sends: the tablet OS's limit was far below this.
constexpr size_t kMaxMessageBytes = 16 * 1024;

// Atomic because set_timings may change them while a connection's thread reads them.
std::atomic<int32_t> g_wait_seconds{20};
std::atomic<int32_t> g_retry_ms{2000};
std::mutex g_device_lock;

// True for empty text, so callers check the length themselves.
bool is_hex(const std::string &text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// One GET of the service; kHttpOk with the answer, or an HttpError.
int32_t fetch(const std::string &url, int32_t timeout_ms, const HttpCancel *cancel,
              HttpResponse *out) {
  HttpLimits limits;
  limits.max_body_bytes = kMaxMessageBytes;
  limits.timeout_ms = timeout_ms;
  if (url.rfind("https://", 0) == 0) return https_get(url, limits, cancel, "", out);
  HttpUrl parsed;
  if (!parse_http_url(url, &parsed)) return kHttpBadUrl;
  return http_get(parsed, limits, cancel, out);
}

}  // namespace

std::string push_service_address() {
  const char *env = std::getenv(kPushServerEnvironment);
  if (env != nullptr && env[0] != '\0') return env;
  return UserDefaults::standard().string_for_key(kPushServerKey).value_or("");
}

std::string push_device_id() {
  // Held from lookup to store, so two first calls at once cannot make two different ids.
  std::lock_guard<std::mutex> guard(g_device_lock);
  UserDefaults &defaults = UserDefaults::standard();
  std::string id = defaults.string_for_key(kDeviceIdKey).value_or("");
  // 16 random bytes written as two digits each give 32; a stored value of another form is
  // replaced.
  if (id.size() == 32 && is_hex(id)) return id;
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked, so the loop continues after those it has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  static const char digits[] = "0123456789abcdef";
  id.clear();
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  defaults.set_string(kDeviceIdKey, id);
  return id;
}

std::string push_token_description(const std::string &hex) {
  std::string text = "<";
  for (size_t i = 0; i < hex.size(); ++i) {
    // Ten digits "0123456789" become "<01234567 89>"; the i > 0 test avoids a blank after the
    // bracket.
    if (i > 0 && i % 8 == 0) text += ' ';
    text += hex[i];
  }
  return text + ">";
}

// "badge=3\nhello" has its newline at 7, so number is "3" and payload "hello". out is written only
// when the whole body is accepted.
bool parse_push_message(const std::string &body, PushMessage *out) {
  if (body.rfind("badge=", 0) != 0) return false;
  size_t end = body.find('\n');
  if (end == std::string::npos) return false;
  std::string number = body.substr(6, end - 6);
  // Six characters at most keep the value well inside int32_t.
  if (number.empty() || number.size() > 6) return false;
  char *stop = nullptr;
  long badge = std::strtol(number.c_str(), &stop, 10);
  if (*stop != '\0' || badge < -1) return false;
  out->badge = int32_t(badge);
  out->payload = body.substr(end + 1);
  return true;
}

int32_t icon_badge_number() {
  int64_t n = UserDefaults::standard().integer_for_key(kBadgeKey);
  // A stored value that is negative or too large for int32_t reads as no badge.
  return n > 0 && n <= INT32_MAX ? int32_t(n) : 0;
}

void set_icon_badge_number(int32_t number) {
  UserDefaults::standard().set_integer(kBadgeKey, number > 0 ? number : 0);
}

// What the loop's calls share with the connection: whether it still stands, and its handlers.
// Only the loop thread reads or writes it.
struct PushConnection::Shared {
  bool alive = true;
  TokenHandler on_token;
  MessageHandler on_message;
};

void PushConnection::set_timings(int32_t wait_seconds, int32_t retry_ms) {
  g_wait_seconds.store(wait_seconds);
  g_retry_ms.store(retry_ms);
}

PushConnection::PushConnection(RunLoop &loop, const std::string &address,
                               const std::string &device_id, TokenHandler on_token,
                               MessageHandler on_message)
    : loop_(loop), shared_(std::make_shared<Shared>()) {
  shared_->on_token = std::move(on_token);
  shared_->on_message = std::move(on_message);
  std::string base = address;
  // The request paths are appended directly, so the base must end in a slash.
  if (base.empty() || base.back() != '/') base += '/';
  // Started last, since run uses the handlers and other members at once. It captures this, which
  // stays valid because the destructor joins the thread.
  thread_ = std::thread([this, base, device_id] { run(base, device_id); });
}

PushConnection::~PushConnection() {
  // Calls already queued on the loop hold their own reference to Shared; they find this false and
  // skip the handlers.
  shared_->alive = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock so that pause cannot miss the wake between its test and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  // Ends a request in flight, which notify_all cannot reach; otherwise the join could wait for a
  // whole long request.
  cancel_.cancel();
  if (thread_.joinable()) thread_.join();
}

// True when the full time passed, false as soon as the connection is stopping.
bool PushConnection::pause(int32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

void PushConnection::run(std::string base, std::string device_id) {
  std::shared_ptr<Shared> shared = shared_;
  HttpResponse answer;
  int32_t error = fetch(base + "register?device=" + device_id, 15000, &cancel_, &answer);
  if (error == kHttpCancelled || cancel_.cancelled()) return;
  std::string token = answer.body;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  bool taken = error == kHttpOk && answer.status == 200 && !answer.truncated && !token.empty() &&
               token.size() <= kMaxTokenDigits && is_hex(token);
  if (!taken) {
    // An answer can arrive without a transfer error and still be no token; the handler must then
    // not hear kHttpOk.
    int32_t code = error != kHttpOk ? error : kHttpBadServerResponse;
    loop_.perform([shared, code] {
      if (shared->alive && shared->on_token) shared->on_token(code, std::string());
    });
    return;
  }
  std::string text = push_token_description(token);
  loop_.perform([shared, text] {
    if (shared->alive && shared->on_token) shared->on_token(0, text);
  });
  while (true) {
    int32_t seconds = g_wait_seconds.load();
    HttpResponse message;
    // The request may take 15 seconds longer than the service is asked to hold it (20 gives 35000
    // ms), leaving time for its 204.
    error = fetch(base + "wait?token=" + token + "&timeout=" + std::to_string(seconds),
                  (seconds + 15) * 1000, &cancel_, &message);
    if (cancel_.cancelled()) return;
    PushMessage parsed;
    // Nothing came in time, which is no failure, so the next wait starts without a pause.
    if (error == kHttpOk && message.status == 204) continue;
    if (error == kHttpOk && message.status == 200 && !message.truncated &&
        parse_push_message(message.body, &parsed)) {
      loop_.perform([shared, parsed] {
        if (shared->alive && shared->on_message) shared->on_message(parsed);
      });
      continue;
    }
    // The service is away or answered something else: try again after a pause.
    if (!pause(g_retry_ms.load())) return;
  }
}

}  // namespace platform
