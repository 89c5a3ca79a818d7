/*
 * Drives the chunked decoder with a detector that hears speech everywhere and an engine that
 * merely records its calls. With no silence to cut at, chunk sizes follow from the length of the
 * audio alone, so the tests can expect exact sample counts. They cover the order and timing of
 * decoding, the stop at the first failure, and a run prepared late from the first chunk.
 */
#include "managers/transcription/chunked/chunked_decoder.h"

#include <gtest/gtest.h>

namespace vumo::transcription {
namespace {

// Every frame is speech: the chunker cuts 40 s pieces.
class AllSpeech final : public vad::ProbabilityVad {
 public:
  std::expected<vad::VadFrame, std::string> push_frame(std::span<const float>) override {
    return vad::VadFrame::noise();
  }
  std::size_t frame_size() const override { return 512; }
  void reset() override {}
  // Gives one value for each full frame of 512 samples and ignores a shorter rest: 1000 samples
  // yield a single 0.9.
  std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> s) override {
    return std::vector<float>(s.size() / 512, 0.9f);
  }
};

chunking::LongFormChunker::DetectorFactory all_speech() {
  return []() -> std::expected<std::unique_ptr<vad::ProbabilityVad>, std::string> {
    return std::make_unique<AllSpeech>();
  };
}

// `prepared_from` holds the size of the chunk the run was prepared from, and stays unset for a run
// that was ready from the start.
struct FakeRun {
  engine::RunOptions run_options;
  std::optional<std::size_t> prepared_from;
};

// The function from `runner()` keeps a pointer to this object, so the engine must outlive the
// decoder; the tests declare it first for that reason.
struct Engine {
  std::vector<std::size_t> chunk_sizes;
  std::vector<std::optional<std::string>> languages;
  std::optional<std::size_t> fail_at;  // 0-based chunk index
  ChunkedDecoder<FakeRun>::RunChunk runner() {
    return [this](std::vector<float> chunk, const engine::RunOptions& options)
               -> std::expected<engine::Transcript, ChunkError> {
      // The call is recorded before the failure check, so the failing chunk is counted too. With
      // `fail_at` 1, the second call has size 2, and 2 - 1 matches.
      chunk_sizes.push_back(chunk.size());
      languages.push_back(options.language);
      if (fail_at && chunk_sizes.size() - 1 == *fail_at) return std::unexpected(ChunkError{true, {}});
      engine::Transcript t;
      t.text = "chunk " + std::to_string(chunk_sizes.size());
      return t;
    };
  }
};

// Feeds the audio in blocks of one second, 16000 samples each, as a live recording would arrive in
// pieces.
void push_seconds(ChunkedDecoder<FakeRun>& decoder, int seconds) {
  for (int i = 0; i < seconds; ++i) decoder.push(std::vector<float>(16'000, 0.1f));
}

TEST(ChunkedDecoder, DecodesChunksAsTheyAreReleasedInOrder) {
  Engine engine;
  FakeRun ready;
  ready.run_options.language = "de";
  ChunkedDecoder<FakeRun> decoder(ready, engine.runner(), all_speech());
  push_seconds(decoder, 50);
  // Past 45 s the first 40 s piece is decoded while audio still comes in.
  EXPECT_EQ(engine.chunk_sizes, (std::vector<std::size_t>{640'000}));
  push_seconds(decoder, 50);
  auto decoded = std::move(decoder).finish();
  ASSERT_TRUE(decoded);
  // 100 s are 1,600,000 samples: two pieces of 640,000 and a rest of 320,000 that `finish`
  // releases.
  EXPECT_EQ(engine.chunk_sizes, (std::vector<std::size_t>{640'000, 640'000, 320'000}));
  ASSERT_EQ(decoded->transcripts.size(), 3u);
  EXPECT_EQ(decoded->transcripts[2].text, "chunk 3");
  for (const auto& l : engine.languages) EXPECT_EQ(l, "de");
  EXPECT_FALSE(decoded->run.prepared_from);
}

TEST(ChunkedDecoder, FirstFailureStopsTheDecoding) {
  Engine engine;
  engine.fail_at = 1;
  ChunkedDecoder<FakeRun> decoder(FakeRun{}, engine.runner(), all_speech());
  // Without the failure, 150 s would make four chunks, 40, 40, 40 and 30 s long. Here the second
  // one fails, and the later pushes are dropped.
  push_seconds(decoder, 150);
  EXPECT_TRUE(decoder.failed());
  auto decoded = std::move(decoder).finish();
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().cancelled);
  // Nothing after the failed chunk reached the engine.
  EXPECT_EQ(engine.chunk_sizes.size(), 2u);
}

TEST(ChunkedDecoder, PendingRunIsPreparedFromTheFirstChunk) {
  // With 0 s there is no chunk, and `finish` prepares the run from an empty span. The 10 s are
  // released as one chunk by `finish`. Of the 60 s, the first 40 s are decoded during the pushes
  // and prepare the run, and the other 20 s follow at the end.
  struct Case {
    int seconds;
    std::size_t prepared_from;
    std::size_t chunks;
  } cases[] = {{0, 0, 0}, {10, 160'000, 1}, {60, 640'000, 2}};
  for (const auto& c : cases) {
    Engine engine;
    int preparations = 0;
    ChunkedDecoder<FakeRun> decoder(
        ChunkedDecoder<FakeRun>::PrepareRun([&](std::span<const float> first) {
          ++preparations;
          FakeRun run;
          run.prepared_from = first.size();
          run.run_options.language = "fr";
          return run;
        }),
        engine.runner(), all_speech());
    push_seconds(decoder, c.seconds);
    auto decoded = std::move(decoder).finish();
    ASSERT_TRUE(decoded);
    // One preparation even with two chunks or none, because the prepared run takes the place of
    // the pending function.
    EXPECT_EQ(preparations, 1) << c.seconds;
    EXPECT_EQ(decoded->run.prepared_from, c.prepared_from) << c.seconds;
    EXPECT_EQ(decoded->transcripts.size(), c.chunks) << c.seconds;
    for (const auto& l : engine.languages) EXPECT_EQ(l, "fr");
  }
}

}  // namespace
}  // namespace vumo::transcription
