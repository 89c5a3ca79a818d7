#include "pello-recorder/src/capture/transport.h"

#include <bit>
#include <cstring>
#include <span>

namespace vumo::recorder {
namespace {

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
      return static_cast<float>(static_cast<std::int8_t>(load<std::uint8_t>(s, i) ^ 0x80u)) * kTwoPowMinus7;
    case SampleFormat::I8: return static_cast<float>(load<std::int8_t>(s, i)) * kTwoPowMinus7;
    case SampleFormat::U16:
      return static_cast<float>(static_cast<std::int16_t>(load<std::uint16_t>(s, i) ^ 0x8000u)) * kTwoPowMinus15;
    case SampleFormat::I16: return static_cast<float>(load<std::int16_t>(s, i)) * kTwoPowMinus15;
    case SampleFormat::U24:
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
                                 std::shared_ptr<CaptureShared> shared, std::uint16_t device_channels,
                                 SampleFormat format)
    : selection_(selection), producer_(std::move(producer)), shared_(std::move(shared)),
      device_channels_(device_channels), format_(format) {}

namespace {

// Converts `frames` frames starting at `first_frame` of `data` into `out`
// as the selection says; one loop per sample type, no per-sample dispatch.
template <SampleFormat F>
void convert_frames(const void* data, std::size_t first_frame, std::size_t frames, std::size_t cd,
                    const ChannelSelection& selection, bool keep_all, std::span<float> out) {
  std::size_t o = 0;
  if (cd == 1) {
    for (std::size_t f = 0; f < frames; ++f) out[o++] = sample_to_f32(F, data, first_frame + f);
  } else if (keep_all) {
    for (std::size_t k = first_frame * cd; k < (first_frame + frames) * cd; ++k) out[o++] = sample_to_f32(F, data, k);
  } else if (selection.mode == ChannelSelection::Mode::Channel) {
    for (std::size_t f = first_frame; f < first_frame + frames; ++f) {
      out[o++] = sample_to_f32(F, data, f * cd + selection.index);
    }
  } else {
    const float divisor = static_cast<float>(cd);
    for (std::size_t f = first_frame; f < first_frame + frames; ++f) {
      float sum = -0.0f;
      for (std::size_t c = 0; c < cd; ++c) sum += sample_to_f32(F, data, f * cd + c);
      out[o++] = sum / divisor;
    }
  }
}

void convert_frames_of(SampleFormat format, const void* data, std::size_t first_frame, std::size_t frames,
                       std::size_t cd, const ChannelSelection& selection, bool keep_all, std::span<float> out) {
  switch (format) {
#define VUMO_CONVERT(F)                                                                               \
  case SampleFormat::F:                                                                              \
    return convert_frames<SampleFormat::F>(data, first_frame, frames, cd, selection, keep_all, out);
    VUMO_CONVERT(U8)
    VUMO_CONVERT(I8)
    VUMO_CONVERT(U16)
    VUMO_CONVERT(I16)
    VUMO_CONVERT(U24)
    VUMO_CONVERT(I24)
    VUMO_CONVERT(U32)
    VUMO_CONVERT(I32)
    VUMO_CONVERT(U64)
    VUMO_CONVERT(I64)
    VUMO_CONVERT(F32)
    VUMO_CONVERT(F64)
#undef VUMO_CONVERT
  }
}

}  // namespace

void TransportWriter::operator()(const SampleBuffer& buffer) {
  if (buffer.format != format_) {
    // A host delivers only the format its stream was built for.
    if (!reported_wrong_format_) {
      reported_wrong_format_ = true;
      log::error(kEngineLogTarget, "host supplied incorrect sample type");
    }
    return;
  }
  const std::size_t cd = device_channels_;
  if (cd == 0) return;
  const std::size_t frames = buffer.samples / cd;
  if (frames >= 1) shared_->audio_callbacks.fetch_add(1, std::memory_order_relaxed);
  const bool pausing = shared_->pause_requested.load(std::memory_order_acquire);
  if (pausing && shared_->pause_acknowledged.load(std::memory_order_acquire)) return;

  const std::size_t free = producer_.free_slots();
  const bool keep_all = selection_.mode == ChannelSelection::Mode::AllChannels && cd > 1;
  const std::size_t slots_per_frame = keep_all ? cd : 1;
  const std::size_t writable = free / slots_per_frame;
  const std::size_t written = std::min(writable, frames);

  if (written > 0) {
    // Cannot fail: it asks for no more than free_slots() just found.
    auto chunk = producer_.write_chunk(written * slots_per_frame);
    // A wrap falls inside a frame only when a frame takes several slots
    // (all channels kept): convert whole frames on each side and the one
    // straddling frame sample by sample.
    const std::size_t first_frames = chunk->first.size() / slots_per_frame;
    convert_frames_of(format_, buffer.data, 0, first_frames, cd, selection_, keep_all,
                      chunk->first.subspan(0, first_frames * slots_per_frame));
    std::size_t done = first_frames;
    const std::size_t straddle = chunk->first.size() - first_frames * slots_per_frame;
    if (straddle > 0) {
      for (std::size_t k = 0; k < slots_per_frame; ++k) {
        float v = sample_to_f32(format_, buffer.data, done * cd + k);
        if (k < straddle) {
          chunk->first[first_frames * slots_per_frame + k] = v;
        } else {
          chunk->second[k - straddle] = v;
        }
      }
      ++done;
    }
    const std::size_t second_offset = straddle > 0 ? slots_per_frame - straddle : 0;
    if (done < written) {
      convert_frames_of(format_, buffer.data, done, written - done, cd, selection_, keep_all,
                        chunk->second.subspan(second_offset));
    }
    producer_.commit(written * slots_per_frame);
  }
  if (frames > writable) shared_->dropped_frames.fetch_add(frames - writable, std::memory_order_relaxed);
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
