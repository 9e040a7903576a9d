// The conntrack watcher: the kernel's new and destroy connection events,
// turned into `Flow` values for the agent's flow handler.
// Threads: `Run` blocks its caller (the receive loop, which runs the
// handler) and starts a reader and an address-refresh thread; `Close`, the
// counters and `isLocal` from any thread.
#pragma once

#include <atomic>
#include <chrono>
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
#include "base/source_stop.h"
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

// Time the reader spends in the early handler per gathering window, at
// most: new connections past it go without the early call, so that the
// reader keeps most of its time for the socket.
inline constexpr std::chrono::microseconds kEarlyBudget{2000};

// One netfilter netlink socket subscribed to the conntrack groups. The
// reader drains the socket and hands the events over in batches, so the
// receive loop wakes once per batch, not once per event; Close hands what
// was already received to the handler before `Run` returns. The socket, the
// address enumeration and every thread that `Run` starts belong to the
// network namespace of the thread that calls `Open`/`Run`.
class Watcher {
 public:
  using Handler = std::function<void(const Flow&)>;

  // Which connection events `Run` subscribes to.
  struct RunOptions {
    bool NewEvents = true;      // connections created
    bool DestroyEvents = true;  // connections destroyed
  };

  // Knobs for tests and load harnesses; the agent uses the defaults.
  struct Options {
    size_t QueueSize = kQueueSize;
    std::chrono::milliseconds RefreshEvery = kRefreshEvery;
    std::chrono::milliseconds BatchWindow = kBatchWindow;
    // Read each datagram as it arrives, also within the gathering window,
    // rather than let it wait in the socket: events are then stamped
    // within a wake-up of their arrival (what ordering them against
    // captured packets needs) and meet the early handler at once, while
    // the handler still gets them once per window. Costs the reader a wake
    // per arrival under a stream of events. Always so with an early handler.
    bool ReadOnArrival = false;
    std::chrono::milliseconds CloseDrainLimit = kCloseDrainLimit;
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

  // Called on the reader thread with each new connection as its message is
  // taken off the socket, ahead of the batched hand-off and its gathering
  // window, for work that cannot wait for the connection's turn (finding
  // the socket of one that lives a few milliseconds). The same Flow, Seq
  // included, reaches the handler later. It must be quick: past
  // kEarlyBudget per wake the reader stops calling it until its next wake.
  // The reader then reads on arrival (see Options). Set before Run.
  void setEarly(Handler early) { early_ = std::move(early); }

  // Leaves the conntrack groups, so that no new event reaches the socket,
  // then lets `Run` hand every event already received (queued, or still in
  // the socket's buffer) to the handler, for at most the options'
  // CloseDrainLimit; what is left after that is dropped and counted as an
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
  // The conversion alone, counting nothing: any thread.
  std::optional<Flow> toFlow(const CtEvent& ev) const;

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

  // Joins the groups of `opts` not joined yet; none once Close has left
  // them.
  [[nodiscard]] base::Status join(const RunOptions& opts);
  void readLoop();
  void refreshLoop();
  // Counts one receive error; `code` is its errno value (0 for none), and
  // ENOBUFS also counts as an overrun.
  void countError(int code);
  // Counts `n` events that were received but never handed to the handler.
  void countLost(size_t n);
  // Leaves every conntrack group, for good; once it returns no event is
  // queued on the socket any more.
  void leaveGroups();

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

  // Run and Close: the reader and the receive loop are the two tasks that
  // hand over what was received; the receive loop runs the handler.
  base::SourceStop stop_;

  // Guards the socket's group memberships.
  std::mutex joinMu_;
  unsigned joined_ = 0;  // groups joined, bit (1 << group)
  bool left_ = false;    // Close left them: nothing joins again

  std::unique_ptr<BoundedQueue<CtEvent>> events_;
  Handler early_;  // set before Run, then read by the reader alone

  // Declared last: they end before the state above is destroyed.
  std::jthread reader_;
  std::jthread refresher_;
};

}  // namespace flows
