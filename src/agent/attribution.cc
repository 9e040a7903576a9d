#include "agent/attribution.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "event/event.h"
#include "flows/flow.h"
#include "metrics/snapshot.h"
#include "net/ip.h"

namespace agent {

namespace {

// The host's end: the opener of an outbound connection, the target of an
// inbound one (the accepted socket, or the listener while it waits).
attrib::Tuple HostEnd(const flows::Flow& f) {
  return f.Outbound ? attrib::Tuple::From(f.Proto, f.SrcIP, f.SrcPort, f.DstIP, f.DstPort)
                    : attrib::Tuple::From(f.Proto, f.DstIP, f.DstPort, f.SrcIP, f.SrcPort);
}

}  // namespace

base::Result<std::unique_ptr<Attribution>> Attribution::Open(LocalTest isLocal) {
  auto at = attrib::Attributor::Open();
  if (!at) return base::Fail(at.error());
  return std::make_unique<Attribution>(std::move(*at), std::move(isLocal));
}

Attribution::Attribution(std::unique_ptr<attrib::Attributor> at, LocalTest isLocal)
    : at_(std::move(at)), isLocal_(std::move(isLocal)) {}

void Attribution::count(bool hit) {
  lookups_.fetch_add(1, std::memory_order_release);
  if (hit) hits_.fetch_add(1, std::memory_order_release);
}

std::optional<attrib::Owner> Attribution::onFlow(const flows::Flow& f) {
  // Only TCP and UDP connections belong to a socket.
  if (f.Proto != IPPROTO_TCP && f.Proto != IPPROTO_UDP) return std::nullopt;
  const attrib::Tuple t = HostEnd(f);
  if (f.Kind == flows::FlowClosed) {
    // The socket is usually gone by now, and its tuple may already belong to
    // a newer connection: only what the creation found is trusted.
    std::optional<attrib::Owner> o = at_->Cached(t);
    at_->Forget(t);
    return o;
  }
  std::optional<attrib::Owner> o;
  if (auto ahead = takeEarly(f.Seq)) {
    o = std::move(*ahead);
    at_->Keep(t, o);
  } else {
    o = at_->Lookup(t, f.Outbound ? attrib::Direction::kOutbound : attrib::Direction::kInbound);
  }
  count(o.has_value());
  return o;
}

void Attribution::early(const flows::Flow& f) {
  if (f.Seq == 0 || f.Kind != flows::FlowNew) return;
  if (f.Proto != IPPROTO_TCP && f.Proto != IPPROTO_UDP) return;
  {
    std::lock_guard lk(earlyMu_);
    if (early_.size() >= kEarlyWaiting) return;
  }
  const attrib::Tuple t = HostEnd(f);
  // Kept aside rather than under the tuple: a destroy of an older
  // connection with the same tuple may still be on its way to onFlow, and
  // would take (and forget) this one's owner.
  std::optional<attrib::Owner> o =
      at_->Find(t, f.Outbound ? attrib::Direction::kOutbound : attrib::Direction::kInbound);
  std::lock_guard lk(earlyMu_);
  early_.push_back(Early{f.Seq, std::move(o)});
}

std::optional<std::optional<attrib::Owner>> Attribution::takeEarly(uint64_t seq) {
  if (seq == 0) return std::nullopt;
  std::lock_guard lk(earlyMu_);
  // Answers for flows the handler filtered out, or that came while it was
  // far behind, are older than any flow still to come.
  while (!early_.empty() && early_.front().seq < seq) early_.pop_front();
  if (early_.empty() || early_.front().seq != seq) return std::nullopt;
  std::optional<attrib::Owner> o = std::move(early_.front().owner);
  early_.pop_front();
  return o;
}

std::optional<attrib::Owner> Attribution::forQuery(const net::IPAddr& clientIP, uint16_t clientPort,
                                                   const net::IPAddr& serverIP,
                                                   uint16_t serverPort) {
  // Other hosts' queries seen in passing have no socket here: not asked,
  // not counted.
  if (isLocal_ && !isLocal_(clientIP.Unmap())) return std::nullopt;
  const attrib::Tuple t =
      attrib::Tuple::From(IPPROTO_UDP, clientIP, clientPort, serverIP, serverPort);
  // The query's own connection was usually looked up when conntrack
  // reported it, well before the capture hands the datagram over, and a
  // resolver like dig may have closed its socket in between.
  std::optional<attrib::Owner> o = at_->Cached(t);
  if (!o) o = at_->LookupQuery(t);
  // The port-only search dumps the family's UDP sockets, so it is kept for
  // a client known to be this host. The family comes from the tuple, where
  // a mapped client address has become plain IPv4.
  if (!o && isLocal_ && t.family != AF_UNSPEC) o = at_->LookupUDPPort(t.family, clientPort);
  count(o.has_value());
  return o;
}

Attribution::Counts Attribution::counts() const {
  Counts c;
  // A lookup is counted before its hit, so hits are read first: a lookup
  // finishing in between cannot make the difference wrap.
  c.hits = hits_.load(std::memory_order_acquire);
  c.lookups = lookups_.load(std::memory_order_acquire);
  c.misses = c.lookups >= c.hits ? c.lookups - c.hits : 0;
  c.errors = at_->counters().errors;
  return c;
}

void Attribution::appendExtras(std::vector<metrics::Extra>& out) const {
  const Counts c = counts();
  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } series[] = {
      {"attrib_lookups", "Connections and DNS queries whose owning socket was looked up.",
       c.lookups},
      {"attrib_hits", "Lookups that found the owning socket.", c.hits},
      {"attrib_misses", "Lookups that found no owning socket (already gone, or no answer in time).",
       c.misses},
      {"attrib_errors", "Socket-diagnostics round trips that failed or timed out.", c.errors},
  };
  for (const auto& s : series) {
    metrics::AddExtra(out, s.name, s.help, metrics::Extra::Type::kCounter, s.value);
  }
}

void SetOwner(event::Event& e, const std::optional<attrib::Owner>& o) {
  if (!o) return;
  e.process_unit = o->unit;
  e.process_uid = o->uid;
}

}  // namespace agent
