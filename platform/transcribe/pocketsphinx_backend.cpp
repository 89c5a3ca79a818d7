// English recognition with CMU pocketsphinx.
//
// The model file carries the pocketsphinx model files as blobs; they are
// unpacked into the blob cache and pocketsphinx reads them from there. Audio
// is cut into utterances at pauses by a small energy gate (and continuous
// speech at its quietest point near 30 s); each utterance's words are
// committed once it ends and it becomes one segment.
//
// The model asks for each utterance's cepstra to be normalised by the
// utterance's own mean. A batch run decodes each whole utterance that way
// (pocketsphinx's batch normalisation). A stream cannot wait for the end of
// an utterance: it decodes the utterance while the audio comes in (the live
// pass), normalised by a running estimate of the utterance's mean - the
// frames heard so far, summed as the batch normalisation sums them
// (CepstralMean), weighted against the mean of the session's last voiced
// utterance - and starts only once a stretch of the utterance is heard
// (1.5 s), so that the first words are not normalised by a guess. The live
// pass steps through the stream in pieces of 32 ms counted from its start
// (the microphone's piece), however the audio is grouped into feeds: a
// machine too busy to answer each piece at once hands the engine several in
// one feed, and the estimate each stretch is normalised by, and so the
// words, must not change with that. Given the exact mean, the live pass
// gives the batch decode's words; given the estimate, nearly. Decoding each
// utterance again at its end would cost most of the release-to-text time (a
// pause of 0.7 s ends an utterance, and a speaker often lets go soon after),
// so at an utterance's end only the live pass's last step is left, and its
// words are committed as they are. The exception is the session's first
// dictation (the first after a model load), whose estimate starts from the
// model's mean rather than the speaker's and fares worst: each of its
// utterances that a pause ends is decoded again in batch while the speaker
// still records, so its words are those a decode of the recording gives.
// Utterances that end before the live pass starts (short ones) are decoded
// in batch too. The live pass also supplies the tentative text.
//
// A caller may keep the session's mean (the seed, once speech has set it)
// and hand it to the next session of the model, so that the first dictation
// after a load starts from the speaker's mean and not the model's: that
// serves the dictation released before any pause, whose live pass gives its
// words.
//
// Samples become 16-bit as the application's recordings store them
// (truncated toward zero), so that a recording decoded as a file gives the
// engine the very samples its dictation did.
//
// pocketsphinx logs through sphinxbase's global error callback. Its messages
// are forwarded (warnings and errors only) while a model loads and dropped
// otherwise, so nothing it prints about a decode - which could quote what
// was said - reaches a log. The configuration it prints at each model load
// (some 120 lines) goes to sphinxbase's log stream instead: that stream
// forwards it at debug level, also only while a model loads.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/transcribe/backend.h"
#include "platform/transcribe/blob_cache.h"
#include "platform/transcribe/cepstral_mean.h"

namespace transcribe_impl {
namespace {

constexpr int kFrame = 160;              // 10 ms at 16 kHz
constexpr std::size_t kBlock = 1600;     // samples handed to pocketsphinx at once
constexpr int kMinSpeechFrames = 20;     // an utterance needs 200 ms of speech ...
constexpr int kSplitSilenceFrames = 70;  // ... before 700 ms of pause ends it
constexpr std::size_t kMaxUtteranceFrames = 3000;  // 30 s: continuous speech is cut ...
constexpr std::size_t kCutSearchFrames = 500;      // ... at the quietest frame of its last 5 s
constexpr std::size_t kMinDecodeFrames = 10;       // shorter remnants carry no words
constexpr std::size_t kLeadFrames = 20;  // silence kept before an utterance's first speech
constexpr std::size_t kLiveDelayFrames = 150;  // the live pass starts once 1.5 s of an utterance is heard
constexpr std::size_t kLiveStep = 512;         // samples of the stream the live pass takes at a time
constexpr double kSeedWeightFrames = 200;      // the weight of the last utterance's mean in the estimate

thread_local bool t_forward_ps_log = false;

void ps_log_callback(void*, err_lvl_t level, const char* fmt, ...) {
  if (!t_forward_ps_log || (level != ERR_WARN && level != ERR_ERROR && level != ERR_FATAL)) return;
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  log_message(level == ERR_WARN ? TRANSCRIBE_LOG_WARN : TRANSCRIBE_LOG_ERROR, std::string("pocketsphinx: ") + buf);
}

// sphinxbase's log stream: whole lines at debug level while a model loads.
std::mutex g_stream_mutex;
std::string g_stream_line;  // the line being written
FILE* g_log_stream = nullptr;

ssize_t write_log_stream(void*, const char* bytes, size_t size) {
  if (!t_forward_ps_log) return static_cast<ssize_t>(size);
  std::lock_guard lock(g_stream_mutex);
  g_stream_line.append(bytes, size);
  for (std::size_t end; (end = g_stream_line.find('\n')) != std::string::npos;) {
    std::string line = g_stream_line.substr(0, end);
    g_stream_line.erase(0, end + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty()) log_message(TRANSCRIBE_LOG_DEBUG, "pocketsphinx: " + line);
  }
  return static_cast<ssize_t>(size);
}

void install_ps_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(ps_log_callback, nullptr);
    cookie_io_functions_t io{};
    io.write = write_log_stream;
    g_log_stream = fopencookie(nullptr, "w", io);
    if (g_log_stream) {
      std::setvbuf(g_log_stream, nullptr, _IOLBF, 0);
      err_set_logfp(g_log_stream);
    }
  });
}

struct ForwardLogScope {
  ForwardLogScope() { t_forward_ps_log = true; }
  ~ForwardLogScope() {
    if (g_log_stream) std::fflush(g_log_stream);
    t_forward_ps_log = false;
  }
};

// A sample as a recording stores it: scaled by 32767 in 32-bit float,
// clamped and truncated toward zero (NaN gives 0). A stored sample read
// back (divided by 32767) comes out as itself.
std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const float y = std::fmin(32767.0f, std::fmax(-32768.0f, x * 32767.0f));
  return static_cast<std::int16_t>(y);
}

// "word(2)" -> "word"; fillers and sentence marks -> empty.
std::string clean_word(const char* w) {
  if (!w || !*w || *w == '<' || *w == '[' || *w == '+') return {};
  std::string s(w);
  if (auto paren = s.find('('); paren != std::string::npos && paren > 0) s.resize(paren);
  return s;
}

bool english_language(const std::optional<std::string>& lang) {
  if (!lang || lang->empty() || *lang == "auto") return true;
  if (lang->size() < 2) return false;
  char a = static_cast<char>(std::tolower(static_cast<unsigned char>((*lang)[0])));
  char b = static_cast<char>(std::tolower(static_cast<unsigned char>((*lang)[1])));
  return a == 'e' && b == 'n' && (lang->size() == 2 || (*lang)[2] == '-' || (*lang)[2] == '_');
}

class PsModel;

class PsSession final : public SessionBackend {
 public:
  PsSession(ps_decoder_t* ps, cmd_ln_t* config) : ps_(ps), mean_(config) {
    if (feat_t* feat = ps_get_feat(ps_); feat && feat->cmn_struct) {
      cmn_t* cmn = feat->cmn_struct;
      seed_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
      model_cmn_ = feat->cmn;
    }
  }
  ~PsSession() override {
    if (live_active_) ps_end_utt(ps_);
    ps_free(ps_);
  }

  std::uint32_t run(std::span<const float> samples, const RunConfig& config, Result& out) override {
    if (auto status = check(config); status != TRANSCRIBE_OK) return status;
    auto started = std::chrono::steady_clock::now();
    restart(config, TRANSCRIBE_COMMIT_AUTO, false);
    push(samples);
    finish();
    build_result(out);
    out.timings.decode_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    restart(config, TRANSCRIBE_COMMIT_AUTO, false);
    return TRANSCRIBE_OK;
  }

  std::uint32_t stream_begin(const RunConfig& run, const StreamConfig& stream) override {
    if (auto status = check(run); status != TRANSCRIBE_OK) return status;
    restart(run, stream.commit_policy, true);
    return TRANSCRIBE_OK;
  }

  std::uint32_t stream_feed(std::span<const float> samples, StreamProgress& progress) override {
    push(samples);
    report(progress);
    return TRANSCRIBE_OK;
  }

  std::uint32_t stream_finalize(StreamProgress& progress, Result& out) override {
    finish();
    report(progress);
    progress.committed = join_words(words_);
    progress.tentative.clear();
    progress.audio_committed_ms = static_cast<std::int64_t>(frames_total_) * 10;
    build_result(out);
    return TRANSCRIBE_OK;
  }

  void stream_reset() override { restart(RunConfig{}, TRANSCRIBE_COMMIT_AUTO, false); }

  // The seed, once an utterance with speech has set it: the mean at the end
  // of the session's last voiced utterance. Never the model's initial value,
  // nor one that was given to the session.
  std::uint32_t cmn_estimate(std::vector<float>& out) const override {
    if (seed_.empty()) return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    if (!seed_heard_) return TRANSCRIBE_ERR_INVALID_STATE;
    out.assign(seed_.begin(), seed_.end());
    return TRANSCRIBE_OK;
  }

  // A mean the caller kept from an earlier session becomes the seed: the
  // next live pass starts from it rather than the model's mean. The first
  // dictation's paused utterances are still decoded again in batch, as the
  // model asks; this helps the one released before any pause.
  std::uint32_t set_cmn_estimate(std::span<const float> mean) override {
    if (seed_.empty()) return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    if (mean.size() != seed_.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    seed_.assign(mean.begin(), mean.end());
    return TRANSCRIBE_OK;
  }

 private:
  std::uint32_t check(const RunConfig& config) const {
    if (config.task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (!english_language(config.language)) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    return TRANSCRIBE_OK;
  }

  // The seed (the mean of the session's last voiced utterance) is kept:
  // the next stream's speaker and recording level are most likely the same.
  void restart(const RunConfig& config, std::uint32_t policy, bool live) {
    end_live();
    voice_heard_before_ = voice_heard_before_ || voiced_now_;
    voiced_now_ = false;
    live_ = live;
    timestamps_ = config.timestamps;
    commit_on_finalize_ = policy == TRANSCRIBE_COMMIT_ON_FINALIZE;
    pending_.clear();
    samples_in_ = 0;
    utt_audio_.clear();
    utt_db_.clear();
    first_speech_ = kNoSpeech;
    in_utt_ = false;
    frames_total_ = 0;
    utt_start_frame_ = 0;
    speech_frames_ = silence_run_ = 0;
    floor_db_ = -60.0f;
    words_.clear();
    segments_.clear();
    committed_ms_ = 0;
  }

  // A stream's live pass advances at each step's end within the samples.
  void push(std::span<const float> samples) {
    for (float x : samples) {
      pending_.push_back(to_pcm16(x));
      if (pending_.size() == kFrame) {
        process_frame();
        pending_.clear();
      }
      if (++samples_in_ % kLiveStep == 0) advance_live();
    }
  }

  void process_frame() {
    double energy = 0;
    for (auto s : pending_) energy += double(s) * double(s);
    float db = 10.0f * std::log10(float(energy / kFrame) / (32768.0f * 32768.0f) + 1e-10f);
    // The noise floor falls at once and rises slowly (about 2 dB a second).
    floor_db_ = db < floor_db_ ? std::fmax(db, -100.0f) : floor_db_ + 0.02f;
    bool speech = db > std::fmax(floor_db_ + 15.0f, -60.0f);
    if (!in_utt_) {
      in_utt_ = true;
      utt_start_frame_ = frames_total_;
      speech_frames_ = silence_run_ = 0;
    }
    utt_audio_.insert(utt_audio_.end(), pending_.begin(), pending_.end());
    utt_db_.push_back(db);
    if (speech && first_speech_ == kNoSpeech) first_speech_ = utt_db_.size() - 1;
    ++frames_total_;
    if (speech) {
      ++speech_frames_;
      silence_run_ = 0;
    } else {
      ++silence_run_;
    }
    if (speech_frames_ >= kMinSpeechFrames && silence_run_ >= kSplitSilenceFrames) {
      end_utterance(utt_db_.size(), true);
    } else if (utt_db_.size() >= kMaxUtteranceFrames) {
      // Continuous speech: cut at the quietest frame of the last stretch
      // and carry the rest over into the next utterance.
      auto from = utt_db_.begin() + (kMaxUtteranceFrames - kCutSearchFrames);
      std::size_t cut = std::size_t(std::min_element(from, utt_db_.end()) - utt_db_.begin());
      end_utterance(std::max<std::size_t>(cut, 1), false);
    }
  }

  // Pocketsphinx's front end drops the silence before speech and numbers
  // the frames it keeps, so word times would come out early by the length
  // of that silence: it is left out of a decode, but for a lead-in as long
  // as the one the front end keeps, and the times count from there. The
  // first frame of the running utterance that a decode takes.
  std::size_t decode_start(std::size_t frames) const {
    return first_speech_ < frames && first_speech_ > kLeadFrames ? first_speech_ - kLeadFrames : 0;
  }

  // The live pass: an ordinary pocketsphinx stream over the running
  // utterance, from its decode start to the audio heard so far. Called at
  // each step's end and at the stream's end, never at a feed's end: a step
  // is normalised by the estimate of the audio up to its own end, whatever
  // came in the same feed after it.
  void advance_live() {
    if (!live_ || !in_utt_ || first_speech_ == kNoSpeech || !mean_.ok()) return;
    if (!live_active_) {
      const std::size_t from = decode_start(utt_db_.size());
      if (utt_db_.size() < from + kLiveDelayFrames) return;
      start_live(from);
    }
    update_mean_estimate();
    const std::size_t end = utt_audio_.size();
    while (live_done_ < end) {
      const std::size_t n = std::min(kBlock, end - live_done_);
      set_live_mean();
      ps_process_raw(ps_, utt_audio_.data() + live_done_, n, FALSE, FALSE);
      live_done_ += n;
    }
  }

  void start_live(std::size_t from_frame) {
    if (feat_t* feat = ps_get_feat(ps_); feat) feat->cmn = CMN_LIVE;
    ps_start_stream(ps_);
    if (ps_start_utt(ps_) < 0) return;
    live_active_ = true;
    live_from_ = from_frame;
    live_done_ = from_frame * kFrame;
    mean_done_ = live_done_;
    mean_.start();
  }

  // Adds the utterance's audio that came in since the last call to the
  // mean estimate.
  void update_mean_estimate() {
    mean_.add(std::span<const std::int16_t>(utt_audio_).subspan(mean_done_));
    mean_done_ = utt_audio_.size();
  }

  // The live normalisation before each block: the running estimate of the
  // utterance's mean. Resetting the accumulator keeps pocketsphinx from
  // moving the mean on its own.
  void set_live_mean() {
    feat_t* feat = ps_get_feat(ps_);
    if (!feat || !feat->cmn_struct || std::size_t(feat->cmn_struct->veclen) != seed_.size()) return;
    cmn_t* cmn = feat->cmn_struct;
    const std::vector<mfcc_t> mean = mean_.mean(seed_, kSeedWeightFrames);
    for (std::size_t i = 0; i < seed_.size(); ++i) {
      cmn->cmn_mean[i] = mean[i];
      cmn->sum[i] = 0;
    }
    cmn->nframe = 0;
  }

  // Ends the live pass without using it.
  void end_live() {
    if (live_active_) ps_end_utt(ps_);
    live_active_ = false;
  }

  // Commits the first `frames` frames of the running utterance, and any
  // audio after them starts the next utterance. A live pass that covers the
  // whole utterance gives its words; otherwise the frames are decoded as
  // one whole utterance. So does an utterance that a pause ends
  // (`at_pause`) while the session has not heard the speaker in an earlier
  // dictation: its live pass ran on an estimate seeded by the model's mean
  // or by the dictation's own first words, and the pause leaves time (the
  // speaker is still recording) to decode it as the model asks.
  void end_utterance(std::size_t frames, bool at_pause) {
    const bool whole = frames == utt_db_.size();
    // Only an utterance with speech tells the next one the speaker's mean;
    // the silence or noise left after the last words does not.
    const bool voiced = speech_frames_ >= kMinSpeechFrames || !whole;
    if (live_active_ && whole && !(at_pause && !voice_heard_before_)) {
      advance_live();
      ps_end_utt(ps_);
      live_active_ = false;
      collect_words(utt_start_frame_ + live_from_);
      if (voiced && mean_.frames() > 0) {
        seed_ = mean_.mean(seed_);
        seed_heard_ = true;
      }
    } else {
      end_live();
      const std::size_t skip = decode_start(frames);
      decode_committed(std::span<const std::int16_t>(utt_audio_.data() + skip * kFrame, (frames - skip) * kFrame),
                       utt_start_frame_ + skip, voiced);
    }
    voiced_now_ = voiced_now_ || voiced;
    committed_ms_ = static_cast<std::int64_t>(utt_start_frame_ + frames) * 10;

    std::vector<std::int16_t> rest(utt_audio_.begin() + std::ptrdiff_t(frames * kFrame), utt_audio_.end());
    std::vector<float> rest_db(utt_db_.begin() + std::ptrdiff_t(frames), utt_db_.end());
    utt_audio_.clear();
    utt_db_.clear();
    first_speech_ = kNoSpeech;
    in_utt_ = false;
    if (rest_db.empty()) return;
    in_utt_ = true;
    utt_start_frame_ += frames;
    utt_audio_ = std::move(rest);
    utt_db_ = std::move(rest_db);
    first_speech_ = 0;  // the cut fell inside speech
    speech_frames_ = static_cast<int>(utt_db_.size());
    silence_run_ = 0;
  }

  void decode_committed(std::span<const std::int16_t> audio, std::uint64_t start_frame, bool voiced) {
    if (audio.size() < kMinDecodeFrames * kFrame) return;
    // Live normalisation may be on from a live pass; a whole utterance is
    // normalised as the model asks. Restarting the stream makes frame
    // numbers count from this utterance's start.
    if (feat_t* feat = ps_get_feat(ps_); feat) feat->cmn = model_cmn_;
    ps_start_stream(ps_);
    if (ps_start_utt(ps_) < 0) return;
    ps_process_raw(ps_, audio.data(), audio.size(), FALSE, TRUE);
    ps_end_utt(ps_);
    collect_words(start_frame);
    // The next live pass starts from this utterance's mean: closer to the
    // speaker and the recording level than the model's initial value.
    if (!voiced) return;
    if (feat_t* feat = ps_get_feat(ps_); feat && feat->cmn_struct && std::size_t(feat->cmn_struct->veclen) == seed_.size()) {
      seed_.assign(feat->cmn_struct->cmn_mean, feat->cmn_struct->cmn_mean + feat->cmn_struct->veclen);
      seed_heard_ = true;
    }
  }

  // The words of the utterance just decoded, its first frame at `start_frame`.
  void collect_words(std::uint64_t start_frame) {
    std::int32_t seg_index = static_cast<std::int32_t>(segments_.size());
    Segment seg;
    seg.first_word = static_cast<std::int32_t>(words_.size());
    for (ps_seg_t* it = ps_seg_iter(ps_); it; it = ps_seg_next(it)) {
      std::string w = clean_word(ps_seg_word(it));
      if (w.empty()) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(it, &sf, &ef);
      Word word;
      word.t0_ms = static_cast<std::int64_t>(start_frame + std::uint64_t(std::max(sf, 0))) * 10;
      word.t1_ms = static_cast<std::int64_t>(start_frame + std::uint64_t(std::max(ef, 0)) + 1) * 10;
      word.seg_index = seg_index;
      word.text = std::move(w);
      words_.push_back(std::move(word));
    }
    seg.n_words = static_cast<std::int32_t>(words_.size()) - seg.first_word;
    if (seg.n_words > 0) {
      seg.t0_ms = words_[std::size_t(seg.first_word)].t0_ms;
      seg.t1_ms = words_.back().t1_ms;
      seg.text = join_words(words_, std::size_t(seg.first_word));
      segments_.push_back(std::move(seg));
    }
  }

  void finish() {
    // The end of a stream ends its last step.
    advance_live();
    if (!pending_.empty()) {
      pending_.resize(kFrame, 0);
      process_frame();
      pending_.clear();
    }
    if (in_utt_) end_utterance(utt_db_.size(), false);
    end_live();
  }

  void report(StreamProgress& progress) {
    std::string partial;
    if (live_active_) {
      std::int32_t score = 0;
      if (const char* hyp = ps_get_hyp(ps_, &score)) {
        // The partial hypothesis lists words with blanks; drop fillers.
        std::string word;
        std::string text(hyp);
        text += ' ';
        for (char c : text) {
          if (c != ' ') {
            word += c;
            continue;
          }
          std::string w = clean_word(word.c_str());
          if (!w.empty()) partial += (partial.empty() ? "" : " ") + w;
          word.clear();
        }
      }
    }
    std::string settled = join_words(words_);
    if (commit_on_finalize_) {
      progress.committed.clear();
      progress.tentative = settled;
      if (!partial.empty()) progress.tentative += (settled.empty() ? "" : " ") + partial;
      progress.audio_committed_ms = 0;
    } else {
      progress.committed = settled;
      progress.tentative = partial;
      progress.audio_committed_ms = committed_ms_;
    }
  }

  void build_result(Result& out) {
    out.words = words_;
    out.segments = segments_;
    if (timestamps_ == TRANSCRIBE_TIMESTAMPS_NONE) {
      out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    } else if (timestamps_ == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
      out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    } else {
      out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
    }
    out.text = join_words(words_);
    out.raw_text = out.text;
    out.language = "en";
  }

  ps_decoder_t* ps_;
  CepstralMean mean_;                 // the live pass's estimate of the utterance's mean
  std::vector<mfcc_t> seed_;          // the last voiced utterance's mean (the model's or a given one at first)
  bool seed_heard_ = false;           // seed_ comes from an utterance of this session
  bool voice_heard_before_ = false;   // an earlier stream or run of the session committed speech
  bool voiced_now_ = false;           // the current one has
  cmn_type_t model_cmn_ = CMN_BATCH;
  bool live_ = false;                 // a stream: decode utterances as they come in
  bool live_active_ = false;          // the live pass is inside the running utterance
  std::size_t live_from_ = 0;         // its first frame within the utterance
  std::size_t live_done_ = 0;         // samples of the utterance it has been given
  std::size_t mean_done_ = 0;         // samples given to the mean estimate
  std::uint32_t timestamps_ = TRANSCRIBE_TIMESTAMPS_AUTO;
  bool commit_on_finalize_ = false;
  std::vector<std::int16_t> pending_;    // the frame being filled
  std::uint64_t samples_in_ = 0;         // samples given since the stream began
  std::vector<std::int16_t> utt_audio_;  // the running utterance's audio
  std::vector<float> utt_db_;            // its frames' levels
  static constexpr std::size_t kNoSpeech = ~std::size_t{0};
  std::size_t first_speech_ = kNoSpeech;  // its first frame of speech
  bool in_utt_ = false;
  std::uint64_t frames_total_ = 0;
  std::uint64_t utt_start_frame_ = 0;
  int speech_frames_ = 0;
  int silence_run_ = 0;
  float floor_db_ = -60.0f;
  std::vector<Word> words_;
  std::vector<Segment> segments_;
  std::int64_t committed_ms_ = 0;
};

class PsModel final : public ModelBackend {
 public:
  PsModel(cmd_ln_t* config, ps_decoder_t* spare, ModelDescription desc)
      : config_(config), spare_(spare), desc_(std::move(desc)) {}
  ~PsModel() override {
    if (spare_) ps_free(spare_);
    cmd_ln_free_r(config_);
  }
  const ModelDescription& description() const override { return desc_; }

  std::uint32_t new_session(std::unique_ptr<SessionBackend>& out) override {
    ps_decoder_t* ps = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::swap(ps, spare_);
    }
    if (!ps) {
      ForwardLogScope forward;
      ps = ps_init(config_);
    }
    if (!ps) return TRANSCRIBE_ERR_MODEL_DATA;
    out = std::make_unique<PsSession>(ps, config_);
    return TRANSCRIBE_OK;
  }

 private:
  std::mutex mutex_;
  cmd_ln_t* config_;
  ps_decoder_t* spare_;  // the decoder made at load, handed to the first session
  ModelDescription desc_;
};

}  // namespace

std::uint32_t load_pocketsphinx(const gguf::File& file, const LoadTarget&, std::unique_ptr<ModelBackend>& out) {
  install_ps_logging();
  auto hmm = file.get_string("pocketsphinx.hmm");
  auto lm = file.get_string("pocketsphinx.lm");
  auto dict = file.get_string("pocketsphinx.dict");
  if (!hmm || !lm || !dict || !is_safe_blob_name(*hmm) || !is_safe_blob_name(*lm) || !is_safe_blob_name(*dict) ||
      !file.tensor(*lm) || !file.tensor(*dict) || !file.tensor(*hmm + "/mdef")) {
    log_message(TRANSCRIBE_LOG_ERROR, "pocketsphinx model file lacks its acoustic model, language model or dictionary");
    return TRANSCRIBE_ERR_MODEL_DATA;
  }
  auto dir = unpack_blobs(file, blob_cache_root());
  if (!dir) {
    log_message(TRANSCRIBE_LOG_ERROR, "cannot unpack model files: " + dir.error());
    return TRANSCRIBE_ERR_MODEL_DATA;
  }
  const std::string hmm_path = *dir + "/" + *hmm;
  const std::string lm_path = *dir + "/" + *lm;
  const std::string dict_path = *dir + "/" + *dict;
  ForwardLogScope forward;
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm_path.c_str(), "-lm", lm_path.c_str(), "-dict",
                                 dict_path.c_str(), nullptr);
  if (!config) return TRANSCRIBE_ERR_MODEL_DATA;
  ps_decoder_t* ps = ps_init(config);
  if (!ps) {
    cmd_ln_free_r(config);
    return TRANSCRIBE_ERR_MODEL_DATA;
  }
  ModelDescription desc;
  desc.arch = "pocketsphinx";
  desc.variant = file.get_string("stt.variant").value_or("");
  desc.languages = {"en"};
  desc.max_timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  // Pocketsphinx streams and takes audio of any length; a file may declare
  // less, which lets tests run the paths of models that cannot.
  desc.streaming = file.get_bool("stt.capability.streaming").value_or(true);
  desc.long_form = file.get_bool("stt.capability.long_form").value_or(true);
  out = std::make_unique<PsModel>(config, ps, std::move(desc));
  log_message(TRANSCRIBE_LOG_INFO, "loaded pocketsphinx model " + file.get_string("general.name").value_or("(unnamed)"));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe_impl
