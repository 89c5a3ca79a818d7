// File decoding: one spoken sentence written by the ffmpeg tool in every
// format we read comes back at its length and is still recognised by the
// default English model; exact lengths, mixing and the failures are checked
// on small files written here.
#include "audio_toolkit/audio/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace fs = std::filesystem;
using vumo::audio::decode_audio_file;

namespace {

// Both the text that is spoken and the reference the recognised words are compared with, so the
// two cannot drift apart. It has nine words, which sets how coarse the word error rate is.
constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the ffmpeg tool quietly; true when it succeeded.
bool ffmpeg(const std::string& args) {
  // `-nostdin` keeps ffmpeg from reading the test run's input and `-y` lets it replace an existing
  // file without asking. Zero from `std::system` means that the shell ran and the tool succeeded;
  // a missing tool gives non-zero too.
  return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

// The cast to unsigned keeps the two's complement bits, so -16384 goes out as 49152, which reads
// back as -16384.
std::string pcm16(const std::vector<std::int16_t>& values) {
  std::string s;
  for (auto v : values) vumo::testing::put16(s, static_cast<std::uint16_t>(v));
  return s;
}

// Speaks the sentence once for the whole suite, as the tests only read `speech.wav`. They also
// share one directory, so a new test needs file names of its own or it overwrites another's input.
class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(vumo::testing::process_test_dir("audio_decode"));
    speech_ = new fs::path(*dir_ / "speech.wav");
    auto spoken = vumo::testing::speak_to_wav("slt", kSentence, *speech_);
    ASSERT_TRUE(spoken) << spoken.error();
  }
  static void TearDownTestSuite() {
    // The directory goes first because its path is read through `dir_`, which is deleted below.
    fs::remove_all(*dir_);
    delete speech_;
    delete dir_;
  }
  static fs::path* dir_;
  static fs::path* speech_;
};
fs::path* DecodeTest::dir_ = nullptr;
fs::path* DecodeTest::speech_ = nullptr;

// Each format passes two checks: the length shows lost or surplus frames, and the recognised words
// show audio that has the right length but the wrong content. One model and one session serve all
// formats.
TEST_F(DecodeTest, EveryFormatComesBackAtItsLengthAndIsRecognised) {
  ASSERT_TRUE(vumo::engine::init_backends_default());
  auto model = vumo::engine::EngineModel::load(VUMO_TEST_DEFAULT_MODEL, {});
  ASSERT_TRUE(model) << model.error().to_string();
  auto session = vumo::engine::EngineSession::open(*model);
  ASSERT_TRUE(session) << session.error().to_string();

  // This count is compared directly with decoded output, so the spoken file has to be at 16 kHz.
  // Requiring more than 16000 samples, one second, keeps an almost empty recording from passing
  // the length checks.
  const std::size_t length = vumo::testing::read_wav_samples(*speech_).size();
  ASSERT_GT(length, 16000u);
  const std::string in = "-i " + speech_->string() + " ";
  // The generated picture has no end of its own; `-shortest` in the video's arguments stops the
  // file where the speech ends.
  const std::string picture = "-f lavfi -i color=c=blue:s=32x32:r=10 ";

  struct Format {
    const char* name;
    std::string args;         // ffmpeg's arguments before the output file
    // Used as the allowed difference in length, since a codec may pad or trim by up to a frame.
    // For MP3, 1152 x 16000 / 44100 is 417 in integer division, and the added 1 makes up for the
    // lost fraction: 418.
    std::size_t frame_at_16k;  // one codec frame in output samples (a few for resampled PCM)
  };
  const Format formats[] = {
      {"stereo.wav", in + "-ar 44100 -ac 2 -c:a pcm_s16le", 4},
      {"mono.flac", in + "-c:a flac", 1},
      {"speech.mp3", in + "-ar 44100 -c:a libmp3lame -b:a 64k", 1152 * 16000 / 44100 + 1},
      {"speech.ogg", in + "-ar 22050 -c:a libvorbis -q:a 4", 2048 * 16000 / 22050 + 1},
      {"speech.opus", in + "-c:a libopus -b:a 32k", 320},
      {"speech.m4a", in + "-ar 48000 -c:a aac -b:a 64k", 1024 * 16000 / 48000 + 1},
      {"speech.mkv", in + "-ar 11025 -ac 2 -c:a flac", 4},
      {"video.mp4", picture + in + "-shortest -c:v mpeg4 -ar 48000 -ac 2 -c:a aac -b:a 96k",
       1024 * 16000 / 48000 + 1},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const fs::path file = *dir_ / f.name;
    ASSERT_TRUE(ffmpeg(f.args + " " + file.string()));
    auto samples = decode_audio_file(file);
    ASSERT_TRUE(samples) << samples.error().message;
    // Signed, because the decoded length may fall short of the reference and an unsigned
    // difference would wrap to a huge number.
    const auto got = static_cast<std::ptrdiff_t>(samples->size());
    EXPECT_LE(std::abs(got - static_cast<std::ptrdiff_t>(length)), static_cast<std::ptrdiff_t>(f.frame_at_16k))
        << "decoded " << got << " samples of " << length;

    auto heard = session->run(vumo::testing::pad_with_silence(*samples), vumo::engine::RunOptions{});
    ASSERT_TRUE(heard) << heard.error().to_string();
    const auto reference = vumo::testing::words_of(kSentence);
    const double wer = double(vumo::testing::word_edit_distance(reference, vumo::testing::words_of(heard->text))) /
                       double(reference.size());
    // With nine reference words one wrong word gives 0.11 and passes, two give 0.22 and fail.
    EXPECT_LE(wer, 0.15) << "word error rate " << wer;
  }
}

TEST_F(DecodeTest, FailuresNameWhatWentWrong) {
  const fs::path video_only = *dir_ / "picture.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=blue:s=32x32:r=10 -t 1 -c:v mpeg4 " + video_only.string()));
  const fs::path m4a = *dir_ / "whole.m4a";
  ASSERT_TRUE(ffmpeg("-i " + speech_->string() + " -c:a aac " + m4a.string()));
  std::ifstream whole(m4a, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string m4a_bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());

  const fs::path noise = *dir_ / "noise.mp3";
  std::string junk(4096, '\0');
  std::uint32_t seed = 7;
  // The fixed seed gives the same bytes on each run. The top eight bits are taken because the low
  // bits of such a generator repeat after short cycles. The name ends in `.mp3`, so the case also
  // shows that the extension alone does not make a file acceptable.
  for (auto& c : junk) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  write_file(noise, junk);
  const fs::path header_only = *dir_ / "header_only.wav";
  // Cut so short that the container is still recognised but no packet can be decoded, which is a
  // different failure from having no audio track.
  write_file(header_only, vumo::testing::wav_bytes({}, pcm16(std::vector<std::int16_t>(16000, 1000))).substr(0, 56));
  // Two Ogg streams chained one after the other, the second at another rate.
  const fs::path chained = *dir_ / "chained.ogg";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=f=440:d=1:r=44100 -c:a libvorbis " + (*dir_ / "a.ogg").string()));
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=f=440:d=1:r=48000 -c:a libvorbis " + (*dir_ / "b.ogg").string()));
  ASSERT_EQ(std::system(("cat " + (*dir_ / "a.ogg").string() + " " + (*dir_ / "b.ogg").string() + " > " +
                         chained.string()).c_str()), 0);
  const fs::path half_m4a = *dir_ / "half.m4a";
  write_file(half_m4a, m4a_bytes.substr(0, m4a_bytes.size() / 2));  // the index comes last and is cut off

  struct Case {
    fs::path file;
    // Only the beginning is fixed here; what follows a colon is FFmpeg's own text and may differ
    // between its versions.
    std::string message_start;
  };
  const Case cases[] = {
      {*dir_ / "missing.wav", "Failed to open " + (*dir_ / "missing.wav").string()},
      {*dir_, "Failed to open " + dir_->string()},
      {noise, "Not a supported audio or video file: "},
      {half_m4a, "Not a supported audio or video file: "},
      {header_only, "The file has no audio"},
      {video_only, "The file has no audio track"},
      {chained, "The file's sample rate changes partway through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto r = decode_audio_file(c.file);
    ASSERT_FALSE(r);
    // `rfind` with position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest of the message.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
  }
  // The message names the path only; the operating system's reason is kept apart in `cause`.
  auto missing = decode_audio_file(*dir_ / "missing.wav");
  EXPECT_NE(missing.error().cause.find("No such file"), std::string::npos) << missing.error().cause;
}

TEST_F(DecodeTest, ADamagedPacketIsSkippedWithAWarning) {
  const fs::path m4a = *dir_ / "damaged.m4a";
  ASSERT_TRUE(ffmpeg("-i " + speech_->string() + " -c:a aac " + m4a.string()));
  auto whole = decode_audio_file(m4a);
  ASSERT_TRUE(whole) << whole.error().message;
  // Opening for both reading and writing keeps the existing bytes; output mode alone would empty
  // the file. The junk then replaces 64 bytes in the middle, where the audio data lies, and leaves
  // the size and the index as they were.
  std::fstream f(m4a, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(fs::file_size(m4a) / 2));
  const std::string junk(64, '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  f.close();

  // Created after the undamaged decode, so that the warnings counted below come from the damaged
  // file.
  vumo::testing::LogCapture log;
  auto damaged = decode_audio_file(m4a);
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_GE(log.count("Skipping an undecodable packet: "), 1) << log.all();
  EXPECT_LT(damaged->size(), whole->size());
  // The speech is encoded at its own 16 kHz, so a packet's 1024 samples are also 1024 output
  // samples. A skipped packet leaves no silence behind, hence the shorter result. The unsigned
  // subtraction relies on the whole file having more than 2048 samples.
  EXPECT_GE(damaged->size(), whole->size() - 2048);  // one or two AAC packets of 1024 samples
}

TEST_F(DecodeTest, SixteenKilohertzIsKeptAsItIsAndOtherRatesGiveTheExactLength) {
  // Mono at 16 kHz: sample for sample.
  const std::vector<std::int16_t> ramp = {0, 16384, -16384, 32767, -32768, 1};
  const fs::path mono = *dir_ / "mono16k.wav";
  write_file(mono, vumo::testing::wav_bytes({}, pcm16(ramp)));
  auto m = decode_audio_file(mono);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), ramp.size());
  // Full scale is 32768, so 16384 becomes 0.5 and -32768 exactly -1, while 32767 stays just below
  // 1.
  for (std::size_t i = 0; i < ramp.size(); ++i) EXPECT_FLOAT_EQ((*m)[i], float(ramp[i]) / 32768.0f);

  // Stereo: the mean of the two channels; opposite phases cancel out.
  const fs::path stereo = *dir_ / "stereo16k.wav";
  write_file(stereo, vumo::testing::wav_bytes({.channels = 2}, pcm16({8192, 0, 8000, -8000, -16384, 16384})));
  auto s = decode_audio_file(stereo);
  ASSERT_TRUE(s) << s.error().message;
  // Six values make three frames. The first is (8192 + 0) / 2 / 32768 = 0.125, which a float holds
  // exactly, so the vectors can be compared without a tolerance.
  EXPECT_EQ(*s, (std::vector<float>{0.125f, 0.0f, 0.0f}));

  // Other rates: exactly ceil(frames x 16000 / rate) samples, and a tone
  // keeps its level (the start delay is dropped, not kept as silence).
  struct Rate {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t expected;
  };
  // The cases cover whole seconds and results that must round up: 48001 frames at 48000 Hz give
  // 16000.33, so 16001, and 5000 at 11025 Hz give 7256.2, so 7257. The single frame never fills a
  // chunk of 1024, so its two samples depend on the final flush.
  for (const Rate& r : {Rate{44100, 44100, 16000}, Rate{8000, 8000, 16000}, Rate{8000, 1, 2},
                        Rate{48000, 48001, 16001}, Rate{11025, 5000, 7257}}) {
    SCOPED_TRACE(r.rate);
    std::vector<std::int16_t> tone(r.frames);
    for (std::size_t i = 0; i < r.frames; ++i) {
      tone[i] = static_cast<std::int16_t>(16384 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / r.rate));
    }
    // Both 8000 Hz cases use the same name; the second replaces the first only after that one has
    // been decoded and checked.
    const fs::path file = *dir_ / ("tone" + std::to_string(r.rate) + ".wav");
    write_file(file, vumo::testing::wav_bytes({.rate = r.rate}, pcm16(tone)));
    auto out = decode_audio_file(file);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->size(), r.expected);
    // Leaves out the short cases: with two output samples, `size() - 1600` below would wrap around
    // and the loop would run past the end.
    if (r.frames >= 8000) {
      double energy = 0;
      // Skips 0.1 s at each end, where the tone starts and stops and the resampler's edges would
      // disturb the level. The 3200 samples left out are also taken off the divisor.
      for (std::size_t i = 1600; i < out->size() - 1600; ++i) energy += double((*out)[i]) * (*out)[i];
      const double rms = std::sqrt(energy / double(out->size() - 3200));
      // A sine's RMS is its peak over the square root of two; the peak of 16384 is 0.5, so about
      // 0.354 is expected.
      EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.02);
      // In step with the source within two samples (one sample moves this
      // tone by up to 0.086): the resampler's delay is not left in.
      for (std::size_t i = 400; i < 1200; i += 37) {
        EXPECT_NEAR((*out)[i], 0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000.0), 0.18) << i;
      }
    }
  }
}

TEST_F(DecodeTest, ALongFileComesOutInBlocksThatAddUpToTheWholeAndASinkCanStopIt) {
  // 40 s at 44.1 kHz: several blocks of output.
  const std::uint32_t rate = 44100;
  std::vector<std::int16_t> tone(40 * rate);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 300.0 * double(i) / rate));
  }
  const fs::path file = *dir_ / "long44k.wav";
  write_file(file, vumo::testing::wav_bytes({.rate = rate}, pcm16(tone)));
  const auto whole = decode_audio_file(file);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), 40u * 16000u);

  auto decoder = vumo::audio::AudioFileDecoder::open(file);
  ASSERT_TRUE(decoder) << decoder.error().message;
  // PCM has a fixed size per frame, so the announced length is exact here and not an estimate.
  EXPECT_EQ(decoder->announced_samples(), std::optional<std::uint64_t>(40 * 16000));
  std::vector<float> joined;
  std::size_t blocks = 0;
  auto count = decoder->decode([&](std::span<const float> block) -> std::expected<void, std::string> {
    EXPECT_LE(block.size(), vumo::audio::kDecodeBlockSamples);
    // A span does not own its samples, so they are copied before the sink returns.
    joined.insert(joined.end(), block.begin(), block.end());
    ++blocks;
    return {};
  });
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, whole->size());
  // 640000 samples in blocks of at most 262144 need at least three calls.
  EXPECT_GE(blocks, 3u);
  // Exact equality: cutting the output into blocks must not change, drop or repeat a sample at a
  // boundary.
  EXPECT_EQ(joined, *whole);

  // A sink that refuses ends the decode with its own message.
  auto again = vumo::audio::AudioFileDecoder::open(file);
  ASSERT_TRUE(again);
  auto refused = again->decode([](std::span<const float>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No space left on device"));
  });
  ASSERT_FALSE(refused);
  // The sink's text arrives without a prefix, so the caller can show the reason for a failed write
  // as it is.
  EXPECT_EQ(refused.error().message, "No space left on device");
}

}  // namespace
