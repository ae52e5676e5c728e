#pragma once
// What the game process and a graphics probe process share: one anonymous
// mapping holding the request block the parent writes before the child
// starts, the reply header the child writes last, and the encoded discovery
// result behind it. Both ends check every block with the same rules, and the
// parent trusts nothing the child wrote until these checks pass. Plain C++,
// so the rules are tested and sanitised on the host too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::probe {

// Layout of the mapping: request, reply header, payload.
inline constexpr size_t kRequestOffset = 0;
inline constexpr size_t kReplyOffset = 192;
inline constexpr size_t kPayloadOffset = 240;
inline constexpr uint32_t kMaxPayloadLength = 0x2000000;  // 32 MiB
inline constexpr size_t kMappingSize = kPayloadOffset + kMaxPayloadLength;
static_assert(kMappingSize == 0x20000F0);

inline constexpr uint32_t kRequestMagic = 0x51505A56;  // "VZPQ"
inline constexpr uint32_t kReplyMagic = 0x52505A56;    // "VZPR"
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kCodecVersion = 3;  // the VZDC version a reply must use

inline constexpr uint32_t kKindNative = 1;
inline constexpr uint32_t kKindVulkan = 2;

inline constexpr size_t kDisplayNameUnits = 64;
inline constexpr size_t kGpuIdentifierBytes = 16;

// Little-endian on every target the runtime builds for; the blocks are
// copied byte for byte.
struct ProbeRequestBlock {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  uint32_t kind;
  uint64_t generation;
  uint32_t sdk_version;
  uint32_t options;
  uint32_t codec;
  uint32_t gpu_identifier_present;
  uint8_t gpu_identifier[kGpuIdentifierBytes];
  uint16_t display_name[kDisplayNameUnits];  // UTF-16, NUL-terminated, zero after
  uint32_t reserved[2];
};
static_assert(sizeof(ProbeRequestBlock) == 192);
static_assert(offsetof(ProbeRequestBlock, generation) == 16);
static_assert(offsetof(ProbeRequestBlock, gpu_identifier) == 40);
static_assert(offsetof(ProbeRequestBlock, display_name) == 56);
static_assert(offsetof(ProbeRequestBlock, reserved) == 184);

// Reply status.
inline constexpr uint32_t kReplyResult = 1;
inline constexpr uint32_t kReplyUnavailable = 2;
inline constexpr uint32_t kReplyFailed = 3;

// The child's stages.
inline constexpr uint32_t kChildSettings = 1;
inline constexpr uint32_t kChildInput = 2;
inline constexpr uint32_t kChildDiscovery = 3;
inline constexpr uint32_t kChildEncoding = 4;
inline constexpr uint32_t kChildComplete = 5;

struct ProbeReplyHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  uint32_t kind;
  uint64_t generation;
  uint32_t status;
  uint32_t stage;
  uint32_t error;
  uint32_t codec;
  uint32_t payload_length;
  uint32_t reserved;
};
static_assert(sizeof(ProbeReplyHeader) == 48);
static_assert(kReplyOffset == sizeof(ProbeRequestBlock));
static_assert(kPayloadOffset == kReplyOffset + sizeof(ProbeReplyHeader));

// Exit codes of the probe process.
inline constexpr uint32_t kExitReplied = 0;
inline constexpr uint32_t kExitRefused = 64;        // command line, handle or request; no reply
inline constexpr uint32_t kExitFailureUnwritten = 65;
inline constexpr uint32_t kExitResultUnwritten = 66;
inline constexpr uint32_t kExitCancelled = 1223;    // ERROR_CANCELLED: the parent ended it

inline constexpr char kProbeExport[] = "VorlaGraphicsProbe";
inline constexpr char kProbeSwitch[] = "--vorla-graphics-probe-v1";
inline constexpr wchar_t kProbeSwitchWide[] = L"--vorla-graphics-probe-v1";

// Codes of validate_probe_response; the first failing rule wins.
inline constexpr uint32_t kReplyValid = 0;
inline constexpr uint32_t kReplyBadRequest = 1;        // the expected request is invalid
inline constexpr uint32_t kReplyRequestChanged = 2;    // the mapping's request differs
inline constexpr uint32_t kReplyBadFraming = 3;        // magic, version, size, reserved
inline constexpr uint32_t kReplyWrongGeneration = 4;
inline constexpr uint32_t kReplyWrongKind = 5;
inline constexpr uint32_t kReplyBadStatus = 6;
inline constexpr uint32_t kReplyBadStage = 7;
inline constexpr uint32_t kReplyBadPayload = 8;        // length, codec, stage or error

bool validate_probe_request(const ProbeRequestBlock& block) noexcept;

uint32_t validate_probe_response(const ProbeRequestBlock& expected,
                                 const ProbeRequestBlock& in_mapping,
                                 const ProbeReplyHeader& header) noexcept;

// The block that carries a discovery input (the request part of a result) to
// the probe: kind from the back end, the GPU identifier only for Vulkan and
// only when the preference names one.
ProbeRequestBlock build_probe_request(const discovery::Catalog& input) noexcept;

// The probe's reading of a block: the request part of a discovery result.
// Its inverse is build_probe_request for every valid block.
discovery::Catalog make_discovery_input(const ProbeRequestBlock& block);

// What a reply header holds before any valid reply arrived.
ProbeReplyHeader initial_reply_header() noexcept;

// 1 to 12 decimal digits whose value fits in 32 bits and is neither 0 nor
// 0xFFFFFFFF (neither can name a handle). Writes the value when accepted.
bool decimal_handle_token_ok(std::wstring_view digits, uint32_t* value = nullptr) noexcept;
bool decimal_handle_token_ok(std::string_view digits, uint32_t* value = nullptr) noexcept;

// The ANSI command-line tail the host hands the entry: the switch, one space
// and a handle token, nothing else. Writes the token's value when accepted.
bool probe_tail_ok(std::string_view tail, uint32_t* value) noexcept;

// An absolute drive path ("C:\", "C:/") or UNC path ("\\server") of at most
// 32699 characters, without a double quote, line break or NUL.
bool validate_runtime_path(std::wstring_view path) noexcept;

// The command line of a probe process: the program in quotes, with host mode
// 1 the runtime path in quotes and the export, then the switch and the
// handle in decimal. Empty when it would reach 32767 characters.
std::wstring build_probe_command_line(std::wstring_view program, std::wstring_view runtime_path,
                                      uint32_t host_mode, uint32_t handle);

}  // namespace vorla::startup::probe
