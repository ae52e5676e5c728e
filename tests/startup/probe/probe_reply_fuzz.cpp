// The first 240 bytes of a probe mapping as another process may leave them:
// the request and reply checks, and the probe's reading of a request, take
// any bytes without fault.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/startup/probe/probe_protocol.h"

using namespace vorla::startup::probe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t bytes[kPayloadOffset] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  ProbeRequestBlock mapped;
  ProbeReplyHeader header;
  std::memcpy(&mapped, bytes + kRequestOffset, sizeof mapped);
  std::memcpy(&header, bytes + kReplyOffset, sizeof header);

  const ProbeRequestBlock expected = validate_probe_request(mapped)
                                         ? mapped
                                         : build_probe_request(make_discovery_input(mapped));
  const uint32_t code = validate_probe_response(expected, mapped, header);
  if (code > kReplyBadPayload) __builtin_trap();
  const bool parent_could_send =
      mapped.kind == kKindVulkan || (mapped.options == 0 && mapped.gpu_identifier_present == 0);
  if (validate_probe_request(mapped) && parent_could_send) {
    // A block the parent can send survives the probe's reading and the
    // parent's building.
    const ProbeRequestBlock again = build_probe_request(make_discovery_input(mapped));
    if (std::memcmp(&again, &mapped, sizeof again) != 0) __builtin_trap();
  }
  return 0;
}
