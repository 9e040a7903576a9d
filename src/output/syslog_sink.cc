#include "output/syslog_sink.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fd.h"
#include "base/gofmt.h"
#include "net/ip.h"
#include "output/peers.h"
#include "output/relp.h"
#include "output/tls_trust.h"

namespace output {
namespace {

using Clock = std::chrono::steady_clock;

// A poll never waits longer than this, so that an abort is seen promptly.
constexpr auto kAbortCheck = std::chrono::milliseconds(100);

// The largest UDP payload of one datagram, without fragmentation tricks.
constexpr size_t kMaxUDPv4 = 65507;
constexpr size_t kMaxUDPv6 = 65527;

// RELP: at most this many messages wait for their acknowledgement; past it
// the sender reads acknowledgements before writing more, so that neither
// side can fill the other's buffers and stall.
constexpr size_t kRELPWindow = 1024;

// RELP: how long responses may gather once the first of a run has arrived.
// A receiver that writes each response as soon as it has taken the message,
// with Nagle's rule on its socket (rsyslog's imrelp does), holds the next
// one until the last is acknowledged: reading, and so acknowledging, every
// response at once makes it send one segment per message, which costs its
// single input thread nearly as much as the message itself (and wakes this
// thread as often). Waiting a moment before reading lets the responses in
// between gather into one segment; the receiver goes on with the messages
// it holds meanwhile, and the last response of a batch is read at most
// this much later.
constexpr auto kResponseGather = std::chrono::microseconds(200);

std::string endpointText(const SyslogOptions& o) {
  if (o.Host.find(':') != std::string::npos) return "[" + o.Host + "]:" + o.Port;
  return o.Host + ":" + o.Port;
}

std::string sslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void appendDecimal(std::string& out, uint64_t v) {
  char num[24];
  const auto [end, ec] = std::to_chars(num, num + sizeof num, v);
  (void)ec;
  out.append(num, end);
}

}  // namespace

std::optional<SyslogTransport> ParseSyslogTransport(std::string_view s) {
  if (s == "tcp") return SyslogTransport::kTCP;
  if (s == "tls") return SyslogTransport::kTLS;
  if (s == "relp") return SyslogTransport::kRELP;
  if (s == "udp") return SyslogTransport::kUDP;
  return std::nullopt;
}

std::string_view SyslogTransportName(SyslogTransport t) {
  switch (t) {
    case SyslogTransport::kTCP: return "tcp";
    case SyslogTransport::kTLS: return "tls";
    case SyslogTransport::kRELP: return "relp";
    case SyslogTransport::kUDP: return "udp";
  }
  return "tcp";
}

// One connection to the receiver: a non-blocking socket, TLS on top of it
// when asked, every wait bounded by the delivery's deadline and the abort
// flag. A failure leaves the connection for the caller to drop.
class SyslogSink::Conn {
 public:
  struct Failure {
    FailureCause cause;
    base::Error err;
  };
  using Status = tl::expected<void, Failure>;

  Conn(const SyslogOptions& o, SSL_CTX* ctx, const std::atomic<bool>& aborted,
       ConnectedPeers* peers)
      : opts_(o), ctx_(ctx), aborted_(aborted), peers_(peers) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool datagram() const { return opts_.Transport == SyslogTransport::kUDP; }
  bool relp() const { return opts_.Transport == SyslogTransport::kRELP; }
  size_t maxDatagram() const { return family_ == AF_INET6 ? kMaxUDPv6 : kMaxUDPv4; }

  Status open(Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = datagram() ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(opts_.Host.c_str(), opts_.Port.c_str(), &hints, &res);
    if (rc != 0) {
      const int err = rc == EAI_SYSTEM ? errno : 0;
      return fail(FailureCause::kNetwork,
                  base::Error("resolve " + opts_.Host + ": " + gai_strerror(rc), err));
    }
    Failure last{FailureCause::kNetwork, base::Error("no address")};
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      auto st = connectTo(a, deadline);
      if (st) {
        family_ = a->ai_family;
        freeaddrinfo(res);
        return finishOpen(deadline);
      }
      last = st.error();
      fd_.reset();
    }
    freeaddrinfo(res);
    return tl::unexpected(last);
  }

  // Whether the receiver has closed or reset the connection since the last
  // batch: writing to it would otherwise look successful once more and lose
  // that batch in the kernel's buffer.
  bool peerGone() {
    if (datagram()) return false;
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, 0);
    if (n <= 0) return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return true;
    if (relp()) return false;  // stray bytes are read as responses later
    char c;
    const ssize_t r = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0;
  }

  Status writeAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      ssize_t n;
      int err = 0;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (r > 0) {
          n = r;
        } else {
          const int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            if (auto st = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
            continue;
          }
          return fail(FailureCause::kNetwork, base::Error("write: " + tlsFailure(e)));
        }
      } else {
        n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        err = errno;
        if (n < 0) {
          if (err == EINTR) continue;
          if (err == EAGAIN) {
            if (auto st = wait(POLLOUT, deadline); !st) return st;
            continue;
          }
          return fail(FailureCause::kNetwork, base::ErrnoError("write", err));
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One datagram; EMSGSIZE is left to the caller, which sizes them first.
  Status sendDatagram(std::string_view msg, Clock::time_point deadline) {
    for (;;) {
      const ssize_t n = ::send(fd_.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
      const int err = errno;
      if (n >= 0) return {};
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (auto st = wait(POLLOUT, deadline); !st) return st;
        continue;
      }
      return fail(FailureCause::kNetwork, base::ErrnoError("send", err));
    }
  }

  // Reads what has arrived, waiting for at least one byte; an error at the
  // receiver's end of stream. `gather`: once something has arrived, let the
  // rest of a stream of small responses gather for a moment first (see
  // kResponseGather).
  Status readSome(std::string& into, Clock::time_point deadline, bool gather = false) {
    char buf[16384];
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, buf, sizeof buf);
        if (r > 0) {
          into.append(buf, static_cast<size_t>(r));
          quickAck();
          return {};
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (auto st = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
          return fail(FailureCause::kNetwork, base::Error("connection closed by the receiver"));
        }
        return fail(FailureCause::kNetwork, base::Error("read: " + tlsFailure(e)));
      }
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      const int err = errno;
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        quickAck();
        return {};
      }
      if (n == 0) return fail(FailureCause::kNetwork, base::Error("connection closed by the receiver"));
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (auto st = wait(POLLIN, deadline); !st) return st;
        if (gather) pause(kResponseGather);
        continue;
      }
      return fail(FailureCause::kNetwork, base::ErrnoError("read", err));
    }
  }

  // --- RELP -------------------------------------------------------------

  // Appends one command frame with the session's next transaction number.
  uint32_t appendFrame(std::string& out, std::string_view command, std::string_view data) {
    const uint32_t txnr = nextTxnr_;
    nextTxnr_ = nextTxnr_ == kRELPMaxTxnr ? 1 : nextTxnr_ + 1;
    AppendRELPFrame(out, txnr, command, data);
    return txnr;
  }

  // Reads one response frame and checks that it answers `txnr` with 200;
  // `data` gets its text. `gather` as for readSome.
  Status readResponse(uint32_t txnr, Clock::time_point deadline, std::string* data = nullptr,
                      bool gather = false) {
    for (;;) {
      RELPFrame f;
      auto used = ParseRELPFrame(std::string_view(in_).substr(inAt_), &f);
      if (!used) return fail(FailureCause::kOther, used.error());
      if (*used > 0) {
        inAt_ += *used;
        if (auto st = CheckRELPResponse(f, txnr); !st) {
          return fail(f.command == "serverclose" ? FailureCause::kNetwork : FailureCause::kOther,
                      st.error());
        }
        if (data != nullptr) data->assign(f.data);
        return {};
      }
      // Only an incomplete frame is left: keep it, drop what was read.
      in_.erase(0, inAt_);
      inAt_ = 0;
      if (auto st = readSome(in_, deadline, gather); !st) return st;
    }
  }

 private:
  Status fail(FailureCause c, base::Error e) { return tl::unexpected(Failure{c, std::move(e)}); }

  // A receiver writes its acknowledgements one small frame at a time, so
  // with Nagle's rule on its side each one after the first waits for our
  // ACK of the one before; a delayed ACK would then hold every response for
  // tens of milliseconds. The kernel drops quick-ACK mode again on its own,
  // so it is asked for after every read.
  void quickAck() {
    const int one = 1;
    (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  std::string tlsFailure(int sslErr) {
    if (sslErr == SSL_ERROR_SYSCALL) {
      const int err = errno;
      std::string t = sslErrorText();
      if (t == "TLS error" && err != 0) return base::ErrnoText(err);
      if (t == "TLS error") return "connection closed by the receiver";
      return t;
    }
    return sslErrorText();
  }

  static void pause(std::chrono::nanoseconds d) {
    timespec ts{0, static_cast<long>(d.count())};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  Status wait(short events, Clock::time_point deadline) {
    for (;;) {
      if (aborted_.load(std::memory_order_relaxed)) {
        return fail(FailureCause::kOther, base::Error("aborted at shutdown"));
      }
      const auto now = Clock::now();
      if (now >= deadline) return fail(FailureCause::kTimeout, base::Error("timed out"));
      const auto left = std::min<Clock::duration>(deadline - now, kAbortCheck);
      const int ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
      pollfd p{fd_.get(), events, 0};
      const int n = ::poll(&p, 1, ms);
      const int err = errno;
      if (n < 0 && err != EINTR) return fail(FailureCause::kNetwork, base::ErrnoError("poll", err));
      if (n > 0) return {};
    }
  }

  Status connectTo(const addrinfo* a, Clock::time_point deadline) {
    fd_.reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       a->ai_protocol));
    const int serr = errno;
    if (!fd_) return fail(FailureCause::kNetwork, base::ErrnoError("socket", serr));
    if (!datagram()) {
      const int one = 1;
      (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    if (peers_ != nullptr) peers_->Note(a->ai_addr);
    const int rc = ::connect(fd_.get(), a->ai_addr, a->ai_addrlen);
    const int err = errno;
    if (rc == 0) return {};
    if (err != EINPROGRESS) return fail(FailureCause::kNetwork, base::ErrnoError("connect", err));
    if (auto st = wait(POLLOUT, deadline); !st) return st;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail(FailureCause::kNetwork, base::ErrnoError("connect", soerr));
    return {};
  }

  Status finishOpen(Clock::time_point deadline) {
    if (opts_.Transport == SyslogTransport::kTLS) {
      if (auto st = handshake(deadline); !st) return st;
    }
    if (relp()) return relpOpen(deadline);
    return {};
  }

  Status handshake(Clock::time_point deadline) {
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return fail(FailureCause::kOther, base::Error("tls: " + sslErrorText()));
    SSL_set_fd(ssl_, fd_.get());
    // The name checked against the certificate and sent for SNI; an address
    // is checked as an address and sent as no name at all.
    const bool isAddress = opts_.Host.find(':') != std::string::npos ||
                           opts_.Host.find_first_not_of("0123456789.") == std::string::npos;
    if (!isAddress) (void)SSL_set_tlsext_host_name(ssl_, opts_.Host.c_str());
    if (SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, opts_.Host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, opts_.Host.c_str(), 0);
      if (ok != 1) return fail(FailureCause::kOther, base::Error("tls: " + sslErrorText()));
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) return opts_.ClientCert.empty() ? Status{} : confirmAccepted(deadline);
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
        continue;
      }
      const long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        return fail(FailureCause::kNetwork,
                    base::Error(std::string("tls handshake: certificate verify failed: ") +
                                X509_verify_cert_error_string(vr)));
      }
      return fail(FailureCause::kNetwork, base::Error("tls handshake: " + tlsFailure(e)));
    }
  }

  // In TLS 1.3 the client's handshake ends before the receiver has checked
  // the client's certificate: a refusal comes as an alert afterwards, and a
  // batch written meanwhile would be lost unseen. So with a certificate the
  // first word from the receiver (its session tickets, or that alert) is
  // awaited for a moment before anything is written.
  Status confirmAccepted(Clock::time_point deadline) {
    const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    for (;;) {
      ERR_clear_error();
      char c;
      const int r = SSL_peek(ssl_, &c, 1);
      if (r > 0) return {};
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ) {
        return fail(FailureCause::kNetwork,
                    base::Error("tls: the receiver refused the client certificate: " +
                                tlsFailure(e)));
      }
      // Quiet: the receiver took the certificate (TLS 1.2 settles it in the
      // handshake, and a receiver may send no tickets).
      if (Clock::now() >= until) return {};
      if (auto st = wait(POLLIN, until); !st) return {};
    }
  }

  Status relpOpen(Clock::time_point deadline) {
    nextTxnr_ = 1;
    in_.clear();
    inAt_ = 0;
    std::string frame;
    const uint32_t txnr =
        appendFrame(frame, "open", "relp_version=0\nrelp_software=tnw-ferrowatch\ncommands=syslog");
    if (auto st = writeAll(frame, deadline); !st) return st;
    std::string offers;
    if (auto st = readResponse(txnr, deadline, &offers); !st) return st;
    // The receiver lists the commands it will take; without syslog it
    // would refuse every message.
    if (offers.find("commands=") != std::string::npos &&
        offers.find("syslog") == std::string::npos) {
      return fail(FailureCause::kOther, base::Error("relp: the receiver does not take syslog"));
    }
    return {};
  }

  const SyslogOptions& opts_;
  SSL_CTX* const ctx_;
  const std::atomic<bool>& aborted_;
  ConnectedPeers* const peers_;
  base::UniqueFd fd_;
  SSL* ssl_ = nullptr;
  int family_ = AF_INET;
  uint32_t nextTxnr_ = 1;
  std::string in_;   // what arrived from the receiver and is not parsed yet,
  size_t inAt_ = 0;  // from here on

};

SyslogSink::SyslogSink(const SyslogOptions& opts)
    : opts_(opts), endpoint_(endpointText(opts)) {
  format_.facility = opts.Facility;
  format_.procID = std::to_string(::getpid());
}

SyslogSink::~SyslogSink() {
  conn_.reset();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string SyslogSink::Describe() const {
  return "syslog " + std::string(SyslogTransportName(opts_.Transport)) + " " + endpoint_;
}

base::Status SyslogSink::Deliver(std::string_view body) {
  lastPermanent_ = false;
  lastDropped_ = 0;
  if (auto st = splitter_.Split(body, elems_); !st) {
    lastPermanent_ = true;
    lastCause_ = FailureCause::kOther;
    return base::Fail(base::Wrap("deliver to " + endpoint_, st.error()));
  }
  return deliverElements();
}

base::Status SyslogSink::DeliverBatch(const Batch& batch) {
  lastPermanent_ = false;
  lastDropped_ = 0;
  elems_.clear();
  for (size_t i = 0; i < batch.size(); i++) elems_.push_back(batch.element(i));
  return deliverElements();
}

base::Status SyslogSink::fail(FailureCause cause, const base::Error& e) {
  conn_.reset();
  lastCause_ = cause;
  return base::Fail(base::Wrap("deliver to " + endpoint_, e));
}

base::Status SyslogSink::deliverElements() {
  if (aborted_.load(std::memory_order_relaxed)) {
    return fail(FailureCause::kOther, base::Error("aborted at shutdown"));
  }
  const auto timeout = opts_.Timeout > std::chrono::nanoseconds::zero()
                           ? opts_.Timeout
                           : std::chrono::nanoseconds(std::chrono::seconds(15));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (conn_ && conn_->peerGone()) conn_.reset();
  if (!conn_) {
    auto c = std::make_unique<Conn>(opts_, ctx_, aborted_, peers_);
    if (auto st = c->open(deadline); !st) return fail(st.error().cause, st.error().err);
    conn_ = std::move(c);
  }
  Conn& c = *conn_;

  if (c.datagram()) {
    for (std::string_view e : elems_) {
      out_.clear();
      AppendSyslogMessage(out_, format_, e);
      // A message cut to fit would no longer carry valid JSON: it is left
      // out whole and counted.
      if (out_.size() > c.maxDatagram()) {
        lastDropped_++;
        continue;
      }
      if (auto st = c.sendDatagram(out_, deadline); !st) {
        return fail(st.error().cause, st.error().err);
      }
    }
    tooLong_.fetch_add(lastDropped_, std::memory_order_relaxed);
    return {};
  }

  if (!c.relp()) {
    // Octet counting: "LEN SP MSG" per message, written in large pieces.
    constexpr size_t kChunk = 256 * 1024;
    out_.clear();
    for (std::string_view e : elems_) {
      msg_.clear();
      AppendSyslogMessage(msg_, format_, e);
      appendDecimal(out_, msg_.size());
      out_ += ' ';
      out_ += msg_;
      if (out_.size() >= kChunk) {
        if (auto st = c.writeAll(out_, deadline); !st) return fail(st.error().cause, st.error().err);
        out_.clear();
      }
    }
    if (auto st = c.writeAll(out_, deadline); !st) return fail(st.error().cause, st.error().err);
    return {};
  }

  // RELP: messages go out in pieces while at most kRELPWindow of them wait
  // for their acknowledgement; the batch is delivered once every one of
  // them has been acknowledged, in order.
  constexpr size_t kPiece = 256;
  std::vector<uint32_t>& pending = pending_;
  pending.clear();
  size_t acked = 0;
  size_t i = 0;
  while (i < elems_.size() || acked < pending.size()) {
    if (i < elems_.size() && pending.size() - acked + kPiece <= kRELPWindow) {
      out_.clear();
      for (size_t k = 0; k < kPiece && i < elems_.size(); k++, i++) {
        msg_.clear();
        AppendSyslogMessage(msg_, format_, elems_[i]);
        pending.push_back(c.appendFrame(out_, "syslog", msg_));
      }
      if (auto st = c.writeAll(out_, deadline); !st) return fail(st.error().cause, st.error().err);
      continue;
    }
    if (auto st = c.readResponse(pending[acked], deadline, nullptr, /*gather=*/true); !st) {
      return fail(st.error().cause, st.error().err);
    }
    acked++;
  }
  return {};
}

base::Result<std::unique_ptr<SyslogSink>> NewSyslogSink(const SyslogOptions& opts) {
  std::unique_ptr<SyslogSink> s(new SyslogSink(opts));
  if (opts.Transport != SyslogTransport::kTLS) return s;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Fail("create TLS context: " + sslErrorText());
  s->ctx_ = ctx;
  (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!opts.TLS.CAFile.empty()) {
    auto pem = LoadTrustedPEM(opts.TLS.CAFile);
    if (!pem) return base::Fail(pem.error());
    X509_STORE* store = X509_STORE_new();
    BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    for (X509* cert; (cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) != nullptr;) {
      (void)X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else if (opts.TLS.Verify) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Fail("load the system trust store: " + sslErrorText());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!opts.ClientCert.empty()) {
    // The library's own reasons name files and formats, never key bytes.
    if (SSL_CTX_use_certificate_chain_file(ctx, opts.ClientCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, opts.ClientKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return base::Fail("output.client_cert " + base::Quote(opts.ClientCert) +
                        " cannot be used: " + sslErrorText());
    }
  }
  return s;
}

}  // namespace output
