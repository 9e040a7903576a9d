#include "agent/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace agent {

void sdNotify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || env[0] == '\0') return;
  const std::string_view path(env);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Abstract socket names carry no terminating NUL: the address length, not
  // a terminator, says where the name ends.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (addr.sun_path[0] != '\0' && path.size() < sizeof(addr.sun_path)) len += 1;

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return;
  // MSG_NOSIGNAL: a vanished service manager must not kill the agent.
  (void)::send(fd.get(), state.data(), state.size(), MSG_NOSIGNAL);
}

void notifyReady() { sdNotify("READY=1"); }

void notifyWatchdog() { sdNotify("WATCHDOG=1"); }

std::chrono::seconds writerStuckAfter(std::chrono::seconds deliveryTimeout,
                                      std::chrono::seconds batchInterval) {
  // Settings far beyond any sensible value are cut to a bound that still
  // fits in nanoseconds once doubled and added, so the comparison with a
  // clock difference cannot overflow.
  constexpr int64_t kCap = 100'000'000;  // about three years
  const int64_t t = std::clamp<int64_t>(deliveryTimeout.count(), 0, kCap);
  const int64_t b = std::clamp<int64_t>(batchInterval.count(), 0, kCap);
  return std::chrono::seconds(std::max<int64_t>(2 * t + b, 60));
}

bool writerProgressing(std::chrono::steady_clock::time_point lastProgress,
                       std::chrono::steady_clock::time_point now, std::chrono::seconds stuckAfter) {
  return now - lastProgress <= stuckAfter;
}

std::chrono::nanoseconds watchdogInterval() {
  const char* env = std::getenv("WATCHDOG_USEC");
  if (env == nullptr || env[0] == '\0') return std::chrono::nanoseconds(0);
  std::string_view s(env);
  // A leading "+" is a valid sign for a decimal integer; from_chars does not
  // take it, so strip it here (a second sign after it stays an error).
  if (s.front() == '+') s.remove_prefix(1);
  int64_t usec = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), usec, 10);
  if (ec != std::errc() || end != s.data() + s.size() || usec <= 0) {
    return std::chrono::nanoseconds(0);
  }
  // Half of a huge deadline does not fit in nanoseconds; a wrapped value
  // would turn into a negative period (no watchdog at all) or a tiny one
  // (pings far too often). The longest period that fits serves the same end.
  const int64_t half = usec / 2;
  constexpr int64_t kMaxUsec = std::chrono::nanoseconds::max().count() / 1000;
  if (half > kMaxUsec) return std::chrono::nanoseconds::max();
  return std::chrono::microseconds(half);
}

}  // namespace agent
