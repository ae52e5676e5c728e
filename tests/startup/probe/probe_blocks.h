#pragma once
// The requests and replies the probe tests send: a native and a Vulkan
// discovery request, and the reply a probe gives to a request with each
// status.

#include <cstdint>

#include "runtime/startup/discovery/discovery_result.h"
#include "runtime/startup/probe/probe_protocol.h"

namespace vorla::startup::probe::testing {

inline discovery::Catalog native_input() {
  discovery::Catalog input;
  input.backend = discovery::kBackendNative;
  input.generation = 0x1122334455667788ull;
  input.sdk_version = 220;
  input.display_name = L"\\\\.\\DISPLAY1";
  input.gpu_preference = L"auto";
  return input;
}

// Pixel shaders capped at 1.3, and one GPU asked for by its identifier.
inline discovery::Catalog vulkan_input() {
  discovery::Catalog input = native_input();
  input.backend = discovery::kBackendVulkan;
  input.options = 1;
  input.gpu_preference = L"00112233445566778899aabbccddeeff";
  return input;
}

// A result of 1000 bytes, or no payload and the stage the probe stopped
// at (a failure with its Win32 error).
inline ProbeReplyHeader reply_to(const ProbeRequestBlock& request, uint32_t status) {
  ProbeReplyHeader header = initial_reply_header();
  header.kind = request.kind;
  header.generation = request.generation;
  header.status = status;
  if (status == kReplyResult) {
    header.stage = kChildComplete;
    header.codec = request.codec;
    header.payload_length = 1000;
  } else {
    header.stage = kChildDiscovery;
    header.error = status == kReplyFailed ? 87 : 0;
  }
  return header;
}

}  // namespace vorla::startup::probe::testing
