#include "agent/cli.h"

#include <fmt/format.h>

#include <string_view>

#include "agent/preflight.h"
#include "agent/run.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "base/log.h"
#include "config/config.h"

namespace agent {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const char kVersion[] = FW_VERSION_STRING;

namespace {

enum class Kind { kString, kBool };

struct Switch {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Kept in alphabetical order: the usage summary lists them as they stand.
constexpr Switch kSwitches[] = {
    {"check-config", Kind::kBool, "validate the configuration and exit"},
    {"config", Kind::kString, "path to the configuration file"},
    {"dry-run", Kind::kBool, "print events to stdout instead of delivering them"},
    {"strict", Kind::kBool, "refuse configuration keys that no setting has"},
    {"version", Kind::kBool, "print version and exit"},
};

// Returns a pointer into the static table, or nullptr for an unknown name, which the caller still
// checks against the help spellings.
const Switch* Find(std::string_view name) {
  for (const auto& s : kSwitches) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The boolean spellings switches accept after "=".
bool ParseBoolValue(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) {
      *out = false;
      return true;
    }
  }
  // Matching is exact, so "yes" or "tRUE" ends here with `*out` untouched.
  return false;
}

void Set(Flags& f, std::string_view name, bool b, std::string_view s) {
  if (name == "config")
    f.config = std::string(s);
  else if (name == "check-config")
    f.checkConfig = b;
  else if (name == "dry-run")
    f.dryRun = b;
  else if (name == "strict")
    f.strict = b;
  else if (name == "version")
    f.version = b;
}

// Nowhere is left to report a failing standard stream, so a write error is
// dropped.
void Print(int fd, std::string_view s) { (void)base::WriteAll(fd, s); }

int Fatal(const base::Error& e) {
  base::LogError(e.text());
  return 1;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  out.flags.config = std::string(config::kDefaultPath);
  auto fail = [&](std::string msg) {
    out.outcome = ParsedFlags::Outcome::kError;
    out.error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size();) {
    std::string_view s = args[i];
    // The size test also stops at an empty argument or a lone "-", and keeps `s[1]` below in
    // range.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-switch ends the switches
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(s));
    }
    i++;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=" only: "-config=a=b" gives the name "config" and the value "a=b". The
    // value is taken before `name` is shortened.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Switch* sw = Find(name);
    if (sw == nullptr) {
      if (name == "help" || name == "h") {
        out.outcome = ParsedFlags::Outcome::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (sw->kind == Kind::kBool) {
      // A bare boolean means true and never takes the next argument: "-dry-run false" sets dryRun,
      // then parsing stops at "false".
      bool b = true;
      if (hasValue && !ParseBoolValue(value, &b)) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      Set(out.flags, name, b, {});
    } else {
      // A string switch takes the next argument whatever it looks like.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      // Only a missing value fails; "-config=" passes with an empty path.
      if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
      Set(out.flags, name, false, value);
    }
  }
  return out;
}

std::string Usage(const std::string& invocation) {
  std::string u = "Usage of " + invocation + ":\n";
  for (const auto& s : kSwitches) {
    u += "  -";
    u += s.name;
    if (s.kind == Kind::kString) u += " string";
    u += "\n    \t";
    u += s.help;
    if (s.name == "config") u += " (default " + base::Quote(config::kDefaultPath) + ")";
    u += "\n";
  }
  return u;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  const std::string invocation = argc > 0 && argv[0] != nullptr ? argv[0] : "tnw-ferrowatch";

  ParsedFlags p = ParseFlags(args);
  switch (p.outcome) {
    case ParsedFlags::Outcome::kHelp:
      Print(2, Usage(invocation));
      return 0;
    case ParsedFlags::Outcome::kError:
      Print(2, p.error + "\n" + Usage(invocation));
      return 2;
    case ParsedFlags::Outcome::kOk:
      break;
  }
  const Flags& f = p.flags;

  // The version needs nothing else, so it works with a broken or missing file.
  if (f.version) {
    Print(1, fmt::format("{} {}\n", base::kProgramName, kVersion));
    return 0;
  }

  const config::LoadOptions opts{.Strict = f.strict};
  auto cfg = config::Load(f.config, opts);
  if (!cfg) return Fatal(cfg.error());

  if (f.checkConfig) {
    // What start-up would refuse, or what would never deliver, found before
    // the service manager tries it.
    if (auto st = Preflight(*cfg, f.dryRun); !st) return Fatal(st.error());
    Print(1, fmt::format("config OK (hash {}, host {}, output {})\n", cfg->Hash(), cfg->HostName,
                         cfg->Output.Mode));
    return 0;
  }

  if (auto st = run(*cfg, f.config, f.dryRun, opts); !st) return Fatal(st.error());
  return 0;
}

}  // namespace agent
