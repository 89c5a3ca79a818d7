/*
 * Passes float samples from one thread to another without locks. Each end keeps its own position
 * and a possibly stale copy of the other's; a chunk request tries the copy first and reloads the
 * shared atomic only when the copy shows too little. The request hands out spans into the storage
 * itself, and the commit that follows moves the position and publishes it.
 */
#include "pello-recorder/src/capture/ring.h"

#include <algorithm>
#include <memory>
#include <new>

namespace vumo::recorder {
namespace detail {

struct RingBlock {
  explicit RingBlock(std::size_t n) : capacity(n), storage(new float[n]) {}
  alignas(128) std::atomic<std::size_t> head{0};
  alignas(128) std::atomic<std::size_t> tail{0};
  alignas(128) std::atomic<std::uint8_t> abandoned{0};
  std::size_t capacity;
  std::unique_ptr<float[]> storage;
};

namespace {

constexpr std::uint8_t kAbandoned = 0x80;

// Distance from head to tail, 0..N.
std::size_t distance(std::size_t head, std::size_t tail, std::size_t n) {
  // A tail below the head has restarted at 0, so two laps are added back: with N = 4, head 6 and
  // tail 1 give 1 + 8 - 6 = 3.
  return tail >= head ? tail - head : tail + 2 * n - head;
}

// Needs p < 2n and k <= n, so that one subtraction is enough to return to the range.
std::size_t advance(std::size_t p, std::size_t k, std::size_t n) {
  p += k;
  return p >= 2 * n ? p - 2 * n : p;
}

std::size_t slot_of(std::size_t p, std::size_t n) { return p < n ? p : p - n; }

template <class T>
RingChunk<T> chunk_at(RingBlock* ring, std::size_t position, std::size_t k) {
  std::size_t n = ring->capacity;
  std::size_t start = slot_of(position, n);
  // With N = 4, position 6 and k = 3 start at slot 2: two slots up to the end, then one from slot
  // 0.
  std::size_t first = std::min(k, n - start);
  float* base = ring->storage.get();
  return RingChunk<T>{std::span<T>(base + start, first), std::span<T>(base, k - first)};
}

// The first end given up marks the ring; the second frees it.
void give_up(RingBlock* ring) {
  if (!ring) return;
  // fetch_or returns the old value, so just one of two racing ends finds the mark set and deletes.
  if (ring->abandoned.fetch_or(kAbandoned, std::memory_order_acq_rel) & kAbandoned) delete ring;
}

}  // namespace
}  // namespace detail

using detail::RingBlock;

RingProducer::RingProducer(RingBlock* ring) : ring_(ring) {}
RingProducer::~RingProducer() { detail::give_up(ring_); }
RingProducer& RingProducer::operator=(RingProducer&& other) noexcept {
  if (this != &other) {
    detail::give_up(ring_);
    ring_ = std::exchange(other.ring_, nullptr);
    cached_head_ = other.cached_head_;
    tail_ = other.tail_;
  }
  return *this;
}

std::size_t RingProducer::capacity() const { return ring_->capacity; }

std::size_t RingProducer::free_with_cached_head() const {
  // The cached head can only lag behind the consumer, so this may understate the free room but
  // never overstate it.
  return ring_->capacity - detail::distance(cached_head_, tail_, ring_->capacity);
}

std::size_t RingProducer::free_slots() {
  cached_head_ = ring_->head.load(std::memory_order_acquire);
  return free_with_cached_head();
}

std::expected<RingChunk<float>, TooFewSlots> RingProducer::write_chunk(std::size_t k) {
  std::size_t available = free_with_cached_head();
  if (available < k) available = free_slots();
  if (available < k) return std::unexpected(TooFewSlots{available});
  return detail::chunk_at<float>(ring_, tail_, k);
}

void RingProducer::commit(std::size_t k) {
  tail_ = detail::advance(tail_, k, ring_->capacity);
  ring_->tail.store(tail_, std::memory_order_release);
}

RingConsumer::RingConsumer(RingBlock* ring) : ring_(ring) {}
RingConsumer::~RingConsumer() { detail::give_up(ring_); }
RingConsumer& RingConsumer::operator=(RingConsumer&& other) noexcept {
  if (this != &other) {
    detail::give_up(ring_);
    ring_ = std::exchange(other.ring_, nullptr);
    head_ = other.head_;
    cached_tail_ = other.cached_tail_;
  }
  return *this;
}

std::size_t RingConsumer::capacity() const { return ring_->capacity; }

std::size_t RingConsumer::readable_with_cached_tail() const {
  return detail::distance(head_, cached_tail_, ring_->capacity);
}

std::size_t RingConsumer::readable() {
  cached_tail_ = ring_->tail.load(std::memory_order_acquire);
  return readable_with_cached_tail();
}

std::expected<RingChunk<const float>, TooFewSlots> RingConsumer::read_chunk(std::size_t k) {
  std::size_t available = readable_with_cached_tail();
  if (available < k) available = readable();
  if (available < k) return std::unexpected(TooFewSlots{available});
  return detail::chunk_at<const float>(ring_, head_, k);
}

void RingConsumer::commit(std::size_t k) {
  head_ = detail::advance(head_, k, ring_->capacity);
  ring_->head.store(head_, std::memory_order_release);
}

std::pair<RingProducer, RingConsumer> make_capture_ring(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto* ring = new RingBlock(capacity);
  RingProducer producer(ring);
  RingConsumer consumer(ring);
  // Write every slot once and read it back, so the ring starts empty at
  // head = tail = N with its memory touched.
  auto fill = producer.write_chunk(capacity);
  std::fill(fill->first.begin(), fill->first.end(), 0.0f);
  std::fill(fill->second.begin(), fill->second.end(), 0.0f);
  producer.commit(capacity);
  // Needed for its side effect: it refreshes the consumer's cached tail from 0 to N. With head N
  // and a cached tail of 0, the distance would be 2N - N = N, and the empty ring would look full.
  auto drained = consumer.read_chunk(capacity);
  (void)drained;
  consumer.commit(capacity);
  // The moved-from locals hold null, so their destructors do not mark the ring as given up.
  return {std::move(producer), std::move(consumer)};
}

}  // namespace vumo::recorder
