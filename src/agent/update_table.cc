#include "agent/update_table.h"

#include <algorithm>
#include <cstring>

namespace agent {

UpdateTable::UpdateTable(size_t maxEntries) : max_(maxEntries) {}

UpdateTable::Tuple UpdateTable::TupleOf(const flows::Flow& f) {
  Tuple t;
  t.v4 = f.SrcIP.Is4();
  const size_t n = t.v4 ? 4 : 16;
  std::memcpy(t.src.data(), f.SrcIP.bytes(), n);
  std::memcpy(t.dst.data(), f.DstIP.bytes(), n);
  t.srcPort = f.SrcPort;
  t.dstPort = f.DstPort;
  t.proto = f.Proto;
  return t;
}

namespace {

std::unique_ptr<attrib::Owner> Keep(const std::optional<attrib::Owner>& o) {
  return o ? std::make_unique<attrib::Owner>(*o) : nullptr;
}

}  // namespace

bool UpdateTable::roomLocked() {
  if (table_.size() < max_) return true;
  counts_.refused++;
  return false;
}

void UpdateTable::onNew(const flows::Flow& f, const std::optional<attrib::Owner>& owner) {
  if (!f.HasID) return;
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find(f.ID);
  if (it == table_.end()) {
    if (!roomLocked()) return;
    it = table_.emplace(f.ID, Entry{}).first;
  }
  Entry& e = it->second;
  const Tuple t = TupleOf(f);
  if (!e.created && e.tuple == t) {
    // Listed by a dump first: the same connection, whose bytes before the
    // baseline are its own and go to its close.
    e.reported.input -= e.baseline.input;
    e.reported.output -= e.baseline.output;
    e.baseline = Reported{};
    e.created = true;
    e.start = f.Time;
    e.owner = Keep(owner);
    return;
  }
  e = Entry{};
  e.tuple = t;
  e.created = true;
  e.start = f.Time;
  e.owner = Keep(owner);
  // Not listed by a dump yet: counted as seen by the current one, so that a
  // dump already past its place in the table does not count it as missed.
  e.seenDump = dumpGen_;
}

std::optional<UpdateTable::Reported> UpdateTable::onDestroy(const flows::Flow& f) {
  if (!f.HasID) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find(f.ID);
  if (it == table_.end() || !(it->second.tuple == TupleOf(f))) return std::nullopt;
  std::optional<Reported> r;
  if (it->second.interim) r = it->second.reported;
  table_.erase(it);
  return r;
}

void UpdateTable::beginDump() {
  std::lock_guard<std::mutex> l(mu_);
  dumpGen_++;
}

std::optional<UpdateTable::Interim> UpdateTable::onDumped(
    const flows::Flow& f, std::chrono::system_clock::time_point now) {
  if (!f.HasID) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  const Tuple t = TupleOf(f);
  auto it = table_.find(f.ID);
  if (it != table_.end() && !(it->second.tuple == t)) {
    // The identifier now names another connection: the old one's close was
    // lost. The newcomer is unknown.
    table_.erase(it);
    it = table_.end();
  }
  if (it == table_.end()) {
    if (!roomLocked()) return std::nullopt;
    Entry e;
    e.tuple = t;
    e.reported = e.baseline = Reported{f.InputBytes, f.OutputBytes};
    e.start = now;
    e.seenDump = dumpGen_;
    table_.emplace(f.ID, std::move(e));
    return std::nullopt;
  }
  Entry& e = it->second;
  e.seenDump = dumpGen_;
  e.missed = 0;
  if (f.InputBytes < e.reported.input || f.OutputBytes < e.reported.output) {
    // Totals never shrink for one connection: this is another one under the
    // same identifier and tuple whose creation was not seen. Start afresh.
    e.reported = e.baseline = Reported{f.InputBytes, f.OutputBytes};
    e.interim = false;
    e.created = false;
    e.start = now;
    e.owner.reset();
    return std::nullopt;
  }
  if (f.InputBytes == e.reported.input && f.OutputBytes == e.reported.output) {
    return std::nullopt;  // idle since the last report
  }
  Interim r;
  r.input = f.InputBytes - e.reported.input;
  r.output = f.OutputBytes - e.reported.output;
  r.age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.start);
  if (r.age.count() < 0) r.age = std::chrono::milliseconds(0);
  if (e.owner) r.owner = *e.owner;
  e.reported = Reported{f.InputBytes, f.OutputBytes};
  e.interim = true;
  counts_.interim++;
  return r;
}

void UpdateTable::endDump(bool complete, uint64_t listed) {
  std::lock_guard<std::mutex> l(mu_);
  counts_.entries += listed;
  if (!complete) return;
  counts_.dumps++;
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = it->second;
    if (e.seenDump == dumpGen_) {
      ++it;
      continue;
    }
    if (++e.missed >= 2) {
      it = table_.erase(it);
      counts_.expired++;
    } else {
      ++it;
    }
  }
}

UpdateTable::Counts UpdateTable::counts() const {
  std::lock_guard<std::mutex> l(mu_);
  Counts c = counts_;
  c.size = table_.size();
  return c;
}

}  // namespace agent
