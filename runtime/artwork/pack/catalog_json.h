#pragma once
// The bounded JSON reading that the pack's manifest and text catalogs share:
// a size budget checked before parsing, a nesting limit and duplicate keys
// refused while parsing, and two bounded value readers. Free of platform
// headers. The JSON library's own exceptions pass unchanged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorla::artwork_pack_detail {

inline constexpr size_t kMaxJsonDocumentBytes = 0x400000;
inline constexpr int kMaxJsonDepth = 24;

// The whole document of 1..4 MiB, strict (no comments, nothing after the
// top-level value); at most 24 nested containers; no key twice in one
// object (compared after unescaping).
nlohmann::json parse_json(std::span<const uint8_t> bytes);

}  // namespace vorla::artwork_pack_detail

namespace vorla::artwork {

// The longest path a catalog names, and a SHA-256 digest in hex.
inline constexpr size_t kMaxCatalogPathBytes = 1024;
inline constexpr size_t kCatalogDigestChars = 64;

// Ends the reading of a manifest or catalog that breaks a rule; the reason
// is what the pack's loader reports.
[[noreturn]] void refuse_catalog(const char* reason);

// A JSON string of 1..max_bytes bytes (the library's type error otherwise).
std::string read_catalog_string(const nlohmann::json& value, size_t max_bytes);

// A JSON integer (not a floating number) in 0..4294967295.
uint32_t read_catalog_integer(const nlohmann::json& value);

// A JSON number in single precision; a value beyond its range becomes
// infinite rather than undefined.
float catalog_number_as_float(const nlohmann::json& value);

}  // namespace vorla::artwork
