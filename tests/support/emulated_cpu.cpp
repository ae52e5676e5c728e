#include "tests/support/emulated_cpu.h"

#include <gtest/gtest.h>

namespace vorla::testing {

EmulatedCpu::EmulatedCpu() {
  ok_ = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) == UC_ERR_OK;
  EXPECT_TRUE(ok_) << "the emulated CPU did not open";
}

EmulatedCpu::~EmulatedCpu() {
  if (uc_ != nullptr) uc_close(uc_);
}

void EmulatedCpu::map(uint32_t address, uint32_t size) {
  if (!ok_) return;
  const uc_err error = uc_mem_map(uc_, address, size, UC_PROT_ALL);
  EXPECT_EQ(error, UC_ERR_OK) << "mapping " << size << " bytes at 0x" << std::hex << address;
  ok_ = error == UC_ERR_OK;
}

void EmulatedCpu::write(uint32_t address, const void* bytes, size_t size) {
  EXPECT_EQ(uc_mem_write(uc_, address, bytes, size), UC_ERR_OK) << "writing at 0x" << std::hex << address;
}

uint32_t EmulatedCpu::read_u32(uint32_t address) {
  uint32_t value = 0;
  EXPECT_EQ(uc_mem_read(uc_, address, &value, sizeof value), UC_ERR_OK) << "reading at 0x" << std::hex << address;
  return value;
}

uint32_t EmulatedCpu::reg(int which) {
  uint32_t value = 0;
  EXPECT_EQ(uc_reg_read(uc_, which, &value), UC_ERR_OK);
  return value;
}

void EmulatedCpu::set_reg(int which, uint32_t value) { EXPECT_EQ(uc_reg_write(uc_, which, &value), UC_ERR_OK); }

bool EmulatedCpu::run(uint32_t start, uint32_t until, size_t instructions) {
  return uc_emu_start(uc_, start, until, 0, instructions) == UC_ERR_OK && reg(UC_X86_REG_EIP) == until;
}

void append(std::vector<uint8_t>& code, std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); }

void append_u32(std::vector<uint8_t>& code, uint32_t value) {
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> recording_member_hook(uint32_t record, uint8_t arguments) {
  std::vector<uint8_t> code;
  append(code, {0x89, 0x0D});  // mov [record], ecx
  append_u32(code, record);
  for (uint8_t i = 1; i <= arguments; ++i) {
    append(code, {0x8B, 0x44, 0x24, static_cast<uint8_t>(4 * i)});  // mov eax, [esp + 4i]
    append(code, {0xA3});                                            // mov [record + 4i], eax
    append_u32(code, record + 4 * i);
  }
  append(code, {0xC2, static_cast<uint8_t>(4 * arguments), 0x00});  // ret 4 * arguments
  return code;
}

}  // namespace vorla::testing
