// DNS capture: filtered packet sockets on the chosen interfaces, read by one
// task each that hands every decoded datagram to the agent's handler.
// Threads: the handler runs on every read task at once and must be safe for
// that; Run, Drops and Close from one controlling thread (the agent's main
// task); Interfaces and Scope from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "base/source_stop.h"
#include "capture/bpf.h"
#include "capture/decode.h"
#include "capture/socket.h"

namespace capture {

// Called once per captured datagram (or TCP segment), on the read task that
// received it. The observation is the task's own, reused for the next
// frame: valid during the call only; copy what must outlive it.
using Handler = std::function<void(const Observation&)>;

// How many frames ahead of its turn a frame read from a ring is given to a
// handler's `ahead` (see DNSCapture::Run): at most this many observations
// plus the one handled are alive at once.
inline constexpr size_t kAheadFrames = RxRing::kAhead;

// The size each read task receives into; the filter's snap length fits in it.
inline constexpr size_t kReadBufferSize = 8192;
// How long Close lets the read tasks hand over the frames received before
// it; what is left after that is discarded and counted as dropped.
inline constexpr std::chrono::milliseconds kCloseDrainLimit{1000};

// One raw packet socket per interface, carrying the DNS socket filter and
// bound to its interface. Frames arrive through a memory-mapped ring where
// the kernel allows one (a wake-up per block of frames), else one receive
// call at a time.
class DNSCapture {
 public:
  DNSCapture(const DNSCapture&) = delete;
  DNSCapture& operator=(const DNSCapture&) = delete;
  // Closes the capture (see Close).
  ~DNSCapture();

  // Starts one read task per socket, each calling `handler` for every
  // datagram, and returns at once. Only the first call does anything; a call
  // after Close starts nothing. SIGINT, SIGTERM and SIGHUP are blocked in the
  // read tasks so that the agent's main thread alone receives them.
  //
  // `ahead`, when given, is called for each frame read from a ring
  // kAheadFrames turns early, just before `handler` is called for the frame
  // that many places before it, so that it can start loading what the frame
  // will need (see RxRing::Next). It is
  // given the very observation that `handler` is then given for the same
  // frame, unchanged in between; an observation given to `ahead` may never
  // reach `handler` (the task ended first, or Close drains the ring, whose
  // frames are handed to `handler` alone).
  void Run(Handler handler, Handler ahead = {});

  // The kernel's drop count since the capture was opened: what each socket
  // reports now (the kernel resets its count on every read) added to the
  // total. A socket whose statistics cannot be read adds nothing. Frames a
  // full ring could not take are among them, and so are frames received but
  // discarded by Close at its drain limit.
  uint64_t Drops();

  // The same count by interface name, each interface's since the capture was
  // opened; reading either one updates both.
  std::vector<std::pair<std::string, uint64_t>> DropsByInterface();

  // Stops taking frames from the interfaces, then lets each read task hand
  // every frame its socket already received (full ring blocks, the block
  // the kernel was filling, datagrams in a socket buffer) to the handler, for
  // at most kCloseDrainLimit, past which the rest is counted as dropped.
  // Then waits for the tasks to end, unmaps the rings and closes the sockets,
  // so that no task ever touches a released ring or descriptor. Interfaces,
  // Scope and Drops keep answering; a second call waits for the first to
  // finish. Waits for handler calls in progress: must not be called from the
  // handler (if it is, that task's socket is not drained).
  void Close();

  // Whether every frame received before `t` (kernel time since the Unix
  // epoch) has been handed to the handler, on every socket (see
  // RxRing::HandedOver; a socket read without a ring, when its queue is
  // empty). False when some socket cannot tell, or at a moment when Close
  // or Drops holds the sockets.
  // After Close, true. Any thread; never waits.
  bool HandedOver(std::chrono::nanoseconds t);

  // The captured interface names joined with "," ("eth0,eth1").
  std::string Interfaces() const;
  const capture::Scope& Scope() const { return scope_; }

  // One line for the agent's log per interface whose ring could not be set
  // up and that is read frame by frame instead; empty when every ring works.
  const std::vector<std::string>& Notes() const { return notes_; }
  // How many sockets are read through a ring (set at open, kept after Close).
  size_t Rings() const { return rings_; }

 private:
  friend base::Result<std::unique_ptr<DNSCapture>> OpenDNS(const std::vector<std::string>&,
                                                           std::string_view, int, ReadMode,
                                                           Transport);
  DNSCapture(capture::Scope scope, Transport t)
      : scope_(std::move(scope)), transport_(t), stop_(kCloseDrainLimit) {}

  // What Close and the read task of one socket tell each other.
  struct Tally {
    // Frames the kernel had put in the ring when input stopped, or kUnknown
    // when its count could not be read.
    std::atomic<uint64_t> accepted{0};
    // Frames that were received and are still discarded at the drain limit.
    std::atomic<uint64_t> left{0};
  };
  static constexpr uint64_t kUnknown = ~uint64_t{0};

  // Decodes one frame of this capture's transport into `obs`, with `t` its
  // receive time (zero when unknown); false when the frame is refused.
  bool decode(std::span<const uint8_t> frame, std::chrono::nanoseconds t,
              Observation& obs) const;
  // The same, and hands a decoded frame on.
  void deliver(std::span<const uint8_t> frame, std::chrono::nanoseconds t, Observation& obs,
               const Handler& handler);

  // The body of one read task: receives frames from `fd` until Close, or until
  // a receive error other than EINTR/EAGAIN, which ends this task alone.
  void readLoop(int fd, Tally& tally, const Handler& handler);
  // The same for a socket with a ring: one wake-up per block handed over.
  void ringLoop(PacketSocket& sock, Tally& tally, const Handler& handler);
  // At Close: everything the socket holds, until it is empty or the limit.
  void drainReceive(int fd, Tally& tally, const Handler& handler);
  void drainRing(PacketSocket& sock, Tally& tally, const Handler& handler);
  // Past the drain limit: what the ring holds still counts as dropped.
  static void countLeft(const RxRing& ring, Tally& tally);

  // With mu_ held: adds what each socket reports now to ifDrops_ and drops_,
  // and the frames it took in to accepted_. `read`, when given, tells by
  // socket whether its statistics could be read this time.
  void pollDropsLocked(std::vector<bool>* read = nullptr);

  std::mutex mu_;  // serialises Drops and Close over socks_
  std::vector<uint64_t> ifDrops_;  // by socket, as names_; under mu_
  // Frames each socket's kernel side took in (into its ring or queue) since
  // it was opened; under mu_.
  std::vector<uint64_t> accepted_;
  std::vector<PacketSocket> socks_;
  std::unique_ptr<Tally[]> tallies_;  // one per socket, made by Run
  std::vector<std::string> names_;
  std::vector<std::string> notes_;
  size_t rings_ = 0;
  const capture::Scope scope_;
  const Transport transport_;
  std::atomic<uint64_t> drops_{0};
  // Run and Close: the read tasks read, hand over what is left at Close, or
  // end at once without touching their socket again (abandoned). Close joins
  // them, so it names no hand-overs to wait for.
  base::SourceStop stop_;
  // Written once by Close; every read task polls it beside its socket, since
  // closing a packet socket does not wake a thread blocked on it.
  base::UniqueFd stopFd_;
  Handler handler_;
  Handler ahead_;
  std::vector<std::jthread> tasks_;  // last: ended before the state they use
};

// Opens one filtered socket per interface of `requested` (entries "auto", in
// any letter case, search the system; see resolveInterfaces), for `scope`
// ("host" or "all"), each with a ring of `rcvBufBytes` or, where the kernel
// refuses a ring or `mode` is ReadMode::kReceive, a receive buffer of that size
// (0 or less keeps the system default; a refusal is ignored). No task runs
// until Run. With Transport::kTCP the sockets carry the TCP port 53 filter
// instead and hand over TCP segments (a second capture, beside the UDP one).
// Errors, in the order they can arise: "capture: enumerate interfaces: %w",
// "capture: no usable interfaces (requested %v)" (with "auto", followed by
// "; saw " and each system interface with why it was passed over, before the
// closing parenthesis), "capture: assemble BPF filter: %w", "capture:
// enumerate interfaces: %w" again (with more than one
// interface, to learn which carry a VLAN that is captured too: such a link's
// socket leaves the VLAN's frames to the VLAN's, so that each message counts
// once), then for the first interface that fails "capture: interface
// %s: %w" (also for a link that does not carry Ethernet frames), "capture:
// socket on %s: %w (need CAP_NET_RAW)", "capture: attach filter on %s: %w" or
// "capture: bind %s: %w". On error every socket opened so far is closed.
[[nodiscard]] base::Result<std::unique_ptr<DNSCapture>> OpenDNS(
    const std::vector<std::string>& requested, std::string_view scope, int rcvBufBytes,
    ReadMode mode = ReadMode::kRing, Transport transport = Transport::kUDP);

// The interface steps of OpenDNS without opening a packet socket: the same
// choice and the same first errors ("capture: enumerate interfaces: %w",
// "capture: no usable interfaces (...)", "capture: interface %s: %w"), for a
// check of the configuration before start. Thread-safe.
[[nodiscard]] base::Status CheckInterfaces(const std::vector<std::string>& requested);

}  // namespace capture
