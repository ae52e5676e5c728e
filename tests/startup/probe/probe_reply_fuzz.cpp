// The first 240 bytes of a probe mapping as another process may leave them,
// and the request the parent sent when it differs from the one the mapping
// holds (tests/startup/probe/probe_reply_fuzz_input.h): the request and
// reply checks, and the probe's reading of a request, take any bytes without
// fault, and a reply they accept is one the parent can copy.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/startup/probe/probe_protocol.h"
#include "tests/startup/probe/probe_reply_fuzz_input.h"

using namespace vorla::startup::probe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::ProbeReplyFuzzCase input = fuzz::ProbeReplyFuzzCase::decode(data, size);
  const ProbeRequestBlock& mapped = input.in_mapping;
  const ProbeReplyHeader& header = input.header;

  // Without the block sent, the mapping's own block or the one the parent
  // would have built from what it says.
  ProbeRequestBlock expected = mapped;
  if (input.sent) {
    expected = *input.sent;
  } else if (!validate_probe_request(mapped)) {
    expected = build_probe_request(make_discovery_input(mapped));
  }
  const uint32_t code = validate_probe_response(expected, mapped, header);
  if (code > kReplyBadPayload) __builtin_trap();
  if (code == kReplyValid) {
    // The parent turns the status into the slot's outcome and copies the
    // payload from behind the header: a result, and only a result, brings
    // one, and it fits in the mapping.
    if (header.status < kReplyResult || header.status > kReplyFailed) __builtin_trap();
    if ((header.status == kReplyResult) != (header.payload_length != 0)) __builtin_trap();
    if (header.payload_length > kMappingSize - kPayloadOffset) __builtin_trap();
  }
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
