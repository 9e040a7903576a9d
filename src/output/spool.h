// The spool directory: refused batch bodies kept as files, within a size
// limit, and replayed through the sink oldest first.
//
// A spool file is named "<unix nanoseconds>-<event count>.json" (or, when
// the writer gives batch ids, "<unix nanoseconds>-<event count>.<id>.json")
// and holds one
// refused batch body, the compact JSON array exactly as the sink was handed
// it. Names sort in writing order, so the listing is the queue; any entry
// without that form is never counted, read, sent or removed, except the
// writer's own temporary files (".tmp-<n>-<pid>"), which a crash may leave
// and the next start sweeps. Files left by an earlier run are measured at
// start and replayed like new ones.
//
// Nothing in the directory can hold up the queue for good: a file the
// destination refuses for good moves to the "quarantine" subdirectory (kept
// within the same size limit, oldest given up first), and a file that cannot
// be deleted after its replay is remembered and never sent again.
//
// A `Spool` belongs to the writer thread: every method but the constructor
// and Open (called before that thread starts) runs there, so the directory
// and spoolUsed need no lock. The free functions are safe from any thread;
// CheckSpoolDir is meant for start-up, before the writer runs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "output/clock.h"
#include "output/report.h"
#include "output/sink.h"

namespace output {

// One or more digits, '-', one or more digits, optionally '.' and a batch id
// (batch_id.h), then ".json", nothing else.
bool isSpoolName(std::string_view name);

// The batch id in a spool file's name; empty when it has none.
std::string_view idFromName(std::string_view name);

// The event count in a spool file's name; 0 when the name does not have the
// spool form or the count does not fit 64 bits.
uint64_t countFromName(std::string_view name);

// The room a file takes on disk: the larger of its length and its allocated
// blocks (512 bytes each).
int64_t allocatedBytes(const struct stat& st);

// A body's reservation in the size limit test: its length rounded up to whole
// 4096-byte blocks.
int64_t spoolNeed(size_t bodyLen);

// The start-up check of a spool directory: creates it like the spool would
// (with its parents, 0700) and makes sure a file can be created in it. An
// empty `dir` (no spool) passes. Errors: "create spool dir: <cause>" and
// "spool dir \"<dir>\" is not writable: <cause>".
[[nodiscard]] base::Status CheckSpoolDir(const std::string& dir);

class Spool {
 public:
  // An empty `dir` means no spool: refused batches are counted as dropped and
  // there is nothing to replay. Counts go to `stats`, failures worth a log
  // line to `onError`; `clock` names the files and times replay passes.
  // `stats` and `clock` must outlive the spool.
  Spool(std::string dir, int64_t maxBytes, Stats& stats, Clock& clock, ErrorFunc onError);

  // Whether there is a spool directory at all.
  bool enabled() const { return !dir_.empty(); }

  // At start: sweeps the temporary files a crash left, then sets spoolUsed
  // from what is in the directory (0 without a spool or when it cannot be
  // listed).
  void Open();

  // Keeps a refused batch body of `count` events, evicting the oldest files
  // when the size limit needs room. What cannot be kept counts in
  // DroppedSpool. A non-empty `id` is kept in the file's name.
  void spool(std::string_view body, uint64_t count, std::string_view id = {});

  // From here on replay hands every file to the sink with its batch id: the
  // one in its name, or for a file without one, an id made from `host` and
  // the name. Called before the writer thread starts.
  void KeepBatchIDs(std::string host) { idHost_ = std::move(host); }

  // The files being replayed outside the spool's own pass (a writer with
  // several deliveries in flight): eviction for room passes over them, so
  // that a file is never counted dropped and then sent. `busy` outlives the
  // spool and belongs to the writer thread.
  void SkipWhenEvicting(const std::set<std::string>* busy) { busy_ = busy; }

  // The last delivery a replay pass attempted, if any.
  enum class Replayed { kNothing, kAccepted, kRefused };

  // Sends spool files through `sink`, oldest first, starting no file after
  // `deadline`. A refusal ends the pass and leaves the file first in line; it
  // is not reported, so a collector that stays down costs no log line per
  // pass. A refusal for good instead moves the file to quarantine, with a
  // report, and the pass goes on.
  Replayed replaySpool(Sink& sink, Clock::Mono deadline);

  // Replay in pieces, for a writer with several deliveries in flight: the
  // files to replay, oldest first (those that could not be removed after
  // their replay left out); one file's content and batch id (a file that
  // cannot be read is given up, counted and not returned); and the outcome
  // of its delivery, which removes it (accepted), quarantines it (refused
  // for good, with a report) or leaves it (refused for now).
  std::vector<std::string> replayable();
  [[nodiscard]] bool readForReplay(const std::string& name, std::string* body, std::string* id);
  void replayed(const std::string& name, const base::Status& st, bool permanent);

  // Lists the directory and stores its file count, spoolUsed and the time in
  // the oldest file's name in the stats' spool gauges, for readers on other
  // threads. Called after whatever may have changed the files.
  void publish();

  // Bytes the spool files are taken to occupy on disk.
  int64_t spoolUsed() const { return spoolUsed_; }

 private:
  // The spool files of `dir`, sorted by name.
  static std::vector<std::string> spoolFiles(const std::string& dir);
  std::vector<std::string> spoolFiles() { return spoolFiles(dir_); }
  void scanSpool();
  void sweepTemporaries();
  // Deletes one file and does its accounting; `dropped` says whether its
  // events are lost (eviction, unreadable) or were delivered. A failed
  // delete changes nothing and is returned.
  base::Status removeSpoolFile(const std::string& name, bool dropped);
  // After a replay: a file that could not be deleted is never tried again in
  // this run, and is reported once.
  void forget(const std::string& name, const base::Error& why);
  // Moves a file refused for good into quarantine_, which then gives up its
  // oldest files beyond the size limit.
  void quarantine(const std::string& name, const base::Error& why);
  [[nodiscard]] base::Status writeSpoolFile(std::string_view body, uint64_t count,
                                            std::string_view id, int64_t* allocated);
  // Lowers Spooled by a file's count, when Spooled can cover it: files of an
  // earlier run never raised it.
  void lowerSpooled(uint64_t n);

  const std::string dir_;
  const int64_t maxBytes_;
  Stats& stats_;
  Clock& clock_;
  const ErrorFunc onError_;
  const std::string quarantine_;  // dir_ + "/quarantine"
  int64_t spoolUsed_ = 0;
  int64_t lastSpoolNanos_ = 0;
  std::set<std::string> stuck_;  // replayed but not deletable
  // Whether an unnamed file can be linked into place; false once the kernel
  // has refused it (no /proc and no right to link by descriptor).
  bool linkUnnamed_ = true;
  std::string idHost_;           // non-empty: replay with batch ids
  const std::set<std::string>* busy_ = nullptr;
};

}  // namespace output
