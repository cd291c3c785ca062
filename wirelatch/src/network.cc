#include "network.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <caf/atom.hpp>
#include <caf/detail/socket_guard.hpp>
#include <caf/io/basp_broker.hpp>
#include <caf/io/middleman.hpp>
#include <caf/io/network/default_multiplexer.hpp>
#include <caf/io/network/doorman_impl.hpp>
#include <caf/io/network/stream.hpp>
#include <caf/io/scribe.hpp>
#include <caf/scoped_actor.hpp>
#include <caf/send.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace wirelatch {

namespace net = caf::io::network;
using net::operation;
using net::rw_state;
using Clock = std::chrono::steady_clock;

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

// What the session's BIO knows of its connection. The records go through
// the socket with send and recv: a peer that has gone must not end the host
// with SIGPIPE, and OpenSSL's own socket layer writes without MSG_NOSIGNAL.
//
// Until the handshake is over, OpenSSL is handed only whole records, each
// once all of it is in the kernel's receive queue: a peer that sends part of
// one (or part of its first message) keeps it in the kernel, and the session
// holds no record buffer meanwhile. The socket's receive low-water mark is
// what the next record needs, so the network loop is woken only once it is
// there (or the peer has gone), never for each fragment. A record header no
// TLS peer would send ends the handshake at once.
struct Connection {
  int fd = -1;
  bool handshaking = true;
  bool first = true;       // the next record is the peer's first
  std::size_t admitted = 0;  // bytes of a whole record OpenSSL may still read
  int lowat = 1;           // the socket's receive low-water mark
};

// A record is at most 2^14 bytes of plaintext, and 2048 more once protected;
// the first one holds the whole ClientHello, in plaintext.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kHandshakeHeader = 4;
constexpr std::size_t kMaxRecordBody = 16384 + 2048;
constexpr std::size_t kMaxFirstRecordBody = 16384;
// A fatal record_overflow alert in a TLS 1.2 record, as OpenSSL sends it
// before a version is agreed.
constexpr unsigned char kRecordOverflowAlert[] = {21, 3, 3, 0, 2, 2, 22};

Connection& connectionOf(BIO* b) { return *static_cast<Connection*>(BIO_get_data(b)); }

int connectionCreate(BIO* b) {
  auto* c = new (std::nothrow) Connection;
  if (c == nullptr) return 0;
  BIO_set_data(b, c);
  return 1;
}

int connectionDestroy(BIO* b) {
  delete static_cast<Connection*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

int socketWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(connectionOf(b).fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

void setLowat(Connection& c, std::size_t bytes) {
  int want = static_cast<int>(bytes);
  if (want == c.lowat) return;
  if (::setsockopt(c.fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) c.lowat = want;
}

// Whether the peer has shut its side: what the kernel holds of it is all
// there will be.
bool peerFinished(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// `overflow`: the record is longer than a record may be.
enum class Gate { open, wait, end, refuse, overflow };

// Whether what the kernel holds of the next record is a plausible start of
// a record (the first one: of a ClientHello that it holds whole), given its
// first `n` bytes; `body` is its length once the header is in.
Gate checkHeader(const unsigned char* h, std::size_t n, bool first, std::size_t& body) {
  const std::size_t need = kRecordHeader + (first ? kHandshakeHeader : 0);
  // change_cipher_spec, alert, handshake, application_data; TLS 1.x
  if (n >= 1 && (first ? h[0] != 22 : (h[0] < 20 || h[0] > 23))) return Gate::refuse;
  if (n >= 2 && h[1] != 3) return Gate::refuse;
  if (n >= kRecordHeader) {
    body = (std::size_t{h[3]} << 8) | h[4];
    if (first && body == 0) return Gate::refuse;
    if (body > (first ? kMaxFirstRecordBody : kMaxRecordBody)) return Gate::overflow;
  }
  if (first && n >= 6 && h[5] != 1) return Gate::refuse;  // client_hello
  if (first && n >= need) {
    const std::size_t message = (std::size_t{h[6]} << 16) | (std::size_t{h[7]} << 8) | h[8];
    if (message + kHandshakeHeader > body) return Gate::refuse;
  }
  return n >= need ? Gate::open : Gate::wait;
}

// Admits the next record once all of it is in the kernel.
Gate admitRecord(Connection& c) {
  unsigned char head[kRecordHeader + kHandshakeHeader];
  const std::size_t need = kRecordHeader + (c.first ? kHandshakeHeader : 0);
  ssize_t n = ::recv(c.fd, head, need, MSG_PEEK);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Gate::wait : Gate::refuse;
  if (n == 0) return Gate::end;
  std::size_t body = 0;
  Gate g = checkHeader(head, static_cast<std::size_t>(n), c.first, body);
  if (g == Gate::overflow) {
    if (!c.first) {
      // OpenSSL reads the header alone, finds the record too long and says
      // so in an alert of its own, protected as the handshake has got to.
      c.admitted = kRecordHeader;
      setLowat(c, 1);
      return Gate::open;
    }
    // Nothing is agreed yet, so the alert goes out as it is: what the peer
    // sent of the record is dropped first, so that closing the connection
    // with it unread does not reset the connection before the alert is read.
    int queued = 0;
    if (::ioctl(c.fd, FIONREAD, &queued) == 0 && queued > 0)
      (void)!::recv(c.fd, nullptr, static_cast<std::size_t>(queued), MSG_TRUNC | MSG_DONTWAIT);
    (void)!::send(c.fd, kRecordOverflowAlert, sizeof kRecordOverflowAlert,
                  MSG_NOSIGNAL | MSG_DONTWAIT);
    return Gate::refuse;
  }
  if (g == Gate::refuse) return g;
  std::size_t whole = g == Gate::open ? kRecordHeader + body : need;
  int queued = 0;
  if (g == Gate::open && ::ioctl(c.fd, FIONREAD, &queued) == 0 &&
      static_cast<std::size_t>(queued) >= whole) {
    c.admitted = whole;
    c.first = false;
    setLowat(c, 1);
    return Gate::open;
  }
  if (peerFinished(c.fd)) return Gate::end;
  setLowat(c, whole);
  return Gate::wait;
}

int socketRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  Connection& c = connectionOf(b);
  std::size_t room = static_cast<std::size_t>(len);
  if (c.handshaking) {
    if (c.admitted == 0) {
      switch (admitRecord(c)) {
        case Gate::open:
          break;
        case Gate::wait:
          BIO_set_retry_read(b);
          return -1;
        case Gate::end:
          return 0;
        case Gate::refuse:
        case Gate::overflow:
          return -1;
      }
    }
    room = std::min(room, c.admitted);
  }
  for (;;) {
    ssize_t n = ::recv(c.fd, data, room, 0);
    if (n > 0 && c.handshaking) c.admitted -= static_cast<std::size_t>(n);
    if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// From the end of the handshake on, records pass as they come.
void endGate(SSL* ssl) {
  Connection& c = connectionOf(SSL_get_rbio(ssl));
  c.handshaking = false;
  setLowat(c, 1);
}

long socketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

}  // namespace

class TlsContext {
 public:
  TlsContext(SSL_CTX* ctx, BIO_METHOD* socket) : ctx_(ctx), socket_(socket) {}
  ~TlsContext() {
    SSL_CTX_free(ctx_);
    BIO_meth_free(socket_);
  }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server session over the accepted socket `fd`, or null.
  SSL* accept(int fd) const {
    SSL* ssl = SSL_new(ctx_);
    BIO* bio = ssl != nullptr ? BIO_new(socket_) : nullptr;
    if (bio == nullptr) {
      SSL_free(ssl);
      ERR_clear_error();
      return nullptr;
    }
    connectionOf(bio).fd = fd;
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    return ssl;
  }

 private:
  SSL_CTX* ctx_;
  BIO_METHOD* socket_;
};

std::shared_ptr<TlsContext> makeTlsContext(const TlsFiles& f, std::string& error) {
  ERR_clear_error();
  BIO_METHOD* socket = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wirelatch socket");
  SSL_CTX* ctx = socket != nullptr ? SSL_CTX_new(TLS_server_method()) : nullptr;
  if (ctx == nullptr) {
    BIO_meth_free(socket);
    error = "cannot set up OpenSSL: " + opensslReason();
    return nullptr;
  }
  BIO_meth_set_write(socket, socketWrite);
  BIO_meth_set_read(socket, socketRead);
  BIO_meth_set_ctrl(socket, socketCtrl);
  BIO_meth_set_create(socket, connectionCreate);
  BIO_meth_set_destroy(socket, connectionDestroy);
  auto context = std::make_shared<TlsContext>(ctx, socket);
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

namespace {

class HandshakeWatch;

// One accepted connection as the network layer reads and writes it.
class TlsStream final : public net::stream {
 public:
  TlsStream(net::default_multiplexer& mpx, net::native_socket fd,
            std::shared_ptr<const TlsContext> context, SSL* ssl, net::stream_manager* owner)
      : stream(mpx, fd), policy_{ssl}, context_(std::move(context)), owner_(owner) {}
  ~TlsStream() override { SSL_free(policy_.ssl); }

  void handle_event(operation op) override {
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

  // Whether the handshake is over, either way.
  bool settled() const { return policy_.state != Handshake::pending; }

  // The watch that holds this connection while its handshake goes on, or
  // null once it has let go.
  void watchedBy(HandshakeWatch* watch) { watch_ = watch; }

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

    Handshake step() {
      if (state != Handshake::pending) return state;
      if (!started) {
        switch (admitRecord(connectionOf(SSL_get_rbio(ssl)))) {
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
        endGate(ssl);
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

    // Both directions: `n` bytes from SSL_read or SSL_write.
    rw_state outcome(int n, std::size_t& result) {
      if (n > 0) {
        result = static_cast<std::size_t>(n);
        return rw_state::success;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return rw_state::success;
      ERR_clear_error();
      return rw_state::failure;
    }

    rw_state read_some(std::size_t& result, net::native_socket, void* buf, std::size_t len) {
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

    rw_state write_some(std::size_t& result, net::native_socket, const void* buf,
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

    bool must_read_more(net::native_socket, std::size_t threshold) {
      return static_cast<std::size_t>(SSL_pending(ssl)) >= threshold;
    }
  };

  // A failed handshake ends at once: the peer sees the connection end after
  // whatever alert OpenSSL sent, the network layer closes it on its failed
  // read, and the watch lets go of it on the loop's next turn, so that its
  // descriptor and session go back now rather than when its time is up.
  void endFailed();

  Policy policy_;
  std::shared_ptr<const TlsContext> context_;  // holds the BIO method the session uses
  net::stream_manager* owner_;                 // the scribe this stream belongs to
  HandshakeWatch* watch_ = nullptr;
  bool writePaused_ = false;
  bool ended_ = false;
};

class TlsScribe final : public caf::io::scribe {
 public:
  TlsScribe(net::default_multiplexer& mpx, net::native_socket fd,
            std::shared_ptr<const TlsContext> context, SSL* ssl)
      : scribe(net::conn_hdl_from_socket(fd)), stream_(mpx, fd, std::move(context), ssl, this) {}

  void configure_read(caf::io::receive_policy::config config) override {
    stream_.configure_read(config);
    if (!launched_) {
      launched_ = true;
      stream_.start(this);
      stream_.force_empty_write(this);
    }
  }
  void ack_writes(bool enable) override { stream_.ack_writes(enable); }
  std::vector<char>& wr_buf() override { return stream_.wr_buf(); }
  std::vector<char>& rd_buf() override { return stream_.rd_buf(); }
  void graceful_shutdown() override {
    stream_.graceful_shutdown();
    detach(&stream_.backend(), false);
  }
  void flush() override { stream_.flush(this); }
  std::string addr() const override {
    auto x = net::remote_addr_of_fd(stream_.fd());
    return x ? *x : std::string();
  }
  uint16_t port() const override {
    auto x = net::remote_port_of_fd(stream_.fd());
    return x ? *x : 0;
  }
  void add_to_loop() override { stream_.activate(this); }
  void remove_from_loop() override { stream_.passivate(); }

  bool settled() const { return stream_.settled(); }
  void watchedBy(HandshakeWatch* watch) { stream_.watchedBy(watch); }
  // Ends the connection as the peer closing it would: the network layer
  // sees the end on its next read and closes it its own way.
  void abort() { ::shutdown(stream_.fd(), SHUT_RDWR); }

 private:
  bool launched_ = false;
  TlsStream stream_;
};

// The connections whose handshake is not over, with the time each is due;
// a timer on the network loop closes those overdue. Only the network thread
// touches it.
class HandshakeWatch final : public net::event_handler {
 public:
  HandshakeWatch(net::default_multiplexer& mpx, net::acceptor_manager* owner)
      : event_handler(mpx, ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
        owner_(owner) {}

  void add(caf::intrusive_ptr<TlsScribe> scribe, Clock::time_point due) {
    if (fd() == net::invalid_native_socket) return;
    settle(Clock::time_point::min());
    scribe->watchedBy(this);
    pending_.push_back({due, std::move(scribe)});
    if (!registered_) {
      registered_ = true;
      // The loop knows this watch by its address; the doorman it belongs
      // to stays while it is on the loop.
      keepOwner_.reset(owner_);
      backend().add(operation::read, fd(), this);
    }
    arm();
  }

  // Aborts every handshake still going on and leaves the loop.
  void closeAll() {
    for (auto& p : pending_) {
      p.scribe->watchedBy(nullptr);
      if (!p.scribe->settled()) p.scribe->abort();
    }
    pending_.clear();
    leave();
  }

  // Has the timer go off on the loop's next turn, when a handshake has
  // ended before its time.
  void wake() {
    if (!registered_) return;
    itimerspec soon{};
    soon.it_value.tv_nsec = 1;
    ::timerfd_settime(fd(), 0, &soon, nullptr);
  }

  void handle_event(operation op) override {
    if (op != operation::read) return;
    uint64_t expirations = 0;
    (void)!::read(fd(), &expirations, sizeof expirations);
    settle(Clock::now());
    if (pending_.empty())
      leave();
    else
      arm();
  }

  void removed_from_loop(operation op) override {
    if (op == operation::read) {
      // May end the doorman, and this watch with it: nothing follows.
      keepOwner_.reset();
    }
  }

  void graceful_shutdown() override {}

 private:
  struct Pending {
    Clock::time_point due;
    caf::intrusive_ptr<TlsScribe> scribe;
  };

  // Forgets connections whose handshake is over, and aborts those due by `now`.
  void settle(Clock::time_point now) {
    auto over = std::remove_if(pending_.begin(), pending_.end(), [&](Pending& p) {
      if (!p.scribe->settled() && p.due > now) return false;
      p.scribe->watchedBy(nullptr);
      if (!p.scribe->settled()) p.scribe->abort();
      return true;
    });
    pending_.erase(over, pending_.end());
  }

  void arm() {
    auto first = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Pending& a, const Pending& b) { return a.due < b.due; });
    auto wait = std::max<Clock::duration>(first->due - Clock::now(), std::chrono::milliseconds(1));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    ::timerfd_settime(fd(), 0, &when, nullptr);
  }

  void leave() {
    if (!registered_) return;
    registered_ = false;
    const bool onLoop = eventbf() != 0;
    backend().del(operation::read, fd(), this);
    // Not on the loop yet: the removal cancels the pending addition, and the
    // loop will not say that it has removed this watch.
    if (!onLoop) keepOwner_.reset();
  }

  std::vector<Pending> pending_;
  net::acceptor_manager* owner_;
  caf::intrusive_ptr<net::acceptor_manager> keepOwner_;
  bool registered_ = false;
};

void TlsStream::endFailed() {
  ::shutdown(fd(), SHUT_RDWR);
  if (watch_ != nullptr) watch_->wake();
}

class TlsDoorman final : public net::doorman_impl {
 public:
  TlsDoorman(net::default_multiplexer& mpx, net::native_socket fd,
             std::shared_ptr<const TlsContext> context, HandshakeLimit limit)
      : doorman_impl(mpx, fd), context_(std::move(context)), limit_(std::move(limit)),
        watch_(mpx, this) {}

  bool new_connection() override {
    if (detached()) return false;
    auto& mpx = acceptor_.backend();
    net::native_socket fd = acceptor_.accepted_socket();
    caf::detail::socket_guard guard{fd};
    net::nonblocking(fd, true);
    SSL* ssl = context_->accept(fd);
    if (ssl == nullptr) return false;
    auto scribe = caf::make_counted<TlsScribe>(mpx, fd, context_, ssl);
    guard.release();
    watch_.add(scribe, Clock::now() + std::chrono::milliseconds(limit_->load()));
    auto hdl = scribe->hdl();
    parent()->add_scribe(std::move(scribe));
    return doorman::new_connection(&mpx, hdl);
  }

  void graceful_shutdown() override {
    watch_.closeAll();
    doorman_impl::graceful_shutdown();
  }

 private:
  std::shared_ptr<const TlsContext> context_;
  HandshakeLimit limit_;
  HandshakeWatch watch_;
};

caf::actor networkBroker(caf::actor_system& system) {
  return system.middleman().named_broker<caf::io::basp_broker>(caf::atom("BASP"));
}

}  // namespace

caf::expected<uint16_t> listenTls(caf::actor_system& system, const caf::actor& core,
                                  std::shared_ptr<TlsContext> context, uint16_t port,
                                  const char* address, HandshakeLimit limit) {
  auto fd = net::new_tcp_acceptor_impl(port, address, true);
  if (!fd) return std::move(fd.error());
  caf::detail::socket_guard guard{*fd};
  auto& mpx = static_cast<net::default_multiplexer&>(system.middleman().backend());
  caf::io::doorman_ptr doorman =
      caf::make_counted<TlsDoorman>(mpx, *fd, std::move(context), std::move(limit));
  guard.release();
  uint16_t bound = doorman->port();
  // What publishing the core through the peer library amounts to, with this
  // doorman in place of the library's own.
  caf::anon_send(networkBroker(system), caf::publish_atom_v, std::move(doorman), bound,
                 caf::actor_cast<caf::strong_actor_ptr>(core), std::set<std::string>{});
  return bound;
}

bool settleNetwork(caf::actor_system& system, std::chrono::milliseconds limit) {
  caf::scoped_actor self{system, true};
  // Answered once the broker has handled what came before, the listener
  // among it.
  bool answered = false;
  self->request(networkBroker(system), limit, caf::get_atom_v, system.node())
      .receive([&](caf::node_id&, std::string&, uint16_t) { answered = true; },
               [](caf::error&) {});
  // What the broker has handled reaches the loop at the end of the loop's
  // turn; a function posted from the loop runs in a later one.
  auto done = std::make_shared<std::promise<void>>();
  auto settled = done->get_future();
  auto& loop = system.middleman().backend();
  loop.post([&loop, done] { loop.post([done] { done->set_value(); }); });
  return settled.wait_for(limit) == std::future_status::ready && answered;
}

namespace {

// The network broker, when it still runs; only on the network thread.
caf::io::basp_broker* runningBroker(const caf::actor& broker) {
  auto* b = dynamic_cast<caf::io::basp_broker*>(caf::actor_cast<caf::abstract_actor*>(broker));
  return b != nullptr && !b->getf(caf::abstract_actor::is_terminated_flag) ? b : nullptr;
}

// Descriptors of the peer connections' sockets, of our own: they stay valid
// (and name the same sockets) after the network layer has let go of its own.
struct PeerSockets {
  std::mutex mutex;
  std::vector<int> fds;
  ~PeerSockets() {
    for (int fd : fds) ::close(fd);
  }
};

// Whether the network layer has sent its end on `fd`, so that what is left
// is the kernel's to deliver.
bool endSent(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT;
}

}  // namespace

bool closeNetwork(caf::actor_system& system, std::chrono::milliseconds limit) {
  auto broker = networkBroker(system);
  auto sockets = std::make_shared<PeerSockets>();
  {
    auto taken = std::make_shared<std::promise<void>>();
    auto done = taken->get_future();
    system.middleman().backend().post([broker, sockets, taken] {
      if (auto* b = runningBroker(broker)) {
        std::lock_guard<std::mutex> lock(sockets->mutex);
        for (const auto& hdl : b->connections()) {
          int fd = ::fcntl(static_cast<int>(hdl.id()), F_DUPFD_CLOEXEC, 0);
          if (fd >= 0) sockets->fds.push_back(fd);
        }
      }
      taken->set_value();
    });
    done.wait_for(limit);
  }
  caf::scoped_actor self{system, true};
  self->monitor(broker);
  // The network broker closes its listeners first, at once, then every
  // connection once what is queued for it has gone out; the teardown would
  // do the same, but only once every actor of the endpoint has ended, which
  // a peer can put off.
  self->send_exit(broker, caf::exit_reason::user_shutdown);
  bool down = false;
  self->receive([&](const caf::down_msg&) { down = true; }, caf::after(limit) >> [] {});
  // A peer that takes nothing would keep its connection, and with it the
  // network thread and the teardown, waiting for ever.
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(sockets->mutex);
    fds = sockets->fds;
  }
  const auto until = Clock::now() + kCloseGrace;
  auto unfinished = [&] { return std::any_of(fds.begin(), fds.end(), [](int fd) { return !endSent(fd); }); };
  while (unfinished() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int fd : fds)
    if (!endSent(fd)) ::shutdown(fd, SHUT_RDWR);
  return down;
}

void disconnectPeer(caf::actor_system& system, const caf::node_id& node,
                    std::function<void(const std::string& address)> closed) {
  auto broker = networkBroker(system);
  system.middleman().backend().post([broker, node, closed = std::move(closed)] {
    auto* b = runningBroker(broker);
    if (b == nullptr) return;
    auto hdl = b->instance.tbl().lookup_direct(node);
    if (!hdl) return;
    const int fd = static_cast<int>(hdl->id());
    auto host = net::remote_addr_of_fd(fd);
    auto port = net::remote_port_of_fd(fd);
    // The network layer sees the end on its next read and closes the
    // connection its own way, dropping what it still had to send.
    ::shutdown(fd, SHUT_RDWR);
    closed(host && port ? *host + ":" + std::to_string(*port) : std::string("unknown address"));
  });
}

}  // namespace wirelatch
