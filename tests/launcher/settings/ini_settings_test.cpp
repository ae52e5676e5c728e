// The configuration writes with rollback and the readers of saved choices
// and numbers, on a configuration file in a scratch folder; a writer that
// fails chosen calls stands in for a write the system cannot be made to fail.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/launcher/settings/ini_settings.h"
#include "runtime/launcher/settings/ini_settings_testing.h"
#include "tests/launcher/settings/settings_files.h"

namespace vorla::launcher {
namespace {

using testing::SettingsFiles;

// Every call is recorded; the calls whose numbers (from 1) are listed fail
// with access denied, the others reach the system's writer.
struct WriterCall {
  std::wstring key;
  // True when the value was null, which tells WritePrivateProfileStringW to remove the key.
  bool deletes;
};
// Globals, because the writer is installed as a plain function and cannot carry state of its own.
// SetUp empties both lists for each test.
std::vector<WriterCall> g_calls;
std::vector<size_t> g_failing;

int __stdcall failing_writer(const wchar_t* section, const wchar_t* key, const wchar_t* value, const wchar_t* path) {
  // Recorded before the check below, so that the size of the list is the number of the current
  // call, counted from 1.
  g_calls.push_back({key, value == nullptr});
  for (size_t n : g_failing) {
    if (n == g_calls.size()) {
      // The code under test reports this error in its log line, where access denied appears as
      // win32=5.
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  return WritePrivateProfileStringW(section, key, value, path);
}

class IniSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_failing.clear();
    set_profile_writer_for_testing(failing_writer);
  }
  // Takes the failing writer out again, so that it does not stay installed for tests outside this
  // fixture.
  void TearDown() override { set_profile_writer_for_testing(nullptr); }

  SettingsFiles files_;
};

TEST_F(IniSettingsTest, ASecondFailedWriteRestoresBothKeysInReverse) {
  // FPSLimit exists and FPSLimitPreset does not, so undoing the batch needs both kinds of restore:
  // writing back 30 and removing a key.
  files_.write_ini("[Vulkan]\r\nFPSLimit=30\r\n");
  g_failing = {2};
  const ConfigWrite batch[] = {{L"Vulkan", L"FPSLimitPreset", L"90"}, {L"Vulkan", L"FPSLimit", L"90"}};
  EXPECT_FALSE(write_ini_setting_with_rollback(batch, 2));

  // Two writes and two restores. The key whose write failed is restored as well, and it comes
  // first because the order is reversed. The size is asserted because the lines below index the
  // calls.
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[2].key, L"FPSLimit");
  EXPECT_FALSE(g_calls[2].deletes);
  EXPECT_EQ(g_calls[3].key, L"FPSLimitPreset");
  EXPECT_TRUE(g_calls[3].deletes);  // it did not exist before
  EXPECT_EQ(files_.read_ini(), "[Vulkan]\r\nFPSLimit=30\r\n");
  // rollback=1 says that both restores succeeded, while win32=5 is the error of the write that
  // failed.
  EXPECT_EQ(files_.count("MP2 settings write failed: section=Vulkan key=FPSLimit win32=5 rollback=1"), 1u)
      << files_.log();
  // The first write did succeed, but it was undone, so it must not be reported as saved.
  EXPECT_EQ(files_.count("MP2 settings saved"), 0u);
}

TEST_F(IniSettingsTest, AFailedRestoreClearsTheRollbackFlag) {
  files_.write_ini("[Input]\r\nRawMouse=0\r\n");
  // Call 1 is the write and call 2 its restore. With both failing, the log must say that the old
  // value could not be put back.
  g_failing = {1, 2};
  EXPECT_FALSE(write_ini_setting(L"Input", L"RawMouse", L"1"));
  EXPECT_EQ(files_.count("key=RawMouse win32=5 rollback=0"), 1u) << files_.log();
}

TEST_F(IniSettingsTest, ASuccessfulBatchLogsEachEntry) {
  const ConfigWrite batch[] = {{L"GTAO", L"ResolutionDivisor", L"1"}, {L"GTAO", L"View", L"5"}};
  EXPECT_TRUE(write_ini_setting_with_rollback(batch, 2));
  EXPECT_EQ(files_.read_ini(), "[GTAO]\r\nResolutionDivisor=1\r\nView=5\r\n");
  EXPECT_EQ(files_.count("[DEBUG] MP2 settings saved: scope=INI section=GTAO key=ResolutionDivisor value=1"), 1u);
  EXPECT_EQ(files_.count("[DEBUG] MP2 settings saved: scope=INI section=GTAO key=View value=5"), 1u);
}

TEST_F(IniSettingsTest, BatchesOfNoneOrFiveAreRefusedWithoutAnyRead) {
  // An oversized first value would be reported by any read of it.
  files_.write_ini("[Launcher]\r\nCustomGame=" + std::string(5000, 'a') + "\r\n");
  const ConfigWrite five[] = {{L"Launcher", L"CustomGame", L"x"}, {L"A", L"B", L"1"}, {L"A", L"C", L"1"},
                              {L"A", L"D", L"1"}, {L"A", L"E", L"1"}};
  // Five is one more than a batch may hold. The same array with a count of 4 passes that limit
  // below and is then stopped by the oversized first value.
  EXPECT_FALSE(write_ini_setting_with_rollback(five, 5));
  EXPECT_FALSE(write_ini_setting_with_rollback(five, 0));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(files_.count("existing INI value too large"), 0u);
  EXPECT_FALSE(write_ini_setting_with_rollback(five, 4));
  EXPECT_EQ(files_.count("MP2 settings refused: existing INI value too large section=Launcher "
                         "key=CustomGame"),
            1u);
  // Old values are read before the first write, so a value too large to restore stops the batch
  // while the file is untouched.
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(IniSettingsTest, AnExistingValueOf4094CharactersIsTheLongestThatCanBeReplaced) {
  // One key on each side of the limit: 4094 characters can be kept for a rollback, 4095 cannot.
  files_.write_ini("[Launcher]\r\nA=" + std::string(4094, 'a') + "\r\nB=" + std::string(4095, 'b') + "\r\n");
  EXPECT_TRUE(write_ini_setting(L"Launcher", L"A", L"short"));
  EXPECT_FALSE(write_ini_setting(L"Launcher", L"B", L"short"));
  // The single call is the write of A; B was refused before the writer was reached.
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(files_.count("too large section=Launcher key=B"), 1u);
}

TEST_F(IniSettingsTest, SavedChoicesUpTo4096CharactersAreRead) {
  // Reading a saved choice allows 4096 characters, two more than replacing an existing value does
  // in the test above.
  files_.write_ini("[Launcher]\r\nFits=" + std::string(4096, 'f') + "\r\nLong=" + std::string(4097, 'l') +
                   "\r\nEmpty=\r\n");
  EXPECT_EQ(read_launcher_saved_choice(L"Fits"), std::wstring(4096, L'f'));
  // An oversized text is dropped as a whole. A shortened one could pass for a different choice.
  EXPECT_EQ(read_launcher_saved_choice(L"Long"), L"");
  EXPECT_EQ(files_.count("Launcher saved choice ignored: key=Long reason=oversized"), 1u);
  EXPECT_EQ(read_launcher_saved_choice(L"Empty"), L"");
  EXPECT_EQ(read_launcher_saved_choice(L"Missing"), L"");
  // Still one line, for Long: an empty or missing choice reads as empty without being reported.
  EXPECT_EQ(files_.count("Launcher saved choice ignored"), 1u) << files_.log();
}

TEST_F(IniSettingsTest, ValidSavedChoices) {
  struct Case {
    std::wstring text;
    bool valid;
  };
  // The length limit is inclusive, and line breaks and embedded nulls are refused. The text with a
  // null is built with an explicit length of 3; without it the string would end at the null and be
  // a valid "a".
  const Case cases[] = {{L"", true},
                        {std::wstring(4096, L'x'), true},
                        {std::wstring(4097, L'x'), false},
                        {L"a\rb", false},
                        {L"a\nb", false},
                        {std::wstring(L"a\0b", 3), false},
                        {L"1920 x 1080 x 32", true}};
  for (const Case& c : cases) EXPECT_EQ(valid_saved_choice(c.text), c.valid) << c.text.size();
}

TEST_F(IniSettingsTest, ValidatedNumbersFallBackToTheDefault) {
  struct Case {
    const char* text;
    uint32_t expected;
    bool retained;
  };
  // The default is 2 and the maximum 4. A plus sign and leading spaces are accepted, and 0 is a
  // value like any other. A minus sign, trailing letters, a number above 4, a sign alone and an
  // empty text all give 2.
  const Case cases[] = {{"+3", 3, false}, {"  4", 4, false}, {"0", 0, false},  {"-1", 2, true},
                        {"2x", 2, true},  {"5", 2, true},    {"+", 2, true},   {"99999999999", 2, true},
                        {"", 2, true}};
  for (const Case& c : cases) {
    files_.write_ini(std::string("[GTAO]\r\nResolutionDivisor=") + c.text + "\r\n");
    // The log grows from case to case, so the lines are counted before and after the read and the
    // difference is compared.
    const size_t before = files_.count("[DEBUG] MP2 settings default retained: section=GTAO key=ResolutionDivisor");
    EXPECT_EQ(read_ini_uint(L"GTAO", L"ResolutionDivisor", 2, 4), c.expected) << c.text;
    EXPECT_EQ(files_.count("[DEBUG] MP2 settings default retained: section=GTAO key=ResolutionDivisor") - before,
              c.retained ? 1u : 0u)
        << c.text;
  }
  // Beyond 32 bits the number reads as the largest, which a maximum of all
  // ones accepts.
  files_.write_ini("[A]\r\nB=99999999999\r\n");
  EXPECT_EQ(read_ini_uint(L"A", L"B", 7, 0xFFFFFFFFu), 0xFFFFFFFFu);
  // A missing key reads its default.
  EXPECT_EQ(read_ini_uint(L"A", L"Missing", 1, 1), 1u);
}

TEST_F(IniSettingsTest, KeyPresenceCountsEmptyValues) {
  // A saved empty CustomGame means None, so presence has to be told apart from having text.
  files_.write_ini("[Launcher]\r\nCustomGame=\r\n");
  EXPECT_TRUE(ini_key_present(L"Launcher", L"CustomGame"));
  EXPECT_FALSE(ini_key_present(L"Launcher", L"Resolution"));
}

}  // namespace
}  // namespace vorla::launcher
