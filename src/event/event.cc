// Common fields, timestamp text and protocol names of the event record.
#include "event/event.h"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#endif

#include "event/digits.h"
#include "event/fields.h"
#include "event/json_write.h"

namespace event {
namespace {

constexpr int64_t kMsPerDay = 86400000;

inline char* Put2(char* p, unsigned v) {
  std::memcpy(p, internal::kDigits2 + 2 * v, 2);
  return p + 2;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (Howard Hinnant's
// civil_from_days): exact for negative counts too, no table, no time zone.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

// Memory of Events freed on a thread, kept for the next ones made there.
// Trivially destructible, so that it stays usable (as closed) while and after
// the thread's other thread-local objects are destroyed. Kept blocks are
// poisoned for the address sanitizer, which so still sees a freed Event used.
struct EventCache {
  static constexpr int kSize = 8;
  void* blocks[kSize];
  int n;
  bool closed;
};
thread_local EventCache tlCache;

// Frees the kept blocks when the thread ends; later frees go straight to the
// allocator.
struct EventCacheCloser {
  bool armed = false;
  ~EventCacheCloser() {
    tlCache.closed = true;
    while (tlCache.n > 0) {
      void* p = tlCache.blocks[--tlCache.n];
      ASAN_UNPOISON_MEMORY_REGION(p, sizeof(Event));
      ::operator delete(p);
    }
  }
};
thread_local EventCacheCloser tlCloser;

}  // namespace

void* Event::operator new(std::size_t n) {
  EventCache& c = tlCache;
  if (n == sizeof(Event) && c.n > 0) {
    void* p = c.blocks[--c.n];
    ASAN_UNPOISON_MEMORY_REGION(p, n);
    return p;
  }
  return ::operator new(n);
}

void Event::operator delete(void* p, std::size_t n) noexcept {
  EventCache& c = tlCache;
  if (n == sizeof(Event) && !c.closed && c.n < EventCache::kSize) {
    // The first block kept makes sure the thread frees them at its end.
    if (c.n == 0) tlCloser.armed = true;
    ASAN_POISON_MEMORY_REGION(p, n);
    c.blocks[c.n++] = p;
    return;
  }
  // Unsized: clang builds (the fuzz targets) do not enable sized
  // deallocation by default.
  ::operator delete(p);
}

char* json::WriteTime(char* const out, Time t) {
  // floor, not duration_cast: before 1970 the count is negative and a
  // truncation toward zero would name the next millisecond.
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t days = ms / kMsPerDay;
  int64_t rem = ms % kMsPerDay;
  if (rem < 0) {
    rem += kMsPerDay;
    days -= 1;
  }
  const Civil c = CivilFromDays(days);
  const auto msOfDay = static_cast<unsigned>(rem);

  char* p = out;
  // The year takes at least four digits, with a sign when negative; the
  // clock's range (about 1677 to 2262) never needs more, but stay exact.
  int64_t y = c.year;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  if (y < 10000) {
    p = Put2(p, static_cast<unsigned>(y / 100));
    p = Put2(p, static_cast<unsigned>(y % 100));
  } else {
    char tmp[20];
    int n = 0;
    while (y > 0) {
      tmp[n++] = static_cast<char>('0' + y % 10);
      y /= 10;
    }
    while (n > 0) *p++ = tmp[--n];
  }
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = 'T';
  p = Put2(p, msOfDay / 3600000);
  *p++ = ':';
  p = Put2(p, msOfDay / 60000 % 60);
  *p++ = ':';
  p = Put2(p, msOfDay / 1000 % 60);
  *p++ = '.';
  const unsigned milli = msOfDay % 1000;
  *p++ = static_cast<char>('0' + milli / 100);
  p = Put2(p, milli % 100);
  *p++ = 'Z';
  return p;
}

void AppendTime(std::string& out, Time t) {
  char buf[json::kMaxTime];
  out.append(buf, static_cast<size_t>(json::WriteTime(buf, t) - buf));
}

std::string FormatTime(Time t) {
  std::string s;
  AppendTime(s, t);
  return s;
}

std::string_view ProtoName(uint8_t proto) {
  switch (proto) {
    case 1:
      return "ICMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 58:
      return "IPV6-ICMP";
    default:
      return {};
  }
}

void Event::Stamp(std::string_view host, std::string_view version, Time t) {
  // assign() instead of fresh strings: a reused Event keeps its buffers.
  timestamp.clear();
  AppendTime(timestamp, t);
  type.assign("network");
  host_name.assign(host);
  app_name.assign("tnw-ferrowatch");
  source_name.assign("tnw-ferrowatch");
  source_type.assign("host-network");
  vendor.assign("tarnwick");
  product.assign("ferrowatch");
  app_version.assign(version);
}

// clang-format off
#define FW_CLEAR_ALWAYS(name) name.clear();
#define FW_CLEAR_STR(name) name.clear();
#define FW_CLEAR_U16(name) name = 0;
#define FW_CLEAR_U64(name) name = 0;
#define FW_CLEAR_I64(name) name = 0;
#define FW_CLEAR_OPT8(name) name.reset();
#define FW_CLEAR_OPT32(name) name.reset();
#define FW_CLEAR_OPT64(name) name.reset();
#define FW_CLEAR_OPTB(name) name.reset();
// clang-format on
#define FW_CLEAR(kind, name) FW_CLEAR_##kind(name)

void Event::Clear() { FW_EVENT_FIELDS(FW_CLEAR) }

}  // namespace event
