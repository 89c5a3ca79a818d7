// The "fixture" architecture: behaviour scripted by the model file's
// metadata (keys in fixture_model.h). Only the test build of the library
// has it: a model file can make it abort the process.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "platform/transcribe/backend.h"
#include "platform/transcribe/fixture_model.h"

namespace transcribe_impl {
namespace {

namespace fx = transcribe_fixture;

// Waits at the gate file `path`: shows that it waits by the file
// "<path>.waiting", and passes once it took `path` away (each file the test
// puts there lets one call through). False when no file came within the
// limit, which only bounds a test that forgot to open the gate.
bool pass_gate(const std::string& path) {
  constexpr auto kLimit = std::chrono::minutes(5);
  const std::string waiting = path + ".waiting";
  if (FILE* f = std::fopen(waiting.c_str(), "w")) std::fclose(f);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  bool passed = false;
  // unlink serves as both the test and the taking: one file can be removed only once, so of
  // several waiting calls just one gets through. It is tried before the clock is read, so a gate
  // that is already open passes without a sleep. A failure of unlink for another reason also
  // counts as "not there yet".
  while (!(passed = ::unlink(path.c_str()) == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::unlink(waiting.c_str());
  return passed;
}

// The parsed script of one model. load_fixture fills it, FixtureModel then owns it, and sessions
// and detectors share it by const reference, keeping their own progress in their own members.
// fail, delay_ms and gate are keyed by call name; std::less<> lets at() look up a string_view
// without building a string.
struct Script {
  std::vector<std::string> words;
  std::optional<std::string> language;
  // Must stay above zero, since stream_feed divides by it.
  std::int64_t word_ms = 300;
  std::map<std::string, std::uint32_t, std::less<>> fail;
  std::map<std::string, std::int64_t, std::less<>> delay_ms;
  std::map<std::string, std::string, std::less<>> gate;
  std::string abort_at;
  // Zero or less means the stream does not report an end by itself.
  std::int64_t end_after_feeds = 0;
  std::int32_t vad_frame = 512;
  // No value means the model refuses the role; an empty list keeps the role and gives probability
  // 0 for each frame.
  std::optional<std::vector<double>> vad_probs;
  std::optional<std::vector<std::string>> langid_labels;
  std::vector<double> langid_probs;
  float speech_ratio = 1.0f;

  // Runs the scripted gate, delay, abort and failure of a call.
  std::uint32_t at(std::string_view call) const {
    // The order matters: gate, delay, abort, failure. A call scripted to abort or fail still waits
    // first, so a test can act while it is under way. A gate that stays shut ends the call here,
    // before the other steps.
    if (auto it = gate.find(call); it != gate.end() && !pass_gate(it->second)) {
      log_message(TRANSCRIBE_LOG_ERROR, "fixture: the gate " + it->second + " stayed shut");
      return TRANSCRIBE_ERR_BACKEND;
    }
    if (auto it = delay_ms.find(call); it != delay_ms.end() && it->second > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(it->second));
    }
    if (abort_at == call) {
      log_message(TRANSCRIBE_LOG_ERROR, "fixture: aborting at " + std::string(call));
      std::abort();
    }
    auto it = fail.find(call);
    return it == fail.end() ? std::uint32_t{TRANSCRIBE_OK} : it->second;
  }
};

// The blank appended to the text flushes the last word, so no extra step is needed after the loop.
// Runs of blanks give no empty words: " a  b" yields "a" and "b". Only ' ' separates; a tab or
// newline stays part of its word.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// Joins words [from, to) with single blanks. `to` may lie past the end and `from` may too, which
// gives an empty string; stream_feed relies on this once more time has been fed than the words
// fill.
std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// Replaces whatever `out` held with the first n_words words, laid end to end from time 0. At 300
// ms a word, the word at index 2 spans 600 to 900 ms. The word times are filled in whatever
// `timestamps` asks for; only timestamp_kind depends on it.
void fill_result(const Script& s, std::size_t n_words, std::uint32_t timestamps, Result& out) {
  out = Result{};
  for (std::size_t i = 0; i < n_words && i < s.words.size(); ++i) {
    Word w;
    w.t0_ms = std::int64_t(i) * s.word_ms;
    w.t1_ms = std::int64_t(i + 1) * s.word_ms;
    w.text = s.words[i];
    out.words.push_back(std::move(w));
  }
  out.text = join(s.words, 0, n_words);
  out.raw_text = out.text;
  out.language = s.language;
  // All words form a single segment. Without words there is none, and front() and back() must not
  // be called on the empty vector.
  if (!out.words.empty()) {
    Segment seg;
    seg.t0_ms = out.words.front().t0_ms;
    seg.t1_ms = out.words.back().t1_ms;
    seg.n_words = std::int32_t(out.words.size());
    seg.text = out.text;
    out.segments.push_back(std::move(seg));
  }
  // Any request other than NONE or SEGMENT, AUTO included, is answered with word timestamps.
  out.timestamp_kind = timestamps == TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_NONE
                       : timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT ? TRANSCRIBE_TIMESTAMPS_SEGMENT
                                                                     : TRANSCRIBE_TIMESTAMPS_WORD;
}

// One transcription session that plays the script back. Audio content is ignored and only the
// number of samples counts. It keeps a reference to the model's Script, so the model must outlive
// it.
class FixtureSession final : public SessionBackend {
 public:
  explicit FixtureSession(const Script& s) : s_(s) {}

  std::uint32_t run(std::span<const float>, const RunConfig& config, Result& out) override {
    // The result is built whatever the status is: with five words, a failing run leaves 5 / 2 = 2
    // of them.
    auto status = s_.at("run");
    // A run that stops early still leaves what it produced so far.
    fill_result(s_, status == TRANSCRIBE_OK ? s_.words.size() : s_.words.size() / 2, config.timestamps, out);
    return status;
  }

  std::uint32_t stream_begin(const RunConfig& run, const StreamConfig& stream) override {
    // A scripted failure returns before any member changes, so the state of an earlier stream
    // stays as it was.
    if (auto status = s_.at("stream_begin"); status != TRANSCRIBE_OK) return status;
    timestamps_ = run.timestamps;
    on_finalize_ = stream.commit_policy == TRANSCRIBE_COMMIT_ON_FINALIZE;
    fed_ms_ = 0;
    fed_samples_ = 0;
    feeds_ = 0;
    return TRANSCRIBE_OK;
  }

  std::uint32_t stream_feed(std::span<const float> samples, StreamProgress& progress) override {
    // A failing feed counts neither its samples nor itself towards end_after_feeds.
    if (auto status = s_.at("stream_feed"); status != TRANSCRIBE_OK) return status;
    fed_samples_ += samples.size();
    // Sixteen samples make one millisecond. The total is kept in samples and divided afresh each
    // time, so small chunks lose nothing: two feeds of 10 samples give 20 / 16 = 1 ms, while
    // rounding each would give 0.
    fed_ms_ = std::int64_t(fed_samples_ / 16);
    ++feeds_;
    // A word is heard once its time has passed, and settles one word later.
    std::size_t heard = std::size_t(fed_ms_ / s_.word_ms);
    // Example with 300 ms words: 16000 samples are 1000 ms, so heard = 3 and settled = 2. Two
    // words are committed, the third is tentative, and audio_committed_ms is 600. With commit on
    // finalize, all three stay tentative.
    std::size_t settled = heard > 0 ? heard - 1 : 0;
    if (on_finalize_) settled = 0;
    progress.committed = join(s_.words, 0, settled);
    progress.tentative = join(s_.words, settled, heard);
    // `settled` grows with the audio, not with the script, so it is capped at the word count to
    // keep the time within the last word.
    progress.audio_committed_ms = std::int64_t(std::min(settled, s_.words.size())) * s_.word_ms;
    // Once the limit is reached, each later feed reports the end too, until stream_begin or
    // stream_reset clears the count.
    progress.ended = s_.end_after_feeds > 0 && feeds_ >= s_.end_after_feeds;
    return TRANSCRIBE_OK;
  }

  // Commits the whole script, even words whose time has not been fed yet, while audio_committed_ms
  // reports the audio really received. On a scripted failure, progress and out are left untouched.
  std::uint32_t stream_finalize(StreamProgress& progress, Result& out) override {
    if (auto status = s_.at("stream_finalize"); status != TRANSCRIBE_OK) return status;
    progress.committed = join(s_.words, 0, s_.words.size());
    progress.tentative.clear();
    progress.audio_committed_ms = fed_ms_;
    fill_result(s_, s_.words.size(), timestamps_, out);
    return TRANSCRIBE_OK;
  }

  // Clears only the counters. timestamps_ and on_finalize_ keep their values until the next
  // stream_begin sets them.
  void stream_reset() override {
    fed_ms_ = 0;
    fed_samples_ = 0;
    feeds_ = 0;
  }

 private:
  const Script& s_;
  std::uint32_t timestamps_ = TRANSCRIBE_TIMESTAMPS_AUTO;
  bool on_finalize_ = false;
  std::int64_t fed_ms_ = 0;
  std::uint64_t fed_samples_ = 0;
  std::int64_t feeds_ = 0;
};

// Answers with the scripted labels, whatever the audio. new_langid creates it only when
// langid_labels has a value, which is what lets run dereference it unchecked.
class FixtureLangid final : public LangidBackend {
 public:
  explicit FixtureLangid(const Script& s) : s_(s) {}
  std::uint32_t run(std::span<const float>, const std::vector<std::string>* allowed,
                    std::vector<LangidCandidate>& out, float& speech_ratio) override {
    if (auto status = s_.at("langid"); status != TRANSCRIBE_OK) return status;
    const auto& labels = *s_.langid_labels;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // A null `allowed` means no filter, while an empty list drops each label. Skipping does not
      // shift the probabilities, since i counts labels: for labels en, de with 0.7, 0.3 and only
      // de allowed, the result is de with 0.3. A label without a probability gets 0.
      if (allowed && std::find(allowed->begin(), allowed->end(), labels[i]) == allowed->end()) continue;
      out.push_back({labels[i], i < s_.langid_probs.size() ? float(s_.langid_probs[i]) : 0.0f});
    }
    speech_ratio = s_.speech_ratio;
    return TRANSCRIBE_OK;
  }

 private:
  const Script& s_;
};

// Turns sample counts into scripted frame probabilities. Like the session, it refers to the
// model's Script and must not outlive the model. vad_probs must have a value when a frame
// completes; vad_frame_size is the method that refuses when it has none.
class FixtureVad final : public VadBackend {
 public:
  explicit FixtureVad(const Script& s) : s_(s) {}
  std::uint32_t feed(std::span<const float> samples, std::vector<float>& probs) override {
    if (auto status = s_.at("vad"); status != TRANSCRIBE_OK) return status;
    pending_ += samples.size();
    // Samples that do not fill a frame wait in pending_ for the next feed. With 512 per frame, a
    // feed of 1000 gives one frame and leaves 488; a further 600 makes 1088, which gives two
    // frames and leaves 64. Results are appended to probs, possibly none.
    while (pending_ >= std::size_t(s_.vad_frame)) {
      pending_ -= std::size_t(s_.vad_frame);
      const auto& script = *s_.vad_probs;
      probs.push_back(frame_ < script.size() ? float(script[frame_]) : 0.0f);
      ++frame_;
    }
    return TRANSCRIBE_OK;
  }
  void reset() override {
    pending_ = 0;
    frame_ = 0;
  }

 private:
  const Script& s_;
  std::size_t pending_ = 0;
  std::size_t frame_ = 0;
};

// Owns the Script that the objects it creates refer to, so it must stay at one address and live
// longer than they do.
class FixtureModel final : public ModelBackend {
 public:
  FixtureModel(Script script, ModelDescription desc) : s_(std::move(script)), desc_(std::move(desc)) {}
  const ModelDescription& description() const override { return desc_; }
  std::uint32_t capabilities_status() override { return s_.at("capabilities"); }
  std::uint32_t new_session(std::unique_ptr<SessionBackend>& out) override {
    if (auto status = s_.at("session"); status != TRANSCRIBE_OK) return status;
    out = std::make_unique<FixtureSession>(s_);
    return TRANSCRIBE_OK;
  }
  // Creating a detector runs no scripted step; the "langid" entry takes effect in each
  // FixtureLangid::run.
  std::uint32_t new_langid(std::unique_ptr<LangidBackend>& out) override {
    if (!s_.langid_labels) return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    out = std::make_unique<FixtureLangid>(s_);
    return TRANSCRIBE_OK;
  }
  std::uint32_t vad_frame_size(std::int32_t& frame) override {
    if (!s_.vad_probs) return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    frame = s_.vad_frame;
    return TRANSCRIBE_OK;
  }
  std::uint32_t new_vad(std::unique_ptr<VadBackend>& out) override {
    out = std::make_unique<FixtureVad>(s_);
    return TRANSCRIBE_OK;
  }

 private:
  Script s_;
  ModelDescription desc_;
};

}  // namespace

// Builds the script first, since the scripted load steps need it, then runs those steps, and only
// then fills the description. `out` is set on success alone.
std::uint32_t load_fixture(const gguf::File& file, const LoadTarget& target, std::unique_ptr<ModelBackend>& out) {
  Script s;
  // A value that is not a string array falls back to the text, just like a missing key.
  if (auto* words = file.find(fx::kWords); words && words->as_string_array()) {
    s.words = *words->as_string_array();
  } else {
    s.words = split_words(file.get_string(fx::kText).value_or(""));
  }
  s.language = file.get_string(fx::kLanguage);
  // Zero and negative values keep the default, because the word length is a divisor.
  if (auto ms = file.get_int(fx::kWordMs); ms && *ms > 0) s.word_ms = *ms;
  // Only these names get a fail, delay or gate entry. A new name passed to Script::at must be
  // added here too, or its keys have no effect.
  static const char* const calls[] = {"load", "load_gpu", "session", "capabilities", "run", "stream_begin",
                                      "stream_feed", "stream_finalize", "langid", "vad"};
  for (const char* call : calls) {
    if (auto status = file.get_int(std::string(fx::kFailPrefix) + call)) s.fail[call] = std::uint32_t(*status);
    if (auto delay = file.get_int(std::string(fx::kDelayPrefix) + call)) s.delay_ms[call] = *delay;
    if (auto gate = file.get_string(std::string(fx::kGatePrefix) + call)) s.gate[call] = *gate;
  }
  s.abort_at = file.get_string(fx::kAbortAt).value_or("");
  s.end_after_feeds = file.get_int(fx::kStreamEndAfterFeeds).value_or(0);
  // Accepts 1 to 1048576 and otherwise keeps the default. A frame of 0 would keep the loop in
  // FixtureVad::feed from ending.
  if (auto frame = file.get_int(fx::kVadFrameSize); frame && *frame > 0 && *frame <= 1 << 20) {
    s.vad_frame = std::int32_t(*frame);
  }
  if (auto* probs = file.find(fx::kVadProbs)) s.vad_probs = probs->as_number_array();
  if (auto* labels = file.find(fx::kLangidLabels)) s.langid_labels = labels->as_string_array();
  if (auto* probs = file.find(fx::kLangidProbs)) s.langid_probs = probs->as_number_array().value_or(std::vector<double>{});
  if (auto* ratio = file.find(fx::kLangidSpeechRatio)) s.speech_ratio = float(ratio->as_number().value_or(1.0));

  if (auto status = s.at("load"); status != TRANSCRIBE_OK) return status;
  // A GPU load runs both steps, "load" first, so "load_gpu" can make the GPU load fail while the
  // same file still loads on the CPU.
  if (target.on_gpu) {
    if (auto status = s.at("load_gpu"); status != TRANSCRIBE_OK) return status;
  }

  ModelDescription desc;
  desc.arch = fx::kArchitecture;
  desc.variant = file.get_string("stt.variant").value_or("");
  if (auto* langs = file.find("general.languages")) desc.languages = langs->as_string_array().value_or(std::vector<std::string>{});
  desc.max_timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  desc.streaming = file.get_bool("stt.capability.streaming").value_or(true);
  desc.translate = file.get_bool("stt.capability.translate").value_or(false);
  desc.language_detect = file.get_bool("stt.capability.lang_detect").value_or(false);
  // Copies the languages, so it has to come after they are read.
  if (desc.translate) desc.translate_targets = desc.languages;
  desc.initial_prompt = file.get_bool(fx::kSupportsInitialPrompt).value_or(false);
  desc.long_form = file.get_bool(fx::kSupportsLongForm).value_or(false);
  desc.vocabulary = file.get_bool(fx::kSupportsVocabulary).value_or(false);
  out = std::make_unique<FixtureModel>(std::move(s), std::move(desc));
  return TRANSCRIBE_OK;
}

std::span<const ExtraArchitecture> extra_architectures() {
  // Static, because the returned span only points at the array and must stay valid after the
  // return.
  static const ExtraArchitecture extras[] = {{"fixture", load_fixture}};
  return extras;
}

}  // namespace transcribe_impl
