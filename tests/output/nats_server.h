// Real nats-server processes with JetStream for the NATS sink's tests and
// benchmarks: one server, or a cluster of three on loopback, each in its own
// directory of a temporary tree, stopped by the destructor also when a test
// fails; and a small client to make streams and read back what they hold.
// Used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace output::testing {

// Whether nats-server is installed.
bool haveNATSServer();

class NATSServer {
 public:
  // `conf` is added to the configuration file as it is (authorization, tls).
  NATSServer(const std::string& dir, const std::string& name, uint16_t port, uint16_t clusterPort,
             const std::vector<uint16_t>& routes, const std::string& conf = "");
  ~NATSServer() { kill(9); }
  NATSServer(const NATSServer&) = delete;
  NATSServer& operator=(const NATSServer&) = delete;

  // Starts the server (again, on the same store) and waits until it takes
  // client connections.
  bool start();
  // Sends `sig` and waits for the process to end.
  void kill(int sig);
  // SIGSTOP and SIGCONT: the server keeps its connections and answers nothing.
  void pause(bool on);
  bool running() const { return pid_ > 0; }

  const std::string& name() const { return name_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_, name_;
  uint16_t port_;
  pid_t pid_ = -1;
};

// One server (`n` 1) or a cluster of `n` servers named n1, n2, ... in a new
// temporary directory, removed again at the end.
class NATSCluster {
 public:
  explicit NATSCluster(int n, const std::string& conf = "");
  ~NATSCluster();
  bool start();
  NATSServer& server(const std::string& name);
  std::vector<std::unique_ptr<NATSServer>>& servers() { return servers_; }
  std::vector<std::string> urls() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<NATSServer>> servers_;
};

struct StoredMessage {
  std::string subject, id, data;
};

// A client connection for the test's own look at the stream.
class NATSProbe {
 public:
  // Connects to the first server of `urls` that answers; `token` may be empty.
  explicit NATSProbe(const std::vector<std::string>& urls, const std::string& token = "");
  ~NATSProbe();
  bool ok() const { return js_ != nullptr; }

  // Creates the stream, retrying while the cluster still elects its leaders.
  bool addStream(const std::string& name, const std::vector<std::string>& subjects,
                 int replicas, std::chrono::seconds within = std::chrono::seconds(20));
  // Messages held, or -1 when the stream cannot be read.
  int64_t count(const std::string& stream);
  // Server name of the stream's leader; empty when there is none now.
  std::string leader(const std::string& stream);
  // Every message the stream holds, in order.
  std::vector<StoredMessage> read(const std::string& stream);

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
  void* js_ = nullptr;
};

}  // namespace output::testing
