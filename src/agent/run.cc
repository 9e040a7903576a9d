#include "agent/run.h"

namespace agent {

base::Status run(const config::Config&, const std::string&, bool) {
  return base::Fail("the agent core is not built yet: only -version and -check-config work");
}

}  // namespace agent
