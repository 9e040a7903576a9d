#include "capture/interfaces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace capture {
namespace {

namespace fs = std::filesystem;

// A stand-in for /sys/class/net holding only the "master" links we ask for.
class FakeSysfs {
 public:
  // The process id keeps parallel test processes apart, and the counter keeps instances within one
  // process apart.
  FakeSysfs() {
    root_ = fs::temp_directory_path() / ("fw-capture-sysfs-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(root_);
  }
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the process.
  ~FakeSysfs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The existence of "master" is what marks a link as enslaved, so an empty file is enough.
  // Opening the stream creates it.
  void Enslave(const std::string& name) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "master") << "";
  }
  std::string path() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// Only ens4 and eth9 get an entry under the fake root. The other names have no directory there at
// all, so they also show that an absent entry reads as not enslaved and the name alone decides.
TEST(IsVirtual, PrefixesDotAndMaster) {
  FakeSysfs sys;
  sys.Enslave("ens4");
  sys.Enslave("eth9");
  struct Case {
    const char* name;
    bool want;
  } kCases[] = {
      {"eth0", false},       {"ens3", false},        {"wlan0", false},
      {".hidden", true},     {".", true},            {"veth1a2b", true},
      {"docker0", true},     {"br-5f3a", true},      {"virbr0", true},
      {"cni0", true},        {"flannel.1", true},    {"cali12ab", true},
      {"tun0", true},        {"tap0", true},         {"vxlan.calico", true},
      {"kube-ipvs0", true},  {"nomad", true},        {"ovs-system", true},
      {"lxcbr0", true},      {"weave", true},
      // Prefixes match at the start only and with their letter case.
      {"br0", false},        {"kube0", false},       {"ovs0", false},
      {"Veth0", false},      {"DOCKER0", false},     {"xveth0", false},
      {"myvxlan", false},
      // Enslaved to a bridge or bond.
      {"ens4", true},        {"eth9", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isVirtual(c.name, sys.path()), c.want);
  }
}

TEST(ResolveInterfaces, ExplicitNamesThenAutoSearch) {
  FakeSysfs sys;
  sys.Enslave("ens4");
  // The three flags are up, loopback and has an address: down0 clears the first, lo sets the
  // second and noaddr0 clears the third. ens4 would pass on its flags and name, and is dropped
  // only for its "master" entry.
  const std::vector<SystemInterface> host = {
      {"lo", true, true, true},
      {"eth0", true, false, true},
      {"docker0", true, false, true},
      {"veth1a2b", true, false, true},
      {"br-5f3a", true, false, true},
      {"noaddr0", true, false, false},
      {"down0", false, false, true},
      {"ens4", true, false, true},
      {"eth1", true, false, true},
      {"wlan0", true, false, true},  // link-local address only: still an address
  };
  // Counts calls of the lister, to prove that a request without "auto" never enumerates interfaces
  // and that a repeated "auto" does so just once.
  int listed = 0;
  const InterfaceLister lister = [&]() -> base::Result<std::vector<SystemInterface>> {
    listed++;
    return host;
  };
  const VirtualCheck virt = [&](std::string_view n) { return isVirtual(n, sys.path()); };

  using L = std::vector<std::string>;
  // Explicit names come first, in request order and unfiltered. The qualifying links follow in
  // host order, minus those already named: {"auto", "eth1"} gives eth1, then eth0 and wlan0. Only
  // the search skips repeats, so an explicit duplicate stays.
  struct Case {
    const char* name;
    L requested;
    L want;
    bool searches;
  } kCases[] = {
      {"auto", {"auto"}, {"eth0", "eth1", "wlan0"}, true},
      {"AUTO", {"AUTO"}, {"eth0", "eth1", "wlan0"}, true},
      {"Auto twice", {"Auto", "aUTO"}, {"eth0", "eth1", "wlan0"}, true},
      {"explicit first, not repeated", {"eth1", "auto"}, {"eth1", "eth0", "wlan0"}, true},
      {"explicit after auto still first", {"auto", "eth1"}, {"eth1", "eth0", "wlan0"}, true},
      {"explicit names are not filtered", {"auto", "docker0", "lo"},
       {"docker0", "lo", "eth0", "eth1", "wlan0"}, true},
      {"loopback alone", {"lo"}, {"lo"}, false},
      {"duplicates stay", {"eth0", "eth0"}, {"eth0", "eth0"}, false},
      {"unknown names are not checked here", {"nosuch0"}, {"nosuch0"}, false},
      {"near miss is a name", {"autox"}, {"autox"}, false},
      {"empty", {}, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since the lister shares one counter across the table.
    listed = 0;
    auto got = resolveInterfaces(c.requested, lister, virt);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(listed, c.searches ? 1 : 0);
  }
}

TEST(ResolveInterfaces, WhatAutoSawSaysWhyEachLinkWasPassedOver) {
  FakeSysfs sys;
  sys.Enslave("ens4");
  SystemInterface tunnel{"wg0", true, false, true};
  tunnel.linkType = ARPHRD_NONE;
  // Each reason in the order the search applies them: a link that is down is
  // "down" whatever else it is.
  const std::vector<SystemInterface> host = {
      {"lo", true, true, true},   {"down0", false, true, false}, tunnel,
      {"veth1a2b", true, false, true}, {"ens4", true, false, true}, {"noaddr0", true, false, false},
      {"eth0", true, false, true},
  };
  const VirtualCheck virt = [&](std::string_view n) { return isVirtual(n, sys.path()); };
  EXPECT_EQ(describeSkipped(host, virt),
            "lo (loopback), down0 (down), wg0 (link type none), veth1a2b (virtual), "
            "ens4 (virtual), noaddr0 (no address), eth0 (usable)");
  EXPECT_EQ(describeSkipped({}, virt), "no interfaces");
}

TEST(ResolveInterfaces, AutoKeepsEthernetLinksOnly) {
  // Decided by the kernel's link type, whatever the name says.
  auto link = [](const char* name, uint16_t type) {
    // Up, not loopback and with an address, and the virtual check below always says no, so the
    // link type is all that can exclude a link.
    SystemInterface i{name, true, false, true};
    i.linkType = type;
    return i;
  };
  const std::vector<SystemInterface> host = {
      link("eth0", ARPHRD_ETHER),     link("lnk0", ARPHRD_NONE),   link("ipip0", ARPHRD_TUNNEL),
      link("gre1", ARPHRD_IPGRE),     link("sit1", ARPHRD_SIT),    link("ppp0", ARPHRD_PPP),
      link("ib0", ARPHRD_INFINIBAND), link("eth2", ARPHRD_ETHER),
      link("lo2", ARPHRD_LOOPBACK),  // not the loopback flag, still not a capture link
  };
  auto got = resolveInterfaces(
      {"auto"}, [&]() -> base::Result<std::vector<SystemInterface>> { return host; },
      [](std::string_view) { return false; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"eth0", "eth2"}));
}

TEST(CarriesCapturedVlans, OnlyLinksWithACapturedVlanOnThem) {
  auto vlan = [](const char* name, const char* parent) {
    SystemInterface i{name, true, false, true};
    // The parent field carries the relation, not the dots in the name.
    i.parent = parent;
    return i;
  };
  // Two levels deep on eth0: eth0.100.7 sits on eth0.100, which sits on eth0.
  const std::vector<SystemInterface> sys = {
      {"eth0", true, false, true},  vlan("eth0.100", "eth0"), vlan("eth0.200", "eth0"),
      vlan("eth0.100.7", "eth0.100"), {"eth1", true, false, true}, vlan("eth1.5", "eth1"),
  };
  using L = std::vector<std::string>;
  using B = std::vector<bool>;
  // The result has one flag per requested name, in the same order. A flag is true when another
  // requested name has this one as its direct parent. With eth0 and eth0.100.7 both stay false,
  // because the link between them, eth0.100, is not in the list.
  struct Case {
    const char* name;
    L names;
    B want;
  } kCases[] = {
      {"parent and child", {"eth0", "eth0.100"}, {true, false}},
      {"child listed first", {"eth0.100", "eth0"}, {false, true}},
      {"two children", {"eth0.200", "eth0", "eth0.100"}, {false, true, false}},
      {"stacked twice: each carrier leaves the tagged frames", {"eth0", "eth0.100", "eth0.100.7"},
       {true, true, false}},
      {"grandchild only: the middle is not captured", {"eth0", "eth0.100.7"}, {false, false}},
      {"child without its parent", {"eth1.5", "eth0"}, {false, false}},
      {"no VLANs", {"eth0", "eth1"}, {false, false}},
      {"same link twice", {"eth1", "eth1", "eth1.5"}, {true, true, false}},
      {"unknown names", {"nosuch0", "eth0"}, {false, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carriesCapturedVlans(c.names, sys), c.want);
  }
}

// Finding no link is a success with an empty list, not an error, so the caller has to handle the
// empty case. Here lo fails as loopback and eth0 as down.
TEST(ResolveInterfaces, AutoWithNothingQualifying) {
  const InterfaceLister onlyLo = []() -> base::Result<std::vector<SystemInterface>> {
    return std::vector<SystemInterface>{{"lo", true, true, true}, {"eth0", false, false, true}};
  };
  auto got = resolveInterfaces({"auto"}, onlyLo, [](std::string_view) { return false; });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

// A failed listing fails the whole request, even though eth0 was named explicitly and needs no
// search. The lister's own message is kept behind the added prefix.
TEST(ResolveInterfaces, EnumerationFailure) {
  const InterfaceLister broken = []() -> base::Result<std::vector<SystemInterface>> {
    return base::Fail("getifaddrs: Too many open files");
  };
  auto got = resolveInterfaces({"eth0", "auto"}, broken, [](std::string_view) { return false; });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "capture: enumerate interfaces: getifaddrs: Too many open files");
}

TEST(ListInterfaces, SeesLoopback) {
  auto got = listInterfaces();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Without this flag the test would pass on an empty list, as the checks in the loop would never
  // run.
  bool sawLo = false;
  for (const auto& i : *got) {
    if (i.name == "lo") {
      sawLo = true;
      EXPECT_TRUE(i.loopback);
      EXPECT_EQ(i.linkType, ARPHRD_LOOPBACK);
      EXPECT_TRUE(i.parent.empty());
    }
  }
  EXPECT_TRUE(sawLo);
}

}  // namespace
}  // namespace capture
