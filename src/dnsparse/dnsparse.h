// DNS message parser: the fields events need from one DNS message (header,
// first question, address answers as the wire has them) and, for whoever
// writes them, the texts of types, codes, flags and answers. Stateless: any
// thread. A Message owns its storage and keeps no pointer into the payload;
// the offsets it records are places in that payload, useful only beside it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/ip.h"

namespace dnsparse {

// Most address answers kept per message, and most answer records looked at.
inline constexpr size_t kMaxAnswers = 8;
inline constexpr size_t kMaxRecordsWalked = 32;

// One A or AAAA record of the answer section, as the wire has it: its fixed
// fields, its data (the address, copied, at most 16 bytes) and where its
// owner name and data start in the payload.
struct Answer {
  uint16_t Type = 0;     // 1 (A) or 28 (AAAA)
  uint16_t Class = 0;
  uint32_t TTL = 0;      // as sent, top bit and all
  uint32_t OwnerAt = 0;  // offset of the owner name's encoding
  uint32_t DataAt = 0;   // offset of the record data
  uint8_t DataLen = 0;   // 4 for A, 16 for AAAA
  std::array<uint8_t, 16> Data{};  // the record data; zero past DataLen

  std::span<const uint8_t> Rdata() const { return {Data.data(), DataLen}; }
  // The address; IPv4-mapped IPv6 as plain IPv4.
  net::IPAddr Addr() const;
  // Appends the address's text (see AppendAddressText).
  void AppendText(std::string& out) const;
  std::string Text() const;

  // The answer a record of class IN for `a` would give (A for IPv4, AAAA for
  // IPv6, offsets zero): for messages made by hand.
  static Answer Of(const net::IPAddr& a, uint32_t ttl = 0);

  bool operator==(const Answer&) const = default;
};

// The text of an address record's data: four bytes as IPv4 dotted decimal,
// sixteen as RFC 5952 IPv6 text (IPv4-mapped IPv6 as plain IPv4), appended to
// `out`; any other length appends nothing. The one spelling of answers that
// events and summaries carry.
void AppendAddressText(std::span<const uint8_t> rdata, std::string& out);

// The kept answers of a message, in record order: a fixed array, so that
// filling one again allocates nothing.
class AnswerList {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Answer& operator[](size_t i) const { return items_[i]; }
  const Answer* begin() const { return items_.data(); }
  const Answer* end() const { return items_.data() + n_; }
  std::span<const Answer> span() const { return {items_.data(), n_}; }

  void clear() { n_ = 0; }
  // Appends `a`; false, the list unchanged, when it holds kMaxAnswers.
  bool push_back(const Answer& a);

  bool operator==(const AnswerList& o) const {
    return std::equal(begin(), end(), o.begin(), o.end());
  }

 private:
  std::array<Answer, kMaxAnswers> items_{};
  size_t n_ = 0;
};

struct Message {
  uint16_t ID = 0;
  bool Response = false;  // QR bit
  uint8_t Rcode = 0;      // low four bits of the header only (0-15)
  // First question's name: lower-case ASCII labels joined by dots, no trailing
  // dot, other bytes copied unescaped; the root name is "".
  std::string Question;
  uint16_t QType = 0;
  uint16_t QClass = 0;
  // Where the answer section starts in the payload (just past the question
  // section) and how many records the header announces for it, so that a
  // later walk of the answers (the enrichment's CNAME chains) starts there
  // instead of reading the header and the questions again.
  size_t AnswersAt = 0;
  uint16_t AnswerCount = 0;
  // The A (four bytes of data) and AAAA (sixteen) answers in record order,
  // whatever their owner and class, at most kMaxAnswers. Always empty for a
  // query.
  AnswerList Answers;
  uint16_t Flags = 0;  // header bytes 2-3 as they were

  // Texts of the answers, one each, as AppendAddressText spells them.
  std::vector<std::string> AnswerTexts() const;
  // Those texts joined by "," ("" with no answer), appended to `out`.
  void AppendAnswersText(std::string& out) const;
  std::string AnswersText() const;

  // Names of the set QR, AA, TC, RD, RA, AD, CD bits, in that order, joined by
  // "," ("QR,RD,RA"); "" when none is set.
  std::string FlagNames() const;

  bool operator==(const Message&) const = default;
};

// Why the parser refused a message: the reason of its error.
enum class Refusal : uint8_t {
  kNone,
  kTooShort,    // ErrTooShort()
  kMalformed,   // ErrMalformed()
  kNoQuestion,  // ErrNoQuestion()
};

// The three failures of Parse, each one fixed value with its Refusal as the
// reason (and no errno); compare with ==, or test the reason with Is.
const base::Error& ErrTooShort();    // "dnsparse: message too short"
const base::Error& ErrMalformed();   // "dnsparse: malformed message"
const base::Error& ErrNoQuestion();  // "dnsparse: no question section"

// Parses one DNS message. Fails with one of the three errors above (never a
// partly filled message) when the header, the question section or a question
// name is short or damaged. The answer section never makes it fail: damage
// there ends the walk and the addresses gathered so far are returned. Reads
// nothing outside `payload`, whatever its contents.
[[nodiscard]] base::Result<Message> Parse(std::span<const uint8_t> payload);

// Parse into `m`, reusing its storage: the question's text keeps its
// buffer and the answers are a fixed array, so parsing message after message
// into one Message allocates nothing once the question's buffer is big
// enough. On success `m`
// holds exactly what Parse would return; on failure (the same error values)
// its contents are unspecified.
[[nodiscard]] base::Status ParseInto(std::span<const uint8_t> payload, Message& m);

// Mnemonic of a record type ("A", "AAAA", ...), "TYPE<n>" for unknown ones.
std::string TypeName(uint16_t type);

// Mnemonic of a response code ("NOERROR", ...), "RCODE<n>" for unknown ones.
std::string RcodeName(uint8_t rcode);

// FlagNames of a bare header flag word (see Message::FlagNames).
std::string FlagNames(uint16_t flags);

// The header bits FlagNames names: a flag word without any of them has the
// text "".
inline constexpr uint16_t kNamedFlags = 0x8000 | 0x0400 | 0x0200 | 0x0100 | 0x0080 | 0x0020 | 0x0010;

// The same text in a fixed buffer, for paths that must not allocate: seven
// names of two letters and six commas.
struct FlagText {
  char data[20];
  size_t len = 0;
  std::string_view view() const { return {data, len}; }
};
FlagText FlagNamesText(uint16_t flags);

}  // namespace dnsparse
