// A shared library the program loads on first use instead of at start-up,
// and the lookup of its functions.
#pragma once

#include <dlfcn.h>

#include <cstdio>

namespace qm::cli {

// Loads `soname` once, for the life of the process; null (and one line on
// standard error naming `label`) when it cannot be loaded.
template <const char* soname, const char* label>
void* on_demand_library() {
  static void* const handle = [] {
    void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::fprintf(stderr, "quillmesh: could not load %s: %s\n", label, dlerror());
    return h;
  }();
  return handle;
}

// The function `name` of the library `handle`, or null.
template <class F>
F resolve_in(void* handle, const char* name) {
  return handle == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace qm::cli
