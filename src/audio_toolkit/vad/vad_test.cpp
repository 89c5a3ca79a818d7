/*
 * Tests the smoothing state machine with scripted verdicts and the Earshot detector with synthetic
 * tones. For the smoothing tests, `run` fills each frame with its own number and `describe` turns
 * the returned samples back into those numbers, so an expected string shows exactly which frames
 * came out at which step. The Earshot tests feed real samples and check input errors, scores
 * around changes of loudness, repeatability after a reset, and that returned speech is the
 * caller's own memory.
 */
#include "audio_toolkit/vad/vad.h"

#include <cmath>
#include <numbers>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "audio_toolkit/vad/earshot.h"

namespace vumo::vad {
namespace {

// A raw detector whose verdicts come from a script: 'V' voiced, 'U'
// unvoiced, 'E' an error. Frames are identified by their first sample.
class ScriptedVad final : public ProbabilityVad {
 public:
  // `resets` is optional; when given, the counter must outlive the detector, which keeps only the
  // pointer.
  ScriptedVad(std::size_t frame_size, std::string script, int* resets = nullptr)
      : frame_size_(frame_size), script_(std::move(script)), resets_(resets) {}

  std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override {
    // Once the script is used up, every further frame is unvoiced. An 'E' also consumes its
    // letter, so the script stays in step with the frames pushed.
    const char v = next_ < script_.size() ? script_[next_++] : 'U';
    if (v == 'E') return std::unexpected(std::string("scripted failure"));
    return v == 'V' ? VadFrame::speech(frame) : VadFrame::noise();
  }
  std::size_t frame_size() const override { return frame_size_; }
  // Only counts the call. The script position is kept, so frames pushed after a reset go on with
  // the next letter.
  void reset() override {
    if (resets_) ++*resets_;
  }
  std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float>) override {
    return std::vector<float>{};
  }

 private:
  std::size_t frame_size_;
  std::string script_;
  std::size_t next_ = 0;
  int* resets_;
};

// "-" for noise, "!" for an error, else the ids of the returned frames as
// runs ("3-7" or "3"), comma-separated.
std::string describe(const std::expected<VadFrame, std::string>& r, std::size_t frame_size) {
  if (!r) return "!";
  if (!r->is_speech()) return "-";
  std::vector<int> ids;
  // Reads the first sample of each frame as its id, which works because `run` fills whole frames
  // with one small integer that a float holds exactly.
  for (std::size_t at = 0; at < r->samples.size(); at += frame_size)
    ids.push_back(static_cast<int>(r->samples[at]));
  std::string out;
  // Joins consecutive ids into runs: 3, 4, 5, 9 becomes "3-5,9". A gap or a repeated id starts a
  // new run, so lost or doubled frames show up in the text.
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += i == j ? std::to_string(ids[i]) : fmt::format("{}-{}", ids[i], ids[j]);
    i = j + 1;
  }
  return out;
}

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Pushes one frame per script letter and describes each result.
std::vector<std::string> run(SmoothedVad& vad, std::size_t count, int first_id = 0) {
  std::vector<std::string> out;
  // One buffer serves all the frames. A speech result may point into it, so each result is
  // described before the next fill, while lead-in frames keep their ids because the detector
  // copied them.
  std::vector<float> frame(vad.frame_size());
  for (std::size_t i = 0; i < count; ++i) {
    std::fill(frame.begin(), frame.end(), static_cast<float>(first_id + static_cast<int>(i)));
    out.push_back(describe(vad.push_frame(frame), vad.frame_size()));
  }
  return out;
}

TEST(SmoothedVadTest, FrameCountsFollowTheFrameSize) {
  struct Case {
    std::size_t frame_size, prefill, onset;
  };
  // For 512 samples, 14.06 rounds up to 15 and 1.875 to 2. 7200 samples are exactly 450 ms and
  // 7201 just over, so both give 1. At one sample per frame the counts equal the sample counts,
  // 7200 and 960.
  for (const Case c : {Case{256, 29, 4}, Case{512, 15, 2}, Case{7200, 1, 1}, Case{7201, 1, 1},
                       Case{100000, 1, 1}, Case{1, 7200, 960}}) {
    SmoothedVad vad(std::make_unique<ScriptedVad>(c.frame_size, ""));
    EXPECT_EQ(vad.prefill_frames(), c.prefill) << c.frame_size;
    EXPECT_EQ(vad.hangover_frames(), c.prefill) << c.frame_size;
    EXPECT_EQ(vad.onset_frames(), c.onset) << c.frame_size;
    EXPECT_EQ(vad.frame_size(), c.frame_size);
  }
  // A frame size of zero must throw instead of reaching the division.
  EXPECT_THROW(SmoothedVad(std::make_unique<ScriptedVad>(0, "")), std::logic_error);
}

TEST(SmoothedVadTest, OnsetHangoverAndLeadIn) {
  // Frame size 256: onset 4 frames, hangover 29, ring of 30.
  struct Case {
    const char* name;
    std::string script;
    // Expected results of the listed steps (index, description).
    std::vector<std::pair<std::size_t, std::string>> expect;
  };
  const std::string onset = "VVVV";
  // Steps count from 0, so "VVVV" opens a segment at step 3 with 29 hangover frames left. Steps 4
  // to 32 use them up and step 33 ends the segment. In the reload case the voiced step 24 sets the
  // count back to 29, which moves the end to step 54. In the lead-in case the onset falls on step
  // 43 and the ring of 30 reaches back to frame 14.
  const std::vector<Case> cases = {
      {"onset after silence returns the buffered frames at once", onset,
       {{0, "-"}, {1, "-"}, {2, "-"}, {3, "0-3"}}},
      {"lead-in holds at most 30 frames, oldest first", repeat('U', 40) + onset,
       {{42, "-"}, {43, "14-43"}}},
      {"an unvoiced frame restarts the onset count", "VVVUVVVV",
       {{3, "-"}, {6, "-"}, {7, "0-7"}}},
      {"29 hangover frames, then the 30th ends the segment", onset + repeat('U', 30) + "V",
       {{4, "4"}, {32, "32"}, {33, "-"}, {34, "-"}}},
      {"a voiced frame in the hangover reloads it",
       onset + repeat('U', 20) + "V" + repeat('U', 30),
       {{24, "24"}, {25, "25"}, {53, "53"}, {54, "-"}}},
      {"the frame that ended a segment is lead-in of the next, nothing twice",
       onset + repeat('U', 30) + "UU" + onset,
       {{33, "-"}, {38, "-"}, {39, "33-39"}}},
      {"an error keeps the frame unflagged and the counters unchanged", "VVVEV",
       {{3, "!"}, {4, "0-4"}}},
      {"an error in speech keeps the hangover count", onset + repeat('U', 28) + "EUU",
       {{31, "31"}, {32, "!"}, {33, "33"}, {34, "-"}}},
  };
  for (const auto& c : cases) {
    SmoothedVad vad(std::make_unique<ScriptedVad>(256, c.script));
    // The one extra push runs past the script and counts as unvoiced.
    const auto results = run(vad, c.script.size() + 1);
    for (const auto& [step, want] : c.expect) EXPECT_EQ(results.at(step), want) << c.name << ", step " << step;
  }
}

TEST(SmoothedVadTest, SpeechReturnsTheCallersFrameWithoutCopying) {
  SmoothedVad vad(std::make_unique<ScriptedVad>(256, std::string(10, 'V')));
  std::vector<float> frame(256, 1.0f);
  // These frames complete the onset, whose result comes from the detector's own buffer; only the
  // next push returns the caller's span.
  for (std::size_t i = 0; i < vad.onset_frames(); ++i) ASSERT_TRUE(vad.push_frame(frame));
  auto r = vad.push_frame(frame);
  ASSERT_TRUE(r && r->is_speech());
  EXPECT_EQ(r->samples.data(), frame.data());
  EXPECT_EQ(r->samples.size(), 256u);
  // `is_voice` is the inherited version, so it pushes the frame and advances the detector like any
  // other call.
  auto v = vad.is_voice(frame);
  ASSERT_TRUE(v);
  EXPECT_TRUE(*v);
}

TEST(SmoothedVadTest, TailStats) {
  struct Case {
    const char* name;
    std::string script;
    VadTailStats expected;
  };
  // The numbers are withheld, voiced, onset count and hangover left. In the fourth case 29
  // unvoiced frames use up the hangover while still being emitted, the next one ends the segment,
  // and "UV" follows: three withheld, one voiced. In the last case the ring has dropped the three
  // voiced frames, leaving 30 unvoiced ones.
  const std::vector<Case> cases = {
      {"fresh", "", {0, 0, 0, 0, false}},
      {"waiting with voiced frames", "UUVV", {4, 2, 2, 0, false}},
      {"in speech", "VVVVU", {0, 0, 0, 28, true}},
      {"segment ended by silence", "VVVV" + repeat('U', 29) + "UUV", {3, 1, 1, 0, false}},
      {"withheld frames stop at the ring's size", repeat('V', 3) + repeat('U', 50), {30, 0, 0, 0, false}},
  };
  for (const auto& c : cases) {
    SmoothedVad vad(std::make_unique<ScriptedVad>(256, c.script));
    run(vad, c.script.size());
    EXPECT_EQ(vad.tail_stats(), c.expected) << c.name;
  }
}

TEST(SmoothedVadTest, ResetEmptiesTheRingAndKeepsTheNewHangover) {
  int resets = 0;
  SmoothedVad vad(std::make_unique<ScriptedVad>(256, repeat('U', 10) + "VV" + "VVVV" + "UUUU", &resets));
  vad.set_hangover_frames(2);
  // Consumes the ten 'U' and two 'V', leaving an onset count of 2 that the reset has to clear.
  // Otherwise the segment would open two frames early.
  run(vad, 12);
  vad.reset();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(vad.tail_stats(), (VadTailStats{0, 0, 0, 0, false}));
  // Fresh onset: only frames pushed after the reset are lead-in; the
  // hangover is the new count of 2.
  const auto results = run(vad, 8, 100);
  // Frame 103 completes a full onset of four. Frames 104 and 105 use the two hangover frames and
  // 106 ends the segment.
  EXPECT_EQ(results, (std::vector<std::string>{"-", "-", "-", "100-103", "104", "105", "-", "-"}));
  EXPECT_EQ(vad.hangover_frames(), 2u);
}

// ---- EarshotVad ----

std::vector<float> tone(std::size_t n, float amplitude, float hz = 220.0f, std::size_t offset = 0) {
  // `offset` shifts the sample index, so a later block can continue the phase of an earlier one.
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * (i + offset) / 16000.0f);
  return out;
}

TEST(EarshotVadTest, RejectsBadInput) {
  EarshotVad vad;
  struct Case {
    std::vector<float> samples;
    std::string push_error;
  };
  // A single bad sample, once inside the frame and once at its very end, must be enough to reject
  // it.
  std::vector<float> with_nan(256, 0.1f), with_inf(256, 0.1f);
  with_nan[17] = std::nanf("");
  with_inf[255] = -INFINITY;
  const std::vector<Case> cases = {
      {std::vector<float>(255), "expected 256 samples, got 255"},
      {std::vector<float>(257), "expected 256 samples, got 257"},
      {{}, "expected 256 samples, got 0"},
      {with_nan, "Earshot VAD input contained a non-finite sample"},
      {with_inf, "Earshot VAD input contained a non-finite sample"},
  };
  for (const auto& c : cases) {
    auto r = vad.push_frame(c.samples);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.push_error);
  }
  auto p = vad.frame_probabilities(std::vector<float>(300));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "expected whole 256-sample frames, got 300 samples");
  std::vector<float> frames(512, 0.0f);
  // Sample 400 lies in the second frame, so one bad frame fails the whole call even though the
  // first is valid.
  frames[400] = std::nanf("");
  p = vad.frame_probabilities(frames);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "Earshot VAD input contained a non-finite sample");
  p = vad.frame_probabilities({});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  // Still usable after the errors.
  EXPECT_TRUE(vad.push_frame(std::vector<float>(256)));
}

TEST(EarshotVadTest, TellsSoundFromSilenceAndResets) {
  std::vector<float> audio(256 * 20, 0.0f);
  const auto loud = tone(256 * 20, 0.3f);
  audio.insert(audio.end(), loud.begin(), loud.end());
  audio.insert(audio.end(), 256 * 20, 0.0f);

  EarshotVad vad;
  auto probs = vad.frame_probabilities(audio);
  ASSERT_TRUE(probs);
  ASSERT_EQ(probs->size(), 60u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_LT((*probs)[i], 0.5f) << i;
  // The three frames after each change, 20 to 22 and 40 to 42, are left unchecked to give the
  // score time to settle.
  for (std::size_t i = 23; i < 40; ++i) EXPECT_GE((*probs)[i], 0.5f) << i;
  for (std::size_t i = 43; i < 60; ++i) EXPECT_LT((*probs)[i], 0.5f) << i;

  vad.reset();
  auto again = vad.frame_probabilities(audio);
  ASSERT_TRUE(again);
  // Exact equality is intended: after a reset the same audio must score the same, with nothing
  // carried over from the first pass.
  EXPECT_EQ(*again, *probs);

  // Speech returns the frame as passed in.
  EarshotVad fresh;
  VadFrame last;
  for (std::size_t at = 0; at < 256 * 5; at += 256) {
    auto r = fresh.push_frame(std::span<const float>(loud).subspan(at, 256));
    ASSERT_TRUE(r);
    last = *r;
  }
  ASSERT_TRUE(last.is_speech());
  // The fifth frame starts at sample 1024, and the result must point there in `loud`.
  EXPECT_EQ(last.samples.data(), loud.data() + 256 * 4);
}

TEST(EarshotVadTest, ScoresOutOfRangeSamplesAsClamped) {
  // An amplitude of 0.9 keeps the tone within range, so the two frames differ only at samples 10
  // and 20.
  auto frame = tone(256, 0.9f);
  auto clamped = frame;
  frame[10] = 1.5f;
  frame[20] = -3.0f;
  clamped[10] = 1.0f;
  clamped[20] = -1.0f;
  // Each input gets its own detector, so any state carried between the four rounds comes from that
  // input alone.
  EarshotVad a, b;
  std::vector<float> pa, pb;
  for (int i = 0; i < 4; ++i) {
    pa.push_back(a.frame_probabilities(frame).value().at(0));
    pb.push_back(b.frame_probabilities(clamped).value().at(0));
  }
  EXPECT_EQ(pa, pb);
  auto r = a.push_frame(frame);
  ASSERT_TRUE(r && r->is_speech());
  EXPECT_EQ(r->samples.data(), frame.data());
  // Clamping affects the score only; the returned sample keeps its original 1.5.
  EXPECT_EQ(r->samples[10], 1.5f);
}

}  // namespace
}  // namespace vumo::vad
