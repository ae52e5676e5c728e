#pragma once
// Runs a fixture program of the bootstrap tests and collects what it prints.

#include <filesystem>
#include <string>
#include <vector>

namespace vorla::testing {

struct FixtureRun {
  unsigned long exit_code;
  std::string output;  // stdout and stderr together
};

// Starts `program` with `arguments` (one string, may be empty) in its own
// folder as working folder, with the current environment plus `environment`
// (NAME=VALUE entries), and waits for it to end.
FixtureRun run_fixture_program(const std::filesystem::path& program, const std::wstring& arguments,
                               const std::vector<std::wstring>& environment);

// Copies `file` into `folder` under `name` (its own name when empty).
void copy_fixture_file(const std::filesystem::path& file, const std::filesystem::path& folder,
                       const std::string& name = {});

}  // namespace vorla::testing
