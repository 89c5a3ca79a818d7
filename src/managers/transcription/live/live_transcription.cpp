/*
 * Transcribes a dictation while it is being recorded, on a worker that handles its commands one
 * after another. Once the model has loaded, run_live_transcription picks a mode: audio is fed into
 * an engine stream, or cut into chunks that a decoder works off. Finish turns the state of that
 * mode into a result, or closes the reply channel unanswered so that the recording is transcribed
 * in batch. Updates of a stream come back through emit_stream_text, which shares the statistics
 * with the worker under their mutex.
 */
#include "managers/transcription/live/live_transcription.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/debug_format.h"
#include "chinese_script/chinese_script.h"
#include "managers/transcription/chunked/chunked_decoder.h"
#include "managers/transcription/chunked/join_transcripts.h"
#include "managers/transcription/text_filters.h"

namespace vumo::transcription::live {

namespace {

namespace sup = engine_supervisor::supervisor;

constexpr std::string_view kManagerTarget = kTranscriptionLogTarget;
constexpr double kSampleRate = 16000.0;

// A plain cast would turn -1 into 18446744073709551615, so negative values count as 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Compute time adds up over the updates, while the other fields hold the latest state. The caller
// must hold the mutex of the statistics.
void record_update(LiveStreamStats& stats, std::chrono::nanoseconds compute, const engine::StreamUpdate& u) {
  stats.compute += compute;
  stats.revision = u.revision < 0 ? 0 : static_cast<std::uint32_t>(u.revision);
  stats.input_received_ms = non_negative(u.input_received_ms);
  stats.audio_committed_ms = non_negative(u.audio_committed_ms);
  stats.buffered_ms = non_negative(u.buffered_ms);
}

std::string languages_list(const std::vector<std::string>& languages) {
  text::DebugList list;
  for (const auto& code : languages) list.entry(text::debug_str(code));
  return list.finish();
}

// One engine stream of the worker. Dropping it before it was finalised
// abandons the stream: the engine is told to reset it.
class EngineStream {
 public:
  // To be created only after the engine has confirmed StreamBegin: from then on, destruction
  // without finalize() sends a reset for this number.
  EngineStream(TranscriptionManager manager, std::uint64_t number, std::uint64_t generation,
               std::shared_ptr<std::atomic<bool>> abandoned)
      : manager_(std::move(manager)), number_(number), generation_(generation), abandoned_(std::move(abandoned)) {}
  // A copy would send a reset of its own on destruction, while the other object still uses the
  // stream.
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;
  ~EngineStream() {
    if (finalised_) return;
    // The engine was given the same flag as ActiveStream::closed. It is set at once, whereas the
    // reset command may have to queue behind audio already sent.
    abandoned_->store(true);
    (void)manager_.send_engine_command(sup::command::StreamReset{number_});
  }

  // A failed send is ignored here; an engine that has gone shows up in finalize(), whose answer is
  // then missing.
  void feed(std::vector<float> samples) const {
    (void)manager_.send_engine_command(sup::command::StreamFeed{number_, std::move(samples)});
  }

  // Nothing when the command could not be sent or its answer never came.
  std::optional<std::expected<std::optional<sup::FinalizedStream>, TranscribeError>> finalize(bool want_language) {
    // Set before the command is sent, so the destructor sends no reset even if sending fails or no
    // answer comes.
    finalised_ = true;
    auto [reply, rx] = make_channel<std::expected<std::optional<sup::FinalizedStream>, TranscribeError>>();
    if (!manager_.send_engine_command(sup::command::StreamFinalize{number_, generation_, want_language, std::move(reply)}))
      return std::nullopt;
    return rx.recv();
  }

 private:
  TranscriptionManager manager_;
  std::uint64_t number_;
  std::uint64_t generation_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
  bool finalised_ = false;
};

struct StreamingMode {
  std::unique_ptr<EngineStream> stream;
  PreparedRun run;
  std::string model_id;
  bool want_language = false;
  // Shared with the stream's callback, which is held by the engine and may outlive this mode.
  std::shared_ptr<SharedStreamStats> stats;
  std::string input_device;                  // the microphone the dictation records from
  std::optional<std::vector<float>> final_cmn;  // the speaker's mean the stream ended with
};

// The input device a kept cepstral mean belongs to: the chosen microphone,
// "default" for the system's default one.
std::string input_device_of(const settings::AppSettings& settings) {
  return settings.selected_microphone.value_or("default");
}

struct ChunkingMode {
  std::unique_ptr<ChunkedDecoder<PreparedRun>> decoder;
  // Samples handed to the decoder, checked against the recording's length when the dictation
  // finishes.
  std::uint64_t pushed = 0;
};

void log_finalised(const LiveStreamStats& s, std::size_t accepted_chars) {
  // 160,000 samples are 10 s; with 2 s of compute the log shows 5.00x. Zero compute time is logged
  // as 0 rather than divided by.
  const double streamed = static_cast<double>(s.samples_fed) / kSampleRate;
  const double compute = seconds(s.compute);
  log::info(kManagerTarget,
            "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
            "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} updates "
            "emitted, {} chars",
            compute, streamed, compute > 0 ? streamed / compute : 0.0, s.input_received_ms / 1000.0,
            s.audio_committed_ms / 1000.0, s.buffered_ms, s.revision, s.frames_fed, s.updates_emitted,
            accepted_chars);
}

// Gives a value when the dictation is answered from here, with text or with the engine's error,
// and nothing when batch has to take over. The answer is nested: the outer optional is empty if
// the engine did not reply, the expected holds its error, and the inner optional is empty if it
// had no stream to finalise.
std::optional<LiveResult> finish_streaming(const TranscriptionManager& manager, StreamingMode& mode) {
  auto answer = mode.stream->finalize(mode.want_language);
  std::optional<LiveResult> result;
  std::size_t accepted = 0;
  // A missing answer, or no stream the engine could finalise: the engine lost
  // it; the recording goes to batch.
  if (!answer || (answer->has_value() && !answer->value().has_value())) {
    log::error(kLiveLogTarget, "Live transcription could not be finalized; falling back to batch transcription");
    manager.forget_lost_model(mode.model_id, "live transcription failed and the model could not be restarted");
  } else if (!answer->has_value()) {
    log::info(kLiveLogTarget, "Live transcription finalize stopped: {}", answer->error().to_string());
    // The error itself becomes the result, so a stopped finalize does not lead to a batch run.
    result = LiveResult(std::unexpected(std::move(answer->error())));
  } else {
    sup::FinalizedStream& done = *answer->value();
    {
      std::lock_guard lock(mode.stats->mutex);
      // The last update comes with the answer and not through the callback, so it is added here,
      // before the closing log line below reads the totals.
      record_update(mode.stats->stats, done.compute, done.update);
    }
    if (text::trim_ascii_whitespace(done.text.full).empty()) {
      log::info(kLiveLogTarget, "Live transcription produced no text; retrying in batch");
    } else {
      // The size has to be taken before the text is moved into the result.
      accepted = done.text.full.size();
      result = LiveResult(RawTranscript{mode.run, std::move(done.text.full), std::move(done.language)});
    }
    // Taken over even when the text was blank: the mean is kept independently of whether batch
    // transcribes the recording.
    mode.final_cmn = std::move(done.cmn);
  }
  {
    std::lock_guard lock(mode.stats->mutex);
    log_finalised(mode.stats->stats, accepted);
  }
  return result;
}

std::optional<LiveResult> finish_chunking(ChunkingMode& mode, std::uint64_t total_samples) {
  // A count that differs means the decoder missed audio, for instance 960,000 of 1,000,000
  // samples, and its text would have gaps. A decoder that has failed passes this check, because
  // finish() below tells a cancellation from other errors.
  if (mode.pushed != total_samples && !mode.decoder->failed()) {
    log::debug(kLiveLogTarget, "Live chunks saw {} of the recording's {} samples; transcribing it in batch",
               mode.pushed, total_samples);
    return std::nullopt;
  }
  // Read before finish(), which completes the decoding and uses up the decoder; afterwards the
  // share done while recording could not be told.
  const std::size_t during_recording = mode.decoder->decoded_chunks();
  auto decoded = std::move(*mode.decoder).finish();
  if (!decoded) {
    // A cancellation is passed on as the result. Returning nothing would start the batch
    // transcription of something that was just cancelled.
    if (decoded.error().cancelled) return LiveResult(std::unexpected(std::move(decoded.error())));
    log::info(kLiveLogTarget, "Live chunks failed ({}); transcribing in batch", decoded.error().to_string());
    return std::nullopt;
  }
  if (during_recording != 0) {
    log::info(kLiveLogTarget, "{} of {} chunks were decoded while recording", during_recording,
              decoded->transcripts.size());
  }
  JoinedTranscript joined = join_transcripts(decoded->transcripts);
  return LiveResult(RawTranscript{std::move(decoded->run), std::move(joined.text), std::move(joined.language)});
}

// Opens the engine stream; nothing when it could not be opened (logged, the
// model forgotten if the engine lost it).
std::optional<StreamingMode> begin_streaming(const TranscriptionManager& manager, const LoadedInfo& info,
                                             const settings::AppSettings& settings, const LanguagePlan& plan,
                                             const std::string& model_id, const LiveStreamClaim& claim) {
  StreamingMode mode;
  mode.model_id = model_id;
  // The empty last argument stands where begin_chunking passes the first chunk: a stream opens
  // before any audio has been heard.
  mode.run = manager.prepare_run(info, settings, plan, {});
  ResolvedLanguage language = resolve_transcript_language(mode.run, settings.selected_language, std::nullopt);
  mode.stats = std::make_shared<SharedStreamStats>();
  // Starting at the current time puts the first performance line at least 5 s into the stream
  // instead of at its first update.
  mode.stats->stats.last_perf_log = manager.clock().now();
  // Copied into the callback below. The clock is held by plain pointer, so it must outlive the
  // stream's callback.
  StreamCallbackState callback{manager.event_sink(), &manager.clock(), language, settings.chinese_script, mode.stats};

  const std::uint64_t number = manager.next_engine_stream_number();
  // Read once and used both to begin and to finalise the stream, so the two commands carry the
  // same number.
  const std::uint64_t generation = manager.supervisor_shared().cancel_generation();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  sup::ActiveStream active;
  active.closed = abandoned;
  active.live_callback = [callback](const sup::LiveUpdate& update) { emit_stream_text(callback, update); };
  active.stream_id = number;
  active.generation = generation;
  engine::StreamOptions stream_options;
  stream_options.family.reset();
  stream_options.stable_prefix_agreement_n = 0;
  stream_options.commit_policy = engine::CommitPolicy::Auto;
  mode.input_device = input_device_of(settings);
  // The mean is looked up by input device and model together, the same pair under which it is kept
  // after the dictation.
  std::optional<std::vector<float>> initial_cmn = manager.take_initial_cepstral_mean(mode.input_device, model_id);
  if (initial_cmn) {
    log::debug(kLiveLogTarget, "The stream starts from the cepstral mean kept for input device '{}'",
               mode.input_device);
  }

  // This text stands when the command could not be sent or the reply channel closed; an error from
  // the engine replaces it.
  std::string failure = "the transcription engine has stopped";
  bool begun = false;
  {
    auto [reply, rx] = make_channel<std::expected<sup::Ack, TranscribeError>>();
    if (manager.send_engine_command(
            sup::command::StreamBegin{mode.run.run_options, stream_options, std::move(active), std::move(reply),
                                      std::move(initial_cmn)})) {
      if (auto answer = rx.recv()) {
        if (*answer) {
          begun = true;
        } else {
          failure = answer->error().to_string();
        }
      }
    }
  }
  if (!begun) {
    // The engine never opened the stream: nothing to reset.
    log::error(kLiveLogTarget, "Failed to begin stream: {}", failure);
    manager.forget_lost_model(model_id, failure);
    return std::nullopt;
  }
  // Marked only after the engine has confirmed the stream, so a failed start leaves the claim
  // untouched.
  claim.set_streaming(true);
  log::info(kLiveLogTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id, info.backend);
  // The engine is asked for a language at the end only if the settings and the prepared run left
  // it open.
  mode.want_language = language.is_unknown();
  // From here on, leaving the worker without a Finish resets the stream through the destructor.
  mode.stream = std::make_unique<EngineStream>(manager, number, generation, std::move(abandoned));
  return mode;
}

std::optional<ChunkingMode> begin_chunking(const TranscriptionManager& manager, const LoadedInfo& info,
                                           const settings::AppSettings& settings, const LanguagePlan& plan,
                                           const std::string& model_id) {
  const ChunkDetectors& detectors = manager.chunk_detectors();
  if (!detectors) return std::nullopt;
  log::info(kLiveLogTarget, "Live long-form chunking started (model '{}')", model_id);
  // Read once at the start, so all chunks of the dictation carry the same number and a
  // cancellation is not hidden from later ones.
  const std::uint64_t generation = manager.supervisor_shared().cancel_generation();
  ChunkingMode mode;
  // The decoder calls both functions after this one has returned, so they capture copies;
  // references to these parameters would dangle. The run is prepared when the first chunk exists,
  // which lets the language plan use real speech.
  mode.decoder = std::make_unique<ChunkedDecoder<PreparedRun>>(
      ChunkedDecoder<PreparedRun>::PrepareRun(
          [manager, info, settings, plan](std::span<const float> first_chunk) {
            return manager.prepare_run(info, settings, plan, first_chunk);
          }),
      [manager, generation, model_id](std::vector<float> chunk, const engine::RunOptions& options) {
        return manager.transcribe_single(generation, std::move(chunk), options, model_id);
      },
      detectors(settings.vad_backend));
  return mode;
}

}  // namespace

std::string stream_text_event_json(const StreamTextEvent& event) {
  json::OrderedValue payload = json::OrderedValue::object();
  payload["committed"] = event.committed;
  payload["tentative"] = event.tentative;
  return json::write(payload);
}

// The mutex is held throughout, including the call to the event sink, so the sink must not call
// anything that takes the same mutex. An update without text still counts in the statistics but
// sends no event.
void emit_stream_text(const StreamCallbackState& state, const sup::LiveUpdate& update) {
  std::lock_guard lock(state.stats->mutex);
  LiveStreamStats& s = state.stats->stats;
  record_update(s, update.compute, update.update);
  if (update.text) {
    ++s.updates_emitted;
    StreamTextEvent event{update.text->committed, update.text->tentative};
    // The variant is chosen from both parts together, so that they are converted alike. The
    // tentative part alone may be a single character and could lead to a different choice.
    if (auto variant = chinese_script::chinese_conversion_variant(event.committed + event.tentative, state.language)) {
      event.committed = chinese_script::convert(event.committed, state.chinese_script, *variant);
      event.tentative = chinese_script::convert(event.tentative, state.chinese_script, *variant);
    }
    if (state.events) state.events->emit(kStreamTextEvent, stream_text_event_json(event));
  }
  const auto now = state.clock ? state.clock->now() : Clock::time_point{};
  // Checked only when an update arrives, so the line appears at most once in 5 s and not at all
  // while the engine sends nothing.
  if (now - s.last_perf_log >= std::chrono::seconds(5)) {
    const double streamed = static_cast<double>(s.samples_fed) / kSampleRate;
    const double compute = seconds(s.compute);
    log::debug(kManagerTarget,
               "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
               "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
               "updates emitted",
               streamed, compute, compute > 0 ? streamed / compute : 0.0, s.input_received_ms / 1000.0,
               s.audio_committed_ms / 1000.0, s.buffered_ms, s.revision, s.frames_fed, s.updates_emitted);
    s.last_perf_log = now;
  }
}

// Audio is received and dropped, so the sender can go on as usual until the dictation finishes,
// ends or closes the channel.
void serve_without_stream(Receiver<LiveCommand>& commands) {
  while (auto command = commands.recv()) {
    // A Finish is answered with no result: its reply channel closes.
    if (std::holds_alternative<Finish>(*command)) return;
    if (std::holds_alternative<End>(*command)) return;
  }
}

void run_live_transcription(TranscriptionManager manager, Receiver<LiveCommand> commands,
                            std::shared_ptr<std::atomic<bool>> stop, LiveStreamClaim claim) {
  // Whatever way this returns, `claim` gives the live machinery back.
  auto clear_live_feed = [&] { (void)manager.take_stream_worker(); };
  // Has to come before loaded_info(): a model still being loaded would look like none, and the
  // dictation would lose its live transcription.
  manager.wait_while_loading();
  const std::string model_id = manager.get_current_model().value_or("");
  const std::optional<LoadedInfo> info = manager.loaded_info();
  if (!info) {
    log::info(kManagerTarget,
              "Live preview: model '{}' is not a loaded transcribe-cpp model; streaming is unavailable, using batch "
              "transcription",
              model_id);
    clear_live_feed();
    serve_without_stream(commands);
    return;
  }
  const engine::Capabilities& caps = info->capabilities;
  log::info(kManagerTarget,
            "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} languages={}",
            model_id, info->arch, info->variant, caps.supports_streaming, caps.supports_translate,
            languages_list(caps.languages));

  const bool streaming = caps.supports_streaming;
  // Chunking is for models that can neither stream nor take long recordings themselves, and it
  // needs both the setting and a detector source.
  const bool chunking =
      !streaming && !info->supports_long_form && manager.read_settings().long_form_chunking && manager.chunk_detectors();
  if (!streaming && !chunking) {
    clear_live_feed();
    serve_without_stream(commands);
    return;
  }
  // The plan and the chosen mode work from this one copy, so a change of settings during the
  // dictation does not mix two configurations.
  const settings::AppSettings settings = manager.read_settings();
  const LanguagePlan plan = manager.language_plan_for_model(model_id, settings, caps.supports_streaming);

  std::optional<StreamingMode> stream_mode;
  std::optional<ChunkingMode> chunk_mode;
  if (streaming) {
    stream_mode = begin_streaming(manager, *info, settings, plan, model_id, claim);
  } else {
    chunk_mode = begin_chunking(manager, *info, settings, plan, model_id);
  }
  // A model that can stream but whose stream failed to open does not switch to chunking; the
  // dictation is left to batch.
  if (!stream_mode && !chunk_mode) {
    clear_live_feed();
    serve_without_stream(commands);
    return;
  }

  manager.touch_activity();
  while (auto command = commands.recv()) {
    if (auto* audio = std::get_if<Audio>(&*command)) {
      // After a stop, queued audio is skipped so that the loop soon reaches the Finish or End
      // behind it. In chunking mode the skipped samples are missing from pushed, so
      // finish_chunking finds the counts unequal and leaves the recording to batch.
      if (stop->load()) continue;
      manager.touch_activity();
      if (chunk_mode) {
        // Counted before the move, which may leave the vector empty.
        chunk_mode->pushed += audio->samples.size();
        chunk_mode->decoder->push(std::move(audio->samples));
      } else {
        {
          // The lock covers the counters alone and is released before the samples are sent, since
          // the stream's callback takes the same mutex.
          std::lock_guard lock(stream_mode->stats->mutex);
          stream_mode->stats->stats.frames_fed += 1;
          stream_mode->stats->stats.samples_fed += audio->samples.size();
        }
        stream_mode->stream->feed(std::move(audio->samples));
      }
      continue;
    }
    if (auto* finish = std::get_if<Finish>(&*command)) {
      std::optional<LiveResult> result = chunk_mode ? finish_chunking(*chunk_mode, finish->total_samples)
                                                    : finish_streaming(manager, *stream_mode);
      {
        // No result: the reply channel closes unanswered and the pipeline
        // transcribes in batch.
        auto reply = std::move(finish->reply);
        // Without a result, reply is destroyed at the end of this block. That closes the channel
        // before the mean is written, so the pipeline does not wait for the file.
        if (result) (void)reply.send(std::move(*result));
      }
      // Chunking mode also leaves here, as it has no stream and thus no mean.
      if (!stream_mode || !stream_mode->final_cmn) return;
      // The mean is kept once the dictation has its answer (or knows it has
      // none), and after the worker has let go of the stream, its manager
      // copy and the live machinery: writing the file then holds up neither
      // this release, nor the next press, nor the manager's end.
      const CepstralMeanKeeper keeper = manager.cepstral_mean_keeper();
      // What the keeper needs is moved out first, because the next steps destroy the mode and give
      // up the manager.
      const std::string device = std::move(stream_mode->input_device);
      const std::string model = std::move(stream_mode->model_id);
      const std::vector<float> mean = std::move(*stream_mode->final_cmn);
      // Drops the manager copy inside EngineStream; the stream was finalised, so no reset is sent.
      // After the two moves that follow, neither manager nor claim may be used again.
      stream_mode.reset();
      { TranscriptionManager released = std::move(manager); }
      { LiveStreamClaim given_back = std::move(claim); }
      keeper.keep(device, model, mean);
      return;
    }
    // End: the modes are dropped on return; an open stream is reset.
    return;
  }
}

LiveWorker make_live_worker() { return run_live_transcription; }

}  // namespace vumo::transcription::live
