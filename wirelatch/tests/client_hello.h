#pragma once

// The first message of a TLS handshake as OpenSSL's own client sends it, for
// the tests and the peers bench to hand the endpoint byte for byte.

#include <cstddef>
#include <string>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace wltest {

// Offers versions up to `maxVersion` and the ciphers `ciphers` (empty:
// OpenSSL's own).
inline std::string clientHello(int maxVersion, const char* ciphers = "") {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  if (*ciphers != '\0') (void)!SSL_CTX_set_cipher_list(ctx, ciphers);
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  (void)!SSL_do_handshake(ssl);
  BIO* out = SSL_get_wbio(ssl);
  std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
  (void)!BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

}  // namespace wltest
