#pragma once
// What every sample program shares: the command line, the road to Direct3D 8,
// the window and device, the frame loop with its timing, and the last frame
// read back and written as PNG.
//   NAME [--backend vulkan|native|system] [--frames N] [--min-seconds S]
//        [--png PATH] [the sample's own options]
// --min-seconds spreads the presents over at least S seconds without
// changing what is drawn: every frame's image depends on its index alone.
// Exit code 0 on success, 2 for a bad command line, 1 for any other failure,
// which one line on stderr explains.

#include <windows.h>

#include <d3d8.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorla::demo {

class SampleScene {
 public:
  virtual ~SampleScene() = default;
  // Clears and draws frame `frame` between BeginScene and EndScene; does not present.
  virtual void render(int frame) = 0;
  virtual int draws_per_frame() const = 0;
};

// A whole-number option of one sample, such as --draws.
struct SampleOption {
  const wchar_t* name;
  long low;
  long high;
  long value;  // the default, then what the command line gave
};

struct SampleProgram {
  const char* name;  // for messages, as the program is called
  int default_frames;
  std::vector<SampleOption> options;
  // Builds the scene once the device exists; reads `options` as parsed.
  std::function<std::unique_ptr<SampleScene>(IDirect3DDevice8* device,
                                             const std::vector<SampleOption>& options)>
      make_scene;
  // The window and back buffer.
  UINT width = 640;
  UINT height = 480;
};

int run_sample(SampleProgram program, int argc, wchar_t** argv);

// The running program's folder, where the runtime's roads look for it.
std::wstring program_folder();

}  // namespace vorla::demo
