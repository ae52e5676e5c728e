#pragma once
// Runs one test of the current program in a child process whose output goes
// to a file rather than a pipe. A child that creates the first window of a
// Wine session starts the desktop process, which inherits the child's output
// handles and outlives it: with a pipe, the reader would wait for that process
// forever.

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla::testing {

inline ChildResult run_window_test_in_child(const std::string& test,
                                            const std::filesystem::path& program_copy = {},
                                            const std::vector<std::wstring>& environment = {}) {
  wchar_t own[32768];
  const DWORD own_length = GetModuleFileNameW(nullptr, own, 32768);
  std::wstring program(own, own_length);
  if (!program_copy.empty()) {
    std::filesystem::create_directories(program_copy.parent_path());
    std::filesystem::copy_file(program, program_copy,
                               std::filesystem::copy_options::overwrite_existing);
    program = program_copy.wstring();
  }
  std::wstring command = L"\"" + program + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
                         std::wstring(test.begin(), test.end());

  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1)
    block.append(entry).push_back(L'\0');
  FreeEnvironmentStringsW(strings);
  block.append(L"VORLA_TEST_CHILD=1").push_back(L'\0');
  for (const std::wstring& entry : environment) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');

  ScratchFolder folder;
  const std::filesystem::path output_path = folder / "child-output.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the child's output file");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup,
                                      &process);
  CloseHandle(output);
  if (!started) throw std::runtime_error("CreateProcessW failed");
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ChildResult{exit_code, read_file(output_path)};
}

}  // namespace vorla::testing
