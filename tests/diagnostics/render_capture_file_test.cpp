// Writing a finished render capture: module names resolved from addresses,
// also for modules whose path is longer than the classic limit, and the
// file that appears only once complete.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/diagnostics/render_capture_file.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::ScratchFolder;

// "\\?\" lets the file system calls take paths past 260 characters.
std::wstring long_form(const std::filesystem::path& path) { return L"\\\\?\\" + path.wstring(); }

// Copies the fixture module under a path of more than 300 characters, loads that copy and resolves
// an address inside it. The program's own module and an address outside every module cover the
// ordinary and the empty answer.
TEST(RenderCaptureFile, ModulesAreNamedWhateverTheLengthOfTheirPath) {
  ScratchFolder scratch;
  std::filesystem::path folder = scratch.path();
  // Three folders of 100 characters put the module's path past 300.
  for (int i = 0; i < 3; ++i) {
    folder /= std::string(100, static_cast<char>('a' + i));
    // CreateDirectoryW makes one level per call, so each folder is created before the next is
    // appended to it.
    ASSERT_TRUE(CreateDirectoryW(long_form(folder).c_str(), nullptr)) << GetLastError();
  }
  const std::filesystem::path copy = folder / "vorla_fixture_module.dll";
  ASSERT_GT(copy.wstring().size(), 300u);
  ASSERT_TRUE(CopyFileW(long_form(testing::test_program_folder() / "vorla_fixture_module.dll").c_str(),
                        long_form(copy).c_str(), TRUE))
      << GetLastError();
  const HMODULE module = LoadLibraryW(long_form(copy).c_str());
  ASSERT_NE(module, nullptr) << GetLastError();

  CaptureModuleNames names;
  const auto base = reinterpret_cast<uintptr_t>(module);
  // An HMODULE is the address the module is loaded at, so base + 16 must come back as offset 16
  // with the bare file name, without its folders.
  const CaptureAddress inside = names.resolve(base + 16);
  EXPECT_EQ(std::string(inside.module), "vorla_fixture_module.dll");
  EXPECT_EQ(inside.offset, 16u);
  // A module with a short path, and an address of no module.
  const CaptureAddress own =
      names.resolve(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)) + 32);
  // The program's name is not fixed here; the last ".exe" has to start four characters before the
  // end of the name.
  EXPECT_EQ(std::string(own.module).rfind(".exe"), std::string(own.module).size() - 4);
  // Windows maps no module at the lowest addresses. The name stays empty and the offset is then
  // the address itself, 16.
  const CaptureAddress nowhere = names.resolve(16);
  EXPECT_TRUE(nowhere.module.empty());
  EXPECT_EQ(nowhere.offset, 16u);
  // Windows does not let a loaded module's file be deleted, so the copy is released before the
  // scratch folder goes out of scope.
  FreeLibrary(module);
}

TEST(RenderCaptureFile, TheFileAppearsOnlyComplete) {
  ScratchFolder scratch;
  ASSERT_TRUE(configure_logging((scratch / "VORLA.ini").wstring().c_str(),
                                (scratch / "VORLA.log").wstring().c_str(),
                                scratch.path().wstring().c_str()));
  std::filesystem::create_directories(scratch / "out");
  // Three default events are enough, as only the number of lines is checked. finish keeps a
  // pointer to this vector, so it has to live until the save returns.
  const std::vector<RenderCaptureEvent> events(3);
  const std::vector<CapturedShader>* no_shaders = nullptr;
  RenderCaptureFinish finish;
  finish.device = 1;
  finish.capture = 1;
  finish.reason = "frames";
  finish.events = &events;
  finish.shaders = no_shaders;
  save_render_capture((scratch / "out").wstring() + L"\\", finish);
  configure_logging(nullptr, nullptr, nullptr);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "out"))
    names.push_back(entry.path().filename().string());
  // A working file left beside the result would make this two entries.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("MP2RenderTrace-", 0), 0u) << names[0];
  EXPECT_EQ(names[0].substr(names[0].size() - 6), ".jsonl") << names[0];
  const std::string text = testing::read_file(scratch / "out" / names[0]);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // One header and three events give four newlines, so the last line must end in one too.
  EXPECT_EQ(lines, 4u) << "the header and every event";
  EXPECT_NE(testing::read_file(scratch / "VORLA.log").find("Render capture saved: "),
            std::string::npos);
}

}  // namespace
}  // namespace vorla
