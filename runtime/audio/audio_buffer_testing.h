#pragma once
// Test seam: every streaming submission is refused with `result` until it is
// set back to S_OK, standing in for a voice that refuses its buffers, which
// the platform's XAudio2 cannot be made to do. Compiled into test builds only.

#include <windows.h>

namespace vorla::audio {

void refuse_submissions_for_testing(HRESULT result);

}  // namespace vorla::audio
