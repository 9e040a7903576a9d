// The conntrack watcher: one netfilter netlink socket subscribed to the
// kernel's new and destroy connection events, turned into `Flow` values for
// the agent's flow handler.
//
// Threads: `Run` blocks its caller (the receive loop, which also runs the
// handler); it starts one reader and one address-refresh thread of its own.
// The reader drains the socket and hands the events over in batches, so the
// receive loop wakes once per batch, not once per event. `Close` may be
// called from any thread; it hands what was already received to the handler
// before `Run` returns. Counter reads and `isLocal` are safe from any
// thread. The netlink socket, the address
// enumeration and every thread that `Run` starts belong to the network
// namespace of the thread that calls `Open`/`Run`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "base/fd.h"
#include "base/result.h"
#include "flows/ctnetlink.h"
#include "flows/flow.h"
#include "flows/queue.h"
#include "net/ip.h"

struct mnl_socket;

namespace flows {

namespace testing {
class WatcherPeer;
}

// Receive buffer the agent asks for: absorbs bursts while the reader waits.
inline constexpr int kReadBuffer = 4 << 20;
// Events decoded but not yet converted.
inline constexpr size_t kQueueSize = 16384;
inline constexpr std::chrono::seconds kRefreshEvery{60};
// How long the reader lets events gather in the socket after taking a batch,
// before it waits for the next one: bounds the reader's wakes to a few
// hundred a second under a stream of events, and delays no event by more.
inline constexpr std::chrono::milliseconds kBatchWindow{5};
// How long Close lets the handler take what was received before the stop;
// what it has not taken by then is dropped and counted.
inline constexpr std::chrono::milliseconds kCloseDrainLimit{1000};

struct ReceivedCounts {
  uint64_t gotNew = 0;
  uint64_t gotDestroy = 0;
  uint64_t gotOther = 0;
};

class Watcher {
 public:
  using Handler = std::function<void(const Flow&)>;

  // Which connection events `Run` subscribes to.
  struct RunOptions {
    bool newEvents = true;      // connections created
    bool destroyEvents = true;  // connections destroyed
  };

  // Knobs for tests and load harnesses; the agent uses the defaults.
  struct Options {
    size_t queueSize = kQueueSize;
    std::chrono::milliseconds refreshEvery = kRefreshEvery;
    std::chrono::milliseconds batchWindow = kBatchWindow;
    std::chrono::milliseconds closeDrainLimit = kCloseDrainLimit;
  };

  // Opens the netlink socket, sets its receive buffer to `readBuffer` bytes
  // when above 0 (forced first, as root can, then the capped form; a refusal
  // leaves the kernel's default) and fills the local address set. Errors:
  // "flows: dial conntrack netlink: ... (need CAP_NET_ADMIN, and nf_conntrack
  // must be loaded)" or "flows: enumerate local addresses: ...".
  [[nodiscard]] static base::Result<std::unique_ptr<Watcher>> Open(int readBuffer);
  [[nodiscard]] static base::Result<std::unique_ptr<Watcher>> Open(int readBuffer,
                                                                   const Options& opts);

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Closes if still open. `Run` must have returned before destruction.
  ~Watcher();

  // Subscribes to the groups `opts` selects and delivers each resulting
  // Flow to `onFlow`, one at a time on the calling thread, until `Close`
  // and every event received before it have been delivered; then returns no
  // error. The handler must not block for long: while it runs no event is
  // taken off the queue. Fails at once, starting nothing,
  // with "flows: no conntrack groups selected" or "flows: listen on
  // conntrack groups: ...". Call once.
  [[nodiscard]] base::Status Run(const RunOptions& opts, Handler onFlow);

  // Joins the groups `opts` selects now, on the calling thread, which needs
  // CAP_NET_ADMIN for it; `Run` then joins only what is still missing, so a
  // thread without capabilities can run it. Errors as Run's. Optional; call
  // before Run.
  [[nodiscard]] base::Status Subscribe(const RunOptions& opts);

  // Leaves the conntrack groups, so that no new event reaches the socket,
  // then lets `Run` hand every event already received (queued, or still in
  // the socket's buffer) to the handler, for at most the options'
  // closeDrainLimit; what is left after that is dropped and counted as an
  // overrun. Then stops the threads and releases the socket. Returns once the
  // reader and refresh threads have ended and `Run` has delivered its last
  // flow (or the limit passed, even when the handler is stuck or the reader
  // was waiting on a full queue or in a receive). Called from the handler,
  // it drops what is queued (counted as above) and `Run` returns once the
  // handler does. Idempotent: a second call waits for the first to finish
  // (from the handler it returns at once).
  void Close();

  // Events taken off the queue, by kind, before conversion.
  ReceivedCounts Received() const;
  // Receive errors that were socket buffer overruns (lost events): ENOBUFS
  // from recv, or as the errno of a netlink error message; plus one for each
  // event received but dropped at Close (see there).
  uint64_t Enobufs() const { return enobufs_.load(); }
  // Every receive error, counted where it is found: overruns, other recv
  // failures, undecodable messages, refused senders, truncated datagrams.
  uint64_t Errors() const { return errs_.load(); }
  // Datagrams that held more than one message (all of them are delivered).
  uint64_t MultiMessageDatagrams() const { return multi_.load(); }

  // Counts `ev` by kind and turns a new or destroy event with both opening
  // addresses into a Flow oriented from the host's side. Runs on the
  // receive loop.
  std::optional<Flow> convert(const CtEvent& ev);

  // The same orientation for a record of kind `kind`, counting nothing:
  // nullopt without both opening addresses. Any thread.
  std::optional<Flow> orient(const CtFlow& c, FlowKind kind) const;

  // Whether `addr` (plain IPv4 form for mapped addresses) is one of the
  // host's addresses as of the last refresh. Any thread.
  bool isLocal(const net::IPAddr& addr) const;

  // Rebuilds the local set from every address of every interface; on error
  // ("flows: enumerate local addresses: ...") the previous set stays.
  [[nodiscard]] base::Status refreshLocal();

 private:
  // Drives conversion and the address set without a kernel.
  friend class testing::WatcherPeer;

  struct MnlClose {
    void operator()(mnl_socket* s) const;
  };

  explicit Watcher(const Options& opts);

  // Replaces the local set whole (the last step of refreshLocal).
  void replaceLocal(std::unordered_set<net::IPAddr> addrs);

  // With lifeMu_ held: joins the groups of `opts` not joined yet.
  [[nodiscard]] base::Status joinLocked(const RunOptions& opts);
  void readLoop();
  void refreshLoop();
  // Counts one receive error; `code` is its errno value (0 for none), and
  // ENOBUFS also counts as an overrun.
  void countError(int code);
  // Counts `n` events that were received but never handed to the handler.
  void countLost(size_t n);
  // Leaves every conntrack group; once it returns no event is queued on
  // the socket any more.
  void leaveGroups();
  bool stopped() const { return stopFlag_.load(std::memory_order_acquire); }

  Options opts_;
  std::unique_ptr<mnl_socket, MnlClose> conn_;
  base::UniqueFd stopFd_;  // eventfd written once by Close: wakes the reader's poll

  mutable std::shared_mutex localMu_;
  std::unordered_set<net::IPAddr> local_;

  std::atomic<uint64_t> gotNew_{0};
  std::atomic<uint64_t> gotDestroy_{0};
  std::atomic<uint64_t> gotOther_{0};
  std::atomic<uint64_t> enobufs_{0};
  std::atomic<uint64_t> errs_{0};
  std::atomic<uint64_t> multi_{0};

  // Guards the run/close transitions; the refresh thread sleeps on stopCv_,
  // Close on doneCv_.
  std::mutex lifeMu_;
  std::condition_variable stopCv_;
  std::condition_variable doneCv_;
  bool running_ = false;
  bool closed_ = false;
  std::thread::id runThread_;  // the thread in Run, which runs the handler
  bool readerDone_ = false;    // the reader queued its last event
  bool runDone_ = false;       // Run delivered its last flow
  bool closeDone_ = false;     // the first Close has finished
  // Until when Close waits for the handler to take what was received.
  std::chrono::steady_clock::time_point drainUntil_;
  // Groups already joined, bit (1 << group).
  unsigned joined_ = 0;
  std::atomic<bool> stopFlag_{false};
  // Set when the queue is abandoned: nothing more goes to the handler.
  std::atomic<bool> abandoned_{false};

  std::unique_ptr<BoundedQueue<CtEvent>> events_;

  // Declared last: they end before the state above is destroyed.
  std::jthread reader_;
  std::jthread refresher_;
};

}  // namespace flows
