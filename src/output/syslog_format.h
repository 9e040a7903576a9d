// RFC 5424 syslog messages made from encoded events: pure functions, safe
// from any thread.
//
// A message is "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID - MSG" where
// TIMESTAMP, HOSTNAME, MSGID and the severity come from the event's own
// fields and MSG is the event's JSON object byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace output {

// Severities used for events.
inline constexpr int kSeverityWarning = 4;
inline constexpr int kSeverityNotice = 5;
inline constexpr int kSeverityInformational = 6;

// The leading fields of one encoded event object, as views into it. The
// encoder writes timestamp, type, operation, outcome and host_name first and
// in that order, so they are read off the front without decoding the rest.
// A field that is absent or not a plain string is empty.
struct EventHead {
  std::string_view timestamp;
  std::string_view operation;
  std::string_view outcome;
  std::string_view hostName;
};
EventHead ReadEventHead(std::string_view object);

// Status events (the agent's own start-up, heartbeat and errors) are notice,
// events whose outcome is failure are warning, all others informational.
int SyslogSeverity(const EventHead& h);

struct SyslogFormat {
  int facility = 3;
  std::string appName = "tnw-ferrowatch";
  std::string procID;  // the process id as text
};

// Appends the message for `object` to `out`. Header fields that are empty or
// not what RFC 5424 allows there become "-" (NILVALUE), or have their
// disallowed bytes replaced by '_' (HOSTNAME), so the header always parses.
void AppendSyslogMessage(std::string& out, const SyslogFormat& f, std::string_view object);

}  // namespace output
