#pragma once
// The baked text layer of an artwork entry, drawn with the embedded faces.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/artwork/pack/artwork_manifest.h"
#include "runtime/artwork/text/text_layer.h"

namespace vorla::artwork {

// The layer of `runs` for an output of `output_width` x `output_height`;
// false with the reason and an empty layer. Memory exhaustion is reported
// as "out of memory"; other exceptions pass to the caller.
bool render_artwork_text(const ArtworkTextRun* runs, size_t count, uint32_t output_width, uint32_t output_height,
                         ArtworkTextLayer& layer, std::string& error);

}  // namespace vorla::artwork
