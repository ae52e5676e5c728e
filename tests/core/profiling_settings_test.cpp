// The [Profiling] switches: parsing and reading them from a settings file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/core/profiling_settings.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// Checks how switch text becomes a mode, how a module's mode combines with the pipeline switch,
// and how both are read from an ini file. The first two tests need no files. The rest share a
// fixture that points logging at a scratch folder before each test, writes an ini there and hands
// back the options read from it. Rejected values are checked twice: the option keeps its default,
// and the log text names what was refused.
TEST(ParseProfilingSwitch, AcceptsTheWordsInAnyAsciiCaseAndTheDigitsExactly) {
  struct Case {
    const char* text;
    // nullopt means the text must be refused, which is distinct from kProfilingInherit, the result
    // for an empty string.
    std::optional<uint32_t> mode;
  };
  // The whole text has to match: " on" fails because nothing is trimmed, and "01" because digits
  // are not read as a number. In the last entry the escape ends at \x96 only because N is no hex
  // digit; a letter from A to F there would become part of it.
  const Case cases[] = {
      {"", kProfilingInherit},  {"inherit", kProfilingInherit}, {"INHERIT", kProfilingInherit},
      {"on", kProfilingOn},     {"On", kProfilingOn},           {"TRUE", kProfilingOn},
      {"1", kProfilingOn},      {"off", kProfilingOff},         {"oFF", kProfilingOff},
      {"false", kProfilingOff}, {"0", kProfilingOff},           {"yes", std::nullopt},
      {" on", std::nullopt},    {"on ", std::nullopt},          {"01", std::nullopt},
      {"2", std::nullopt},      {"o", std::nullopt},            {"offf", std::nullopt},
      // Only A-Z fold; '?' stands where a non-ASCII letter was narrowed.
      {"?n", std::nullopt},     {"\xC3\x96N", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_profiling_switch(c.text), c.mode) << "text=\"" << c.text << "\"";
  }
}

TEST(ProfilerOptions, ModuleIsEnabledWhenOnOrInheritingAnOnPipeline) {
  ProfilerOptions options;
  options.modules[0] = kProfilingOn;
  options.modules[1] = kProfilingOff;
  options.modules[2] = kProfilingInherit;
  options.pipeline = 0;
  EXPECT_TRUE(options.enabled(ProfilerModule::Frontend));
  EXPECT_FALSE(options.enabled(ProfilerModule::IR));
  EXPECT_FALSE(options.enabled(ProfilerModule::Resources));
  // Only the inheriting module may change with the pipeline: Resources goes from false to true,
  // while the explicit on and off stay as they were.
  options.pipeline = 1;
  EXPECT_TRUE(options.enabled(ProfilerModule::Frontend));
  EXPECT_FALSE(options.enabled(ProfilerModule::IR));
  EXPECT_TRUE(options.enabled(ProfilerModule::Resources));
}

class ReadProfilingSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = folder_ / "VORLA.log";
    ASSERT_TRUE(configure_logging(nullptr, log_path_.wstring().c_str(), nullptr));
  }
  // Runs before the members are destroyed, so logging is reconfigured without the scratch path
  // while the folder still exists.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }

  ProfilerOptions read(const std::string& ini, bool default_pipeline) {
    const std::filesystem::path path = folder_ / "VORLA.ini";
    write_file(path, ini);
    ProfilerOptions options;
    // Marks every module with 99, so one the reader fails to write shows up in the comparisons
    // instead of passing as a default.
    options.modules.fill(99);
    read_profiling_settings(options, path.wstring().c_str(), default_pipeline);
    return options;
  }
  // A log that was never created reads as empty, so a check that a message is absent also passes
  // when there is no file.
  std::string log() const {
    return std::filesystem::exists(log_path_) ? read_file(log_path_) : std::string();
  }

  ScratchFolder folder_;
  std::filesystem::path log_path_;
};

TEST_F(ReadProfilingSettings, MissingSectionGivesTheDefaultPipelineAndInheritEverywhere) {
  for (const bool default_pipeline : {false, true}) {
    // Pipeline=on sits in another section, so with a false default the result must still be 0.
    const ProfilerOptions options = read("[Other]\r\nPipeline=on\r\n", default_pipeline);
    EXPECT_EQ(options.pipeline, default_pipeline ? 1 : 0);
    for (const uint32_t mode : options.modules) EXPECT_EQ(mode, kProfilingInherit);
  }
  EXPECT_EQ(log().find("rejected"), std::string::npos);
}

TEST_F(ReadProfilingSettings, ReadsPipelineAndEachModuleInOrder) {
  const ProfilerOptions options = read(
      "[Profiling]\r\nPipeline=TRUE\r\nFrontend=off\r\nIR=1\r\nResources=inherit\r\n"
      "Rules=0\r\nScheduler=On\r\nVulkan=false\r\nPresentation=on\r\n",
      false);
  EXPECT_EQ(options.pipeline, 1);
  // Indexed in module order, with one entry per module: Scheduler=On is entry 4. A new module
  // needs an entry here, because the loop below runs to kProfilerModuleCount.
  const uint32_t expected[] = {kProfilingOff, kProfilingOn,  kProfilingInherit, kProfilingOff,
                               kProfilingOn,  kProfilingOff, kProfilingOn};
  for (std::size_t i = 0; i < kProfilerModuleCount; ++i) {
    EXPECT_EQ(options.modules[i], expected[i]) << "module " << i;
  }
  EXPECT_EQ(log().find("rejected"), std::string::npos);
}

TEST_F(ReadProfilingSettings, PipelineOffOverridesAnOnDefault) {
  EXPECT_EQ(read("[Profiling]\r\nPipeline=off\r\n", true).pipeline, 0);
}

TEST_F(ReadProfilingSettings, RejectedValuesAreLoggedAndKeepTheirDefaults) {
  // "inherit" and "" are valid for a module but not for Pipeline, which has nothing to inherit
  // from. The default is true, so a rejected value taken as off would give 0.
  for (const char* pipeline : {"inherit", "maybe", ""}) {
    const ProfilerOptions options =
        read(std::string("[Profiling]\r\nPipeline=") + pipeline + "\r\nVulkan=sometimes\r\n", true);
    EXPECT_EQ(options.pipeline, 1) << pipeline;
    EXPECT_EQ(options.modules[static_cast<std::size_t>(ProfilerModule::Vulkan)],
              kProfilingInherit);
  }
  // The log is read once after all three reads, so one occurrence from any of them satisfies a
  // search.
  const std::string text = log();
  EXPECT_NE(text.find("Profiling Pipeline value rejected; expected on or off"), std::string::npos);
  EXPECT_NE(text.find("Profiling module value rejected: Vulkan; expected inherit, on or off"),
            std::string::npos);
}

TEST_F(ReadProfilingSettings, NonAsciiAndOverlongValuesAreRejected) {
  // "ön" narrows to "?n"; a value of 40 characters is cut to 31 and matches nothing.
  const ProfilerOptions options = read(
      "[Profiling]\r\nFrontend=\xC3\xB6n\r\nIR=" + std::string(40, 'o') + "\r\n", false);
  EXPECT_EQ(options.modules[0], kProfilingInherit);
  EXPECT_EQ(options.modules[1], kProfilingInherit);
  const std::string text = log();
  // The semicolon closes the key name, tying each match to that exact module.
  EXPECT_NE(text.find("rejected: Frontend;"), std::string::npos);
  EXPECT_NE(text.find("rejected: IR;"), std::string::npos);
}

TEST_F(ReadProfilingSettings, WithoutAConfigurationFileTheDefaultsComeBackUnread) {
  // configure_logging gave no settings path, so a null path means "none".
  ProfilerOptions options;
  options.modules.fill(99);
  read_profiling_settings(options, nullptr, true);
  EXPECT_EQ(options.pipeline, 1);
  for (const uint32_t mode : options.modules) EXPECT_EQ(mode, kProfilingInherit);
  // An empty path counts as none, just like null. Reusing the same options shows that the earlier
  // 1 is overwritten by the new default.
  read_profiling_settings(options, L"", false);
  EXPECT_EQ(options.pipeline, 0);
}

TEST_F(ReadProfilingSettings, NullPathReadsTheConfiguredSettingsFile) {
  const std::filesystem::path ini = folder_ / "VORLA.ini";
  write_file(ini, "[Profiling]\r\nRules=on\r\n");
  // Replaces the setup from SetUp, which gave no settings path; the null path below can then
  // resolve to this ini.
  ASSERT_TRUE(configure_logging(ini.wstring().c_str(), log_path_.wstring().c_str(), nullptr));
  ProfilerOptions options;
  read_profiling_settings(options, nullptr, false);
  EXPECT_EQ(options.modules[static_cast<std::size_t>(ProfilerModule::Rules)], kProfilingOn);
}

}  // namespace
}  // namespace vorla
