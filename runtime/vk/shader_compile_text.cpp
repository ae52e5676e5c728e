/*
 * Fills the bounded diagnostics record, hashes shader source and looks for include directives by
 * scanning raw bytes. The scan stops at each '#', steps over directive space, then matches the
 * name letter by letter. Nothing is shared between calls: the diagnostics live in the caller's
 * record, which must be initialised before logs are appended.
 */
#include "runtime/vk/shader_compile_text.h"

#include <cstring>

namespace vorla::vk {
namespace {

// Length of a line continuation (backslash and newline) at `at`, else 0.
size_t continuation_at(const char* s, size_t n, size_t at) {
  if (at >= n || s[at] != '\\') return 0;
  if (at + 1 < n && s[at + 1] == '\n') return 2;
  if (at + 1 < n && s[at + 1] == '\r') return (at + 2 < n && s[at + 2] == '\n') ? 3 : 2;
  return 0;
}

// Skips blanks, block comments and continuations; returns the next position.
size_t skip_directive_space(const char* s, size_t n, size_t at) {
  for (;;) {
    if (at < n && (s[at] == ' ' || s[at] == '\t')) {
      ++at;
    } else if (const size_t c = continuation_at(s, n, at)) {
      at += c;
    } else if (at + 1 < n && s[at] == '/' && s[at + 1] == '*') {
      size_t end = at + 2;
      while (end + 1 < n && !(s[end] == '*' && s[end + 1] == '/')) ++end;
      // An unterminated comment swallows the rest of the source, so no directive name can follow
      // it.
      if (end + 1 >= n) return n;
      at = end + 2;
    } else {
      return at;
    }
  }
}

}  // namespace

void init_compile_diagnostics(ShaderCompileDiagnostics& diagnostics) {
  diagnostics.code = kCompileOk;
  diagnostics.step = kCompileStepRequest;
  diagnostics.message = "";
  std::memset(diagnostics.text, 0, sizeof(diagnostics.text));
  diagnostics.truncated = 0;
}

void append_compile_text(ShaderCompileDiagnostics& d, const char* log) {
  if (!log || !*log) return;
  size_t length = strnlen(d.text, kCompileDiagnosticsBytes - 1);
  // The separator goes in only while a byte stays free for the NUL.
  if (length > 0 && length + 1 < kCompileDiagnosticsBytes) d.text[length++] = '\n';
  while (*log && length < kCompileDiagnosticsBytes - 1) d.text[length++] = *log++;
  d.text[length] = '\0';
  // `log` stopped at the first character that did not fit, so a non-NUL here means text was cut.
  if (*log) d.truncated = 1;
}

uint64_t source_fnv1a(const char* source, size_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(source[i])) * 0x100000001b3ull;
  return hash;
}

size_t include_directive_line(const char* s, size_t n) {
  static constexpr char kName[] = "include";
  size_t line = 1;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\n') ++line;
    if (s[i] != '#') continue;
    size_t at = skip_directive_space(s, n, i + 1);
    size_t matched = 0;
    while (matched < sizeof(kName) - 1 && at < n) {
      if (s[at] == kName[matched]) {
        ++at;
        ++matched;
      } else if (const size_t c = continuation_at(s, n, at)) {
        // A continuation may split the name itself: "inc", backslash, newline, "lude" still
        // matches.
        at += c;
      } else {
        break;
      }
    }
    if (matched == sizeof(kName) - 1) return line;
  }
  return 0;
}

}  // namespace vorla::vk
