#include "agent/flow_names.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "agent/enrich_clock.h"
#include "agent/event_queue.h"
#include "base/thread.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/answers.h"
#include "dnsparse/dnsparse.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agent {
namespace {

// The question's name starts right after the fixed header, and a pointer to
// it is these two bytes.
constexpr size_t kQuestionAt = 12;
constexpr uint8_t kPointerToQuestion[2] = {0xC0, kQuestionAt};
constexpr uint16_t kTypeA = 1;
// Most bytes of a name's labels and length bytes, the final zero aside.
constexpr size_t kMaxNameBytes = 255;

// True when the name at the question's place is labels only, within the
// name length limit: the walk then knows a pointer to it by its offset.
bool QuestionIsPlain(std::span<const uint8_t> p) {
  size_t at = kQuestionAt;
  while (at < p.size()) {
    const uint8_t len = p[at];
    if ((len & 0xC0) != 0) return false;
    if (len == 0) return at - kQuestionAt <= kMaxNameBytes;
    at += size_t{len} + 1;
  }
  return false;
}

}  // namespace

std::optional<size_t> QuestionAddresses(std::span<const uint8_t> p, const dnsparse::Message& m,
                                        std::span<dnsparse::KeyedAnswer> out) {
  // Every record the header announces is one of the parser's addresses: no
  // CNAME to follow, no record the parser passed over.
  const size_t n = m.Answers.size();
  if (!m.Response || n == 0 || m.AnswerCount != n || n > out.size()) return std::nullopt;
  for (const dnsparse::Answer& a : m.Answers) {
    if (a.Class != m.QClass || size_t{a.OwnerAt} + 2 > p.size() ||
        p[a.OwnerAt] != kPointerToQuestion[0] || p[a.OwnerAt + 1] != kPointerToQuestion[1]) {
      return std::nullopt;
    }
  }
  if (!QuestionIsPlain(p)) return std::nullopt;
  for (size_t i = 0; i < n; i++) {
    const dnsparse::Answer& a = m.Answers[i];
    dnsparse::KeyedAnswer& k = out[i];
    // Written in place, as the walk does.
    if (a.Type == kTypeA) {
      k.Addr.setV4(a.Data.data());
    } else {
      k.Addr.setV6(a.Data.data());
    }
    // TTLs with the top bit set count as zero (RFC 2181 section 8).
    k.TTL = (a.TTL & 0x80000000u) != 0 ? 0 : a.TTL;
  }
  return n;
}

std::optional<FlowNamesOptions> FlowNamesOptionsFor(const config::Config& c) {
  if (!c.Enrich.DNSNames) return std::nullopt;
  FlowNamesOptions o;
  o.MaxEntries = static_cast<size_t>(std::max<int64_t>(0, c.Enrich.DNSNamesMaxEntries));
  return o;
}

FlowNames::FlowNames(const FlowNamesOptions& opts, EventQueue& out)
    : out_(out),
      names_(enrich::NameTableOptions{.MaxEntries = opts.MaxEntries}),
      maxConnections_(opts.Connections),
      hold_(opts.HoldCapacity, opts.Hold),
      clockLag_(base::CoarseResolution()) {}

void FlowNames::Start() {
  if (!releaser_.joinable()) {
    releaser_ = base::StartWorker([this](std::stop_token stop) { releaseLoop(stop); });
  }
}

FlowNames::~FlowNames() {
  releaser_.request_stop();
  if (releaser_.joinable()) releaser_.join();
}

void FlowNames::releaseLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const std::optional<enrich::Time> next = hold_.NextDeadline();
    if (!next) {
      holdStarted_.wait(lock, stop, [this] { return hold_.NextDeadline().has_value(); });
      continue;
    }
    // Deadlines only grow (every hold lasts the same), so nothing that
    // arrives meanwhile is due sooner: sleep until this one, then release
    // with a time no earlier than it, since the precise clock has passed it.
    // The capture's progress tells nobody when it moves: with it, the
    // oldest event is looked at again every poll period meanwhile.
    auto at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next + clockLag_));
    bool deadline = true;
    if (progress_) {
      const auto poll = std::chrono::steady_clock::now() + kProgressPoll;
      if (poll < at) {
        at = poll;
        deadline = false;
      }
    }
    if (holdStarted_.wait_until(lock, stop, at, [] { return false; })) continue;
    if (stop.stop_requested()) break;
    releaseLocked(deadline ? std::max(TableNow(), *next) : TableNow());
  }
}

size_t FlowNames::ConnKeyHash::operator()(const ConnKey& k) const {
  const std::hash<net::IPAddr> h;
  size_t v = h(k.src) * 0x9e3779b97f4a7c15ULL ^ h(k.dst);
  v = v * 0x9e3779b97f4a7c15ULL ^ (size_t{k.srcPort} << 24 | size_t{k.dstPort} << 8 | k.proto);
  return v;
}

CaptureProgress FlowNames::progress(std::chrono::nanoseconds since) const {
  if (!progress_) return CaptureProgress::kUntracked;
  // Held only behind an earlier event of its pair, it waits for nothing of
  // its own (its name is its connection's).
  if (since.count() == 0) return CaptureProgress::kPassed;
  return progress_(since) ? CaptureProgress::kPassed : CaptureProgress::kBehind;
}

void FlowNames::finish(Held h, enrich::NameTable::Name name) {
  if (h.isNew) {
    std::lock_guard lock(connMu_);
    // A table full of connections whose close never came: the newest go
    // without, their closes looked up again.
    if (conns_.size() < maxConnections_ || conns_.contains(h.key)) conns_[h.key] = name;
  } else {
    std::lock_guard lock(connMu_);
    if (auto it = conns_.find(h.key); it != conns_.end()) {
      name = it->second;
      if (h.isClose) conns_.erase(it);
    }
  }
  if (name) h.e->dns_domain = std::move(*name);
  out_.Enqueue(std::move(h.e));
}

bool FlowNames::tryFinish(Held& h, const flows::Flow& f, enrich::Time now) {
  if (!h.isNew) {
    finish(std::move(h), names_.Lookup(f.SrcIP, f.DstIP, now));
    return true;
  }
  const CaptureProgress p = progress(f.Time.time_since_epoch());
  if (p == CaptureProgress::kBehind) return false;
  // Passed: every answer the client had when it connected is in the table,
  // and one it received since names another lookup.
  enrich::NameTable::Name name =
      names_.Lookup(f.SrcIP, f.DstIP, now,
                    p == CaptureProgress::kPassed ? f.Time.time_since_epoch()
                                                  : enrich::NameTable::kAnyTime);
  if (!name && p == CaptureProgress::kUntracked) return false;
  finish(std::move(h), std::move(name));
  return true;
}

void FlowNames::releaseLocked(enrich::Time now) {
  (void)hold_.Release(
      names_, now, [this](std::chrono::nanoseconds t) { return progress(t); },
      [this](Held h, enrich::NameTable::Name n) { finish(std::move(h), std::move(n)); });
}

void FlowNames::onResponse(const capture::Observation& o, const dnsparse::Message& m) {
  // Only the addresses of a response name anything; where the parser found
  // none, the chain walk finds none either.
  if (!m.Response || m.Answers.empty()) return;
  // Each capture thread reads into its own, reused between messages: the
  // parser's answers where they are the whole story, else the chain walk.
  const std::span<const uint8_t> payload(o.Payload.data(), o.Payload.size());
  thread_local std::array<dnsparse::KeyedAnswer, dnsparse::kMaxAnswers> direct;
  thread_local dnsparse::Answers walked;
  std::span<const dnsparse::KeyedAnswer> keys;
  if (const std::optional<size_t> n = QuestionAddresses(payload, m, direct)) {
    keys = std::span<const dnsparse::KeyedAnswer>(direct.data(), *n);
  } else {
    dnsparse::WalkAnswers(payload, m, walked);
    keys = walked.Keys();
  }
  if (keys.empty()) return;
  const enrich::Time now = TableNow();
  // The connections this response comes after are settled by the answers
  // before it: they go out before it enters the table, so that a client's
  // next lookup of another name for the same address cannot name them.
  if (hold_.Size() != 0) {
    std::lock_guard lock(mu_);
    releaseLocked(now);
  }
  // The client is the response's destination; its address converted in
  // place (see AddrKey).
  names_.Observe(enrich::AddrKey(o.DstIP), m.Question, keys, now, o.Time);
  // The flows this response names go out now rather than at their hold's
  // end. A hold that begins just after this look sees the name itself.
  if (hold_.Size() != 0) {
    std::lock_guard lock(mu_);
    releaseLocked(now);
  }
}

void FlowNames::emitFlow(std::unique_ptr<event::Event> e, const flows::Flow& f) {
  const enrich::Time now = TableNow();
  // Only a new outbound connection can be waiting for a response this host
  // is about to hand over; any other event is not worth delaying.
  Held h{std::move(e), ConnKey{f.SrcIP, f.DstIP, f.SrcPort, f.DstPort, f.Proto},
         f.Kind == flows::FlowNew && f.Outbound, f.Kind == flows::FlowClosed};
  // Nothing held, nor still on its way out: this event overtakes none.
  if (hold_.Size() == 0 && tryFinish(h, f, now)) return;
  std::lock_guard lock(mu_);
  // Held events whose hold ended go first, so that order is kept.
  if (hold_.Size() != 0) releaseLocked(now);
  const bool wasEmpty = hold_.Size() == 0;
  const std::chrono::nanoseconds since =
      h.isNew ? f.Time.time_since_epoch() : std::chrono::nanoseconds(0);
  if (!wasEmpty && hold_.Holding(f.SrcIP, f.DstIP)) {
    if (hold_.Hold(f.SrcIP, f.DstIP, std::move(h), now, since)) return;
    // Refused (queue full): go out at once, unnamed like the first would be.
    finish(std::move(h), names_.Lookup(f.SrcIP, f.DstIP, now));
    return;
  }
  if (h.e && tryFinish(h, f, now)) return;
  if (hold_.Hold(f.SrcIP, f.DstIP, std::move(h), now, since)) {
    if (wasEmpty) holdStarted_.notify_one();
    return;
  }
  finish(std::move(h), std::nullopt);
}

void FlowNames::nameConnection(event::Event& e, const flows::Flow& f) {
  {
    std::lock_guard lock(connMu_);
    if (auto it = conns_.find(ConnKey{f.SrcIP, f.DstIP, f.SrcPort, f.DstPort, f.Proto});
        it != conns_.end()) {
      if (it->second) e.dns_domain = *it->second;
      return;
    }
  }
  nameFlow(e, f.SrcIP, f.DstIP);
}

void FlowNames::nameFlow(event::Event& e, const net::IPAddr& src, const net::IPAddr& dst) {
  (void)names_.Lookup(src, dst, TableNow(), &e.dns_domain);
}

void FlowNames::forgetOld() { (void)names_.Expire(TableNow()); }

void FlowNames::releaseAll() {
  std::lock_guard lock(mu_);
  (void)hold_.ReleaseAll(
      names_, TableNow(), [this](std::chrono::nanoseconds t) { return progress(t); },
      [this](Held h, enrich::NameTable::Name n) { finish(std::move(h), std::move(n)); });
}

HoldQueueStats FlowNames::holdStats() const {
  std::lock_guard lock(mu_);
  return hold_.Stats();
}

}  // namespace agent
