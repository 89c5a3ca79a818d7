/*
 * Splits a long stream of 16 kHz samples into chunks, preferably in the middle of pauses. Pushed
 * samples collect in a buffer; once enough are pending, a voice detector scores the new frames,
 * the scores become speech regions, the gaps between them become candidates, and the best-scored
 * candidates become cuts. Positions are absolute sample counts from the start of the stream, while
 * the buffer holds just the part from base_ to end_. Finishing scores the incomplete last frame,
 * cuts what is still too long and releases the rest. If detection fails, cutting stops and the
 * remaining audio leaves as one chunk.
 */
#include "audio_toolkit/chunking/long_form_chunker.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "base/log/log.h"

namespace vumo::chunking {
namespace {

// Two thresholds give hysteresis: a score from 0.35 up to 0.5 neither starts speech nor counts as
// silence, so a wavering score does not break a region up.
constexpr float kSpeechThreshold = 0.5f;
constexpr float kSilenceThreshold = 0.35f;
constexpr std::uint64_t kMinSilence = 1'600;     // 100 ms confirm the end of a region
constexpr std::uint64_t kMinRegion = 4'000;      // 250 ms; shorter regions are noise
constexpr std::uint64_t kRegionPadding = 480;    // 30 ms each side
constexpr double kSampleRate = 16000.0;
constexpr double kTargetChunkSecs = 30.0;

}  // namespace

// Runs a small state machine over the frames, drops short regions and then pads the remaining
// ones. A region ends where its silence began, not where the silence was confirmed. With
// 512-sample frames the fifth quiet frame confirms it, being 2048 samples after the first; the
// fourth is only 1536 after.
std::vector<SpeechRegion> speech_regions(std::span<const float> frame_probs, std::uint64_t frame_size,
                                         std::uint64_t analysed_end) {
  std::vector<SpeechRegion> regions;
  bool in_speech = false;
  std::uint64_t speech_start = 0;
  bool silence_pending = false;
  std::uint64_t silence_start = 0;
  for (std::size_t k = 0; k < frame_probs.size(); ++k) {
    const std::uint64_t position = k * frame_size;
    const float p = frame_probs[k];
    if (p >= kSpeechThreshold) {
      if (!in_speech) {
        speech_start = position;
        in_speech = true;
      }
      // Speech cancels a pending silence, so a short pause stays inside its region. A score
      // between the thresholds leaves the pending start as it is.
      silence_pending = false;
    } else if (p < kSilenceThreshold && in_speech) {
      if (!silence_pending) {
        silence_pending = true;
        silence_start = position;
      }
      if (position - silence_start < kMinSilence) continue;
      in_speech = false;
      silence_pending = false;
      if (silence_start - speech_start > kMinRegion) regions.push_back({speech_start, silence_start});
    }
  }
  // Speech that is still open runs to the end of the analysed audio. The first comparison keeps
  // the unsigned subtraction from wrapping.
  if (in_speech && analysed_end > speech_start && analysed_end - speech_start > kMinRegion) {
    regions.push_back({speech_start, analysed_end});
  }
  if (regions.empty()) return regions;

  // Positions are unsigned, so a region starting within the first 480 samples is moved to 0
  // instead of wrapping.
  regions.front().start = regions.front().start > kRegionPadding ? regions.front().start - kRegionPadding : 0;
  for (std::size_t i = 1; i < regions.size(); ++i) {
    const std::uint64_t gap = regions[i].start - regions[i - 1].end;
    // Each side takes at most half the gap, so padded neighbours can touch but not overlap. A gap
    // of 2560 gives 480 to each side and leaves 1600.
    const std::uint64_t half = std::min<std::uint64_t>(gap, 2 * kRegionPadding) / 2;
    regions[i - 1].end += half;
    regions[i].start -= half;
  }
  // A region still open at the end already stops at analysed_end and stays there. A closed one
  // lies at least the confirming silence before it, so its padded end remains short of it; push
  // uses this difference.
  regions.back().end = std::min(analysed_end, regions.back().end + kRegionPadding);
  return regions;
}

// Sweeps the regions in order and turns each uncovered stretch into its midpoint and length,
// including silence before the first region and after the last. Speech from 16000 to 48000 in
// 64000 samples gives candidates at 8000 and 56000, 1.0 s each. Without regions the whole span is
// one gap.
std::vector<SplitCandidate> silence_gaps(const std::vector<SpeechRegion>& regions, std::uint64_t analysed_end) {
  std::vector<SplitCandidate> candidates;
  std::uint64_t cursor = 0;
  auto add_gap = [&](std::uint64_t gap_end) {
    candidates.push_back({(cursor + gap_end) / 2, static_cast<double>(gap_end - cursor) / kSampleRate});
  };
  for (const auto& region : regions) {
    if (cursor < region.start) add_gap(region.start);
    cursor = std::max(cursor, region.end);
  }
  if (cursor < analysed_end) add_gap(analysed_end);
  return candidates;
}

// Walks forward from base, adding cuts until the remainder fits in one chunk. Candidates must be
// in ascending order, because the index into them only moves forward. Those before base, from
// audio already released, are skipped along with those too close to the last cut.
std::vector<std::uint64_t> choose_cut_points(const std::vector<SplitCandidate>& candidates,
                                             std::uint64_t analysed_end, std::uint64_t base) {
  std::vector<std::uint64_t> cuts;
  std::uint64_t last = base;
  std::size_t next = 0;
  while (analysed_end > last && analysed_end - last > kMaxChunkSamples) {
    while (next < candidates.size() && candidates[next].position < last + kMinChunkSamples) ++next;
    std::uint64_t cut;
    if (next == candidates.size() || candidates[next].position > last + kMaxChunkSamples) {
      // With no pause in reach the cut falls inside speech. When little is pending, halving the
      // remainder avoids a full chunk followed by a very short one.
      cut = analysed_end - last >= kPendingBeforeCut ? last + kMaxChunkSamples : last + (analysed_end - last) / 2;
    } else {
      std::optional<std::size_t> best_eligible, best_any;
      double best_eligible_score = 0, best_any_score = 0;
      for (std::size_t j = next; j < candidates.size() && candidates[j].position <= last + kMaxChunkSamples; ++j) {
        const auto& c = candidates[j];
        const double d = static_cast<double>(c.position - last) / kSampleRate;
        // Missing the 30 s target costs 0.1 per second when late and 0.05 when early; silence
        // beyond 1 s earns nothing more. A 0.8 s pause at 20 s scores 0.8 - 0.5 = 0.3 and beats a
        // 0.3 s pause at 28 s with 0.3 - 0.1 = 0.2.
        const double penalty = d > kTargetChunkSecs ? (d - kTargetChunkSecs) * 0.1 : (kTargetChunkSecs - d) * 0.05;
        const double score = std::min(c.silence_secs, 1.0) - penalty;
        if (!best_any || score > best_any_score) {
          best_any = j;
          best_any_score = score;
        }
        // An eligible cut leaves at least a minimum chunk after it. On equal scores the strict
        // comparison keeps the earlier candidate.
        const bool eligible = analysed_end >= c.position && analysed_end - c.position >= kMinChunkSamples;
        if (eligible && (!best_eligible || score > best_eligible_score)) {
          best_eligible = j;
          best_eligible_score = score;
        }
      }
      // The candidate at next is within reach on this branch, so best_any holds a value even when
      // nothing is eligible.
      cut = candidates[best_eligible ? *best_eligible : *best_any].position;
    }
    cuts.push_back(cut);
    last = cut;
  }
  return cuts;
}

LongFormChunker::LongFormChunker(DetectorFactory factory) : factory_(std::move(factory)) {}

// Scores the audio not yet scored and returns the position reached. The detector is created on the
// first call, so a stream too short to need cutting never builds one. A finalizing call must be
// the last: its padded frame counts as a full one, which would put the next start past audio that
// was never scored.
std::expected<std::uint64_t, std::string> LongFormChunker::advance_vad(bool finalize) {
  if (!detector_) {
    if (!factory_) return std::unexpected(std::string("no voice activity detector"));
    auto created = factory_();
    if (!created) return std::unexpected(std::move(created.error()));
    if (!*created) return std::unexpected(std::string("no voice activity detector"));
    // Every detector scores at least one sample per frame; guard against a
    // broken one rather than divide by zero.
    if ((*created)->frame_size() == 0) return std::unexpected(std::string("VAD frame size must be non-zero"));
    detector_ = std::move(*created);
    frame_size_ = detector_->frame_size();
  }

  // The number of stored scores is the sole record of progress, which is why each batch must
  // return exactly one score per frame. One too many or too few would shift the position of each
  // later frame.
  std::uint64_t scored = frame_probs_.size() * frame_size_;
  auto score = [&](std::span<const float> samples, std::uint64_t frames) -> std::expected<void, std::string> {
    auto probs = detector_->frame_probabilities(samples);
    if (!probs) return std::unexpected(std::move(probs.error()));
    if (probs->size() != frames) {
      return std::unexpected(fmt::format("expected {} frame probabilities, got {}", frames, probs->size()));
    }
    frame_probs_.insert(frame_probs_.end(), probs->begin(), probs->end());
    return {};
  };

  if (end_ - scored >= frame_size_) {
    const std::uint64_t frames = (end_ - scored) / frame_size_;
    // Converts a stream position to a buffer index. This needs base_ <= scored, which holds
    // because push cuts no later than the scored end.
    const auto offset = static_cast<std::size_t>(scored - base_);
    if (auto r = score(std::span<const float>(buffer_).subspan(offset, frames * frame_size_), frames); !r) {
      return std::unexpected(std::move(r.error()));
    }
    scored += frames * frame_size_;
  }
  if (finalize && scored < end_) {
    // The leftover is shorter than a frame and is filled up with zeros. The returned position is
    // the real end of the audio, not the end of the padded frame.
    std::vector<float> padded(frame_size_, 0.0f);
    const auto offset = static_cast<std::size_t>(scored - base_);
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(offset), buffer_.end(), padded.begin());
    if (auto r = score(padded, 1); !r) return std::unexpected(std::move(r.error()));
    scored = end_;
  }
  return scored;
}

// The flag is not cleared here, so later pushes only collect samples and finish releases them as
// one chunk.
void LongFormChunker::vad_failure(const std::string& error) {
  log::warn(kChunkingLogTarget, "Voice activity detection failed at {:.1f}s; decoding the rest in one piece: {}",
            static_cast<double>(end_) / kSampleRate, error);
  vad_failed_ = true;
}

// Takes an absolute position between base_ and end_. Erasing the front and moving base_ together
// keeps the buffer's size equal to end_ - base_, on which the index arithmetic relies.
LongFormChunker::Chunk LongFormChunker::take_chunk(std::uint64_t position) {
  log::debug(kChunkingLogTarget, "Long-form chunk: {:.1f}-{:.1f}s", static_cast<double>(base_) / kSampleRate,
             static_cast<double>(position) / kSampleRate);
  const auto n = static_cast<std::ptrdiff_t>(position - base_);
  Chunk chunk(buffer_.begin(), buffer_.begin() + n);
  buffer_.erase(buffer_.begin(), buffer_.begin() + n);
  base_ = position;
  return chunk;
}

std::vector<LongFormChunker::Chunk> LongFormChunker::push(std::vector<float> samples) {
  end_ += samples.size();
  // An empty buffer takes over the incoming vector, which avoids a copy of the samples.
  if (buffer_.empty()) {
    buffer_ = std::move(samples);
  } else {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  }
  std::vector<Chunk> released;
  // Detection waits until enough audio is pending, then catches up on all complete frames in one
  // call.
  if (vad_failed_ || end_ - base_ <= kPendingBeforeCut) return released;

  auto scored = advance_vad(false);
  if (!scored) {
    vad_failure(scored.error());
    return released;
  }
  const std::uint64_t s = *scored;
  // Rebuilt from the scores of the whole stream each time, since new frames can extend or close
  // the last region.
  const auto regions = speech_regions(frame_probs_, frame_size_, s);
  // Cut only while speech goes on at the end of the scored audio: otherwise
  // the silence at the end may still grow into a better place to cut.
  if (regions.empty() || regions.back().end != s) return released;
  for (std::uint64_t cut : choose_cut_points(silence_gaps(regions, s), s, base_)) {
    // The cut list assumes that the audio ends at s. Once little scored audio is left, the
    // remaining cuts are dropped and chosen again later with more to compare.
    if (s - base_ <= kPendingBeforeCut) break;
    released.push_back(take_chunk(cut));
  }
  return released;
}

std::vector<LongFormChunker::Chunk> LongFormChunker::finish() {
  std::vector<Chunk> released;
  // Audio that fits in one chunk is released without being scored.
  if (!vad_failed_ && end_ - base_ > kMaxChunkSamples) {
    auto scored = advance_vad(true);
    if (!scored) {
      vad_failure(scored.error());
    } else {
      const auto regions = speech_regions(frame_probs_, frame_size_, end_);
      // All cuts are taken here, unlike in push, because no further audio can improve them. The
      // list is computed once, before take_chunk starts moving base_.
      for (std::uint64_t cut : choose_cut_points(silence_gaps(regions, end_), end_, base_)) {
        released.push_back(take_chunk(cut));
      }
    }
  }
  // Releases the tail after the last cut, or everything pending if detection failed. An empty
  // stream yields no chunk.
  if (base_ < end_) released.push_back(take_chunk(end_));
  return released;
}

}  // namespace vumo::chunking
