#include "agent/tracking.h"

#include <linux/capability.h>
#include <nftables/libnftables.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/dynlib.h"
#include "base/io.h"
#include "base/thread.h"

namespace agent {

const char* const kTrackingOffWarning =
    "WARNING: the kernel tracks no connections in this network namespace "
    "(nf_conntrack_count is 0 while DNS lookups are seen), so no connection events will come: "
    "set capture.flows.ensure_tracking: true, or add a firewall rule that uses conntrack "
    "(such as 'ct state established,related accept')";

struct TrackingTable::API {
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
  decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
  decltype(&nft_ctx_get_error_buffer) get_error_buffer = nullptr;
  decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
};

namespace {

// libnftables and its closure (the JSON and big-number libraries) are opened
// only when the setting asks for the table, as libcurl is for HTTP.
bool fillNftables(void* h, TrackingTable::API& api) {
  return base::LoadSymbol(h, "nft_ctx_new", api.ctx_new) &&
         base::LoadSymbol(h, "nft_ctx_free", api.ctx_free) &&
         base::LoadSymbol(h, "nft_ctx_buffer_output", api.buffer_output) &&
         base::LoadSymbol(h, "nft_ctx_buffer_error", api.buffer_error) &&
         base::LoadSymbol(h, "nft_ctx_get_error_buffer", api.get_error_buffer) &&
         base::LoadSymbol(h, "nft_run_cmd_from_buffer", api.run_cmd_from_buffer);
}

base::LibraryTable<TrackingTable::API> nftablesLib("libnftables.so.1", &fillNftables);

// Runs one batch of nftables commands; the library's own error text on
// failure, without its trailing line break.
base::Status runNft(const TrackingTable::API& api, const std::string& cmds) {
  nft_ctx* ctx = api.ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return base::Fail("nft_ctx_new failed");
  (void)api.buffer_output(ctx);
  (void)api.buffer_error(ctx);
  const int rc = api.run_cmd_from_buffer(ctx, cmds.c_str());
  std::string text;
  if (rc != 0) {
    const char* e = api.get_error_buffer(ctx);
    text = e != nullptr && *e != '\0' ? e : "nftables refused the table";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  }
  api.ctx_free(ctx);
  if (rc != 0) return base::Fail(std::move(text));
  return {};
}

// Narrows the calling thread's capabilities to CAP_NET_ADMIN alone.
base::Status keepNetAdminOnly() {
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
  if (::syscall(SYS_capset, &hdr, data) != 0) {
    return base::Fail(base::ErrnoError("limit capabilities", errno));
  }
  return {};
}

}  // namespace

std::string TrackingTableRules() {
  const std::string t = kTrackingTable;
  // A rule whose only expression reads the connection state makes the
  // kernel track every packet on that hook; it has no verdict, so every
  // packet goes on as before.
  return "add table inet " + t + "\n" + "delete table inet " + t + "\n" + "table inet " + t +
         " {\n"
         "  chain prerouting { type filter hook prerouting priority 0; policy accept; ct state new; }\n"
         "  chain output { type filter hook output priority 0; policy accept; ct state new; }\n"
         "}\n";
}

std::string TrackingTableRemoval() { return std::string("delete table inet ") + kTrackingTable + "\n"; }

base::Result<std::unique_ptr<TrackingTable>> TrackingTable::Create() {
  const auto wrap = [](const base::Error& e) {
    return base::Fail(base::Wrap("capture.flows.ensure_tracking", e));
  };
  auto api = nftablesLib.Load();
  if (!api) return wrap(api.error());
  if (auto st = runNft(**api, TrackingTableRules()); !st) return wrap(st.error());
  std::unique_ptr<TrackingTable> t(new TrackingTable(*api));
  // Started now, while this thread still holds its capabilities: each
  // thread keeps its own copy of the sets, and the agent drops all of its
  // own right after.
  t->keeper_ = base::StartWorker([p = t.get()] { p->keep(); });
  return t;
}

void TrackingTable::keep() {
  base::Status narrowed = keepNetAdminOnly();
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return removeNow_; });
  lk.unlock();
  base::Status st = narrowed ? runNft(*api_, TrackingTableRemoval()) : narrowed;
  lk.lock();
  removed_ = std::move(st);
  cv_.notify_all();
}

base::Status TrackingTable::Remove() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!keeper_.joinable()) return {};
  removeNow_ = true;
  cv_.notify_all();
  cv_.wait(lk, [this] { return removed_.has_value(); });
  base::Status st = std::move(*removed_);
  lk.unlock();
  keeper_.join();
  if (!st) return base::Fail(base::Wrap("capture.flows.ensure_tracking: remove the table", st.error()));
  return {};
}

TrackingTable::~TrackingTable() { (void)Remove(); }

std::optional<uint64_t> TrackedConnections() {
  auto text = base::ReadFile("/proc/sys/net/netfilter/nf_conntrack_count");
  if (!text) return std::nullopt;
  uint64_t v = 0;
  const char* b = text->data();
  const auto [end, ec] = std::from_chars(b, b + text->size(), v);
  if (ec != std::errc() || end == b) return std::nullopt;
  return v;
}

}  // namespace agent
