#include "runtime/ir/reply.h"

#include <utility>

namespace vorla::ir {

void move_reply(Reply& destination, Reply& source) {
  if (&destination == &source) return;
  destination.request = source.request;
  destination.status = source.status;
  destination.error_code = source.error_code;
  destination.error_index = source.error_index;
  destination.output_words = source.output_words;
  destination.result = std::move(source.result);
  // A moved-from vector or reference is only guaranteed valid, not empty;
  // callers rely on the source no longer owning anything.
  if (auto* info = std::get_if<ResourceInfo>(&source.result)) info->program.definitions.clear();
  if (auto* output = std::get_if<ReadbackOutput>(&source.result)) output->bytes.reset();
  for (std::size_t i = 0; i < source.outputs.size(); ++i) {
    destination.outputs[i] = std::move(source.outputs[i]);
    source.outputs[i].reset();
  }
}

}  // namespace vorla::ir
