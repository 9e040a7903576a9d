#include "output/relp.h"

#include <charconv>

namespace output {
namespace {

void appendDecimal(std::string& out, uint64_t v) {
  char num[24];
  const auto [end, ec] = std::to_chars(num, num + sizeof num, v);
  (void)ec;
  out.append(num, end);
}

base::Result<size_t> malformed() { return base::Fail("relp: malformed response"); }

// Parses a run of 1..9 decimal digits at `p` (a transaction number or a
// data length never needs more); `p` ends after them.
bool digits(std::string_view in, size_t& p, uint64_t* v) {
  const size_t start = p;
  *v = 0;
  while (p < in.size() && in[p] >= '0' && in[p] <= '9') {
    if (p - start == 9) return false;
    *v = *v * 10 + static_cast<uint64_t>(in[p] - '0');
    p++;
  }
  return p > start;
}

}  // namespace

void AppendRELPFrame(std::string& out, uint32_t txnr, std::string_view command,
                     std::string_view data) {
  appendDecimal(out, txnr);
  out += ' ';
  out += command;
  out += ' ';
  appendDecimal(out, data.size());
  if (!data.empty()) {
    out += ' ';
    out += data;
  }
  out += '\n';
}

base::Result<size_t> ParseRELPFrame(std::string_view in, RELPFrame* out) {
  // Incomplete is told apart from malformed by where the bytes run out.
  size_t p = 0;
  uint64_t txnr = 0;
  if (!digits(in, p, &txnr)) return in.empty() ? base::Result<size_t>(0) : malformed();
  if (p == in.size()) return 0;
  if (in[p] != ' ') return malformed();
  const size_t cmdAt = ++p;
  while (p < in.size() && in[p] >= 'a' && in[p] <= 'z' && p - cmdAt < 32) p++;
  if (p == in.size()) return p - cmdAt < 32 ? base::Result<size_t>(0) : malformed();
  if (in[p] != ' ' || p == cmdAt) return malformed();
  const std::string_view command = in.substr(cmdAt, p - cmdAt);
  p++;
  uint64_t len = 0;
  const size_t lenAt = p;
  if (!digits(in, p, &len)) return p == in.size() && lenAt == p ? base::Result<size_t>(0) : malformed();
  if (p == in.size()) return 0;
  if (len > kRELPMaxFrameData) return malformed();
  size_t dataAt = p;
  if (len > 0) {
    if (in[p] != ' ') return malformed();
    dataAt = p + 1;
  }
  if (in.size() < dataAt + len + 1) return 0;
  if (in[dataAt + len] != '\n') return malformed();
  out->txnr = static_cast<uint32_t>(txnr);
  out->command = command;
  out->data = in.substr(dataAt, len);
  return dataAt + len + 1;
}

base::Status CheckRELPResponse(const RELPFrame& f, uint32_t txnr) {
  if (f.command == "serverclose") return base::Fail("relp: the receiver closed the session");
  if (f.command != "rsp" || f.txnr != txnr) {
    return base::Fail("relp: unexpected frame " + std::to_string(f.txnr) + " " +
                      std::string(f.command) + " while waiting for the response to " +
                      std::to_string(txnr));
  }
  if (f.data.substr(0, 3) != "200") {
    return base::Fail("relp: the receiver refused: " + std::string(f.data.substr(0, f.data.find('\n'))));
  }
  return {};
}

}  // namespace output
