// Libraries opened at run time: opening one and looking up its functions,
// with the dynamic loader's own error text on failure.
#pragma once

#include <functional>

#include "base/result.h"

namespace base {

// The address of `name` in `lib`, or null (LoaderError then says why).
void* LoaderSymbol(void* lib, const char* name);

// Looks up `name` in `lib` into the function pointer `fn`; false when the
// library has no such symbol.
template <typename F>
bool LoadSymbol(void* lib, const char* name, F& fn) {
  void* sym = LoaderSymbol(lib, name);
  if (sym == nullptr) return false;
  fn = reinterpret_cast<F>(sym);
  return true;
}

// Opens the library `name` (every symbol bound now, none shared with later
// libraries) and calls `fill` with it, which looks up what the caller needs.
// When the library is missing or `fill` returns false, the library is closed
// again and the error is the dynamic loader's message, which names the
// library or the symbol.
Result<void*> OpenLibrary(const char* name, const std::function<bool(void*)>& fill);

}  // namespace base
