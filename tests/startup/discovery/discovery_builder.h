#pragma once
// Builders of discovery results for tests: valid records of both back ends
// that exercise every field, and helpers to edit encoded blocks in place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::discovery::testing {

using Bytes = std::vector<uint8_t>;

// A 32-digit lowercase GPU identifier derived from `seed`.
std::wstring gpu_identifier(uint32_t seed);

// `length` characters, starting with `prefix`.
std::wstring text_of_length(const std::wstring& prefix, size_t length);

Catalog native_request();
Catalog vulkan_request();

// An adapter whose GetDeviceCaps succeeded, with `mode_formats` as the
// formats of its successful modes (plus one failed mode and one mode of a
// non-display format) and every capability query the native probe makes.
DiscoveryAdapterRecord available_adapter(uint32_t index, const std::vector<uint32_t>& mode_formats);
// An adapter whose every query failed.
DiscoveryAdapterRecord failed_adapter(uint32_t index);
// Recomputes display_modes, the four maps and query_count from the adapter's
// modes and current display mode, the way the native probe fills them.
void fill_capability_queries(DiscoveryAdapterRecord& adapter);

// A present display with current settings and `listed` 32-bit modes.
DiscoveryDisplayEntry usable_display(const std::wstring& name, uint32_t listed);

// A Native result with outcome 1: one available adapter (three display
// formats seen, a 63-character monitor name) and one failed adapter.
Catalog native_result();
// A Vulkan result with outcome 1: two GPUs, all capability maps, the selected
// display and two other displays.
Catalog vulkan_result();

uint32_t get_u32(const Bytes& block, size_t offset);
void put_u32(Bytes& block, size_t offset, uint32_t value);
// Rewrites the length word to the block's current size.
void fix_length(Bytes& block);
// Replaces the wide string encoded at `offset` with `count` as its count word
// and `units` as everything after it, then fixes the length word.
void replace_text(Bytes& block, size_t offset, uint32_t count, const std::u16string& units);

}  // namespace vorla::startup::discovery::testing
