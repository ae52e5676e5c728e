// A probe host for the launcher tests (host mode 0): started as
// "probe_fixture_child.exe --vorla-graphics-probe-v1 <handle>", it answers
// through the real channel code, or misbehaves the way the variable
// VORLA_PROBE_FIXTURE says.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/probe/probe_child.h"

namespace {

using namespace vorla::startup::probe;

std::string behaviour() {
  char value[64];
  const DWORD length = GetEnvironmentVariableA("VORLA_PROBE_FIXTURE", value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// A header as a probe would write it, bypassing the channel's own check.
void write_raw_reply(ProbeChannel& channel, uint32_t status, uint32_t stage, uint32_t length) {
  ProbeReplyHeader header = initial_reply_header();
  header.kind = channel.request.kind;
  header.generation = channel.request.generation;
  header.status = status;
  header.stage = stage;
  header.codec = status == kReplyResult ? channel.request.codec : 0;
  header.payload_length = length;
  std::memset(channel.view + kPayloadOffset, 0x5A, length);
  std::memcpy(channel.view + kReplyOffset, &header, sizeof header);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = behaviour();
  if (mode == "probe") return static_cast<int>(run_graphics_probe(argc, argv, nullptr));
  if (mode == "hang") Sleep(INFINITE);
  if (mode == "late") Sleep(1500);

  ProbeChannel channel;
  if (!open_probe_channel(channel, argc, argv)) return static_cast<int>(kExitRefused);
  if (mode == "unavailable" || mode == "late") {
    return write_probe_response(channel, kReplyUnavailable, kChildComplete, 0, nullptr, 0) ? 0 : 2;
  }
  if (mode == "hang-vulkan") {
    if (channel.request.kind == kKindVulkan) Sleep(INFINITE);
    return write_probe_response(channel, kReplyUnavailable, kChildComplete, 0, nullptr, 0) ? 0 : 2;
  }
  if (mode == "encoded-failure") {
    // A well-formed result that reports a discovery failure at the adapter stage.
    vorla::startup::discovery::Catalog result;
    vorla::startup::discovery::make_discovery_failure(
        result, make_discovery_input(channel.request), vorla::startup::discovery::kStageAdapters,
        -5);
    std::vector<uint8_t> payload;
    if (vorla::startup::discovery::write_discovery_result(result, payload) != 0) return 2;
    return write_probe_response(channel, kReplyResult, kChildComplete, 0, payload.data(),
                                payload.size())
               ? 0
               : 2;
  }
  if (mode == "failure") return static_cast<int>(write_probe_failure(channel, kChildDiscovery, 31));
  if (mode == "valid-reply-exit-1") {
    return write_probe_response(channel, kReplyUnavailable, kChildComplete, 0, nullptr, 0) ? 1 : 2;
  }
  if (mode == "change-request") {
    channel.view[kRequestOffset + 60] ^= 1;  // a display name unit
    write_raw_reply(channel, kReplyUnavailable, kChildComplete, 0);
    return 0;
  }
  if (mode == "result-at-stage-4") {
    write_raw_reply(channel, kReplyResult, kChildEncoding, 100);
    return 0;
  }
  return 3;
}
