/*
 * Checks the output size and every run, then hands the accepted runs to compose_artwork_text
 * together with a callback that makes glyph sets from the embedded faces. One bad run refuses the
 * whole entry, and no face is loaded before all runs have passed. The result is built in a local
 * layer and moved out only on success.
 */
#include "runtime/artwork/text/render_artwork_text.h"

#include <array>
#include <cmath>
#include <new>
#include <string_view>

#include "runtime/artwork/fonts/embedded_font.h"
#include "runtime/artwork/fonts/font_faces.h"
#include "runtime/artwork/text/text_validation.h"

namespace vorla::artwork {
namespace {

constexpr uint32_t kMaxOutputSide = 8192;
constexpr uint64_t kMaxOutputPixels = 16777216;
constexpr size_t kMaxRuns = 128;
constexpr size_t kMaxEntryTextBytes = 16384;

// The embedded face of a font role; null for an unknown role.
const wchar_t* face_of_role(std::string_view role, int32_t code_page) {
  if (role == "brand") return L"ITCMachine-Medium";
  // The one role whose face depends on the code page. An unsupported page still gets a face here
  // and is refused by the next check in run_refusal.
  if (role == "help") return code_page == 1251 ? L"UniversLTCYR-59UltCond" : L"ITCMachine-Medium";
  if (role == "caption") return L"UniversLTCYR-49LightUltCond";
  if (role == "engine_regular") return L"UniversLTCYR-59UltCond";
  return nullptr;
}

// The reason run preparation refuses `run`, or null.
const char* run_refusal(const ArtworkTextRun& run) {
  // Passing this check also means the later face lookup, made with the same role and code page,
  // cannot return null.
  if (!face_of_role(run.font_role, run.code_page)) return "unsupported embedded font role";
  if (run.code_page != 1252 && run.code_page != 1251) return "unsupported artwork text codepage";
  const ArtworkRect& r = run.rect;
  if (!std::isfinite(r.left) || !std::isfinite(r.top) || !std::isfinite(r.right) || !std::isfinite(r.bottom))
    return "non-finite text rectangle";
  // A rectangle may touch the canvas edges, but one without width or height is refused.
  if (!(r.left >= 0 && r.top >= 0 && r.right <= kNominalCanvasWidth && r.bottom <= kNominalCanvasHeight &&
        r.left < r.right && r.top < r.bottom))
    return "text rectangle is outside nominal canvas or empty";
  if (run.alignment < kAlignLeft || run.alignment > kAlignRight) return "unsupported text alignment";
  if (run.decoration < 0 || run.decoration > 2) return "unsupported text decoration";
  return nullptr;
}

bool layout_artwork_text(const ArtworkTextRun* runs, size_t count, uint32_t output_width, uint32_t output_height,
                         ArtworkTextLayer& layer, std::string& error) {
  // Both limits matter: 8192 x 2048 just fits the pixel budget, while 8192 x 8192 passes the side
  // test and fails here.
  if (output_width == 0 || output_height == 0 || output_width > kMaxOutputSide || output_height > kMaxOutputSide ||
      static_cast<uint64_t>(output_width) * output_height > kMaxOutputPixels) {
    error = "output dimensions exceed artwork text budget";
    return false;
  }
  if (count > kMaxRuns) {
    error = "too many artwork text runs";
    return false;
  }
  std::vector<PreparedArtworkRun> prepared;
  prepared.reserve(count);
  size_t entry_bytes = 0;
  for (size_t index = 0; index < count; ++index) {
    const ArtworkTextRun& run = runs[index];
    // Returns false itself, so a caller can set the indexed error and leave in one statement.
    const auto refuse = [&](const std::string& reason) {
      error = "run " + std::to_string(index) + ": " + reason;
      return false;
    };
    if (const char* reason = run_refusal(run)) return refuse(reason);
    // The budget covers the whole entry and counts raw bytes before validation: of two runs with
    // 10000 bytes each, the second is refused as "run 1".
    entry_bytes += run.text.size();
    if (entry_bytes > kMaxEntryTextBytes) return refuse("entry exceeds text byte budget");
    // Keeps a pointer into the caller's array, so `runs` must stay in place until composing ends.
    PreparedArtworkRun ready{&run, {}};
    std::string reason;
    if (!validate_artwork_text(run.text, static_cast<uint32_t>(run.code_page), ready.text, reason))
      return refuse(reason);
    prepared.push_back(std::move(ready));
  }
  // Captures `prepared` by reference, so it may be called only while this function runs. No run is
  // skipped above, so its index matches the one in `runs`.
  const GlyphSetSource embedded_faces = [&prepared](size_t index, float cap_height, GlyphSet& glyphs,
                                                    std::string& reason) {
    const ArtworkTextRun& run = *prepared[index].run;
    const EmbeddedFontBytes face = load_embedded_font_resource(face_of_role(run.font_role, run.code_page));
    if (face.data == nullptr) {
      reason = "embedded face resource unavailable";
      return false;
    }
    FontRasterRequest request;
    request.cap_height = cap_height;
    // Drops the top byte of the colour and keeps the lower 24 bits.
    request.fill_rgb = run.color & 0x00FFFFFF;
    request.code_page = static_cast<uint32_t>(run.code_page);
    request.filter = prepared[index].text;
    request.kerning = true;
    return create_embedded_font_face(face.data, face.size, request, glyphs, reason);
  };
  return compose_artwork_text(prepared, output_width, output_height, embedded_faces, layer, error);
}

}  // namespace

bool render_artwork_text(const ArtworkTextRun* runs, size_t count, uint32_t output_width, uint32_t output_height,
                         ArtworkTextLayer& layer, std::string& error) {
  // Cleared before anything can fail, so the caller never keeps a stale layer; a failure while
  // composing touches only `built`.
  layer = ArtworkTextLayer{};
  try {
    ArtworkTextLayer built;
    if (!layout_artwork_text(runs, count, output_width, output_height, built, error)) return false;
    layer = std::move(built);
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
}

}  // namespace vorla::artwork
