/*
 * Lets host tests execute 32-bit x86 code in Unicorn and inspect registers and memory afterwards.
 * Memory has to be mapped, through map, map_code or load, before it is written or run; call then
 * lays out a stack frame in it and hands over to run. Engine errors in the helpers become
 * non-fatal test failures, and a failed open or mapping also clears ok_, whereas run and call
 * report a failed execution by returning false. The free functions supply code: a linked image
 * with its symbols, or bytes assembled by hand.
 */
#include "tests/support/emulated_cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace vorla::testing {

EmulatedCpu::EmulatedCpu() {
  ok_ = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) == UC_ERR_OK;
  EXPECT_TRUE(ok_) << "the emulated CPU did not open";
}

EmulatedCpu::~EmulatedCpu() {
  if (uc_ != nullptr) uc_close(uc_);
}

// Failure is sticky: once ok_ is false, later calls return without mapping.
void EmulatedCpu::map(uint32_t address, uint32_t size) {
  if (!ok_) return;
  const uc_err error = uc_mem_map(uc_, address, size, UC_PROT_ALL);
  EXPECT_EQ(error, UC_ERR_OK) << "mapping " << size << " bytes at 0x" << std::hex << address;
  ok_ = error == UC_ERR_OK;
}

void EmulatedCpu::map_code(uint32_t address, const void* bytes, size_t size) {
  const uint32_t base = address & ~0xFFFu;
  // Rounds the end up to a page: 0x20 bytes at 0x401FF0 give base 0x401000 and end 0x403000, two
  // pages. The sum is 64-bit so that it cannot wrap before rounding.
  const uint32_t end = static_cast<uint32_t>((uint64_t{address} + size + 0xFFF) & ~uint64_t{0xFFF});
  map(base, end - base);
  write(address, bytes, size);
}

void EmulatedCpu::write(uint32_t address, const void* bytes, size_t size) {
  EXPECT_EQ(uc_mem_write(uc_, address, bytes, size), UC_ERR_OK) << "writing at 0x" << std::hex << address;
}

uint32_t EmulatedCpu::read_u32(uint32_t address) {
  uint32_t value = 0;
  EXPECT_EQ(uc_mem_read(uc_, address, &value, sizeof value), UC_ERR_OK) << "reading at 0x" << std::hex << address;
  return value;
}

namespace {

// A present, writable 32-bit data segment descriptor.
void write_data_descriptor(uint8_t* entry, uint32_t base, uint32_t limit, bool pages) {
  // The format scatters base and limit: base 0x12345678 puts 78 56 34 in bytes 2 to 4 and 12 in
  // byte 7. With `pages` the limit counts 4 KiB units, so 0xFFFFF spans 4 GiB; without it 0xFFF
  // spans 4 KiB.
  const uint8_t bytes[8] = {static_cast<uint8_t>(limit),
                            static_cast<uint8_t>(limit >> 8),
                            static_cast<uint8_t>(base),
                            static_cast<uint8_t>(base >> 8),
                            static_cast<uint8_t>(base >> 16),
                            0x92,
                            static_cast<uint8_t>((pages ? 0xC0 : 0x40) | ((limit >> 16) & 0xF)),
                            static_cast<uint8_t>(base >> 24)};
  std::memcpy(entry, bytes, sizeof bytes);
}

}  // namespace

void EmulatedCpu::set_fs_base(uint32_t base) {
  // Once the CPU has a descriptor table, the stack's segment is read from
  // it too: entry 1 is the flat stack segment, entry 2 the thread block.
  uint8_t table[3 * 8] = {};
  write_data_descriptor(table + 8, 0, 0xFFFFF, true);
  write_data_descriptor(table + 16, base, 0xFFF, false);
  // Call this once per CPU, since Unicorn refuses to map the same page twice.
  map(kDescriptorTable, 0x1000);
  write(kDescriptorTable, table, sizeof table);
  uc_x86_mmr registers{};
  registers.base = kDescriptorTable;
  // The limit is the last valid offset, 23 for three entries.
  registers.limit = sizeof table - 1;
  EXPECT_EQ(uc_reg_write(uc_, UC_X86_REG_GDTR, &registers), UC_ERR_OK);
  // A selector is the entry's index times eight, here 0x08 and then 0x10. Loading one reads its
  // descriptor, so GDTR must be set first.
  set_reg(UC_X86_REG_SS, 1 << 3);
  set_reg(UC_X86_REG_FS, 2 << 3);
}

uint32_t EmulatedCpu::reg(int which) {
  uint32_t value = 0;
  EXPECT_EQ(uc_reg_read(uc_, which, &value), UC_ERR_OK);
  return value;
}

void EmulatedCpu::set_reg(int which, uint32_t value) { EXPECT_EQ(uc_reg_write(uc_, which, &value), UC_ERR_OK); }

bool EmulatedCpu::run(uint32_t start, uint32_t until, size_t instructions) {
  // Unicorn also reports success when the instruction count runs out, so EIP decides whether
  // `until` was reached.
  return uc_emu_start(uc_, start, until, 0, instructions) == UC_ERR_OK && reg(UC_X86_REG_EIP) == until;
}

bool EmulatedCpu::call(uint32_t function, uint32_t esp, std::initializer_list<uint32_t> arguments, uint32_t until,
                       size_t instructions) {
  // This is the stack a call instruction leaves: with ESP 0x1000 and two arguments, the return
  // address is at 0x1000 and the arguments at 0x1004 and 0x1008.
  write_u32(esp, until);
  uint32_t at = esp;
  for (const uint32_t argument : arguments) write_u32(at += 4, argument);
  set_reg(UC_X86_REG_ESP, esp);
  return run(function, until, instructions);
}

void EmulatedCpu::load(const I686Program& program) { map_code(program.base, program.image.data(), program.image.size()); }

I686Program read_i686_program(const char* text_path, const char* symbols_path) {
  I686Program program;
  std::ifstream text(text_path, std::ios::binary);
  std::ostringstream bytes;
  bytes << text.rdbuf();
  program.image = bytes.str();
  // nm's "address type name" lines.
  std::ifstream symbols(symbols_path);
  std::string line;
  while (std::getline(symbols, line)) {
    std::istringstream words(line);
    std::string address, type, name;
    // Undefined symbols have no address column, so they yield two words and are skipped.
    if (!(words >> address >> type >> name)) continue;
    const auto value = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    // Each object's text section is named: the image starts at the first.
    if (name == ".text" && (program.base == 0 || value < program.base)) program.base = value;
    // A repeated name keeps its last address here, while base keeps the lowest .text.
    program.symbols[name] = value;
  }
  return program;
}

void append(std::vector<uint8_t>& code, std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); }

void append_u32(std::vector<uint8_t>& code, uint32_t value) {
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// `record` needs 4 * (arguments + 1) writable bytes. The stack offset is one signed byte, so at
// most 31 arguments can be reached.
std::vector<uint8_t> recording_member_hook(uint32_t record, uint8_t arguments) {
  std::vector<uint8_t> code;
  append(code, {0x89, 0x0D});  // mov [record], ecx
  append_u32(code, record);
  for (uint8_t i = 1; i <= arguments; ++i) {
    append(code, {0x8B, 0x44, 0x24, static_cast<uint8_t>(4 * i)});  // mov eax, [esp + 4i]
    append(code, {0xA3});                                            // mov [record + 4i], eax
    append_u32(code, record + 4 * i);
  }
  // Two arguments give C2 08 00, which pops eight bytes after the return address.
  append(code, {0xC2, static_cast<uint8_t>(4 * arguments), 0x00});  // ret 4 * arguments
  return code;
}

}  // namespace vorla::testing
