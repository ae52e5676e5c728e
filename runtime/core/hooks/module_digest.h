#pragma once
// SHA-256 identity checks of game modules: every change the runtime makes to
// a game module is gated on the module being exactly the build it was written
// for. Digests are compared as 64 hexadecimal characters, in any case.

#include <cstdint>

struct HINSTANCE__;

namespace vorla {

using ModuleHandle = HINSTANCE__*;

// Tools that make the game executable large-address aware rewrite only that
// flag and the header checksum; hashing with both replaced by these values
// recognises such a file as the build it came from.
struct FileIdentityNormalization {
  uint32_t checksum;
  uint8_t large_address_aware;  // nonzero: the flag is hashed as set
};

// SHA-256 of the file's bytes (normalised when `normalization` is given)
// compared with `expected_hex` ignoring case. False for a null path or
// digest, a file that cannot be read, or (with normalisation) a file that is
// not a well-formed PE32 or PE32+ image.
bool file_digest_equals(const wchar_t* path, const char* expected_hex,
                        const FileIdentityNormalization* normalization = nullptr);

// The same check under the name the executable identity check uses.
bool file_digest_matches(const wchar_t* path, const char* expected_hex,
                         const FileIdentityNormalization* normalization);

// The digest of the file the module was loaded from (not of its mapped
// image), without normalisation.
bool module_file_digest_equals(ModuleHandle module, const char* expected_hex);

enum class GameModuleKind : uint32_t {
  EngineCore = 0,       // "e2mfc.dll"
  Direct3DDriver = 1,   // "e2_d3d8_driver_mfc.dll"
};

struct ModuleDigestEntry {
  GameModuleKind kind;
  const char* digest;       // 64 lower-case hexadecimal characters
  const char* layout_name;  // what callers branch on
};

// The layout name of the first known build of that kind whose file the module
// was loaded from, or null when the module is none of them.
const char* module_matches_digest(ModuleHandle module, GameModuleKind kind);

}  // namespace vorla
