// The engine-backed detector over the stand-in Silero model that the build
// places beside the programs: speech synthesised with flite between
// stretches of digital silence.
#include "audio_toolkit/vad/silero.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/vad/create_vad.h"
#include "tests/support/temp_dir.h"

namespace vumo::vad {
namespace {

namespace fs = std::filesystem;

// Maps the relative model path into the test resource directory without checking that the file
// exists, so a missing model surfaces only when the detector is created.
std::expected<fs::path, std::string> test_resources(std::string_view relative) {
  return fs::path(VUMO_TEST_RESOURCE_DIR) / relative;
}

// Speech from flite (8 or 16 kHz, 16-bit mono) as 16 kHz float samples.
std::vector<float> synthesise(const std::string& text) {
  const fs::path wav = vumo::testing::process_test_dir("vumo-vad") / "speech.wav";
  // The phrase sits between single shell quotes, so it must not contain an apostrophe.
  const std::string cmd = "flite -t '" + text + "' -o '" + wav.string() + "'";
  // An empty vector stands for failure here and below; the caller's size assertion turns it into a
  // test failure.
  if (std::system(cmd.c_str()) != 0) return {};
  auto header = audio::read_wav_header(wav);
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(wav);
  // The format is tested after the file has been read and removed, so an unsupported WAV leaves
  // nothing behind.
  if (!header || header->bits_per_sample != 16 || header->channels != 1) return {};
  std::vector<float> pcm;
  // The bound on `at + 1` drops an odd trailing byte instead of reading past the end.
  for (std::size_t at = header->data_offset; at + 1 < bytes.size(); at += 2) {
    // Samples are little-endian. The unsigned casts stop a low byte of 0x80 or more from
    // sign-extending over the high byte; the bytes 00 80 give -32768, which scales to -1.0.
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                             (static_cast<unsigned char>(bytes[at + 1]) << 8));
    pcm.push_back(v / 32768.0f);
  }
  // Every rate other than 16000 is treated as 8 kHz and doubled below.
  if (header->sample_rate == 16000) return pcm;
  std::vector<float> out;  // 8 kHz: linear interpolation to 16 kHz
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    out.push_back(pcm[i]);
    // The last sample has no right neighbour and is repeated, so n samples become exactly 2n: {0,
    // 1} gives {0, 0.5, 1, 1}.
    out.push_back(i + 1 < pcm.size() ? 0.5f * (pcm[i] + pcm[i + 1]) : pcm[i]);
  }
  return out;
}

TEST(SileroVadTest, FindsSpeechBetweenSilences) {
  const auto speech = synthesise("the quick brown fox jumps over the lazy dog");
  ASSERT_GT(speech.size(), 16000u) << "flite produced no speech";

  auto vad = create_vad(settings::VadBackend::Silero, test_resources);
  ASSERT_TRUE(vad) << vad.error();
  const std::size_t f = (*vad)->frame_size();
  ASSERT_GT(f, 0u);

  // Rounded down to whole frames so that speech starts on a frame boundary; a frame of 512 would
  // give 31 frames, or 15872 samples.
  const std::size_t silence = 16000 / f * f;  // about one second of zeros
  std::vector<float> audio(silence, 0.0f);
  audio.insert(audio.end(), speech.begin(), speech.end());
  // Rounded up to whole frames, because the loops below take `subspan(at, f)` and need a full
  // frame at each step.
  audio.resize((audio.size() + f - 1) / f * f, 0.0f);
  const std::size_t speech_end = audio.size();
  audio.resize(audio.size() + silence, 0.0f);

  // Frame by frame, as the recording sink drives it.
  std::size_t speech_frames_in_speech = 0, speech_frames_in_silence = 0;
  for (std::size_t at = 0; at < audio.size(); at += f) {
    auto r = (*vad)->push_frame(std::span<const float>(audio).subspan(at, f));
    ASSERT_TRUE(r) << r.error();
    if (!r->is_speech()) continue;
    // Equal pointers show that the raw detector hands back the caller's samples, not a copy.
    EXPECT_EQ(r->samples.data(), audio.data() + at);
    // The detector may trail the end of speech by a few frames.
    if (at >= silence && at < speech_end) ++speech_frames_in_speech;
    else if (at < silence || at >= speech_end + 4000) ++speech_frames_in_silence;
  }
  // More than a third of the speech frames is enough, since the phrase has pauses and quiet sounds
  // that may be scored as noise.
  EXPECT_GT(speech_frames_in_speech, (speech_end - silence) / f / 3);
  // Speech reported in the first 4000 samples after `speech_end`, a quarter of a second, is in
  // neither count.
  EXPECT_EQ(speech_frames_in_silence, 0u);

  // The smoothed detector returns one segment that covers the speech and
  // no silence from before its lead-in.
  auto smoothed = create_smoothed_vad(settings::VadBackend::Silero, test_resources);
  ASSERT_TRUE(smoothed) << smoothed.error();
  std::size_t kept = 0;
  for (std::size_t at = 0; at < audio.size(); at += f) {
    auto r = (*smoothed)->push_frame(std::span<const float>(audio).subspan(at, f));
    ASSERT_TRUE(r) << r.error();
    // Counts samples, not calls, because the call that opens a segment returns several frames at
    // once.
    if (r->is_speech()) kept += r->samples.size();
  }
  EXPECT_GE(kept, speech.size() / 2);
  // Over half a second of the two silences must have been withheld, which a detector passing
  // everything through would not manage.
  EXPECT_LT(kept, audio.size() - silence / 2);
}

TEST(SileroVadTest, ChecksFrameLengths) {
  auto vad = create_vad(settings::VadBackend::Silero, test_resources);
  ASSERT_TRUE(vad) << vad.error();
  const std::size_t f = (*vad)->frame_size();
  auto r = (*vad)->push_frame(std::vector<float>(f + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), wrong_frame_length(f, f + 1));
  auto p = (*vad)->frame_probabilities(std::vector<float>(f + 3));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), not_whole_frames(f, f + 3));
  // Empty input is zero whole frames, so it succeeds with no probabilities.
  p = (*vad)->frame_probabilities({});
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->empty());
  (*vad)->reset();
  // Checks only that a frame of the right length is accepted after the rejected calls and a reset,
  // not what the verdict is.
  EXPECT_TRUE((*vad)->push_frame(std::vector<float>(f)));
}

TEST(SileroVadTest, CreationFailures) {
  // The resolver succeeds here, so the failure has to come from loading the model.
  auto missing = create_vad(settings::VadBackend::Silero, [](std::string_view) {
    return std::expected<fs::path, std::string>(fs::path("/nonexistent/silero.gguf"));
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to create SileroVad: Failed to load VAD model: "))
      << missing.error();

  // A failing resolver is reported under its own prefix, with its text kept at the end.
  auto unresolved = create_smoothed_vad(settings::VadBackend::Silero, [](std::string_view) {
    return std::expected<fs::path, std::string>(std::unexpected(std::string("no resource dir")));
  });
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "Failed to resolve VAD path: no resource dir");

  // The in-process backend needs no file.
  auto earshot = create_smoothed_vad(settings::VadBackend::Earshot, [](std::string_view) {
    return std::expected<fs::path, std::string>(std::unexpected(std::string("unused")));
  });
  ASSERT_TRUE(earshot);
  EXPECT_EQ((*earshot)->frame_size(), 256u);
}

}  // namespace
}  // namespace vumo::vad
