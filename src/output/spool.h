// Helpers for the spool directory: which names belong to it, what a file's
// name says and how much room a file takes. The directory operations
// themselves are Writer methods (writer.h) and run on the writer thread.
//
// A spool file is named "<unix nanoseconds>-<event count>.json" and holds one
// refused batch body. Names sort in writing order, so the listing is the queue.
// Pure functions, safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

namespace output {

// One or more digits, '-', one or more digits, ".json", nothing else.
bool isSpoolName(std::string_view name);

// The event count in a spool file's name; 0 when the name does not have the
// spool form or the count does not fit 64 bits.
uint64_t countFromName(std::string_view name);

// The room a file takes on disk: the larger of its length and its allocated
// blocks (512 bytes each).
int64_t allocatedBytes(const struct stat& st);

// A body's reservation in the size limit test: its length rounded up to whole
// 4096-byte blocks.
int64_t spoolNeed(size_t bodyLen);

}  // namespace output
