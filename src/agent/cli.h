// The process entry: command-line switches, the two one-shot requests
// (-version, -check-config) and the hand-over to the run step.
//
// Main is called once from main(); it is the only place that turns an error
// into an exit status. ParseFlags is pure and usable from tests.
#pragma once

#include <string>
#include <vector>

namespace agent {

// The program version ("0.5.6" unless the build overrides it).
extern const char kVersion[];

struct Flags {
  std::string config;  // -config (default: the system-wide path)
  bool checkConfig = false;
  bool dryRun = false;
  bool strict = false;  // -strict: unknown configuration keys are errors, also at reload
  bool version = false;
};

struct ParsedFlags {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  std::string error;  // one line, for kError
};

// Parses the arguments after the program name with the usual single/double
// dash switch syntax; stops at the first non-switch or after "--".
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage summary printed for -h and for a bad switch.
std::string Usage(const std::string& invocation);

// Runs the process; returns its exit status (0, 1 fatal, 2 bad switch).
int Main(int argc, char** argv);

}  // namespace agent
