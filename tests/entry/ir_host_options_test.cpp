// Text values of the renderer request and the profiling mask.

#include "runtime/entry/ir_host_options.h"

#include <gtest/gtest.h>

#include <string>

namespace vorla {
namespace {

// Pins down how option texts are read and how the profiling settings become a bit mask and a
// record. The text parsers take whole strings, ignore case where words or hex digits are meant,
// and answer anything else with an empty optional or false. The last test feeds one set of
// category states through both outputs and checks that they agree.
TEST(GpuPreference, AcceptsAutoOrExactly32HexDigits) {
  const std::wstring digits = L"0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::wstring text;
    std::optional<std::wstring> expected;
  };
  const Case cases[] = {
      {L"auto", L"auto"},
      {L"AUTO", L"auto"},
      {L"Auto", L"auto"},
      {digits, L"0123456789abcdef0123456789abcdef"},
      {std::wstring(32, L'F'), std::wstring(32, L'f')},
      {digits.substr(0, 31), std::nullopt},
      {digits + L"0", std::nullopt},
      {std::wstring(31, L'a') + L"g", std::nullopt},
      {std::wstring(31, L'a') + L" ", std::nullopt},
      {L"", std::nullopt},
      {L"autox", std::nullopt},
      {L" auto", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_gpu_preference(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(ExecutionMode, WorkerOrInlineInAnyCase) {
  EXPECT_EQ(parse_execution_mode(L"Worker"), kExecutionWorker);
  EXPECT_EQ(parse_execution_mode(L"WORKER"), kExecutionWorker);
  EXPECT_EQ(parse_execution_mode(L"inline"), kExecutionInline);
  EXPECT_EQ(parse_execution_mode(L""), std::nullopt);
  EXPECT_EQ(parse_execution_mode(L"Inherit"), std::nullopt);
  EXPECT_EQ(parse_execution_mode(L"Workers"), std::nullopt);
}

TEST(ProfilingDirectory, AbsoluteMeansDriveOrRootName) {
  EXPECT_TRUE(is_absolute_directory_text(L"C:\\profiles"));
  EXPECT_TRUE(is_absolute_directory_text(L"d:/profiles"));
  EXPECT_TRUE(is_absolute_directory_text(L"\\\\server\\share"));
  // A drive without a slash is relative to that drive's current folder.
  EXPECT_FALSE(is_absolute_directory_text(L"C:profiles"));
  // One leading backslash still depends on the current drive.
  EXPECT_FALSE(is_absolute_directory_text(L"\\profiles"));
  EXPECT_FALSE(is_absolute_directory_text(L"profiles"));
  EXPECT_FALSE(is_absolute_directory_text(L"1:\\x"));
  EXPECT_FALSE(is_absolute_directory_text(L""));
}

TEST(IrHostOptions, MaskAndProfilerRecordFollowTheCategoryStates) {
  IrHostOptions options;
  // In the mask 1 is on, 0 takes the default, and 2 and -1 are off. With the default off, bits 0
  // and 5 remain; with it on, the zeros at 1, 3 and 6 join them.
  options.profiling_categories = {1, 0, 2, 0, -1, 1, 0};
  options.profiling_default = false;
  EXPECT_EQ(options.profiling_mask(), 0b0100001u);
  options.profiling_default = true;
  EXPECT_EQ(options.profiling_mask(), 0b1101011u);

  // Taken while the default is on, which is why the pipeline value is 1.
  const ProfilerOptions record = options.profiler_options();
  EXPECT_EQ(record.pipeline, 1);
  const uint32_t expected[] = {kProfilingOn,  kProfilingInherit, kProfilingOff, kProfilingInherit,
                               kProfilingOff, kProfilingOn,      kProfilingInherit};
  for (std::size_t i = 0; i < kProfilerModuleCount; ++i) {
    EXPECT_EQ(record.modules[i], expected[i]) << i;
    // An inherited module has to resolve to the default, giving the same answer as its mask bit.
    EXPECT_EQ(record.enabled(static_cast<ProfilerModule>(i)),
              ((options.profiling_mask() >> i) & 1u) != 0)
        << i;
  }
}

}  // namespace
}  // namespace vorla
