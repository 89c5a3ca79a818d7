/*
 * Turns the audio host's interleaved packets into f32 values in the capture ring. The data
 * callback splits a packet into whole frames, reads the pause flags, converts as many frames as
 * the ring has room for, commits them and adds the rest to the drop counter. Its last step answers
 * a pending pause request, so that answer comes after the packet's samples are committed. The
 * error callback shares CaptureShared with it and uses the packet counter to decide whether an
 * overrun counts.
 */
#include "pello-recorder/src/capture/transport.h"

#include <bit>
#include <cstring>

namespace vumo::recorder {
namespace {

// Copies the bytes out instead of casting the pointer, so the packet needs no particular alignment
// for T. The index counts samples, not bytes.
template <class T>
T load(const void* samples, std::size_t index) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(samples) + index * sizeof(T), sizeof(T));
  return v;
}

constexpr float kTwoPowMinus7 = 1.0f / 128.0f;
constexpr float kTwoPowMinus15 = 1.0f / 32768.0f;
constexpr float kTwoPowMinus23 = 1.0f / 8388608.0f;
constexpr float kTwoPowMinus31 = 1.0f / 2147483648.0f;
constexpr float kTwoPowMinus63 = 1.0f / 9223372036854775808.0f;

}  // namespace

float sample_to_f32(SampleFormat format, const void* s, std::size_t i) {
  switch (format) {
    case SampleFormat::U8:
      // Flipping the top bit equals subtracting 128: 0 becomes -128 and gives -1.0, 128 gives 0.0,
      // and 255 becomes 127 and gives 0.9921875.
      return static_cast<float>(static_cast<std::int8_t>(load<std::uint8_t>(s, i) ^ 0x80u)) * kTwoPowMinus7;
    case SampleFormat::I8: return static_cast<float>(load<std::int8_t>(s, i)) * kTwoPowMinus7;
    case SampleFormat::U16:
      return static_cast<float>(static_cast<std::int16_t>(load<std::uint16_t>(s, i) ^ 0x8000u)) * kTwoPowMinus15;
    case SampleFormat::I16: return static_cast<float>(load<std::int16_t>(s, i)) * kTwoPowMinus15;
    case SampleFormat::U24:
      // The 24-bit value sits in a 32-bit integer, where bit 23 is not the sign bit, so the
      // midpoint is subtracted instead of flipping a bit.
      return static_cast<float>(load<std::int32_t>(s, i) - 8388608) * kTwoPowMinus23;
    case SampleFormat::I24: return static_cast<float>(load<std::int32_t>(s, i)) * kTwoPowMinus23;
    case SampleFormat::U32:
      return static_cast<float>(static_cast<std::int32_t>(load<std::uint32_t>(s, i) ^ 0x80000000u)) *
             kTwoPowMinus31;
    case SampleFormat::I32: return static_cast<float>(load<std::int32_t>(s, i)) * kTwoPowMinus31;
    case SampleFormat::U64:
      return static_cast<float>(static_cast<std::int64_t>(load<std::uint64_t>(s, i) ^ 0x8000000000000000ull)) *
             kTwoPowMinus63;
    case SampleFormat::I64: return static_cast<float>(load<std::int64_t>(s, i)) * kTwoPowMinus63;
    case SampleFormat::F32: return load<float>(s, i);
    case SampleFormat::F64: return static_cast<float>(load<double>(s, i));
  }
  return 0.0f;
}

TransportWriter::TransportWriter(ChannelSelection selection, RingProducer producer,
                                 std::shared_ptr<CaptureShared> shared, std::uint16_t device_channels)
    : selection_(selection), producer_(std::move(producer)), shared_(std::move(shared)),
      device_channels_(device_channels) {}

void TransportWriter::operator()(const SampleBuffer& buffer) {
  const std::size_t cd = device_channels_;
  if (cd == 0) return;
  const std::size_t frames = buffer.samples / cd;
  if (frames >= 1) shared_->audio_callbacks.fetch_add(1, std::memory_order_relaxed);
  // Read once per packet: a request that arrives during the conversion is acknowledged by the next
  // packet, not by this one.
  const bool pausing = shared_->pause_requested.load(std::memory_order_acquire);
  if (pausing && shared_->pause_acknowledged.load(std::memory_order_acquire)) return;

  const std::size_t free = producer_.free_slots();
  const bool keep_all = selection_.mode == ChannelSelection::Mode::AllChannels && cd > 1;
  const std::size_t slots_per_frame = keep_all ? cd : 1;
  // Rounds down to whole frames, so channels never get out of step in the ring: 5 free slots hold
  // 2 stereo frames.
  const std::size_t writable = free / slots_per_frame;
  const std::size_t written = std::min(writable, frames);

  if (written > 0) {
    // write_chunk cannot fail: it asks for no more than free_slots() found.
    auto chunk = producer_.write_chunk(written * slots_per_frame);
    // The chunk comes as two spans when it wraps around the storage; this maps one running index
    // onto both.
    auto slot = [&](std::size_t k) -> float& {
      return k < chunk->first.size() ? chunk->first[k] : chunk->second[k - chunk->first.size()];
    };
    const SampleFormat format = buffer.format;
    const void* data = buffer.data;
    std::size_t out = 0;
    if (cd == 1) {
      for (std::size_t f = 0; f < written; ++f) slot(out++) = sample_to_f32(format, data, f);
    } else if (keep_all) {
      for (std::size_t k = 0; k < written * cd; ++k) slot(out++) = sample_to_f32(format, data, k);
    } else if (selection_.mode == ChannelSelection::Mode::Channel) {
      for (std::size_t f = 0; f < written; ++f) slot(out++) = sample_to_f32(format, data, f * cd + selection_.index);
    } else {
      const float divisor = static_cast<float>(cd);
      for (std::size_t f = 0; f < written; ++f) {
        // Negative zero is the neutral start for a float sum: a frame of only -0.0 samples stays
        // -0.0.
        float sum = -0.0f;
        for (std::size_t c = 0; c < cd; ++c) sum += sample_to_f32(format, data, f * cd + c);
        slot(out++) = sum / divisor;
      }
    }
    producer_.commit(out);
  }
  if (frames > writable) shared_->dropped_frames.fetch_add(frames - writable, std::memory_order_relaxed);
  // Stored after the commit with release order, so a thread that reads the flag with acquire also
  // sees this packet's writes.
  if (pausing) shared_->pause_acknowledged.store(true, std::memory_order_release);
}

void TransportErrorHandler::operator()(BackendError error) {
  switch (error.kind) {
    case BackendErrorKind::Overrun:
      if (shared_->audio_callbacks.load(std::memory_order_relaxed) != 0) {
        shared_->xruns.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    case BackendErrorKind::NoRealtime: return;
    default: events_.send(StreamErrorEvent{std::move(error)}); return;
  }
}

}  // namespace vumo::recorder
