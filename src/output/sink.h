// The destination of the output pipeline.
//
// A `Sink` receives batches from the writer thread: a batch the writer has
// just encoded (`DeliverBatch`), or a batch body kept in the spool and read
// back (`Deliver`). Both are called by that one thread only, one call at a
// time; `Abort` may come from any thread, and `Describe` reads only what the
// sink was built with and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "output/batch.h"
#include "output/report.h"

namespace output {

class ConnectedPeers;

class Sink {
 public:
  virtual ~Sink() = default;

  // Hands one batch body (one compact JSON array of event objects) to the
  // destination. No error means the destination has accepted the whole
  // batch; any error makes the writer spool the body or keep it spooled.
  [[nodiscard]] virtual base::Status Deliver(std::string_view body) = 0;

  // Hands one freshly encoded batch to the destination, with the same
  // outcome as Deliver(batch.body()), which is what it does unless a sink
  // can use the events' texts one by one.
  [[nodiscard]] virtual base::Status DeliverBatch(const Batch& batch) {
    return Deliver(batch.body());
  }

  // Deliver for a spooled body that carries a batch id (batch_id.h): a sink
  // that can pass the id on sends it with the body, so that the destination
  // can tell a repeat; others ignore it.
  [[nodiscard]] virtual base::Status DeliverWithID(std::string_view body,
                                                   std::string_view batchID) {
    (void)batchID;
    return Deliver(body);
  }

  // Right after a refused Deliver: whether the destination refused that body
  // for good, so that sending it again can never succeed (it answered that
  // the request itself is wrong), rather than being unable to take it now.
  virtual bool LastRefusalPermanent() const { return false; }

  // Right after an accepted delivery: how many of its events the sink had
  // to leave out because the destination cannot carry them (a message too
  // long for one datagram). They count as dropped, not as sent.
  virtual uint64_t LastDropped() const { return 0; }

  // Right after a refused delivery: why it failed, for the failure counts.
  virtual FailureCause LastFailureCause() const { return FailureCause::kOther; }

  // Right after a refused delivery: how long the destination asked to be
  // left alone before the next attempt (an HTTP Retry-After); zero when it
  // did not ask.
  virtual std::chrono::nanoseconds LastRetryAfter() const { return {}; }

  // At a reload (SIGHUP), from the agent's main thread: look again at what
  // the sink reads from files (a rotated token) before its next request.
  virtual void Reread() {}

  // Makes a delivery in progress, and every later one, fail promptly instead
  // of waiting for the destination. Called from any thread when the writer's
  // final drain runs out of time; a sink whose deliveries cannot hang need
  // not do anything.
  virtual void Abort() {}

  // Short text naming the destination ("stdout", "http <url>").
  virtual std::string Describe() const = 0;

  // Where a sink that connects tells the address and port of each
  // destination it has connected to; set before the first delivery, and
  // outliving the sink. Sinks that connect to nothing ignore it.
  void SetPeers(ConnectedPeers* p) { peers_ = p; }

 protected:
  ConnectedPeers* peers_ = nullptr;
};

}  // namespace output
