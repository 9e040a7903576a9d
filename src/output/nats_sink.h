// The sink that publishes every event of a batch as one message into a NATS
// JetStream stream, and counts a batch delivered only once the stream has
// acknowledged every one of its messages.
//
// Deliveries come from the writer thread only, one at a time; acknowledgements
// and connection changes arrive on the client's own threads and only touch
// atomics. `Abort`, `Describe` and `Counts` are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "base/result.h"
#include "output/json_array.h"
#include "output/report.h"
#include "output/sink.h"

namespace output {

struct NATSAPI;

// Why a message did not reach the stream, for the counters.
enum class NATSError : uint8_t { kTimeout, kNoResponders, kConnection, kStream, kOther };
inline constexpr size_t kNATSErrors = 5;
// The cause's label on the metrics page.
std::string_view NATSErrorName(NATSError e);

struct NATSOptions {
  // nats:// or tls:// URLs, possibly with user:password@; at least one.
  std::vector<std::string> Servers;
  std::string Subject = "ferrowatch";  // subject prefix
  std::string Stream;                  // must exist and take our subjects
  std::string Host;                    // the agent's host name, raw
  std::string CredsFile;               // user credentials (JWT + seed); optional
  std::string Token;                   // optional
  // Non-empty: the token is read from this file (token_file.h) at start and
  // again at every reconnection, and `Token` is not used.
  std::string TokenFile;
  // Told, on the delivering thread, when the token file could not be used
  // at a reconnection (the previous token was sent); may be empty.
  ErrorFunc OnWarning;
  std::string CAFile;                  // trust only these certificates (TLS)
  bool TLSVerify = true;
  // PEM files of the certificate and key shown to tls:// servers; both
  // empty: none.
  std::string ClientCert, ClientKey;
  // The servers as "host:port" (IPv6 in brackets) whose addresses the sink
  // reports to its ConnectedPeers, with the one of every reconnection;
  // empty: none are reported.
  std::vector<std::string> SelfEndpoints;
  // Connecting, and a whole batch from the first publish to the last
  // acknowledgement; 0 or less: no limit.
  std::chrono::nanoseconds Timeout{std::chrono::seconds(15)};
  // Most messages published and not yet acknowledged. Not a setting: a
  // batch is delivered only once all its messages are acknowledged, so a
  // window above the batch size is never full, and one below it only makes
  // the publishing wait for acknowledgements it needs anyway.
  int64_t MaxPending = 8192;
  // The sink is the process's only user of the client library: destroying
  // it also ends the library's own threads and frees what they hold, waiting
  // up to two seconds. Not for a process with other NATS clients.
  bool OwnsLibrary = false;
};

// Counters, only growing.
struct NATSCounts {
  uint64_t published = 0;
  uint64_t acked = 0;
  uint64_t duplicates = 0;  // acknowledged as already held by the stream
  uint64_t errors[kNATSErrors] = {};
  uint64_t disconnects = 0;
  uint64_t reconnects = 0;
};

class NATSSink final : public Sink {
 public:
  ~NATSSink() override;
  NATSSink(const NATSSink&) = delete;
  NATSSink& operator=(const NATSSink&) = delete;

  // A body read back from the spool without a batch id: split into its
  // events, their ids made from the body (BodyMessageIDBase). A body that is
  // not a JSON array is refused for good.
  [[nodiscard]] base::Status Deliver(std::string_view body) override;
  // A fresh batch: its elements as encoded, no decoding, their ids made from
  // the batch's id (from the body when it has none). No error once every
  // message is acknowledged; otherwise "deliver to nats: <cause>", and what
  // is still unacknowledged is given up, to be published again, with the
  // same ids, by the retry or the spool's replay.
  [[nodiscard]] base::Status DeliverBatch(const Batch& batch) override;
  // A spooled body kept with its batch id: published with the ids it had
  // when first sent ("<batch id>-<index>").
  [[nodiscard]] base::Status DeliverWithID(std::string_view body,
                                           std::string_view batchID) override;
  bool LastRefusalPermanent() const override { return lastPermanent_; }
  FailureCause LastFailureCause() const override { return lastCause_; }
  // A delivery in progress ends within about a tenth of a second
  // ("deliver to nats: aborted at shutdown"), and so does every later one.
  void Abort() override { aborted_.store(true); }
  // "nats <server>,<server> stream <name>", the URLs without credentials.
  std::string Describe() const override;

  NATSCounts Counts() const;
  // Reconnections at which the token file could not be used.
  uint64_t TokenFileErrors() const;

  // The subject of an event: "<prefix>.<host>.<operation>".
  const std::string& SubjectPrefix() const { return subjectBase_; }

  // Callbacks of the client; public for the C trampolines only.
  struct Callbacks;
  // What the callbacks write: the counters, and the outcome of the batch in
  // progress. Defined in nats_sink.cc; never freed, since the client may
  // still run a callback (the one for the connection's close) after the
  // sink is gone.
  struct State;

 private:
  friend base::Result<std::unique_ptr<NATSSink>> NewNATSSink(const NATSOptions& opts);
  explicit NATSSink(const NATSOptions& opts);

  // Publishes elems_ with ids "<idBase>-<index>" and waits for their
  // acknowledgements.
  base::Status publish(std::string_view idBase);
  base::Status fail(FailureCause cause, const std::string& cause_text);
  // Takes back every message still unacknowledged, so that a late
  // acknowledgement cannot count towards a later batch.
  void dropPending();
  // On the writer thread before a batch: reports the servers' addresses
  // once peers_ is set, the connected server's again after a reconnection,
  // and passes on a token file's warning.
  void beforeBatch();

  const NATSOptions opts_;
  const std::string subjectBase_;  // "<prefix>.<host>."
  const std::string desc_;
  const NATSAPI* api_ = nullptr;
  natsOptions* natsOpts_ = nullptr;
  natsConnection* conn_ = nullptr;
  jsCtx* js_ = nullptr;

  JSONArraySplitter splitter_;
  std::vector<std::string_view> elems_;
  std::string subject_;  // one message's subject, reused
  std::string id_;       // one message's id, reused

  State* const st_;
  bool peersNoted_ = false;
  uint64_t reconnectsNoted_ = 0;

  std::atomic<bool> aborted_{false};
  bool lastPermanent_ = false;
  FailureCause lastCause_ = FailureCause::kOther;
};

// Connects to the servers and checks the stream; publishes nothing. Errors:
// "nats: connect to <servers>: <cause>", "read output.ca_file: <cause>",
// those of ReadTokenFile, "output.client_cert \"<path>\" or output.client_key
// \"<path>\" cannot be used: <cause>",
// "output.nats.stream \"<name>\" does not exist", "output.nats.stream
// \"<name>\" does not take subject \"<prefix>.<host>.*\"".
[[nodiscard]] base::Result<std::unique_ptr<NATSSink>> NewNATSSink(const NATSOptions& opts);

// What NewNATSSink reads before it connects, checked without connecting:
// the credentials file ("read output.nats.creds_file: <cause>"), the token
// file (ReadTokenFile's errors) and, with tls:// servers, the CA file ("read
// output.ca_file: <cause>") and the client certificate
// (CheckClientCertificate's errors).
[[nodiscard]] base::Status CheckNATSFiles(const NATSOptions& opts);

// The host name as a subject token: every byte that a token may not hold
// (anything but printable ASCII, and '.', '*', '>') becomes '_'; an empty
// name is "_".
std::string NATSSubjectToken(std::string_view s);

// Whether the stream subject `pattern` ("a.*", "a.>", "a.b.c") takes every
// subject that `filter` (which may hold '*' tokens) matches.
bool NATSSubjectCovers(std::string_view pattern, std::string_view filter);

// The id base of a body that came without a batch id: the same text for the
// same bytes, on every retry and after a restart.
std::string BodyMessageIDBase(std::string_view host, std::string_view body);

}  // namespace output
