// Fuzzes what the syslog sink reads: the RELP frames a receiver sends back,
// and the header fields taken off the front of an event object (which may
// come from a spool file). Properties: a frame is taken only whole, its parts
// lie inside the input and, written again, read back the same; the message built
// from any object has a header that RFC 5424 accepts and ends in the object
// itself, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "output/relp.h"
#include "output/syslog_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  output::RELPFrame f;
  auto used = output::ParseRELPFrame(in, &f);
  if (used && *used > 0) {
    if (*used > in.size()) std::abort();
    // Written again, the frame reads back the same (numbers may lose
    // leading zeros on the way).
    std::string again;
    output::AppendRELPFrame(again, f.txnr, f.command, f.data);
    output::RELPFrame g;
    auto back = output::ParseRELPFrame(again, &g);
    if (!back || *back != again.size() || g.txnr != f.txnr || g.command != f.command ||
        g.data != f.data) {
      std::abort();
    }
  }

  static const output::SyslogFormat kFormat{3, "tnw-ferrowatch", "1"};
  std::string msg;
  output::AppendSyslogMessage(msg, kFormat, in);
  if (msg.size() < in.size() || msg.compare(msg.size() - in.size(), in.size(), in) != 0) std::abort();
  // "<PRI>1 " and six more header fields, each printable ASCII without blanks.
  const std::string_view head = std::string_view(msg).substr(0, msg.size() - in.size());
  if (head.substr(0, 1) != "<") std::abort();
  int fields = 0;
  for (size_t i = 0; i < head.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(head[i]);
    if (c == ' ') {
      fields++;
    } else if (c < 33 || c > 126) {
      std::abort();
    }
  }
  if (fields != 7) std::abort();
  return 0;
}
