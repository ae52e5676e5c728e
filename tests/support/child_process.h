#pragma once
// Runs one test of the current test program in a child process, optionally
// under another executable name (a copy of the program), and reports its exit code.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorla::testing {

struct ChildResult {
  unsigned long exit_code;
  std::string output;  // what the child wrote to stdout and stderr
};

// `test` is a full gtest name; disabled tests (DISABLED_ prefix) may be named,
// which keeps child-only cases out of the normal run. The calling test fails
// unless the child started exactly that test (a child may end the process
// inside it, so its result is the caller's to check). `environment` entries
// are NAME=VALUE pairs added to the child's environment.
ChildResult run_test_in_child(const std::string& test,
                              const std::filesystem::path& program_copy = {},
                              const std::vector<std::wstring>& environment = {});

// Start-up information for a child whose stdout and stderr go to `output`
// (an inheritable handle) and whose stdin is this process's.
STARTUPINFOW child_startup_info(HANDLE output);

// Whether this process was started by run_test_in_child.
bool is_child_process();

}  // namespace vorla::testing
