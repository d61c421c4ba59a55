// Microblog clients: linking the client to a Sina Weibo account (OAuth 2.0 with an authorisation
// code) or a Tencent Weibo account (OAuth 1.0, HMAC-SHA1 signatures) and posting a short text,
// with or without a picture. The share window calls these functions, mostly from its worker
// threads; every call makes its own client object, and the tokens live in the 0600 secrets file
// between calls (the only shared state).
//
// Configuration: the API hosts are the user defaults "weibo.sina_host" and "weibo.tencent_host"
// ("host" or "host:port"); the application keys and secrets are kept in the secrets file beside
// the tokens. A service whose host or keys are unset is off: `weibo_sina_enabled` /
// `weibo_tencent_enabled` answer 0 and nothing is sent. HTTPS trusts the system's certificates
// and the CA file named by "tls.ca_file". No key, secret, token, code or verifier is logged.
#pragma once
#include <cstdint>

// Size of the buffers the login calls fill (at most WEIBO_TEXT_SIZE - 1 bytes and a NUL).
#define WEIBO_TEXT_SIZE 256

// Keys of the secrets file: the tokens (an empty value means the service is not linked) and the
// application credentials.
#define WEIBO_SINA_TOKEN_KEY "sina_login_key"
#define WEIBO_TENCENT_TOKEN_KEY "tencent_login_key"
#define WEIBO_TENCENT_SECRET_KEY "tencent_login_secret"
#define WEIBO_SINA_APP_KEY "weibo.sina_app_key"
#define WEIBO_SINA_APP_SECRET "weibo.sina_app_secret"
#define WEIBO_TENCENT_APP_KEY "weibo.tencent_app_key"
#define WEIBO_TENCENT_APP_SECRET "weibo.tencent_app_secret"

// 1 when the service's host and application credentials are set, else 0.
int32_t weibo_sina_enabled(void);
int32_t weibo_tencent_enabled(void);

// Writes the Sina authorisation page address into url; the other two buffers are left alone.
// 0 (an empty url when the service is off).
int32_t sina_weibo_login(char *url, char *unused_token, char *unused_secret);
// Fetches a request token and writes the authorisation page address, the request token and its
// secret; all three stay empty when no request token can be had.
void tencent_weibo_login(char *url, char *token, char *secret);

// Exchanges a Sina authorisation code for the access token and stores it (nothing is stored
// when the exchange fails). Waits for the answer (at most 60 seconds): call it from a worker.
void requestAccessTokenWithAuthorizeCode(const char *code);
// Exchanges verifier, request token and its secret for Tencent's access token and secret and
// stores both (nothing when the answer is not HTTP 200 with both). Waits for the answer (at most
// 60 seconds): call it from a worker. 0.
int32_t get_tencent_oauthAccessToken(const char *verifier, const char *token, const char *secret);

int32_t is_sina_login(void);
int32_t is_tencent_login(void);
void sina_disconnect(void);
void tencent_disconnect(void);

// 0 sent; -1 not linked or failed; Tencent -2 when the service answers HTTP 400.
int32_t sina_weibo_sent_message(const char *text);
int32_t tencent_weibo_sent_message(const char *text);
// The picture is the file at pic_path when it exists, else the default picture of the resource
// folder ("image/page_weibo/default.png"); -1 when neither exists. Sina gets the picture decoded
// and re-encoded as PNG ("file.png"); Tencent gets the file as it is. Tencent's picture post
// needs the link (-1 without a request); Sina's sends with whatever token is stored.
int32_t sina_weibo_sent_message_with_pic(const char *text, const char *pic_path);
int32_t tencent_weibo_sent_message_with_pic(const char *text, const char *pic_path);

// The text's weibo length: blanks and other ASCII count half (rounded up in total), every
// other UTF-16 unit counts one.
int32_t get_utf8_weibo_char_len(const char *text);
// The longest prefix whose weibo length stays below limit (the whole text when it never reaches
// it). The result is owned by the function (one per thread); copy it at once.
const char *get_utf8_limited_char_nstring(const char *text, int32_t unused1, int32_t unused2,
                                          int32_t limit);
