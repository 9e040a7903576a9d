/*
 * Opens shared libraries and resolves symbols, reporting failures through the loader's pending
 * dlerror message.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

#include <string>

namespace base {
namespace {

std::string loaderError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

}  // namespace

void* LoaderSymbol(void* lib, const char* name) {
  // Discards any older message, so a later dlerror describes this lookup.
  dlerror();
  return dlsym(lib, name);
}

Result<void*> OpenLibrary(const char* name, const std::function<bool(void*)>& fill) {
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Fail(loaderError());
  if (!fill(lib)) {
    // Copied before dlclose, which can replace the message.
    std::string err = loaderError();
    dlclose(lib);
    return Fail(std::move(err));
  }
  return lib;
}

}  // namespace base
