// One accepted TLS connection as the endpoint's network layer reads and
// writes it: its stream makes the TLS handshake on the network thread and
// then carries the peer's records, and its scribe stands for it in the
// network broker, in place of the peer library's own.
//
// A connection waiting in its handshake waits for the peer without keeping
// the network thread busy, holds no session state of OpenSSL until its
// ClientHello is in whole, and ends at once when its handshake fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <caf/io/network/default_multiplexer.hpp>
#include <caf/io/network/stream.hpp>
#include <caf/io/scribe.hpp>
#include <openssl/ssl.h>

namespace wirelatch {

namespace net = caf::io::network;

class TlsContext;

// What watches a connection's handshake; told, on the network thread, when
// the handshake has failed.
class HandshakeObserver {
 public:
  virtual void handshakeFailed() = 0;

 protected:
  ~HandshakeObserver() = default;
};

// One accepted connection as the network layer reads and writes it.
class TlsStream final : public net::stream {
 public:
  TlsStream(net::default_multiplexer& mpx, net::native_socket fd,
            std::shared_ptr<const TlsContext> context, SSL* ssl, net::stream_manager* owner)
      : stream(mpx, fd), policy_{ssl}, context_(std::move(context)), owner_(owner) {}
  ~TlsStream() override { SSL_free(policy_.ssl); }

  void handle_event(net::operation op) override;

  // Whether the handshake is over, either way.
  bool settled() const { return policy_.state != Handshake::pending; }

  // What holds this connection while its handshake goes on, or null once
  // it has let go.
  void watchedBy(HandshakeObserver* watch) { watch_ = watch; }

 private:
  enum class Handshake { pending, done, failed };

  struct Policy {
    SSL* ssl;
    Handshake state = Handshake::pending;
    // While pending: waiting for the peer, else for room to send. A server's
    // handshake begins with the peer's first message.
    bool wantsRead = true;
    // Whether OpenSSL has begun the handshake, which gives the session its
    // buffers and handshake state: a peer that has not sent the whole of its
    // ClientHello costs none of them.
    bool started = false;

    Handshake step();
    // Both directions: `n` bytes from SSL_read or SSL_write.
    net::rw_state outcome(int n, std::size_t& result);
    net::rw_state read_some(std::size_t& result, net::native_socket, void* buf, std::size_t len);
    net::rw_state write_some(std::size_t& result, net::native_socket, const void* buf,
                             std::size_t len);
    bool must_read_more(net::native_socket, std::size_t threshold);
  };

  // A failed handshake ends at once: the peer sees the connection end after
  // whatever alert OpenSSL sent, the network layer closes it on its failed
  // read, and the watch lets go of it on the loop's next turn, so that its
  // descriptor and session go back now rather than when its time is up.
  void endFailed();

  Policy policy_;
  std::shared_ptr<const TlsContext> context_;  // holds the BIO method the session uses
  net::stream_manager* owner_;                 // the scribe this stream belongs to
  HandshakeObserver* watch_ = nullptr;
  bool writePaused_ = false;
  bool ended_ = false;
};

class TlsScribe final : public caf::io::scribe {
 public:
  TlsScribe(net::default_multiplexer& mpx, net::native_socket fd,
            std::shared_ptr<const TlsContext> context, SSL* ssl)
      : scribe(net::conn_hdl_from_socket(fd)), stream_(mpx, fd, std::move(context), ssl, this) {}

  void configure_read(caf::io::receive_policy::config config) override;
  void ack_writes(bool enable) override { stream_.ack_writes(enable); }
  std::vector<char>& wr_buf() override { return stream_.wr_buf(); }
  std::vector<char>& rd_buf() override { return stream_.rd_buf(); }
  void graceful_shutdown() override;
  void flush() override { stream_.flush(this); }
  std::string addr() const override;
  uint16_t port() const override;
  void add_to_loop() override { stream_.activate(this); }
  void remove_from_loop() override { stream_.passivate(); }

  bool settled() const { return stream_.settled(); }
  void watchedBy(HandshakeObserver* watch) { stream_.watchedBy(watch); }
  // Ends the connection as the peer closing it would: the network layer
  // sees the end on its next read and closes it its own way.
  void abort();

 private:
  bool launched_ = false;
  TlsStream stream_;
};

}  // namespace wirelatch
