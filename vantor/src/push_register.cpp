// Push-notification registration.
#include "push_register.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "app.h"
#include "common/base64.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/qv_device.h"
#include "service_jobs.h"
#include "shell/system_call.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"

namespace {

// Sends the device's push token to the service server and reads the message text out of push
// payloads. push_register_fill_info gathers the fields; push_register_post_data_to_server turns
// them into form text and a Base64 body and posts it together with a push_answer record. post_done
// carries that record from the engine thread to a hidden widget, whose on_answer handler stores
// the outcome on the UI thread. The widget must exist before a post starts, so the post itself
// calls push_register_prepare. The form-text builders and the payload parser keep no state.
widget *g_answer_window = nullptr;  // widget_temp
// Kept beside the pointer because a non-null pointer cannot tell whether the widget was destroyed
// elsewhere; answer_window_alive checks this id.
uint32_t g_answer_window_id = 0;
void (*g_answer_listener)(int32_t) = nullptr;

struct push_answer {
  widget *window;
  int32_t result;
};

void free_answer(void *param) {
  delete static_cast<push_answer *>(param);
}

// Post end (engine thread): only the answer record is written, then it crosses to the UI thread.
void post_done(void *user, int32_t result, uint32_t, const char *) {
  push_answer *answer = static_cast<push_answer *>(user);
  answer->result = result;
  event *ev = create_event(answer->window, PUSH_EVENT_ANSWER, answer, free_answer);
  // With no event to own the record, it has to be freed by hand.
  if (ev == nullptr) {
    free_answer(answer);
    return;
  }
  // An event that was not accepted is still ours; destroying it frees the record through
  // free_answer.
  if (post_event(ev) != 0) destroy_event(ev);
}

int32_t on_answer(widget *, int32_t, void *param, int32_t *) {
  push_answer *answer = static_cast<push_answer *>(param);
  // The flag and the two versions are stored after a successful post; a failed one leaves the
  // earlier settings as they were.
  if (answer->result == 0) {
    system_set_is_push_notification_register(1);
    char os[PUSH_FIELD_SIZE] = "";
    qv_get_os(os, sizeof os);
    set_ios_version_from_setting(os);
    set_app_version_from_setting(APP_CLIENT_VERSION);
  }
  if (g_answer_listener != nullptr) g_answer_listener(answer->result);
  return 0;
}

bool answer_window_alive(void) {
  return g_answer_window != nullptr && is_widget_internal_id_valid(g_answer_window_id);
}

// Decodes "\uXXXX" escapes into UTF-8; anything else stays as it is.
std::string decode_unicode_escapes(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Six characters must be left, the last at i + 5; an escape cut off by the end of the text is
    // copied as it stands.
    if (text[i] == '\\' && i + 5 < text.size() + 0 && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
      uint32_t code = 0;
      bool hex = true;
      for (size_t k = 2; k < 6; ++k) {
        char c = text[i + k];
        code <<= 4;
        if (c >= '0' && c <= '9')
          code |= uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
          code |= uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
          code |= uint32_t(c - 'A' + 10);
        else
          hex = false;
      }
      if (hex && code != 0) {
        if (code < 0x80) {
          out += char(code);
        } else if (code < 0x800) {
          out += char(0xC0 | (code >> 6));
          out += char(0x80 | (code & 0x3F));
        } else {
          out += char(0xE0 | (code >> 12));
          out += char(0x80 | ((code >> 6) & 0x3F));
          out += char(0x80 | (code & 0x3F));
        }
        // The loop's own step adds the sixth character.
        i += 5;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

int32_t ui_insert_section_to_request(char *buffer, int32_t limit, const char *name,
                                     const char *value) {
  if (buffer == nullptr || name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (value == nullptr || value[0] == '\0') return 0;
  size_t used = strlen(buffer);
  size_t add = strlen(name) + 1 + strlen(value);
  // The limit does not count the terminator, which is written after it, so the buffer must hold
  // limit + 1 bytes.
  if (used + add > size_t(limit)) return PUSH_ERR_NO_ROOM;
  snprintf(buffer + used, add + 1, "%s=%s", name, value);
  return 0;
}

int32_t ui_insert_and_char_to_request(char *buffer, int32_t limit) {
  if (buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t used = strlen(buffer);
  if (used + 1 > size_t(limit)) return PUSH_ERR_NO_ROOM;
  buffer[used] = '&';
  buffer[used + 1] = '\0';
  return 0;
}

int32_t push_register_form_text(const push_register_info *info, char *out, int32_t limit) {
  if (info == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  out[0] = '\0';
  char act[16];
  snprintf(act, sizeof act, "%d", info->act);
  const char *names[] = {"peerid", "tokenid", "ios", "ver", "act"};
  const char *values[] = {info->peer_id, info->token, info->os_version, info->client_version, act};
  for (int i = 0; i < 5; ++i) {
    int32_t ret = ui_insert_section_to_request(out, limit, names[i], values[i]);
    // The separator follows a skipped section too: an empty token gives "peerid=X&&ios=...".
    if (ret == 0 && i < 4) ret = ui_insert_and_char_to_request(out, limit);
    if (ret != 0) return ret;
  }
  return 0;
}

std::string push_register_body(const char *form_text) {
  // The text and the zero bytes after it in its buffer are encoded together.
  std::string raw(form_text != nullptr ? form_text : "");
  raw.append(PUSH_FORM_PADDING, '\0');
  std::string encoded(QV_BASE64_ENCODED_SIZE(raw.size()), '\0');
  qv_base64_encode(raw.data(), int32_t(raw.size()), encoded.data());
  // Cuts off whatever the size macro reserved beyond the encoded text; Base64 text itself holds no
  // zero byte.
  encoded.resize(strlen(encoded.c_str()));
  std::string body = "c=";
  for (char c : encoded) {
    if (c == '+')
      body += "%2B";
    else if (c == '&')
      body += "%26";
    else
      body += c;
  }
  return body;
}

int32_t push_register_post_data_to_server(const push_register_info *info) {
  if (info == nullptr) return QV_ERR_INVALID_ARGUMENT;
  char form[PUSH_FORM_SIZE] = {};
  // The fill limit is 100 bytes below the buffer's size, so a full form still has its terminator.
  int32_t ret = push_register_form_text(info, form, PUSH_FORM_FILL);
  if (ret != 0) return ret;
  std::string base;
  if (service_server("server.service", &base) != 0) return 1;
  // Passing false keeps a living answer widget, so answers to earlier posts still find it.
  push_register_prepare(false);
  if (!answer_window_alive()) return -1;
  push_answer *answer = new (std::nothrow) push_answer{g_answer_window, -1};
  if (answer == nullptr) return -1;
  // Once the post has started, post_done owns the answer; after a failed start it is freed here.
  if (service_post_body(base + "TokenRegister", push_register_body(form), post_done, answer) != 0) {
    delete answer;
    return -1;
  }
  return 0;
}

std::string push_token_from_text(const char *text) {
  std::string token;
  // 255 characters and the terminator fill one PUSH_FIELD_SIZE field. "<ab12 cd34>" becomes
  // "ab12cd34".
  for (const char *p = text != nullptr ? text : ""; *p != '\0' && token.size() < 255; ++p)
    if (*p != '<' && *p != '>' && *p != ' ') token += *p;
  return token;
}

std::string push_message_from_payload(const char *payload) {
  if (payload == nullptr) return "";
  std::string text(payload);
  size_t alert = text.find("alert =");
  if (alert == std::string::npos) return "";
  std::string message;
  // With an action key the text is taken from the alert's body entry; if that is absent the
  // message stays empty and the other forms are not tried.
  size_t action = text.find("action-loc-key", alert);
  if (action != std::string::npos) {
    size_t body = text.find("body = \"", alert);
    if (body != std::string::npos) {
      size_t start = body + 8;
      size_t end = text.find('"', start);
      message = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  } else if (size_t q1 = text.find('"'); q1 != std::string::npos) {
    size_t q2 = text.find('"', q1 + 1);
    message = text.substr(q1 + 1, q2 == std::string::npos ? std::string::npos : q2 - q1 - 1);
  } else if (size_t eq = text.find("= ", alert); eq != std::string::npos) {
    // Unquoted text: "alert = Hello;" gives "Hello", up to the semicolon or else the end of the
    // payload.
    size_t start = eq + 2;
    size_t end = text.find(';', start);
    message = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  std::string cleaned;
  for (char c : message)
    if (c != '{' && c != '}' && c != '\n' && c != '\r') cleaned += c;
  if (cleaned.find_first_not_of(' ') == std::string::npos) return "";
  return decode_unicode_escapes(cleaned);
}

void push_register_fill_info(push_register_info *info, int32_t act) {
  memset(info, 0, sizeof *info);
  // A null source becomes an empty string, and snprintf cuts a longer one to 255 characters.
  const char *peer = vzm_get_peerid();
  snprintf(info->peer_id, sizeof info->peer_id, "%s", peer != nullptr ? peer : "");
  const char *token = get_device_token_from_setting();
  snprintf(info->token, sizeof info->token, "%s", token != nullptr ? token : "");
  qv_get_os(info->os_version, sizeof info->os_version);
  snprintf(info->client_version, sizeof info->client_version, "%s", APP_CLIENT_VERSION);
  info->act = act;
}

void push_register_prepare(bool reconnect) {
  // Clearing the pointer makes the check below fail, so a new widget is created and connected.
  if (reconnect && answer_window_alive()) {
    destroy_widget(g_answer_window);
    g_answer_window = nullptr;
  }
  if (answer_window_alive()) return;
  rect none{0, 0, 0, 0};
  g_answer_window = create_widget(12345, nullptr, &none, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
  if (g_answer_window == nullptr) return;
  g_answer_window_id = g_answer_window->internal_id;
  connect_event(g_answer_window, PUSH_EVENT_ANSWER, nullptr, on_answer, 1);
}

void push_register_release(void) {
  if (answer_window_alive()) destroy_widget(g_answer_window);
  g_answer_window = nullptr;
}

int32_t push_get_badge(void) {
  return system_call_get_icon_badge_number();
}
void push_set_badge(int32_t value) {
  system_call_set_icon_badge_number(value);
}
void push_register_set_answer_listener(void (*listener)(int32_t result)) {
  g_answer_listener = listener;
}
