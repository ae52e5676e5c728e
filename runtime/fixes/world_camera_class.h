#pragma once
// What a camera's virtual table tells of its class: the compiler's run-time
// type records of the game's modules (complete-object locator, class
// hierarchy, base classes, decorated type names), read only where the
// table's own module image holds committed, readable memory.

#include <array>
#include <cstdint>

namespace vorla::fixes {

inline constexpr uint32_t kLongestTypeName = 96;

struct CameraClass {
  bool valid = false;  // the records hold and were read whole
  bool level = false;  // the class is or derives at displacement 0 from the level camera
  std::array<char, kLongestTypeName + 1> name{};  // the class's decorated type name
};

// The class of the i686 virtual table at `table` (a game word). A base of
// the level camera class at any other displacement makes the answer not
// valid; so does any fault or unreadable record.
CameraClass examine_camera_class(uint32_t table);

}  // namespace vorla::fixes
