#pragma once
// A stand-in for the physics module's code around the character step sites:
// the mover call stub, the move, step and grounded routines with the calls
// between them, and the shape cast's entry, at fixed offsets of a small
// image. The routines' bodies past what the fix checks are runnable x86:
// the grounded test calls two helpers and returns their answer.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace vorla::fixes::physics_fixture {

inline constexpr uint32_t kSize = 0x3000;
inline constexpr uint32_t kStub = 0x1000;
inline constexpr uint32_t kMove = 0x1100;
inline constexpr uint32_t kStep = 0x1200;
inline constexpr uint32_t kGrounded = 0x1300;
inline constexpr uint32_t kHelperObject = 0x1380;  // mov eax, kAnswerObject; ret
inline constexpr uint32_t kHelperAnswer = 0x13A0;  // stores EDI at kEdiRecord; mov al, 0; ret
inline constexpr uint32_t kShapeCast = 0x1800;
inline constexpr uint32_t kEdiRecord = 0x2F00;

class Code {
 public:
  Code() : bytes_(kSize, 0xCC) {}
  void put(uint32_t at, std::initializer_list<uint8_t> bytes) { std::memcpy(&bytes_[at], bytes.begin(), bytes.size()); }
  void put_u32(uint32_t at, uint32_t value) { std::memcpy(&bytes_[at], &value, 4); }
  void call(uint32_t at, uint32_t target) {
    bytes_[at] = 0xE8;
    put_u32(at + 1, target - (at + 5));
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The code at `base` (the image's load address, for the absolute store).
inline std::vector<uint8_t> physics_code(uint32_t base) {
  Code code;
  code.put(kStub, {0x33, 0xC0, 0x8A, 0x41, 0x16, 0x33, 0xD2, 0x8A, 0x51, 0x0C, 0x50, 0x33, 0xC0, 0x8A, 0x41,
                   0x15, 0x8B, 0x49, 0x04, 0x52, 0x8B, 0x54, 0x24, 0x0C, 0x50, 0x52});
  code.call(kStub + 26, kMove);
  code.put(kStub + 31, {0xC2, 0x04, 0x00});

  code.put(kMove, {0x55, 0x8B, 0xEC, 0x83, 0xE4, 0xF0, 0x81, 0xEC, 0x84, 0x00, 0x00, 0x00});
  code.put(kMove + 50, {0x8D, 0x4C, 0x24, 0x60, 0x51, 0x8B, 0xCE});
  code.call(kMove + 57, kStep);

  code.put(kStep, {0x55, 0x8B, 0xEC, 0x83, 0xE4, 0xF0, 0x83, 0xEC, 0x18, 0x56, 0x57, 0x8B, 0xF9});
  code.call(kStep + 13, kGrounded);
  code.put(kStep + 18, {0x84, 0xC0});

  // push ecx; push ebx; push esi; push edi; mov edi, ecx; call object;
  // mov ecx, eax; call answer; pop edi; pop esi; pop ebx; pop ecx; ret
  code.put(kGrounded, {0x51, 0x53, 0x56, 0x57, 0x8B, 0xF9});
  code.call(kGrounded + 6, kHelperObject);
  code.put(kGrounded + 11, {0x8B, 0xC8});
  code.call(kGrounded + 13, kHelperAnswer);
  code.put(kGrounded + 18, {0x5F, 0x5E, 0x5B, 0x59, 0xC3});
  code.put(kHelperObject, {0xB8, 0x78, 0x56, 0x34, 0x12, 0xC3});
  code.put(kHelperAnswer, {0x89, 0x3D});  // mov [kEdiRecord], edi
  code.put_u32(kHelperAnswer + 2, base + kEdiRecord);
  code.put(kHelperAnswer + 6, {0xB0, 0x00, 0xC3});  // mov al, 0; ret

  code.put(kShapeCast, {0x55, 0x8B, 0xEC, 0x83, 0xE4, 0xF0, 0x6A, 0xFF, 0x68, 0x10, 0x20, 0x30, 0x40, 0x64, 0xA1,
                        0x00, 0x00, 0x00, 0x00, 0x50, 0x64, 0x89, 0x25, 0x00, 0x00, 0x00, 0x00, 0x81, 0xEC, 0x88,
                        0x00, 0x00, 0x00, 0x53, 0x8B, 0x5D, 0x08, 0x33, 0xC0, 0x56, 0x8B, 0xF1, 0x89, 0x06, 0x57,
                        0x8D, 0x7E, 0x10, 0x89, 0x47, 0x0C});
  return code.bytes();
}

}  // namespace vorla::fixes::physics_fixture
