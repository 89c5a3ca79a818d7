// A dictation over the real pieces: a private PulseAudio daemon plays the
// microphone, the microphone manager records it, the default English model
// transcribes it in a worker process, and the paste step hands the text to
// an external script.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "actions/manager_microphone.h"
#include "actions/manager_transcriber.h"
#include "actions/transcribe_action.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "tests/support/dictation_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/speech.h"

namespace vumo::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vumo::model::testing;
using testing::ActionHost;
using testing::DictationHarness;
using transcription_coordinator::ShortcutActivation;

// Polls every 10 ms and asks once more after the limit, so a condition that comes true during the
// last sleep still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(DictationDesktop, SpeechIntoTheMicrophoneBecomesPastedTextARecordingAndAHistoryEntry) {
  vumo::testing::LogCapture log(1);
  auto daemon = vumo::testing::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  // At 16000 Hz and one channel, 16000 samples are one second of sound; the sample counts further
  // down rely on this. The source has to exist before it can be made the default.
  ASSERT_TRUE((*daemon)->add_pipe_source({.source_name = "vumo_mic", .rate = 16000, .channels = 1}));
  ASSERT_TRUE((*daemon)->set_default_source("vumo_mic"));

  TempDir dir;
  SettingsHarness settings(dir.path() / "settings");
  fs::create_directories(dir.path() / "data/models");
  // The catalog below stays empty, so the model comes from this file alone. Its name without the
  // extension is the id used in the settings and in load_model.
  fs::copy_file(VUMO_TEST_DEFAULT_MODEL, dir.path() / "data/models/pocketsphinx-en-us.gguf");
  settings.set([](settings::AppSettings& s) { s.selected_model = "pocketsphinx-en-us"; });
  std::vector<catalog::CatalogEntry> catalog;
  std::optional<catalog::LanguageDetectorSpec> detector;
  auto models = *model::ModelManager::create(local_manager_options(dir.path() / "data", catalog, detector, settings));
  RecordingEventSink model_events;
  transcription::TranscriptionManagerOptions options;
  options.events = &model_events;
  options.models = models;
  options.settings = &settings.store();
  options.worker_launch.executable = VUMO_TEST_EXECUTABLE;
  auto manager = transcription::TranscriptionManager::create(options).value();
  ASSERT_TRUE(manager.load_model("pocketsphinx-en-us"));

  // The paste step runs an external script that keeps the text it is given.
  const fs::path pasted = dir.path() / "pasted.txt";
  const fs::path script = dir.path() / "paste.sh";
  // The script writes its first argument with no newline added, so the file can be compared
  // exactly with the history row. The temporary stream closes at the end of this statement, which
  // leaves the script complete on disk before it is run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << pasted.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  // The harness keeps settings of its own, apart from the store the transcription manager reads,
  // so the model is selected in both.
  DictationHarness h(SystemClock::instance());
  h.configure([&](settings::AppSettings& s) {
    s.selected_model = "pocketsphinx-en-us";
    s.overlay_style = settings::OverlayStyle::Minimal;
    s.vad_enabled = false;
    s.vad_backend = settings::VadBackend::Earshot;
    s.paste_method = settings::PasteMethod::ExternalScript;
    s.external_script_path = script.string();
  });

  std::atomic<bool> ready{false};
  auto environment = audio::default_audio_environment();
  environment.get_settings = h.c.get_settings;
  // Changes go through the harness, so the next get_settings call sees them.
  environment.update_settings = [&](const std::function<void(settings::AppSettings&)>& change)
      -> std::expected<void, std::string> {
    h.configure(change);
    return {};
  };
  environment.raise_notice = h.c.raise_notice;
  environment.announce_ready = [&] { ready = true; };
  auto microphone = audio::AudioRecordingManager::create(environment, {}, {});
  h.c.microphone = std::make_shared<ManagerMicrophone>(microphone);
  h.c.transcriber = std::make_shared<ManagerTranscriber>(manager, [] {});

  clipboard::PasteLock paste_lock;
  clipboard::PasteServices paste;
  paste.get_settings = h.c.get_settings;
  // The counter and the epoch are read afresh at each call, so the paste step sees a change made
  // after the dictation began.
  paste.cancel_counter = [&] { return microphone->stop_generation(); };
  paste.dictation_epoch = [&] { return h.flags.dictation_epoch.load(); };
  paste.clock = &SystemClock::instance();
  paste.events = &h.trace;
  paste.paste_lock = &paste_lock;
  paste.hide_overlay = h.c.hide_overlay;
  paste.raise_notice = h.c.raise_notice;
  paste.store_notice = h.c.store_notice;
  paste.clear_dictation_notices = [] {};
  paste.set_tray_idle = [&] { h.c.set_tray_icon_state(TrayIconState::Idle); };
  h.c.start_paste_thread = paste_thread_starter(paste);

  auto host = std::make_shared<ActionHost>(h);
  // The shared_ptr to the trace has an empty owner: it points at the trace without keeping it
  // alive. The harness must therefore outlive the coordinator thread, which is joined at the end
  // of the test.
  auto started = transcription_coordinator::start_coordinator(
      host, std::shared_ptr<EventSink>(std::shared_ptr<EventSink>(), &h.trace), SystemClock::instance());
  // Held in an optional so that the test can give up its own sender before it joins the thread.
  std::optional<transcription_coordinator::TranscriptionCoordinator> coordinator(std::move(started.first));
  std::thread thread = std::move(started.second);
  h.c.coordinator = [&] { return coordinator; };

  const std::string sentence = "the quick brown fox jumps over the lazy dog";
  auto said = vumo::testing::speak_to_wav("slt", sentence, dir.path() / "said.wav");
  ASSERT_TRUE(said) << said.error();
  auto speech = vumo::testing::read_wav_samples(dir.path() / "said.wav");
  // Requires more than one second of speech, so an empty or cut-off synthesis fails here and not
  // as a poor transcription.
  ASSERT_GT(speech.size(), 16000u);

  coordinator->send_input("transcribe", "ctrl+space", true, ShortcutActivation::Toggle, 0ns, false);
  // Speech is written only once the microphone has announced that it is ready, so the first words
  // are not lost.
  ASSERT_TRUE(wait_for([&] { return ready.load(); })) << log.all();
  auto& feeder = (*daemon)->feeder("vumo_mic");
  // Adds 2 * 16000 = 32000 samples, two seconds of silence. The wait below allows 30 s plus the
  // playing time: 80000 padded samples would give 80000 * 1000 / 16000 = 5000 ms, so 35 s in
  // total.
  const auto said_aloud = vumo::testing::pad_with_silence(speech, 2 * 16000);
  feeder.write(said_aloud);
  // The recording ends once the sound server has read the words and the two
  // seconds after them out of the pipe, however much older audio the pipe
  // held before them: the silence is the words' way on to the recording.
  ASSERT_TRUE(feeder.wait_until_read(30s + std::chrono::milliseconds(said_aloud.size() * 1000 / 16000)));
  coordinator->send_input("transcribe", "ctrl+space", true, ShortcutActivation::Toggle, 0ns, false);

  ASSERT_TRUE(wait_for([&] { return h.trace.has("event:transcription-complete-event"); })) << log.all();
  h.tasks.shutdown();  // the pipeline has ended
  auto complete = h.trace.with("event:transcription-complete-event");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_NE(complete[0].find("\"outcome\":\"typed\""), std::string::npos) << complete[0];

  std::ifstream in(pasted);
  // If the script never ran, the text is empty, all nine words count as missing and the error rate
  // of 1 fails the check below.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reference = vumo::testing::words_of(sentence);
  auto heard = vumo::testing::words_of(text);
  // Edits are divided by the nine reference words: one wrong word gives 0.11 and passes, two give
  // 0.22 and fail.
  const double wer = double(vumo::testing::word_edit_distance(reference, heard)) / double(reference.size());
  EXPECT_LE(wer, 0.15) << text;

  auto files = h.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("vumo-"));
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file_name, files[0].filename().string());
  // Compared with the pasted text, not the spoken sentence, so a misheard word within the limit
  // must appear alike in both.
  EXPECT_EQ(rows[0].transcription_text, text);

  // This callback hands out copies of the sender, so it goes first, then the test's own sender.
  // The join would block while one remained.
  h.c.coordinator = {};
  coordinator.reset();
  thread.join();  // every sender gone: the coordinator ends
}

}  // namespace
}  // namespace vumo::actions
