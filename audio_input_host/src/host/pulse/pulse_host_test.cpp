// The PulseAudio host against a private daemon with pipe sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pulse/stream.h>

#include <atomic>

#include "audio_input_host/src/host/pulse/connection.h"
#include "audio_input_host/src/host/pulse/device.h"
#include "audio_input_host/src/host/pulse/stream.h"
#include "tests/support/fake_sound_server.h"
#include "tests/support/pulse_daemon.h"

// A hole in the record stream: the server has no data for a stretch. A test
// cannot make a real server leave one at will, so this program wraps the
// client library's peek and drop: a hole armed here is what the capture
// thread's next peek finds, before the data the server did send.
namespace {
// Bytes of the hole the next peek is to report, 0 for none. Atomic because the test's thread sets
// it and the capture thread takes it.
std::atomic<std::size_t> g_hole_bytes{0};
// Set by a made-up peek and cleared by the drop that answers it. It is per thread, so both calls
// must come from the same thread, and another thread's drop still reaches the library.
thread_local bool t_in_hole = false;

// RTLD_NEXT searches the objects loaded after this one, so it finds the library's function. An
// ordinary lookup could return the wrapper below, which would then call itself without end.
template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// Stands in front of the library's function of the same name, which needs C linkage and the exact
// signature. Null data with a length above 0 is how PulseAudio describes a hole.
extern "C" int pa_stream_peek(pa_stream* s, const void** data, size_t* nbytes) {
  static const auto peek = next_definition<int (*)(pa_stream*, const void**, size_t*)>("pa_stream_peek");
  // The exchange takes the hole and disarms it in one step, so only one peek sees it. The library
  // is not asked this time, and its real data waits for the next peek.
  if (const std::size_t hole = g_hole_bytes.exchange(0); hole > 0) {
    *data = nullptr;
    *nbytes = hole;
    t_in_hole = true;
    return 0;
  }
  return peek(s, data, nbytes);
}

// The reader drops a hole as it drops data. The library never handed that hole out and has nothing
// to release for it, so this one drop is swallowed; the others go through.
extern "C" int pa_stream_drop(pa_stream* s) {
  static const auto drop = next_definition<int (*)(pa_stream*)>("pa_stream_drop");
  if (t_in_hole) {
    t_in_hole = false;
    return 0;
  }
  return drop(s);
}

namespace vumo::audio_host {
namespace {

using namespace std::chrono_literals;
using testing::FakeSoundServer;
using testing::PipeSourceOptions;
using testing::PulseDaemon;
using testing::ScopedPulseServer;

// What a stream delivered and reported, for a test to wait on.
struct Capture {
  // Guards samples and errors, which the stream's callbacks append to while the test's thread
  // reads them. Each append notifies `changed`.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> samples;
  std::vector<AudioHostError> errors;

  // The callback holds a pointer to this Capture, so the Capture must outlive the stream; the
  // tests declare it first for that reason. The cast fits F32 packets only, and packet.samples
  // counts the samples of all channels together.
  DataCallback data() {
    return [this](const CapturedData& packet, const CaptureTimestamp&) {
      const auto* begin = static_cast<const float*>(packet.data);
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), begin, begin + packet.samples);
      changed.notify_all();
    };
  }
  ErrorCallback error() {
    return [this](AudioHostError error) {
      std::lock_guard lock(mutex);
      errors.push_back(std::move(error));
      changed.notify_all();
    };
  }
  // The predicate runs with the mutex held, so it must read the fields directly and never call
  // something that locks, such as failure_kinds(). When the limit passes, the result is the
  // predicate's last answer.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
  // The errors other than overruns.
  std::vector<AudioHostErrorKind> failure_kinds() {
    // Takes the lock itself, so it is for use outside wait(). Overruns are left out because a
    // loaded machine can cause them without the stream having failed.
    std::lock_guard lock(mutex);
    std::vector<AudioHostErrorKind> kinds;
    for (const auto& e : errors)
      if (e.kind() != AudioHostErrorKind::Xrun) kinds.push_back(e.kind());
    return kinds;
  }
};

// Without `frames` the buffer size stays unset. That is different from 0, which build() refuses as
// a bad configuration.
HostStreamConfig config(std::uint16_t channels, std::uint32_t rate,
                        std::optional<std::uint32_t> frames = std::nullopt) {
  HostStreamConfig c;
  c.channels = channels;
  c.sample_rate = rate;
  c.fixed_frames = frames;
  return c;
}

// Does not lock, because it is meant as a predicate for Capture::wait, which already holds the
// mutex.
bool has_failure(Capture& c) {
  return std::any_of(c.errors.begin(), c.errors.end(),
                     [](const AudioHostError& e) { return e.kind() != AudioHostErrorKind::Xrun; });
}

class PulseHostTest : public ::testing::Test {
 protected:
  // Each test gets its own daemon with one stereo source, so changing the default or unloading a
  // source cannot affect the next test. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
    auto mic = daemon_->add_pipe_source(stereo_);
    ASSERT_TRUE(mic) << mic.error();
    mic_ = *mic;
  }

  // The first stereo channel of everything captured since `from`, from the
  // first sample above the noise floor on.
  static std::vector<float> tone_of(const std::vector<float>& interleaved, std::size_t channels) {
    // Stepping by the channel count picks the first sample of each frame. Nothing is cut at the
    // end, so silence after the tone counts towards the length as well.
    std::vector<float> left;
    bool begun = false;
    for (std::size_t i = 0; i < interleaved.size(); i += channels) {
      // The threshold decides only where the tone starts. A sine passes through zero twice per
      // cycle, and those quiet samples must stay or the frequency would come out wrong.
      if (std::fabs(interleaved[i]) > 0.05f) begun = true;
      if (begun) left.push_back(interleaved[i]);
    }
    return left;
  }

  PipeSourceOptions stereo_{.source_name = "vumo_mic_a", .description = "Desk Microphone", .rate = 48000,
                            .channels = 2};
  // The tests keep their streams as local variables, so these are destroyed before the fixture
  // releases the daemon.
  std::unique_ptr<PulseDaemon> daemon_;
  PulseDaemon::PipeSource mic_;
};

TEST_F(PulseHostTest, ListsSourcesWithTheirFormatAndNoMonitor) {
  // Differs from the first source in sample format, rate and channel count, so the loop below can
  // tell what is taken from the source (rate, channels) from what is fixed (F32 samples).
  PipeSourceOptions mono{.source_name = "vumo_mic_b", .description = "Headset", .format = "s16le", .rate = 16000,
                         .channels = 1};
  ASSERT_TRUE(daemon_->add_pipe_source(mono));

  auto devices = audio_input_devices();
  ASSERT_TRUE(devices) << display_text(devices.error());
  std::vector<std::string> ids;
  for (const auto& d : *devices) {
    ASSERT_TRUE(d.id());
    ids.push_back(*d.id());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"vumo_mic_a", "vumo_mic_b"}));  // the sink's monitor is left out

  struct Expected {
    std::string description;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  const Expected expected[] = {{"Desk Microphone", 48000, 2}, {"Headset", 16000, 1}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& device = (*devices)[i];
    EXPECT_EQ(device.kind(), HostDeviceKind::Endpoint);
    EXPECT_EQ(device.description(), expected[i].description);
    auto config = device.default_input_config();
    ASSERT_TRUE(config) << display_text(config.error());
    EXPECT_EQ(config->sample_rate, expected[i].rate);
    EXPECT_EQ(config->channels, expected[i].channels);
    EXPECT_EQ(config->sample_format, HostSampleFormat::F32);  // the server converts to float
  }
}

TEST_F(PulseHostTest, DefaultInputIsWhatTheServerNamesAtEachUse) {
  ASSERT_TRUE(daemon_->add_pipe_source({.source_name = "vumo_mic_b", .description = "Headset"}));
  auto device = default_input_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->kind(), HostDeviceKind::DefaultInput);
  // The two fallbacks differ on purpose: if both lookups failed, equal ones would let the
  // comparison pass.
  EXPECT_EQ(device->id().value_or(""), daemon_->default_source().value_or("?"));

  ASSERT_TRUE(daemon_->set_default_source("vumo_mic_b"));
  EXPECT_EQ(device->id().value_or(""), "vumo_mic_b");  // the same handle follows the server
  ASSERT_TRUE(daemon_->set_default_source("vumo_mic_a"));
  EXPECT_EQ(device->id().value_or(""), "vumo_mic_a");
  EXPECT_EQ(device->description(), std::string("Desk Microphone"));
}

TEST_F(PulseHostTest, DefaultInputAndOutputErrors) {
  // Only the monitor of the null sink is left: no microphone is the default.
  ASSERT_TRUE(daemon_->unload_module(mic_.module_index));
  EXPECT_FALSE(default_input_device());
  // The handle itself can be made without a default source; the failure shows when its id is asked
  // for. default_input_device() above already comes back empty.
  auto id = HostDevice::default_input().id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), AudioHostErrorKind::DeviceNotAvailable);
  EXPECT_EQ(display_text(id.error()), "Default device not found");
  // Having no microphone is a successful listing with no entries, not an error.
  auto devices = audio_input_devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());

  // An output handle is refused for what it is, with UnsupportedOperation, and not reported as a
  // missing device.
  auto output = HostDevice::default_output().default_input_config();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), AudioHostErrorKind::UnsupportedOperation);
  EXPECT_EQ(display_text(output.error()), "Device does not support input");
}

TEST_F(PulseHostTest, StreamDeliversTheWrittenToneAtItsLevel) {
  Capture capture;
  auto stream = HostInputStream::build(HostDevice::endpoint("vumo_mic_a", ""),
                                       config(2, 48000, 24000),
                                       HostSampleFormat::F32, capture.data(), capture.error());
  ASSERT_TRUE(stream) << display_text(stream.error());
  ASSERT_TRUE((*stream)->play());
  const auto tone = testing::sine_tone(440.0, 0.5, 0.5, 48000, 2);
  daemon_->feeder("vumo_mic_a").write(tone);
  ASSERT_TRUE(daemon_->feeder("vumo_mic_a").wait_until_written());
  // Waits for 24000 left-channel samples from the start of the tone, which is 0.5 s at 48 kHz.
  ASSERT_TRUE(capture.wait([&](Capture& c) { return tone_of(c.samples, 2).size() >= 48000 / 2; }));

  std::vector<float> left;
  {
    // The stream is still running and appending, so the samples are copied under the lock and
    // examined afterwards without it.
    std::lock_guard lock(capture.mutex);
    left = tone_of(capture.samples, 2);
  }
  // Shortens to 19200 samples. The wait above ensured at least 24000, so resize never pads with
  // zeros.
  left.resize(48000 * 4 / 10);  // 0.4 s inside the tone
  std::size_t rises = 0;
  float peak = 0;
  for (std::size_t i = 1; i < left.size(); ++i) {
    // Counts upward zero crossings, one per cycle. 440 Hz over 0.4 s gives 176, and the tolerance
    // of 10 Hz allows for 4 crossings more or fewer.
    if (left[i - 1] < 0 && left[i] >= 0) ++rises;
    peak = std::max(peak, std::fabs(left[i]));
  }
  EXPECT_NEAR(rises / 0.4, 440.0, 10.0);
  EXPECT_NEAR(peak, 0.5, 0.01);
  EXPECT_TRUE(capture.failure_kinds().empty());
}

TEST_F(PulseHostTest, AHoleInTheRecordStreamArrivesAsSilenceOfItsLength) {
  Capture capture;
  auto stream = HostInputStream::build(HostDevice::endpoint("vumo_mic_a", ""), config(2, 48000, 4800),
                                       HostSampleFormat::F32, capture.data(), capture.error());
  ASSERT_TRUE(stream) << display_text(stream.error());
  ASSERT_TRUE((*stream)->play());
  // Two seconds of a steady level, and a hole of 100 ms once it flows.
  const std::vector<float> level(48000 * 2 * 2, 0.25f);
  daemon_->feeder("vumo_mic_a").write(level);
  // Comparing floats exactly works here because 0.25 has an exact binary form and the stream uses
  // the source's own rate and channel count.
  const auto heard = [](Capture& c) { return std::ranges::count(c.samples, 0.25f); };
  // 9600 samples are 100 ms of stereo. Waiting for them puts the hole inside the level, with level
  // on both sides of it.
  ASSERT_TRUE(capture.wait([&](Capture& c) { return heard(c) >= 48000 / 10 * 2; }));
  constexpr std::size_t kHoleFrames = 4800;
  // Arms the wrapper: 4800 frames of 2 channels and 4 bytes each make 38400 bytes, which the
  // capture thread's next peek reports as a hole.
  g_hole_bytes = kHoleFrames * 2 * sizeof(float);
  ASSERT_TRUE(daemon_->feeder("vumo_mic_a").wait_until_written());
  // The level is over once 200 ms of the silence after it have come.
  const auto level_over = [](Capture& c) {
    // Searches backwards for the last level sample and measures the silence after it. 19200
    // samples are 200 ms, twice the hole, so the hole alone cannot pass for the end of the level.
    const auto after = std::ranges::find(c.samples.rbegin(), c.samples.rend(), 0.25f);
    return after != c.samples.rend() && after - c.samples.rbegin() >= 48000 / 5 * 2;
  };
  ASSERT_TRUE(capture.wait(level_over));
  EXPECT_EQ(g_hole_bytes, 0u) << "the capture thread never met the hole";

  {
    std::lock_guard lock(capture.mutex);
    const auto& got = capture.samples;
    const auto first = std::ranges::find(got, 0.25f);
    // base() of a reverse iterator points one past the element found, so [first, last) runs from
    // the first level sample up to and including the last.
    const auto last = std::ranges::find(got.rbegin(), got.rend(), 0.25f).base();
    // Inside the level, the hole is that many frames of silence (a busy
    // server may drop some of the level, but never fills it in).
    const auto silent = std::count(first, last, 0.0f);
    EXPECT_EQ(silent, static_cast<std::ptrdiff_t>(kHoleFrames * 2));
    // Level and silence together must account for the whole range, so a sample with any other
    // value, such as leftover buffer content, fails the test.
    EXPECT_EQ(std::count(first, last, 0.25f) + silent, last - first);
    EXPECT_TRUE(std::ranges::any_of(capture.errors, [](const AudioHostError& e) {
      return e.kind() == AudioHostErrorKind::Xrun;
    })) << "the lost stretch is reported";
  }
  EXPECT_TRUE(capture.failure_kinds().empty());
}

// Every format the server can deliver, with the tone's peak in that format's
// scale (U8 is offset by 128; I24 is sign-extended from 24 bits).
TEST_F(PulseHostTest, EachCapturableFormatCarriesTheToneInItsScale) {
  // A raw value v becomes (v - zero) / full_scale, so one pair of limits serves all formats. The
  // 0.5 tone peaks near 192 in U8, as (192 - 128) / 128 = 0.5, and near 16384 in I16.
  struct Case {
    HostSampleFormat format;
    double full_scale;
    double zero;
  };
  const Case cases[] = {{HostSampleFormat::U8, 128.0, 128.0},
                        {HostSampleFormat::I16, 32768.0, 0.0},
                        {HostSampleFormat::I24, 8388608.0, 0.0},
                        {HostSampleFormat::I32, 2147483648.0, 0.0},
                        {HostSampleFormat::F32, 1.0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sample_format_name(c.format)));
    std::mutex mutex;
    std::condition_variable changed;
    // Both start far outside the sample range, so the first sample replaces them and the wait
    // below cannot succeed before audio arrives.
    double lowest = 1e300;
    double highest = -1e300;
    auto stream = HostInputStream::build(
        HostDevice::endpoint("vumo_mic_a", ""), config(2, 48000), c.format,
        [&](const CapturedData& packet, const CaptureTimestamp&) {
          // A fatal assertion leaves only the callback, not the test. The failure is recorded, and
          // the test goes on to its wait.
          ASSERT_EQ(packet.format, c.format);
          std::lock_guard lock(mutex);
          for (std::size_t i = 0; i < packet.samples; ++i) {
            double v = 0;
            const auto* p = static_cast<const char*>(packet.data);
            switch (c.format) {
              case HostSampleFormat::U8: v = static_cast<std::uint8_t>(p[i]); break;
              case HostSampleFormat::I16: v = reinterpret_cast<const std::int16_t*>(p)[i]; break;
              // I24 samples arrive widened to 32 bits, so they are read with the same 4-byte step
              // as I32; only the scale differs.
              case HostSampleFormat::I24:
              case HostSampleFormat::I32: v = reinterpret_cast<const std::int32_t*>(p)[i]; break;
              default: v = reinterpret_cast<const float*>(p)[i]; break;
            }
            lowest = std::min(lowest, (v - c.zero) / c.full_scale);
            highest = std::max(highest, (v - c.zero) / c.full_scale);
          }
          changed.notify_all();
        },
        [](AudioHostError) {});
    ASSERT_TRUE(stream) << display_text(stream.error());
    ASSERT_TRUE((*stream)->play());
    daemon_->feeder("vumo_mic_a").write(testing::sine_tone(440.0, 0.5, 0.1, 48000, 2));
    // Declared after the stream, so it unlocks before the stream is destroyed. The capture thread
    // may still need this mutex to finish its callback, and the stream's destruction has to wait
    // for that thread.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return highest > 0.49 && lowest < -0.49; }));
    // The wait proves the tone is loud enough; these two limits prove it is not too loud, as it
    // would be with a wrong scale.
    EXPECT_LT(highest, 0.51);
    EXPECT_GT(lowest, -0.51);
  }
}

// Packets as a stream's data callback received them, for the tests of the
// fragment length.
struct PacketLog {
  using Clock = std::chrono::steady_clock;
  struct Packet {
    Clock::time_point at;
    std::size_t frames;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Packet> packets;
  // Counted over all channels, unlike Packet::frames: one stereo frame of the level adds 2.
  std::size_t level_samples = 0;  // samples of the level 0.5

  DataCallback data(std::size_t channels) {
    return [this, channels](const CapturedData& packet, const CaptureTimestamp&) {
      const auto* samples = static_cast<const float*>(packet.data);
      std::lock_guard lock(mutex);
      // The time is read under the lock, so the packets are stored in time order, which median_ms
      // relies on when it measures gaps.
      packets.push_back({Clock::now(), packet.samples / channels});
      level_samples += std::count_if(samples, samples + packet.samples,
                                     [](float v) { return std::fabs(v - 0.5f) < 1e-3f; });
      changed.notify_all();
    };
  }
  // A fragment may come as several packets (one per block of the server's
  // memory) handed over together: packets less than 3 ms apart count as one
  // hand-over. The median audio of the hand-overs between `from` and `to`,
  // in milliseconds.
  double median_ms(Clock::time_point from, Clock::time_point to, std::uint32_t rate) {
    std::vector<std::size_t> frames;
    std::optional<Clock::time_point> last;
    std::lock_guard lock(mutex);
    for (const auto& p : packets) {
      if (p.at < from || p.at >= to) continue;
      // Starts a new hand-over at the first packet or after a gap of more than 3 ms since the
      // previous packet. Packets of 800, 800 and 1600 frames at 0, 1 and 100 ms become two
      // hand-overs of 1600 frames.
      if (!last || p.at - *last > std::chrono::milliseconds(3)) frames.push_back(0);
      frames.back() += p.frames;
      last = p.at;
    }
    // With no packet in the window there is no middle element to read, so the answer is 0.
    if (frames.empty()) return 0.0;
    std::sort(frames.begin(), frames.end());
    // The middle value keeps one late or split hand-over from moving the result. With an even
    // count it is the upper of the two middle ones. At 16000 Hz, 1600 frames give 100 ms.
    return static_cast<double>(frames[frames.size() / 2]) * 1000.0 / rate;
  }
  template <class Pred>
  bool wait(Pred pred) {
    // The predicate is checked again at each packet and once more at the limit, so a condition on
    // the clock also works while packets keep coming.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return pred(*this); });
  }
};

// A source that keeps to the latency its streams ask for (as a sound card
// does) hands the audio over in fragments of the asked length, at the build
// and after each change.
TEST_F(PulseHostTest, FragmentsFollowTheAskedLength) {
  ASSERT_TRUE(daemon_->pactl({"load-module", "module-null-source", "source_name=vumo_quiet", "rate=16000",
                              "channels=1", "format=float32le"}));
  PacketLog log;
  HostStreamConfig c = config(1, 16000, 8000);
  c.fragment = 100ms;
  auto stream = HostInputStream::build(HostDevice::endpoint("vumo_quiet", ""), c, HostSampleFormat::F32, log.data(1),
                                       [](AudioHostError) {});
  ASSERT_TRUE(stream) << display_text(stream.error());
  ASSERT_TRUE((*stream)->play());
  using Clock = PacketLog::Clock;
  // The first entry repeats the length given at the build, so it is checked without a call to
  // set_fragment. The other two cover a change to a shorter and to a longer fragment.
  const std::chrono::milliseconds asks[] = {100ms, 20ms, 100ms};
  for (std::size_t i = 0; i < std::size(asks); ++i) {
    const auto fragment = asks[i];
    SCOPED_TRACE(fragment.count());
    if (i > 0) {
      ASSERT_TRUE((*stream)->set_fragment(fragment));
    }
    const auto from = Clock::now() + 2 * fragment;  // past the fragment under way
    // Collects ten fragments' worth of time, 1 s at 100 ms and 0.2 s at 20 ms, so the median has
    // several hand-overs to choose from.
    ASSERT_TRUE(log.wait([&](PacketLog&) { return Clock::now() > from + 10 * fragment; }));
    // The tolerance is a quarter of the asked length: 75 to 125 ms, or 15 to 25 ms. A stream that
    // kept its former length falls outside it.
    EXPECT_NEAR(log.median_ms(from, Clock::now(), 16000), static_cast<double>(fragment.count()),
                fragment.count() / 4.0);
  }
}

// Whatever the source, a change of the fragment length loses no audio.
TEST_F(PulseHostTest, AFragmentChangeLosesNoAudio) {
  PacketLog log;
  HostStreamConfig c = config(2, 48000, 24000);
  c.fragment = 100ms;
  auto stream = HostInputStream::build(HostDevice::endpoint("vumo_mic_a", ""), c, HostSampleFormat::F32, log.data(2),
                                       [](AudioHostError) {});
  ASSERT_TRUE(stream) << display_text(stream.error());
  ASSERT_TRUE((*stream)->play());
  auto& mic = daemon_->feeder("vumo_mic_a");
  // 57600 samples, both channels counted, in the same unit as level_samples.
  const std::vector<float> level(48000 * 2 * 6 / 10, 0.5f);  // 0.6 s
  mic.write(level);
  // Half of the first level has come, so the change happens while audio is on its way, where a
  // loss would show. The second change is placed the same way, at three halves.
  ASSERT_TRUE(log.wait([&](PacketLog& l) { return l.level_samples >= level.size() / 2; }));
  ASSERT_TRUE((*stream)->set_fragment(20ms));
  mic.write(level);
  ASSERT_TRUE(log.wait([&](PacketLog& l) { return l.level_samples >= level.size() * 3 / 2; }));
  ASSERT_TRUE((*stream)->set_fragment(100ms));
  ASSERT_TRUE(log.wait([&](PacketLog& l) { return l.level_samples >= 2 * level.size(); }));
  std::lock_guard lock(log.mutex);
  // The wait only asks for at least this many; equality also fails a total that went past 115200
  // samples.
  EXPECT_EQ(log.level_samples, 2 * level.size());
}

TEST_F(PulseHostTest, SourceUnloadedWhileCapturingIsDeviceGoneAndEndsTheStream) {
  Capture capture;
  auto stream = HostInputStream::build(HostDevice::endpoint("vumo_mic_a", ""), config(2, 48000),
                                       HostSampleFormat::F32, capture.data(), capture.error());
  ASSERT_TRUE(stream) << display_text(stream.error());
  ASSERT_TRUE((*stream)->play());
  // Makes sure audio is flowing, so that the unload hits a running stream and not one still
  // starting.
  ASSERT_TRUE(capture.wait([](Capture& c) { return !c.samples.empty(); }));

  ASSERT_TRUE(daemon_->unload_module(mic_.module_index));
  ASSERT_TRUE(capture.wait(has_failure));
  // Exactly one failure is expected: the lost source must not be reported a second time as
  // something else.
  EXPECT_EQ(capture.failure_kinds(), std::vector{AudioHostErrorKind::DeviceNotAvailable});
  auto play = (*stream)->play();
  ASSERT_FALSE(play);
  EXPECT_EQ(play.error().kind(), AudioHostErrorKind::StreamInvalidated);
  EXPECT_EQ(display_text(play.error()), "Stream command channel closed");
  stream->reset();  // returns: the capture thread is joined
}

TEST_F(PulseHostTest, ServerGoneWhileCapturingInvalidatesTheStream) {
  Capture capture;
  auto stream = HostInputStream::build(HostDevice::default_input(), config(2, 48000),
                                       HostSampleFormat::F32, capture.data(), capture.error());
  ASSERT_TRUE(stream) << display_text(stream.error());
  ASSERT_TRUE((*stream)->play());
  // Losing the whole server gives StreamInvalidated, while losing only the source, as in the test
  // above, gives DeviceNotAvailable.
  daemon_->stop();
  ASSERT_TRUE(capture.wait(has_failure));
  EXPECT_EQ(capture.failure_kinds(), std::vector{AudioHostErrorKind::StreamInvalidated});
}

TEST_F(PulseHostTest, WatcherReportsChangesOfTheDefaultSource) {
  ASSERT_TRUE(daemon_->add_pipe_source({.source_name = "vumo_mic_b", .description = "Headset"}));
  Capture on_default;
  Capture on_endpoint;
  auto follows = HostInputStream::build(HostDevice::default_input(), config(2, 48000),
                                        HostSampleFormat::F32, on_default.data(), on_default.error());
  auto pinned = HostInputStream::build(HostDevice::endpoint("vumo_mic_a", ""), config(2, 48000),
                                       HostSampleFormat::F32, on_endpoint.data(), on_endpoint.error());
  ASSERT_TRUE(follows && pinned);
  ASSERT_TRUE((*follows)->play());
  ASSERT_TRUE((*pinned)->play());

  ASSERT_TRUE(daemon_->set_default_source("vumo_mic_b"));
  ASSERT_TRUE(on_default.wait(has_failure));
  // This kind alone does not mean the stream has ended: here it announces the new default, and the
  // capture goes on.
  EXPECT_EQ(on_default.failure_kinds(), std::vector{AudioHostErrorKind::StreamInvalidated});

  // The default stream keeps capturing from the new default.
  const auto count = [&] {
    // The lock lasts only for this small function. Holding it into the wait below, which locks the
    // same mutex, would block the test.
    std::lock_guard lock(on_default.mutex);
    return on_default.samples.size();
  }();
  // 4800 more samples are 50 ms of stereo, enough to show that capture continues after the report.
  EXPECT_TRUE(on_default.wait([&](Capture& c) { return c.samples.size() > count + 4800; }));

  // Unloading the new default leaves only the monitor and vumo_mic_a; the
  // server picks one, which is reported again. A stream on one source never
  // hears of defaults.
  ASSERT_TRUE(daemon_->set_default_source("vumo_mic_a"));
  // Counts the failures in place because wait() holds the mutex. The second one belongs to the
  // switch back to vumo_mic_a.
  ASSERT_TRUE(on_default.wait([](Capture& c) {
    return std::count_if(c.errors.begin(), c.errors.end(),
                         [](const AudioHostError& e) { return e.kind() != AudioHostErrorKind::Xrun; }) >= 2;
  }));
  EXPECT_TRUE(on_endpoint.failure_kinds().empty());
}

TEST_F(PulseHostTest, BuildRefusesBadConfigurations) {
  struct Case {
    HostStreamConfig config;
    HostSampleFormat format;
    AudioHostErrorKind kind;
    std::string text;
  };
  // The first entry is wrong in both channels and rate, and its text fixes which is reported
  // first. Each later entry has a single fault, so its text can only come from that check.
  const Case cases[] = {
      {config(0, 0), HostSampleFormat::F32, AudioHostErrorKind::InvalidInput,
       "channel count must be at least 1"},
      {config(1, 0), HostSampleFormat::F32, AudioHostErrorKind::InvalidInput,
       "sample rate must be at least 1 Hz"},
      {config(1, 48000, 0), HostSampleFormat::F32,
       AudioHostErrorKind::InvalidInput, "buffer size must be greater than 0"},
      {config(1, 48000), HostSampleFormat::U16, AudioHostErrorKind::UnsupportedConfig,
       "Stream configuration could not be converted to a compatible format"},
      {config(1, 48000), HostSampleFormat::F64, AudioHostErrorKind::UnsupportedConfig,
       "Stream configuration could not be converted to a compatible format"},
  };
  for (const auto& c : cases) {
    Capture capture;
    auto stream = HostInputStream::build(HostDevice::default_input(), c.config, c.format, capture.data(),
                                         capture.error());
    ASSERT_FALSE(stream) << c.text;
    EXPECT_EQ(stream.error().kind(), c.kind) << c.text;
    EXPECT_EQ(display_text(stream.error()), c.text);
  }
  // A source that is not there.
  Capture capture;
  // The configuration is valid here, so the refusal comes from the source's name. It is reported
  // by build() itself, not later through the error callback.
  auto missing = HostInputStream::build(HostDevice::endpoint("no_such_source", ""), config(1, 48000),
                                        HostSampleFormat::F32, capture.data(), capture.error());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AudioHostErrorKind::DeviceNotAvailable);
  EXPECT_TRUE(display_text(missing.error()).starts_with("Failed to initialize audio client: "));
}

// A server that stops answering once connected: each request costs its own
// limit, not libpulse's 30 s.
TEST_F(PulseHostTest, AServerThatStopsAnsweringCostsEachRequestItsLimit) {
  // Connecting gets plenty of time because the server still answers then; only the replies get the
  // short limit under test.
  auto connection = PulseConnection::open("test-query", {.connect = 10s, .reply = 200ms});
  ASSERT_TRUE(connection) << display_text(connection.error());
  daemon_->pause();
  const auto asked = std::chrono::steady_clock::now();
  auto sources = (*connection)->sources();
  auto defaults = (*connection)->server_defaults();
  const auto waited = std::chrono::steady_clock::now() - asked;
  // Resumes before any assertion, since a failed ASSERT returns at once and would leave the daemon
  // paused. The waiting time has been taken already.
  daemon_->resume();
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().kind(), AudioHostErrorKind::HostUnavailable);
  EXPECT_EQ(display_text(sources.error()), "the sound server did not answer within 0.2 s");
  ASSERT_FALSE(defaults);
  // Two requests at 0.2 s each should take about 0.4 s. The wide margin is for slow machines and
  // still lies below a single 30 s wait.
  EXPECT_LT(waited, 10s);
  // The connection still serves once the server answers again.
  auto again = (*connection)->sources();
  EXPECT_TRUE(again) << display_text(again.error());
}

// A server that accepts the connection but never answers: every call gives
// up after its own limit, and a listing opens one connection only.
TEST(PulseHostUnansweredServer, EachCallGivesUpAfterItsLimitOnOneConnection) {
  FakeSoundServer server(FakeSoundServer::Mode::Silent);
  ScopedPulseServer pointed(server.address());
  const PulseLimits limits{.connect = 200ms, .reply = 200ms};
  const auto began = std::chrono::steady_clock::now();

  auto listing = list_inputs(limits);
  ASSERT_FALSE(listing);
  // The kind stays HostUnavailable although two layers add their own words in front of the
  // timeout's text.
  EXPECT_EQ(listing.error().kind(), AudioHostErrorKind::HostUnavailable);
  EXPECT_EQ(display_text(listing.error()),
            "Failed to enumerate audio endpoints: Failed to connect to the sound server: the sound server did not "
            "answer within 0.2 s");
  // Here and below the count grows by one per call, so a call that tried again or opened a second
  // connection would be noticed.
  EXPECT_EQ(server.connections(), 1);

  Capture capture;
  auto stream = HostInputStream::build(HostDevice::default_input(), config(1, 16000), HostSampleFormat::F32,
                                       capture.data(), capture.error(), limits);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), AudioHostErrorKind::HostUnavailable);
  EXPECT_TRUE(display_text(stream.error()).starts_with("Failed to build audio client: ")) << display_text(stream.error());
  EXPECT_EQ(server.connections(), 2);
  EXPECT_FALSE(default_input_device(limits));
  EXPECT_EQ(server.connections(), 3);
  // Three calls limited to 0.2 s each need about 0.6 s, and 20 s is still less than one unlimited
  // connection attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // libpulse alone takes 30 s per connection
}

// "Access denied" from the server is a refusal of this client, not an absent
// server.
TEST(PulseHostUnansweredServer, AServerThatRefusesTheClientIsAPermissionFailure) {
  FakeSoundServer server(FakeSoundServer::Mode::Refusing);
  ScopedPulseServer pointed(server.address());
  // The limits are generous because an answer is expected: the failure should come from the
  // refusal and not from running out of time.
  auto connection = PulseConnection::open("test-refused", {.connect = 5s, .reply = 5s});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), AudioHostErrorKind::PermissionDenied);
  EXPECT_EQ(display_text(connection.error()), "Failed to connect to the sound server: Access denied (pulse error 1)");
  auto listing = list_inputs();
  ASSERT_FALSE(listing);
  // The listing passes the kind on, so a caller can tell a refusal from a server that is not
  // there.
  EXPECT_EQ(listing.error().kind(), AudioHostErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace vumo::audio_host
