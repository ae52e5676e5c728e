#pragma once
// A 32-bit x86 CPU in the Unicorn emulator (host build only), with the
// memory regions a test maps: the fixes' i686 code runs here as in the game.

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vorla::fixes {

struct X86Region {
  uint32_t address;
  uint32_t size;  // whole pages
};

// Appends a 32-bit little-endian word to hand-assembled code.
inline void append_u32(std::vector<uint8_t>& code, uint32_t value) {
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

class X86Cpu {
 public:
  explicit X86Cpu(std::initializer_list<X86Region> regions) {
    ok_ = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) == UC_ERR_OK;
    for (const X86Region& region : regions)
      ok_ = ok_ && uc_mem_map(uc_, region.address, region.size, UC_PROT_ALL) == UC_ERR_OK;
  }
  ~X86Cpu() {
    if (uc_) uc_close(uc_);
  }
  X86Cpu(const X86Cpu&) = delete;
  X86Cpu& operator=(const X86Cpu&) = delete;

  bool ok() const { return ok_; }
  uc_engine* engine() const { return uc_; }
  void write(uint32_t at, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(uc_mem_write(uc_, at, bytes.data(), bytes.size()), UC_ERR_OK);
  }
  template <size_t N>
  void write(uint32_t at, const std::array<uint8_t, N>& bytes) {
    write(at, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  void write_u32(uint32_t at, uint32_t value) { ASSERT_EQ(uc_mem_write(uc_, at, &value, 4), UC_ERR_OK); }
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
  // Runs from `start` until EIP reaches `until`; false when it never does
  // within `instructions`.
  bool run(uint32_t start, uint32_t until, size_t instructions = 1000) {
    return uc_emu_start(uc_, start, until, 0, instructions) == UC_ERR_OK && reg(UC_X86_REG_EIP) == until;
  }

 private:
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};

}  // namespace vorla::fixes
