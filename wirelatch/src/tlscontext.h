// The endpoint's TLS settings, loaded once at init: its certificate, key and
// CA, or anonymous ciphers, and the sessions of its peers' connections.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include "recordgate.h"

namespace wirelatch {

struct TlsFiles {
  std::string certificate, key, cafile, passphrase;  // all empty: anonymous
};

// An OpenSSL context with the settings Broker's peers expect (with
// certificates: both sides show one signed by the CA; without: anonymous
// ciphers), shared by every connection of one endpoint.
class TlsContext {
 public:
  TlsContext(SSL_CTX* ctx, SocketMethod socket) : ctx_(ctx), socket_(std::move(socket)) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server session over the accepted socket `fd`, or null.
  SSL* accept(int fd) const;

 private:
  SSL_CTX* ctx_;
  SocketMethod socket_;
};

// The context for `files`, loaded once; on failure null and `error` says
// which file cannot be used and why.
std::shared_ptr<TlsContext> makeTlsContext(const TlsFiles& files, std::string& error);

}  // namespace wirelatch
