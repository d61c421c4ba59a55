// The in-process TLS server of the TLS fuzzers: a P-256 key and a self-signed certificate for
// 127.0.0.1 made once at start, written as the client's CA file (the CA-file setting), and a
// server session over memory BIOs that answers the engine's client session byte for byte.
#pragma once
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/settings.h"
#include "http_data_pipe/http_tls.h"

namespace tlsfuzz {

struct Peer {
  SSL_CTX *ctx = nullptr;
  bool ok = false;

  Peer() {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    if (key == nullptr || cert == nullptr) return;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    char path[] = "/tmp/qv-tls-fuzz-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    FILE *f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    fclose(f);
    settings_initialize();
    settings_set_str_item("http_data_pipe.ca_file", path);
    // The first session makes the shared context, which reads the file.
    HTTP_TLS *first = nullptr;
    ok = http_tls_module_init() == 0 && http_tls_create("127.0.0.1", &first) == 0;
    http_tls_destroy(&first);
    unlink(path);
    ctx = SSL_CTX_new(TLS_server_method());
    ok = ok && ctx != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

inline Peer &peer() {
  static Peer p;
  return p;
}

// One server session over memory BIOs.
struct Server {
  SSL *ssl = nullptr;
  BIO *in = nullptr;
  BIO *out = nullptr;
  Server() {
    ssl = SSL_new(peer().ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() { SSL_free(ssl); }
  // Takes the client's bytes and steps the server; what it answers.
  std::string answer(const std::string &from_client) {
    if (!from_client.empty())
      BIO_write(in, from_client.data(), static_cast<int>(from_client.size()));
    SSL_do_handshake(ssl);
    return drain();
  }
  std::string drain() {
    std::string bytes;
    char buffer[4096];
    int n;
    while ((n = BIO_read(out, buffer, sizeof(buffer))) > 0) bytes.append(buffer, n);
    return bytes;
  }
};

// What the client session has to send.
inline std::string client_out(HTTP_TLS *tls) {
  std::string bytes;
  char buffer[4096];
  uint32_t n;
  while ((n = http_tls_take_out(tls, buffer, sizeof(buffer))) > 0) bytes.append(buffer, n);
  return bytes;
}

}  // namespace tlsfuzz
