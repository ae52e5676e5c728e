/*
 * Runs a program as a child process and returns its exit code together with everything it wrote to
 * stdout and stderr. The child gets an environment block built from the current one plus the
 * caller's entries, and both output streams share one inheritable file handle. The wait has no
 * time limit, and the file is read only after the child has ended. That file lies in the program's
 * own folder under a fixed name, so runs that overlap need separate folders.
 */
#include "tests/bootstrap/forwarding/fixture_process.h"

#include <windows.h>

#include <stdexcept>

#include "tests/support/scratch.h"

namespace vorla::testing {
namespace {

// Builds the layout CreateProcessW expects: each entry ends in a null and one more null ends the
// block, so A=1 and B=2 become A=1\0B=2\0\0.
std::wstring environment_with(const std::vector<std::wstring>& extra) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const std::wstring& entry : extra) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct Handle {
  HANDLE value = nullptr;
  ~Handle() {
    if (value != nullptr) CloseHandle(value);
  }
};

}  // namespace

FixtureRun run_fixture_program(const std::filesystem::path& program, const std::wstring& arguments,
                               const std::vector<std::wstring>& environment) {
  std::wstring command = L"\"" + program.wstring() + L"\"";
  if (!arguments.empty()) command += L" " + arguments;

  // Output goes to a file, not a pipe: Wine may start service processes on
  // the child's behalf that inherit its handles, and a pipe would then never
  // report its end.
  const std::filesystem::path output_path = program.parent_path() / "fixture-output.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle output{CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (output.value == INVALID_HANDLE_VALUE) {
    // A failed CreateFileW gives INVALID_HANDLE_VALUE, while the destructor skips only null; the
    // reset keeps it from closing a handle that was never opened.
    output.value = nullptr;
    throw std::runtime_error("cannot create " + output_path.string());
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.value;
  startup.hStdError = output.value;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring block = environment_with(environment);
  const std::wstring folder = program.parent_path().wstring();
  // Wine's process creation fails now and then on a busy machine with
  // ERROR_INTERNAL_ERROR; such a start is tried again after a short pause.
  for (int attempt = 1;; ++attempt) {
    // CreateProcessW may write into the command line, hence the mutable buffer, and handle
    // inheritance must be on for the child to receive the output file.
    if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       block.data(), folder.c_str(), &startup, &process))
      break;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5)
      throw std::runtime_error("CreateProcessW failed for " + program.string());
    // Pauses of 50, 100, 200 and 400 ms follow the first four failures; the fifth throws.
    Sleep(25u << attempt);
  }
  Handle process_handle{process.hProcess};
  Handle thread_handle{process.hThread};
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(output.value);
  // Cleared so that the destructor doesn't close the handle a second time.
  output.value = nullptr;

  FixtureRun run{};
  run.exit_code = code;
  run.output = read_file(output_path);
  return run;
}

void copy_fixture_file(const std::filesystem::path& file, const std::filesystem::path& folder,
                       const std::string& name) {
  const std::filesystem::path target = folder / (name.empty() ? file.filename().string() : name);
  std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace vorla::testing
