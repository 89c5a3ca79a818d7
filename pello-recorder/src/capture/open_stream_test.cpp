/*
 * Runs the open step against a fake backend, so a test can choose the device format, push packets
 * into the data callback and report stream errors by hand. One test follows a tone from the
 * packets through the ring and the resampler, one tabulates the chosen layout, rate, chunk and
 * ring size, and the others cover failed opens and the path of a stream error. Fixtures are not
 * reused between cases, so devices, permissions and counters do not carry over.
 */
#include "pello-recorder/src/capture/open_stream.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "pello-recorder/src/backend/fake_backend.h"

namespace vumo::recorder {
namespace {

using namespace std::chrono_literals;

// Name and backend are fixed because the failure tests compare whole messages that begin with
// "Desk Mic (PulseAudio)".
InputDevice mic(std::string id, bool is_default = true) {
  InputDevice d;
  d.id = std::move(id);
  d.name = "Desk Mic";
  d.backend = "PulseAudio";
  d.is_default = is_default;
  d.id_is_stable = true;
  return d;
}

// Members initialise in declaration order, so `channel` must stand before `shared`, whose
// constructor is given the channel's sender. The fixture keeps the receiver as well, which lets a
// test read the events itself with no device thread running.
struct OpenFixture {
  OpenFixture() : channel(make_channel<DeviceEvent>()), shared(std::make_shared<CaptureShared>(channel.first)) {}

  std::expected<OpenedStream, RecorderError> open(const RecorderConfig& config) {
    return open_capture_stream(backend, config, shared, channel.first, 2s);
  }

  FakeBackend backend;
  std::pair<Sender<DeviceEvent>, Receiver<DeviceEvent>> channel;
  std::shared_ptr<CaptureShared> shared;
};

// A 48 kHz stereo device opened for the application's 16 kHz mono: the
// samples that reach the ring are the channel mean, and the delivery side
// turns them into 16 kHz with one third of the frames.
TEST(OpenCaptureStream, StereoDeviceAt48kBecomesMono16k) {
  OpenFixture f;
  f.backend.add_device(mic("pulse:mic"), StreamFormat{48000, 2, SampleFormat::I16});
  RecorderConfig config;
  config.sample_rate = 16000;
  config.channels = ChannelSelection::average_all();
  auto opened = f.open(config);
  ASSERT_TRUE(opened) << opened.error().message();

  EXPECT_EQ(opened->device.id, "pulse:mic");
  EXPECT_EQ(opened->device.channels, std::optional<std::uint16_t>(2));
  EXPECT_EQ(opened->device_rate, 48000u);
  EXPECT_EQ(opened->device_channels, 2);
  EXPECT_EQ(opened->output_rate, 16000u);
  EXPECT_EQ(opened->output_channels, 1);
  EXPECT_EQ(opened->frames_per_chunk, 160u);
  EXPECT_EQ(opened->stop_callback_bound, 2s);
  EXPECT_EQ(opened->ring.capacity(), 96000u);
  ASSERT_TRUE(opened->pipeline.resampler);
  // 48000 and 16000 share the divisor 16000, a ratio of 3 to 1. The block is the smallest multiple
  // of 3 that holds 1024 frames: 342 x 3 = 1026 in, 342 x 1 out.
  EXPECT_EQ(opened->pipeline.resampler->block_input_frames(), 1026u);
  EXPECT_EQ(opened->pipeline.resampler->block_output_frames(), 342u);
  EXPECT_EQ(opened->pipeline.resampled.size(), 342u);
  EXPECT_EQ(opened->ring.readable(), 0u);
  ASSERT_NE(f.shared->device(), nullptr);
  EXPECT_EQ(f.shared->device()->id, "pulse:mic");

  // Feed 1 s of a 1 kHz stereo tone (left = right) as I16 packets of 480
  // frames, drain the ring through the resampler like the delivery thread.
  auto stream = f.backend.stream();
  ASSERT_TRUE(stream);
  std::vector<float> out;
  std::size_t t = 0;
  for (int packet = 0; packet < 100; ++packet) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 480; ++i, ++t) {
      // `t` runs on across packets, so the tone has no phase jumps. The amplitude 16384 is half of
      // the 16-bit full scale 32768, hence the peak of 0.5 expected below.
      auto v = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 1000.0 * t / 48000)));
      samples.push_back(v);
      samples.push_back(v);
    }
    ASSERT_TRUE(stream->push(SampleBuffer{SampleFormat::I16, samples.data(), samples.size()}));
    // The content comes in two spans because the readable part may wrap around the end of the
    // ring. Both are copied before the commit gives the space back to the writer.
    std::size_t n = opened->ring.readable();
    auto chunk = opened->ring.read_chunk(n);
    for (float s : chunk->first) opened->pipeline.staging.push_back(s);
    for (float s : chunk->second) opened->pipeline.staging.push_back(s);
    opened->ring.commit(n);
    // The delivery thread feeds whole 1024-frame chunks.
    while (opened->pipeline.staging.size() >= 1024) {
      // `resample_staged` takes everything staged as one chunk, refuses more than 1024 frames and
      // clears the staging, so the surplus is set aside first and put back afterwards.
      std::vector<float> rest(opened->pipeline.staging.begin() + 1024, opened->pipeline.staging.end());
      opened->pipeline.staging.resize(1024);
      auto r = resample_staged(opened->pipeline);
      ASSERT_TRUE(r);
      // Only the first `r->second` frames are new. The first call yields 0, since 1024 pending
      // frames do not fill a block of 1026; the later calls here yield 342 each.
      out.insert(out.end(), opened->pipeline.resampled.begin(), opened->pipeline.resampled.begin() + r->second);
      opened->pipeline.staging = std::move(rest);
    }
  }
  EXPECT_EQ(f.shared->audio_callbacks.load(), 100u);
  EXPECT_EQ(f.shared->dropped_frames.load(), 0u);
  // The 48000 frames make 46 whole chunks, with 896 frames left staged. Those 47104 frames fill 45
  // blocks, so 45 x 342 = 15390 samples come out against a nominal 15701; the tolerance is one
  // output block.
  EXPECT_NEAR(static_cast<double>(out.size()), 46 * 1024 / 3.0, 342.0);
  double peak = 0;
  // Skipping 1000 samples leaves out the filter's settling, which spans 1026 input frames or 342
  // output samples. With 16 samples per cycle, the one nearest a crest reaches at least 0.5 x
  // cos(pi / 16) = 0.49, inside the tolerance.
  for (std::size_t i = 1000; i < out.size(); ++i) peak = std::max(peak, std::abs(static_cast<double>(out[i])));
  EXPECT_NEAR(peak, 0.5, 0.01);

  // Dropping the active stream releases the callbacks (and the ring's
  // writing end) with it.
  opened->stream.reset();
  EXPECT_FALSE(stream->running());
  EXPECT_FALSE(stream->push(SampleBuffer{SampleFormat::I16, nullptr, 0}));
}

TEST(OpenCaptureStream, LayoutRateAndChunkChoices) {
  struct Case {
    StreamFormat format;
    RecorderConfig config;
    std::uint16_t output_channels;
    std::uint32_t output_rate;
    std::uint64_t chunk;
    std::size_t ring;
    bool resampler;
  };
  auto config = [](std::optional<std::uint32_t> rate, ChannelSelection sel, std::optional<std::uint64_t> chunk) {
    RecorderConfig c;
    c.sample_rate = rate;
    c.channels = sel;
    c.frames_per_chunk = chunk;
    return c;
  };
  // The ring column counts samples: 2 s at the device rate times the output channels, so keeping
  // both channels at 48 kHz doubles 96000 to 192000. The chunk length has no part in it: the row
  // with a 10 s chunk still gets a 2 s ring.
  const Case cases[] = {
      {{16000, 1, SampleFormat::F32}, config(16000, ChannelSelection::average_all(), {}), 1, 16000, 160, 32000, false},
      {{48000, 2, SampleFormat::F32}, config(16000, ChannelSelection::all_channels(), {}), 2, 16000, 160, 192000, true},
      {{48000, 2, SampleFormat::F32}, config(16000, ChannelSelection::channel(1), {}), 1, 16000, 160, 96000, true},
      {{44100, 1, SampleFormat::I16}, config({}, ChannelSelection::average_all(), {}), 1, 44100, 441, 88200, false},
      {{48000, 1, SampleFormat::I16}, config({}, ChannelSelection::average_all(), {}), 1, 48000, 480, 96000, false},
      {{16000, 1, SampleFormat::I16}, config(16000, ChannelSelection::average_all(), 160000), 1, 16000, 160000, 32000, false},
      {{48000, 1, SampleFormat::F32}, config(1000, ChannelSelection::average_all(), {}), 1, 1000, 10, 96000, true},
  };
  for (const auto& c : cases) {
    OpenFixture f;
    f.backend.add_device(mic("m"), c.format);
    auto opened = f.open(c.config);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->output_channels, c.output_channels);
    EXPECT_EQ(opened->output_rate, c.output_rate);
    EXPECT_EQ(opened->frames_per_chunk, c.chunk);
    EXPECT_EQ(opened->ring.capacity(), c.ring);
    EXPECT_EQ(static_cast<bool>(opened->pipeline.resampler), c.resampler);
    if (!c.resampler) {
      EXPECT_TRUE(opened->pipeline.resampled.empty());
    }
  }
}

TEST(OpenCaptureStream, Failures) {
  auto with_channels = [](ChannelSelection s) {
    RecorderConfig c;
    c.sample_rate = 16000;
    c.channels = s;
    return c;
  };
  {  // no such device: the backend's message, no device
    OpenFixture f;
    RecorderConfig c;
    c.device_id = "nope";
    auto r = f.open(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecorderErrorKind::DeviceUnavailable);
    EXPECT_EQ(r.error().message(), "no input device is available: No input device with ID nope");
  }
  {  // channel out of range
    OpenFixture f;
    f.backend.add_device(mic("m"), {48000, 2, SampleFormat::F32});
    auto r = f.open(with_channels(ChannelSelection::channel(2)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecorderErrorKind::InvalidChannel);
    EXPECT_EQ(r.error().message(), "Desk Mic (PulseAudio) has no such channel: channel 2 requested; the device has 2 "
                                   "(numbered from 0)");
    EXPECT_FALSE(f.backend.stream());
  }
  {  // a device without channels
    OpenFixture f;
    f.backend.add_device(mic("m"), {48000, 0, SampleFormat::F32});
    auto r = f.open(with_channels(ChannelSelection::average_all()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecorderErrorKind::Backend);
    EXPECT_EQ(*r.error().detail(), "the device reports 0 channels at 48000 Hz");
  }
  {  // a chunk of more than 10 s; exactly 10 s is fine
    OpenFixture f;
    f.backend.add_device(mic("m"), {16000, 1, SampleFormat::F32});
    RecorderConfig c = with_channels(ChannelSelection::average_all());
    c.frames_per_chunk = 160001;
    auto r = f.open(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecorderErrorKind::UnsupportedFormat);
    EXPECT_EQ(*r.error().detail(), "frames_per_chunk 160001 is more than 10 s at 16000 Hz");
  }
  {  // permission checked after open only where the backend says so
    OpenFixture f;
    f.backend.add_device(mic("m"), {16000, 1, SampleFormat::F32});
    f.backend.set_permission(MicrophonePermission::Denied);
    // A denied permission alone must not fail the open while the backend leaves the later check
    // off. The second fixture differs only in switching it on.
    ASSERT_TRUE(f.open(with_channels(ChannelSelection::average_all())));
    OpenFixture g;
    g.backend.add_device(mic("m"), {16000, 1, SampleFormat::F32});
    g.backend.set_permission(MicrophonePermission::Denied);
    g.backend.set_checks_permission_after_open(true);
    auto r = g.open(with_channels(ChannelSelection::average_all()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(*r.error().detail(), kPermissionHint);
  }
  {  // a failed start: converted with the device; nothing left behind
    OpenFixture f;
    f.backend.add_device(mic("m"), {48000, 2, SampleFormat::F32});
    f.backend.fail_start(BackendError{"Failed to start microphone stream: busy", BackendErrorKind::Busy});
    auto r = f.open(with_channels(ChannelSelection::average_all()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecorderErrorKind::DeviceBusy);
    EXPECT_EQ(r.error().message(),
              "Desk Mic (PulseAudio) is in use by another application: Failed to start microphone stream: busy");
    // The data and error callbacks each receive `shared` before the start, so the count is back at
    // 1 only if both are gone. The failure travels in the return value and latches nothing.
    EXPECT_EQ(f.shared.use_count(), 1);  // no callback kept a reference
    EXPECT_FALSE(f.shared->latched_failure().has_value());
  }
}

TEST(OpenCaptureStream, StreamErrorsReachTheDeviceThread) {
  OpenFixture f;
  f.backend.add_device(mic("m"), {48000, 1, SampleFormat::F32});
  auto opened = f.open(RecorderConfig{});
  ASSERT_TRUE(opened);
  f.backend.stream()->report(BackendError{"unplugged", BackendErrorKind::NoDevice});
  // `try_recv` does not wait, so the test relies on `report` having run the error callback to its
  // end.
  auto event = f.channel.second.try_recv();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<StreamErrorEvent>(*event));
  EXPECT_EQ(std::get<StreamErrorEvent>(*event).error.message, "unplugged");
}

}  // namespace
}  // namespace vumo::recorder
