/*
 * Builds, reads and checks the fixed-layout blocks and the command line that carry a probe between
 * two processes. A discovery input becomes a request block and is turned back into an input on the
 * other side; the reply is judged against the request that was sent. The handle of the shared
 * mapping travels as a decimal token, written by the command line builder and parsed by the tail
 * check. The functions share no mutable state, and the checks report by return value.
 */
#include "runtime/startup/probe/probe_protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/startup/discovery/discovery_validation.h"

namespace vorla::startup::probe {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the probe blocks are copied byte for byte");

constexpr uint32_t kMaxSdkVersion = 65535;
// Twelve digits stay below 10^12, so the 64-bit sum in token_ok can't overflow before its range
// check.
constexpr size_t kMaxTokenDigits = 12;
constexpr size_t kMaxRuntimePath = 32699;
// The CreateProcessW limit, which includes the terminator.
constexpr size_t kMaxCommandLine = 32767;

bool is_high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A NUL within the 64 units, printable units before it with every surrogate
// paired, and only zeros after it.
bool display_name_ok(const uint16_t (&name)[kDisplayNameUnits]) {
  size_t end = 0;
  while (end < kDisplayNameUnits && name[end] != 0) {
    const uint16_t unit = name[end];
    if (unit < 32 || is_low_surrogate(unit)) return false;
    if (is_high_surrogate(unit)) {
      // A high surrogate in the last unit has no room for its partner and is refused before
      // name[end + 1] is read.
      if (end + 1 >= kDisplayNameUnits || !is_low_surrogate(name[end + 1])) return false;
      // Steps over the low half, which the loop would otherwise refuse as unpaired: D83D DE00 0000
      // passes with end at 2.
      ++end;
    }
    ++end;
  }
  // All 64 units are in use, so there is no terminator.
  if (end == kDisplayNameUnits) return false;
  for (size_t i = end; i < kDisplayNameUnits; ++i) {
    if (name[i] != 0) return false;
  }
  return true;
}

// Accepts lower-case digits only and returns -1 for the rest. build_probe_request calls it after
// is_gpu_identifier has accepted the text.
int hex_value(wchar_t digit) {
  if (digit >= L'0' && digit <= L'9') return digit - L'0';
  if (digit >= L'a' && digit <= L'f') return digit - L'a' + 10;
  return -1;
}

// Leading zeros are allowed, so 0042 gives 42, while signs and spaces are not. 4294967294 is the
// largest value accepted. On refusal the output is left untouched, and it may be null when only
// the check is wanted.
template <typename Char>
bool token_ok(std::basic_string_view<Char> digits, uint32_t* value) {
  if (digits.empty() || digits.size() > kMaxTokenDigits) return false;
  uint64_t number = 0;
  for (const Char digit : digits) {
    if (digit < Char('0') || digit > Char('9')) return false;
    number = number * 10 + static_cast<uint64_t>(digit - Char('0'));
  }
  if (number == 0 || number >= 0xFFFFFFFFull) return false;
  if (value != nullptr) *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

bool validate_probe_request(const ProbeRequestBlock& block) noexcept {
  if (block.magic != kRequestMagic || block.version != kProtocolVersion ||
      block.size != sizeof(ProbeRequestBlock)) {
    return false;
  }
  if (block.kind != kKindNative && block.kind != kKindVulkan) return false;
  if (block.generation == 0) return false;
  if (block.sdk_version < 1 || block.sdk_version > kMaxSdkVersion) return false;
  if (block.options > 1 || block.codec != kCodecVersion) return false;
  if (block.gpu_identifier_present > 1) return false;
  // An absent identifier must be all zeros, so stray bytes can't travel in a field that is marked
  // unused.
  if (block.gpu_identifier_present == 0) {
    for (const uint8_t byte : block.gpu_identifier) {
      if (byte != 0) return false;
    }
  }
  return display_name_ok(block.display_name) && block.reserved[0] == 0 &&
         block.reserved[1] == 0;
}

uint32_t validate_probe_response(const ProbeRequestBlock& expected,
                                 const ProbeRequestBlock& in_mapping,
                                 const ProbeReplyHeader& header) noexcept {
  if (!validate_probe_request(expected)) return kReplyBadRequest;
  // Comparing raw bytes works because the block has no padding: its fields add up to exactly 192
  // bytes. A change to any field of the request in the mapping is therefore noticed.
  if (std::memcmp(&expected, &in_mapping, sizeof expected) != 0) return kReplyRequestChanged;
  if (header.magic != kReplyMagic || header.version != kProtocolVersion ||
      header.size != sizeof(ProbeReplyHeader) || header.reserved != 0) {
    return kReplyBadFraming;
  }
  if (header.generation != expected.generation) return kReplyWrongGeneration;
  if (header.kind != expected.kind) return kReplyWrongKind;
  if (header.status < kReplyResult || header.status > kReplyFailed) return kReplyBadStatus;
  // There is only an upper bound, so stage 0 passes here; a result must still be at kChildComplete
  // below.
  if (header.stage > kChildComplete) return kReplyBadStage;
  // This cap is what lets take_reply copy payload_length bytes without leaving the mapping.
  if (header.payload_length > kMaxPayloadLength) return kReplyBadPayload;
  // A result needs the request's codec, some payload, the last stage and no error. The other
  // statuses must have length and codec 0 but may carry a stage and error: status 3 at stage 3
  // with error 5 is valid.
  if (header.status == kReplyResult) {
    const bool complete = header.codec == expected.codec && header.payload_length != 0 &&
                          header.stage == kChildComplete && header.error == 0;
    if (!complete) return kReplyBadPayload;
  } else if (header.payload_length != 0 || header.codec != 0) {
    return kReplyBadPayload;
  }
  return kReplyValid;
}

ProbeRequestBlock build_probe_request(const discovery::Catalog& input) noexcept {
  // Zeroing the block first provides the name's terminator and tail, the reserved words and the
  // empty identifier that validate_probe_request insists on.
  ProbeRequestBlock block{};
  block.magic = kRequestMagic;
  block.version = kProtocolVersion;
  block.size = sizeof(ProbeRequestBlock);
  const bool vulkan = input.backend == discovery::kBackendVulkan;
  block.kind = vulkan ? kKindVulkan : kKindNative;
  block.generation = input.generation;
  block.sdk_version = input.sdk_version;
  block.options = vulkan ? input.options : 0;
  block.codec = kCodecVersion;
  // At most 63 units fit with the terminator; a longer name is an invalid
  // input and is cut so that the block itself stays well formed.
  const size_t units = std::min(input.display_name.size(), kDisplayNameUnits - 1);
  for (size_t i = 0; i < units; ++i) {
    block.display_name[i] = static_cast<uint16_t>(input.display_name[i]);
  }
  // For the native kind a GPU preference is dropped, and for Vulkan any preference that is not an
  // identifier is sent as absent.
  if (vulkan && discovery::is_gpu_identifier(input.gpu_preference)) {
    block.gpu_identifier_present = 1;
    for (size_t i = 0; i < kGpuIdentifierBytes; ++i) {
      // Two digits make one byte, high half first: a3 gives 10 << 4 | 3, which is 0xA3.
      block.gpu_identifier[i] = static_cast<uint8_t>(hex_value(input.gpu_preference[2 * i]) << 4 |
                                                     hex_value(input.gpu_preference[2 * i + 1]));
    }
  }
  return block;
}

discovery::Catalog make_discovery_input(const ProbeRequestBlock& block) {
  discovery::Catalog input;
  input.backend = block.kind == kKindVulkan ? discovery::kBackendVulkan : discovery::kBackendNative;
  input.generation = block.generation;
  input.sdk_version = block.sdk_version;
  input.options = block.options;
  // The index bound stops the loop even if the name has no terminator.
  for (size_t i = 0; i < kDisplayNameUnits && block.display_name[i] != 0; ++i) {
    input.display_name.push_back(static_cast<wchar_t>(block.display_name[i]));
  }
  if (block.gpu_identifier_present != 0) {
    // Lower case, to match what hex_value reads back: 0xA3 becomes a3.
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    for (const uint8_t byte : block.gpu_identifier) {
      input.gpu_preference.push_back(kHex[byte >> 4]);
      input.gpu_preference.push_back(kHex[byte & 15]);
    }
  } else {
    // A preference that was not carried as an identifier comes back as auto, whatever its text
    // was.
    input.gpu_preference = L"auto";
  }
  return input;
}

// A failed status and generation 0 keep this from passing as a reply, since a valid request has a
// non-zero generation.
ProbeReplyHeader initial_reply_header() noexcept {
  ProbeReplyHeader header{};
  header.magic = kReplyMagic;
  header.version = kProtocolVersion;
  header.size = sizeof(ProbeReplyHeader);
  header.kind = kKindNative;
  header.status = kReplyFailed;
  return header;
}

bool decimal_handle_token_ok(std::wstring_view digits, uint32_t* value) noexcept {
  return token_ok(digits, value);
}

bool decimal_handle_token_ok(std::string_view digits, uint32_t* value) noexcept {
  return token_ok(digits, value);
}

bool probe_tail_ok(std::string_view tail, uint32_t* value) noexcept {
  const std::string_view prefix = kProbeSwitch;
  // The size test comes first: it guarantees at least one character after the space and keeps the
  // index below in range. A second space or trailing text reaches the token check and fails there
  // as a non-digit.
  if (tail.size() <= prefix.size() + 1 || tail.substr(0, prefix.size()) != prefix ||
      tail[prefix.size()] != ' ') {
    return false;
  }
  return decimal_handle_token_ok(tail.substr(prefix.size() + 1), value);
}

bool validate_runtime_path(std::wstring_view path) noexcept {
  if (path.size() > kMaxRuntimePath) return false;
  const auto is_letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
  // The sizes are tested before the characters are read. The third character must be a separator,
  // so C:file, which depends on the current folder, is refused.
  const bool drive = path.size() >= 3 && is_letter(path[0]) && path[1] == L':' &&
                     (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() >= 5 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\\';
  if (!drive && !unc) return false;
  for (const wchar_t c : path) {
    // Without a double quote in the path, build_probe_command_line can wrap it in quotes with no
    // escaping.
    if (c == L'"' || c == L'\r' || c == L'\n' || c == L'\0') return false;
  }
  return true;
}

std::wstring build_probe_command_line(std::wstring_view program, std::wstring_view runtime_path,
                                      uint32_t host_mode, uint32_t handle) {
  std::wstring line;
  // The fixed text takes at most 61 characters, counting a handle of 10 digits, so 64 spare ones
  // avoid a second allocation.
  line.reserve(program.size() + runtime_path.size() + 64);
  line.append(L"\"").append(program).append(L"\" ");
  // rundll32 takes the library, a comma and the export name; what follows is the tail in the form
  // probe_tail_ok accepts, such as --vorla-graphics-probe-v1 420.
  if (host_mode == 1) {
    line.append(L"\"").append(runtime_path).append(L"\",VorlaGraphicsProbe ");
  }
  line.append(kProbeSwitchWide).append(L" ").append(std::to_wstring(handle));
  // The longest line let through has 32766 characters, which leaves one for the terminator. launch
  // reports the empty string as ERROR_FILENAME_EXCED_RANGE.
  if (line.size() >= kMaxCommandLine) return {};
  return line;
}

}  // namespace vorla::startup::probe
