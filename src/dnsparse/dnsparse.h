// DNS message parser: turns the UDP payload of one captured DNS datagram into
// the few fields that events need (header, first question, address answers),
// and gives the texts of record types, response codes and header flags.
//
// Stateless: every function here may be called from any number of threads at
// once. A parsed Message owns all of its storage and keeps no reference to the
// input, so the caller may reuse its buffer as soon as Parse returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dnsparse {

// Most address answers kept per message, and most answer records looked at.
inline constexpr size_t kMaxAnswers = 8;
inline constexpr size_t kMaxRecordsWalked = 32;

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
  // Texts of the A and AAAA answers in record order (at most kMaxAnswers);
  // IPv4 dotted decimal, IPv6 as RFC 5952, IPv4-mapped IPv6 as plain IPv4.
  // Always empty for a query.
  std::vector<std::string> Answers;
  uint16_t Flags = 0;  // header bytes 2-3 as they were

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

// Parse into `m`, reusing its storage: the question's and the answers'
// texts keep their buffers, so parsing message after message into one
// Message allocates nothing once its buffers are big enough. On success `m`
// holds exactly what Parse would return; on failure (the same error values)
// its contents are unspecified.
[[nodiscard]] base::Status ParseInto(std::span<const uint8_t> payload, Message& m);

// Mnemonic of a record type ("A", "AAAA", ...), "TYPE<n>" for unknown ones.
std::string TypeName(uint16_t type);

// Mnemonic of a response code ("NOERROR", ...), "RCODE<n>" for unknown ones.
std::string RcodeName(uint8_t rcode);

// FlagNames of a bare header flag word (see Message::FlagNames).
std::string FlagNames(uint16_t flags);

// The same text in a fixed buffer, for paths that must not allocate: seven
// names of two letters and six commas.
struct FlagText {
  char data[20];
  size_t len = 0;
  std::string_view view() const { return {data, len}; }
};
FlagText FlagNamesText(uint16_t flags);

}  // namespace dnsparse
