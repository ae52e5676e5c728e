#pragma once
// An operation together with every byte it points to, so that it can outlive
// its producer: the command stream records these, and the consumer runs them
// later on another thread.

#include <memory>
#include <span>
#include <vector>

#include "runtime/ir/byte_block.h"
#include "runtime/ir/operation.h"

namespace vorla::ir {

struct OwnedCommand {
  // Never changed once make_owned_command has returned, so the recording and
  // the consuming thread may share it.
  struct Storage {
    std::vector<ByteBlock> byte_blocks;
    std::vector<ClearRect> rects;
    std::vector<ResourceAccess> accesses;
    std::vector<std::vector<std::uint32_t>> token_streams;
    std::vector<InputElement> input_elements;
    std::vector<ImageSubresourceUpload> image_uploads;
  };

  std::shared_ptr<const Storage> storage;
  Operation operation;
};

// Copies operation and re-points its out-of-line data into new storage. A
// byte span lying wholly inside one of the retained blocks keeps its address
// and that block is held instead of copying it. A span with a count but no
// address is left as it is: validate_command refuses such operations first.
// Throws std::bad_alloc when memory runs out; nothing is half-built then.
OwnedCommand make_owned_command(const Operation& operation, std::span<const ByteBlock> retained);

// Leaves source holding a default Draw and no storage.
void move_owned_command(OwnedCommand& destination, OwnedCommand& source);

}  // namespace vorla::ir
