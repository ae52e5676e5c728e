#pragma once
// Test seam of the configuration writes: a writer in place of the system's
// private-profile writer, so that a test can fail a chosen write. Compiled
// into test builds only.

namespace vorla::launcher {

// The parameter list of WritePrivateProfileStringW.
using ProfileWriter = int(__stdcall*)(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                      const wchar_t* path);

#if defined(VORLA_TEST_SEAMS)
// Null restores the system's writer.
void set_profile_writer_for_testing(ProfileWriter writer);
#endif

}  // namespace vorla::launcher
