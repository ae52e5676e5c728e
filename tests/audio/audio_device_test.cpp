// The emulated DirectSound device and its buffers over Wine's XAudio2, with
// Wine's own DirectSound as the native device the game's EAX library made.

#include "runtime/audio/audio_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/audio_buffer_testing.h"
#include "runtime/audio/audio_handles.h"
#include "runtime/audio/pcm_format.h"
#include "tests/audio/audio_engine_fixture.h"

namespace vorla::audio {
namespace {

using testing::AudioLog;
using testing::pcm_format;
using testing::wait_for_graph;

// The tests call the device and its buffers through their COM interfaces and check the returned
// codes, the values read back and the lines written to the log. DeviceTest supplies the device,
// the native device, the log and the helpers that create buffers. Playback runs on XAudio2's own
// clock, so those tests wait for a condition with wait_for_graph instead of assuming a time. Where
// the interfaces can't show enough, functions ending in _for_testing read sample and underrun
// counts, hold the streaming back or make submissions fail.
constexpr GUID kEaxBufferSet = {0x0306a6a7, 0xb224, 0x11d2, {0x99, 0xe5, 0x00, 0x00, 0xe8, 0xd8, 0xc7, 0x22}};

using testing::DeviceTest;

TEST_F(DeviceTest, DeviceQueries) {
  DSCAPS caps{};
  caps.dwSize = sizeof(caps);
  ASSERT_EQ(device_->GetCaps(&caps), S_OK);
  EXPECT_EQ(caps.dwFlags, 0xF1Fu);
  EXPECT_EQ(caps.dwMaxSecondarySampleRate, 200000u);
  EXPECT_EQ(caps.dwMaxHw3DAllBuffers, 0u);
  // A dwSize smaller than DSCAPS is refused, not filled in part.
  caps.dwSize = 60;
  EXPECT_EQ(device_->GetCaps(&caps), E_INVALIDARG);
  // The game's 5.1 setting is accepted and logged, but reading it back gives stereo, because the
  // output does not change.
  EXPECT_EQ(device_->SetSpeakerConfig(DSSPEAKER_5POINT1), S_OK);
  DWORD config = 0;
  EXPECT_EQ(device_->GetSpeakerConfig(&config), S_OK);
  EXPECT_EQ(config, static_cast<DWORD>(DSSPEAKER_STEREO));
  EXPECT_EQ(device_->Initialize(nullptr), DSERR_ALREADYINITIALIZED);
  DWORD certified = 0;
  EXPECT_EQ(device_->VerifyCertification(&certified), S_OK);
  EXPECT_EQ(certified, static_cast<DWORD>(DS_UNCERTIFIED));
  IDirectSound* plain = nullptr;
  // The older IDirectSound must be reachable from the same object; the reference gained here has
  // to be given back.
  ASSERT_EQ(device_->QueryInterface(IID_IDirectSound, reinterpret_cast<void**>(&plain)), S_OK);
  plain->Release();
  EXPECT_EQ(log_.count("Audio: game speaker configuration=6; software output remains stereo"), 1u);
  EXPECT_EQ(create_software_audio_device(nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(DeviceTest, BufferDescriptionsAndFormats) {
  const WAVEFORMATEXTENSIBLE mono = pcm_format(1, 22050);
  // The older, shorter description has no 3D algorithm GUID at its end. Callers tell the two forms
  // apart by dwSize, so both sizes must be accepted.
  DSBUFFERDESC1 short_description{sizeof(DSBUFFERDESC1), 0, 4096, 0, const_cast<WAVEFORMATEX*>(&mono.Format)};
  IDirectSoundBuffer* buffer = nullptr;
  ASSERT_EQ(device_->CreateSoundBuffer(reinterpret_cast<DSBUFFERDESC*>(&short_description), &buffer, nullptr), S_OK);
  buffer->Release();
  // 28 matches neither form of the description.
  short_description.dwSize = 28;
  EXPECT_EQ(device_->CreateSoundBuffer(reinterpret_cast<DSBUFFERDESC*>(&short_description), &buffer, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(device_->CreateSoundBuffer(nullptr, nullptr, nullptr), E_POINTER);
  // A primary buffer may bring neither a format nor a size, while a secondary one must have a
  // format.
  create(DSBCAPS_PRIMARYBUFFER, &mono, 0, E_INVALIDARG);
  create(DSBCAPS_PRIMARYBUFFER, nullptr, 4096, E_INVALIDARG);
  create(0, nullptr, 4096, E_INVALIDARG);
  // Position notifications are turned down as an unavailable control, not as a bad argument.
  create(DSBCAPS_CTRLPOSITIONNOTIFY, &mono, 4096, DSERR_CONTROLUNAVAIL);

  struct Refused {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    DWORD bytes;
  };
  WAVEFORMATEXTENSIBLE bits24 = pcm_format(1, 22050, 16);
  // Block size and byte rate are made to agree with 24 bits, so the depth is the one thing left to
  // refuse.
  bits24.Format.wBitsPerSample = 24;
  bits24.Format.nBlockAlign = 3;
  bits24.Format.nAvgBytesPerSec = 3 * 22050;
  WAVEFORMATEXTENSIBLE bad_average = mono;
  bad_average.Format.nAvgBytesPerSec += 1;
  // Each row is meant to break a single rule. For example, 4095 bytes is no multiple of the 2-byte
  // block, whereas 4800 bytes holds 400 whole blocks of six channels, which leaves the mask of
  // seven speakers as the fault.
  const Refused refused[] = {
      {"3 bytes", mono, 3},
      {"not whole blocks", mono, 4095},
      {"268435456 bytes", mono, 268435456},
      {"24 bits", bits24, 4096},
      {"7999 Hz", pcm_format(1, 7999), 4096},
      {"plain PCM with 4 channels", pcm_format(4, 22050), 4096},
      {"mask with a seventh speaker", pcm_format(6, 48000, 16, 0x7F), 4800},
      {"inconsistent byte rate", bad_average, 4096},
  };
  for (const auto& r : refused) {
    // Comparing with the count before the call shows that each refusal writes exactly one line.
    const size_t before = log_.count("Audio: buffer format rejected");
    create(0, &r.format, r.bytes, DSERR_BADFORMAT);
    EXPECT_EQ(log_.count("Audio: buffer format rejected"), before + 1) << r.name;
  }
  EXPECT_EQ(log_.count("Audio: buffer format rejected tag=1 channels=4 rate=22050 bits=16 cb=0 bytes=4096 "
                       "flags=00000000"),
            1u)
      << log_.text();

  const WAVEFORMATEXTENSIBLE surround = pcm_format(6, 48000, 16, 0x3F);
  auto first = create(0, &surround, 4800);
  // A second buffer of the same format must not repeat the log line.
  auto second = create(0, &surround, 4800);
  EXPECT_EQ(log_.count("Audio: multichannel PCM accepted channels=6 mask=0000003f rate=48000"), 1u) << log_.text();
  WAVEFORMATEX reported{};
  DWORD written = 0;
  EXPECT_EQ(first->GetFormat(nullptr, 0, &written), S_OK);
  // The full WAVEFORMATEXTENSIBLE: 18 bytes of WAVEFORMATEX plus 22 of extension. The 18-byte
  // structure passed next is therefore too small.
  EXPECT_EQ(written, 40u);
  EXPECT_EQ(first->GetFormat(&reported, sizeof(reported), &written), E_INVALIDARG);
}

TEST_F(DeviceTest, LockSpansAndRefusals) {
  const WAVEFORMATEXTENSIBLE mono = pcm_format(1, 22050);
  auto buffer = create(0, &mono, 4096);
  void* first = nullptr;
  void* second = nullptr;
  DWORD first_size = 0;
  DWORD second_size = 0;
  // This range wraps past the end, and the caller gave no place for the second part, so it is
  // refused instead of being cut short.
  EXPECT_EQ(buffer->Lock(3500, 1000, &first, &first_size, nullptr, nullptr, 0), E_INVALIDARG);
  ASSERT_EQ(buffer->Lock(3500, 1000, &first, &first_size, &second, &second_size, 0), S_OK);
  // 4096 - 3500 = 596 bytes up to the end; the other 404 continue at the buffer's start.
  EXPECT_EQ(first_size, 596u);
  EXPECT_EQ(second_size, 404u);
  // The second span begins at byte 0, so the two pointers lie 3500 bytes apart.
  EXPECT_EQ(static_cast<uint8_t*>(first) - static_cast<uint8_t*>(second), 3500);
  void* again = nullptr;
  DWORD again_size = 0;
  // A buffer that is already locked refuses another Lock, even for a range that does not overlap.
  EXPECT_EQ(buffer->Lock(0, 16, &again, &again_size, nullptr, nullptr, 0), DSERR_INVALIDCALL);
  // Unlock takes back just the pointers that Lock gave out, and no more bytes than it granted: 597
  // is one too many. A refused Unlock leaves the lock held, which is why the proper one below
  // still succeeds.
  EXPECT_EQ(buffer->Unlock(static_cast<uint8_t*>(first) + 2, 10, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(buffer->Unlock(first, 597, second, 0), E_INVALIDARG);
  // Everything written between Lock and Unlock arrives.
  std::memset(first, 0x11, first_size);
  std::memset(second, 0x22, second_size);
  ASSERT_EQ(buffer->Unlock(first, first_size, second, second_size), S_OK);
  // With DSBLOCK_ENTIREBUFFER the size of 0 does not matter, and a range that doesn't wrap sets
  // the second pointer to null.
  ASSERT_EQ(buffer->Lock(0, 0, &first, &first_size, &second, &second_size, DSBLOCK_ENTIREBUFFER), S_OK);
  EXPECT_EQ(first_size, 4096u);
  EXPECT_EQ(second, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(first);
  EXPECT_EQ(bytes[0], 0x22);
  EXPECT_EQ(bytes[403], 0x22);
  // Byte 404 is the first one the wrapped span did not reach; it still holds the silence of a new
  // 16-bit buffer.
  EXPECT_EQ(bytes[404], 0x00);
  EXPECT_EQ(bytes[3500], 0x11);
  EXPECT_EQ(bytes[4095], 0x11);
  // Nothing was written, so 0 bytes are reported; the lock is released all the same.
  ASSERT_EQ(buffer->Unlock(first, 0, nullptr, 0), S_OK);
  EXPECT_EQ(buffer->Lock(0, 16, &first, &first_size, nullptr, nullptr, 4), E_INVALIDARG);
  // Offset 4096 is one past the last byte.
  EXPECT_EQ(buffer->Lock(4096, 16, &first, &first_size, nullptr, nullptr, 0), E_INVALIDARG);
  // A position must fall on a whole block, which is 2 bytes here.
  EXPECT_EQ(buffer->SetCurrentPosition(3), E_INVALIDARG);

  const WAVEFORMATEXTENSIBLE eight = pcm_format(1, 22050, 8);
  auto unsigned_buffer = create(0, &eight, 64);
  ASSERT_EQ(unsigned_buffer->Lock(0, 64, &first, &first_size, nullptr, nullptr, 0), S_OK);
  // Silence in unsigned 8-bit PCM is the midpoint 0x80, not 0.
  EXPECT_EQ(static_cast<const uint8_t*>(first)[7], 0x80);
  ASSERT_EQ(unsigned_buffer->Unlock(first, 0, nullptr, 0), S_OK);
}

TEST_F(DeviceTest, DuplicateSharesItsBytes) {
  const WAVEFORMATEXTENSIBLE mono = pcm_format(1, 22050);
  auto source = create(DSBCAPS_CTRL3D, &mono, 4096);
  auto primary = create(DSBCAPS_PRIMARYBUFFER, nullptr, 0);
  IDirectSoundBuffer* copy = nullptr;
  // Primary buffers can't be duplicated.
  EXPECT_EQ(device_->DuplicateSoundBuffer(primary.get(), &copy), E_INVALIDARG);
  IDirectSoundBuffer* native_buffer = nullptr;
  DSBUFFERDESC description{sizeof(DSBUFFERDESC), 0, 4096, 0, const_cast<WAVEFORMATEX*>(&mono.Format), {}};
  ASSERT_EQ(native_->CreateSoundBuffer(&description, &native_buffer, nullptr), S_OK);
  // A buffer made by the native device is a valid COM object but not one of this device's own, and
  // it must be recognised as such and refused.
  EXPECT_EQ(device_->DuplicateSoundBuffer(native_buffer, &copy), E_INVALIDARG);
  native_buffer->Release();
  // Changed before duplicating, so that the copy proves to take over the current frequency and not
  // the format's 22050.
  ASSERT_EQ(source->SetFrequency(11025), S_OK);
  ASSERT_EQ(device_->DuplicateSoundBuffer(source.get(), &copy), S_OK);
  const ComRef<IDirectSoundBuffer> duplicate(copy);
  DWORD frequency = 0;
  EXPECT_EQ(duplicate->GetFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 11025u);

  void* data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(duplicate->Lock(100, 4, &data, &size, nullptr, nullptr, 0), S_OK);
  // One lock state for both.
  void* other = nullptr;
  DWORD other_size = 0;
  EXPECT_EQ(source->Lock(0, 4, &other, &other_size, nullptr, nullptr, 0), DSERR_INVALIDCALL);
  std::memset(data, 0x5A, 4);
  ASSERT_EQ(duplicate->Unlock(data, 4, nullptr, 0), S_OK);
  // The bytes written through the duplicate show up in the source, at offset 100 + 3.
  ASSERT_EQ(source->Lock(100, 4, &other, &other_size, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(static_cast<const uint8_t*>(other)[3], 0x5A);
  ASSERT_EQ(source->Unlock(other, 0, nullptr, 0), S_OK);
}

TEST_F(DeviceTest, BufferInterfaces) {
  const WAVEFORMATEXTENSIBLE mono = pcm_format(1, 22050);
  auto positional = create(DSBCAPS_CTRL3D, &mono, 4096);
  auto plain = create(0, &mono, 4096);
  auto primary = create(DSBCAPS_PRIMARYBUFFER | DSBCAPS_CTRL3D, nullptr, 0);
  void* out = nullptr;
  ASSERT_EQ(positional->QueryInterface(IID_IDirectSound3DBuffer, &out), S_OK);
  auto* buffer_3d = static_cast<IDirectSound3DBuffer*>(out);
  ASSERT_EQ(positional->QueryInterface(IID_IKsPropertySet, &out), S_OK);
  auto* properties = static_cast<IKsPropertySet*>(out);
  ASSERT_EQ(primary->QueryInterface(IID_IDirectSound3DListener, &out), S_OK);
  auto* listener = static_cast<IDirectSound3DListener*>(out);
  // Without DSBCAPS_CTRL3D there is no 3D interface, and the output pointer is cleared so that no
  // earlier value is left in it.
  EXPECT_EQ(plain->QueryInterface(IID_IDirectSound3DBuffer, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The listener belongs to the primary buffer; a positional secondary buffer does not offer it.
  EXPECT_EQ(positional->QueryInterface(IID_IDirectSound3DListener, &out), E_NOINTERFACE);
  EXPECT_EQ(log_.count("Audio: unsupported buffer interface"), 2u);
  // The buffer was created without DSBCAPS_CTRLPAN.
  EXPECT_EQ(positional->SetPan(100), DSERR_CONTROLUNAVAIL);

  ULONG support = 0;
  EXPECT_EQ(properties->QuerySupport(kEaxBufferSet, 0x80000001, &support), S_OK);
  EXPECT_EQ(support, 3u);
  EXPECT_EQ(buffer_3d->SetPosition(1, 2, 3, DS3D_DEFERRED), S_OK);
  // An immediate change to another property must not carry the deferred position along with it, so
  // the position still reads 0 below.
  EXPECT_EQ(buffer_3d->SetVelocity(4, 5, 6, DS3D_IMMEDIATE), S_OK);
  D3DVECTOR position{};
  EXPECT_EQ(buffer_3d->GetPosition(&position), S_OK);
  EXPECT_EQ(position.x, 0.0f);
  // Committing through the listener applies what the buffer had deferred.
  EXPECT_EQ(listener->CommitDeferredSettings(), S_OK);
  EXPECT_EQ(buffer_3d->GetPosition(&position), S_OK);
  EXPECT_EQ(position.z, 3.0f);
  // The inside cone may not be wider than the outside one.
  EXPECT_EQ(buffer_3d->SetConeAngles(200, 100, DS3D_IMMEDIATE), E_INVALIDARG);
  // Front (0, 1, 0) and top (0, 2, 0) point the same way and define no orientation. The check runs
  // at the call even though the setting is deferred.
  EXPECT_EQ(listener->SetOrientation(0, 1, 0, 0, 2, 0, DS3D_DEFERRED), E_INVALIDARG);
  EXPECT_EQ(listener->SetRolloffFactor(2, DS3D_IMMEDIATE), S_OK);
  D3DVALUE rolloff = 0;
  EXPECT_EQ(listener->GetRolloffFactor(&rolloff), S_OK);
  EXPECT_EQ(rolloff, 2.0f);
  listener->Release();
  properties->Release();
  buffer_3d->Release();

  DWORD play = 0;
  // The primary buffer has no play cursor to report, yet it can be played and then shows the usual
  // status.
  EXPECT_EQ(primary->GetCurrentPosition(&play, nullptr), DSERR_INVALIDCALL);
  EXPECT_EQ(primary->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  DWORD status = 0;
  EXPECT_EQ(primary->GetStatus(&status), S_OK);
  EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
}

TEST_F(DeviceTest, OneShotPlaysToItsEnd) {
  auto buffer = tone(DSBCAPS_GLOBALFOCUS, 22050 * 2 / 5);  // 200 ms
  ASSERT_EQ(buffer->Play(0, 0, 0), S_OK);
  DWORD status = 0;
  DWORD play = 0;
  // Waiting for the cursor to move first makes sure that the playing status is checked on a sound
  // that has really started.
  EXPECT_TRUE(wait_for_graph([&] {
    buffer->GetCurrentPosition(&play, nullptr);
    return play != 0;
  }));
  EXPECT_EQ(buffer->GetStatus(&status), S_OK);
  EXPECT_NE(status & DSBSTATUS_PLAYING, 0u);
  EXPECT_TRUE(wait_for_graph([&] { return buffer->GetStatus(&status) == S_OK && status == 0; }));
  // A sound that has run out leaves its cursor at the start, ready for the next Play.
  EXPECT_EQ(buffer->GetCurrentPosition(&play, nullptr), S_OK);
  EXPECT_EQ(play, 0u);
}

TEST_F(DeviceTest, AOneShotPlayedOutBeforeTheStreamingPassNoticedStartsAgain) {
  auto sound = tone(DSBCAPS_GLOBALFOCUS, 22050 * 2 / 50);  // 20 ms: Play submits all of it
  Buffer& buffer = buffer_for_testing(sound.get());
  // Held, the engine keeps the streaming pass away while the voice plays on.
  std::unique_lock hold(buffer.engine->lock);
  ASSERT_EQ(sound->Play(0, 0, 0), S_OK);
  // The premise of the test: the final submission is already queued, so the voice can run dry
  // without help from the streaming pass.
  ASSERT_TRUE(buffer.end_submitted);
  ASSERT_TRUE(wait_for_graph([&] {
    XAUDIO2_VOICE_STATE state{};
    // The flag skips the sample counter, which isn't needed for the queue length.
    buffer.voice->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    return state.BuffersQueued == 0;
  }));
  // A count above zero here gives the later count of 0 its meaning: it can't come from the old
  // voice.
  ASSERT_GT(samples_played_for_testing(sound.get()), 0u);
  // With the graph stopped, what the second Play queues stays queued.
  buffer.engine->audio->StopEngine();
  // The buffer has not yet been marked as stopped, so Play must notice for itself that the earlier
  // sound is over.
  EXPECT_EQ(sound->Play(0, 0, 0), S_OK);
  DWORD status = 0;
  EXPECT_EQ(sound->GetStatus(&status), S_OK);
  EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING));
  // A new voice, from the start.
  EXPECT_EQ(samples_played_for_testing(sound.get()), 0u);
  // The graph has to run again before the wait below, or the second sound would never finish.
  // Releasing the lock then lets the streaming pass notice its end.
  ASSERT_EQ(buffer.engine->audio->StartEngine(), S_OK);
  hold.unlock();
  EXPECT_TRUE(wait_for_graph([&] { return sound->GetStatus(&status) == S_OK && status == 0; }));
}

TEST_F(DeviceTest, LoopingBufferWraps) {
  auto buffer = tone(DSBCAPS_GLOBALFOCUS, 22050 * 2 / 10);  // 100 ms
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  DWORD highest = 0;
  bool wrapped = false;
  EXPECT_TRUE(wait_for_graph([&] {
    DWORD play = 0;
    buffer->GetCurrentPosition(&play, nullptr);
    // A wrap is a cursor that falls behind the highest one seen. It counts only after 2000 of the
    // 4410 bytes, so the start of playback can't pass for one.
    wrapped = wrapped || (highest > 2000 && play < highest);
    highest = std::max(highest, play);
    return wrapped;
  }));
  DWORD status = 0;
  EXPECT_EQ(buffer->GetStatus(&status), S_OK);
  EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
  EXPECT_EQ(buffer->Stop(), S_OK);
  DWORD stopped = 0;
  EXPECT_EQ(buffer->GetCurrentPosition(&stopped, nullptr), S_OK);
  DWORD later = 0;
  EXPECT_EQ(buffer->GetCurrentPosition(&later, nullptr), S_OK);
  // The cursor stands still once the buffer is stopped.
  EXPECT_EQ(stopped, later);
}

TEST_F(DeviceTest, LoopsSmallerThanOneSubmissionKeepPlaying) {
  // One submission (10 ms of source) wraps these loops many times over; at
  // the highest frequency one submission is a whole chunk. A loop whose
  // streaming stalled would stop once its few queued submissions ran out, so
  // the voice must play well past them.
  constexpr uint32_t kRate = 22050;
  constexpr uint64_t kQueuedAtMost = 4;
  // With 2-byte samples these loops hold 4, 32 and 100 frames, so the smallest is repeated about
  // 55 times within a submission of 221 frames.
  for (const DWORD bytes : {8u, 64u, 200u}) {
    for (const DWORD frequency : {kRate, 200000u}) {
      auto buffer = tone(DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLFREQUENCY, bytes, kRate);
      ASSERT_EQ(buffer->SetFrequency(frequency), S_OK);
      ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), S_OK) << bytes << " " << frequency;
      // 10 ms of source, rounded up: 221 frames at 22050 Hz and 2000 at 200000 Hz. The voice must
      // then pass 1105 or 10000 samples, one submission more than could have been queued at once.
      const uint64_t submission_frames = (uint64_t{frequency} + 99) / 100;
      EXPECT_TRUE(wait_for_graph([&] {
        return samples_played_for_testing(buffer.get()) > (kQueuedAtMost + 1) * submission_frames;
      })) << bytes << " " << frequency << ": " << samples_played_for_testing(buffer.get());
      DWORD status = 0;
      EXPECT_EQ(buffer->GetStatus(&status), S_OK);
      EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING)) << bytes << " " << frequency;
      EXPECT_EQ(buffer->Stop(), S_OK);
    }
  }
  EXPECT_EQ(log_.count("Audio: streaming submission failed"), 0u) << log_.text();
}

TEST_F(DeviceTest, AVoiceThatRanDryIsCountedAndPlaysOn) {
  auto buffer = tone(DSBCAPS_GLOBALFOCUS, 4410);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  // The voice has to be running steadily before it is starved; the count taken next is the
  // baseline for the underruns.
  EXPECT_TRUE(wait_for_graph([&] { return samples_played_for_testing(buffer.get()) > 2000; }));
  const uint64_t before = underruns_for_testing(buffer.get());
  // Ten times what the voice has queued.
  hold_streaming_for_testing(buffer.get(), 300);
  EXPECT_TRUE(wait_for_graph([&] { return underruns_for_testing(buffer.get()) > before; }));
  const uint64_t played = samples_played_for_testing(buffer.get());
  // Playback goes on without another call to Play: the streaming refills the voice by itself.
  EXPECT_TRUE(wait_for_graph([&] { return samples_played_for_testing(buffer.get()) > played + 2000; }));
  DWORD status = 0;
  EXPECT_EQ(buffer->GetStatus(&status), S_OK);
  EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
}

TEST_F(DeviceTest, PlayAnswersARefusedFirstSubmission) {
  auto buffer = tone(DSBCAPS_GLOBALFOCUS, 4096);
  refuse_submissions_for_testing(XAUDIO2_E_INVALID_CALL);
  // Play passes on the error of its first submission instead of reporting success for a silent
  // buffer.
  EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), XAUDIO2_E_INVALID_CALL);
  // The refusal stays in force until it is reset with S_OK, and later submissions would fail
  // without this.
  refuse_submissions_for_testing(S_OK);
  // Starts at 1, so that the 0 expected below must have been written by GetStatus.
  DWORD status = 1;
  EXPECT_EQ(buffer->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(log_.count("Audio: streaming submission failed hr=0x88960001"), 1u) << log_.text();
  // The buffer is not left broken: the next Play plays.
  EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  EXPECT_EQ(buffer->GetStatus(&status), S_OK);
  EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
}

TEST_F(DeviceTest, ARefusedPlainPcmDescriptionIsReadOnlyToItsSixteenBytes) {
  // A PCMWAVEFORMAT ends before cbSize: place one against an inaccessible page.
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const DWORD page = system.dwPageSize;
  // Two adjoining pages, the second of which is made inaccessible: a read past the first faults at
  // once.
  auto* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old));
  WAVEFORMATEXTENSIBLE four = pcm_format(4, 22050);  // plain PCM with four channels is refused
  // The 16 bytes end exactly at the page boundary. cbSize would begin at offset 16, on the
  // inaccessible page.
  std::memcpy(pages + page - 16, &four.Format, 16);
  DSBUFFERDESC description{};
  description.dwSize = sizeof(description);
  description.dwBufferBytes = 4096;
  description.lpwfxFormat = reinterpret_cast<WAVEFORMATEX*>(pages + page - 16);
  // A pointer that isn't null to begin with shows that a failed creation clears it.
  IDirectSoundBuffer* buffer = reinterpret_cast<IDirectSoundBuffer*>(&description);
  EXPECT_EQ(device_->CreateSoundBuffer(&description, &buffer, nullptr), DSERR_BADFORMAT);
  EXPECT_EQ(buffer, nullptr);
  // The log reports cb=0 because plain PCM has no extension size to read.
  EXPECT_EQ(log_.count("Audio: buffer format rejected tag=1 channels=4 rate=22050 bits=16 cb=0"), 1u) << log_.text();
  // MEM_RELEASE requires a size of 0 and frees both pages.
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(DeviceTest, StopResumesAndRepositioningKeepsPlaying) {
  auto buffer = tone(DSBCAPS_GLOBALFOCUS, 22050 * 2);  // 1 s
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  DWORD play = 0;
  // 4000 bytes are about 90 ms of sound, enough to tell a kept cursor from one that was reset.
  EXPECT_TRUE(wait_for_graph([&] { return buffer->GetCurrentPosition(&play, nullptr) == S_OK && play >= 4000; }));
  ASSERT_EQ(buffer->Stop(), S_OK);
  DWORD stopped = 0;
  // Starts at an odd value that no cursor on a 2-byte block can have.
  DWORD write = 1;
  ASSERT_EQ(buffer->GetCurrentPosition(&stopped, &write), S_OK);
  EXPECT_GE(stopped, 4000u);
  // While stopped, the write cursor coincides with the play cursor.
  EXPECT_EQ(write, stopped);
  // Play resumes where Stop left the cursor.
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  EXPECT_TRUE(wait_for_graph([&] { return buffer->GetCurrentPosition(&play, nullptr) == S_OK && play > stopped; }));
  // Moving the cursor while playing restarts there and keeps playing.
  ASSERT_EQ(buffer->SetCurrentPosition(30000), S_OK);
  DWORD status = 0;
  ASSERT_EQ(buffer->GetStatus(&status), S_OK);
  EXPECT_EQ(status, static_cast<DWORD>(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
  ASSERT_EQ(buffer->GetCurrentPosition(&play, nullptr), S_OK);
  // The loop is 44100 bytes long, so the cursor has some 320 ms before it would wrap and read
  // lower than 30000.
  EXPECT_GE(play, 30000u);
  ASSERT_EQ(buffer->Stop(), S_OK);
  ASSERT_EQ(buffer->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 0u);
}

TEST_F(DeviceTest, BufferControlRanges) {
  const WAVEFORMATEXTENSIBLE mono = pcm_format(1, 22050);
  auto buffer = create(DSBCAPS_CTRLVOLUME | DSBCAPS_LOCHARDWARE, &mono, 4096);
  DSBCAPS caps{};
  caps.dwSize = sizeof(caps);
  ASSERT_EQ(buffer->GetCaps(&caps), S_OK);
  // The request for hardware is not refused, but the buffer reports that it lives in software.
  EXPECT_EQ(caps.dwFlags, static_cast<DWORD>(DSBCAPS_CTRLVOLUME | DSBCAPS_LOCSOFTWARE));
  EXPECT_EQ(caps.dwBufferBytes, 4096u);
  // Volume is an attenuation in hundredths of a decibel, from -10000 to 0; nothing can be
  // amplified.
  EXPECT_EQ(buffer->SetVolume(-10001), E_INVALIDARG);
  EXPECT_EQ(buffer->SetVolume(1), E_INVALIDARG);
  EXPECT_EQ(buffer->SetVolume(-600), S_OK);
  LONG volume = 0;
  EXPECT_EQ(buffer->GetVolume(&volume), S_OK);
  EXPECT_EQ(volume, -600);
  // The range is checked before the missing pan control, hence a different error than SetPan(100)
  // gives in BufferInterfaces.
  EXPECT_EQ(buffer->SetPan(10001), E_INVALIDARG);
  // The limits are 100 and 200000 Hz; these two values lie just outside them.
  EXPECT_EQ(buffer->SetFrequency(99), E_INVALIDARG);
  EXPECT_EQ(buffer->SetFrequency(200001), E_INVALIDARG);
  EXPECT_EQ(buffer->SetFrequency(44100), S_OK);
  // Zero does not mean stopped: it restores the rate of the buffer's own format, 22050.
  EXPECT_EQ(buffer->SetFrequency(0), S_OK);
  DWORD frequency = 0;
  EXPECT_EQ(buffer->GetFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 22050u);
  // The first argument is reserved and must be 0; unknown flags are refused as well.
  EXPECT_EQ(buffer->Play(1, 0, 0), E_INVALIDARG);
  EXPECT_EQ(buffer->Play(0, 0, 0x40), E_INVALIDARG);
  // A secondary buffer's format is fixed when it is created; SetFormat is meant for the primary
  // one.
  EXPECT_EQ(buffer->SetFormat(&mono.Format), DSERR_INVALIDCALL);
  EXPECT_EQ(buffer->Initialize(nullptr, nullptr), DSERR_ALREADYINITIALIZED);

  auto primary = create(DSBCAPS_PRIMARYBUFFER, nullptr, 0);
  // The primary buffer turns down this mono format but takes stereo, and then reports the new rate
  // as its frequency.
  EXPECT_EQ(primary->SetFormat(&mono.Format), DSERR_BADFORMAT);
  const WAVEFORMATEXTENSIBLE stereo = pcm_format(2, 44100);
  EXPECT_EQ(primary->SetFormat(&stereo.Format), S_OK);
  EXPECT_EQ(primary->GetFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 44100u);
  EXPECT_EQ(primary->SetVolume(-10000), S_OK);
  void* data = nullptr;
  DWORD size = 0;
  // The primary buffer gives no access to its bytes.
  EXPECT_EQ(primary->Lock(0, 4, &data, &size, nullptr, nullptr, 0), DSERR_INVALIDCALL);
}

}  // namespace
}  // namespace vorla::audio
