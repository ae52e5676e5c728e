#pragma once
// The text of a baked artwork run checked and converted to its code page:
// well-formed UTF-8, losslessly representable, at most 4096 bytes and 16
// lines, CR LF reduced to LF, no control or unassigned byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::artwork {

inline constexpr size_t kMaxRunTextBytes = 4096;
inline constexpr uint32_t kMaxRunLines = 16;

// `output` receives the code-page bytes; false with `error` set otherwise.
bool validate_artwork_text(std::string_view utf8, uint32_t code_page, std::string& output, std::string& error);

}  // namespace vorla::artwork
