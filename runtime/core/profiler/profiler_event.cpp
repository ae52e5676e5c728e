/*
 * Builds, at compile time, a table from event type to the module whose switch governs it, and
 * answers lookups in it; separately turns the options into a bit mask of enabled modules.
 */
#include "runtime/core/profiler/profiler_event.h"

namespace vorla {
namespace {

constexpr int8_t kNoModule = -1;

constexpr int8_t module_index(ProfilerModule module) { return static_cast<int8_t>(module); }

// Index = event type; -1 where no module records the type.
constexpr std::array<int8_t, kProfilerEventTypeCount> kModuleOfType = [] {
  std::array<int8_t, kProfilerEventTypeCount> table{};
  // Zero-filled entries would read as Frontend, whose index is 0, so every entry is set to -1
  // before the lists below claim theirs.
  for (int8_t& entry : table) entry = kNoModule;
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u})
    table[type] = module_index(ProfilerModule::Frontend);
  table[27] = module_index(ProfilerModule::IR);
  for (uint32_t type : {16u, 20u, 21u, 22u, 29u})
    table[type] = module_index(ProfilerModule::Resources);
  table[28] = module_index(ProfilerModule::Rules);
  for (uint32_t type : {11u, 12u, 13u, 15u, 18u, 25u, 26u})
    table[type] = module_index(ProfilerModule::Scheduler);
  for (uint32_t type : {10u, 14u, 17u, 19u, 24u})
    table[type] = module_index(ProfilerModule::Vulkan);
  for (uint32_t type : {23u, 37u, 38u})
    table[type] = module_index(ProfilerModule::Presentation);
  return table;
}();
static_assert(kModuleOfType.size() == 40);
static_assert(kModuleOfType[8] == kNoModule && kModuleOfType[39] == kNoModule);

}  // namespace

std::optional<ProfilerModule> profiler_module_of(uint32_t type) {
  // The range test must come first because type indexes the table; 40 and above give nothing, as
  // do gaps such as 8 or 30 to 36.
  if (type >= kProfilerEventTypeCount || kModuleOfType[type] == kNoModule) return std::nullopt;
  return static_cast<ProfilerModule>(kModuleOfType[type]);
}

uint32_t profiler_module_mask(const ProfilerOptions& options) {
  uint32_t mask = 0;
  // With the pipeline on and only Vulkan (5) set off, the mask is 0x7F without 0x20, which is
  // 0x5F.
  for (uint32_t i = 0; i < kProfilerModuleCount; ++i)
    if (options.enabled(static_cast<ProfilerModule>(i))) mask |= 1u << i;
  return mask;
}

}  // namespace vorla
