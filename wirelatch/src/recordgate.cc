#include "recordgate.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>

namespace wirelatch {

namespace {

// A record is at most 2^14 bytes of plaintext, and 2048 more once protected;
// the first one holds the whole ClientHello, in plaintext.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kHandshakeHeader = 4;
constexpr std::size_t kMaxRecordBody = 16384 + 2048;
constexpr std::size_t kMaxFirstRecordBody = 16384;
// A fatal record_overflow alert in a TLS 1.2 record, as OpenSSL sends it
// before a version is agreed.
constexpr unsigned char kRecordOverflowAlert[] = {21, 3, 3, 0, 2, 2, 22};

// Whether the peer has shut its side: what the kernel holds of it is all
// there will be.
bool peerFinished(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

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

}  // namespace

// The gate of one connection: what its session's BIO knows of it.
class RecordGate {
 public:
  static RecordGate& of(BIO* b) { return *static_cast<RecordGate*>(BIO_get_data(b)); }

  void attach(int fd) { fd_ = fd; }

  // Admits the next record once all of it is in the kernel.
  Gate admit() {
    unsigned char head[kRecordHeader + kHandshakeHeader];
    const std::size_t need = kRecordHeader + (first_ ? kHandshakeHeader : 0);
    ssize_t n = ::recv(fd_, head, need, MSG_PEEK);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Gate::wait : Gate::refuse;
    if (n == 0) return Gate::end;
    std::size_t body = 0;
    Gate g = checkHeader(head, static_cast<std::size_t>(n), first_, body);
    if (g == Gate::overflow) {
      if (!first_) {
        // OpenSSL reads the header alone, finds the record too long and says
        // so in an alert of its own, protected as the handshake has got to.
        admitted_ = kRecordHeader;
        setLowat(1);
        return Gate::open;
      }
      // Nothing is agreed yet, so the alert goes out as it is: what the peer
      // sent of the record is dropped first, so that closing the connection
      // with it unread does not reset the connection before the alert is read.
      int queued = 0;
      if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0)
        (void)!::recv(fd_, nullptr, static_cast<std::size_t>(queued), MSG_TRUNC | MSG_DONTWAIT);
      (void)!::send(fd_, kRecordOverflowAlert, sizeof kRecordOverflowAlert,
                    MSG_NOSIGNAL | MSG_DONTWAIT);
      return Gate::refuse;
    }
    if (g == Gate::refuse) return g;
    std::size_t whole = g == Gate::open ? kRecordHeader + body : need;
    int queued = 0;
    if (g == Gate::open && ::ioctl(fd_, FIONREAD, &queued) == 0 &&
        static_cast<std::size_t>(queued) >= whole) {
      admitted_ = whole;
      first_ = false;
      setLowat(1);
      return Gate::open;
    }
    if (peerFinished(fd_)) return Gate::end;
    setLowat(whole);
    return Gate::wait;
  }

  void open() {
    handshaking_ = false;
    setLowat(1);
  }

  int read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    std::size_t room = static_cast<std::size_t>(len);
    if (handshaking_) {
      if (admitted_ == 0) {
        switch (admit()) {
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
      room = std::min(room, admitted_);
    }
    for (;;) {
      ssize_t n = ::recv(fd_, data, room, 0);
      if (n > 0 && handshaking_) admitted_ -= static_cast<std::size_t>(n);
      if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
      return -1;
    }
  }

  int write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    for (;;) {
      ssize_t n = ::send(fd_, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
      return -1;
    }
  }

 private:
  void setLowat(std::size_t bytes) {
    int want = static_cast<int>(bytes);
    if (want == lowat_) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) lowat_ = want;
  }

  int fd_ = -1;
  bool handshaking_ = true;
  bool first_ = true;          // the next record is the peer's first
  std::size_t admitted_ = 0;   // bytes of a whole record OpenSSL may still read
  int lowat_ = 1;              // the socket's receive low-water mark
};

namespace {

int gateCreate(BIO* b) {
  auto* g = new (std::nothrow) RecordGate;
  if (g == nullptr) return 0;
  BIO_set_data(b, g);
  return 1;
}

int gateDestroy(BIO* b) {
  delete static_cast<RecordGate*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

int gateRead(BIO* b, char* data, int len) { return RecordGate::of(b).read(b, data, len); }

int gateWrite(BIO* b, const char* data, int len) { return RecordGate::of(b).write(b, data, len); }

long gateCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

}  // namespace

SocketMethod::SocketMethod()
    : method_(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wirelatch socket")) {
  if (method_ == nullptr) return;
  BIO_meth_set_write(method_, gateWrite);
  BIO_meth_set_read(method_, gateRead);
  BIO_meth_set_ctrl(method_, gateCtrl);
  BIO_meth_set_create(method_, gateCreate);
  BIO_meth_set_destroy(method_, gateDestroy);
}

SocketMethod::~SocketMethod() { BIO_meth_free(method_); }

BIO* SocketMethod::wrap(int fd) const {
  BIO* bio = BIO_new(method_);
  if (bio == nullptr) return nullptr;
  RecordGate::of(bio).attach(fd);
  BIO_set_init(bio, 1);
  return bio;
}

Gate admitRecord(SSL* ssl) { return RecordGate::of(SSL_get_rbio(ssl)).admit(); }

void openGate(SSL* ssl) { RecordGate::of(SSL_get_rbio(ssl)).open(); }

}  // namespace wirelatch
