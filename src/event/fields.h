// The event record's fields in wire order, for the encoder and for the
// record's own operations that must visit every field. Private to the event
// library.
#pragma once

// The record in wire order. Kinds decide when a key is left out and how its
// value is written:
//   ALWAYS  string, always written (the three keys every collector indexes on)
//   STR     string, left out when empty
//   U16/U64 unsigned integer, left out when 0
//   I64     signed integer, left out when 0
//   OPT8/OPT32/OPT64 optional unsigned integer, left out when absent (0 is written)
//   OPTB    optional boolean, left out when absent
// clang-format off
#define FW_EVENT_FIELDS(X)               \
  X(ALWAYS, timestamp)                   \
  X(ALWAYS, type)                        \
  X(ALWAYS, operation)                   \
  X(STR, outcome)                        \
  X(STR, host_name)                      \
  X(STR, app_name)                       \
  X(STR, source_name)                    \
  X(STR, source_type)                    \
  X(STR, vendor)                         \
  X(STR, product)                        \
  X(STR, app_version)                    \
  X(STR, ip_src_address)                 \
  X(U16, ip_src_port)                    \
  X(STR, ip_dst_address)                 \
  X(U16, ip_dst_port)                    \
  X(STR, network_protocol)               \
  X(STR, network_direction)              \
  X(STR, network_dns_encrypted)          \
  X(OPT8, network_icmp_type)             \
  X(OPT8, network_icmp_code)             \
  X(U64, network_input_bytes)            \
  X(U64, network_output_bytes)           \
  X(U64, network_bytes)                  \
  X(OPT64, network_total_input_bytes)    \
  X(OPT64, network_total_output_bytes)   \
  X(STR, dns_domain)                     \
  X(STR, dns_type)                       \
  X(STR, dns_answers)                    \
  X(STR, dns_rcode)                      \
  X(STR, dns_flags)                      \
  X(STR, dns_ecs)                        \
  X(OPT64, dns_rtt_us)                   \
  X(OPT64, dns_answered)                 \
  X(OPT64, dns_unanswered)               \
  X(OPT64, dns_noerror)                  \
  X(OPT64, dns_nxdomain)                 \
  X(OPT64, dns_servfail)                 \
  X(OPT64, dns_refused)                  \
  X(OPT64, dns_rcode_other)              \
  X(OPT64, dns_rtt_min_us)               \
  X(OPT64, dns_rtt_p50_us)               \
  X(OPT64, dns_rtt_p95_us)               \
  X(OPT64, dns_rtt_max_us)               \
  X(OPT64, dns_distinct_names)           \
  X(OPT64, dns_max_label_len)            \
  X(OPT64, dns_label_entropy_milli)      \
  X(OPT64, dns_subdomain_bytes)          \
  X(OPT64, dns_unusual_queries)          \
  X(OPTB, dns_tunnel_suspect)            \
  X(OPT64, dns_distinct_domains)         \
  X(OPT64, dns_nxdomain_domains)         \
  X(OPTB, dns_dga_suspect)               \
  X(STR, process_unit)                   \
  X(OPT32, process_uid)                  \
  X(U64, event_count)                    \
  X(STR, event_first_seen)               \
  X(STR, event_last_seen)                \
  X(I64, event_window_sec)               \
  X(I64, event_duration_ms)              \
  X(OPT64, event_flows_emitted)          \
  X(OPT64, event_dns_emitted)            \
  X(OPT64, event_dropped_packets)        \
  X(OPT64, event_netlink_enobufs)        \
  X(OPT64, event_sent)                   \
  X(OPT64, event_spooled)                \
  X(OPT64, event_dropped_output)         \
  X(OPT64, event_agg_overflows)          \
  X(OPT64, event_ct_new)                 \
  X(OPT64, event_ct_destroy)             \
  X(OPT64, event_attrib_lookups)         \
  X(OPT64, event_attrib_hits)            \
  X(OPT64, event_attrib_misses)          \
  X(OPT64, event_update_dumps)           \
  X(OPT64, event_update_entries)         \
  X(OPT64, event_updates_emitted)        \
  X(OPT64, event_update_refused)         \
  X(OPT64, event_update_expired)         \
  X(OPT64, event_nats_published)         \
  X(OPT64, event_nats_acked)             \
  X(OPT64, event_nats_duplicates)        \
  X(OPT64, event_nats_errors)            \
  X(OPT64, event_nats_reconnects)        \
  X(I64, event_uptime_sec)               \
  X(STR, event_config_hash)              \
  X(OPTB, event_conntrack_acct)          \
  X(STR, event_interfaces)               \
  X(STR, event_capture_modes)            \
  X(STR, error_message)                  \
  X(STR, message_text)
// clang-format on
