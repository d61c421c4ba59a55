// The engine's TLS client: one session per https connection, run entirely over memory BIOs so
// that the socket proxy keeps doing every read and write. The owner feeds the cipher bytes the
// peer sent (http_tls_feed), takes the cipher bytes to send (http_tls_take_out), steps the
// handshake and then writes and reads plain bytes.
//
// Every session checks the server's certificate against the system's trust store
// ("/etc/ssl/certs") plus the CA file named by the setting "http_data_pipe.ca_file" (when set),
// and against the host name of the URL (or its address, for a dotted address); the host name is
// also sent as SNI. Nothing turns the check off.
//
// Threads: the engine (frame) thread. The context the sessions share is made at the first
// session after the module starts, so the CA-file setting counts as it stands then.
#pragma once
#include <cstdint>

#include "http_data_pipe/http_errcode.h"

#define HTTP_TLS_REASON_SIZE 256

struct HTTP_TLS;

// The module's start and stop (the stop frees the shared context). A CA file that cannot be read
// is logged when the context is made and left out.
int32_t http_tls_module_init(void);
void http_tls_module_uninit(void);

// A client session for `host` (a name or a dotted IPv4 address). HTTP_ERR_TLS when OpenSSL gives
// no context or session.
int32_t http_tls_create(const char *host, HTTP_TLS **tls);
// Frees the session and clears *tls (null is fine).
void http_tls_destroy(HTTP_TLS **tls);

// One step of the handshake: 1 once it is complete, 0 while it waits for the peer's bytes,
// HTTP_ERR_TLS_CERTIFICATE when the certificate is refused, HTTP_ERR_TLS for any other failure.
int32_t http_tls_handshake(HTTP_TLS *tls);
// Cipher bytes from the peer. HTTP_ERR_TLS when the session cannot hold them.
int32_t http_tls_feed(HTTP_TLS *tls, const char *data, uint32_t length);
// Cipher bytes waiting to be sent, and taking them (up to `capacity`; the count taken).
uint32_t http_tls_out_pending(HTTP_TLS *tls);
uint32_t http_tls_take_out(HTTP_TLS *tls, char *buffer, uint32_t capacity);
// Encrypts all of `data` into the output. 0 or HTTP_ERR_TLS.
int32_t http_tls_write(HTTP_TLS *tls, const char *data, uint32_t length);
// Decrypts into buffer. 0 with *got > 0 for bytes, 0 with *got == 0 when more cipher bytes are
// needed, HTTP_ERR_PEER_CLOSED after the peer's close_notify, HTTP_ERR_TLS for a broken record.
int32_t http_tls_read(HTTP_TLS *tls, char *buffer, uint32_t length, uint32_t *got);
// Why the last step failed (for the log); "" when nothing failed.
const char *http_tls_reason(const HTTP_TLS *tls);
