// What a TLS session of the listener reads from and writes to its socket.
//
// The records go through the socket with send and recv: a peer that has gone
// must not end the host with SIGPIPE, and OpenSSL's own socket layer writes
// without MSG_NOSIGNAL.
//
// Until the handshake is over, OpenSSL is handed only whole records, each
// once all of it is in the kernel's receive queue: a peer that sends part of
// one (or part of its first message) keeps it in the kernel, and the session
// holds no record buffer meanwhile. The socket's receive low-water mark is
// what the next record needs, so the network loop is woken only once it is
// there (or the peer has gone), never for each fragment. A record header no
// TLS peer would send ends the handshake at once.
#pragma once

#include <openssl/ssl.h>

namespace wirelatch {

// What the gate makes of the next record. `overflow`: the record is longer
// than a record may be.
enum class Gate { open, wait, end, refuse, overflow };

// The BIO method of one TLS context's sessions: each BIO it makes carries
// the gate of its connection.
class SocketMethod {
 public:
  SocketMethod();
  ~SocketMethod();
  SocketMethod(SocketMethod&& other) noexcept : method_(other.method_) { other.method_ = nullptr; }
  SocketMethod(const SocketMethod&) = delete;
  SocketMethod& operator=(const SocketMethod&) = delete;

  // Whether OpenSSL made the method.
  bool made() const { return method_ != nullptr; }
  // A BIO over the accepted socket `fd`, its gate shut, or null.
  BIO* wrap(int fd) const;

 private:
  BIO_METHOD* method_;
};

// Admits the next record of the session `ssl` (whose BIO a SocketMethod
// made) once all of it is in the kernel.
Gate admitRecord(SSL* ssl);

// From the end of the handshake on, records pass as they come.
void openGate(SSL* ssl);

}  // namespace wirelatch
