// Seeds of the probe reply fuzz target: a probe mapping holding a request
// the parent sends and the reply a probe gives to it, for each kind of probe
// and each reply status, and one whose request the child changed. They pass
// the reply check up to its last rule, so that the fuzzer starts inside the
// generation, kind, status, stage, payload and codec checks.

#include <string>
#include <vector>

#include "runtime/startup/probe/probe_protocol.h"
#include "tests/startup/probe/probe_blocks.h"
#include "tests/startup/probe/probe_reply_fuzz_input.h"
#include "tests/tools/fuzz_seed.h"

namespace vorla::testing::fuzz_seeds {
namespace {

using namespace vorla::startup::probe;
using fuzz::ProbeReplyFuzzCase;
namespace blocks = vorla::startup::probe::testing;

Seed mapping(const std::string& name, const ProbeReplyFuzzCase& input, uint32_t verdict) {
  const ProbeRequestBlock& expected = input.sent ? *input.sent : input.in_mapping;
  require_gate(validate_probe_response(expected, input.in_mapping, input.header) == verdict, name,
               "the reply check with verdict " + std::to_string(verdict));
  return {name, input.encode()};
}

}  // namespace

std::vector<Seed> probe_reply_seeds() {
  const struct {
    const char* name;
    uint32_t status;
  } statuses[] = {{"result", kReplyResult}, {"unavailable", kReplyUnavailable}, {"failed", kReplyFailed}};
  std::vector<Seed> seeds;
  for (const bool vulkan : {false, true}) {
    const ProbeRequestBlock request = build_probe_request(vulkan ? blocks::vulkan_input() : blocks::native_input());
    for (const auto& status : statuses) {
      ProbeReplyFuzzCase input;
      input.in_mapping = request;
      input.header = blocks::reply_to(request, status.status);
      seeds.push_back(mapping(std::string(vulkan ? "vulkan_" : "native_") + status.name, input, kReplyValid));
    }
  }
  // The child rewrote the display name of the request it was sent.
  ProbeReplyFuzzCase changed;
  changed.sent = build_probe_request(blocks::vulkan_input());
  changed.in_mapping = *changed.sent;
  changed.in_mapping.display_name[11] = u'2';
  changed.header = blocks::reply_to(changed.in_mapping, kReplyResult);
  seeds.push_back(mapping("vulkan_request_changed", changed, kReplyRequestChanged));
  return seeds;
}

}  // namespace vorla::testing::fuzz_seeds
