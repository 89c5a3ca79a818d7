/*
 * Checks the ring first on one thread, for position arithmetic and lifetime, then between two
 * threads, and last behind a TransportWriter that feeds it integer packets. The threaded tests
 * send rising numbers as samples, so that a lost, repeated or reordered one shows up in the value
 * itself. Random chunk sizes from fixed seeds vary where chunks wrap.
 */
#include "pello-recorder/src/capture/ring.h"

#include "pello-recorder/src/capture/transport.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vumo::recorder {
namespace {

TEST(CaptureRing, StartsEmptyAndCountsOverTwoLaps) {
  auto [producer, consumer] = make_capture_ring(4);
  EXPECT_EQ(consumer.readable(), 0u);
  EXPECT_EQ(producer.free_slots(), 4u);
  // Positions start at 4 and go 7, 2, 5, 0, 3, 6. The chunks at 7 and 3 split into one slot plus
  // two, the one at 2 into two plus one, so both spans get used.
  for (int lap = 0; lap < 6; ++lap) {  // positions wrap at 2N, not N
    auto w = producer.write_chunk(3);
    ASSERT_TRUE(w);
    float v = static_cast<float>(lap);
    for (float& s : w->first) s = v++;
    for (float& s : w->second) s = v++;
    producer.commit(3);
    EXPECT_EQ(producer.free_slots(), 1u);
    // The refused request leaves the tail where it was, so the reads below still find exactly
    // three samples.
    auto too_many = producer.write_chunk(2);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().available, 1u);
    auto r = consumer.read_chunk(3);
    ASSERT_TRUE(r);
    std::vector<float> got(r->first.begin(), r->first.end());
    got.insert(got.end(), r->second.begin(), r->second.end());
    EXPECT_EQ(got, (std::vector<float>{float(lap), float(lap) + 1, float(lap) + 2}));
    consumer.commit(3);
    EXPECT_EQ(consumer.readable(), 0u);
    EXPECT_EQ(consumer.read_chunk(1).error().available, 0u);
  }
  // A full ring is told apart from an empty one.
  auto w = producer.write_chunk(4);
  // Head is 6 and tail becomes 10 - 8 = 2, so the distance is 2 + 8 - 6 = 4. Counting over one lap
  // only, both would be at slot 2, as in an empty ring.
  ASSERT_TRUE(w);
  producer.commit(4);
  EXPECT_EQ(consumer.readable(), 4u);
  EXPECT_EQ(producer.free_slots(), 0u);
}

TEST(CaptureRing, EitherEndMayGoFirst) {
  {
    // The inner block destroys the end that took over the ring. The moved-from one holds null, so
    // its own destructor does not count as the second end going.
    auto [producer, consumer] = make_capture_ring(8);
    { RingProducer gone = std::move(producer); }
    EXPECT_EQ(consumer.readable(), 0u);  // storage still there for the consumer
  }
  {
    auto [producer, consumer] = make_capture_ring(8);
    { RingConsumer gone = std::move(consumer); }
    EXPECT_EQ(producer.free_slots(), 8u);
  }
}

// One producer and one consumer on two threads, random block sizes on both
// sides, millions of samples through a small ring: every sample arrives
// once, in order.
TEST(CaptureRing, ProducerConsumerStressLosesNothing) {
  constexpr std::uint32_t kSamples = 3'000'000;
  constexpr std::uint32_t kMask = (1u << 24) - 1;  // exact in f32
  auto [producer, consumer] = make_capture_ring(1021);

  std::thread writer([&producer] {
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::uint32_t> size(1, 700);
    std::uint32_t next = 0;
    while (next < kSamples) {
      std::uint32_t want = std::min(size(rng), kSamples - next);
      // Only this thread uses up free slots, so the count can grow but not shrink before
      // write_chunk, and the request cannot fail.
      std::size_t k = std::min<std::size_t>(want, producer.free_slots());
      if (k == 0) {
        std::this_thread::yield();
        continue;
      }
      auto chunk = producer.write_chunk(k);
      ASSERT_TRUE(chunk);
      for (float& s : chunk->first) s = static_cast<float>(next++ & kMask);
      for (float& s : chunk->second) s = static_cast<float>(next++ & kMask);
      producer.commit(k);
    }
  });

  std::mt19937 rng(2);
  std::uniform_int_distribution<std::uint32_t> size(1, 900);
  std::uint32_t expected = 0;
  std::uint32_t mismatches = 0;
  while (expected < kSamples) {
    std::size_t k = std::min<std::size_t>(size(rng), consumer.readable());
    if (k == 0) {
      std::this_thread::yield();
      continue;
    }
    auto chunk = consumer.read_chunk(k);
    ASSERT_TRUE(chunk);
    // Counting mismatches keeps the loop fast and gives one total instead of a failure message per
    // sample.
    for (float s : chunk->first) mismatches += s != static_cast<float>(expected++ & kMask);
    for (float s : chunk->second) mismatches += s != static_cast<float>(expected++ & kMask);
    consumer.commit(k);
  }
  writer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(expected, kSamples);
  EXPECT_EQ(consumer.readable(), 0u);
}

// The data callback on a capture thread against a slow reader: frames that
// do not fit are counted, never overwritten; what arrives is in order and
// every frame is either delivered or counted as dropped. Then the stop
// handshake: after the acknowledgement nothing more reaches the ring.
TEST(CaptureTransport, CapturesAgainstADrainingReader) {
  auto [tx, rx] = make_channel<DeviceEvent>();
  auto shared = std::make_shared<CaptureShared>(tx);
  // Room for 2048 stereo frames, while a packet has at most 600, so drops come from the reader
  // falling behind and not from a packet too big for the ring.
  auto [producer, consumer] = make_capture_ring(4096);
  TransportWriter writer(ChannelSelection::all_channels(), std::move(producer), shared, 2, SampleFormat::I32);
  constexpr std::int32_t kFrames = 1'000'000;

  std::atomic<bool> capture_done{false};
  std::thread capture([&] {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> size(1, 600);
    std::vector<std::int32_t> packet;
    std::int32_t next = 0;
    while (next < kFrames) {
      int n = std::min(size(rng), kFrames - next);
      packet.clear();
      for (int i = 0; i < n; ++i, ++next) {
        // The largest value, 999,999 * 128, still fits in 32 bits. Frame 3 is sent as 384, becomes
        // 384 / 2^31 = 3 / 2^24, and the reader's factor of 2^24 turns it back into 3.
        packet.push_back(next * 128);  // exact after the 2^-31 scale
        packet.push_back(-next * 128);
      }
      writer(SampleBuffer{SampleFormat::I32, packet.data(), packet.size()});
    }
    capture_done.store(true);
  });

  std::int64_t last = -1;
  std::uint64_t received = 0;
  bool ordered = true;
  auto drain = [&] {
    // Rounds down to an even count, so a frame's two samples are taken together: 5 readable
    // samples give 4.
    std::size_t n = consumer.readable() & ~std::size_t{1};
    auto chunk = consumer.read_chunk(n);
    std::vector<float> got(chunk->first.begin(), chunk->first.end());
    got.insert(got.end(), chunk->second.begin(), chunk->second.end());
    // The samples are copied out first, because after the commit the producer may overwrite these
    // slots.
    consumer.commit(n);
    for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
      auto v = static_cast<std::int64_t>(std::lround(static_cast<double>(got[i]) * 16777216.0));
      // Dropped frames leave gaps, so the number must rise but need not rise by one. The negated
      // second channel exposes swapped or split frames.
      ordered = ordered && v > last && got[i + 1] == -got[i];
      last = v;
      ++received;
    }
    return n;
  };
  while (!capture_done.load()) {
    if (drain() == 0) std::this_thread::yield();
  }
  capture.join();
  // Picks up what the callback wrote between the last drain in the loop and the done flag; without
  // it, those frames would be neither received nor counted as dropped.
  drain();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + shared->dropped_frames.load(), static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(shared->audio_callbacks.load() > 0, true);

  // Stop handshake across the two threads.
  shared->pause_acknowledged.store(false);
  shared->pause_requested.store(true);
  std::thread late([&] {
    std::vector<std::int32_t> packet(64, 0);
    // The acknowledgement comes from within a writer call, so the callback has to keep running
    // until it appears.
    while (!shared->pause_acknowledged.load(std::memory_order_acquire)) {
      writer(SampleBuffer{SampleFormat::I32, packet.data(), packet.size()});
    }
    for (int i = 0; i < 100; ++i) writer(SampleBuffer{SampleFormat::I32, packet.data(), packet.size()});
  });
  late.join();
  // Packets accepted before the acknowledgement may still be in the ring. They are discarded
  // unread, so that anything readable after the final call must come from that call.
  std::size_t after_ack = consumer.readable();
  consumer.commit(after_ack);
  std::vector<std::int32_t> packet(64, 0);
  writer(SampleBuffer{SampleFormat::I32, packet.data(), packet.size()});
  EXPECT_EQ(consumer.readable(), 0u);
}

}  // namespace
}  // namespace vumo::recorder
