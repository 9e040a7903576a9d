// The byte totals already reported for each live connection, so that the
// periodic table dumps can report what flowed since, and a connection's
// close what is left.
//
// Threads: every method takes the table's one mutex; the conntrack receive
// thread calls onNew and onDestroy while the dump thread walks a dump.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "attrib/attributor.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agent {

class UpdateTable {
 public:
  // At most `maxEntries` connections are tracked; past that each new one is
  // refused (counted) and reported as it would be without updates.
  explicit UpdateTable(size_t maxEntries);

  // A connection whose creation passed the filters, with the owner its
  // creation found: from now on its bytes are reported as they flow. One
  // that a dump listed before its creation was handled keeps its interim
  // records, and the bytes before its baseline go to its close; one whose
  // creation was handled before (a reuse after a lost close) starts again
  // from zero. Flows without a kernel identifier are ignored.
  void onNew(const flows::Flow& f, const std::optional<attrib::Owner>& owner);

  // How far a connection's bytes were accounted before its close: its
  // baseline plus its interim records.
  struct Reported {
    uint64_t input = 0;
    uint64_t output = 0;
  };
  // A connection's close: the bytes already reported when it had interim
  // records (its close then carries the remainder), nullopt when it had
  // none (its close stays as without updates). The connection leaves the
  // table either way.
  std::optional<Reported> onDestroy(const flows::Flow& f);

  // One interim record: the growth since the last report, the connection's
  // age and its owner.
  struct Interim {
    uint64_t input = 0;
    uint64_t output = 0;
    std::chrono::milliseconds age{0};
    std::optional<attrib::Owner> owner;
  };

  // A dump starts: entries listed from here to endDump count as seen.
  void beginDump();
  // One connection a dump listed, after the filters, with its totals so
  // far in f.InputBytes/OutputBytes, at `now`. A known connection whose
  // bytes grew gives an interim record; an unknown one (it predates the
  // agent, or its creation was lost or not handled yet) gets a baseline and
  // no record, so that bytes before it are never reported as interim.
  std::optional<Interim> onDumped(const flows::Flow& f, std::chrono::system_clock::time_point now);
  // The dump ended, having listed `listed` connections (filtered or not);
  // only a complete one may expire entries: those that two complete dumps
  // in a row did not list (their close was lost) leave.
  void endDump(bool complete, uint64_t listed);

  struct Counts {
    uint64_t dumps = 0;    // complete dumps
    uint64_t entries = 0;  // connections listed by dumps
    uint64_t interim = 0;  // interim records handed out
    uint64_t refused = 0;  // connections refused at the bound
    uint64_t expired = 0;  // entries removed as lost
    uint64_t size = 0;     // entries now
  };
  Counts counts() const;

 private:
  // The connection's opening tuple in 38 bytes (an IPAddr carries a zone
  // text that conntrack tuples never have): a table of a million entries is
  // mostly these.
  struct Tuple {
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint8_t proto = 0;
    bool v4 = false;
    bool operator==(const Tuple&) const = default;
  };
  struct Entry {
    Tuple tuple;
    // reported = baseline (bytes before the first dump of a connection whose
    // creation was not seen, never reported) + the interim records' bytes.
    Reported reported;
    Reported baseline;
    bool created = false;  // its creation was handled
    std::chrono::system_clock::time_point start;
    std::unique_ptr<attrib::Owner> owner;  // null without attribution
    uint64_t seenDump = 0;                 // the last dump that listed it
    uint8_t missed = 0;                    // complete dumps in a row that did not
    bool interim = false;                  // an interim record was handed out
  };
  static Tuple TupleOf(const flows::Flow& f);
  // With mu_ held: room for one more entry, or a refusal counted.
  bool roomLocked();

  const size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> table_;
  uint64_t dumpGen_ = 0;
  Counts counts_;
};

}  // namespace agent
