/*
 * Saves a diagnostic record of the reverb on request: two wave files, taken from the input and wet
 * taps, and a JSON-lines index with recent listener events and the state of each buffer. A rise in
 * the request counter makes the engine side copy its metadata into a job, and a writer thread then
 * reads the taps and does the file work, so playback does not wait for the disk. The busy flag
 * allows one writer at a time; it is set before the thread starts and cleared as the thread's last
 * act.
 */
#include "runtime/audio/audio_capture.h"

#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <stdexcept>

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/audio_engine.h"
#include "runtime/audio/audio_shared_state.h"
#include "runtime/audio/float_wave.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"

namespace vorla::audio {
namespace {

constexpr uint64_t kCaptureFrames = 384000;  // 8 s at 48 kHz
constexpr size_t kMaxPathCharacters = 260;

// Holds copies made at request time, so the writer needs no engine state. Through the capture
// pointer it reaches only the taps and the busy flag.
struct AudioCaptureJob {
  AudioCapture* capture;
  std::vector<AudioSourceSnapshot> sources;
  std::array<AudioCaptureEvent, kCaptureEventSlots> events;
  // Total events recorded, not the number held; it may exceed the size of the array.
  uint32_t event_count;
  uint64_t tick;
  uint32_t number;
  uint64_t underruns;
  uint64_t failures;
};

// Closes the index when an exception leaves the writer early; the normal path releases the file
// and closes it by hand.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Writes one JSON object per line: the capture, then its events, then its sources. Floats use nine
// significant digits, enough to read back the same 32-bit value.
void write_index(std::FILE* index, const AudioCaptureJob& job, bool coherent, uint64_t input_first,
                 uint64_t input_last, uint64_t wet_first, uint64_t wet_last) {
  // Events that the ring has already lost. With 4 slots and 6 events this is 2, and the loop below
  // visits n = 2, 3, 4, 5 in slots 2, 3, 0, 1, which is oldest first.
  const uint32_t overwritten = job.event_count > kCaptureEventSlots ? job.event_count - kCaptureEventSlots : 0;
  std::fprintf(index,
               "{\"kind\":\"capture\",\"tick_ms\":%llu,\"input_frames\":[%llu,%llu],\"wet_frames\":[%llu,%llu],"
               "\"sample_rate\":48000,\"coherent\":%s,\"underruns\":%llu,\"failures\":%llu,"
               "\"events_overwritten\":%u,\"coverage\":\"game reverb input and wet output before N return gate; "
               "no dry mix; sources sampled at request\"}\n",
               static_cast<unsigned long long>(job.tick), static_cast<unsigned long long>(input_first),
               static_cast<unsigned long long>(input_last), static_cast<unsigned long long>(wet_first),
               static_cast<unsigned long long>(wet_last), coherent ? "true" : "false",
               static_cast<unsigned long long>(job.underruns), static_cast<unsigned long long>(job.failures),
               overwritten);
  for (uint32_t n = overwritten; n < job.event_count; ++n) {
    const AudioCaptureEvent& e = job.events[n % kCaptureEventSlots];
    const EaxListenerProperties& p = e.properties;
    std::fprintf(index,
                 "{\"kind\":\"event\",\"tick_ms\":%llu,\"type\":%u,\"room\":%d,\"hf\":%d,\"decay\":%.9g,"
                 "\"decay_hf\":%.9g,\"early\":%d,\"early_delay\":%.9g,\"late\":%d,\"late_delay\":%.9g,"
                 "\"size\":%.9g,\"diffusion\":%.9g,\"flags\":%u}\n",
                 static_cast<unsigned long long>(e.tick), e.type, p.room, p.room_hf, p.decay_time, p.decay_hf_ratio,
                 p.reflections, p.reflections_delay, p.reverb, p.reverb_delay, p.environment_size,
                 p.environment_diffusion, p.flags);
  }
  for (const AudioSourceSnapshot& s : job.sources) {
    const EaxBufferProperties& x = s.eax_properties;
    std::fprintf(index,
                 "{\"kind\":\"source\",\"id\":%llu,\"playing\":%u,\"looping\":%u,\"suspended\":%u,\"eax\":%u,"
                 "\"volume\":%ld,\"frequency\":%lu,\"cursor\":%lu,\"submit\":%lu,\"flags\":%lu,\"direct\":%d,"
                 "\"direct_hf\":%d,\"room\":%d,\"room_hf\":%d,\"occlusion\":%d,\"occlusion_lf\":%.9g,"
                 "\"obstruction\":%d,\"eax_flags\":%u}\n",
                 static_cast<unsigned long long>(s.id), s.playing, s.looping, s.suspended, s.eax,
                 static_cast<long>(s.volume), static_cast<unsigned long>(s.frequency),
                 static_cast<unsigned long>(s.cursor), static_cast<unsigned long>(s.submit),
                 static_cast<unsigned long>(s.flags), x.direct, x.direct_hf, x.room, x.room_hf, x.occlusion,
                 x.occlusion_lf_ratio, x.obstruction, x.flags);
  }
}

// Body of the writer thread, which owns the job. An exception escaping a thread function would end
// the process, so failures are caught here and logged.
void write_audio_capture(std::unique_ptr<AudioCaptureJob> job) {
  AudioCapture& capture = *job->capture;
  try {
    std::vector<float> input;
    std::vector<float> wet;
    uint64_t input_first = 0, input_last = 0, wet_first = 0, wet_last = 0;
    // The taps are read one after the other, so their frame ranges need not match; the index
    // records both.
    bool coherent = capture.input_tap->snapshot(input, input_first, input_last, kCaptureFrames);
    if (coherent) coherent = capture.wet_tap->snapshot(wet, wet_first, wet_last, kCaptureFrames);

    wchar_t base[kMaxPathCharacters + 1];
    const std::wstring folder = diagnostics_output_directory();
    // Nothing is put between folder and name, so a separator has to come from the folder string.
    // Process id, tick and capture number keep the names of different captures apart.
    const int length = std::swprintf(base, kMaxPathCharacters + 1, L"%lsVORLA-Audio-%lu-%llu-%u", folder.c_str(),
                                     static_cast<unsigned long>(GetCurrentProcessId()),
                                     static_cast<unsigned long long>(job->tick), job->number);
    // swprintf returns a negative number when the text does not fit.
    if (length < 0 || static_cast<size_t>(length) > kMaxPathCharacters)
      throw std::runtime_error("capture path too long");
    const std::wstring base_path(base);

    bool saved = false;
    // Without coherent snapshots no wave file is written, but the index still is, with coherent
    // set to false, and the capture is logged as incomplete.
    if (coherent) {
      const bool input_saved = write_float_wave_file(base_path + L"-input.wav", 2, input);
      const bool wet_saved = write_float_wave_file(base_path + L"-wet.wav", 2, wet);
      saved = input_saved && wet_saved;
    }
    std::unique_ptr<std::FILE, FileClose> index(_wfopen((base_path + L".jsonl").c_str(), L"wb"));
    if (!index) throw std::runtime_error("index cannot be opened");
    write_index(index.get(), *job, coherent, input_first, input_last, wet_first, wet_last);
    const bool index_ok = std::ferror(index.get()) == 0;
    // Closed by hand because buffered data may reach the disk only now, and the deleter would drop
    // the error.
    const bool closed = std::fclose(index.release()) == 0;
    saved = saved && index_ok && closed;
    log_message(saved ? LogLevel::Info : LogLevel::Error,
                "Audio: diagnostic capture %s path=%ls input_frames=%llu wet_frames=%llu",
                saved ? "saved" : "incomplete", base_path.c_str(),
                static_cast<unsigned long long>(input_last - input_first),
                static_cast<unsigned long long>(wet_last - wet_first));
  } catch (const std::exception&) {
    log_message(LogLevel::Error, "Audio: diagnostic capture failed; playback continues");
  }
  // Runs after success and failure alike. Once it is false a new request may join this thread, so
  // nothing may use the capture after it.
  capture.busy.store(false);
}

}  // namespace

AudioCapture::AudioCapture() : input_tap(new AudioTraceTap()), wet_tap(new AudioTraceTap()) {}

// The writer uses the taps, so it must finish before they go; destroying a joinable std::thread
// would also end the process. This can wait for file writes.
AudioCapture::~AudioCapture() {
  if (writer.joinable()) writer.join();
}

std::unique_ptr<AudioCapture> create_audio_capture() {
  try {
    return std::make_unique<AudioCapture>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Overwrites the oldest entry once the ring is full. There is no lock here, so calls must not
// overlap each other or the copy made by request_audio_capture.
void record_audio_event(AudioCapture& capture, uint32_t type, const EaxListenerProperties& properties) {
  AudioCaptureEvent& e = capture.events[capture.event_count % kCaptureEventSlots];
  e.tick = GetTickCount64();
  e.type = type;
  e.properties = properties;
  ++capture.event_count;
}

// True means that a writer was started, not that files were saved.
bool request_audio_capture(AudioCapture& capture, std::vector<AudioSourceSnapshot> sources, uint64_t underruns,
                           uint64_t failures) {
  if (capture.busy.load() || capture.captures_started >= kMaxCaptures) return false;
  // A finished thread stays joinable, and assigning over it would end the process. As busy is
  // already false, the join waits only for the thread's exit.
  if (capture.writer.joinable()) capture.writer.join();
  try {
    auto job = std::make_unique<AudioCaptureJob>();
    job->capture = &capture;
    job->sources = std::move(sources);
    job->events = capture.events;
    job->event_count = capture.event_count;
    job->tick = GetTickCount64();
    job->number = ++capture.captures_started;
    job->underruns = underruns;
    job->failures = failures;
    // Set before the thread exists; set afterwards, it could overwrite the false of a quick writer
    // and block later captures.
    capture.busy.store(true);
    capture.writer = std::thread(write_audio_capture, std::move(job));
    return true;
  } catch (const std::exception&) {
    // No writer is running to clear the flag.
    capture.busy.store(false);
    return false;
  }
}

// Call with the engine's lock held, as it walks the buffer list and reads guarded fields. The
// engine must have a capture object.
void check_audio_capture_request(Engine& engine) {
  AudioCapture& capture = *engine.capture;
  const uint32_t requests = audio_capture_requests.load();
  if (requests == capture.last_seen_requests) return;
  // Marked as seen before any work, so a failed or skipped request is not retried. Requests
  // between two looks merge: a counter going from 3 to 5 gives one capture.
  capture.last_seen_requests = requests;
  std::vector<AudioSourceSnapshot> sources;
  try {
    sources.reserve(engine.buffers.size());
    for (const Buffer* b : engine.buffers) {
      // The id is the low 32 bits of the buffer's address, enough to tell sources apart in an
      // index. The third value is play_base, where the voice started, not a live play cursor.
      sources.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b)), b->frequency, b->play_base,
                         b->write_position, b->flags, b->volume, b->playing, b->looping, b->suspended,
                         b->eax_active, b->eax});
    }
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Audio: capture metadata allocation failed; playback continues");
    return;
  }
  if (!request_audio_capture(capture, std::move(sources), engine.underruns.load(), engine.failures.load()))
    log_message(LogLevel::Info, "Audio: capture skipped; writer busy or session limit reached");
}

// Samples are interleaved and counted singly: 384000 stereo frames are 768000 samples, or 3072000
// bytes after the header. An empty vector gives a header alone.
bool write_float_wave_file(const std::wstring& path, uint16_t channels, const std::vector<float>& samples) {
  std::FILE* file = _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return false;
  const auto header = float_wave_header(channels, static_cast<uint32_t>(samples.size()));
  bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
  if (ok && !samples.empty()) ok = std::fwrite(samples.data(), sizeof(float), samples.size(), file) == samples.size();
  ok = ok && std::ferror(file) == 0;
  // fclose comes first so that the file is closed even when a write has failed.
  return std::fclose(file) == 0 && ok;
}

}  // namespace vorla::audio
