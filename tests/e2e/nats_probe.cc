// A small NATS client for the end-to-end case of mode nats, which has no
// client of its own in Python: makes a stream, or prints every message a
// stream holds, one line each: subject, Nats-Msg-Id and body, tab-separated.
//
//   nats_probe add <url> <stream> <subject>
//   nats_probe dump <url> <stream>
#include <cstdio>
#include <cstring>
#include <string>

#include "output/nats_server.h"

int main(int argc, char** argv) {
  using output::testing::NATSProbe;
  if (argc == 5 && std::strcmp(argv[1], "add") == 0) {
    NATSProbe p({argv[2]});
    return p.addStream(argv[3], {argv[4]}, 1) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "dump") == 0) {
    NATSProbe p({argv[2]});
    if (!p.ok()) return 1;
    for (const auto& m : p.read(argv[3])) {
      std::printf("%s\t%s\t%s\n", m.subject.c_str(), m.id.c_str(), m.data.c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "usage: nats_probe add URL STREAM SUBJECT | dump URL STREAM\n");
  return 2;
}
