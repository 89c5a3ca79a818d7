/*
 * Exercises the sample conversion and both stream callbacks without an audio device. The
 * conversion tests compare exact floats, which works because the scales are powers of two and
 * rounding is well defined. The transport tests push hand-made packets through a Fixture and drain
 * its ring after them, so values, order and counters can be checked on one thread. The last test
 * drives the error callback directly and looks at the counter and the event channel.
 */
#include "pello-recorder/src/capture/transport.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vumo::recorder {
namespace {

// T must have the width that the format is read with, since the converter sees only an untyped
// pointer to one value.
template <class T>
float convert(SampleFormat f, T v) {
  return sample_to_f32(f, &v, 0);
}

TEST(SampleConversion, EachCapturableFormatToF32) {
  using F = SampleFormat;
  EXPECT_EQ(convert<std::uint8_t>(F::U8, 128), 0.0f);
  EXPECT_EQ(convert<std::uint8_t>(F::U8, 0), -1.0f);
  EXPECT_EQ(convert<std::uint8_t>(F::U8, 255), 0.9921875f);
  EXPECT_EQ(convert<std::int8_t>(F::I8, -128), -1.0f);
  EXPECT_EQ(convert<std::int8_t>(F::I8, 64), 0.5f);
  EXPECT_EQ(convert<std::uint16_t>(F::U16, 0), -1.0f);
  EXPECT_EQ(convert<std::uint16_t>(F::U16, 32768), 0.0f);
  EXPECT_EQ(convert<std::int16_t>(F::I16, -32768), -1.0f);
  EXPECT_EQ(convert<std::int16_t>(F::I16, 16384), 0.5f);
  // 16777215 - 8388608 = 8388607, and 8388607 / 8388608 still fits a float's 24-bit significand
  // exactly.
  EXPECT_EQ(convert<std::uint32_t>(F::U24, 16777215), 0.99999988079071044921875f);
  EXPECT_EQ(convert<std::uint32_t>(F::U24, 8388608), 0.0f);
  EXPECT_EQ(convert<std::int32_t>(F::I24, -8388608), -1.0f);
  EXPECT_EQ(convert<std::int32_t>(F::I24, -1), -1.0f / 8388608.0f);
  // The re-centred value 2147483647 needs 31 bits, so the float rounds up to 2147483648 and full
  // scale becomes exactly 1.0. The I32 and I64 maxima round the same way.
  EXPECT_EQ(convert<std::uint32_t>(F::U32, 4294967295u), 1.0f);
  EXPECT_EQ(convert<std::uint32_t>(F::U32, 0), -1.0f);
  EXPECT_EQ(convert<std::int32_t>(F::I32, 2147483647), 1.0f);
  EXPECT_EQ(convert<std::int32_t>(F::I32, -1073741824), -0.5f);
  EXPECT_EQ(convert<std::uint64_t>(F::U64, 0), -1.0f);
  // Flipping the top bit leaves 0x4000000000000000, which is 2^62, and 2^62 / 2^63 = 0.5.
  EXPECT_EQ(convert<std::uint64_t>(F::U64, 0xC000000000000000ull), 0.5f);
  EXPECT_EQ(convert<std::int64_t>(F::I64, INT64_MIN), -1.0f);
  EXPECT_EQ(convert<std::int64_t>(F::I64, INT64_MAX), 1.0f);
  EXPECT_EQ(convert<float>(F::F32, 1.75f), 1.75f);  // never clipped
  EXPECT_EQ(convert<double>(F::F64, -2.5), -2.5f);
  EXPECT_EQ(convert<double>(F::F64, 0.1), 0.1f);
}

// The members are initialised in declaration order, and each later one uses earlier ones: shared
// takes the sender from channel, and writer takes the producer from ring and a reference to
// shared. Reordering them would read members that are not built yet.
struct Fixture {
  explicit Fixture(std::size_t capacity, ChannelSelection selection, std::uint16_t channels)
      : channel(make_channel<DeviceEvent>()),
        shared(std::make_shared<CaptureShared>(channel.first)),
        ring(make_capture_ring(capacity)),
        writer(selection, std::move(ring.first), shared, channels) {}

  template <class T>
  void push(SampleFormat f, const std::vector<T>& samples) {
    // The size is in samples over all channels; the writer divides it by the channel count itself.
    writer(SampleBuffer{f, samples.data(), samples.size()});
  }
  // Empties the ring: the two spans are joined in order, and the commit afterwards frees the slots
  // for the next push.
  std::vector<float> drain() {
    std::size_t n = ring.second.readable();
    auto chunk = ring.second.read_chunk(n);
    std::vector<float> out(chunk->first.begin(), chunk->first.end());
    out.insert(out.end(), chunk->second.begin(), chunk->second.end());
    ring.second.commit(n);
    return out;
  }

  std::pair<Sender<DeviceEvent>, Receiver<DeviceEvent>> channel;
  std::shared_ptr<CaptureShared> shared;
  std::pair<RingProducer, RingConsumer> ring;
  TransportWriter writer;
};

TEST(Transport, ChannelSelections) {
  {
    Fixture f(100, ChannelSelection::average_all(), 2);
    f.push<float>(SampleFormat::F32, {1.0f, -1.0f, 0.5f, 0.5f});
    // Each frame becomes one value: (1.0 - 1.0) / 2 = 0.0 and (0.5 + 0.5) / 2 = 0.5.
    EXPECT_EQ(f.drain(), (std::vector<float>{0.0f, 0.5f}));
  }
  {
    Fixture f(100, ChannelSelection::channel(1), 2);
    f.push<std::int16_t>(SampleFormat::I16, {0, 16384, 0, -32768});
    // Index 1 picks the second sample of each frame: 16384 / 32768 = 0.5 and -32768 / 32768 =
    // -1.0.
    EXPECT_EQ(f.drain(), (std::vector<float>{0.5f, -1.0f}));
  }
  {
    Fixture f(100, ChannelSelection::all_channels(), 2);
    f.push<std::int16_t>(SampleFormat::I16, {16384, -16384, 0, 16384});
    EXPECT_EQ(f.drain(), (std::vector<float>{0.5f, -0.5f, 0.0f, 0.5f}));
  }
  {
    Fixture f(100, ChannelSelection::all_channels(), 1);  // mono copies whatever the selection
    f.push<float>(SampleFormat::F32, {0.25f, 0.5f});
    EXPECT_EQ(f.drain(), (std::vector<float>{0.25f, 0.5f}));
  }
}

TEST(Transport, PartialFramesAndCallbackCount) {
  Fixture f(100, ChannelSelection::average_all(), 2);
  f.push<std::int16_t>(SampleFormat::I16, {0, 0, 0, 0, 0, 0, 32767});  // 3 frames, 7th sample ignored
  EXPECT_EQ(f.drain().size(), 3u);
  EXPECT_EQ(f.shared->audio_callbacks.load(), 1u);
  f.push<std::int16_t>(SampleFormat::I16, {5});  // less than a frame
  EXPECT_EQ(f.drain().size(), 0u);
  // One sample over two channels makes zero frames, so the packet does not count as audio and the
  // counter stays at 1.
  EXPECT_EQ(f.shared->audio_callbacks.load(), 1u);
}

TEST(Transport, KeepsOldestFramesAndCountsTheRestAsDropped) {
  Fixture f(10, ChannelSelection::average_all(), 1);
  std::vector<float> frames(25);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i);
  f.push(SampleFormat::F32, frames);
  // Ten of the 25 frames fit, so 15 are dropped. The ring is not drained before the second push,
  // which adds all 25 and makes 40.
  EXPECT_EQ(f.shared->dropped_frames.load(), 15u);
  f.push(SampleFormat::F32, frames);  // full ring: all dropped
  EXPECT_EQ(f.shared->dropped_frames.load(), 40u);
  std::vector<float> got = f.drain();
  EXPECT_EQ(got, std::vector<float>(frames.begin(), frames.begin() + 10));

  Fixture s(5, ChannelSelection::all_channels(), 2);
  s.push<float>(SampleFormat::F32, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(s.drain(), (std::vector<float>{1, 2, 3, 4}));  // 5th slot stays free
  EXPECT_EQ(s.shared->dropped_frames.load(), 2u);
}

TEST(Transport, WritesWrapAroundTheStorage) {
  // Fifteen samples pass through four slots, so storage must be reused. The three values of a
  // round differ, so a misplaced sample shows up in the comparison.
  Fixture f(4, ChannelSelection::average_all(), 1);
  for (int round = 0; round < 5; ++round) {
    std::vector<float> in = {float(round), float(round) + 0.5f, float(round) + 0.25f};
    f.push(SampleFormat::F32, in);
    EXPECT_EQ(f.drain(), in);
  }
  EXPECT_EQ(f.shared->dropped_frames.load(), 0u);
}

TEST(Transport, StopHandshake) {
  Fixture f(100, ChannelSelection::average_all(), 1);
  f.shared->pause_requested.store(true);
  f.push<float>(SampleFormat::F32, {0.5f});  // still written, then acknowledged
  EXPECT_TRUE(f.shared->pause_acknowledged.load());
  f.push<float>(SampleFormat::F32, {0.25f, 0.25f});  // discarded, not dropped
  EXPECT_EQ(f.drain(), (std::vector<float>{0.5f}));
  EXPECT_EQ(f.shared->dropped_frames.load(), 0u);
  // The discarded packet is counted too, because the counter is raised before the pause check
  // returns.
  EXPECT_EQ(f.shared->audio_callbacks.load(), 2u);
  // Both flags are cleared for a new recording. A leftover acknowledgement would make the next
  // pause discard its first packet instead of writing it.
  f.shared->pause_requested.store(false);
  f.shared->pause_acknowledged.store(false);
  f.push<float>(SampleFormat::F32, {0.75f});
  EXPECT_EQ(f.drain(), (std::vector<float>{0.75f}));
}

TEST(Transport, ErrorCallbackCountsOverrunsAfterAudioAndForwardsFailures) {
  auto [tx, rx] = make_channel<DeviceEvent>();
  auto shared = std::make_shared<CaptureShared>(tx);
  TransportErrorHandler on_error(tx, shared);
  // No packet has been counted yet, so this overrun is ignored.
  on_error({"A buffer overrun or underrun occurred", BackendErrorKind::Overrun});
  EXPECT_EQ(shared->xruns.load(), 0u);
  shared->audio_callbacks.store(1);
  on_error({"A buffer overrun or underrun occurred", BackendErrorKind::Overrun});
  on_error({"rt", BackendErrorKind::NoRealtime});
  EXPECT_EQ(shared->xruns.load(), 1u);
  // A counted overrun and a NoRealtime report both stay out of the event channel.
  EXPECT_FALSE(rx.try_recv().has_value());
  on_error({"gone", BackendErrorKind::NoDevice});
  auto event = rx.try_recv();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<StreamErrorEvent>(*event));
  EXPECT_EQ(std::get<StreamErrorEvent>(*event).error, (BackendError{"gone", BackendErrorKind::NoDevice}));
  rx.close();
  on_error({"later", BackendErrorKind::Invalidated});  // nobody listens: dropped quietly
}

}  // namespace
}  // namespace vumo::recorder
