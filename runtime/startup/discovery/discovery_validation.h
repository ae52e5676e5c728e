#pragma once
// The rules a discovery result must meet before anyone relies on it. The
// writer refuses what these refuse and the reader accepts only what they
// accept, so a block that decodes is always a valid record. Every check
// returns a code of discovery_result.h (0 accepted) and never throws.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::discovery {

// At most `limit` code units, no NUL, every surrogate paired.
bool is_valid_wide_text(const std::wstring& text, size_t limit) noexcept;

// Exactly 32 characters, each 0-9 or a-f.
bool is_gpu_identifier(const std::wstring& text) noexcept;

// Display device names compared with ASCII letters folded, as GDI names are.
bool display_names_equal(const std::wstring& a, const std::wstring& b) noexcept;
bool display_name_less(const std::wstring& a, const std::wstring& b) noexcept;

// The eight float members are neither infinite nor NaN.
bool caps_floats_finite(const Caps8& caps) noexcept;

// The request part: back end, generation, SDK version and both strings.
bool validate_discovery_input(const Catalog& record) noexcept;

bool validate_display_mode(const DiscoveryDisplayMode& mode, bool current_settings) noexcept;

uint32_t validate_display_entry(const DiscoveryDisplayEntry& entry, bool demand_usable) noexcept;

uint32_t validate_adapter_record(const DiscoveryAdapterRecord& adapter) noexcept;

uint32_t validate_discovery_result(const Catalog& record) noexcept;

}  // namespace vorla::startup::discovery
