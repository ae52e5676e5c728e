#pragma once
// The input of the probe reply fuzz target, shared with the writer of its
// seeds: the first 240 bytes of a probe mapping as the parent reads them
// after the child ended (the request block, then the reply header), and
// optionally the request the parent sent, when the child may have changed
// the one in the mapping. Any bytes decode: a field past the end reads 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/startup/probe/probe_protocol.h"

namespace vorla::startup::probe::fuzz {

struct ProbeReplyFuzzCase {
  ProbeRequestBlock in_mapping{};
  ProbeReplyHeader header{};
  std::optional<ProbeRequestBlock> sent;

  std::vector<uint8_t> encode() const {
    std::vector<uint8_t> out(kPayloadOffset + (sent ? sizeof(ProbeRequestBlock) : 0));
    std::memcpy(out.data() + kRequestOffset, &in_mapping, sizeof in_mapping);
    std::memcpy(out.data() + kReplyOffset, &header, sizeof header);
    if (sent) std::memcpy(out.data() + kPayloadOffset, &*sent, sizeof *sent);
    return out;
  }

  static ProbeReplyFuzzCase decode(const uint8_t* data, size_t size) {
    uint8_t bytes[kPayloadOffset + sizeof(ProbeRequestBlock)] = {};
    std::memcpy(bytes, data, std::min(size, sizeof bytes));
    ProbeReplyFuzzCase c;
    std::memcpy(&c.in_mapping, bytes + kRequestOffset, sizeof c.in_mapping);
    std::memcpy(&c.header, bytes + kReplyOffset, sizeof c.header);
    if (size > kPayloadOffset) {
      c.sent.emplace();
      std::memcpy(&*c.sent, bytes + kPayloadOffset, sizeof *c.sent);
    }
    return c;
  }
};

}  // namespace vorla::startup::probe::fuzz
