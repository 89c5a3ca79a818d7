#include "managers/audio/audio_recording_manager.h"

#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "audio_toolkit/vad/create_vad.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "pello-recorder/src/backend/host_backend.h"
#include "settings/settings_store.h"

namespace vumo::audio {

namespace {

using Clock = std::chrono::steady_clock;
using recorder::RecorderError;
using recorder::RecorderErrorKind;

constexpr std::string_view kActionsLogTarget = "vumo_app_lib::actions";
constexpr std::size_t kPaddedLength = 20000;  // 1.25 s at 16 kHz

// "30s", "1.5s", "250ms", "12.5µs".
std::string compact(Clock::duration d) {
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
  return fmt::format("{}µs", ns / 1e3);
}

std::string_view backend_name(settings::VadBackend backend) {
  return backend == settings::VadBackend::Silero ? "Silero" : "Earshot";
}

std::string option_text(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

AudioError capture_error(const RecorderError& error) { return {error.message(), std::nullopt, error.kind()}; }

// The detector back out of a sink that never recorded or stopped.
LentDetector reclaim(recorder::SinkPtr sink) {
  if (!sink) return {};
  auto* audio = static_cast<AudioSink*>(sink.get());
  return std::move(*audio).finish().detector;
}

}  // namespace

std::pair<std::size_t, std::size_t> hangover_frames(std::size_t frame_size) {
  const std::size_t f = std::max<std::size_t>(frame_size, 1) * 1000;
  const std::size_t pre = (7'200'000 + f - 1) / f;
  const std::size_t tail = (26'400'000 + f - 1) / f;
  return {std::max<std::size_t>(pre, 1), std::max<std::size_t>(tail, 1)};
}

AudioManagerEnvironment default_audio_environment() {
  AudioManagerEnvironment env;
  env.get_settings = [] { return settings::get_settings(); };
  env.update_settings = [](const std::function<void(settings::AppSettings&)>& change)
      -> std::expected<void, std::string> {
    auto updated = settings::update_settings(change);
    if (!updated) return std::unexpected(updated.error());
    return {};
  };
  env.list_input_devices = [] { return recorder::list_input_devices(); };
  env.open_recorder = [](recorder::RecorderConfig config) { return recorder::Recorder::open(std::move(config)); };
  env.create_vad = [](settings::VadBackend backend)
      -> std::expected<std::unique_ptr<vad::VoiceActivityDetector>, std::string> {
    auto created = vad::create_smoothed_vad(backend);
    if (!created) return std::unexpected(created.error());
    return std::unique_ptr<vad::VoiceActivityDetector>(std::move(*created));
  };
  env.output_volume = platform::pulse_output_volume();
  return env;
}

notices::CaptureFailure capture_failure_of(const AudioError& error) {
  using notices::CaptureFailure;
  if (!error.recorder_kind) return CaptureFailure::None;
  // Every kind is named, so that a kind added later must be placed here.
  switch (*error.recorder_kind) {
    case RecorderErrorKind::AlreadyRecording:
    case RecorderErrorKind::NotRecording: return CaptureFailure::None;
    case RecorderErrorKind::DeviceUnavailable:
    case RecorderErrorKind::DeviceLost: return CaptureFailure::DeviceUnavailable;
    case RecorderErrorKind::PermissionDenied: return CaptureFailure::PermissionDenied;
    case RecorderErrorKind::DeviceBusy:
    case RecorderErrorKind::UnsupportedFormat:
    case RecorderErrorKind::InvalidChannel:
    case RecorderErrorKind::OpenTimedOut:
    case RecorderErrorKind::NoAudio:
    case RecorderErrorKind::StreamInvalidated:
    case RecorderErrorKind::Stalled:
    case RecorderErrorKind::SinkStalled:
    case RecorderErrorKind::Backend:
    case RecorderErrorKind::Processing:
    case RecorderErrorKind::StopFromSink:
    case RecorderErrorKind::CloseTimedOut: break;
  }
  return CaptureFailure::Other;
}

AudioRecordingManager::AudioRecordingManager(AudioManagerEnvironment environment, LevelCallback level_callback,
                                             TranscriptionCallback transcription_callback)
    : env_(std::move(environment)),
      level_callback_(std::move(level_callback)),
      transcription_callback_(std::move(transcription_callback)) {}

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(AudioManagerEnvironment environment,
                                                                     LevelCallback level_callback,
                                                                     TranscriptionCallback transcription_callback) {
  std::shared_ptr<AudioRecordingManager> manager(new AudioRecordingManager(
      std::move(environment), std::move(level_callback), std::move(transcription_callback)));
  manager->lift_mute_left_behind();
  const settings::AppSettings s = manager->env_.get_settings();
  manager->close_after_recording_ = !s.always_on_microphone;
  manager->selected_channel_ = s.selected_channel;
  manager->airpods_mode_.store(s.airpods_mode);
  if (s.always_on_microphone) {
    if (auto opened = manager->start_microphone_stream(); !opened) {
      // No microphone (or no sound server) must not end the program: the
      // user is told, and the next recording tries again.
      log::error(kAudioLogTarget, "Failed to open the microphone at start-up: {}", opened.error().text());
      if (manager->env_.raise_notice) {
        manager->env_.raise_notice({notices::capture_failure_code(capture_failure_of(opened.error())),
                                    notices::NoticeLevel::Error, notices::NoticeSource::Dictation,
                                    opened.error().text()});
      }
    }
  }
  return manager;
}

AudioRecordingManager::~AudioRecordingManager() { shutdown(); }

void AudioRecordingManager::shutdown() {
  // The mute first: closing the stream may take seconds, and at exit the
  // process may not get that far.
  {
    std::lock_guard lock(mute_state_mutex_);
    exiting_ = true;
    lift_mute();
  }
  stop_microphone_stream();
}

bool AudioRecordingManager::is_stream_open() {
  std::lock_guard lock(stream_open_mutex_);
  return stream_open_;
}

RecordingStatus AudioRecordingManager::recording_status() {
  std::lock_guard lock(recording_status_mutex_);
  return recording_status_;
}

// ---- stream ---------------------------------------------------------------

std::expected<void, AudioError> AudioRecordingManager::start_microphone_stream() {
  std::lock_guard lock(stream_open_mutex_);
  auto started = start_stream_locked(std::nullopt);
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::expected<AudioRecordingManager::ResolvedDevice, AudioError> AudioRecordingManager::start_stream_locked(
    const std::optional<std::optional<std::string>>& microphone) {
  if (stream_open_) {
    {
      std::lock_guard lock(recorder_mutex_);
      if (recorder_ && !recorder_->has_failed()) {
        log::trace(kAudioLogTarget, "Microphone stream already active");
        return ResolvedDevice{};
      }
    }
    log::warn(kAudioLogTarget, "Microphone stream failed; reopening");
    {
      std::lock_guard lock(mute_state_mutex_);
      lift_mute();
    }
    std::unique_ptr<recorder::Recorder> old;
    {
      std::lock_guard lock(recorder_mutex_);
      old = std::move(recorder_);
    }
    if (old) close_recorder(std::move(old));
    stream_open_ = false;
    forget_resolved_device();
  }

  const auto t0 = Clock::now();
  {
    std::lock_guard lock(mute_state_mutex_);
    lift_mute();
  }
  const settings::AppSettings s = env_.get_settings();
  const std::optional<std::string> selected = microphone ? *microphone : s.selected_microphone;
  if (s.clamshell_microphone) {
    // No lid sensor is read on this platform: the lid counts as open.
    log::debug(kAudioLogTarget, "device resolve: clamshell_check={} (clamshell={})", compact(Clock::duration{}),
               false);
  }
  ResolvedDevice resolved = resolve_input_device(selected);
  const auto t_resolve = Clock::now();

  if (auto ensured = ensure_vad(); !ensured) return std::unexpected(std::move(ensured.error()));
  std::size_t frame_size = 0;
  {
    std::lock_guard lock(vad_slot_mutex_);
    if (auto* loaded = std::get_if<Loaded>(&vad_slot_)) {
      frame_size = loaded->detector.detector->frame_size();
    } else if (auto* lent = std::get_if<Lent>(&vad_slot_)) {
      frame_size = lent->frame_size;
    }
  }
  const auto t_vad = Clock::now();

  std::optional<std::uint16_t> channel;
  {
    std::lock_guard lock(selected_channel_mutex_);
    channel = selected_channel_;
  }
  const bool airpods = airpods_mode_.load();
  const std::uint64_t serial = stream_serial_.load() + 1;
  auto opened = open_recorder(resolved.device_id, channel, airpods, frame_size, serial);
  if (!opened && resolved.from_cache) {
    log::warn(kAudioLogTarget, "Recorder open failed ({}); re-resolving device and retrying once",
              opened.error().message());
    forget_resolved_device();
    resolved = resolve_input_device(selected);
    opened = open_recorder(resolved.device_id, channel, airpods, frame_size, serial);
  }
  if (!opened) return std::unexpected(capture_error(opened.error()));
  const auto t_open = Clock::now();
  log::debug(kAudioLogTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}",
             compact(t_resolve - t0), compact(t_vad - t_resolve), compact(t_open - t_vad));
  std::unique_ptr<recorder::Recorder> replaced;
  {
    std::lock_guard lock(recorder_mutex_);
    replaced = std::exchange(recorder_, std::move(*opened));
    stream_serial_.store(serial);
  }
  replaced.reset();
  stream_open_ = true;

  // A chosen microphone that is no longer there: the default opened, and the
  // choice goes back to the default unless it changed meanwhile.
  if (resolved.missing_name && !microphone && env_.update_settings) {
    bool cleared = false;
    auto updated = env_.update_settings([&](settings::AppSettings& current) {
      cleared = current.selected_microphone == resolved.missing_name;
      if (cleared) current.selected_microphone.reset();
    });
    if (!updated) {
      log::error(kAudioLogTarget, "Failed to clear the missing microphone from the settings: {}", updated.error());
    } else if (cleared && env_.emit_to_all_windows) {
      env_.emit_to_all_windows("settings-changed", R"({"setting":"selected_microphone","value":"Default"})");
    }
  }
  log::info(kAudioLogTarget, "Microphone stream initialized in {}", compact(Clock::now() - t0));
  return resolved;
}

void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard lock(stream_open_mutex_);
  stop_stream_locked();
}

void AudioRecordingManager::stop_stream_locked() {
  if (!stream_open_) return;
  {
    std::lock_guard lock(mute_state_mutex_);
    lift_mute();
  }
  std::unique_ptr<recorder::Recorder> old;
  {
    std::lock_guard lock(recorder_mutex_);
    old = std::move(recorder_);
  }
  if (old) close_recorder(std::move(old));
  stream_open_ = false;
  log::debug(kAudioLogTarget, "Microphone stream stopped");
}

void AudioRecordingManager::close_recorder(std::unique_ptr<recorder::Recorder> recorder) {
  std::lock_guard lock(recording_active_mutex_);
  if (recording_active_) {
    stop_recording(*recorder);
    recording_active_ = false;
  }
  if (auto closed = recorder->close(); !closed) {
    log::warn(kAudioLogTarget, "Closing the microphone failed: {}", closed.error().message());
  }
}

void AudioRecordingManager::schedule_idle_close() {
  const std::uint64_t generation = stream_generation_.fetch_add(1) + 1;
  std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
  const auto delay = env_.idle_close_delay;
  try {
    spawn_named("mic-idle-close", [weak, generation, delay] {
      std::this_thread::sleep_for(delay);
      auto manager = weak.lock();
      if (!manager) return;
      std::lock_guard lock(manager->recording_status_mutex_);
      if (manager->stream_generation_.load() == generation &&
          manager->recording_status_.kind == RecordingStatus::Kind::Idle) {
        log::info(kAudioLogTarget, "Closing idle microphone stream after {}", compact(delay));
        manager->stop_microphone_stream();
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kAudioLogTarget, "Cannot start the idle microphone closer: {}", e.what());
  }
}

void AudioRecordingManager::after_recording_ends() {
  bool close_after;
  {
    std::lock_guard lock(close_after_recording_mutex_);
    close_after = close_after_recording_;
  }
  if (!close_after) return;
  if (env_.get_settings().lazy_stream_close) {
    schedule_idle_close();
  } else {
    stop_microphone_stream();
  }
}

// ---- device, recorder and detector ------------------------------------------

void AudioRecordingManager::forget_resolved_device() {
  std::lock_guard lock(device_choice_mutex_);
  device_choice_.reset();
}

AudioRecordingManager::ResolvedDevice AudioRecordingManager::resolve_input_device(
    const std::optional<std::string>& selected) {
  if (!selected) {
    log::debug(kAudioLogTarget, "device resolve: no mic configured -> system default");
    return {};
  }
  {
    std::lock_guard lock(device_choice_mutex_);
    if (device_choice_ && device_choice_->name == *selected) {
      log::debug(kAudioLogTarget, "device resolve: cache hit for '{}'", *selected);
      return {device_choice_->device_id, std::nullopt, true};
    }
  }
  const auto t = Clock::now();
  auto devices = env_.list_input_devices();
  if (!devices) {
    log::debug(kAudioLogTarget, "Failed to list devices, using default: {}", devices.error().message());
    return {};
  }
  const recorder::InputDevice* found = nullptr;
  for (const auto& device : *devices) {
    if (device.name == *selected) {
      found = &device;
      break;
    }
  }
  log::debug(kAudioLogTarget, "device resolve: enumerate={} (found={})", compact(Clock::now() - t), found != nullptr);
  if (!found) return {std::nullopt, *selected, false};
  {
    std::lock_guard lock(device_choice_mutex_);
    device_choice_ = DeviceChoice{*selected, found->id};
  }
  return {found->id, std::nullopt, false};
}

std::expected<std::unique_ptr<recorder::Recorder>, RecorderError> AudioRecordingManager::open_recorder(
    const std::optional<std::string>& device_id, std::optional<std::uint16_t> channel, bool airpods,
    std::size_t frame_size, std::uint64_t stream_serial) {
  recorder::RecorderConfig config;
  config.frames_per_chunk = frame_size;
  config.device_id = device_id;
  config.sample_rate = 16000;
  config.channels =
      channel ? recorder::ChannelSelection::channel(*channel) : recorder::ChannelSelection::average_all();
  config.airpods_mode = airpods;
  config.on_failure = [weak = weak_from_this(), stream_serial](const RecorderError& failure) {
    if (auto manager = weak.lock()) manager->on_stream_failed(stream_serial, failure);
  };
  auto opened = env_.open_recorder(config);
  if (!opened && opened.error().kind() == RecorderErrorKind::InvalidChannel) {
    log::warn(kAudioLogTarget, "{}; averaging all input channels instead", opened.error().message());
    config.channels = recorder::ChannelSelection::average_all();
    opened = env_.open_recorder(config);
  }
  return opened;
}

std::expected<LentDetector, AudioError> AudioRecordingManager::create_recording_vad(settings::VadBackend backend) {
  auto created = env_.create_vad(backend);
  if (!created) return std::unexpected(AudioError{created.error(), std::nullopt, std::nullopt});
  const std::size_t frame = (*created)->frame_size();
  auto [pre, tail] = hangover_frames(frame);
  log::info(kAudioLogTarget, "Initialized {} VAD backend ({} samples/frame)", backend_name(backend), frame);
  return LentDetector{std::move(*created), pre, tail};
}

std::expected<void, AudioError> AudioRecordingManager::ensure_vad() {
  std::lock_guard lock(vad_slot_mutex_);
  if (!std::holds_alternative<std::monostate>(vad_slot_)) return {};
  auto created = create_recording_vad(env_.get_settings().vad_backend);
  if (!created) return std::unexpected(std::move(created.error()));
  vad_slot_ = Loaded{std::move(*created)};
  return {};
}

void AudioRecordingManager::put_vad(LentDetector detector) {
  VadSlot previous;
  {
    std::lock_guard lock(vad_slot_mutex_);
    previous = std::exchange(vad_slot_, detector.detector ? VadSlot(Loaded{std::move(detector)}) : VadSlot());
  }
}

// ---- recordings -------------------------------------------------------------

bool AudioRecordingManager::wait_until_idle(std::chrono::nanoseconds limit) {
  std::unique_lock lock(recording_status_mutex_);
  return recording_idle_.wait_for(
      lock, limit, [this] { return recording_status_.kind == RecordingStatus::Kind::Idle && !winding_down_; });
}

std::expected<RecordingStart, AudioError> AudioRecordingManager::try_start_recording(const std::string& binding_id,
                                                                                     VadMode mode, bool live_feed) {
  std::lock_guard status_lock(recording_status_mutex_);
  if (recording_status_.kind != RecordingStatus::Kind::Idle) {
    return std::unexpected(AudioError{"Already recording", std::nullopt, std::nullopt});
  }
  stream_generation_.fetch_add(1);
  const bool was_open = is_stream_open();
  bool close_after;
  {
    std::lock_guard lock(close_after_recording_mutex_);
    close_after = close_after_recording_;
  }
  // A start that fails gives back the stream it opened in the
  // open-per-recording mode.
  auto fail = [&](AudioError error) -> std::expected<RecordingStart, AudioError> {
    if (close_after && !was_open) stop_microphone_stream();
    return std::unexpected(std::move(error));
  };

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto opened = start_microphone_stream(); !opened) {
      log::error(kAudioLogTarget, "Failed to open microphone stream: {}", opened.error().text());
      return fail(std::move(opened.error()));
    }
    auto [ready_tx, ready_rx] = make_channel<bool>();
    {
      std::lock_guard lock(vad_slot_mutex_);
      if (std::holds_alternative<Lent>(vad_slot_)) {
        log::warn(kAudioLogTarget, "The last recording did not return its VAD detector; reloading it");
        vad_slot_ = std::monostate{};
      }
    }
    if (auto ensured = ensure_vad(); !ensured) return fail(std::move(ensured.error()));
    LentDetector lent;
    {
      std::lock_guard lock(vad_slot_mutex_);
      auto* loaded = std::get_if<Loaded>(&vad_slot_);
      if (!loaded) return fail(AudioError{"VAD is not available", std::nullopt, std::nullopt});
      lent = std::move(loaded->detector);
      vad_slot_ = Lent{lent.detector->frame_size()};
    }
    if (mode != VadMode::Off) {
      lent.detector->set_hangover_frames(mode == VadMode::Standard ? lent.pre_frames : lent.tail_frames);
      lent.detector->reset();
    }
    auto sink = std::make_unique<AudioSink>(std::move(ready_tx), std::move(lent), mode, level_callback_,
                                            live_feed ? transcription_callback_ : TranscriptionCallback());

    std::unique_lock recorder_lock(recorder_mutex_);
    if (!recorder_) {
      recorder_lock.unlock();
      put_vad(reclaim(std::move(sink)));
      return fail(AudioError{"Recorder not available", std::nullopt, std::nullopt});
    }
    auto started = recorder_->start(std::move(sink));
    if (!started) {
      put_vad(reclaim(std::move(started.error().sink)));
      const RecorderError& error = started.error().error;
      if (error.kind() == RecorderErrorKind::AlreadyRecording || attempt == 1) {
        recorder_lock.unlock();
        return fail(AudioError{"Failed to start recorder", error.message(), error.kind()});
      }
      log::warn(kAudioLogTarget, "Microphone failed before this recording ({}); reopening", error.message());
      recorder_->mark_failed();
      continue;
    }

    const std::uint64_t serial = recording_serial_.fetch_add(1) + 1;
    {
      std::lock_guard lock(recording_active_mutex_);
      recording_active_ = true;
    }
    recording_status_ = {RecordingStatus::Kind::Recording, binding_id};
    busy_.store(true);
    log::debug(kAudioLogTarget, "Recording requested for binding {}", binding_id);
    return RecordingStart{std::move(ready_rx), serial};
  }
  return fail(AudioError{"Failed to start recorder", std::nullopt, std::nullopt});  // not reached
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording() {
  std::lock_guard lock(recorder_mutex_);
  if (!recorder_) return std::nullopt;
  return stop_recording(*recorder_);
}

std::vector<float> AudioRecordingManager::stop_recording(recorder::Recorder& recorder) {
  auto stopped = recorder.stop();
  {
    std::lock_guard lock(last_failure_mutex_);
    last_recording_failure_.reset();
    if (stopped) {
      if (const auto* error = std::get_if<RecorderError>(&stopped->outcome)) last_recording_failure_ = capture_error(*error);
    }
  }
  if (!stopped) {
    log::error(kAudioLogTarget, "Failed to stop recording: {}", stopped.error().message());
    last_recording_silent_.store(false);
    if (stopped.error().kind() != RecorderErrorKind::NotRecording) recorder.mark_failed();
    VadSlot lost;
    {
      std::lock_guard lock(vad_slot_mutex_);
      lost = std::exchange(vad_slot_, std::monostate{});
    }
    return {};
  }
  AudioSink::Finished finished = std::move(*static_cast<AudioSink*>(stopped->sink.get())).finish();
  stopped->sink.reset();
  if (const auto* error = std::get_if<RecorderError>(&stopped->outcome)) {
    recorder.mark_failed();
    log::warn(kAudioLogTarget, "Recording cut short by a microphone failure; keeping the audio before it: {}",
              error->message());
  } else if (const auto* panicked = std::get_if<recorder::SinkPanicked>(&stopped->outcome)) {
    log::error(kAudioLogTarget, "Recording cut short; audio processing panicked: {}", panicked->message);
  }
  if (stopped->dropped_frames > 0) {
    log::warn(kAudioLogTarget, "Recording completed after dropping {} microphone frames", stopped->dropped_frames);
  }
  put_vad(std::move(finished.detector));
  last_recording_silent_.store(finished.digital_silence);
  return std::move(finished.samples);
}

std::optional<std::vector<float>> AudioRecordingManager::finish_recording(const std::string& binding_id,
                                                                          std::uint64_t stop_token) {
  recording_serial_.fetch_add(1);
  {
    std::lock_guard lock(recording_status_mutex_);
    if (recording_status_.kind != RecordingStatus::Kind::Recording || recording_status_.binding_id != binding_id) {
      return std::nullopt;
    }
    recording_status_.kind = RecordingStatus::Kind::Stopping;
    busy_.store(true);
    winding_down_ = true;
  }
  const settings::AppSettings s = env_.get_settings();
  if (s.extra_recording_buffer_ms > 0) {
    log::debug(kAudioLogTarget, "Extra recording buffer: sleeping {}ms before stopping", s.extra_recording_buffer_ms);
    const auto end = Clock::now() + std::chrono::milliseconds(s.extra_recording_buffer_ms);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      if (stop_generation_.load() != stop_token) {
        log::debug(kAudioLogTarget, "Recording stop cancelled during extra buffer");
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(25), end - now));
    }
  }
  std::vector<float> samples;
  {
    std::lock_guard lock(recorder_mutex_);
    if (!recorder_) {
      log::error(kAudioLogTarget, "Recorder not available");
      last_recording_silent_.store(false);
      std::lock_guard failure_lock(last_failure_mutex_);
      last_recording_failure_.reset();
    } else {
      samples = stop_recording(*recorder_);
    }
  }
  {
    std::lock_guard lock(recording_active_mutex_);
    recording_active_ = false;
  }
  {
    std::lock_guard lock(recording_status_mutex_);
    recording_status_ = {};
    busy_.store(false);
  }
  after_recording_ends();
  wound_down();
  if (stop_generation_.load() != stop_token) {
    log::debug(kAudioLogTarget, "Recording stop cancelled; discarding captured samples");
    return std::nullopt;
  }
  if (!samples.empty() && samples.size() < 16000) samples.resize(kPaddedLength, 0.0f);
  return samples;
}

void AudioRecordingManager::cancel_recording() {
  stop_generation_.fetch_add(1);
  (void)discard_running_recording();
}

bool AudioRecordingManager::discard_running_recording() {
  recording_serial_.fetch_add(1);
  {
    std::lock_guard lock(recording_status_mutex_);
    if (recording_status_.kind == RecordingStatus::Kind::Idle) return false;
    if (recording_status_.kind == RecordingStatus::Kind::Stopping) {
      log::debug(kAudioLogTarget, "Cancellation requested while recording is stopping");
      return false;
    }
    recording_status_ = {};
    busy_.store(false);
    winding_down_ = true;
  }
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) stop_recording(*recorder_);
  }
  {
    std::lock_guard lock(recording_active_mutex_);
    recording_active_ = false;
  }
  // A cancelled dictation never reaches the stop that removes the mute.
  remove_mute();
  after_recording_ends();
  wound_down();
  return true;
}

void AudioRecordingManager::wound_down() {
  {
    std::lock_guard lock(recording_status_mutex_);
    winding_down_ = false;
  }
  recording_idle_.notify_all();
}

// ---- mute ---------------------------------------------------------------------

void AudioRecordingManager::apply_mute() { apply_mute_for(recording_serial_.load()); }

void AudioRecordingManager::apply_mute_for(std::uint64_t serial) {
  std::lock_guard open_lock(stream_open_mutex_);
  std::lock_guard lock(mute_state_mutex_);
  if (exiting_ || recording_serial_.load() != serial) return;
  if (mute_state_.applied || !stream_open_ || !env_.output_volume) return;
  mute_state_.prev_muted = env_.output_volume->default_output_muted();
  // The marker goes first: a process killed right after the mute still
  // leaves word of it.
  if (mute_state_.prev_muted != true && !env_.mute_marker.empty()) {
    if (auto written = file::replace_file(env_.mute_marker, "muted the default output while recording\n", 0600);
        !written)
      log::warn(kAudioLogTarget, "Failed to note the output mute in {}: {}", env_.mute_marker.native(),
                written.error().text());
  }
  env_.output_volume->set_default_output_mute(true);
  mute_state_.applied = true;
  log::debug(kAudioLogTarget, "Mute applied (prev_muted={})", option_text(mute_state_.prev_muted));
}

void AudioRecordingManager::remove_mute() {
  std::lock_guard lock(mute_state_mutex_);
  if (!mute_state_.applied) return;
  const auto prev = mute_state_.prev_muted;
  lift_mute();
  log::debug(kAudioLogTarget, "Mute removed (restored prev_muted={})", option_text(prev));
}

void AudioRecordingManager::lift_mute() {
  if (!mute_state_.applied) return;
  if (mute_state_.prev_muted != true && env_.output_volume) env_.output_volume->set_default_output_mute(false);
  mute_state_.applied = false;
  if (!env_.mute_marker.empty()) (void)file::remove_file(env_.mute_marker);
}

void AudioRecordingManager::lift_mute_left_behind() {
  if (env_.mute_marker.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(env_.mute_marker, ec)) return;
  log::warn(kAudioLogTarget, "The output was left muted by a dictation of an earlier run; unmuting it");
  if (env_.output_volume) env_.output_volume->set_default_output_mute(false);
  (void)file::remove_file(env_.mute_marker);
}

// ---- configuration --------------------------------------------------------------

std::expected<void, AudioError> AudioRecordingManager::change_vad_backend(settings::VadBackend backend) {
  VadSlot set_aside;
  {
    std::lock_guard status_lock(recording_status_mutex_);
    if (recording_status_.kind != RecordingStatus::Kind::Idle) {
      return std::unexpected(AudioError{"Cannot change the VAD backend while recording", std::nullopt, std::nullopt});
    }
    auto created = create_recording_vad(backend);
    if (!created) return std::unexpected(std::move(created.error()));
    const bool was_open = is_stream_open();
    stream_generation_.fetch_add(1);
    if (was_open) stop_microphone_stream();
    {
      std::lock_guard lock(vad_slot_mutex_);
      set_aside = std::exchange(vad_slot_, Loaded{std::move(*created)});
    }
    if (was_open) {
      if (auto reopened = start_microphone_stream(); !reopened) {
        VadSlot rejected;
        {
          std::lock_guard lock(vad_slot_mutex_);
          rejected = std::exchange(vad_slot_, std::move(set_aside));
        }
        if (auto restored = start_microphone_stream(); !restored) {
          log::error(kAudioLogTarget, "Failed to restore microphone stream after VAD backend change failed: {}",
                     restored.error().text());
        }
        return std::unexpected(AudioError{
            fmt::format("Failed to reopen microphone with {} VAD: {}", backend_name(backend), reopened.error().text()),
            std::nullopt, reopened.error().recorder_kind});
      }
    }
    log::info(kAudioLogTarget, "VAD backend changed to {}", backend_name(backend));
  }
  return {};  // the set-aside detector goes after the status lock
}

std::expected<void, AudioError> AudioRecordingManager::set_selected_microphone(const std::string& device_name) {
  std::lock_guard status_lock(recording_status_mutex_);
  if (recording_status_.kind != RecordingStatus::Kind::Idle) {
    return std::unexpected(AudioError{"Cannot change the microphone while recording", std::nullopt, std::nullopt});
  }
  const std::optional<std::string> chosen =
      device_name == "default" ? std::nullopt : std::optional<std::string>(device_name);
  forget_resolved_device();
  bool missing = false;
  {
    std::lock_guard open_lock(stream_open_mutex_);
    if (stream_open_) {
      stream_generation_.fetch_add(1);
      stop_stream_locked();
      auto moved = start_stream_locked(chosen);
      if (!moved) {
        // Back to the stored choice; the failed one is not saved.
        forget_resolved_device();
        if (auto restored = start_stream_locked(std::nullopt); !restored) {
          log::error(kAudioLogTarget, "Failed to restore the microphone stream: {}", restored.error().text());
        }
        return std::unexpected(std::move(moved.error()));
      }
      missing = moved->missing_name.has_value();
    }
  }
  if (env_.update_settings) {
    auto written = env_.update_settings([&](settings::AppSettings& s) {
      s.selected_microphone = missing ? std::nullopt : chosen;
    });
    if (!written) return std::unexpected(AudioError{written.error(), std::nullopt, std::nullopt});
  }
  if (missing && env_.emit_to_all_windows) {
    env_.emit_to_all_windows("settings-changed", R"({"setting":"selected_microphone","value":"Default"})");
  }
  return {};
}

std::expected<void, AudioError> AudioRecordingManager::change_and_reopen(std::string_view refusal,
                                                                       const std::function<void()>& store_new,
                                                                       const std::function<void()>& restore_old) {
  std::lock_guard status_lock(recording_status_mutex_);
  if (recording_status_.kind != RecordingStatus::Kind::Idle) {
    return std::unexpected(AudioError{std::string(refusal), std::nullopt, std::nullopt});
  }
  std::lock_guard open_lock(stream_open_mutex_);
  if (!stream_open_) {
    store_new();
    return {};
  }
  // A close scheduled after the last recording must not close the stream
  // opened here.
  stream_generation_.fetch_add(1);
  stop_stream_locked();
  store_new();
  if (auto reopened = start_stream_locked(std::nullopt); !reopened) {
    restore_old();
    return std::unexpected(std::move(reopened.error()));
  }
  return {};
}

std::expected<void, AudioError> AudioRecordingManager::set_selected_channel(std::optional<std::uint16_t> channel) {
  std::optional<std::uint16_t> old;
  auto store = [&](std::optional<std::uint16_t> value) {
    std::lock_guard lock(selected_channel_mutex_);
    return std::exchange(selected_channel_, value);
  };
  return change_and_reopen(
      "Cannot change the input channel while recording", [&] { old = store(channel); }, [&] { store(old); });
}

std::expected<void, AudioError> AudioRecordingManager::set_airpods_mode(bool on) {
  bool old = false;
  return change_and_reopen(
      "Cannot change AirPods mode while recording", [&] { old = airpods_mode_.exchange(on); },
      [&] { airpods_mode_.store(old); });
}

std::expected<void, AudioError> AudioRecordingManager::update_mode(bool always_on) {
  std::lock_guard status_lock(recording_status_mutex_);
  bool close_after;
  {
    std::lock_guard lock(close_after_recording_mutex_);
    close_after = close_after_recording_;
  }
  if (close_after == !always_on) return {};
  if (always_on) {
    stream_generation_.fetch_add(1);
    if (auto opened = start_microphone_stream(); !opened) return opened;
  } else if (recording_status_.kind == RecordingStatus::Kind::Idle) {
    stream_generation_.fetch_add(1);
    stop_microphone_stream();
  }
  // A recording that runs keeps the stream; its end closes it in the new
  // mode.
  std::lock_guard lock(close_after_recording_mutex_);
  close_after_recording_ = !always_on;
  return {};
}

std::optional<AudioError> AudioRecordingManager::last_recording_failure() {
  std::lock_guard lock(last_failure_mutex_);
  return last_recording_failure_;
}

void AudioRecordingManager::on_stream_failed(std::uint64_t stream_serial, const RecorderError& failure) {
  std::string binding_id;
  {
    std::lock_guard lock(recording_status_mutex_);
    if (recording_status_.kind != RecordingStatus::Kind::Recording || stream_serial_.load() != stream_serial) return;
    binding_id = recording_status_.binding_id;
  }
  log::warn(kAudioLogTarget, "The microphone failed during the recording of binding {}: {}", binding_id,
            failure.message());
  if (env_.recording_failed) env_.recording_failed(binding_id, capture_error(failure));
}

// ---- readiness ----------------------------------------------------------------------

void run_readiness_wait(Receiver<bool> ready, std::shared_ptr<AudioRecordingManager> manager, std::uint64_t serial) {
  if (!ready.recv()) {
    log::debug(kActionsLogTarget, "Microphone readiness wait ended without receiving samples");
    return;
  }
  if (manager->recording_serial_.load() != serial) {
    log::debug(kActionsLogTarget, "Microphone became ready for an inactive recording");
    return;
  }
  log::debug(kActionsLogTarget, "Microphone is receiving samples; recording is ready");
  if (manager->env_.announce_ready) manager->env_.announce_ready();
  const settings::AppSettings s = manager->env_.get_settings();
  if (manager->recording_serial_.load() == serial && s.audio_feedback && manager->env_.play_start_sound) {
    manager->env_.play_start_sound();
  }
  if (s.mute_while_recording) manager->apply_mute_for(serial);
}

}  // namespace vumo::audio
