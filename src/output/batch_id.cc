#include "output/batch_id.h"

#include <sys/random.h>

#include <chrono>

#include <fmt/format.h>

namespace output {
namespace {

constexpr size_t kMaxHost = 64;
constexpr size_t kMaxID = 200;

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

uint64_t randomBoot() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == sizeof v && v != 0) return v;
  // Without the kernel's generator (it never fails once seeded), the clock
  // still separates restarts.
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) | 1;
}

}  // namespace

std::string BatchIDHost(std::string_view host) {
  std::string out;
  for (char c : host.substr(0, kMaxHost)) out.push_back(idChar(c) && c != '-' ? c : '_');
  if (out.empty()) out = "_";
  return out;
}

BatchIDs::BatchIDs(std::string_view host, uint64_t boot)
    : prefix_(fmt::format("{}-{:016x}-", BatchIDHost(host), boot != 0 ? boot : randomBoot())) {}

std::string BatchIDs::Next() { return prefix_ + std::to_string(++seq_); }

bool isBatchID(std::string_view id) {
  if (id.empty() || id.size() > kMaxID) return false;
  for (char c : id) {
    if (!idChar(c)) return false;
  }
  return true;
}

std::string SpoolFileBatchID(std::string_view host, std::string_view name) {
  if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") name.remove_suffix(5);
  return BatchIDHost(host) + "-spool-" + std::string(name);
}

}  // namespace output
