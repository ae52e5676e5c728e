// Built by the i686 cross compiler for the emulated CPU: the step
// lookahead's shape cast, called as the character step hook calls it.

#include "runtime/fixes/step_cast.h"

extern "C" void run_step_cast(vorla::fixes::StepShapeCast cast, void* phantom, const vorla::fixes::CastProbe* probe,
                              vorla::fixes::StepCastResult* result) {
  *result = vorla::fixes::cast_step_probe(cast, phantom, *probe);
}
