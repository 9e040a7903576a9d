// Feeds arbitrary bytes to the configuration loader as if they were the file:
// the YAML reader and its depth cap, the gathering of type errors, merges and
// aliases, the URL and prefix rules, the bounds of the numbers. Checks the
// promises a loaded record makes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto c = config::LoadBytes(bytes);
  if (!c) {
    Check(!c.error().msg.empty());
    if (c.error().msg.rfind("parse config: ", 0) == 0) {
      Check(c.error().msg.rfind("parse config: yaml: ", 0) == 0);
    }
    return 0;
  }
  Check(c->Hash() == config::HexSHA256(bytes).substr(0, 12));
  Check(c->Capture.DNS.Scope == "host" || c->Capture.DNS.Scope == "all");
  Check(c->Exclude.nets.size() == c->Exclude.CIDRs.size());
  Check(!c->HostName.empty());
  Check(c->Output.BatchSize >= 1 && c->Output.BatchSeconds >= 1 && c->HeartbeatSeconds >= 1);
  Check(c->Aggregate.WindowSeconds >= 1 && c->Aggregate.MaxKeys >= 1);
  Check(c->Aggregate.WindowSeconds <= config::kMaxWindowSeconds &&
        c->Aggregate.MaxKeys <= config::kMaxKeys && c->Output.BatchSize <= config::kMaxBatchSize &&
        c->Output.BatchSeconds <= config::kMaxBatchSeconds &&
        c->HeartbeatSeconds <= config::kMaxHeartbeatSeconds);
  // Every bounded number survives the conversions the agent makes.
  Check(c->Output.TimeoutSec >= -config::kMaxTimeoutSeconds &&
        c->Output.TimeoutSec <= config::kMaxTimeoutSeconds);
  Check(c->Output.SpoolMaxMB >= -config::kMaxSpoolMB &&
        c->Output.SpoolMaxMB <= config::kMaxSpoolMB);
  Check(c->Limits.QueueSize <= config::kMaxQueueSize &&
        c->Limits.MaxEventsPerSec <= config::kMaxEventsPerSec);
  (void)config::Warnings(*c);
  if (c->Exclude.self) {
    Check(!c->Exclude.self->Is4In6());
    Check(c->Excluded(*c->Exclude.self, c->Exclude.selfPort));
  }
  for (const auto& p : c->Exclude.nets) Check(c->Excluded(p.addr(), 1));
  (void)c->WantProto(6);
  (void)c->SelfEndpoint();
  return 0;
}
