// Push-notification registration: the "TokenRegister" post to the service server, the message
// text taken from a push payload, and the form-text builders shared with the feedback form.
//
// Registrations follow the device token that the platform's push service hands to the
// delegate; the icon badge number is the platform's.
//
// Threads: UI thread; a post's end runs on the engine thread and comes back in event 2080.
#pragma once
#include <cstdint>
#include <string>

#define PUSH_EVENT_ANSWER 2080
#define PUSH_FIELD_SIZE 256
#define PUSH_FORM_SIZE 1124
#define PUSH_FORM_FILL 1024
#define PUSH_FORM_PADDING 100
#define PUSH_ERR_NO_ROOM 1424
#define PUSH_TOKEN_KEY "device_token_id"

struct push_register_info {
  char peer_id[PUSH_FIELD_SIZE];
  char token[PUSH_FIELD_SIZE];
  char os_version[PUSH_FIELD_SIZE];
  char client_version[PUSH_FIELD_SIZE];
  int32_t act;  // 0 registration, 1 the icon badge was reset
};

// Form-text builders over a zeroed buffer of which at most `limit` bytes are filled: a section
// "name=value" (nothing for an empty value) and a "&". 0, or 1424 when it does not fit.
int32_t ui_insert_section_to_request(char *buffer, int32_t limit, const char *name,
                                     const char *value);
int32_t ui_insert_and_char_to_request(char *buffer, int32_t limit);

// The registration's form text; 0 or 1424.
int32_t push_register_form_text(const push_register_info *info, char *out, int32_t limit);
// "c=" + Base64 of the form text and the 100 zero bytes after it, "+" sent as "%2B" and "&" as
// "%26".
std::string push_register_body(const char *form_text);
// Posts the registration; 0 when handed over, 1 when the service server is unset, 1424 for a
// form that does not fit, -1 when the post failed.
int32_t push_register_post_data_to_server(const push_register_info *info);

// The token as stored and sent: every '<', '>' and blank removed, at most 255 characters.
std::string push_token_from_text(const char *text);
// The message of a payload's description text ("" for none); \u escapes are decoded.
std::string push_message_from_payload(const char *payload);

// Fills peer id, the stored token, the OS version and the client version.
void push_register_fill_info(push_register_info *info, int32_t act);
// Ensures the hidden answer window exists and the answer handler is connected (anew when
// reconnect is set).
void push_register_prepare(bool reconnect);
void push_register_release(void);

// The icon badge number (the platform's, kept across starts).
int32_t push_get_badge(void);
void push_set_badge(int32_t value);

// Test seam: told every answer's result code (after the handler ran).
void push_register_set_answer_listener(void (*listener)(int32_t result));
