// Names on flows: puts in each connection's events the name its client was
// given its destination's address for, chosen once, when the capture has
// handed over what arrived before the connection.
//
// Threads: onResponse on every capture thread, emitFlow on one thread at a
// time, nameFlow on any; held events are released by a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include <functional>
#include <string>
#include <unordered_map>

#include "agent/hold_queue.h"
#include "enrich/name_table.h"
#include "event/event.h"

namespace capture {
struct Observation;
}
namespace config {
struct Config;
}
namespace dnsparse {
struct Message;
}
namespace flows {
struct Flow;
}

namespace agent {

class EventQueue;

// The addresses WalkAnswers reads from `payload` (of which `m` is the
// successful parse), for the shape nearly every response without a CNAME
// has: every answer record an address (as the parser listed them, all
// kept), of the question's class, owned by one pointer to the question,
// itself spelled without pointers. Written to `out` (room for
// dnsparse::kMaxAnswers), and their number returned; nullopt for any other
// shape, which only the walk reads.
std::optional<size_t> QuestionAddresses(std::span<const uint8_t> payload,
                                        const dnsparse::Message& m,
                                        std::span<dnsparse::KeyedAnswer> out);

struct FlowNamesOptions {
  size_t MaxEntries = 100000;  // (client, address) pairs remembered
  // How long a new outbound connection's event waits for the response that
  // names its destination. The capture hands frames over a block at a time,
  // at most two 40 ms retire periods after the first one arrived, while
  // conntrack reports the connection at once.
  std::chrono::milliseconds Hold{250};
  size_t HoldCapacity = 512;
  // Outbound connections whose name is kept from their new event to their
  // close; past it, a close looks its name up again.
  size_t Connections = 65536;
};

// The settings of a configuration record, or nothing when enrich.dns_names
// is off (the agent then builds no FlowNames).
std::optional<FlowNamesOptions> FlowNamesOptionsFor(const config::Config& c);

// Threads in detail: onResponse on every capture read thread at once;
// emitFlow from the conntrack thread; nameFlow and nameConnection on the
// conntrack, connection-update and main threads; forgetOld and releaseAll on
// the main thread. The object's own thread releases a held event at its
// hold's deadline, or once the capture has passed it.
class FlowNames {
 public:
  // `out` must outlive the object; held flow events are queued to it.
  FlowNames(const FlowNamesOptions& opts, EventQueue& out);
  // Stops the release thread; events still held are dropped (releaseAll
  // first to keep them).
  ~FlowNames();
  FlowNames(const FlowNames&) = delete;
  FlowNames& operator=(const FlowNames&) = delete;

  // Tells whether the DNS capture has handed over every frame the kernel
  // received before a time (since the Unix epoch); any thread, never
  // waiting.
  using Progress = std::function<bool(std::chrono::nanoseconds)>;
  // With it, a new outbound connection is named only once the capture has
  // passed the moment the kernel reported it, by the latest answer the
  // client had received by then (or stays unnamed), and each held event is
  // looked at again every kProgressPoll. Without it the table's name is
  // taken as soon as there is one. Set before Start and the first emitFlow.
  void setProgress(Progress p) { progress_ = std::move(p); }
  static constexpr std::chrono::milliseconds kProgressPoll{2};

  // Starts the thread that releases each held event at its hold's end. Call
  // it once the process has given up its privileges: a thread keeps the
  // capability sets it started with. Until then a held event leaves only
  // when named, behind a later event, or at releaseAll.
  void Start();

  // One parsed DNS message as it was captured (the payload is read again for
  // a response's answer section): remembers the names a response gives its
  // client, then releases the held flow events it names.
  void onResponse(const capture::Observation& o, const dnsparse::Message& m);

  // Queues a flow event, named when the table knows its (source,
  // destination). The new event of an outbound connection whose name is not
  // settled yet is held (as is any later event of a pair that is held, so
  // that none overtakes it) and queued once named or when its hold ends.
  // The name (or none) an outbound connection's new event went out with is
  // the one its later events carry. Events of one pair are queued in the
  // order they were given, whichever thread releases them.
  void emitFlow(std::unique_ptr<event::Event> e, const flows::Flow& f);

  // For an event of a connection between its new event and its close (an
  // update): the name its new event went out with, else as nameFlow.
  void nameConnection(event::Event& e, const flows::Flow& f);

  // Sets e.dns_domain when a name is known for (src, dst) now.
  void nameFlow(event::Event& e, const net::IPAddr& src, const net::IPAddr& dst);

  // At the end of an aggregation window: names past their expiry forgotten.
  void forgetOld();

  // At shutdown: every held event now, named where possible.
  void releaseAll();

  size_t held() const { return hold_.Size(); }
  HoldQueueStats holdStats() const;
  enrich::NameTableStats nameStats() const { return names_.Stats(); }

 private:
  // One connection: its opening tuple as conntrack reports it.
  struct ConnKey {
    net::IPAddr src;
    net::IPAddr dst;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint8_t proto = 0;
    bool operator==(const ConnKey&) const = default;
  };
  struct ConnKeyHash {
    size_t operator()(const ConnKey& k) const;
  };
  struct Held {
    std::unique_ptr<event::Event> e;
    ConnKey key;
    bool isNew = false;  // the new event of an outbound connection
    bool isClose = false;
  };
  CaptureProgress progress(std::chrono::nanoseconds since) const;
  // Names and queues `h` now. A new outbound connection's name, `name`,
  // is kept for its later events; any other event takes what was kept for
  // its connection before `name`.
  void finish(Held h, enrich::NameTable::Name name);
  // For a new outbound connection: names and queues it when its name is
  // settled, else gives it back for the hold. Anything else is queued.
  bool tryFinish(Held& h, const flows::Flow& f, enrich::Time now);
  // With mu_ held: queues the held events that are due at `now`.
  void releaseLocked(enrich::Time now);
  void releaseLoop(std::stop_token stop);

  EventQueue& out_;
  enrich::NameTable names_;
  Progress progress_;
  const size_t maxConnections_;
  // The name each outbound connection went out with, until its close.
  std::mutex connMu_;  // taken after mu_ where both are
  std::unordered_map<ConnKey, std::optional<std::string>, ConnKeyHash> conns_;
  // Guards hold_ and orders the queueing of flow events: a held event is
  // queued under it, so a later event of its pair, which takes it too,
  // cannot be queued first. Queueing never blocks (EventQueue), so holding
  // it there costs a waiter no more than the queue's own lock would.
  mutable std::mutex mu_;
  std::condition_variable_any holdStarted_;  // the queue was empty and is not
  HoldQueue<Held> hold_;
  // How late the coarse clock may read: the release thread wakes that much
  // after a deadline, so that the table's clock has passed it too.
  const std::chrono::nanoseconds clockLag_;
  std::jthread releaser_;  // last: stops before the state it uses
};

}  // namespace agent
