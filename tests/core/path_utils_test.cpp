/*
 * Pins how path text is split, joined and judged absolute, using literal drive, UNC and relative
 * forms instead of files on disk.
 */
#include "runtime/core/path_utils.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

// The root keeps its separator, because "C:" alone means the current folder of that drive.
TEST(PathUtils, ParentFolderKeepsRoots) {
  const struct {
    const wchar_t* path;
    const wchar_t* parent;
  } cases[] = {
      {L"C:\\game\\d3d8.dll", L"C:\\game"},
      {L"C:/game/bin/d3d8.dll", L"C:/game/bin"},
      {L"C:\\d3d8.dll", L"C:\\"},
      {L"\\\\server\\share\\d3d8.dll", L"\\\\server\\share"},
      {L"d3d8.dll", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

TEST(PathUtils, JoinPutsOneSeparatorBetween) {
  EXPECT_EQ(join_path(L"C:\\a", L"b.ini"), L"C:\\a\\b.ini");
  EXPECT_EQ(join_path(L"C:\\a\\", L"b.ini"), L"C:\\a\\b.ini");
  // Separators on both sides merge into one, and the left one stays, here '/'.
  EXPECT_EQ(join_path(L"C:/a/", L"\\b.ini"), L"C:/a/b.ini");
}

TEST(PathUtils, AbsolutePathsAreDriveRootedOrUnc) {
  EXPECT_TRUE(is_absolute_path(L"C:\\x"));
  EXPECT_TRUE(is_absolute_path(L"C:/x"));
  EXPECT_TRUE(is_absolute_path(L"\\\\server\\share"));
  // A drive letter without a separator is relative to that drive's current folder.
  EXPECT_FALSE(is_absolute_path(L"C:x"));
  EXPECT_FALSE(is_absolute_path(L"C:"));
  EXPECT_FALSE(is_absolute_path(L"logs\\x"));
  EXPECT_FALSE(is_absolute_path(L"\\x"));
  EXPECT_FALSE(is_absolute_path(L""));
}

}  // namespace
}  // namespace vorla
