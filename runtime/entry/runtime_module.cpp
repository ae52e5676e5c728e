/*
 * Keeps one module handle in an atomic, null until set, so threads can share it.
 */
#include "runtime/entry/runtime_module.h"

#include <atomic>

namespace vorla {
namespace {

std::atomic<HMODULE> g_runtime_module{nullptr};

}  // namespace

HMODULE runtime_module_handle() { return g_runtime_module.load(); }

void set_runtime_module_handle(HMODULE module) { g_runtime_module.store(module); }

}  // namespace vorla
