#include "output/nats_sink.h"

#include <netdb.h>
#include <openssl/sha.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/io.h"
#include "base/thread.h"
#include "output/client_cert.h"
#include "output/nats_api.h"
#include "output/peers.h"
#include "output/token_file.h"

namespace output {
namespace {

// How long one wait for acknowledgements (or for room in the window) lasts
// before the abort flag and the batch deadline are looked at again.
constexpr int64_t kWaitSliceMs = 100;

// How long a batch waits for a lost connection to come back (the client
// moving to another server of the list) before it is given up, so that the
// writer spools at once while no server answers instead of waiting out the
// time limit batch after batch.
constexpr auto kReconnectGrace = std::chrono::seconds(1);

constexpr std::string_view kOperationKey = ",\"operation\":\"";

bool tokenByteOK(unsigned char c) { return c > 0x20 && c < 0x7f && c != '.' && c != '*' && c != '>'; }

// The operation of an event object as the encoder wrote it: the third key,
// after two strings whose quotes are escaped, so the key's text cannot occur
// earlier. Escapes are kept as they are; the caller makes a token of it.
std::string_view operationOf(std::string_view elem) {
  const size_t at = elem.find(kOperationKey);
  if (at == std::string_view::npos) return {};
  const size_t from = at + kOperationKey.size();
  for (size_t i = from; i < elem.size(); i++) {
    if (elem[i] == '\\') {
      i++;
    } else if (elem[i] == '"') {
      return elem.substr(from, i - from);
    }
  }
  return {};
}

void appendToken(std::string& out, std::string_view s) {
  if (s.empty()) {
    out.push_back('_');
    return;
  }
  for (char c : s) out.push_back(tokenByteOK(static_cast<unsigned char>(c)) ? c : '_');
}

// The URL without "user:password@" or "token@".
std::string withoutCredentials(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find('/', from), url.size());
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < from) return std::string(url);
  return std::string(url.substr(0, from)) + std::string(url.substr(at + 1));
}

std::string serverList(const NATSOptions& o) {
  std::string s;
  for (size_t i = 0; i < o.Servers.size(); i++) {
    if (i > 0) s.push_back(',');
    s += withoutCredentials(o.Servers[i]);
  }
  return s;
}

NATSError classify(natsStatus s) {
  switch (s) {
    case NATS_TIMEOUT: return NATSError::kTimeout;
    case NATS_NO_RESPONDERS: return NATSError::kNoResponders;
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_SERVER:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_INSUFFICIENT_BUFFER: return NATSError::kConnection;
    default: return NATSError::kOther;
  }
}

FailureCause failureCause(NATSError e) {
  switch (e) {
    case NATSError::kTimeout: return FailureCause::kTimeout;
    case NATSError::kConnection:
    case NATSError::kNoResponders: return FailureCause::kNetwork;
    default: return FailureCause::kOther;
  }
}

}  // namespace

std::string_view NATSErrorName(NATSError e) {
  switch (e) {
    case NATSError::kTimeout: return "timeout";
    case NATSError::kNoResponders: return "no_responders";
    case NATSError::kConnection: return "connection";
    case NATSError::kStream: return "stream";
    case NATSError::kOther: break;
  }
  return "other";
}

std::string NATSSubjectToken(std::string_view s) {
  std::string out;
  appendToken(out, s);
  return out;
}

bool NATSSubjectCovers(std::string_view pattern, std::string_view filter) {
  auto next = [](std::string_view& s, std::string_view& tok) {
    if (s.empty()) return false;
    const size_t dot = s.find('.');
    tok = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return true;
  };
  std::string_view p = pattern, f = filter, pt, ft;
  for (;;) {
    const bool hasP = next(p, pt);
    const bool hasF = next(f, ft);
    if (!hasP || !hasF) return hasP == hasF;
    if (pt == ">") return true;  // takes one or more further tokens: ft is one
    if (pt == "*") continue;
    if (pt != ft) return false;
  }
}

std::string BodyMessageIDBase(std::string_view host, std::string_view body) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string id = NATSSubjectToken(host) + "-body-";
  // 128 bits: no two distinct batches share an id within any dedupe window.
  for (size_t i = 0; i < 16; i++) {
    id.push_back(kHex[md[i] >> 4]);
    id.push_back(kHex[md[i] & 15]);
  }
  return id;
}

struct NATSSink::State {
  const NATSAPI* api = nullptr;
  // Of the batch in progress.
  std::atomic<uint64_t> batchAcked{0};
  std::atomic<uint64_t> batchFailed{0};
  std::mutex errMu;
  std::string batchError;  // the first refusal's text, guarded by errMu

  std::atomic<uint64_t> published{0}, acked{0}, duplicates{0};
  std::atomic<uint64_t> errors[kNATSErrors] = {};
  std::atomic<uint64_t> disconnects{0}, reconnects{0};

  // output.token_file, read by the client's connecting thread at every
  // connection; the writer thread passes its warnings on.
  std::mutex tokenMu;
  std::optional<TokenFile> tokenFile;          // guarded by tokenMu
  std::optional<base::Error> tokenWarning;     // guarded by tokenMu
  std::atomic<uint64_t> tokenFileErrors{0};
};

namespace {

// Every sink's state, kept to the end of the process (see State).
NATSSink::State* newState() {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<NATSSink::State>>();
  std::lock_guard<std::mutex> lk(mu);
  kept->push_back(std::make_unique<NATSSink::State>());
  return kept->back().get();
}

}  // namespace

// The client calls these on its own threads.
struct NATSSink::Callbacks {
  static void onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* s = static_cast<State*>(closure);
    if (pa != nullptr) {
      s->acked.fetch_add(1, std::memory_order_relaxed);
      if (pa->Duplicate) s->duplicates.fetch_add(1, std::memory_order_relaxed);
      s->batchAcked.fetch_add(1, std::memory_order_release);
    } else if (pae != nullptr) {
      // An answer from the stream itself (no such subject, a limit) carries an
      // error code; the rest is the client's own.
      const NATSError e = pae->ErrCode != 0 ? NATSError::kStream : classify(pae->Err);
      s->errors[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lk(s->errMu);
        if (s->batchError.empty()) {
          const char* text = pae->ErrText != nullptr && pae->ErrText[0] != '\0'
                                 ? pae->ErrText
                                 : s->api->Status_GetText(pae->Err);
          s->batchError = text;
        }
      }
      s->batchFailed.fetch_add(1, std::memory_order_release);
    }
    s->api->Msg_Destroy(msg);
  }
  static void onDisconnected(natsConnection*, void* closure) {
    static_cast<State*>(closure)->disconnects.fetch_add(1, std::memory_order_relaxed);
  }
  static void onReconnected(natsConnection*, void* closure) {
    static_cast<State*>(closure)->reconnects.fetch_add(1, std::memory_order_relaxed);
  }
  // The token for the connection being made: a rotated file is read again
  // here, since the server sees the token only when a connection opens. The
  // text stays valid until the next connection, which calls this again on
  // the same thread.
  static const char* token(void* closure) {
    auto* s = static_cast<State*>(closure);
    std::lock_guard<std::mutex> lk(s->tokenMu);
    if (auto err = s->tokenFile->Refresh(std::chrono::steady_clock::now(), true)) {
      s->tokenFileErrors.fetch_add(1, std::memory_order_relaxed);
      s->tokenWarning = std::move(*err);
    }
    return s->tokenFile->token().c_str();
  }
};

NATSSink::NATSSink(const NATSOptions& opts)
    : opts_(opts),
      subjectBase_(opts.Subject + "." + NATSSubjectToken(opts.Host) + "."),
      desc_("nats " + serverList(opts) + " stream " + opts.Stream),
      st_(newState()) {}

NATSSink::~NATSSink() {
  if (api_ == nullptr) return;
  // The context first: it owns the pending list that the connection's
  // threads would otherwise still answer into.
  if (js_ != nullptr) {
    dropPending();
    api_->Ctx_Destroy(js_);
  }
  if (conn_ != nullptr) api_->Connection_Destroy(conn_);
  if (natsOpts_ != nullptr) api_->Options_Destroy(natsOpts_);
  if (opts_.OwnsLibrary) (void)api_->CloseAndWait(2000);
}

std::string NATSSink::Describe() const { return desc_; }

uint64_t NATSSink::TokenFileErrors() const {
  return st_->tokenFileErrors.load(std::memory_order_relaxed);
}

NATSCounts NATSSink::Counts() const {
  NATSCounts c;
  c.published = st_->published.load(std::memory_order_relaxed);
  c.acked = st_->acked.load(std::memory_order_relaxed);
  c.duplicates = st_->duplicates.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kNATSErrors; i++) c.errors[i] = st_->errors[i].load(std::memory_order_relaxed);
  c.disconnects = st_->disconnects.load(std::memory_order_relaxed);
  c.reconnects = st_->reconnects.load(std::memory_order_relaxed);
  return c;
}

namespace {

// The client's last error text, or the status's own.
std::string lastError(const NATSAPI& api, natsStatus s) {
  natsStatus ignored = NATS_OK;
  const char* text = api.GetLastError(&ignored);
  if (text == nullptr || text[0] == '\0') return api.Status_GetText(s);
  // The client puts where in its sources it failed first: "(conn.c:123): ".
  std::string_view t = text;
  if (t.front() == '(') {
    if (const size_t end = t.find("): "); end != std::string_view::npos) t.remove_prefix(end + 3);
  }
  return std::string(t);
}

int64_t clampMs(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::clamp<int64_t>(ms, 1, INT_MAX);
}

}  // namespace

base::Status CheckNATSFiles(const NATSOptions& opts) {
  // The client reads them only when it connects; a missing one is the
  // operator's to fix, not a connection failure.
  if (!opts.CredsFile.empty()) {
    if (auto creds = base::ReadFile(opts.CredsFile); !creds) {
      return base::Fail(base::Wrap("read output.nats.creds_file", creds.error()));
    }
  }
  if (!opts.TokenFile.empty()) {
    if (auto t = ReadTokenFile(opts.TokenFile); !t) return base::Fail(t.error());
  }
  const bool secure = !opts.Servers.empty() && opts.Servers.front().rfind("tls://", 0) == 0;
  if (secure && !opts.CAFile.empty()) {
    if (auto pem = base::ReadFile(opts.CAFile); !pem) {
      return base::Fail(base::Wrap("read output.ca_file", pem.error()));
    }
  }
  if (secure && !opts.ClientCert.empty()) {
    if (auto st = CheckClientCertificate(opts.ClientCert, opts.ClientKey); !st) return st;
  }
  return {};
}

base::Result<std::unique_ptr<NATSSink>> NewNATSSink(const NATSOptions& opts) {
  // The client starts its threads (reading, flushing, timers, callbacks)
  // from here and they start any later ones; made with the stop, reload and
  // broken-pipe signals blocked, none of them can take a signal meant for
  // the agent's main thread.
  base::ScopedSignalBlock block({SIGINT, SIGTERM, SIGHUP, SIGPIPE});
  if (auto st = CheckNATSFiles(opts); !st) return base::Fail(st.error());
  auto api = LoadNATS();
  if (!api) return base::Fail(base::Wrap("create NATS client", api.error()));
  const NATSAPI& n = **api;
  std::unique_ptr<NATSSink> sink(new NATSSink(opts));
  sink->api_ = &n;
  sink->st_->api = &n;
  const std::string where = "nats: connect to " + serverList(opts);
  auto failed = [&](natsStatus s) { return base::Fail(where + ": " + lastError(n, s)); };

  if (n.Options_Create(&sink->natsOpts_) != NATS_OK) return base::Fail("create NATS client: out of memory");
  natsOptions* o = sink->natsOpts_;
  std::vector<const char*> urls;
  bool secure = false;
  for (const auto& u : opts.Servers) {
    urls.push_back(u.c_str());
    if (u.rfind("tls://", 0) == 0) secure = true;
  }
  natsStatus s = n.Options_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = n.Options_SetName(o, "tnw-ferrowatch");
  // The list's order is the operator's preference.
  if (s == NATS_OK) s = n.Options_SetNoRandomize(o, true);
  // Reconnect for good: while no server answers, publishes wait in the
  // client's buffer until the batch runs out of time, and the writer spools.
  if (s == NATS_OK) s = n.Options_SetMaxReconnect(o, -1);
  if (s == NATS_OK) s = n.Options_SetReconnectWait(o, 250);
  if (s == NATS_OK) s = n.Options_SetReconnectBufSize(o, 32 * 1024 * 1024);
  if (s == NATS_OK && opts.Timeout > std::chrono::nanoseconds::zero()) {
    s = n.Options_SetTimeout(o, clampMs(opts.Timeout));
  }
  if (s == NATS_OK) s = n.Options_SetDisconnectedCB(o, &NATSSink::Callbacks::onDisconnected, sink->st_);
  if (s == NATS_OK) s = n.Options_SetReconnectedCB(o, &NATSSink::Callbacks::onReconnected, sink->st_);
  if (!opts.TokenFile.empty()) {
    auto tf = TokenFile::Open(opts.TokenFile);
    if (!tf) return base::Fail(tf.error());
    {
      std::lock_guard<std::mutex> lk(sink->st_->tokenMu);
      sink->st_->tokenFile = std::move(*tf);
    }
    if (s == NATS_OK) s = n.Options_SetTokenHandler(o, &NATSSink::Callbacks::token, sink->st_);
  } else if (s == NATS_OK && !opts.Token.empty()) {
    s = n.Options_SetToken(o, opts.Token.c_str());
  }
  if (s != NATS_OK) return base::Fail("create NATS client: " + lastError(n, s));
  if (!opts.CredsFile.empty()) {
    s = n.Options_SetUserCredentialsFromFiles(o, opts.CredsFile.c_str(), nullptr);
    if (s != NATS_OK) {
      return base::Fail("read output.nats.creds_file: " + lastError(n, s));
    }
  }
  if (secure) {
    s = n.Options_SetSecure(o, true);
    if (s == NATS_OK && !opts.CAFile.empty()) {
      s = n.Options_LoadCATrustedCertificates(o, opts.CAFile.c_str());
      if (s != NATS_OK) return base::Fail("read output.ca_file: " + lastError(n, s));
    }
    if (s == NATS_OK && opts.CAFile.empty() && !opts.TLSVerify) {
      s = n.Options_SkipServerVerification(o, true);
    }
    if (s == NATS_OK && !opts.ClientCert.empty()) {
      s = n.Options_LoadCertificatesChain(o, opts.ClientCert.c_str(), opts.ClientKey.c_str());
      if (s != NATS_OK) {
        return base::Fail("output.client_cert " + base::Quote(opts.ClientCert) +
                          " or output.client_key " + base::Quote(opts.ClientKey) +
                          " cannot be used: " + lastError(n, s));
      }
    }
    if (s != NATS_OK) return base::Fail("create NATS client: " + lastError(n, s));
  }

  s = n.Connection_Connect(&sink->conn_, o);
  if (s != NATS_OK) return failed(s);

  jsOptions jo;
  n.Options_Init(&jo);
  jo.PublishAsync.MaxPending = opts.MaxPending;
  jo.PublishAsync.AckHandler = &NATSSink::Callbacks::onAck;
  jo.PublishAsync.AckHandlerClosure = sink->st_;
  jo.PublishAsync.StallWait = kWaitSliceMs;
  if (opts.Timeout > std::chrono::nanoseconds::zero()) jo.Wait = clampMs(opts.Timeout);
  s = n.Connection_JetStream(&sink->js_, sink->conn_, &jo);
  if (s != NATS_OK) return base::Fail("nats: JetStream: " + lastError(n, s));

  const std::string filter = sink->subjectBase_ + "*";
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = n.GetStreamInfo(&si, sink->js_, opts.Stream.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    return base::Fail("output.nats.stream " + base::Quote(opts.Stream) + " does not exist");
  }
  if (s != NATS_OK) {
    return base::Fail("nats: stream " + base::Quote(opts.Stream) + ": " + lastError(n, s));
  }
  bool covered = false;
  if (si->Config != nullptr) {
    for (int i = 0; i < si->Config->SubjectsLen && !covered; i++) {
      covered = NATSSubjectCovers(si->Config->Subjects[i], filter);
    }
  }
  n.StreamInfo_Destroy(si);
  if (!covered) {
    return base::Fail("output.nats.stream " + base::Quote(opts.Stream) + " does not take subject " +
                      base::Quote(filter));
  }
  return sink;
}

base::Status NATSSink::fail(FailureCause cause, const std::string& text) {
  lastCause_ = cause;
  return base::Fail("deliver to nats: " + text);
}

void NATSSink::dropPending() {
  // The client's list exists only once something was published.
  if (!st_->published.load(std::memory_order_relaxed)) return;
  natsMsgList pending{};
  if (api_->PublishAsyncGetPendingList(&pending, js_) == NATS_OK) api_->MsgList_Destroy(&pending);
}

namespace {

// Host and port of "scheme://[user@]host:port" or of "host:port", an IPv6
// host in brackets; the client's default port when there is none.
std::pair<std::string, std::string> hostAndPort(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find('/'));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string_view host = url, port;
  if (!url.empty() && url.front() == '[') {
    const size_t close = url.find(']');
    host = url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < url.size() && url[close + 1] == ':') {
      port = url.substr(close + 2);
    }
  } else if (const size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  return {std::string(host), port.empty() ? std::string("4222") : std::string(port)};
}

// Every address the resolver gives for the endpoint, as the client's own
// connect would try them in turn.
void noteEndpoint(ConnectedPeers& peers, std::string_view endpoint) {
  const auto [host, port] = hostAndPort(endpoint);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) peers.Note(a->ai_addr);
  freeaddrinfo(res);
}

}  // namespace

void NATSSink::beforeBatch() {
  std::optional<base::Error> warning;
  if (st_->tokenFileErrors.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<std::mutex> lk(st_->tokenMu);
    warning.swap(st_->tokenWarning);
  }
  if (warning && opts_.OnWarning) opts_.OnWarning(*warning);
  if (peers_ == nullptr || opts_.SelfEndpoints.empty()) return;
  if (!peersNoted_) {
    peersNoted_ = true;
    for (const std::string& e : opts_.SelfEndpoints) noteEndpoint(*peers_, e);
  }
  // After a reconnection the server may be one the cluster announced rather
  // than one of the list.
  const uint64_t reconnects = st_->reconnects.load(std::memory_order_relaxed);
  if (reconnects == reconnectsNoted_) return;
  reconnectsNoted_ = reconnects;
  char url[512];
  if (api_->Connection_GetConnectedUrl(conn_, url, sizeof url) == NATS_OK && url[0] != '\0') {
    noteEndpoint(*peers_, url);
  }
}

base::Status NATSSink::Deliver(std::string_view body) {
  lastPermanent_ = false;
  lastCause_ = FailureCause::kOther;
  if (auto st = splitter_.Split(body, elems_); !st) {
    lastPermanent_ = true;
    return base::Fail(base::Wrap("deliver to nats", st.error()));
  }
  return publish(BodyMessageIDBase(opts_.Host, body));
}

base::Status NATSSink::DeliverWithID(std::string_view body, std::string_view batchID) {
  if (batchID.empty()) return Deliver(body);
  lastPermanent_ = false;
  lastCause_ = FailureCause::kOther;
  if (auto st = splitter_.Split(body, elems_); !st) {
    lastPermanent_ = true;
    return base::Fail(base::Wrap("deliver to nats", st.error()));
  }
  return publish(batchID);
}

base::Status NATSSink::DeliverBatch(const Batch& batch) {
  lastPermanent_ = false;
  lastCause_ = FailureCause::kOther;
  elems_.clear();
  for (size_t i = 0; i < batch.size(); i++) elems_.push_back(batch.element(i));
  if (!batch.id().empty()) return publish(batch.id());
  return publish(BodyMessageIDBase(opts_.Host, batch.body()));
}

base::Status NATSSink::publish(std::string_view idBase) {
  const NATSAPI& n = *api_;
  using Clock = std::chrono::steady_clock;
  const bool limited = opts_.Timeout > std::chrono::nanoseconds::zero();
  const Clock::time_point deadline = limited ? Clock::now() + opts_.Timeout : Clock::time_point::max();
  if (aborted_.load()) return fail(FailureCause::kOther, "aborted at shutdown");
  beforeBatch();

  const auto connectionLost = [&](size_t unsent) {
    st_->errors[static_cast<size_t>(NATSError::kConnection)].fetch_add(unsent,
                                                                  std::memory_order_relaxed);
    return fail(FailureCause::kNetwork, "not connected to any server");
  };
  if (n.Connection_Status(conn_) != NATS_CONN_STATUS_CONNECTED) return connectionLost(elems_.size());

  st_->batchAcked.store(0);
  st_->batchFailed.store(0);
  {
    std::lock_guard<std::mutex> lk(st_->errMu);
    st_->batchError.clear();
  }

  const auto giveUp = [&](FailureCause cause, const std::string& text) {
    dropPending();
    return fail(cause, text);
  };
  // Since when the connection has been down, while the batch waits.
  bool lost = false;
  Clock::time_point lostAt{};
  const auto lostTooLong = [&] {
    if (n.Connection_Status(conn_) == NATS_CONN_STATUS_CONNECTED) {
      lost = false;
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (!lost) {
      lost = true;
      lostAt = now;
    }
    return now - lostAt >= kReconnectGrace;
  };
  for (size_t i = 0; i < elems_.size(); i++) {
    const std::string_view elem = elems_[i];
    subject_.assign(subjectBase_);
    appendToken(subject_, operationOf(elem));
    id_.assign(idBase).append("-").append(std::to_string(i));
    natsMsg* msg = nullptr;
    natsStatus s = n.Msg_Create(&msg, subject_.c_str(), nullptr, elem.data(),
                                  static_cast<int>(elem.size()));
    if (s == NATS_OK) s = n.MsgHeader_Set(msg, "Nats-Msg-Id", id_.c_str());
    if (s != NATS_OK) {
      n.Msg_Destroy(msg);
      return giveUp(FailureCause::kOther, lastError(n, s));
    }
    // A full window makes the call wait a slice and say so; it is tried
    // again until the batch runs out of time.
    for (;;) {
      s = n.PublishMsgAsync(js_, &msg, nullptr);
      if (s != NATS_TIMEOUT) break;
      if (aborted_.load()) {
        n.Msg_Destroy(msg);
        return giveUp(FailureCause::kOther, "aborted at shutdown");
      }
      if (lostTooLong()) {
        n.Msg_Destroy(msg);
        dropPending();
        return connectionLost(elems_.size() - i);
      }
      if (Clock::now() >= deadline) {
        n.Msg_Destroy(msg);
        st_->errors[static_cast<size_t>(NATSError::kTimeout)].fetch_add(1, std::memory_order_relaxed);
        return giveUp(FailureCause::kTimeout, "no acknowledgement within the time limit");
      }
    }
    n.Msg_Destroy(msg);  // no effect once the client has taken it
    if (s != NATS_OK) {
      const NATSError e = classify(s);
      st_->errors[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
      return giveUp(failureCause(e), lastError(n, s));
    }
    st_->published.fetch_add(1, std::memory_order_relaxed);
  }

  for (;;) {
    jsPubOptions po;
    n.PubOptions_Init(&po);
    int64_t slice = kWaitSliceMs;
    if (limited) {
      const auto left = deadline - Clock::now();
      slice = std::min(slice, std::max<int64_t>(1, clampMs(left)));
    }
    po.MaxWait = slice;
    const natsStatus s = n.PublishAsyncComplete(js_, &po);
    if (s == NATS_OK) break;
    if (aborted_.load()) return giveUp(FailureCause::kOther, "aborted at shutdown");
    if (s != NATS_TIMEOUT) {
      const NATSError e = classify(s);
      return giveUp(failureCause(e), lastError(n, s));
    }
    if (lostTooLong()) {
      const uint64_t waiting =
          elems_.size() - st_->batchAcked.load(std::memory_order_acquire) - st_->batchFailed.load();
      dropPending();
      return connectionLost(waiting);
    }
    if (Clock::now() >= deadline) {
      const uint64_t waiting =
          elems_.size() - st_->batchAcked.load(std::memory_order_acquire) - st_->batchFailed.load();
      st_->errors[static_cast<size_t>(NATSError::kTimeout)].fetch_add(waiting, std::memory_order_relaxed);
      return giveUp(FailureCause::kTimeout, std::to_string(waiting) + " of " +
                                                std::to_string(elems_.size()) +
                                                " messages not acknowledged within the time limit");
    }
  }
  if (const uint64_t failed = st_->batchFailed.load(std::memory_order_acquire); failed > 0) {
    std::lock_guard<std::mutex> lk(st_->errMu);
    return fail(FailureCause::kOther, std::to_string(failed) + " of " +
                                          std::to_string(elems_.size()) +
                                          " messages refused: " + st_->batchError);
  }
  return {};
}

}  // namespace output
