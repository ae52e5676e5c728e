#pragma once
// Text handling of the shader compiler that needs no platform: the bounded
// diagnostics buffer, the source hash and the include-directive guard.

#include <cstddef>
#include <cstdint>

#include "runtime/vk/shader_compiler.h"

namespace vorla::vk {

// Appends one compiler log to the diagnostics, '\n'-separated, keeping the
// text below 8192 bytes with its NUL; sets `truncated` when some did not fit.
// A null or empty log is skipped.
void append_compile_text(ShaderCompileDiagnostics& diagnostics, const char* log);

// 64-bit FNV-1a of the source bytes: the source's name in log lines.
uint64_t source_fnv1a(const char* source, size_t length);

// The 1-based line of the first preprocessor #include directive, 0 when there
// is none. Blanks, block comments and line continuations between '#' and the
// directive name are seen through, as the preprocessor sees them.
size_t include_directive_line(const char* source, size_t length);

}  // namespace vorla::vk
