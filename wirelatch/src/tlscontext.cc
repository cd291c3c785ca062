#include "tlscontext.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/err.h>

namespace wirelatch {

namespace {

std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

int passphraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (pass == nullptr || pass->empty() || size <= 0) return 0;
  auto n = std::min(pass->size(), static_cast<std::size_t>(size));
  std::memcpy(buf, pass->data(), n);
  return static_cast<int>(n);
}

}  // namespace

SSL* TlsContext::accept(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  BIO* bio = ssl != nullptr ? socket_.wrap(fd) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return ssl;
}

std::shared_ptr<TlsContext> makeTlsContext(const TlsFiles& f, std::string& error) {
  ERR_clear_error();
  SocketMethod socket;
  SSL_CTX* ctx = socket.made() ? SSL_CTX_new(TLS_server_method()) : nullptr;
  if (ctx == nullptr) {
    error = "cannot set up OpenSSL: " + opensslReason();
    return nullptr;
  }
  auto context = std::make_shared<TlsContext>(ctx, std::move(socket));
  // Peers are Broker endpoints configured as this endpoint would be by the
  // peer library: with certificates both sides show one signed by the CA,
  // with ordinary ciphers; without, anonymous ECDH on P-384.
  if (!f.certificate.empty() || !f.key.empty() || !f.cafile.empty()) {
    // Never let OpenSSL fall back to asking on the terminal for a passphrase;
    // the key is read here and only here.
    SSL_CTX_set_default_passwd_cb(ctx, passphraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&f.passphrase));
    auto fail = [&](std::string why) {
      error = std::move(why) + ": " + opensslReason();
      return nullptr;
    };
    if (!f.certificate.empty() && SSL_CTX_use_certificate_chain_file(ctx, f.certificate.c_str()) != 1)
      return fail("cannot load certificate " + f.certificate);
    if (!f.key.empty() && SSL_CTX_use_PrivateKey_file(ctx, f.key.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("cannot load private key " + f.key);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (!f.certificate.empty() && !f.key.empty() && SSL_CTX_check_private_key(ctx) != 1)
      return fail("private key " + f.key + " does not match certificate " + f.certificate);
    if (!f.cafile.empty() && SSL_CTX_load_verify_locations(ctx, f.cafile.c_str(), nullptr) != 1)
      return fail("cannot load CA file " + f.cafile);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (SSL_CTX_set_cipher_list(ctx, "HIGH:!aNULL:!MD5") != 1) return fail("cannot set the ciphers");
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set1_groups_list(ctx, "P-384") != 1 ||
        SSL_CTX_set_cipher_list(ctx, "AECDH-AES256-SHA@SECLEVEL=0") != 1) {
      error = "cannot set the anonymous ciphers: " + opensslReason();
      return nullptr;
    }
  }
  // Every connection makes a full handshake, as with the peer library; a
  // session remembered across connections would be one more thing a peer
  // could hold.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  // The network layer resends from where a write stopped, and an idle
  // connection gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  return context;
}

}  // namespace wirelatch
