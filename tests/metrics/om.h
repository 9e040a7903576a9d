// Runs the OpenMetrics parser script (prometheus_client) on a file or URL.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace metrics_test {

struct Parsed {
  int rc = -1;                  // 0 parsed, 1 rejected, 3 parser missing
  std::set<std::string> lines;  // "F|..." and "S|..." lines, "C|..." for a URL
  std::string raw;
};

inline Parsed RunParser(const std::string& arg) {
  Parsed p;
  std::string cmd = std::string(FW_PYTHON3) + " " + FW_OM_CHECK + " '" + arg + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return p;
  char buf[4096];
  std::string line;
  while (fgets(buf, sizeof(buf), f) != nullptr) p.raw += buf;
  int st = pclose(f);
  p.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t start = 0;
  while (start < p.raw.size()) {
    size_t nl = p.raw.find('\n', start);
    if (nl == std::string::npos) nl = p.raw.size();
    p.lines.insert(p.raw.substr(start, nl - start));
    start = nl + 1;
  }
  return p;
}

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Skips the calling test when the parser is not installed.
#define SKIP_WITHOUT_PARSER(p)                                                   \
  if ((p).rc == 3) {                                                             \
    GTEST_SKIP() << "python3-prometheus-client is missing: " << (p).raw;          \
  }

}  // namespace metrics_test
