#pragma once
// A 32-bit x86 CPU in the Unicorn emulator for tests of rewritten game
// code (host build only): memory regions mapped read-write-execute, bytes
// written and read, registers, and runs from one address to another; and
// the small i686 hook stand-ins such tests call.

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vorla::fixes::x86_emulator {

inline void append(std::vector<uint8_t>& code, std::initializer_list<uint8_t> bytes) {
  code.insert(code.end(), bytes);
}
inline void append_u32(std::vector<uint8_t>& code, uint32_t value) {
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Stores ECX at `record` and the `arguments` stack words after it, then
// returns popping them (a thiscall callee).
inline std::vector<uint8_t> recording_hook(uint32_t record, uint8_t arguments) {
  std::vector<uint8_t> code;
  append(code, {0x89, 0x0D});
  append_u32(code, record);
  for (uint8_t i = 1; i <= arguments; ++i) {
    append(code, {0x8B, 0x44, 0x24, static_cast<uint8_t>(4 * i), 0xA3});
    append_u32(code, record + 4 * i);
  }
  append(code, {0xC2, static_cast<uint8_t>(4 * arguments), 0x00});
  return code;
}

class Cpu {
 public:
  // Each region: its address and size (multiples of 4 KiB).
  explicit Cpu(std::initializer_list<std::pair<uint32_t, uint32_t>> regions) {
    ok_ = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) == UC_ERR_OK;
    for (const auto& [address, size] : regions) ok_ = ok_ && uc_mem_map(uc_, address, size, UC_PROT_ALL) == UC_ERR_OK;
  }
  ~Cpu() {
    if (uc_) uc_close(uc_);
  }
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  bool ok() const { return ok_; }
  void write(uint32_t at, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(uc_mem_write(uc_, at, bytes.data(), bytes.size()), UC_ERR_OK);
  }
  template <size_t N>
  void write(uint32_t at, const std::array<uint8_t, N>& bytes) {
    write(at, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  uint32_t read_u32(uint32_t at) {
    uint32_t value = 0;
    EXPECT_EQ(uc_mem_read(uc_, at, &value, 4), UC_ERR_OK);
    return value;
  }
  uint32_t reg(int which) {
    uint32_t value = 0;
    uc_reg_read(uc_, which, &value);
    return value;
  }
  void set_reg(int which, uint32_t value) { uc_reg_write(uc_, which, &value); }
  // Runs from `start` until `until`; false when it stopped anywhere else.
  bool run(uint32_t start, uint32_t until) {
    return uc_emu_start(uc_, start, until, 0, 500) == UC_ERR_OK && reg(UC_X86_REG_EIP) == until;
  }

 private:
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};

}  // namespace vorla::fixes::x86_emulator
