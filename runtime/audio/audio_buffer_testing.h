#pragma once
// Test seams of the sound buffers. Compiled into test builds only.

#include <windows.h>

#include <cstdint>

struct IDirectSoundBuffer;

namespace vorla::audio {

struct Buffer;

// The emulated buffer behind the game's interface.
Buffer& buffer_for_testing(IDirectSoundBuffer* buffer);

// Every streaming submission is refused with `result` until it is set back to
// S_OK, standing in for a voice that refuses its buffers, which the
// platform's XAudio2 cannot be made to do.
void refuse_submissions_for_testing(HRESULT result);

// The source frames the buffer's voice has played since it started (0
// without a voice). Unlike the play cursor of a short loop, which may come
// back to the same byte at every look, it only grows while the voice plays.
uint64_t samples_played_for_testing(IDirectSoundBuffer* buffer);

// Holds the buffer's engine for `milliseconds`, as a streaming thread that
// got no time on a loaded machine: the voices play out what they have queued.
void hold_streaming_for_testing(IDirectSoundBuffer* buffer, DWORD milliseconds);

// The engine's count of voices found to have run dry.
uint64_t underruns_for_testing(IDirectSoundBuffer* buffer);

}  // namespace vorla::audio
