// Imported audio and video files as the application's samples: mono 32-bit
// float at 16 000 Hz.
//
//   auto samples = vumo::audio::decode_audio_file(path);
//   if (!samples) return fail(samples.error().message);
//
// Containers come from FFmpeg's readers, restricted to WAV, AIFF, FLAC, MPEG
// audio, AAC in ADTS, the MP4 family (MP4, M4A, MOV), Matroska/WebM and Ogg,
// recognised from the file's content (the extension is only a hint). Codecs:
// AAC, Microsoft and IMA ADPCM, Apple Lossless, FLAC, MP3, integer, float,
// A-law and mu-law PCM, Vorbis, and Opus through libopus. The first audio
// track is decoded; other tracks (a video's picture) are skipped.
//
// The file is read packet by packet; each decoded packet is mixed to mono at
// once and, when the file's rate is not 16 000 Hz, resampled in chunks of
// 1024 source frames while reading. A resampled result holds exactly
// ceil(source frames x 16000 / source rate) samples; a 16 kHz file comes
// back sample for sample. Undecodable packets are skipped with a warning.
//
// `AudioFileDecoder` hands the samples on in blocks as they are made, so
// that an import of any length holds only a block, a packet and the
// resampler's chunk in memory (the import writes the blocks to disk);
// `decode_audio_file` collects them for callers that want them all.
//
//   auto decoder = AudioFileDecoder::open(path);
//   decoder->announced_samples();           // how long the container says it is
//   decoder->decode([&](std::span<const float> block) { return writer.append(block); });
//
// Thread safety: one blocking call on the caller's thread; there is no
// progress report and no cancellation. The codec table is built once per
// process behind a once-guard and only read afterwards, so decodes may run
// concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vumo::recorder {
class FftResampler;
}

namespace vumo::audio {

// A failed decode: `message` is the text shown to the user ("Failed to open
// /x.mp3", "The file has no audio", ...); `cause`, when not empty, the
// underlying error (the operating system's, for a file that cannot be
// opened).
struct DecodeError {
  std::string message;
  std::string cause;
};

// Decodes the file at `path` to mono 32-bit float samples at 16 000 Hz. May
// return an empty sequence (a file whose decoded packets held no frames).
// Messages: "Failed to open " + path; "Not a supported audio or video file: ";
// "The file has no audio track"; "The file's audio format is not supported: ";
// "Failed to read the file: "; "Failed to decode the file: "; "The file's
// sample rate changes partway through"; "Failed to set up resampling from
// {} Hz: "; "Failed to resample: "; "The file has no audio" (no packet
// decoded). Texts after the colons are FFmpeg's or the resampler's own.
std::expected<std::vector<float>, DecodeError> decode_audio_file(const std::filesystem::path& path);

// Takes the next block of decoded samples; an error ends the decode with
// that text as its message.
using SampleSink = std::function<std::expected<void, std::string>(std::span<const float> block)>;

// The samples a sink gets at most per call (16 s at 16 kHz).
inline constexpr std::size_t kDecodeBlockSamples = 1 << 18;

class Decoder;

// One file being decoded: opened (container recognised, audio track and
// decoder found) before any sample is made, so the caller can look at the
// announced length first.
class AudioFileDecoder {
 public:
  // Opens `path`; the failures of `decode_audio_file` up to "The file's
  // audio format is not supported: ".
  static std::expected<AudioFileDecoder, DecodeError> open(const std::filesystem::path& path);
  AudioFileDecoder(AudioFileDecoder&&) noexcept;
  AudioFileDecoder& operator=(AudioFileDecoder&&) noexcept;
  ~AudioFileDecoder();

  // The length of the audio track in samples at 16 kHz as the container
  // announces it, when it does. An estimate (from the bit rate, for some
  // MP3 files): the decoded length may differ.
  std::optional<std::uint64_t> announced_samples() const;

  // Decodes the file once, handing the samples on in order in blocks of at
  // most `kDecodeBlockSamples`. Returns how many samples were handed on.
  std::expected<std::uint64_t, DecodeError> decode(const SampleSink& sink);

 private:
  explicit AudioFileDecoder(std::unique_ptr<Decoder> decoder);
  std::unique_ptr<Decoder> decoder_;
};

// The source frames one resampler call takes.
inline constexpr std::size_t kFileResampleChunk = 1024;

// The resampling stage of one decode.
struct FileResampler {
  std::unique_ptr<recorder::FftResampler> resampler;
  std::vector<float> pending;  // mono source samples that do not yet fill a chunk
  std::vector<float> scratch;  // one call's output
  std::size_t skip = 0;        // output samples still to drop at the start (the delay)

  FileResampler();
  ~FileResampler();
  FileResampler(FileResampler&&) noexcept;
  FileResampler& operator=(FileResampler&&) noexcept;
};

// What one decode has produced so far; exists from the first decoded packet.
struct DecodedAudio {
  std::vector<float> samples;               // the output not yet handed on, 16 kHz mono
  std::uint64_t handed_on = 0;              // output samples already given to the sink
  std::unique_ptr<FileResampler> resampler;  // absent when the source rate is 16 000 Hz
  std::uint64_t total = 0;                  // mono samples read from the file, at the source rate
  std::uint32_t source_rate = 0;
};

// Starts a decode at `source_rate` (a resampler unless it is 16 000 Hz).
// Error: "Failed to set up resampling from {} Hz: " + the reason.
std::expected<DecodedAudio, DecodeError> start_decoded_audio(std::uint32_t source_rate);

// Adds mono source samples: kept as they are at 16 kHz, otherwise resampled
// chunk by chunk as far as whole chunks are pending.
std::expected<void, DecodeError> push_mono(DecodedAudio& audio, const float* mono, std::size_t count);

// Resamples one chunk of `pending` at `offset` holding `valid` frames (fewer
// than 1024 are padded with silence), drops what is left of the start delay
// and appends the rest to `samples`. Returns the source frames the step
// consumed (always 1024). Error: "Failed to resample: " + the reason.
std::expected<std::size_t, DecodeError> resample_to_16k(DecodedAudio& audio, std::size_t offset, std::size_t valid);

// Flushes the resampler and cuts the output to exactly
// ceil(total x 16000 / source_rate) samples, counting those already handed
// on: what comes back is the rest. Without a resampler the samples come back
// as they are.
std::expected<std::vector<float>, DecodeError> finish_resampling(DecodedAudio audio);

}  // namespace vumo::audio
