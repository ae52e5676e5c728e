#pragma once
// What the render capture tests share: a real window, Wine's own Direct3D 8
// with a device on that window, a small vertex shader and a triangle to
// draw, and the capture files read back as JSON lines.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::testing {

// The running test program's file name, as a capture names a caller module.
inline std::string program_file_name() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string whole(path, length);
  return whole.substr(whole.rfind('\\') + 1);
}

// vs.1.1: mov oPos, v0
inline constexpr DWORD kFunction[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000,
                                      0x0000FFFF};
// Stream 0, register 0 as three floats, end.
inline constexpr DWORD kDeclaration[] = {0x20000000, 0x40020000, 0xFFFFFFFF};

// A transformed, coloured triangle the fixed-function pipeline draws as is.
struct Vertex {
  float x, y, z, rhw;
  DWORD color;
};
inline constexpr DWORD kVertexFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;
inline constexpr Vertex kTriangle[3] = {
    {10.0f, 10.0f, 0.5f, 1.0f, 0xFFFF0000},
    {100.0f, 10.0f, 0.5f, 1.0f, 0xFF00FF00},
    {10.0f, 100.0f, 0.5f, 1.0f, 0xFF0000FF},
};

// The files in `folder` in name order; only those ending in `extension` when
// one is given.
inline std::vector<std::filesystem::path> capture_files(const std::filesystem::path& folder,
                                                        std::string_view extension = {}) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (extension.empty() || entry.path().extension() == extension)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A capture file as parsed lines; a line left without its newline or ending
// in a carriage return fails the test.
inline std::vector<nlohmann::json> capture_lines(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a newline";
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.empty() || line.back() != '\r') << "no carriage return";
    lines.push_back(nlohmann::json::parse(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace vorla::testing
