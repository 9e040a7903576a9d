// The sink that sends every event of a batch as one RFC 5424 syslog message
// to a receiver, over TCP (RFC 6587 octet counting), TLS (RFC 5425), RELP
// (every message acknowledged) or UDP (RFC 5426, one datagram each).
//
// Deliveries come from the writer thread only, one at a time; `Abort`,
// `Describe` and `DroppedTooLong` are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "output/http_sink.h"
#include "output/json_array.h"
#include "output/sink.h"
#include "output/syslog_format.h"

struct ssl_ctx_st;

namespace output {

enum class SyslogTransport : uint8_t { kTCP, kTLS, kRELP, kUDP };

// "tcp", "tls", "relp", "udp"; nothing for any other text.
std::optional<SyslogTransport> ParseSyslogTransport(std::string_view s);
std::string_view SyslogTransportName(SyslogTransport t);

struct SyslogOptions {
  std::string Host;  // a name or an address, IPv6 without brackets
  std::string Port;  // decimal
  SyslogTransport Transport = SyslogTransport::kTCP;
  int Facility = 3;  // daemon
  // Covers connecting, the TLS handshake, writing a batch and, for RELP, the
  // acknowledgements; 0 or less: 15 seconds.
  std::chrono::nanoseconds Timeout{std::chrono::seconds(15)};
  TLSOptions TLS;  // for kTLS
  // PEM files of the certificate shown to the receiver and its key (kTLS);
  // both empty: none.
  std::string ClientCert, ClientKey;
};

class SyslogSink final : public Sink {
 public:
  ~SyslogSink() override;
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  // A body read back from the spool: split into its events first; a body
  // that is not a JSON array is refused for good.
  [[nodiscard]] base::Status Deliver(std::string_view body) override;
  // A fresh batch: one message per event, written in order on one
  // connection (made again when the last one broke). No error once every
  // message is written and, for RELP, acknowledged; then the errors read
  // "deliver to <host:port>: <cause>" and the connection is closed, so the
  // next attempt starts afresh.
  [[nodiscard]] base::Status DeliverBatch(const Batch& batch) override;
  bool LastRefusalPermanent() const override { return lastPermanent_; }
  FailureCause LastFailureCause() const override { return lastCause_; }
  // A delivery in progress ends within about a tenth of a second ("deliver
  // to <host:port>: aborted at shutdown"), and so does every later one.
  void Abort() override { aborted_.store(true); }
  // "syslog <transport> <host:port>".
  std::string Describe() const override;

  // Events of delivered batches that were not sent because their message
  // exceeded what one UDP datagram can hold.
  uint64_t DroppedTooLong() const { return tooLong_.load(std::memory_order_relaxed); }
  // Of the last delivered batch, how many events were dropped that way.
  uint64_t LastDropped() const override { return lastDropped_; }

  // The connection and its protocol state; defined in syslog_sink.cc.
  class Conn;

 private:
  friend base::Result<std::unique_ptr<SyslogSink>> NewSyslogSink(const SyslogOptions& opts);
  explicit SyslogSink(const SyslogOptions& opts);

  base::Status deliverElements();
  base::Status fail(FailureCause cause, const base::Error& e);

  const SyslogOptions opts_;
  const std::string endpoint_;  // host:port, IPv6 in brackets
  SyslogFormat format_;
  ssl_ctx_st* ctx_ = nullptr;  // TLS only; owned
  std::unique_ptr<Conn> conn_;
  JSONArraySplitter splitter_;
  std::vector<std::string_view> elems_;
  std::string out_;  // what goes on the wire next, reused
  std::string msg_;  // one message, reused
  std::vector<uint32_t> pending_;  // RELP transaction numbers of the batch
  std::atomic<bool> aborted_{false};
  std::atomic<uint64_t> tooLong_{0};
  uint64_t lastDropped_ = 0;
  bool lastPermanent_ = false;
  FailureCause lastCause_ = FailureCause::kOther;
};

// Builds the sink; opens no connection. For TLS it loads output.ca_file
// ("read output.ca_file: <cause>", "output.ca_file \"<path>\" contains no
// usable certificate") and the client certificate and key ("output.client_cert
// \"<path>\" cannot be used: <cause>", never the key's content).
[[nodiscard]] base::Result<std::unique_ptr<SyslogSink>> NewSyslogSink(const SyslogOptions& opts);

}  // namespace output
