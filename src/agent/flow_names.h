// Names on flows: puts in each flow event the name its client was given its
// destination's address for, holding a new connection's event for its name.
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
#include <stop_token>
#include <thread>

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

struct FlowNamesOptions {
  size_t maxEntries = 100000;  // (client, address) pairs remembered
  // How long a new outbound connection's event waits for the response that
  // names its destination. The capture hands frames over a block at a time,
  // at most two 40 ms retire periods after the first one arrived, while
  // conntrack reports the connection at once.
  std::chrono::milliseconds hold{250};
  size_t holdCapacity = 512;
};

// The settings of a configuration record, or nothing when enrich.dns_names
// is off (the agent then builds no FlowNames).
std::optional<FlowNamesOptions> FlowNamesOptionsFor(const config::Config& c);

// Threads in detail: onResponse on every capture read thread at once;
// emitFlow from the conntrack thread; nameFlow on the conntrack and the main
// thread; forgetOld and releaseAll on the main thread. The object's own
// thread releases a held event at its hold's deadline.
class FlowNames {
 public:
  // `out` must outlive the object; held flow events are queued to it.
  FlowNames(const FlowNamesOptions& opts, EventQueue& out);
  // Stops the release thread; events still held are dropped (releaseAll
  // first to keep them).
  ~FlowNames();
  FlowNames(const FlowNames&) = delete;
  FlowNames& operator=(const FlowNames&) = delete;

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
  // known yet is held (as is any later event of a pair that is held, so that
  // none overtakes it) and queued once named or when its hold ends. Events
  // of one pair are queued in the order they were given, whichever thread
  // releases them.
  void emitFlow(std::unique_ptr<event::Event> e, const flows::Flow& f);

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
  using Held = std::unique_ptr<event::Event>;
  // With mu_ held: queues the held events that are due at `now`.
  void releaseLocked(enrich::Time now);
  void emitHeld(Held e, enrich::NameTable::Name name);
  void releaseLoop(std::stop_token stop);

  EventQueue& out_;
  enrich::NameTable names_;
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
