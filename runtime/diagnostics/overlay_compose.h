#pragma once
// Turns the samplers' readouts and the log's snapshots into coloured lines,
// and the lines into screen-space triangles in the top-left corner of the
// back buffer. No graphics API here: both overlays draw what this returns.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/log_records.h"
#include "runtime/diagnostics/overlay_frame_sampler.h"
#include "runtime/diagnostics/overlay_types.h"

namespace vorla {

// Fills `vertices` (cleared first) with the panel and the text as triangle
// lists. A null frame readout selects the compact layout, a non-null one
// the detailed layout; `recent` and `memory` may be null. Nothing is drawn
// on a back buffer under 64 pixels in either direction.
void compose_overlay_text(std::vector<OverlayVertex>& vertices, uint32_t width, uint32_t height,
                          const OverlayCounters& counters, const ErrorLogCounters& errors,
                          const FrameReadout* frame, const RecentLogLines* recent,
                          const MemoryReadout* memory, const char* label);

// The detailed layout's lines (appended to `lines`); `wrap_width` is the
// column count, which long texts are cut at.
void compose_detailed_overlay_lines(std::vector<OverlayLine>& lines, const FrameReadout& frame,
                                    const RecentLogLines& recent, int wrap_width,
                                    const ErrorLogCounters& errors, const MemoryReadout* memory,
                                    const OverlayCounters* counters, const char* label);

std::string format_render_line(const OverlayCounters& counters);
std::string format_display_line(const OverlayCounters& counters);

// One filled rectangle as two triangles, on pixel centres.
void append_overlay_rect(std::vector<OverlayVertex>& vertices, float x, float y, float width,
                         float height, uint32_t color);

}  // namespace vorla
