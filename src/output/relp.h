// The frames of the Reliable Event Logging Protocol as its client sends and
// reads them: "TXNR SP COMMAND SP DATALEN [SP DATA] LF". Pure functions on
// buffers, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace output {

// Transaction numbers run 1..999999999, then start again at 1.
inline constexpr uint32_t kRELPMaxTxnr = 999999999;
// A frame from a receiver longer than this is not one a receiver sends.
inline constexpr size_t kRELPMaxFrameData = 64 * 1024;

// Appends one command frame.
void AppendRELPFrame(std::string& out, uint32_t txnr, std::string_view command,
                     std::string_view data);

struct RELPFrame {
  uint32_t txnr = 0;
  std::string_view command;
  std::string_view data;  // views into the parsed buffer
};

// Reads the first frame of `in`: the bytes it took (0 while the frame is not
// complete yet), or "relp: malformed response" for bytes that cannot begin
// one.
[[nodiscard]] base::Result<size_t> ParseRELPFrame(std::string_view in, RELPFrame* out);

// Checks a response frame to the command sent as `txnr`; the receiver's own
// text on refusal: "relp: the receiver refused: 500 ...".
[[nodiscard]] base::Status CheckRELPResponse(const RELPFrame& f, uint32_t txnr);

}  // namespace output
