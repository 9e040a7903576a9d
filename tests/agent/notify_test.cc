#include "agent/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/fd.h"

namespace agent {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvGuard() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A datagram socket bound to `name` (a leading NUL byte makes it abstract).
base::UniqueFd BindDgram(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  return fd;
}

std::string Recv(int fd) {
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
}

TEST(AgentSdNotify, AbstractAddressGetsEachStateAsOneDatagram) {
  const std::string name = "fw-notify-test-" + std::to_string(::getpid());
  base::UniqueFd sock = BindDgram(std::string(1, '\0') + name);
  EnvGuard env("NOTIFY_SOCKET", ("@" + name).c_str());

  notifyReady();
  notifyWatchdog();
  sdNotify("STATUS=x");
  EXPECT_EQ(Recv(sock.get()), "READY=1");
  EXPECT_EQ(Recv(sock.get()), "WATCHDOG=1");
  EXPECT_EQ(Recv(sock.get()), "STATUS=x");
}

TEST(AgentSdNotify, PathAddress) {
  char dir[] = "/tmp/fw-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  {
    base::UniqueFd sock = BindDgram(path);
    EnvGuard env("NOTIFY_SOCKET", path.c_str());
    notifyReady();
    EXPECT_EQ(Recv(sock.get()), "READY=1");
    // The same name as a path must not reach an abstract socket and the
    // reverse: "@name" is not the file "name".
    EnvGuard env2("NOTIFY_SOCKET", ("@" + path).c_str());
    notifyReady();
    EXPECT_EQ(Recv(sock.get()), "<nothing>");
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(AgentSdNotify, UnsetEmptyOrDeadSocketIsSilent) {
  for (const char* v : {static_cast<const char*>(nullptr), "", "/nonexistent/notify", "@fw-none"}) {
    SCOPED_TRACE(v == nullptr ? "unset" : v);
    EnvGuard env("NOTIFY_SOCKET", v);
    notifyReady();  // must neither crash nor raise SIGPIPE
  }
}

TEST(AgentWatchdogInterval, HalfOfTheDeadline) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
  } kCases[] = {
      {nullptr, std::chrono::nanoseconds(0)},
      {"", std::chrono::nanoseconds(0)},
      {"abc", std::chrono::nanoseconds(0)},
      {"12x", std::chrono::nanoseconds(0)},
      {" 30000000", std::chrono::nanoseconds(0)},
      {"0", std::chrono::nanoseconds(0)},
      {"-30000000", std::chrono::nanoseconds(0)},
      {"99999999999999999999", std::chrono::nanoseconds(0)},  // beyond 64 bits
      {"1", std::chrono::nanoseconds(0)},                     // half rounds down to 0
      {"3", std::chrono::microseconds(1)},
      {"30000000", std::chrono::seconds(15)},
      {"+30000000", std::chrono::seconds(15)},
      // Half of the largest value overflows nanoseconds: the period must stay
      // positive, not wrap around.
      {"9223372036854775807", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EnvGuard env("WATCHDOG_USEC", c.value);
    EXPECT_EQ(watchdogInterval(), c.want);
  }
}

TEST(AgentWatchdogWriter, StuckBoundCoversTheLongestHealthyRound) {
  using std::chrono::seconds;
  struct Case {
    seconds timeout, batch, want;
  } kCases[] = {
      {seconds(15), seconds(5), seconds(60)},    // the defaults: the floor
      {seconds(1), seconds(1), seconds(60)},     // short settings: the floor
      {seconds(30), seconds(5), seconds(65)},    // replay pass + delivery + slack
      {seconds(0), seconds(120), seconds(120)},  // a long batch interval
      // Absurd settings saturate instead of overflowing the comparison.
      {seconds(std::numeric_limits<int64_t>::max()), seconds(std::numeric_limits<int64_t>::max()),
       seconds(300'000'000)},
      {seconds(-5), seconds(-5), seconds(60)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timeout.count());
    EXPECT_EQ(writerStuckAfter(c.timeout, c.batch), c.want);
  }
}

TEST(AgentWatchdogWriter, PingsOnlyWhileTheWriterProgresses) {
  using std::chrono::seconds;
  using Mono = std::chrono::steady_clock::time_point;
  const seconds bound = writerStuckAfter(seconds(15), seconds(5));
  // An injected clock: the instants are made up, nothing sleeps.
  const Mono t0 = Mono() + std::chrono::hours(24 * 365);
  struct Case {
    const char* name;
    Mono lastProgress, now;
    bool ping;
  } kCases[] = {
      {"idle writer reports the present", t0, t0, true},
      {"a round under way", t0, t0 + seconds(20), true},
      {"exactly at the bound", t0, t0 + bound, true},
      {"just past the bound", t0, t0 + bound + std::chrono::nanoseconds(1), false},
      {"stuck for an hour", t0, t0 + std::chrono::hours(1), false},
      // Progress read after `now` was taken (another thread): not stuck.
      {"progress newer than now", t0 + seconds(1), t0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writerProgressing(c.lastProgress, c.now, bound), c.ping);
  }
  // Even under a maximal bound the clock difference cannot overflow.
  const seconds huge = writerStuckAfter(seconds(std::numeric_limits<int64_t>::max()), seconds(0));
  EXPECT_TRUE(writerProgressing(t0, t0 + std::chrono::hours(24 * 365), huge));
  EXPECT_FALSE(writerProgressing(t0, t0 + huge + seconds(1), huge));
}

}  // namespace
}  // namespace agent
