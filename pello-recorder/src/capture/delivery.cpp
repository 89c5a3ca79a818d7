/*
 * Moves audio from the capture ring to a recording's sink on one thread, and answers the
 * recorder's commands between reads. Samples pass from read_ring to process, through the resampler
 * if there is one, then to append_to_chunk and deliver. The first failure of a recording is kept
 * in its state, and from then on its audio is read but discarded. A stop pauses the audio callback
 * through two shared flags, drains the ring, flushes the resampler's tail and only then replies.
 * If the loop itself throws, a simpler loop goes on answering commands without touching the ring.
 */
#include "pello-recorder/src/capture/delivery.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "base/log/log.h"

namespace vumo::recorder {

// Copies the outcome by its alternative, using clone() for a RecorderError. on_stop needs a copy
// because the recording keeps its own failure until answer_stop takes the recording apart.
CaptureOutcome clone_outcome(const CaptureOutcome& outcome) {
  if (const auto* error = std::get_if<RecorderError>(&outcome)) return error->clone();
  if (const auto* panicked = std::get_if<SinkPanicked>(&outcome)) return *panicked;
  return Completed{};
}

std::string seconds_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  const auto now = std::chrono::steady_clock::now();
  // Compares with the room left before the clock's maximum instead of adding first. A huge wait
  // then becomes the latest possible deadline rather than an overflowed one.
  if (d >= std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The state of one recording, created by a start and moved out by answer_stop. Once failure is
// set, process, deliver and take_dropped ignore the recording. silent_run is the run still open;
// it reaches longest_silent_run only when sound ends it.
struct ActiveRecording {
  SinkPtr sink = nullptr;
  std::optional<CaptureOutcome> failure = std::nullopt;  // RecorderError or SinkPanicked once set
  Clock::time_point started_at = {};
  std::optional<nanoseconds> first_audio_after = std::nullopt;
  std::uint64_t dropped_frames = 0;
  std::uint32_t overruns = 0;
  std::uint64_t frames_in = 0;
  std::uint64_t frames_delivered = 0;
  std::uint64_t silent_run = 0;
  std::uint64_t longest_silent_run = 0;
  bool heard_sound = false;
};

class Delivery {
 public:
  // The other members are read from c_, so it must stay declared first. max_read_ is a twentieth
  // of a second in samples: 48000 Hz at width 2 gives 2 * 2400 = 4800. The inner max keeps it at
  // one frame or more for rates below 20.
  explicit Delivery(DeliveryConfig config)
      : c_(std::move(config)),
        clock_(c_.shared->clock()),
        max_read_(std::size_t{c_.ring_width} * std::max<std::size_t>(c_.device_rate / 20, 1)),
        stream_started_at_(clock_.now()) {}

  void run() {
    const bool ended = run_contained(
        [&] {
          while (pass()) {
          }
        },
        [&](std::string_view message) { broke_down(message); });
    // A normal end means shutdown or no senders left. After a breakdown somebody may still be
    // waiting for a stop to be answered, so the thread stays.
    if (!ended) serve_after_breakdown();
  }

  ~Delivery() {
    // The thread's end: whatever recording is still here is dropped with its
    // sink on this thread; the ring's consumer end goes with `c_`.
    active_.reset();
  }

 private:
  // One pass of the loop; false when the thread must end.
  bool pass() {
    // The device thread watches this counter and latches SinkStalled when it stands still for too
    // long, so an idle pass has to count as well.
    c_.shared->delivery_passes.fetch_add(1, std::memory_order_relaxed);
    // The audio of an idle stream is thrown away, so it can wait in the
    // ring; a start wakes the thread at once.
    auto command = c_.ring.readable() > 0
                       ? c_.commands.try_recv()
                       : c_.commands.recv_until(deadline_after(active_ ? nanoseconds(10ms) : c_.idle_wait));
    // Serves the whole queue before more audio is read. The loop ends with an error in `command`:
    // an empty queue is normal, while Disconnected ends the thread.
    while (command) {
      if (!serve(*command)) return false;
      command = c_.commands.try_recv();
    }
    if (command.error() == RecvError::Disconnected) return false;

    if (active_ && !active_->failure) {
      if (auto latched = c_.shared->latched_failure()) {
        // The queued audio has to go out before failure is set, because deliver refuses everything
        // afterwards. tail_flush may set a failure of its own, which is then kept.
        drain();
        tail_flush();
        if (!active_->failure) active_->failure = std::move(*latched);
      }
    }
    // Also runs while idle or after a failure, so that the ring keeps being emptied; process
    // throws that audio away.
    read_ring(max_read_);
    take_dropped();
    return true;
  }

  // A failure escaped the loop (outside the sink, which has its own
  // containment): it becomes the stream's failure, so the device thread
  // releases the stream and the recorder is replaced, and the recording
  // keeps what was delivered before it.
  void broke_down(std::string_view message) {
    // Built before the try, so a plain Processing error remains if asking the shared state throws
    // too.
    RecorderError failure(RecorderErrorKind::Processing);
    try {
      failure = c_.shared->error(RecorderErrorKind::Processing);  // with the device and the time, when it can
    } catch (...) {
    }
    // fail returns the latched error, which may be an earlier one from another thread. The
    // recording takes that one.
    RecorderError latched =
        c_.shared->fail(std::move(failure).with_detail(fmt::format("the delivery thread panicked: {}", message)));
    log::error(kDeliveryLogTarget, "the delivery thread stopped reading audio: {}", latched.message());
    if (active_ && !active_->failure) active_->failure = std::move(latched);
  }

  // After a breakdown no more audio is read: the commands are still
  // answered until the recorder closes, every stop with its sink and the
  // stream's failure. Nothing here touches the ring, the resampler or the
  // clock, which may be what broke.
  void serve_after_breakdown() {
    // on_stop stores the reply before it starts work, so a breakdown in the middle of a stop
    // leaves it here to be answered.
    if (pending_reply_ && active_) answer_stop(stream_failure());
    pending_reply_.reset();
    for (;;) {
      auto command = c_.commands.recv();
      if (!command) return;
      if (auto* start = std::get_if<StartCommand>(&*command)) {
        active_.reset();
        // A recording started now has failed from the outset. Its sink is held only so that the
        // stop can hand it back.
        active_.emplace(ActiveRecording{.sink = std::move(start->sink), .failure = stream_failure()});
      } else if (auto* stop = std::get_if<StopCommand>(&*command)) {
        if (!active_) continue;
        pending_reply_ = std::move(stop->reply);
        answer_stop(active_->failure ? std::move(*active_->failure) : stream_failure());
      } else {
        c_.shared->pause_requested.store(true, std::memory_order_release);
        active_.reset();
        return;
      }
    }
  }

  CaptureOutcome stream_failure() const {
    // The latch goes first, so that a stop reports the stream's actual first failure; the error
    // below covers an empty latch.
    if (auto latched = c_.shared->latched_failure()) return std::move(*latched);
    return RecorderError(RecorderErrorKind::Processing).with_detail("the delivery thread panicked");
  }

  // Returns false when the thread must end. Takes what it needs out of
  // `command`.
  bool serve(EngineCommand& command) {
    if (auto* start = std::get_if<StartCommand>(&command)) {
      on_start(std::move(*start));
    } else if (auto* stop = std::get_if<StopCommand>(&command)) {
      on_stop(std::move(stop->reply));
    } else {
      c_.shared->pause_requested.store(true, std::memory_order_release);
      if (active_) {
        active_.reset();
        log::debug(kDeliveryLogTarget, "recorder closed during a recording; discarded it");
      }
      return false;
    }
    return true;
  }

  void on_start(StartCommand start) {
    if (log::enabled(log::Level::Debug, kDeliveryLogTarget)) {
      log::debug(kDeliveryLogTarget, "start processed {} after it was sent; the recording begins with {} audio",
                 format_duration(std::chrono::duration_cast<nanoseconds>(clock_.now() - start.sent_at)),
                 c_.ring.readable() > 0 ? "the queued" : "the next");
    }
    // Clears what piled up while idle, so that old drops and xruns are not charged to the new
    // recording.
    c_.shared->dropped_frames.store(0, std::memory_order_relaxed);
    c_.shared->xruns.store(0, std::memory_order_relaxed);
    auto& p = c_.pipeline;
    // Staged samples, a partial chunk or resampler history from the last recording would otherwise
    // lead into this one. The two frame counts restart because tail_flush works out the missing
    // output from them.
    p.staging.clear();
    p.chunk.clear();
    p.frames_in = 0;
    p.frames_out = 0;
    if (p.resampler) p.resampler->reset();
    active_.reset();
    active_.emplace();
    active_->sink = std::move(start.sink);
    active_->started_at = clock_.now();
    // On a stream that has already failed, the recording carries the failure at once: nothing is
    // delivered and the stop returns the error.
    if (auto latched = c_.shared->latched_failure()) active_->failure = std::move(*latched);
  }

  void on_stop(Sender<StopReply> reply) {
    if (!active_) return;  // the reply channel closes unanswered
    // Kept here until it is answered: a breakdown on the way still answers
    // it (serve_after_breakdown).
    pending_reply_ = std::move(reply);
    // A recording that has failed takes no more audio, so the pause handshake and the flush are
    // skipped.
    if (!active_->failure) {
      take_dropped();
      bool handshake_done = false;
      if (!c_.shared->latched_failure()) {
        // The old acknowledgement is cleared before the request is raised. In the other order a
        // fresh acknowledgement could be wiped out and the wait would run to its bound.
        c_.shared->pause_acknowledged.store(false, std::memory_order_release);
        c_.shared->pause_requested.store(true, std::memory_order_release);
        const auto t0 = clock_.now();
        while (!c_.shared->pause_acknowledged.load(std::memory_order_acquire)) {
          if (c_.shared->latched_failure()) break;
          // Gives up when the callback has not acknowledged within the bound. The Stalled error is
          // latched for the whole stream, and the outcome below picks it up from there.
          if (clock_.now() - t0 >= c_.stop_wait_bound) {
            c_.shared->fail(c_.shared->error(RecorderErrorKind::Stalled)
                                .with_detail(fmt::format("the audio callback did not run for {} s while stopping",
                                                         seconds_text(c_.stop_wait_bound))));
            break;
          }
          // Keeps reading during the wait, so audio captured up to the pause is not lost to a full
          // ring. read_ring also advances the progress counter, so the wait does not look like a
          // stuck sink.
          if (read_ring(max_read_) == 0) std::this_thread::sleep_for(1ms);
        }
        // Read once more because the loop can also end on a failure or on the bound, and the
        // acknowledgement may have arrived by then.
        handshake_done = c_.shared->pause_acknowledged.load(std::memory_order_acquire);
      }
      // The ring must be empty before the flush, since the flush pads the last chunk and nothing
      // may follow it.
      drain();
      tail_flush();
      // The request is lowered only after a complete handshake. If the wait was cut short, it
      // stays raised.
      if (handshake_done) {
        c_.shared->pause_acknowledged.store(false, std::memory_order_release);
        c_.shared->pause_requested.store(false, std::memory_order_release);
      }
    }

    const ActiveRecording& rec = *active_;
    CaptureOutcome outcome = Completed{};
    // The recording's own failure comes before the stream's: a sink that panicked is reported as
    // such even if the stream failed later.
    if (rec.failure) {
      outcome = clone_outcome(*rec.failure);
    } else if (auto latched = c_.shared->latched_failure()) {
      outcome = std::move(*latched);
    }

    const double rate = c_.device_rate > 0 ? double(c_.device_rate) : 1.0;
    // A silence that lasts to the end is still in silent_run. With 3 s of sound and then 2 s of
    // zeros at 48000 Hz, longest_silent_run may be 0 while silent_run is 96000.
    const std::uint64_t longest = std::max(rec.silent_run, rec.longest_silent_run);
    if (rec.frames_in > 0 && !rec.heard_sound) {
      log::warn(kDeliveryLogTarget,
                "the whole recording ({:.1f} s) was exact digital silence: microphone access denied, a muted "
                "device, or a stale stream",
                double(rec.frames_in) / rate);
    } else if (longest >= c_.device_rate) {
      log::debug(kDeliveryLogTarget,
                 "the recording contained {:.1f} s of exact digital silence: a muted device or a stalled stream",
                 double(longest) / rate);
    }
    if (auto xruns = c_.shared->xruns.exchange(0); xruns != 0) {
      log::warn(kDeliveryLogTarget,
                "the platform reported {} xruns during the recording: audio may be missing before the library "
                "received it, not counted in dropped_frames",
                xruns);
    }
    std::string summary = rec.first_audio_after
                              ? fmt::format("first audio after {} ms",
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *rec.first_audio_after)
                                                .count())
                              : std::string("no audio");
    summary += fmt::format(", {} frames", rec.frames_delivered);
    if (rec.dropped_frames > 0) summary += fmt::format(", {} dropped in {} overruns", rec.dropped_frames, rec.overruns);
    const std::string e = seconds_text(clock_.now() - rec.started_at);
    if (std::holds_alternative<Completed>(outcome)) {
      if (rec.dropped_frames == 0) {
        log::info(kDeliveryLogTarget, "recording stopped after {} s: {}", e, summary);
      } else {
        log::warn(kDeliveryLogTarget, "recording stopped after {} s with audio dropped: {}", e, summary);
      }
    } else if (const auto* error = std::get_if<RecorderError>(&outcome)) {
      log::warn(kDeliveryLogTarget, "recording ended early after {} s ({}): {}", e, kind_name(error->kind()), summary);
    } else {
      log::warn(kDeliveryLogTarget, "recording ended early after {} s (SinkPanicked): {}", e, summary);
    }
    answer_stop(std::move(outcome));
  }

  // Hands the stopped recording's sink back with its outcome.
  void answer_stop(CaptureOutcome outcome) {
    ActiveRecording rec = std::move(*active_);
    // Cleared before the reply is sent, so this thread holds no recording by the time the receiver
    // gets the sink back.
    active_.reset();
    // Moving out of an optional leaves it engaged, so exchange is used to empty it; a later
    // breakdown then finds no reply to answer again.
    std::optional<Sender<StopReply>> reply = std::exchange(pending_reply_, std::nullopt);
    if (reply) reply->send(StopReply{std::move(rec.sink), std::move(outcome), rec.dropped_frames});
  }

  void take_dropped() {
    // Reading and zeroing in one step loses no count added in between. While idle, the amount is
    // taken and thrown away.
    const std::uint64_t dropped = c_.shared->dropped_frames.exchange(0, std::memory_order_relaxed);
    if (dropped == 0 || !active_ || active_->failure) return;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Tests for overflow before adding, and stays at the maximum instead of wrapping.
    active_->dropped_frames = dropped > max - active_->dropped_frames ? max : active_->dropped_frames + dropped;
    // Counts the checks that found drops, not the separate drops: 100 and 50 frames lost between
    // two checks make one overrun of 150 frames.
    ++active_->overruns;
    if (active_->overruns == 1) {
      log::warn(kDeliveryLogTarget, "microphone capture ring dropped {} frames; continuing the active recording",
                dropped);
    }
  }

  // Reads at most `limit` samples (whole frames) and processes them; returns
  // the samples read.
  std::size_t read_ring(std::size_t limit) {
    c_.shared->delivery_passes.fetch_add(1, std::memory_order_relaxed);
    const std::size_t width = c_.ring_width;
    std::size_t n = std::min({limit, max_read_, c_.ring.readable()});
    // Rounds down to whole frames: 7 samples at width 2 become 6, and the odd one waits for its
    // partner.
    n -= n % width;
    if (n == 0) return 0;
    auto chunk = c_.ring.read_chunk(n);
    if (!chunk) return 0;  // cannot happen: readable() just reported n
    // A read that wraps round the ring's end comes in two parts, processed in order. The commit
    // follows both, because it frees the space that the spans still point into.
    process(chunk->first);
    if (!chunk->second.empty()) process(chunk->second);
    c_.ring.commit(n);
    return n;
  }

  void drain() {
    // The amount is fixed on entry, so a callback that keeps writing cannot keep this loop going.
    // A read of 0, as when less than a frame is left, ends it too.
    std::size_t left = c_.ring.readable();
    while (left > 0) {
      const std::size_t n = read_ring(left);
      if (n == 0) break;
      left -= std::min(left, n);
    }
    take_dropped();
  }

  void process(std::span<const float> samples) {
    if (!first_audio_logged_) {
      first_audio_logged_ = true;
      if (log::enabled(log::Level::Debug, kDeliveryLogTarget)) {
        log::debug(kDeliveryLogTarget, "first audio arrived {} after the stream started",
                   format_duration(std::chrono::duration_cast<nanoseconds>(clock_.now() - stream_started_at_)));
      }
    }
    // The caller commits the samples anyway, so returning here is what discards the audio of an
    // idle or failed stream.
    if (!active_ || active_->failure) return;
    const std::size_t width = c_.ring_width;
    auto& rec = *active_;
    rec.frames_in += samples.size() / width;
    for (std::size_t at = 0; at + width <= samples.size(); at += width) {
      // A frame is silent only if each of its channels is exactly zero; a single other sample ends
      // the run.
      bool silent = true;
      for (std::size_t k = 0; k < width; ++k) {
        if (!(samples[at + k] == 0.0f)) silent = false;  // NaN counts as sound
      }
      if (silent) {
        ++rec.silent_run;
      } else {
        rec.longest_silent_run = std::max(rec.longest_silent_run, rec.silent_run);
        rec.silent_run = 0;
        rec.heard_sound = true;
      }
    }

    auto& p = c_.pipeline;
    if (!p.resampler) {
      append_to_chunk(samples);
      return;
    }
    const std::size_t ch = p.output_channels;
    p.frames_in += samples.size() / ch;
    const std::size_t full = p.input_chunk_frames * ch;
    while (!samples.empty()) {
      // Fills staging to exactly one resampler block and carries the rest over. With full at 2048
      // and 2000 staged, 100 new samples give 48 to this block and 52 to the next. resample_staged
      // has to leave staging empty, or this loop would not end.
      const std::size_t take = std::min(full - p.staging.size(), samples.size());
      p.staging.insert(p.staging.end(), samples.begin(), samples.begin() + take);
      samples = samples.subspan(take);
      if (p.staging.size() == full) {
        auto r = resample_staged(p);
        if (!r) {
          processing_failure(fmt::format("resampler error: {}", r.error()));
          return;
        }
        p.frames_out += r->second;
        append_to_chunk(std::span<const float>(p.resampled).first(r->second * ch));
      }
    }
  }

  void append_to_chunk(std::span<const float> samples) {
    auto& p = c_.pipeline;
    const std::size_t full = p.frames_per_chunk * p.output_channels;
    while (!samples.empty()) {
      // With 480-frame mono chunks and 400 frames waiting, 200 new ones complete a chunk with 80
      // and leave 120. The chunk is cleared even if deliver refused it, so there is room again.
      const std::size_t take = std::min(full - p.chunk.size(), samples.size());
      p.chunk.insert(p.chunk.end(), samples.begin(), samples.begin() + take);
      samples = samples.subspan(take);
      if (p.chunk.size() == full) {
        deliver(p.frames_per_chunk);
        p.chunk.clear();
      }
    }
  }

  void deliver(std::uint64_t frames) {
    if (!active_ || active_->failure) return;
    auto& rec = *active_;
    // An exception from the sink is caught here and ends only this recording. The chunk is then
    // left out of frames_delivered, and the loop goes on.
    const bool delivered = run_contained(
        [&] { rec.sink->on_chunk(AudioChunk{c_.pipeline.chunk, frames, c_.output_rate, c_.pipeline.output_channels}); },
        [&](std::string_view message) { sink_panicked(std::string(message)); });
    if (!delivered) return;
    if (!rec.first_audio_after) rec.first_audio_after = clock_.now() - rec.started_at;
    rec.frames_delivered += frames;
  }

  void sink_panicked(std::string message) {
    log::error(kDeliveryLogTarget, "the sink panicked; ending the recording: {}", message);
    // Not sent to the shared latch: the stream still works, so another recording can start on it.
    active_->failure = SinkPanicked{std::move(message)};
  }

  void tail_flush() {
    auto& p = c_.pipeline;
    const std::size_t ch = p.output_channels;
    std::optional<std::string> failure_text;
    if (p.resampler && p.frames_in > 0) {
      // The output the recording should have: the resampler's delay plus the input converted to
      // the output rate, rounded down. With 48000 frames in, 48000 Hz to 16000 Hz and a delay of
      // 100, that is 16100.
      const std::uint64_t expected = p.resampler->output_delay() + p.frames_in * p.output_rate / p.device_rate;
      auto run_once = [&]() -> bool {
        auto r = resample_staged(p);
        if (!r) {
          failure_text = fmt::format("resampler error: {}", r.error());
          return false;
        }
        // Keeps only what is still missing. If 15900 of 16100 frames are out and a block yields
        // 341, 200 are used and the rest is cut off.
        const std::uint64_t want = expected > p.frames_out ? expected - p.frames_out : 0;
        const std::uint64_t take = std::min<std::uint64_t>(r->second, want);
        p.frames_out += take;
        append_to_chunk(std::span<const float>(p.resampled).first(take * ch));
        return true;
      };
      bool ok = true;
      if (!p.staging.empty()) ok = run_once();
      // Further runs push out what the resampler still holds back. The limit of eight stops a
      // resampler that yields nothing from looping here forever.
      for (int i = 0; ok && p.frames_out < expected && i < 8; ++i) ok = run_once();
      if (ok && p.frames_out < expected) {
        failure_text = fmt::format("resampler tail incomplete: {} of {} frames emerged", p.frames_out, expected);
      }
    }
    if (!p.chunk.empty()) {
      // Counted before the padding. The sink gets a full-size chunk ending in zeros, and `frames`
      // says how much of it is audio: 120 of 480, for example.
      const std::uint64_t real = p.chunk.size() / ch;
      p.chunk.resize(p.frames_per_chunk * ch, 0.0f);
      deliver(real);
      p.chunk.clear();
    }
    // Reported last, because a failure set earlier would make deliver refuse the final partial
    // chunk.
    if (failure_text) processing_failure(*failure_text);
  }

  void processing_failure(std::string text) {
    // Unlike a sink's exception, this fails the whole stream, since the resampler belongs to it.
    RecorderError latched =
        c_.shared->fail(c_.shared->error(RecorderErrorKind::Processing).with_detail(std::move(text)));
    if (active_ && !active_->failure) active_->failure = std::move(latched);
  }

  DeliveryConfig c_;
  Clock& clock_;
  const std::size_t max_read_;
  const Clock::time_point stream_started_at_;
  bool first_audio_logged_ = false;
  std::optional<ActiveRecording> active_;
  std::optional<Sender<StopReply>> pending_reply_;
};

}  // namespace

void run_delivery_thread(DeliveryConfig config) {
  // On leaving, the destructor drops any remaining recording before the config members, so the
  // sink is gone before the exit sender is.
  Delivery delivery(std::move(config));
  delivery.run();
}

}  // namespace vumo::recorder
