#include "output/syslog_format.h"

#include <charconv>

namespace output {
namespace {

// Reads `"key":"value"` at `at`, the value up to its closing quote; a value
// with escapes is given up (none of the header fields needs them in
// practice, and a header must not carry them half-decoded).
bool readString(std::string_view obj, size_t& at, std::string_view key, std::string_view* out) {
  if (obj.size() - at < key.size() + 5) return false;
  if (obj[at] != '"' || obj.compare(at + 1, key.size(), key) != 0) return false;
  size_t p = at + 1 + key.size();
  if (obj.compare(p, 3, "\":\"") != 0) return false;
  p += 3;
  const size_t end = obj.find('"', p);
  if (end == std::string_view::npos) return false;
  const std::string_view v = obj.substr(p, end - p);
  if (v.find('\\') != std::string_view::npos) return false;
  *out = v;
  at = end + 1;
  if (at < obj.size() && obj[at] == ',') at++;
  return true;
}

bool printUSASCII(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", the one form the event encoder writes.
bool isEventTime(std::string_view t) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != kShape.size()) return false;
  for (size_t i = 0; i < t.size(); i++) {
    const char want = kShape[i];
    if (want == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return false;
  }
  return true;
}

}  // namespace

EventHead ReadEventHead(std::string_view obj) {
  EventHead h;
  if (obj.empty() || obj[0] != '{') return h;
  size_t at = 1;
  std::string_view type;
  if (!readString(obj, at, "timestamp", &h.timestamp)) return h;
  if (!readString(obj, at, "type", &type)) return h;
  if (!readString(obj, at, "operation", &h.operation)) return h;
  (void)readString(obj, at, "outcome", &h.outcome);
  (void)readString(obj, at, "host_name", &h.hostName);
  return h;
}

int SyslogSeverity(const EventHead& h) {
  if (h.outcome == "failure") return kSeverityWarning;
  if (h.operation.substr(0, 6) == "agent-") return kSeverityNotice;
  return kSeverityInformational;
}

void AppendSyslogMessage(std::string& out, const SyslogFormat& f, std::string_view object) {
  const EventHead h = ReadEventHead(object);
  const int pri = f.facility * 8 + SyslogSeverity(h);
  char num[4];
  const auto [end, ec] = std::to_chars(num, num + sizeof num, pri);
  (void)ec;
  out += '<';
  out.append(num, end);
  out += ">1 ";
  out += isEventTime(h.timestamp) ? h.timestamp : std::string_view("-");
  out += ' ';
  if (h.hostName.empty()) {
    out += '-';
  } else {
    const std::string_view host = h.hostName.substr(0, 255);
    for (unsigned char c : host) out += (c < 33 || c > 126) ? '_' : static_cast<char>(c);
  }
  out += ' ';
  out += printUSASCII(f.appName, 48) ? std::string_view(f.appName) : std::string_view("-");
  out += ' ';
  out += printUSASCII(f.procID, 128) ? std::string_view(f.procID) : std::string_view("-");
  out += ' ';
  out += printUSASCII(h.operation, 32) ? h.operation : std::string_view("-");
  out += " - ";
  out += object;
}

}  // namespace output
