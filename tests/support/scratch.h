#pragma once
// Scratch folders and small file helpers for tests.

#include <filesystem>
#include <string>

namespace vorla::testing {

// A new empty folder under the system temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The folder holding the running test program and its fixtures.
std::filesystem::path test_program_folder();

}  // namespace vorla::testing
