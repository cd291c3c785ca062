#include "tlsstream.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include <openssl/err.h>

#include "recordgate.h"

namespace wirelatch {

using net::operation;
using net::rw_state;

void TlsStream::handle_event(operation op) {
  handle_event_impl(op, policy_);
  if (policy_.state == Handshake::failed && !ended_) {
    ended_ = true;
    endFailed();
    return;
  }
  if (op == operation::propagate_error || policy_.state == Handshake::failed) return;
  const bool waitsForPeer = policy_.state == Handshake::pending && policy_.wantsRead;
  if (waitsForPeer && state_.writing && !writePaused_) {
    // The socket stays writable while the handshake waits for the peer's
    // next bytes: watching it would wake the network thread again and
    // again with nothing it could send. The next read event goes on.
    writePaused_ = true;
    backend().del(operation::write, fd(), this);
  } else if (!waitsForPeer && writePaused_) {
    // The network layer let its writer go when writing was taken off the
    // loop; the unsent bytes are still in place.
    writePaused_ = false;
    state_.writing = false;
    force_empty_write(owner_);
  } else if (policy_.state == Handshake::pending && !policy_.wantsRead && !state_.writing) {
    // The handshake itself waits for room to send its records.
    force_empty_write(owner_);
  }
}

void TlsStream::endFailed() {
  ::shutdown(fd(), SHUT_RDWR);
  if (watch_ != nullptr) watch_->handshakeFailed();
}

TlsStream::Handshake TlsStream::Policy::step() {
  if (state != Handshake::pending) return state;
  if (!started) {
    switch (admitRecord(ssl)) {
      case Gate::open:
        started = true;
        break;
      case Gate::wait:
        wantsRead = true;
        return state;
      case Gate::end:
      case Gate::refuse:
      case Gate::overflow:
        return state = Handshake::failed;
    }
  }
  ERR_clear_error();
  int r = SSL_do_handshake(ssl);
  if (r == 1) {
    openGate(ssl);
    return state = Handshake::done;
  }
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      wantsRead = true;
      // Waiting for the peer's next record, which OpenSSL only gets
      // whole: its record buffers go back meanwhile (kept when they
      // still hold something to send).
      (void)!SSL_free_buffers(ssl);
      break;
    case SSL_ERROR_WANT_WRITE:
      wantsRead = false;
      break;
    default:
      ERR_clear_error();
      state = Handshake::failed;
  }
  return state;
}

rw_state TlsStream::Policy::outcome(int n, std::size_t& result) {
  if (n > 0) {
    result = static_cast<std::size_t>(n);
    return rw_state::success;
  }
  int e = SSL_get_error(ssl, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return rw_state::success;
  ERR_clear_error();
  return rw_state::failure;
}

rw_state TlsStream::Policy::read_some(std::size_t& result, net::native_socket, void* buf,
                                      std::size_t len) {
  result = 0;
  switch (step()) {
    case Handshake::failed:
      return rw_state::failure;
    case Handshake::pending:
      return rw_state::success;
    case Handshake::done:
      break;
  }
  ERR_clear_error();
  return outcome(SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(len, INT_MAX))),
                 result);
}

rw_state TlsStream::Policy::write_some(std::size_t& result, net::native_socket, const void* buf,
                                       std::size_t len) {
  result = 0;
  switch (started ? step() : state) {
    case Handshake::failed:
      return rw_state::failure;
    case Handshake::pending:
      // Nothing to send but the handshake's own records, which wait for
      // the peer: writing may stop.
      return len == 0 && wantsRead ? rw_state::indeterminate : rw_state::success;
    case Handshake::done:
      break;
  }
  if (len == 0) return rw_state::indeterminate;
  ERR_clear_error();
  return outcome(SSL_write(ssl, buf, static_cast<int>(std::min<std::size_t>(len, INT_MAX))),
                 result);
}

bool TlsStream::Policy::must_read_more(net::native_socket, std::size_t threshold) {
  return static_cast<std::size_t>(SSL_pending(ssl)) >= threshold;
}

void TlsScribe::configure_read(caf::io::receive_policy::config config) {
  stream_.configure_read(config);
  if (!launched_) {
    launched_ = true;
    stream_.start(this);
    stream_.force_empty_write(this);
  }
}

void TlsScribe::graceful_shutdown() {
  stream_.graceful_shutdown();
  detach(&stream_.backend(), false);
}

std::string TlsScribe::addr() const {
  auto x = net::remote_addr_of_fd(stream_.fd());
  return x ? *x : std::string();
}

uint16_t TlsScribe::port() const {
  auto x = net::remote_port_of_fd(stream_.fd());
  return x ? *x : 0;
}

void TlsScribe::abort() { ::shutdown(stream_.fd(), SHUT_RDWR); }

}  // namespace wirelatch
