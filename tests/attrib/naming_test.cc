// Pure parts of attribution: unit naming, mount discovery, tuple building.
#include <gtest/gtest.h>

#include "attrib/cgroup.h"
#include "attrib/tuple.h"

namespace attrib {
namespace {

const std::string kId = "4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa00";

TEST(UnitFromPath, NamesTheUnitOrContainer) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/system.slice/nginx.service", "nginx.service"},
      {"/user.slice/user-1000.slice/session-4.scope", "session-4.scope"},
      // Slices nest; only the unit inside counts.
      {"/a.slice/a-b.slice/a-b-c.slice/web.service", "web.service"},
      // A service's own sub-cgroups (delegation) still name the service.
      {"/system.slice/build.service/worker/1", "build.service"},
      // A user manager's units: the innermost unit.
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service", "dbus.service"},
      {"/system.slice/docker-" + kId + ".scope", "container:" + kId},
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podx.slice/cri-containerd-" +
           kId + ".scope",
       "container:" + kId},
      {"/machine.slice/libpod-" + kId + ".scope", "container:" + kId},
      // systemd running inside a container: the container names it.
      {"/system.slice/docker-" + kId + ".scope/system.slice/nginx.service", "container:" + kId},
      // The monitor next to a podman container is a unit of its own.
      {"/machine.slice/libpod-conmon-" + kId + ".scope", "libpod-conmon-" + kId + ".scope"},
      // Not an id: upper case or empty stays a plain scope.
      {"/system.slice/docker-ABC.scope", "docker-ABC.scope"},
      {"/system.slice/docker-.scope", "docker-.scope"},
      {"/system.slice/sshd.socket", "sshd.socket"},
      {"/system.slice/home.mount", "home.mount"},
      {"/", ""},
      {"", ""},
      {"/user.slice", ""},
      {"/init.scope", "init.scope"},
      {"/handmade/group", ""},
      // A bare suffix is no unit name.
      {"/.service", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(unitFromPath(c.path), c.want);
  }
}

TEST(Cgroup2Mount, PrefersUnifiedThenHybridThenAny) {
  const std::string v1 = "30 25 0:26 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n";
  const std::string hybrid =
      "29 25 0:25 / /sys/fs/cgroup/unified rw,nosuid shared:8 - cgroup2 cgroup2 rw\n";
  const std::string unified = "26 25 0:24 / /sys/fs/cgroup rw,nosuid shared:5 - cgroup2 cgroup2 rw\n";
  const std::string other = "40 25 0:30 / /mnt/my\\040cg rw - cgroup2 none rw\n";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {v1, std::nullopt},
      {v1 + hybrid, "/sys/fs/cgroup/unified"},
      {other + hybrid + unified, "/sys/fs/cgroup"},
      {other + v1, "/mnt/my cg"},
      {"garbage line\n- cgroup2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cgroup2MountFromMountinfo(c.text), c.want);
  }
}

TEST(Tuple, FromAddressValues) {
  const auto v4 = *net::IPAddr::Parse("192.0.2.1");
  const auto mapped = *net::IPAddr::Parse("::ffff:198.51.100.2");
  const auto v6 = *net::IPAddr::Parse("2001:db8::1");

  Tuple t = Tuple::From(IPPROTO_UDP, v4, 5353, mapped, 53);
  EXPECT_EQ(t.family, AF_INET);
  EXPECT_EQ(t.proto, IPPROTO_UDP);
  EXPECT_EQ(t.localPort, 5353);
  EXPECT_EQ(t.remotePort, 53);
  EXPECT_EQ((std::array<uint8_t, 4>{t.localAddr[0], t.localAddr[1], t.localAddr[2], t.localAddr[3]}),
            (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(t.remoteAddr[0], 198);
  EXPECT_EQ(t.remoteAddr[4], 0);  // nothing beyond the four IPv4 bytes

  EXPECT_EQ(Tuple::From(IPPROTO_TCP, v6, 1, v6, 2).family, AF_INET6);
  EXPECT_EQ(Tuple::From(IPPROTO_TCP, v4, 1, v6, 2).family, AF_UNSPEC);
  EXPECT_EQ(Tuple::From(IPPROTO_TCP, net::IPAddr(), 1, net::IPAddr(), 2).family, AF_UNSPEC);

  // Equal tuples hash equal; the ports' order matters.
  EXPECT_EQ(TupleHash{}(t), TupleHash{}(Tuple::From(IPPROTO_UDP, v4, 5353, mapped, 53)));
  EXPECT_NE(t, Tuple::From(IPPROTO_UDP, v4, 53, mapped, 5353));
}

}  // namespace
}  // namespace attrib
