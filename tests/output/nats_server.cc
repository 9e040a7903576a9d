#include "output/nats_server.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "output/rsyslog.h"

namespace output::testing {
using namespace std::chrono_literals;

bool haveNATSServer() { return std::system("command -v nats-server >/dev/null 2>&1") == 0; }

NATSServer::NATSServer(const std::string& dir, const std::string& name, uint16_t port,
                       uint16_t clusterPort, const std::vector<uint16_t>& routes,
                       const std::string& conf)
    : dir_(dir + "/" + name), name_(name), port_(port) {
  std::filesystem::create_directories(dir_);
  std::ofstream c(dir_ + "/server.conf");
  c << "server_name: " << name << "\nlisten: 127.0.0.1:" << port << "\n"
    << "jetstream { store_dir: \"" << dir_ << "/store\" }\n";
  if (clusterPort != 0) {
    c << "cluster { name: fw, listen: 127.0.0.1:" << clusterPort << ", routes: [";
    for (size_t i = 0; i < routes.size(); i++) {
      c << (i ? ", " : "") << "nats-route://127.0.0.1:" << routes[i];
    }
    c << "] }\n";
  }
  c << conf << "\n";
}

bool NATSServer::start() {
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string conf = dir_ + "/server.conf", log = dir_ + "/server.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execlp("nats-server", "nats-server", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200; i++) {
    if (listening(port_)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

void NATSServer::kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, sig);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

void NATSServer::pause(bool on) {
  if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
}

NATSCluster::NATSCluster(int n, const std::string& conf) {
  char tmpl[] = "/tmp/fw-nats-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::vector<uint16_t> ports, cports;
  for (int i = 0; i < n; i++) {
    ports.push_back(freePort(SOCK_STREAM));
    cports.push_back(n > 1 ? freePort(SOCK_STREAM) : 0);
  }
  for (int i = 0; i < n; i++) {
    std::vector<uint16_t> routes;
    for (int j = 0; j < n; j++) {
      if (j != i) routes.push_back(cports[j]);
    }
    servers_.push_back(std::make_unique<NATSServer>(dir_, "n" + std::to_string(i + 1), ports[i],
                                                    cports[i], routes, conf));
  }
}

NATSCluster::~NATSCluster() {
  servers_.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool NATSCluster::start() {
  for (auto& s : servers_) {
    if (!s->start()) return false;
  }
  return true;
}

NATSServer& NATSCluster::server(const std::string& name) {
  for (auto& s : servers_) {
    if (s->name() == name) return *s;
  }
  return *servers_.front();
}

std::vector<std::string> NATSCluster::urls() const {
  std::vector<std::string> out;
  for (const auto& s : servers_) out.push_back(s->url());
  return out;
}

struct NATSProbe::Handles {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
};

NATSProbe::NATSProbe(const std::vector<std::string>& urls, const std::string& token)
    : h_(std::make_unique<Handles>()) {
  std::vector<const char*> u;
  for (const auto& s : urls) u.push_back(s.c_str());
  if (natsOptions_Create(&h_->opts) != NATS_OK) return;
  natsOptions_SetServers(h_->opts, u.data(), static_cast<int>(u.size()));
  natsOptions_SetMaxReconnect(h_->opts, -1);
  natsOptions_SetReconnectWait(h_->opts, 100);
  if (!token.empty()) natsOptions_SetToken(h_->opts, token.c_str());
  for (int i = 0; i < 50 && natsConnection_Connect(&h_->nc, h_->opts) != NATS_OK; i++) {
    std::this_thread::sleep_for(100ms);
  }
  if (h_->nc == nullptr) return;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  if (natsConnection_JetStream(&h_->js, h_->nc, &jo) == NATS_OK) js_ = h_->js;
}

NATSProbe::~NATSProbe() {
  if (h_->js != nullptr) jsCtx_Destroy(h_->js);
  if (h_->nc != nullptr) natsConnection_Destroy(h_->nc);
  if (h_->opts != nullptr) natsOptions_Destroy(h_->opts);
}

bool NATSProbe::addStream(const std::string& name, const std::vector<std::string>& subjects,
                          int replicas, std::chrono::seconds within) {
  if (!ok()) return false;
  std::vector<const char*> subj;
  for (const auto& s : subjects) subj.push_back(s.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subj.data();
  cfg.SubjectsLen = static_cast<int>(subj.size());
  cfg.Replicas = replicas;
  cfg.Storage = js_FileStorage;
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_AddStream(nullptr, h_->js, &cfg, nullptr, &code) == NATS_OK) {
      // Wait for a leader, so that the first publish finds one; a server
      // outside a cluster names none.
      while (std::chrono::steady_clock::now() < until) {
        if (replicas == 1 || !leader(name).empty()) return true;
        std::this_thread::sleep_for(100ms);
      }
      return false;
    }
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

int64_t NATSProbe::count(const std::string& stream) {
  if (!ok()) return -1;
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, h_->js, stream.c_str(), nullptr, nullptr) != NATS_OK) return -1;
  const int64_t n = static_cast<int64_t>(si->State.Msgs);
  jsStreamInfo_Destroy(si);
  return n;
}

std::string NATSProbe::leader(const std::string& stream) {
  if (!ok()) return {};
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, h_->js, stream.c_str(), nullptr, nullptr) != NATS_OK) return {};
  std::string l;
  if (si->Cluster != nullptr && si->Cluster->Leader != nullptr) l = si->Cluster->Leader;
  jsStreamInfo_Destroy(si);
  return l;
}

std::vector<StoredMessage> NATSProbe::read(const std::string& stream) {
  std::vector<StoredMessage> out;
  const int64_t want = count(stream);
  if (want <= 0) return out;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Config.AckPolicy = js_AckNone;
  so.Config.DeliverPolicy = js_DeliverAll;
  natsSubscription* sub = nullptr;
  if (js_PullSubscribe(&sub, h_->js, ">", nullptr, nullptr, &so, nullptr) != NATS_OK) return out;
  int idle = 0;
  while (static_cast<int64_t>(out.size()) < want && idle < 5) {
    natsMsgList list{};
    const natsStatus s = natsSubscription_Fetch(&list, sub, 4096, 1000, nullptr);
    if (s != NATS_OK || list.Count == 0) {
      idle++;
      natsMsgList_Destroy(&list);
      continue;
    }
    idle = 0;
    for (int i = 0; i < list.Count; i++) {
      natsMsg* m = list.Msgs[i];
      const char* id = nullptr;
      StoredMessage sm;
      sm.subject = natsMsg_GetSubject(m);
      if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) sm.id = id;
      sm.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      out.push_back(std::move(sm));
    }
    natsMsgList_Destroy(&list);
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return out;
}

}  // namespace output::testing
