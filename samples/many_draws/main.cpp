// many_draws: the draw-heavy scene of tools/bench-draws, --draws N a frame
// (see samples/common/sample_main.h for the shared options).

#include "samples/common/sample_main.h"
#include "samples/many_draws/many_draws_scene.h"

int wmain(int argc, wchar_t** argv) {
  using namespace vorla::demo;
  return run_sample({"many_draws", 60, {{L"--draws", 1, 100000, 1000}},
                     [](IDirect3DDevice8* device, const std::vector<SampleOption>& options) {
                       return std::make_unique<ManyDrawsScene>(device,
                                                               static_cast<int>(options[0].value));
                     }},
                    argc, argv);
}
