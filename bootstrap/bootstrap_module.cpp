/*
 * Keeps one module handle in an atomic that reads as null until the setter runs.
 */
#include "bootstrap/bootstrap_module.h"

#include <atomic>

namespace vorla::bootstrap {
namespace {

std::atomic<HMODULE> g_module{nullptr};

}  // namespace

HMODULE module_handle() { return g_module.load(); }

void set_module_handle(HMODULE module) { g_module.store(module); }

}  // namespace vorla::bootstrap
