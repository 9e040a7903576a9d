// Libraries opened at run time: opening one and looking up its functions,
// with the dynamic loader's own error text on failure.
#pragma once

#include <functional>
#include <mutex>

#include "base/result.h"

namespace base {

// The address of `name` in `lib`, or null (dlerror then says why).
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

// A table of a library's functions, opened and filled once per process the
// first time Load succeeds (a failed Load is not remembered: the next one
// tries again); the library then stays loaded for good. `Fill` looks up
// every function into the table and returns false when one is missing; it
// may also run the library's one-time set-up once all are found. Safe from
// any thread.
template <typename Table>
class LibraryTable {
 public:
  using Fill = bool (*)(void* lib, Table& t);
  constexpr LibraryTable(const char* name, Fill fill) : name_(name), fill_(fill) {}

  Result<const Table*> Load() {
    std::lock_guard<std::mutex> lk(mu_);
    if (loaded_) return &table_;
    Table t;
    auto lib = OpenLibrary(name_, [&t, this](void* l) { return fill_(l, t); });
    if (!lib) return Fail(lib.error());
    table_ = t;
    loaded_ = true;
    return &table_;
  }

  // The table a successful Load filled; only for code that runs after one.
  const Table& Get() const { return table_; }

 private:
  const char* const name_;
  const Fill fill_;
  std::mutex mu_;
  // Written once, under mu_, before loaded_ is set; never written again.
  Table table_;
  bool loaded_ = false;
};

}  // namespace base
