#include "tests/support/child_process.h"

#include <windows.h>

#include <stdexcept>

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
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  block.append(L"VORLA_TEST_CHILD=1").push_back(L'\0');
  for (const std::wstring& entry : extra) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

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

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring block = environment_block(environment);
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                                      &startup, &process);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    throw std::runtime_error("CreateProcessW failed");
  }

  ChildResult result{};
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
    result.output.append(buffer, got);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  result.exit_code = exit_code;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace vorla::testing
