#include "runtime/fixes/world_ratio_code.h"

#include <algorithm>

#include "runtime/core/hooks/x86_encoding.h"

namespace vorla::fixes {
namespace {

// EBP points at the saved flags; PUSHAD's words lie above them in the order
// EDI, ESI, EBP, ESP, EBX, EDX, ECX, EAX.
constexpr uint8_t kSavedFlagsBytes = 4;
constexpr uint8_t kPushadBytes = 32;
constexpr uint32_t kSaveArea = 512;

uint8_t saved_register_offset(uint8_t reg) {
  // PUSHAD pushes EAX first (highest) and EDI last (lowest).
  return static_cast<uint8_t>(kSavedFlagsBytes + 4 * (7 - reg));
}

class Emitter {
 public:
  explicit Emitter(uint32_t origin) : origin_(origin) {}
  void bytes(std::initializer_list<uint8_t> list) { code_.insert(code_.end(), list); }
  void word(uint32_t value) {
    for (int i = 0; i < 4; ++i) code_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  uint32_t here() const { return origin_ + static_cast<uint32_t>(code_.size()); }
  bool branch(const std::optional<NearBranch>& encoded) {
    if (!encoded) return false;
    code_.insert(code_.end(), encoded->begin(), encoded->end());
    return true;
  }
  std::vector<uint8_t>& code() { return code_; }

 private:
  uint32_t origin_;
  std::vector<uint8_t> code_;
};

// Pushes the address `offset` past the member onto the stack (EAX used).
void push_member_address(Emitter& out, const RatioStubLayout& layout, uint32_t offset) {
  out.bytes({0x8B, 0x45, saved_register_offset(layout.object_register)});  // mov eax, [ebp + saved object]
  out.bytes({0x05});                                                        // add eax, imm32
  out.word(layout.member_offset + offset);
  out.bytes({0x50});  // push eax
}

// Pushes the address of the stack word `offset` above ESP as it was at the site.
void push_site_stack_address(Emitter& out, uint32_t offset) {
  out.bytes({0x8D, 0x85});  // lea eax, [ebp + disp32]
  out.word(kSavedFlagsBytes + kPushadBytes + offset);
  out.bytes({0x50});
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_ratio_stub(const RatioStubLayout& layout, uint32_t stub, uint32_t site,
                                                        uint32_t correction) {
  Emitter out(stub);
  out.code().insert(out.code().end(), layout.replaced.begin(), layout.replaced.end());
  out.bytes({0x60, 0x9C});                    // pushad; pushfd
  out.bytes({0x89, 0xE5});                    // mov ebp, esp
  out.bytes({0x81, 0xEC});                    // sub esp, 512
  out.word(kSaveArea);
  out.bytes({0x83, 0xE4, 0xF0});              // and esp, -16
  out.bytes({0x0F, 0xAE, 0x04, 0x24});        // fxsave [esp]
  out.bytes({0xDB, 0xE3});                    // fninit
  // cdecl: the last argument first.
  for (const uint32_t offset : {layout.vertical, layout.horizontal}) {
    if (layout.tangents_on_stack) {
      push_site_stack_address(out, offset);
    } else {
      push_member_address(out, layout, offset);
    }
  }
  push_member_address(out, layout, 0);
  if (!out.branch(encode_call_rel32(out.here(), correction))) return std::nullopt;
  out.bytes({0x83, 0xC4, 0x0C});              // add esp, 12
  out.bytes({0x0F, 0xAE, 0x0C, 0x24});        // fxrstor [esp]
  out.bytes({0x89, 0xEC});                    // mov esp, ebp
  out.bytes({0x9D, 0x61});                    // popfd; popad
  if (!out.branch(encode_jump_rel32(out.here(), site + 6))) return std::nullopt;
  return std::move(out.code());
}

std::optional<std::array<uint8_t, 11>> encode_world_sphere_trampoline(uint32_t trampoline, uint32_t entry) {
  const std::optional<NearBranch> jump = encode_jump_rel32(trampoline + kWorldSphereEntry.size(), entry + 6);
  if (!jump) return std::nullopt;
  std::array<uint8_t, 11> bytes{};
  std::copy(kWorldSphereEntry.begin(), kWorldSphereEntry.end(), bytes.begin());
  std::copy(jump->begin(), jump->end(), bytes.begin() + kWorldSphereEntry.size());
  return bytes;
}

}  // namespace vorla::fixes
