// The forwarding of multimedia calls: the system library's path, and real
// calls through the bootstrap DLL under Wine, checked by a fixture program.

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>

#include "bootstrap/forwarding/forwarding.h"
#include "tests/bootstrap/forwarding/fixture_process.h"
#include "tests/support/scratch.h"

namespace vorla::bootstrap {
namespace {

TEST(SystemWinmmPath, FolderLengthDecidesWhetherTheNameFits) {
  struct Case {
    uint32_t length;
    bool accepted;
  };
  // 247 and 248 sit on either side of the longest accepted folder, and 0 covers an empty one.
  constexpr Case kCases[] = {{0, false}, {1, true}, {247, true}, {248, false}, {259, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    wchar_t buffer[260];
    std::wmemset(buffer, L'x', 260);
    // The folder is left without a terminator: x follows the last d, so the comparison as a string
    // below also proves that the call ends the path itself.
    std::wmemset(buffer, L'd', c.length);
    ASSERT_EQ(append_system_winmm_name(buffer, c.length), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(std::wstring(buffer), std::wstring(c.length, L'd') + L"\\winmm.dll");
    } else {
      // Looks at the first position after the folder, where the backslash would have gone; min
      // keeps the index inside the 260 characters.
      EXPECT_EQ(buffer[std::min<uint32_t>(c.length, 259)], L'x') << "refused path was written";
    }
  }
}

// Runs the caller fixture beside a copy of the bootstrap as winmm.dll.
testing::FixtureRun run_caller(const std::wstring& arguments) {
  testing::ScratchFolder folder;
  const auto fixtures = testing::test_program_folder() / "bootstrap";
  testing::copy_fixture_file(fixtures / "winmm.dll", folder.path());
  testing::copy_fixture_file(fixtures / "winmm_caller.exe", folder.path());
  return testing::run_fixture_program(folder / "winmm_caller.exe", arguments, {});
}

TEST(ExportForwarding, CallsReachTheSystemLibraryWithRegistersAndStackIntact) {
  const testing::FixtureRun run = run_caller(L"");
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  // The caller prints this line only when no check failed, and it returns early without it when
  // the two libraries can't be told apart.
  EXPECT_NE(run.output.find("all checks held"), std::string::npos) << run.output;
}

TEST(ExportForwarding, NamelessOrdinalEndsTheProcessThroughFailFast) {
  constexpr unsigned long kStatusFailFastException = 0xC0000602;
  const testing::FixtureRun run = run_caller(L"nameless");
  // The caller flushes this line before the call, so it survives the abrupt end. It also appears
  // when the ordinal can't be found, but then the exit code is 2, which the last check tells
  // apart.
  EXPECT_NE(run.output.find("calling ordinal 2"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("returned"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, kStatusFailFastException) << run.output;
}

}  // namespace
}  // namespace vorla::bootstrap
