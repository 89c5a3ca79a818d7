// The binding against the real engine library, driven by fixture model files
// whose metadata scripts the engine's answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine_binding/engine_api.h"
#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "engine_binding/langid_session.h"
#include "engine_binding/vad_session.h"
#include "platform/transcribe/fixture_model.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vumo::engine;
using Kind = EngineError::Kind;

namespace {

// Writes small model files into a temporary directory and loads them with the engine. Failures and
// answers are scripted in each file's metadata, so a test sets up its own behaviour without
// touching the others; what the tests share is the backend setup made once for the suite.
class EngineModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TRANSCRIBE_FAKE_GPU", "1", 1);
    ASSERT_TRUE(install_engine_log());
    // Runs after the environment variable is set, so that the backend setup already finds it; the
    // device test below counts on the simulated GPU.
    ASSERT_TRUE(init_backends_default());
  }

  // Gives a model with two languages and a four-word text, to which the script adds its own
  // metadata. The name becomes the file name, so two fixtures in one test need different names.
  fs::path fixture(const std::string& name, const std::function<void(vumo::gguf::Writer&)>& script = {}) {
    auto path = dir_.path() / (name + ".gguf");
    auto written = vumo::testing::write_fixture_model(path, {.languages = {"en", "de"},
                                                             .text = "hello there general kenobi",
                                                             .language = "en",
                                                             .script = script});
    EXPECT_TRUE(written) << written.error();
    return path;
  }

  // For models that must load; tests that expect a failure call EngineModel::load themselves.
  // EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
  // that returns one.
  EngineModel load(const fs::path& path, LoadOptions options = {}) {
    auto model = EngineModel::load(path.string(), options);
    EXPECT_TRUE(model) << model.error().to_string();
    return std::move(*model);
  }

  // Sixteen samples per millisecond match the 16000 Hz the model reports, so audio(100) has 1600
  // samples. Silence will do, since the answers come from the metadata.
  std::vector<float> audio(std::size_t ms) { return std::vector<float>(ms * 16, 0.0f); }

  vumo::testing::TempDir dir_{"engine_model_test"};
};

}  // namespace

TEST_F(EngineModelTest, RunsAndReportsWhatTheModelSays) {
  auto model = load(fixture("plain"));
  EXPECT_EQ(check_engine_version(), std::nullopt);
  auto caps = model.capabilities();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(caps->native_sample_rate, 16000);
  EXPECT_TRUE(caps->supports_streaming);

  auto session = EngineSession::open(model);
  ASSERT_TRUE(session);
  auto t = session->run(audio(1000), RunOptions{});
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->text, "hello there general kenobi");
  EXPECT_EQ(t->language, "en");
  // Default options give word times, yet no token list, as the last check shows.
  EXPECT_EQ(t->timestamp_kind, TimestampKind::Word);
  // One entry for each word of the fixture's text, all within a single segment.
  ASSERT_EQ(t->words.size(), 4u);
  EXPECT_EQ(t->words[1].text, "there");
  EXPECT_EQ(t->segments.size(), 1u);
  EXPECT_TRUE(t->tokens.empty());
}

TEST_F(EngineModelTest, HolderCountFollowsHandlesAndSessions) {
  auto model = load(fixture("holders"));
  EXPECT_EQ(model.holders(), 1u);
  {
    EngineModel copy = model;
    EXPECT_EQ(model.holders(), 2u);
    auto session = EngineSession::open(model);
    ASSERT_TRUE(session);
    // One for the model, one for the copy and one for the session. The moves on the way out of
    // open() add none, or this would be higher.
    EXPECT_EQ(model.holders(), 3u);
  }
  // Leaving the block destroyed the copy and the session, and each gave its holder back.
  EXPECT_EQ(model.holders(), 1u);
}

// Each row makes one engine call fail with a chosen status and checks that the error carries the
// right kind, operation name and number. The branches below lead to the call in question, and the
// steps before it have to succeed.
TEST_F(EngineModelTest, FixtureDrivesEveryFailureKind) {
  struct Case {
    const char* call;
    std::uint32_t status;
    Kind kind;
    const char* operation;
  };
  const Case cases[] = {
      {"load", 6, Kind::ModelLoad, "load"},
      {"session", 7, Kind::OutOfMemory, "session init"},
      {"capabilities", 2, Kind::NotImplemented, "capabilities"},
      {"run", 13, Kind::Aborted, "run"},
      {"run", 18, Kind::OutputTruncated, "run"},
      {"run", 19, Kind::OutputRepetition, "run"},
      {"run", 17, Kind::InputTooLong, "run"},
      {"run", 21, Kind::InputTooShort, "run"},
      {"stream_begin", 15, Kind::Unsupported, "stream begin"},
      {"stream_feed", 8, Kind::Backend, "stream feed"},
      {"stream_finalize", 14, Kind::BadStructSize, "stream finalize"},
      {"langid", 20, Kind::UnsupportedRole, "langid run"},
      {"vad", 12, Kind::Unsupported, "vad stream feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The status is part of the file name because "run" occurs in several rows.
    auto path = fixture(std::string("fail_") + c.call + std::to_string(c.status), [&](vumo::gguf::Writer& w) {
      w.set_u32(std::string(transcribe_fixture::kFailPrefix) + c.call, c.status);
      // Every file gets labels and probabilities, though only two rows need them: language
      // identification refuses a model without scripted answers, and those rows must get past
      // open() to reach their failure.
      w.set_string_array(transcribe_fixture::kLangidLabels, {"en"});
      w.set_f32_array(transcribe_fixture::kVadProbs, {0.5f});
    });
    // Optional because EngineError has no default constructor, and the value is known only after a
    // branch has run.
    std::optional<EngineError> error;
    std::string operation = c.operation;
    // Compared as std::string, since == on two const char* would compare addresses and not text.
    if (std::string(c.call) == "load") {
      auto model = EngineModel::load(path.string(), {});
      ASSERT_FALSE(model);
      error = model.error();
      // The operation name for a load includes the path, which the table cannot know.
      operation = "load " + path.string();
    } else {
      auto model = load(path);
      if (std::string(c.call) == "capabilities") {
        error = model.capabilities().error();
      } else if (std::string(c.call) == "langid") {
        auto langid = LangidSession::open(model);
        ASSERT_TRUE(langid);
        error = langid->run(audio(100), 1600, std::nullopt).error();
      } else if (std::string(c.call) == "vad") {
        auto vad = VadSession::open(model);
        ASSERT_TRUE(vad);
        error = vad->feed(audio(100)).error();
      } else {
        auto session = EngineSession::open(model);
        // The "session" row ends here; for the rows after it, open() has to succeed.
        if (!session) {
          error = session.error();
        } else if (std::string(c.call) == "run") {
          auto run = session->run(audio(100), RunOptions{});
          ASSERT_FALSE(run);
          error = run.error();
          // Only these three statuses mean that the engine stopped with some text already
          // produced; for 17 and 21 there must be no transcript.
          bool partial = c.status == 13 || c.status == 18 || c.status == 19;
          ASSERT_EQ(error->partial() != nullptr, partial);
          if (partial) {
            // The first two of the fixture's four words, so the partial result can be told from a
            // complete one.
            EXPECT_EQ(error->partial()->text, "hello there");
          }
        } else if (std::string(c.call) == "stream_begin") {
          error = session->stream_begin(RunOptions{}, StreamOptions{}).error();
          // The flag is set only after a successful begin, so the model must still be free.
          EXPECT_FALSE(model.lock().stream_active());
        } else {
          // The begin must work here, so that the scripted failure falls in the feed or the
          // finalize.
          ASSERT_TRUE(session->stream_begin(RunOptions{}, StreamOptions{}));
          if (std::string(c.call) == "stream_feed") {
            error = session->stream_feed(audio(100)).error();
            EXPECT_TRUE(model.lock().stream_active());  // a failed feed keeps the stream
          } else {
            error = session->stream_finalize().error();
            EXPECT_FALSE(model.lock().stream_active());  // a failed finalize still ends it
          }
        }
      }
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    // For the first "run" row this reads "run: ", the engine's text for 13, then " (status 13)".
    EXPECT_EQ(error->message(),
              fmt::format("{}: {} (status {})", operation, engine_status_text(c.status), c.status));
  }
}

TEST_F(EngineModelTest, LoadFailuresOfTheFileItself) {
  auto missing = EngineModel::load("/nonexistent/model.gguf", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::ModelFileNotFound);

  // The length 3 keeps the zero byte and the "b" in the path. The kind is Nul and not
  // ModelFileNotFound, because the path is refused before the engine sees it.
  auto nul = EngineModel::load(std::string("a\0b", 3), {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), Kind::Nul);

  auto bad = EngineModel::load(std::string("caf\xff.gguf"), {});
  ASSERT_FALSE(bad);
  // The byte 0xFF becomes U+FFFD, written EF BF BD, so the message is valid UTF-8 even though the
  // path is not.
  EXPECT_EQ(bad.error().to_string(), "invalid argument: non-UTF-8 path: caf\xEF\xBF\xBD.gguf");

  vumo::gguf::Writer w;
  // A well-formed file that names an architecture the engine does not take: the file is found, so
  // the kind is ModelLoad.
  w.set_string("general.architecture", "whisper");
  ASSERT_TRUE(w.write(dir_.path() / "unknown.gguf"));
  auto unknown = EngineModel::load((dir_.path() / "unknown.gguf").string(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::ModelLoad);
}

TEST_F(EngineModelTest, SimulatedGpuAndDeviceSelection) {
  auto devices = enumerate_engine_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].device_type, DeviceType::Gpu);
  EXPECT_EQ(devices[0].index, 0u);
  // The middle element tells which property identifies the device: the id for the GPU, the name
  // for the CPU below.
  EXPECT_EQ(device_key(devices[0]).key, R"(["Vulkan","id","simulated-gpu-0"])");
  EXPECT_EQ(devices[1].device_type, DeviceType::Cpu);
  EXPECT_EQ(device_key(devices[1]).key, R"(["CPU","name","CPU"])");

  // A model that fails on the GPU loads on the CPU.
  auto path = fixture("gpu_fails", [](vumo::gguf::Writer& w) {
    w.set_u32(std::string(transcribe_fixture::kFailPrefix) + "load_gpu", 8);
  });
  // Default options leave the choice of device to the engine. The failure shows that it chose the
  // GPU, as the scripted error applies to GPU loads alone.
  auto on_gpu = EngineModel::load(path.string(), {});
  ASSERT_FALSE(on_gpu);
  EXPECT_EQ(on_gpu.error().kind(), Kind::Backend);
  LoadOptions cpu;
  cpu.backend = Backend::Cpu;
  auto model = load(path, cpu);
  // Compares the characters; plain EXPECT_EQ would compare the two pointers.
  EXPECT_STREQ(engine_api()->transcribe_model_backend(model.handle()), "cpu");
}

TEST_F(EngineModelTest, AStreamMakesTheModelBusy) {
  auto path = fixture("busy", [](vumo::gguf::Writer& w) {
    w.set_string_array(transcribe_fixture::kLangidLabels, {"en", "de"});
    w.set_f32_array(transcribe_fixture::kLangidProbs, {0.75f, 0.25f});
    w.set_f32_array(transcribe_fixture::kVadProbs, {0.1f, 0.9f});
  });
  auto model = load(path);
  auto streaming = EngineSession::open(model);
  // All four sessions hold the same model and therefore see one flag, so the stream of the first
  // blocks the other three.
  auto other = EngineSession::open(model);
  auto langid = LangidSession::open(model);
  auto vad = VadSession::open(model);
  ASSERT_TRUE(streaming && other && langid && vad);
  ASSERT_TRUE(streaming->stream_begin(RunOptions{}, StreamOptions{}));
  EXPECT_TRUE(streaming->owns_stream());

  auto run = other->run(audio(100), RunOptions{});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), Kind::Busy);
  EXPECT_EQ(run.error().to_string(), "model busy: a stream is active on this model; finish or drop it before run()");
  // The wording differs from that of run(), because it is a second stream that is refused here.
  EXPECT_EQ(other->stream_begin(RunOptions{}, StreamOptions{}).error().to_string(),
            "model busy: a stream is already active on this model");
  EXPECT_EQ(langid->run(audio(100), 1600, std::nullopt).error().to_string(),
            "model busy: a stream is active on this model; finish or drop it before langid run()");
  EXPECT_EQ(vad->feed(audio(100)).error().to_string(),
            "model busy: a stream is active on this model; finish or drop it before vad stream_feed()");

  // The stream itself goes on, and its end frees the model.
  auto fed = streaming->stream_feed(audio(700));
  ASSERT_TRUE(fed);
  EXPECT_TRUE(fed->committed_changed);
  // After 700 ms the engine has settled the first word and may still change the second. Finalizing
  // then commits all four.
  EXPECT_EQ(streaming->stream_text().committed, "hello");
  EXPECT_EQ(streaming->stream_text().tentative, "there");
  auto done = streaming->stream_finalize();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->is_final);
  EXPECT_EQ(streaming->stream_text().committed, "hello there general kenobi");
  EXPECT_EQ(streaming->transcript().language, "en");
  EXPECT_FALSE(model.lock().stream_active());

  // The same call that was refused above now succeeds, so the flag was the only obstacle.
  EXPECT_TRUE(other->run(audio(100), RunOptions{}));
  auto ids = langid->run(audio(100), 1600, std::vector<std::string>{"de"});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->candidates.size(), 1u);
  EXPECT_EQ(ids->candidates[0].label, "de");
  // The allowed list filters the candidates without rescaling them: "de" keeps its scripted 0.25
  // although it is the only one left.
  EXPECT_FLOAT_EQ(ids->candidates[0].p, 0.25f);
  auto probs = vad->feed(audio(64));  // 1024 samples: two frames of 512
  ASSERT_TRUE(probs);
  EXPECT_EQ(*probs, (std::vector<float>{0.1f, 0.9f}));

  // A reset also frees it, and a dropped session with a stream does too.
  ASSERT_TRUE(streaming->stream_begin(RunOptions{}, StreamOptions{}));
  // Ends the stream without a result, and the session can still be used afterwards.
  streaming->reset_stream();
  EXPECT_FALSE(model.lock().stream_active());
  {
    auto dropped = EngineSession::open(model);
    // Neither finalize nor reset follows, so the session's destructor has to clear the flag;
    // otherwise the model would stay busy for as long as it is loaded.
    ASSERT_TRUE(dropped->stream_begin(RunOptions{}, StreamOptions{}));
  }
  EXPECT_FALSE(model.lock().stream_active());
}

TEST_F(EngineModelTest, StreamEndedByTheEngineReleasesTheModel) {
  auto model = load(fixture("ends", [](vumo::gguf::Writer& w) {
    // Makes the engine itself end the stream at the second feed.
    w.set_u32(transcribe_fixture::kStreamEndAfterFeeds, 2);
  }));
  auto session = EngineSession::open(model);
  ASSERT_TRUE(session->stream_begin(RunOptions{}, StreamOptions{}));
  ASSERT_TRUE(session->stream_feed(audio(100)));
  // The first feed does not end the stream, so the model is still taken.
  EXPECT_TRUE(model.lock().stream_active());
  ASSERT_TRUE(session->stream_feed(audio(100)));
  // The second feed succeeded, but the engine's state is now ended, and stream_feed released the
  // model with no finalize call.
  EXPECT_FALSE(model.lock().stream_active());
  EXPECT_FALSE(session->owns_stream());
}

TEST_F(EngineModelTest, LanguageIdentificationArguments) {
  auto model = load(fixture("langid", [](vumo::gguf::Writer& w) {
    w.set_string_array(transcribe_fixture::kLangidLabels, {"en", "fr"});
    w.set_f32_array(transcribe_fixture::kLangidProbs, {0.6f, 0.4f});
    w.set_f32(transcribe_fixture::kLangidSpeechRatio, 0.5f);
  }));
  auto langid = LangidSession::open(model);
  ASSERT_TRUE(langid);
  // A language session keeps the model loaded just as an EngineSession does.
  EXPECT_EQ(model.holders(), 2u);
  auto empty = langid->run(audio(100), 1600, std::vector<std::string>{});
  // An empty list is an error and does not mean every label; std::nullopt stands for that, as in
  // the call further down.
  EXPECT_EQ(empty.error().to_string(), "invalid argument: allowed is empty; pass None for every label");
  // The length 2 keeps the zero byte in the label, which would otherwise be a plain "e".
  auto nul = langid->run(audio(100), 1600, std::vector<std::string>{std::string("e\0", 2)});
  EXPECT_EQ(nul.error().kind(), Kind::Nul);
  auto all = langid->run(audio(100), 1600, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->candidates.size(), 2u);
  // The value is the speech ratio scripted in the file, separate from the candidates'
  // probabilities.
  EXPECT_FLOAT_EQ(all->value, 0.5f);

  // Models without scripted answers refuse the session.
  auto plain = load(fixture("no_langid"));
  EXPECT_EQ(LangidSession::open(plain).error().kind(), Kind::UnsupportedRole);
  EXPECT_EQ(vad_info(plain).error().kind(), Kind::UnsupportedRole);
}

TEST_F(EngineModelTest, AbortAtAChosenCallEndsTheProcess) {
  auto path = fixture("abort", [](vumo::gguf::Writer& w) { w.set_string(transcribe_fixture::kAbortAt, "run"); });
  // The block runs in a child process, so the abort does not take the test program with it. The
  // test fails if run() returns and the child reaches the end of the block.
  EXPECT_DEATH(
      {
        auto model = EngineModel::load(path.string(), {});
        auto session = EngineSession::open(*model);
        (void)session->run(std::vector<float>(1600), RunOptions{});
      },
      "");
}
