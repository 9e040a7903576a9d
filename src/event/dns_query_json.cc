#include "event/dns_query_json.h"

#include <algorithm>
#include <cstring>

#include "event/emit.h"

namespace event::json {
namespace {

// The fields Write writes after the stamp, in the order it writes them: the
// wire order of the general encoder.
constexpr emit::Place kWritten[] = {
    emit::Place::ip_src_address, emit::Place::ip_src_port,      emit::Place::ip_dst_address,
    emit::Place::ip_dst_port,    emit::Place::network_protocol, emit::Place::dns_domain,
    emit::Place::dns_type,       emit::Place::dns_answers,      emit::Place::dns_rcode,
    emit::Place::dns_flags,      emit::Place::dns_rtt_us,       emit::Place::process_unit,
    emit::Place::process_uid,
};
static_assert(std::is_sorted(std::begin(kWritten), std::end(kWritten)),
              "a dns-query field written out of the encoder's order");
static_assert(emit::Place::app_version < kWritten[0], "the stamp comes first");

char* Put(char* p, const std::string& json) {
  std::memcpy(p, json.data(), json.size());
  return p + json.size();
}

}  // namespace

template <size_t N>
void DNSQueryWriter::Fragment::set(const char (&key)[N], const std::string& text) {
  json.resize(N + kMaxEscapePerByte * text.size() + 2 + kOverrun);
  char* const p = emit::Str(json.data(), key, text);
  json.resize(static_cast<size_t>(p - json.data()));
  valid = true;
}

template <size_t N>
const std::string& DNSQueryWriter::AddrField::of(const char (&key)[N], const net::IPAddr& a) {
  // The same address comes with nearly every packet.
  if (!f.valid || !(addr == a)) {
    addr = a;
    text.clear();
    a.AppendTo(text);
    f.set(key, text);
  }
  return f.json;
}

template <size_t N, typename Name>
const std::string& DNSQueryWriter::CodeField::of(const char (&key)[N], int c, const Name& name) {
  for (size_t i = 0; i < kWays; i++) {
    if (codes[i] == c) return f[i].json;
  }
  const size_t i = next;
  next = (next + 1) % kWays;
  codes[i] = c;
  f[i].set(key, name(c));
  return f[i].json;
}

const ObjectWriter& DNSQueryWriter::Prepare(const DNSQuery& q) {
  // A reload may rename the host: the stamp follows the snapshot's name.
  if (!stamp_ || stamp_->host() != *q.host_name || stamp_->version() != *q.app_version) {
    stamp_.emplace(*q.host_name, *q.app_version, "dns-query");
  }
  q_ = &q;
  timeLen_ = static_cast<size_t>(times_.Write(time_, q.timestamp) - time_);
  src_ = &client_.of(FW_KEY(ip_src_address), *q.ip_src_address);
  dst_ = &server_.of(FW_KEY(ip_dst_address), *q.ip_dst_address);
  if (!protocol_.valid || protocolText_ != *q.network_protocol) {
    protocolText_.assign(*q.network_protocol);
    protocol_.set(FW_KEY(network_protocol), protocolText_);
  }
  typeJSON_ = &type_.of(FW_KEY(dns_type), q.dns_type,
                        [this](int c) { return names_.type(static_cast<uint16_t>(c)); });
  rcodeJSON_ = !q.dns_rcode ? &none_ : &rcode_.of(FW_KEY(dns_rcode), *q.dns_rcode, [this](int c) {
    return names_.rcode(static_cast<uint8_t>(c));
  });
  flagsJSON_ = &flags_.of(FW_KEY(dns_flags), q.dns_flags,
                          [this](int c) { return names_.flags(static_cast<uint16_t>(c)); });
  answerBytes_ = 0;
  for (const std::string& a : q.dns_answers) answerBytes_ += a.size();
  if (!q.dns_answers.empty()) answerBytes_ += q.dns_answers.size() - 1;  // the commas
  const size_t unit = q.process_unit != nullptr ? q.process_unit->size() : 0;
  // The other keys and the numbers take under 256 bytes.
  bound_ = stamp_->HeadBound(*q.outcome) + 256 + src_->size() + dst_->size() +
           protocol_.json.size() + typeJSON_->size() + rcodeJSON_->size() + flagsJSON_->size() +
           kMaxEscapePerByte * (q.dns_domain->size() + answerBytes_ + unit);
  return *this;
}

char* DNSQueryWriter::Write(char* const at) const {
  const DNSQuery& q = *q_;
  char* p = stamp_->WriteHead(at, std::string_view(time_, timeLen_), *q.outcome);
  p = Put(p, *src_);
  p = emit::Uint(p, FW_KEY(ip_src_port), q.ip_src_port);
  p = Put(p, *dst_);
  p = emit::Uint(p, FW_KEY(ip_dst_port), q.ip_dst_port);
  p = Put(p, protocol_.json);
  p = emit::Str(p, FW_KEY(dns_domain), *q.dns_domain);
  p = Put(p, *typeJSON_);
  if (answerBytes_ != 0) {
    // The comma needs no escape, so escaping each answer is escaping the
    // joined text.
    p = Lit(p, FW_KEY(dns_answers));
    *p++ = '"';
    for (size_t i = 0; i < q.dns_answers.size(); i++) {
      if (i != 0) *p++ = ',';
      p = WriteFieldBody(p, q.dns_answers[i]);
    }
    *p++ = '"';
  }
  p = Put(p, *rcodeJSON_);
  p = Put(p, *flagsJSON_);
  p = emit::Opt(p, FW_KEY(dns_rtt_us), q.dns_rtt_us);
  if (q.process_unit != nullptr) p = emit::Str(p, FW_KEY(process_unit), *q.process_unit);
  p = emit::Opt(p, FW_KEY(process_uid), q.process_uid);
  *p++ = '}';
  return p;
}

std::string_view DNSQueryWriter::Write(const DNSQuery& q) {
  Prepare(q);
  if (buf_.size() < bound_) buf_.resize(bound_);
  const char* const end = Write(buf_.data());
  return {buf_.data(), static_cast<size_t>(end - buf_.data())};
}

}  // namespace event::json
