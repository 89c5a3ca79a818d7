#include "audio_toolkit/chunking/long_form_chunker.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace vumo::chunking {
namespace {

constexpr std::uint64_t kSecond = 16'000;

// A detector whose probabilities are scripted by position: `prob(p)` is the
// speech probability of the frame starting at sample p of the recording.
class ScriptedVad final : public vad::ProbabilityVad {
 public:
  ScriptedVad(std::size_t frame_size, std::function<float(std::uint64_t)> prob,
              std::optional<std::uint64_t> fail_from = std::nullopt)
      : frame_size_(frame_size), prob_(std::move(prob)), fail_from_(fail_from) {}

  std::expected<vad::VadFrame, std::string> push_frame(std::span<const float>) override {
    return vad::VadFrame::noise();
  }
  std::size_t frame_size() const override { return frame_size_; }
  void reset() override {}
  std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> samples) override {
    if (samples.size() % frame_size_ != 0) return std::unexpected(vad::not_whole_frames(frame_size_, samples.size()));
    if (fail_from_ && position_ + samples.size() > *fail_from_) return std::unexpected(std::string("scoring broke"));
    std::vector<float> out;
    for (std::size_t i = 0; i < samples.size(); i += frame_size_) {
      out.push_back(prob_(position_));
      position_ += frame_size_;
    }
    return out;
  }

 private:
  std::size_t frame_size_;
  std::function<float(std::uint64_t)> prob_;
  std::optional<std::uint64_t> fail_from_;
  std::uint64_t position_ = 0;
};

struct Harness {
  std::function<float(std::uint64_t)> prob = [](std::uint64_t) { return 0.9f; };
  std::size_t frame_size = 512;
  std::optional<std::uint64_t> fail_from;
  bool factory_fails = false;
  int detectors_made = 0;

  LongFormChunker make() {
    return LongFormChunker([this]() -> std::expected<std::unique_ptr<vad::ProbabilityVad>, std::string> {
      ++detectors_made;
      if (factory_fails) return std::unexpected(std::string("no model file"));
      return std::make_unique<ScriptedVad>(frame_size, prob, fail_from);
    });
  }
};

// Samples numbered by position, so chunk boundaries and coverage can be read
// back from the chunks themselves.
std::vector<float> ramp(std::uint64_t from, std::uint64_t count) {
  std::vector<float> s(count);
  for (std::uint64_t i = 0; i < count; ++i) s[i] = static_cast<float>(from + i);
  return s;
}

// Pushes `total` samples in pieces of `piece`, then finishes; returns the
// chunk lengths and checks that the chunks are the recording, in order.
std::vector<std::uint64_t> run(LongFormChunker& chunker, std::uint64_t total, std::uint64_t piece,
                               std::vector<std::uint64_t>* released_during_push = nullptr) {
  std::vector<std::vector<float>> chunks;
  for (std::uint64_t at = 0; at < total; at += piece) {
    for (auto& c : chunker.push(ramp(at, std::min(piece, total - at)))) {
      if (released_during_push) released_during_push->push_back(c.size());
      chunks.push_back(std::move(c));
    }
  }
  for (auto& c : chunker.finish()) chunks.push_back(std::move(c));
  std::vector<std::uint64_t> lengths;
  std::uint64_t expected = 0;
  for (const auto& c : chunks) {
    EXPECT_FALSE(c.empty());
    for (float v : c) {
      if (v != static_cast<float>(expected)) {
        ADD_FAILURE() << "sample " << expected << " is out of place";
        return lengths;
      }
      ++expected;
    }
    lengths.push_back(c.size());
  }
  EXPECT_EQ(expected, total);
  return lengths;
}

// Speech everywhere except silences of `silence` samples starting at each of `starts`.
std::function<float(std::uint64_t)> speech_with_silences(std::vector<std::uint64_t> starts, std::uint64_t silence) {
  return [starts, silence](std::uint64_t p) {
    for (auto s : starts) {
      if (p >= s && p < s + silence) return 0.05f;
    }
    return 0.95f;
  };
}

TEST(SpeechRegions, ThresholdsPendingSilenceAndWidening) {
  struct Case {
    const char* name;
    std::vector<float> probs;  // frames of 400 samples
    std::uint64_t end;
    std::vector<SpeechRegion> regions;
  } cases[] = {
      {"no speech", {0.1f, 0.1f, 0.1f}, 1200, {}},
      // 12 frames of speech = 4800 samples; the silence is confirmed 1600
      // samples after it starts; the region ends where the silence began.
      {"one region, widened within the audio",
       {0.1f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
       7200,
       {{0, 5200 + 480}}},
      {"a region of exactly 4000 samples is dropped",
       {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
       6000,
       {}},
      // A dip shorter than 1600 samples does not end the region; middling
      // probabilities keep the pending silence counting.
      {"short dip stays inside the region",
       {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
       5600,
       {{0, 5600}}},
      {"middling probabilities do not restart speech",
       {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.2f, 0.4f, 0.4f, 0.4f, 0.2f, 0.1f},
       6800,
       {{0, 4400 + 480}}},
      // Two regions 2000 samples apart: 480 of the gap goes to each side.
      {"neighbours share the gap",
       {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f,
        0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
       10800,
       {{0, 4400 + 480}, {6400 - 480, 10800}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speech_regions(c.probs, 400, c.end), c.regions) << c.name;
  }
}

TEST(SilenceGaps, OneCandidatePerGap) {
  EXPECT_EQ(silence_gaps({}, 1'600'000), (std::vector<SplitCandidate>{{800'000, 100.0}}));
  EXPECT_EQ(silence_gaps({{16'000, 32'000}, {48'000, 64'000}}, 64'000),
            (std::vector<SplitCandidate>{{8'000, 1.0}, {40'000, 1.0}}));
  EXPECT_EQ(silence_gaps({{0, 32'000}}, 48'000), (std::vector<SplitCandidate>{{40'000, 1.0}}));
}

TEST(ChooseCutPoints, Table) {
  struct Case {
    const char* name;
    std::vector<SplitCandidate> candidates;
    std::uint64_t end;
    std::uint64_t base;
    std::vector<std::uint64_t> cuts;
  } cases[] = {
      {"40 s or less is not cut", {{320'000, 1.0}}, 640'000, 0, {}},
      {"no candidate: 40 s pieces, then halves", {}, 100 * kSecond, 0, {640'000, 1'280'000}},
      {"no candidate, under 45 s left: half", {}, 700'000, 0, {350'000}},
      // 30 s scores best; a longer silence at 20 s loses to the distance penalty.
      {"nearest to 30 s wins", {{20 * kSecond, 0.6}, {30 * kSecond, 0.5}, {38 * kSecond, 1.0}}, 60 * kSecond, 0,
       {30 * kSecond}},
      {"candidates under 5 s after the last cut are skipped", {{4 * kSecond, 1.0}}, 50 * kSecond, 0, {640'000}},
      // Within 5 s of the end: taken only when nothing else is in the window.
      {"candidate too near the end loses to an eligible one", {{10 * kSecond, 0.2}, {42 * kSecond, 5.0}},
       45 * kSecond, 0, {10 * kSecond}},
      {"candidate too near the end taken when alone", {{38 * kSecond, 5.0}}, 41 * kSecond, 0, {38 * kSecond}},
      // 28 s and 31 s both score 1.0 - 0.1.
      {"ties go to the earlier candidate", {{28 * kSecond, 1.0}, {31 * kSecond, 1.0}}, 80 * kSecond, 0,
       {28 * kSecond, 28 * kSecond + 640'000}},
      {"cuts start from the base", {}, 2'000'000, 1'000'000, {1'640'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_cut_points(c.candidates, c.end, c.base), c.cuts) << c.name;
  }
}

TEST(LongFormChunker, ShortRecordingIsOneChunkWithoutADetector) {
  Harness h;
  auto chunker = h.make();
  EXPECT_EQ(run(chunker, 640'000, 16'000), (std::vector<std::uint64_t>{640'000}));
  EXPECT_EQ(h.detectors_made, 0);

  auto empty = h.make();
  EXPECT_TRUE(empty.finish().empty());
}

TEST(LongFormChunker, CutsInTheMiddleOfSilencesWhileSpeechGoesOn) {
  Harness h;
  // Silences of 0.5 s at 28 s, 61 s and 90 s in 120 s of speech.
  h.prob = speech_with_silences({28 * kSecond, 61 * kSecond, 90 * kSecond}, 8'000);
  auto chunker = h.make();
  std::vector<std::uint64_t> during_push;
  auto lengths = run(chunker, 120 * kSecond, 4'000, &during_push);
  ASSERT_EQ(h.detectors_made, 1);
  ASSERT_EQ(lengths.size(), 4u);
  // Each cut lies in the middle of a silence, within one detector frame.
  std::vector<std::uint64_t> ends;
  std::partial_sum(lengths.begin(), lengths.end(), std::back_inserter(ends));
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t middle = std::vector<std::uint64_t>{28, 61, 90}[i] * kSecond + 4'000;
    EXPECT_NEAR(static_cast<double>(ends[i]), static_cast<double>(middle), 512.0) << i;
  }
  for (auto l : lengths) EXPECT_LE(l, 640'000u);
  // The three cuts come out while recording; the rest at finish.
  EXPECT_EQ(during_push.size(), 3u);
}

TEST(LongFormChunker, NoSpeechIsCutAtTheMiddleAndThenByLength) {
  Harness h;
  h.prob = [](std::uint64_t) { return 0.0f; };
  auto chunker = h.make();
  std::vector<std::uint64_t> during_push;
  auto lengths = run(chunker, 100 * kSecond, 16'000, &during_push);
  EXPECT_TRUE(during_push.empty());
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{640'000, 160'000, 640'000, 160'000}));
}

TEST(LongFormChunker, SpeechEndingInSilenceWaitsForFinish) {
  Harness h;
  // Speech for 10 s, then silence: no region reaches the end of the scored
  // audio, so push releases nothing; finish cuts in the long silence, which
  // starts with the first frame after 10 s (160 256).
  h.prob = [](std::uint64_t p) { return p < 10 * kSecond ? 0.9f : 0.0f; };
  auto chunker = h.make();
  std::vector<std::uint64_t> during_push;
  auto lengths = run(chunker, 60 * kSecond, 16'000, &during_push);
  EXPECT_TRUE(during_push.empty());
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{560'368, 399'632}));
}

TEST(LongFormChunker, DetectorFailureReleasesTheRestInOnePiece) {
  struct Case {
    const char* name;
    bool factory_fails;
    std::optional<std::uint64_t> fail_from;
    std::vector<std::uint64_t> lengths;
  } cases[] = {
      {"detector cannot be created", true, std::nullopt, {100 * kSecond}},
      // Scoring breaks after the first cut was released (50 s in).
      {"scoring fails later", false, 50 * kSecond, {640'000, 100 * kSecond - 640'000}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.factory_fails = c.factory_fails;
    h.fail_from = c.fail_from;
    auto chunker = h.make();
    EXPECT_EQ(run(chunker, 100 * kSecond, 16'000), c.lengths) << c.name;
    EXPECT_TRUE(chunker.vad_failed()) << c.name;
  }
}

TEST(LongFormChunker, FinishScoresTheTrailingPartialFrame) {
  Harness h;
  h.frame_size = 1000;
  // Speech everywhere but a silence in the last partial frame region.
  h.prob = speech_with_silences({29 * kSecond}, 16'000);
  auto chunker = h.make();
  auto lengths = run(chunker, 41 * kSecond + 500, 41 * kSecond + 500);
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_EQ(lengths[0], 29 * kSecond + 8'000);
}

}  // namespace
}  // namespace vumo::chunking
