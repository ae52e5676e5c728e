// The host executable's icon on our windows. This test program is the host:
// its first icon group names a missing image, its second a real one.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/core/host_icon.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::read_file;
using testing::ScratchFolder;
using testing::test_program_folder;

// Keeps only the lines with a thread id, which leaves out the session banner because that names
// just the process. A missing log gives an empty list, so a test can also assert that nothing was
// logged.
std::vector<std::string> log_lines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(log)) return lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);)
    if (line.find(" tid=") != std::string::npos) lines.push_back(line);
  return lines;
}

class HostIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging(nullptr, log().c_str(), folder_.path().wstring().c_str()));
  }
  // Runs before folder_ is destroyed, so logging is reconfigured while the folder object still
  // exists.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  std::wstring log() const { return (folder_ / "VORLA.log").wstring(); }
  std::vector<std::string> lines() const { return log_lines(folder_ / "VORLA.log"); }

  // GoogleTest builds a new fixture object for each test, so the line counts below concern one
  // test's folder.
  ScratchFolder folder_;
};

// Shared by all counting windows and never reset by the procedure, so a test sets it to 0 just
// before the calls it measures. It is atomic because the procedure runs on the thread that owns
// the window, which need not be the test's thread.
std::atomic<int> g_set_icon_messages{0};

LRESULT CALLBACK counting_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SETICON) ++g_set_icon_messages;
  // The default procedure stores the icon and later answers WM_GETICON with it; without this call
  // the tests could not read the icons back.
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND create_counting_window() {
  // A class name can be registered only once per module, and more than one test creates such a
  // window. The static initializer runs once even when the first call comes from another thread.
  static const ATOM atom = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = counting_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VorlaIconCountingWindow";
    return RegisterClassExW(&window_class);
  }();
  if (!atom) return nullptr;
  return CreateWindowExW(0, L"VorlaIconCountingWindow", L"icons", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                         100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

TEST_F(HostIconTest, FirstGroupThatLoadsIsUsed) {
  const HMODULE host = GetModuleHandleW(nullptr);
  ASSERT_EQ(LoadIconW(host, MAKEINTRESOURCEW(1)), nullptr) << "fixture: group 1 must not load";
  const HICON second = LoadIconW(host, MAKEINTRESOURCEW(2));
  ASSERT_NE(second, nullptr) << "fixture: group 2 must load";
  // Set after the fixture's own LoadIconW calls, since the failing one may change the last error.
  // The value must survive load_host_icon, which itself has to get past the group that does not
  // load.
  SetLastError(0xBEEF);
  EXPECT_EQ(load_host_icon(), second);
  EXPECT_EQ(GetLastError(), 0xBEEFu);
}

TEST_F(HostIconTest, SecondAssignmentSendsNoSetIconAndStillApplies) {
  const HWND window = create_counting_window();
  ASSERT_NE(window, nullptr);
  const HICON icon = load_host_icon();
  g_set_icon_messages = 0;
  SetLastError(1234);
  EXPECT_TRUE(assign_window_icons(window));
  EXPECT_EQ(GetLastError(), 1234u);
  // One message for the big icon and one for the small.
  EXPECT_EQ(g_set_icon_messages.load(), 2);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)), icon);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)), icon);

  // The icons are already in place, so the call succeeds without sending anything. It still writes
  // a log line, which is why two lines are expected below.
  EXPECT_TRUE(assign_window_icons(window));
  EXPECT_EQ(g_set_icon_messages.load(), 2) << "the second assignment sent WM_SETICON";
  DestroyWindow(window);

  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), 2u);
  for (const std::string& line : written) {
    EXPECT_NE(line.find("[INFO] Window icon assignment: window="), std::string::npos) << line;
    EXPECT_NE(line.find(" applied=1 "), std::string::npos) << line;
  }
  // The second line names the host icon as the previous one.
  char expected[64];
  snprintf(expected, sizeof expected, "previous_big=%p", static_cast<void*>(icon));
  EXPECT_EQ(written[0].find(expected), std::string::npos) << written[0];
  EXPECT_NE(written[1].find(expected), std::string::npos) << written[1];
}

TEST_F(HostIconTest, OnlyWindowsOfTheCallingThreadAreChanged) {
  SetLastError(777);
  EXPECT_FALSE(assign_window_icons(nullptr));
  EXPECT_EQ(GetLastError(), 777u);

  HWND foreign = nullptr;
  // Manual-reset events order the two threads: foreign is written before created is set and read
  // only after the wait. The owner thread also destroys the window, as only the creating thread
  // may do that.
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    foreign = create_counting_window();
    SetEvent(created);
    WaitForSingleObject(release, INFINITE);
    if (foreign) DestroyWindow(foreign);
  });
  WaitForSingleObject(created, INFINITE);
  ASSERT_NE(foreign, nullptr);
  g_set_icon_messages = 0;
  SetLastError(778);
  // The owner is blocked in a wait and handles no messages, so a message sent to its window from
  // here would never return. The refusal has to come before any SendMessage, or this test hangs.
  EXPECT_FALSE(assign_window_icons(foreign));
  EXPECT_EQ(GetLastError(), 778u);
  EXPECT_EQ(g_set_icon_messages.load(), 0);
  SetEvent(release);
  owner.join();
  CloseHandle(created);
  CloseHandle(release);
  EXPECT_TRUE(lines().empty()) << "a refused window was logged";
}

TEST_F(HostIconTest, HostWithoutIconsLogsOneError) {
  const std::wstring program = (test_program_folder() / "host_without_icons.exe").wstring();
  // Both paths are quoted because they may contain spaces. CreateProcessW may write to the command
  // line, so it gets the string's own buffer rather than a constant.
  std::wstring command = L"\"" + program + L"\" \"" + folder_.path().wstring() + L"\"";
  // Own output handles: a desktop process started by this child's first
  // window inherits them and must not hold the test runner's pipe.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = null_output;
  startup.hStdError = null_output;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &process));
  // The child holds its own inherited copy, so closing this one does not affect its output.
  CloseHandle(null_output);
  WaitForSingleObject(process.hProcess, INFINITE);
  // The child never returns 99, so this value would show that the exit code was not read.
  DWORD exit_code = 99;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(exit_code, 0u) << "check " << exit_code << " failed in the host without icons";

  const std::vector<std::string> written = lines();
  // The child asks for the icon twice, once directly and once through assign_window_icons, yet the
  // error may be logged only once.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("[ERROR] "), std::string::npos) << written[0];
  EXPECT_NE(written[0].find("Window icons: no loadable host executable icon"), std::string::npos)
      << written[0];
}

}  // namespace
}  // namespace vorla
