// The capture ring: a fixed-size, lock-free, single-producer single-consumer
// ring of f32 samples between the audio host's capture thread (producer) and
// the recorder's delivery thread (consumer).
//
//   auto [producer, consumer] = make_capture_ring(capacity);
//   // capture thread:
//   auto chunk = producer.write_chunk(k);   // k <= producer.free_slots()
//   fill(chunk->first, chunk->second); producer.commit(k);
//   // delivery thread:
//   std::size_t n = consumer.readable();
//   auto chunk = consumer.read_chunk(n); use(...); consumer.commit(n);
//
// Head (read position) and tail (write position) count over two laps,
// 0..2N-1, so that a full ring (distance N) differs from an empty one. Each
// sits on its own 128-byte line. The producer publishes its tail with release
// ordering only after the samples are written; the consumer reads it with
// acquire ordering before reading samples; the same holds the other way for
// the head. Each end may be used from one thread at a time; the two ends from
// two threads at once. The storage is freed when the second end is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

namespace vumo::recorder {

// A chunk request larger than what is available; `available` is the count
// found after refreshing the other end's position.
struct TooFewSlots {
  std::size_t available = 0;
};

namespace detail {
struct RingBlock;
}

// Two contiguous pieces of one chunk; the second starts at slot 0 when the
// chunk wraps and is empty otherwise.
template <class T>
struct RingChunk {
  std::span<T> first;
  std::span<T> second;
  std::size_t size() const { return first.size() + second.size(); }
};

class RingProducer {
 public:
  RingProducer(RingProducer&& other) noexcept
      : ring_(std::exchange(other.ring_, nullptr)), cached_head_(other.cached_head_), tail_(other.tail_) {}
  RingProducer& operator=(RingProducer&& other) noexcept;
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;
  ~RingProducer();

  std::size_t capacity() const;
  // Refreshes the cached head and returns the number of free slots.
  std::size_t free_slots();
  // The next k free slots, without publishing them.
  std::expected<RingChunk<float>, TooFewSlots> write_chunk(std::size_t k);
  // Publishes k written slots (k no more than the last chunk's size).
  void commit(std::size_t k);

 private:
  friend std::pair<RingProducer, class RingConsumer> make_capture_ring(std::size_t capacity);
  explicit RingProducer(detail::RingBlock* ring);
  std::size_t free_with_cached_head() const;
  detail::RingBlock* ring_;
  std::size_t cached_head_ = 0;
  std::size_t tail_ = 0;
};

class RingConsumer {
 public:
  RingConsumer(RingConsumer&& other) noexcept
      : ring_(std::exchange(other.ring_, nullptr)), head_(other.head_), cached_tail_(other.cached_tail_) {}
  RingConsumer& operator=(RingConsumer&& other) noexcept;
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;
  ~RingConsumer();

  std::size_t capacity() const;
  // Refreshes the cached tail and returns the number of readable slots.
  std::size_t readable();
  // The next k readable slots.
  std::expected<RingChunk<const float>, TooFewSlots> read_chunk(std::size_t k);
  // Frees k read slots for the producer.
  void commit(std::size_t k);

 private:
  friend std::pair<RingProducer, RingConsumer> make_capture_ring(std::size_t capacity);
  explicit RingConsumer(detail::RingBlock* ring);
  std::size_t readable_with_cached_tail() const;
  detail::RingBlock* ring_;
  std::size_t head_ = 0;
  std::size_t cached_tail_ = 0;
};

// A ring of `capacity` (at least 1) slots, every slot written once and the
// ring empty, so that the capture path never touches fresh memory.
std::pair<RingProducer, RingConsumer> make_capture_ring(std::size_t capacity);

}  // namespace vumo::recorder
