// The JSON object of a "dns-query" event written straight from its values,
// without filling an Event: the route of the busiest kind of event.
//
// Threads: one writer per thread; it keeps what repeats from one packet to
// the next, so it must not be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "event/event.h"
#include "event/json_write.h"
#include "net/ip.h"

namespace event::json {

// Texts of the DNS codes, which belong to the DNS parser.
struct DNSCodeNames {
  std::string (*type)(uint16_t);
  std::string (*rcode)(uint8_t);
  std::string (*flags)(uint16_t);
};

// One "dns-query" event's values, each named after the Event field it
// fills; the pointers but process_unit must be set (views too are handed by
// address, so that a packet's values cost a pointer each). The Event they
// stand for has them, with operation "dns-query" and the stamp of host_name
// and app_version at timestamp: addresses as IPAddr::AppendTo writes them,
// codes as the DNSCodeNames give them (dns_rcode only when present),
// dns_answers joined by ",".
struct DNSQuery {
  const std::string_view* host_name = nullptr;
  const std::string_view* app_version = nullptr;
  Time timestamp;
  const std::string* outcome = nullptr;
  const net::IPAddr* ip_src_address = nullptr;
  uint16_t ip_src_port = 0;
  const net::IPAddr* ip_dst_address = nullptr;
  uint16_t ip_dst_port = 0;
  const std::string_view* network_protocol = nullptr;
  const std::string* dns_domain = nullptr;
  uint16_t dns_type = 0;
  std::span<const std::string> dns_answers;
  std::optional<uint8_t> dns_rcode;
  uint16_t dns_flags = 0;
  std::optional<uint64_t> dns_rtt_us;
  const std::string* process_unit = nullptr;  // may be null: left out
  std::optional<uint32_t> process_uid;
};

// Writes DNSQuery objects, byte for byte WriteJSON of the Event each stands
// for. It keeps the stamp's text for the host name and version, the second's
// time text, and the last addresses' and codes' fields, so that it allocates
// nothing per packet once they repeat.
class DNSQueryWriter final : public ObjectWriter {
 public:
  explicit DNSQueryWriter(DNSCodeNames names) : names_(names) {}

  // Takes one packet's values, which must outlive the Bound and Write that
  // follow.
  const ObjectWriter& Prepare(const DNSQuery& q);
  size_t Bound() const override { return bound_; }
  char* Write(char* at) const override;

  // Prepare, then Write into storage of the writer's own: the object, valid
  // until the next call.
  std::string_view Write(const DNSQuery& q);

 private:
  // A field as the encoder writes it (`,"key":"text"`, or nothing when the
  // text is empty), kept for the values that came last.
  struct Fragment {
    bool valid = false;
    std::string json;
    template <size_t N>
    void set(const char (&key)[N], const std::string& text);
  };
  // The last address asked for.
  struct AddrField {
    net::IPAddr addr;
    Fragment f;
    std::string text;
    template <size_t N>
    const std::string& of(const char (&key)[N], const net::IPAddr& a);
  };
  // The last few codes asked for (queries and responses alternate).
  struct CodeField {
    static constexpr size_t kWays = 4;
    int codes[kWays] = {-1, -1, -1, -1};
    Fragment f[kWays];
    size_t next = 0;
    template <size_t N, typename Name>
    const std::string& of(const char (&key)[N], int c, const Name& name);
  };

  DNSCodeNames names_;
  std::optional<StampJSON> stamp_;
  TimeText times_;
  AddrField client_;
  AddrField server_;
  CodeField type_;
  CodeField rcode_;
  CodeField flags_;
  std::string protocolText_;
  Fragment protocol_;
  const std::string none_;  // a field left out

  // The prepared packet.
  const DNSQuery* q_ = nullptr;
  const std::string* src_ = nullptr;
  const std::string* dst_ = nullptr;
  const std::string* typeJSON_ = nullptr;
  const std::string* rcodeJSON_ = nullptr;
  const std::string* flagsJSON_ = nullptr;
  char time_[kMaxTime] = {};
  size_t timeLen_ = 0;
  size_t answerBytes_ = 0;
  size_t bound_ = 0;

  std::string buf_;
};

}  // namespace event::json
