// Arbitrary datagrams through the ctnetlink decoder and the flow conversion,
// as the watcher's reader and receive loop would see them, and through the
// walk over a table dump's answer as the dump thread sees it. Beyond memory
// errors, traps on a flow that breaks what the agent relies on.
#include <cstddef>
#include <cstdint>

#include "flows/conntrack.h"
#include "flows/ctnetlink.h"
#include "flows/dump.h"
#include "flows/watcher_peer.h"

namespace {

flows::Watcher& TheWatcher() {
  static flows::Watcher* w = [] {
    auto d = flows::testing::WatcherPeer::Detached();
    flows::testing::WatcherPeer::ReplaceLocal(
        *d, {net::IPAddr::V4(192, 0, 2, 1), net::IPAddr::V4(127, 0, 0, 1),
             *net::IPAddr::Parse("2001:db8::1")});
    return d.release();
  }();
  return *w;
}

void Check(const flows::Flow& f) {
  if (!f.SrcIP.valid() || !f.DstIP.valid()) __builtin_trap();
  if (f.SrcIP.Is4In6() || f.DstIP.Is4In6()) __builtin_trap();
  if (f.Kind == flows::FlowNew && (f.InputBytes != 0 || f.OutputBytes != 0)) __builtin_trap();
  if (f.HasICMP && (f.SrcPort != 0 || f.DstPort != 0)) __builtin_trap();
  if (!f.HasICMP && (f.ICMPType != 0 || f.ICMPCode != 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flows::Watcher& w = TheWatcher();
  (void)flows::decodeDatagram(
      data, size,
      [&](const flows::CtEvent& ev) {
        if (std::optional<flows::Flow> f = w.convert(ev)) Check(*f);
      },
      [](base::Error) {});
  // The whole input as one message, whatever its header claims.
  (void)flows::decodeMessage(data, size);
  // As a dump's answer, sequence 0 (the corpus's); every record handed over
  // is counted, and oriented as an update.
  flows::DumpCounts counts;
  uint64_t seen = 0;
  (void)flows::DecodeDumpDatagram(data, size, 0, &counts, [&](const flows::CtFlow& c) {
    seen++;
    if (std::optional<flows::Flow> f = w.orient(c, flows::FlowUpdate)) Check(*f);
  });
  if (seen != counts.entries) __builtin_trap();
  return 0;
}
