// How the capture thread turns the server's fragments into packets: a hole
// in the record stream is silence of its length, never a loss of time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio_input_host/src/host/pulse/stream.h"

namespace vumo::audio_host {
namespace {

// Every packet's samples, as bytes, with the formats they came in.
struct Delivered {
  std::vector<unsigned char> bytes;
  std::vector<HostSampleFormat> formats;
  std::size_t packets = 0;
  std::size_t samples = 0;

  std::function<void(const CapturedData&)> sink(std::size_t sample_bytes) {
    return [this, sample_bytes](const CapturedData& packet) {
      const auto* at = static_cast<const unsigned char*>(packet.data);
      bytes.insert(bytes.end(), at, at + packet.samples * sample_bytes);
      formats.push_back(packet.format);
      ++packets;
      samples += packet.samples;
    };
  }
};

TEST(FragmentReader, AHoleIsDeliveredAsSilenceOfItsLength) {
  struct Case {
    HostSampleFormat format;
    std::uint16_t channels;
    unsigned char silence;
  };
  const Case cases[] = {{HostSampleFormat::F32, 2, 0x00},
                        {HostSampleFormat::I16, 1, 0x00},
                        {HostSampleFormat::I24, 2, 0x00},
                        {HostSampleFormat::U8, 1, 0x80}};  // unsigned silence sits mid-range
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sample_format_name(c.format)));
    const std::size_t sample_bytes = bytes_per_sample(c.format);
    const std::size_t frame = sample_bytes * c.channels;
    FragmentReader reader(c.format, c.channels);
    reader.reserve(64 * frame);
    Delivered out;
    const std::vector<unsigned char> data(10 * frame, 0x01);
    reader.read(data.data(), data.size(), out.sink(sample_bytes));
    reader.read(nullptr, 30 * frame, out.sink(sample_bytes));  // the hole
    reader.read(data.data(), data.size(), out.sink(sample_bytes));
    EXPECT_EQ(out.samples, 50u * c.channels);  // no time lost
    for (std::size_t i = 10 * frame; i < 40 * frame; ++i) ASSERT_EQ(out.bytes[i], c.silence) << i;
    for (auto f : out.formats) EXPECT_EQ(f, c.format);
  }
}

TEST(FragmentReader, AHoleLongerThanTheReservedRoomComesInPieces) {
  FragmentReader reader(HostSampleFormat::F32, 1);
  reader.reserve(16 * 4);
  Delivered out;
  reader.read(nullptr, 40 * 4, out.sink(4));
  EXPECT_EQ(out.samples, 40u);
  EXPECT_EQ(out.packets, 3u);  // 16 + 16 + 8
  for (auto b : out.bytes) ASSERT_EQ(b, 0);
}

TEST(FragmentReader, WholeFramesOnlyAnd24BitSamplesSignExtended) {
  FragmentReader reader(HostSampleFormat::I24, 2);
  reader.reserve(1024);
  std::vector<std::uint32_t> words = {0x007FFFFF, 0x00800000, 0x00000001, 0x00FFFFFF, 0x00123456};
  Delivered out;
  // Five samples: the trailing half frame is not delivered.
  reader.read(words.data(), words.size() * 4, out.sink(4));
  ASSERT_EQ(out.samples, 4u);
  std::vector<std::int32_t> values(4);
  std::memcpy(values.data(), out.bytes.data(), 16);
  EXPECT_EQ(values, (std::vector<std::int32_t>{8388607, -8388608, 1, -1}));
}

}  // namespace
}  // namespace vumo::audio_host
