/*
 * Runs OpenSSL directly over a non-blocking socket, one try at a time. attempt makes one OpenSSL
 * call, which comes back through the BIO callbacks to receive or send on sock_. A callback that
 * finds the socket not ready sets a retry flag, which attempt turns into the reactor queue to wait
 * in; a hard failure is left in sysError_ for attempt to report.
 */
#include "net/tls_stream.h"

#include <cerrno>
#include <new>

namespace net::detail {

TlsStream::TlsStream(Socket&& s, boost::asio::ssl::context& ctx) : sock_(std::move(s)) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ ? BIO_new(Method()) : nullptr;
  if (!bio) {
    // A constructor that throws gets no destructor call, so the SSL is released here; SSL_free
    // accepts null, which covers a failed SSL_new.
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the SSL owns the BIO
  // Records are read whole and as many as have come, in one read of the socket, rather than a
  // header and then its body.
  SSL_set_read_ahead(ssl_, 1);
  // With partial writes a call may succeed after one record: a 40000-byte write can report 16384,
  // and the caller sends the rest.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::TlsStream(TlsStream&& o) noexcept
    : sock_(std::move(o.sock_)), ssl_(std::exchange(o.ssl_, nullptr)), sysError_(o.sysError_) {
  // The BIO holds a raw pointer to its stream, which would dangle after the move. Read and write
  // share one BIO, so one update serves both.
  if (ssl_) BIO_set_data(SSL_get_rbio(ssl_), this);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

TlsStream::Try TlsStream::attempt(Kind kind, void* data, size_t size, size_t& bytes,
                                  boost::system::error_code& ec) {
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // would be taken for this call's failure.
  ERR_clear_error();
  sysError_ = {};
  int r = 0;
  size_t n = 0;
  switch (kind) {
    case Kind::Handshake: r = SSL_do_handshake(ssl_); break;
    case Kind::Read: r = SSL_read_ex(ssl_, data, size, &n); break;
    case Kind::Write: r = SSL_write_ex(ssl_, data, size, &n); break;
    case Kind::Shutdown:
      r = SSL_shutdown(ssl_);
      if (r == 0) r = 1;  // ours is sent; the peer's is not awaited
      break;
  }
  if (r == 1) {
    bytes = n;
    return {true, 0};
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return {false, asio_internal::kReadQueue};
  if (e == SSL_ERROR_WANT_WRITE) return {false, asio_internal::kWriteQueue};
  if (e == SSL_ERROR_ZERO_RETURN) {
    ec = boost::asio::error::eof;
  } else if (e == SSL_ERROR_SYSCALL) {
    // The socket failed, or ended without a close_notify.
    ec = sysError_ ? sysError_ : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
  } else {
    unsigned long code = ERR_get_error();
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ec = boost::asio::ssl::error::stream_truncated;
    } else if (code != 0) {
      ec = boost::system::error_code(int(code), boost::asio::error::get_ssl_category());
    } else {
      ec = sysError_ ? sysError_ : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
    }
  }
  ERR_clear_error();
  return {true, 0};
}

int TlsStream::bioRead(BIO* b, char* out, size_t len, size_t* readBytes) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  iovec iov{out, len};
  size_t n = 0;
  boost::system::error_code ec;
  if (s->sock_.PerformRead(&iov, 1, n, ec) == asio_internal::kNotDone) {
    BIO_set_retry_read(b);
    return 0;
  }
  if (ec == boost::asio::error::eof) {
    *readBytes = 0;
    // With no retry flag and no sysError_, attempt reports this as stream_truncated.
    return 0;  // the end of the stream
  }
  if (ec) {
    s->sysError_ = ec;
    return 0;
  }
  *readBytes = n;
  return 1;
}

int TlsStream::bioWrite(BIO* b, const char* in, size_t len, size_t* written) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(s->sock_.native_handle(), in, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      s->sysError_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    return 0;
  }
  *written = size_t(n);
  return 1;
}

// OpenSSL flushes during a handshake and takes 0 as failure, so flush must return 1.
long TlsStream::bioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* TlsStream::Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillet socket");
    if (!bm) throw std::bad_alloc();
    BIO_meth_set_read_ex(bm, &bioRead);
    BIO_meth_set_write_ex(bm, &bioWrite);
    BIO_meth_set_ctrl(bm, &bioCtrl);
    return bm;
  }();
  return m;
}

}  // namespace net::detail
