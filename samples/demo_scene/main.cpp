// demo_scene: renders a small Direct3D 8 scene for a fixed number of frames
// and writes the last one as PNG (see samples/common/sample_main.h).

#include "samples/common/sample_main.h"
#include "samples/demo_scene/scene.h"

int wmain(int argc, wchar_t** argv) {
  using namespace vorla::demo;
  return run_sample({"demo_scene", 60, {},
                     [](IDirect3DDevice8* device, const std::vector<SampleOption>&) {
                       return std::make_unique<Scene>(device);
                     }},
                    argc, argv);
}
