// The TLS client over memory BIOs (see http_tls.h).
#include "http_data_pipe/http_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "common/qv_debug_log.h"
#include "common/settings.h"

// The system's trust store.
#define HTTP_TLS_SYSTEM_CA_DIR "/etc/ssl/certs"

struct HTTP_TLS {
  SSL *_ssl;
  BIO *_in;   // cipher bytes from the peer, read by the session
  BIO *_out;  // cipher bytes the session wrote, to be sent
  char _reason[HTTP_TLS_REASON_SIZE];
};

namespace {

SSL_CTX *g_ctx = nullptr;

// The reason of the failure in the thread's OpenSSL error queue (cleared), or `fallback`.
void take_reason(HTTP_TLS *tls, const char *fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) {
    snprintf(tls->_reason, sizeof(tls->_reason), "%s", fallback);
  } else {
    ERR_error_string_n(code, tls->_reason, sizeof(tls->_reason));
  }
  ERR_clear_error();
}

// The code and reason of a failed step whose SSL_get_error was `error`.
int32_t failure(HTTP_TLS *tls, int error) {
  const long verify = SSL_get_verify_result(tls->_ssl);
  if (verify != X509_V_OK) {
    snprintf(tls->_reason, sizeof(tls->_reason), "certificate refused: %s",
             X509_verify_cert_error_string(verify));
    ERR_clear_error();
    return HTTP_ERR_TLS_CERTIFICATE;
  }
  take_reason(
      tls, error == SSL_ERROR_SYSCALL ? "the peer's bytes ended inside a record" : "TLS failure");
  return HTTP_ERR_TLS;
}

bool is_dotted_address(const char *host) {
  in_addr addr{};
  return inet_pton(AF_INET, host, &addr) == 1;
}

// The shared context, made at the first https connection so that it reads the CA-file setting as
// the program has set it by then.
int32_t make_context(void) {
  if (g_ctx != nullptr) return 0;
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return HTTP_ERR_TLS;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Partial writes stay off: a write puts the whole text into the output BIO.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_load_verify_locations(ctx, nullptr, HTTP_TLS_SYSTEM_CA_DIR) != 1) {
    qv_debug_log("https: the system trust store %s cannot be read", HTTP_TLS_SYSTEM_CA_DIR);
  }
  char ca_file[SETTINGS_VALUE_SIZE] = "";
  settings_get_str_item("http_data_pipe.ca_file", ca_file);
  if (ca_file[0] != '\0' && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
    qv_debug_log("https: the CA file %s cannot be read; only the system trust store is used",
                 ca_file);
  }
  ERR_clear_error();
  g_ctx = ctx;
  return 0;
}

}  // namespace

int32_t http_tls_module_init(void) {
  return 0;
}

void http_tls_module_uninit(void) {
  SSL_CTX_free(g_ctx);
  g_ctx = nullptr;
}

int32_t http_tls_create(const char *host, HTTP_TLS **tls) {
  if (tls == nullptr || host == nullptr) return HTTP_ERR_TLS;
  *tls = nullptr;
  if (make_context() != 0) return HTTP_ERR_TLS;
  HTTP_TLS *t = new (std::nothrow) HTTP_TLS{};
  if (t == nullptr) return HTTP_ERR_TLS;
  t->_ssl = SSL_new(g_ctx);
  t->_in = BIO_new(BIO_s_mem());
  t->_out = BIO_new(BIO_s_mem());
  if (t->_ssl == nullptr || t->_in == nullptr || t->_out == nullptr) {
    SSL_free(t->_ssl);
    BIO_free(t->_in);
    BIO_free(t->_out);
    delete t;
    ERR_clear_error();
    return HTTP_ERR_TLS;
  }
  // An empty input BIO means "no bytes yet", not the end of the stream.
  BIO_set_mem_eof_return(t->_in, -1);
  SSL_set_bio(t->_ssl, t->_in, t->_out);
  SSL_set_connect_state(t->_ssl);
  int ok = 1;
  if (is_dotted_address(host)) {
    // No SNI for an address (RFC 6066); the certificate must name the address.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->_ssl), host);
  } else {
    ok = SSL_set_tlsext_host_name(t->_ssl, host) == 1 && SSL_set1_host(t->_ssl, host) == 1;
  }
  if (ok != 1) {
    ERR_clear_error();
    SSL_free(t->_ssl);
    delete t;
    return HTTP_ERR_TLS;
  }
  *tls = t;
  return 0;
}

void http_tls_destroy(HTTP_TLS **tls) {
  if (tls == nullptr || *tls == nullptr) return;
  SSL_free((*tls)->_ssl);  // frees both BIOs
  delete *tls;
  *tls = nullptr;
}

int32_t http_tls_handshake(HTTP_TLS *tls) {
  ERR_clear_error();
  const int r = SSL_do_handshake(tls->_ssl);
  if (r == 1) return 1;
  const int error = SSL_get_error(tls->_ssl, r);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
  return failure(tls, error);
}

int32_t http_tls_feed(HTTP_TLS *tls, const char *data, uint32_t length) {
  if (length == 0) return 0;
  if (BIO_write(tls->_in, data, static_cast<int>(length)) != static_cast<int>(length)) {
    take_reason(tls, "no room for the peer's bytes");
    return HTTP_ERR_TLS;
  }
  return 0;
}

uint32_t http_tls_out_pending(HTTP_TLS *tls) {
  return static_cast<uint32_t>(BIO_ctrl_pending(tls->_out));
}

uint32_t http_tls_take_out(HTTP_TLS *tls, char *buffer, uint32_t capacity) {
  if (capacity == 0 || BIO_ctrl_pending(tls->_out) == 0) return 0;
  const int n = BIO_read(tls->_out, buffer, static_cast<int>(capacity));
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int32_t http_tls_write(HTTP_TLS *tls, const char *data, uint32_t length) {
  if (length == 0) return 0;
  ERR_clear_error();
  const int r = SSL_write(tls->_ssl, data, static_cast<int>(length));
  if (r == static_cast<int>(length)) return 0;
  return failure(tls, SSL_get_error(tls->_ssl, r));
}

int32_t http_tls_read(HTTP_TLS *tls, char *buffer, uint32_t length, uint32_t *got) {
  *got = 0;
  if (length == 0) return 0;
  ERR_clear_error();
  const int r = SSL_read(tls->_ssl, buffer, static_cast<int>(length));
  if (r > 0) {
    *got = static_cast<uint32_t>(r);
    return 0;
  }
  const int error = SSL_get_error(tls->_ssl, r);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
  if (error == SSL_ERROR_ZERO_RETURN) return HTTP_ERR_PEER_CLOSED;
  return failure(tls, error);
}

const char *http_tls_reason(const HTTP_TLS *tls) {
  return tls != nullptr ? tls->_reason : "";
}
