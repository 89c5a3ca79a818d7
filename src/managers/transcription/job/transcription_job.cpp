/*
 * Transcribes one stored recording on the calling thread and puts the text into its history entry.
 * The start of the file is read first, because the model snapshot is taken with it; the same
 * samples then go through the chunker, followed by the rest of the file. Chunks are transcribed as
 * soon as they are released, before more audio is read. The entry is written once, at the very
 * end, so a failure or cancellation before that leaves it as it was.
 */
#include "managers/transcription/job/transcription_job.h"

#include <algorithm>
#include <chrono>

#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/chunking/long_form_chunker.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "base/sync/cancel.h"
#include "base/text/ascii.h"
#include "managers/transcription/chunked/join_transcripts.h"
#include "managers/transcription/text_filters.h"

namespace vumo::transcription::job {

namespace {

constexpr std::size_t kSliceSamples = 960'000;  // 60 s
// The start of the recording that the language plan listens to: the
// detector needs at most 30 s of speech, and holding the whole recording
// for it would cost 4 bytes a sample whatever its length.
constexpr std::size_t kPlanSamples = 5 * kSliceSamples;
constexpr double kSampleRate = 16000.0;
constexpr auto kDictationPoll = std::chrono::milliseconds(200);

}  // namespace

// The cancel flag is looked at before the dictation state on each turn, so a cancelled job ends
// even while a dictation is still running, after one poll pause at most. Without a
// dictation_active callback the call returns at once.
bool wait_while_dictation_active(const JobContext& context, const std::atomic<bool>& cancel) {
  Clock& clock = context.clock ? *context.clock : SystemClock::instance();
  // Nothing cancels this token, so a pause runs its full length; the job's own flag is read
  // between pauses.
  CancelToken never;
  for (;;) {
    if (cancel.load()) return false;
    if (!context.dictation_active || !context.dictation_active()) return true;
    clock.sleep_for(kDictationPoll, never);
  }
}

std::vector<std::string> finish_job_text(const std::vector<engine::Transcript>& transcripts,
                                         const LoadedModelSnapshot& snapshot, const settings::AppSettings& settings) {
  std::vector<std::string> paragraphs;
  const PreparedRun& run = snapshot.run;
  const bool vocabulary_sent = !run.run_options.vocabulary.empty();
  for (const auto& transcript : transcripts) {
    // The language is resolved per transcript, so a recording that changes language has each
    // paragraph filtered by the language of its own chunk.
    ResolvedLanguage language = resolve_transcript_language(run, settings.selected_language, transcript.language);
    std::string cleaned = apply_text_filters(transcript.text, settings, vocabulary_sent, language, run.model_languages);
    // Trimming serves only the blank test; the paragraph itself is stored as the filters left it.
    if (!vumo::text::trim_ascii_whitespace(cleaned).empty()) paragraphs.push_back(std::move(cleaned));
  }
  return paragraphs;
}

std::expected<JobOutcome, std::string> run_transcription_job(const JobContext& context, std::int64_t entry_id,
                                                             const std::atomic<bool>& cancel) {
  const TranscriptionManager& manager = context.manager;
  // context.history must not be null.
  const history::HistoryManager& history = *context.history;

  auto found = history.get_entry_by_id_blocking(entry_id);
  // The outer check is a failed lookup, the next one a lookup that worked but found no entry.
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("History entry " + std::to_string(entry_id) + " not found");
  const history::HistoryEntry entry = std::move(**found);

  // The stored name never leaves the recordings folder.
  if (!history::is_plain_file_name(entry.file_name)) {
    return std::unexpected("Failed to load audio: " + std::string(history::kInvalidFilePath));
  }
  // The recording is read a slice at a time, so a job holds at most the
  // start that the language plan hears, a slice and the chunker's pending
  // audio, whatever the recording's length.
  auto reader = audio::WavSampleReader::open(history.recordings_dir() / entry.file_name);
  if (!reader) return std::unexpected("Failed to load audio: " + reader.error());
  const std::uint64_t total = reader->total();
  // This also protects the percentage below, which divides by total.
  if (total == 0) return std::unexpected(std::string("Recording has no audio samples"));
  auto head = reader->read(kPlanSamples);
  if (!head) return std::unexpected("Failed to load audio: " + head.error());
  std::size_t head_used = 0;

  // The clock starts before the model load, so the logged speed includes loading and any waits for
  // dictations.
  const auto started = manager.clock().now();
  manager.touch_activity();
  manager.initiate_model_load(false);
  // All chunks use the run options and model id of this one snapshot, and the final clean-up uses
  // its settings, so the paragraphs of a job are treated alike.
  auto snapshot = manager.loaded_model_snapshot(*head);
  if (!snapshot) return std::unexpected(snapshot.error());

  chunking::LongFormChunker::DetectorFactory detectors;
  if (const auto& make = manager.chunk_detectors()) {
    detectors = make(snapshot->settings.vad_backend);
  } else {
    // Without detectors the chunker cannot find silences and releases the
    // recording in one piece.
    detectors = [] {
      return std::expected<std::unique_ptr<vad::ProbabilityVad>, std::string>(
          std::unexpected(std::string("no voice-activity detector")));
    };
  }
  chunking::LongFormChunker chunker(std::move(detectors));

  std::vector<engine::Transcript> transcripts;
  std::uint64_t transcribed = 0;
  std::uint8_t last_percent = 0;
  bool last_pass = false;
  // Each pass takes one source: the head, then the file, then the chunker's remainder. A recording
  // of 7 minutes (6,720,000 samples) gives five slices from the head of 4,800,000, two from the
  // file and one finishing pass.
  while (!last_pass) {
    if (!wait_while_dictation_active(context, cancel)) return JobOutcome::Cancelled;
    std::vector<chunking::LongFormChunker::Chunk> chunks;
    if (head_used < head->size()) {
      const std::size_t end = std::min(head->size(), head_used + kSliceSamples);
      chunks = chunker.push(std::vector<float>(head->begin() + static_cast<std::ptrdiff_t>(head_used),
                                               head->begin() + static_cast<std::ptrdiff_t>(end)));
      head_used = end;
      if (head_used == head->size()) {
        // Gives the memory of the head back before the rest is read. With size and head_used both
        // 0, the head branch is not entered again.
        head->clear();
        head->shrink_to_fit();
        head_used = 0;
      }
    } else if (reader->left() > 0) {
      auto slice = reader->read(kSliceSamples);
      if (!slice) return std::unexpected("Failed to load audio: " + slice.error());
      chunks = chunker.push(std::move(*slice));
    } else {
      chunks = chunker.finish();
      // Set before the loop over the chunks, so the ones that finish() released are still
      // transcribed and finish() is not called twice.
      last_pass = true;
    }
    for (auto& chunk : chunks) {
      for (int attempt = 0;; ++attempt) {
        if (!wait_while_dictation_active(context, cancel)) return JobOutcome::Cancelled;
        // Read anew for every attempt and after the wait, so a retry does not carry the number
        // that was current when the cancelled attempt began. The chunk is passed without a move
        // because a retry needs it again, as does the sample count below.
        const std::uint64_t generation = manager.supervisor_shared().cancel_generation();
        auto run = manager.transcribe_single(generation, chunk, snapshot->run.run_options, snapshot->model_id);
        if (run) {
          transcripts.push_back(std::move(*run));
          break;
        }
        // Attempts 0 and 1 may be repeated, so a chunk runs three times at most. Errors other than
        // a cancellation end the job at the first attempt.
        if (run.error().cancelled && attempt < 2) {
          log::warn(kJobLogTarget, "A background chunk was cancelled; trying it again");
          continue;
        }
        return std::unexpected(map_run_error(std::move(run.error())).to_string());
      }
      transcribed += chunk.size();
      if (!cancel.load()) {
        // With 1,200,000 of 4,800,000 samples done this gives 25. The cap is applied before the
        // narrowing to 8 bits, so an overshoot cannot wrap. As last_percent starts at 0, a result
        // of 0 is not reported.
        const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(transcribed * 100 / total, 100));
        if (percent != last_percent) {
          last_percent = percent;
          if (context.progress) context.progress(percent);
        }
      }
    }
  }
  log::debug(kJobLogTarget, "Transcribed {} chunks in the background", transcripts.size());

  // Only the language of the join is used. Its text is dropped, because the paragraphs are built
  // from the separately cleaned transcripts.
  const std::optional<std::string> common_language = join_transcripts(transcripts).language;
  auto [language, language_source] = result_language(RawTranscript{snapshot->run, {}, common_language});

  const std::vector<std::string> paragraphs = finish_job_text(transcripts, *snapshot, snapshot->settings);
  const double audio_secs = static_cast<double>(total) / kSampleRate;
  const double elapsed = std::chrono::duration<double>(manager.clock().now() - started).count();
  log::info(kJobLogTarget, "Background transcription of {:.1f}s of audio in {} paragraphs took {:.1f}s ({:.1f}x real time)",
            audio_secs, paragraphs.size(), elapsed, elapsed > 0 ? audio_secs / elapsed : 0.0);

  std::string text;
  for (const auto& paragraph : paragraphs) {
    if (!text.empty()) text += "\n\n";
    text += paragraph;
  }
  if (text.empty()) return std::unexpected(std::string("Recording contains no speech"));
  // Checked before post-processing, which may take long, and again after it, so that a cancelled
  // job does not reach the write.
  if (cancel.load()) return JobOutcome::Cancelled;

  PostProcessed processed;
  if (context.post_process) {
    processed = context.post_process(text, entry.post_process_requested);
  } else if (entry.post_process_requested) {
    processed.failed = true;
  }
  if (cancel.load()) return JobOutcome::Cancelled;

  // The plain text is stored even when post-processing failed. Processed text and prompt are
  // passed on as they are, so an empty value replaces what an earlier run had stored. From here on
  // the cancel flag is no longer looked at.
  auto stored = history.update_transcription(entry.id, text, processed.processed_text, processed.prompt, language,
                                             language_source);
  if (!stored) return std::unexpected(stored.error());
  return entry.post_process_requested && processed.failed ? JobOutcome::PostProcessFailed : JobOutcome::Done;
}

}  // namespace vumo::transcription::job
