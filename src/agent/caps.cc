#include "agent/caps.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace agent {

namespace {

base::Status SetCapabilities(uint32_t keepLow) {
  // Ambient capabilities would otherwise survive an exec; kernels before 4.3
  // have none and answer EINVAL.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return base::Fail(base::ErrnoError("drop capabilities", errno));
  }
  // The raw system call, not libcap: three small sets need no library.
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = data[0].permitted = keepLow;
  if (::syscall(SYS_capset, &hdr, data) != 0) {
    return base::Fail(base::ErrnoError("drop capabilities", errno));
  }
  return {};
}

}  // namespace

base::Status DropCapabilities() { return SetCapabilities(0); }

base::Status KeepOnlyNetAdmin() { return SetCapabilities(1u << CAP_NET_ADMIN); }

}  // namespace agent
