/*
 * Runs the current test binary again with a gtest filter, waits for it to end and returns its exit
 * code and output. run_test_in_child chooses the executable, opens an inheritable output file,
 * starts the child with an extended environment block, then reads the file back and looks for
 * gtest's start banners in it. The variable added to that block is what is_child_process finds on
 * the other side. Failing to start the child throws, while a child that started the wrong tests
 * adds a non-fatal failure and the result is still returned.
 */
#include "tests/support/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "tests/support/scratch.h"

namespace vorla::testing {
namespace {

std::wstring current_program() {
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, length);
}

// The parent's environment plus the given entries, as a double-NUL block.
std::wstring environment_block(const std::vector<std::wstring>& extra) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings closed by an empty one, so each step skips an
  // entry and its NUL.
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  block.append(L"VORLA_TEST_CHILD=1").push_back(L'\0');
  for (const std::wstring& entry : extra) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The tests the child started, in order: a filter that matched nothing or
// more than the named test would otherwise pass unnoticed.
std::vector<std::string> tests_started(const std::string& output) {
  static constexpr char kRun[] = "[ RUN      ] ";
  std::vector<std::string> started;
  for (size_t at = output.find(kRun); at != std::string::npos; at = output.find(kRun, at)) {
    // sizeof counts the literal's NUL, so one less lands on the test's name.
    at += sizeof kRun - 1;
    const size_t end = output.find_first_of("\r\n", at);
    // Without a line end after it, as when the child died mid-line, the name runs to the end of
    // the output.
    started.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return started;
}

}  // namespace

STARTUPINFOW child_startup_info(HANDLE output) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  return startup;
}

// Only presence counts: a value too long for the buffer still returns its required size, which is
// above zero.
bool is_child_process() {
  wchar_t value[4];
  return GetEnvironmentVariableW(L"VORLA_TEST_CHILD", value, 4) > 0;
}

ChildResult run_test_in_child(const std::string& test, const std::filesystem::path& program_copy,
                              const std::vector<std::wstring>& environment) {
  std::wstring program = current_program();
  if (!program_copy.empty()) {
    std::filesystem::create_directories(program_copy.parent_path());
    std::filesystem::copy_file(program, program_copy,
                               std::filesystem::copy_options::overwrite_existing);
    program = program_copy.wstring();
  }
  std::wstring command = L"\"" + program + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
                         std::wstring(test.begin(), test.end());

  // The child's output goes to a file rather than a pipe: a process Wine starts
  // on the child's behalf (the desktop's explorer.exe on its first window)
  // inherits the handle and outlives the child, so a pipe would never close.
  static std::atomic<unsigned> serial{0};
  // The serial keeps two calls within one clock tick apart.
  const std::filesystem::path output_path =
      std::filesystem::temp_directory_path() /
      ("vorla-child-" + std::to_string(GetCurrentProcessId()) + "-" +
       std::to_string(GetTickCount64()) + "-" + std::to_string(serial++) + ".log");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Sharing for write and delete lets the file be read and deleted while another process still
  // holds the inherited handle.
  HANDLE output = CreateFileW(output_path.wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (output == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the child's output file");

  STARTUPINFOW startup = child_startup_info(output);
  PROCESS_INFORMATION process{};
  std::wstring block = environment_block(environment);
  // CreateProcessW may modify the command line, so it gets the string's own writable buffer; the
  // Unicode flag matches the wide environment block.
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                                      &startup, &process);
  CloseHandle(output);
  if (!started) {
    DeleteFileW(output_path.wstring().c_str());
    throw std::runtime_error("CreateProcessW failed");
  }

  ChildResult result{};
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  result.exit_code = exit_code;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.output = read_file(output_path);
  DeleteFileW(output_path.wstring().c_str());  // may stay while a grandchild holds it
  const std::vector<std::string> ran = tests_started(result.output);
  // The name is compared literally, so a wildcard that happens to match a single test fails here
  // too.
  if (ran.size() != 1 || ran.front() != test) {
    ADD_FAILURE() << "the child was to run exactly " << test << " but started " << ran.size()
                  << " tests:\n"
                  << result.output;
  }
  return result;
}

}  // namespace vorla::testing
