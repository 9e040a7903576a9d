// The events the sink benchmarks deliver, the same for every sink so that
// their figures compare: flow closes and DNS answers in turn; and a CPU
// clock reading for the costs they report.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "event/event.h"

namespace bench {

// Event `i` of the mix: even ones close a TCP connection, odd ones answer a
// DNS query.
inline event::Event MixedEvent(uint64_t i) {
  event::Event e;
  e.Stamp("web-01", "0.5.6", std::chrono::system_clock::now());
  e.ip_src_address = "198.51.100.1";
  e.ip_src_port = static_cast<uint16_t>(30000 + i % 30000);
  e.ip_dst_address = "203.0.113.7";
  if (i % 2 == 0) {
    e.operation = "network-connection-close";
    e.outcome = "success";
    e.ip_dst_port = 443;
    e.network_protocol = "TCP";
    e.network_direction = "outbound";
    e.network_input_bytes = 5400 + i;
    e.network_output_bytes = 880;
    e.network_bytes = e.network_input_bytes + e.network_output_bytes;
  } else {
    e.operation = "dns-query";
    e.outcome = "success";
    e.ip_dst_port = 53;
    e.network_protocol = "UDP";
    e.dns_domain = "api" + std::to_string(i) + ".example.test";
    e.dns_type = "A";
    e.dns_answers = "203.0.113.7,203.0.113.8";
    e.dns_rcode = "NOERROR";
    e.dns_flags = "QR,RD,RA";
  }
  return e;
}

// Nanoseconds of CPU on `clock` (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID).
inline double CPUNanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace bench
