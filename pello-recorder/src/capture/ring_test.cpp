#include "pello-recorder/src/capture/ring.h"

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
  for (int lap = 0; lap < 6; ++lap) {  // positions wrap at 2N, not N
    auto w = producer.write_chunk(3);
    ASSERT_TRUE(w);
    float v = static_cast<float>(lap);
    for (float& s : w->first) s = v++;
    for (float& s : w->second) s = v++;
    producer.commit(3);
    EXPECT_EQ(producer.free_slots(), 1u);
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
  ASSERT_TRUE(w);
  producer.commit(4);
  EXPECT_EQ(consumer.readable(), 4u);
  EXPECT_EQ(producer.free_slots(), 0u);
}

TEST(CaptureRing, EitherEndMayGoFirst) {
  {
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

  std::thread writer([&producer, kSamples, kMask] {
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::uint32_t> size(1, 700);
    std::uint32_t next = 0;
    while (next < kSamples) {
      std::uint32_t want = std::min(size(rng), kSamples - next);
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
    for (float s : chunk->first) mismatches += s != static_cast<float>(expected++ & kMask);
    for (float s : chunk->second) mismatches += s != static_cast<float>(expected++ & kMask);
    consumer.commit(k);
  }
  writer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(expected, kSamples);
  EXPECT_EQ(consumer.readable(), 0u);
}

}  // namespace
}  // namespace vumo::recorder
