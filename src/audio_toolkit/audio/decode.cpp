/*
 * Decodes one audio track of a media file to mono floats at 16 kHz and passes them to a sink block
 * by block. Opening wraps the file in FileSource, checks the container against a list and picks a
 * track and its decoder. Decoder::run then loops over packets: receive_frames pulls frames,
 * convert mixes them to mono, push_mono resamples and hand_on empties the result into the sink. At
 * the end the codec is drained and finish_resampling flushes and trims the tail. A decoder must be
 * opened first and runs once; errors travel up as DecodeError.
 */
#include "audio_toolkit/audio/decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <fmt/core.h>

#include "base/file/file.h"
#include "base/log/log.h"
#include "pello-recorder/src/capture/resampler.h"

namespace vumo::audio {

// Defaulted here, after resampler.h is included, where the owned resampler's type is complete and
// can be destroyed.
FileResampler::FileResampler() = default;
FileResampler::~FileResampler() = default;
FileResampler::FileResampler(FileResampler&&) noexcept = default;
FileResampler& FileResampler::operator=(FileResampler&&) noexcept = default;

namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib::audio_toolkit::audio::decode";
constexpr std::uint32_t kTargetRate = 16000;
constexpr int kIoBufferBytes = 32 * 1024;

DecodeError fail(std::string message, std::string cause = {}) {
  return DecodeError{std::move(message), std::move(cause)};
}

std::string av_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buffer{};
  // A negative result means that FFmpeg has no text for the code, so the number itself is shown.
  if (av_strerror(code, buffer.data(), buffer.size()) < 0) return fmt::format("error {}", code);
  return buffer.data();
}

// FFmpeg's own messages go to the debug log instead of standard error.
void forward_ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
  // FFmpeg's levels grow with verbosity, so this keeps warnings and worse. Checking our own level
  // first spares the formatting when debug output is off.
  if (level > AV_LOG_WARNING || !log::enabled(log::Level::Debug, kLogTarget)) return;
  std::array<char, 1024> line{};
  int print_prefix = 1;
  // Longer messages are cut to fit the buffer. print_prefix is local and starts at 1, so each
  // message gets its prefix.
  av_log_format_line2(avcl, level, format, args, line.data(), static_cast<int>(line.size()), &print_prefix);
  std::string_view text(line.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::debug(kLogTarget, "ffmpeg: {}", text);
}

// The container readers a file may use (FFmpeg demuxer names).
bool supported_container(const AVInputFormat* format) {
  // Compared as whole strings: "mov,mp4,m4a,3gp,3g2,mj2" is the full name of a single demuxer, so
  // it must stay in one piece.
  static constexpr std::array<std::string_view, 8> kNames = {
      "wav", "aiff", "flac", "mp3", "aac", "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "ogg"};
  return format && std::find(kNames.begin(), kNames.end(), std::string_view(format->name)) != kNames.end();
}

// The decoders a track may use, by codec: FFmpeg's standard ones for the
// formats we read, and Opus through libopus.
using CodecRegistry = std::unordered_map<int, const AVCodec*>;

CodecRegistry build_codec_registry() {
  CodecRegistry registry;
  static constexpr std::array<AVCodecID, 26> kStandard = {
      AV_CODEC_ID_AAC,       AV_CODEC_ID_ADPCM_MS,  AV_CODEC_ID_ADPCM_IMA_WAV, AV_CODEC_ID_ALAC,
      AV_CODEC_ID_FLAC,      AV_CODEC_ID_MP3,       AV_CODEC_ID_PCM_S8,        AV_CODEC_ID_PCM_U8,
      AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_U16LE,     AV_CODEC_ID_PCM_U16BE,
      AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_U24LE,     AV_CODEC_ID_PCM_U24BE,
      AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_U32LE,     AV_CODEC_ID_PCM_U32BE,
      AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE,     AV_CODEC_ID_PCM_F64BE,
      AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_PCM_MULAW};
  // A decoder that the linked FFmpeg lacks is left out, and a track that needs it is later refused
  // in open_decoder.
  for (AVCodecID id : kStandard) {
    if (const AVCodec* codec = avcodec_find_decoder(id)) registry.emplace(id, codec);
  }
  if (const AVCodec* vorbis = avcodec_find_decoder(AV_CODEC_ID_VORBIS)) registry.emplace(AV_CODEC_ID_VORBIS, vorbis);
  // Asks for libopus by name, since a lookup by id may return another Opus decoder; that lookup is
  // only the fallback.
  const AVCodec* opus = avcodec_find_decoder_by_name("libopus");
  if (!opus) opus = avcodec_find_decoder(AV_CODEC_ID_OPUS);
  if (opus) registry.emplace(AV_CODEC_ID_OPUS, opus);
  return registry;
}

// Built on first use. Initialization of a local static is thread-safe, and the map is not changed
// afterwards, so decoders on several threads can share it.
const CodecRegistry& codec_registry() {
  static const CodecRegistry registry = build_codec_registry();
  return registry;
}

// The open file as FFmpeg's input: reads and seeks go through the file
// layer, so nothing but this one file is ever opened.
struct FileSource {
  file::FileDescriptor fd;
  // Size when opened, lowered if a read finds that the file has become shorter.
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  int error = 0;  // the errno of a failed read, for the message

  // FFmpeg's read callback. It asks for no more than the file still holds: with size 100000,
  // position 98304 and 32768 wanted, it reads 1696 bytes.
  static int read(void* opaque, std::uint8_t* buffer, int wanted) {
    auto* self = static_cast<FileSource*>(opaque);
    // FFmpeg expects AVERROR_EOF at the end, not a count of 0. The test uses >= because seek may
    // place the position beyond the end.
    if (self->position >= self->size) return AVERROR_EOF;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), self->size - self->position));
    auto r = file::read_exact_at(self->fd.get(), std::span<unsigned char>(buffer, n), self->position);
    if (!r) {
      if (r.error().ended_early()) {
        self->size = self->position;  // the file shrank under us: it ends here
        return AVERROR_EOF;
      }
      // Kept apart from the return value, so that open_container and run can later tell a failed
      // read from a bad format or a plain end.
      self->error = r.error().code;
      return AVERROR(r.error().code);
    }
    self->position += n;
    return static_cast<int>(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileSource*>(opaque);
    // With this flag FFmpeg asks for the size only; the position must not move.
    if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(self->size);
    std::int64_t base = 0;
    // AVSEEK_FORCE is a hint that may be combined with the origin, so it is masked out before the
    // comparison.
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<std::int64_t>(self->position); break;
      case SEEK_END: base = static_cast<std::int64_t>(self->size); break;
      default: return AVERROR(EINVAL);
    }
    const std::int64_t target = base + offset;
    // Only positions before the start are refused. One beyond the end is accepted, and the next
    // read reports the end there.
    if (target < 0) return AVERROR(EINVAL);
    self->position = static_cast<std::uint64_t>(target);
    return target;
  }
};

// Readers may try to open further files (references in a MOV, playlists);
// an imported file is read on its own.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// avio_context_free leaves the buffer alone, so it is freed first. It is taken from the context
// because FFmpeg may have replaced the one allocated in open_container.
struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// The extension hint: the part of the file name after its last dot, unless
// that dot begins the name.
std::string probe_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "talk.mp3" gives "file.mp3", while "talk", ".mp3" and "talk." give an empty hint, which leaves
  // the probe to go by content.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return "file." + name.substr(dot + 1);
}

}  // namespace

// Per-decode state of the packet loop.
class Decoder {
 public:
  explicit Decoder(const std::filesystem::path& path) : path_(path) {}
  ~Decoder() { av_channel_layout_uninit(&swr_layout_); }
  // Neither copied nor moved: the I/O context holds the address of source_, which therefore has to
  // stay put. AudioFileDecoder owns the decoder through a pointer, so moving that one leaves this
  // address unchanged.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::expected<void, DecodeError> open();
  std::optional<std::uint64_t> announced_samples() const;
  std::expected<std::uint64_t, DecodeError> run(const SampleSink& sink);

 private:
  std::expected<void, DecodeError> open_container();
  std::expected<void, DecodeError> open_decoder();
  // Hands the output made so far to the sink once a block has gathered
  // (or, with `all`, whatever there is).
  std::expected<void, DecodeError> hand_on(const SampleSink& sink, bool all);
  // Decodes what the decoder holds after a packet (or at the drain).
  std::expected<void, DecodeError> receive_frames();
  std::expected<void, DecodeError> take_frame(const AVFrame& frame);
  std::expected<void, DecodeError> convert(const AVFrame& frame, int channels);

  std::filesystem::path path_;
  // The order of the next members matters. They are destroyed in reverse, so format_ closes while
  // io_ exists, and io_ goes while source_ is still there.
  FileSource source_;
  std::unique_ptr<AVIOContext, IoContextFree> io_;
  std::unique_ptr<AVFormatContext, FormatClose> format_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
  // Channel layout and sample format for which swr_ was built; convert compares each frame with
  // them.
  AVChannelLayout swr_layout_{};
  int swr_format_ = -1;
  // Index of the chosen stream, -1 until open_container has found one.
  int track_ = -1;
  // Scratch space reused from frame to frame: the converted samples with channels interleaved, and
  // below them their mix.
  std::vector<float> interleaved_;
  std::vector<float> mono_;
  // Empty until the first frame arrives, because only that frame settles the sample rate.
  std::optional<DecodedAudio> audio_;
  bool decoded_ = false;
};

std::expected<void, DecodeError> Decoder::open_container() {
  static std::once_flag log_routed;
  // The callback is global to the process, so it is installed once, before the first use of FFmpeg
  // here.
  std::call_once(log_routed, [] { av_log_set_callback(forward_ffmpeg_log); });
  auto fd = file::open(path_, file::OpenFor::Read);
  if (!fd) return std::unexpected(fail("Failed to open " + path_.string(), fd.error().text()));
  auto regular = file::is_regular_file(fd->get());
  if (!regular) return std::unexpected(fail("Failed to open " + path_.string(), regular.error().text()));
  // Size and seeking are needed below, which a directory or a pipe cannot provide.
  if (!*regular) return std::unexpected(fail("Failed to open " + path_.string(), "not a regular file"));
  auto size = file::size(fd->get());
  if (!size) return std::unexpected(fail("Failed to open " + path_.string(), size.error().text()));
  source_.fd = std::move(*fd);
  source_.size = *size;

  // Comes from av_malloc because FFmpeg may free or replace the buffer itself. Until the context
  // exists it belongs to this function, hence the av_free on failure.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (!buffer) return std::unexpected(fail("Failed to open " + path_.string(), "out of memory"));
  // The 0 makes the context read-only, so no write callback is given.
  io_.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, &source_, &FileSource::read, nullptr, &FileSource::seek));
  if (!io_) {
    av_free(buffer);
    return std::unexpected(fail("Failed to open " + path_.string(), "out of memory"));
  }

  const std::string hint = probe_hint(path_);
  const AVInputFormat* format = nullptr;
  // Probing reads the head of the file through the context and then rewinds it, so that
  // avformat_open_input below starts again at the first byte.
  int probed = av_probe_input_buffer2(io_.get(), &format, hint.c_str(), nullptr, 0, 0);
  if (probed < 0) {
    // A recorded errno means that the disk failed, and this is reported instead of calling the
    // format unsupported.
    if (source_.error) return std::unexpected(fail("Failed to read the file: " + av_text(AVERROR(source_.error))));
    return std::unexpected(fail("Not a supported audio or video file: " + av_text(probed)));
  }
  // Checked before the container is opened, so that no demuxer outside the list gets to parse the
  // file.
  if (!supported_container(format)) {
    return std::unexpected(
        fail(fmt::format("Not a supported audio or video file: {} is not a supported container",
                         format && format->long_name ? format->long_name : "the format")));
  }

  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) return std::unexpected(fail("Not a supported audio or video file: out of memory"));
  ctx->pb = io_.get();
  // Tells FFmpeg that the I/O context is the caller's. Closing the format then leaves it to io_,
  // which would otherwise free it a second time.
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->io_open = &refuse_nested_open;
  int opened = avformat_open_input(&ctx, hint.c_str(), format, nullptr);  // frees ctx on failure
  if (opened < 0) return std::unexpected(fail("Not a supported audio or video file: " + av_text(opened)));
  // Ownership passes only after success, since the failed call has already freed the context.
  format_.reset(ctx);

  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVCodecParameters* par = format_->streams[i]->codecpar;
    // The first audio stream with a known codec wins. The others, such as video or a second audio
    // track, are marked for discarding, so that the demuxer can drop their packets.
    if (track_ < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track_ = static_cast<int>(i);
    } else {
      format_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (track_ < 0) return std::unexpected(fail("The file has no audio track"));
  return {};
}

std::expected<void, DecodeError> Decoder::open_decoder() {
  const AVStream* stream = format_->streams[track_];
  const auto& registry = codec_registry();
  const auto found = registry.find(stream->codecpar->codec_id);
  if (found == registry.end()) {
    return std::unexpected(fail(fmt::format("The file's audio format is not supported: no decoder for {}",
                                            avcodec_get_name(stream->codecpar->codec_id))));
  }
  codec_.reset(avcodec_alloc_context3(found->second));
  if (!codec_) return std::unexpected(fail("The file's audio format is not supported: out of memory"));
  // The parameters must be copied before avcodec_open2, because many codecs need the header data
  // in them to start.
  int r = avcodec_parameters_to_context(codec_.get(), stream->codecpar);
  if (r >= 0) {
    // Gives the decoder the unit in which the packets' timestamps count.
    codec_->pkt_timebase = stream->time_base;
    r = avcodec_open2(codec_.get(), found->second, nullptr);
  }
  if (r < 0) return std::unexpected(fail("The file's audio format is not supported: " + av_text(r)));
  frame_.reset(av_frame_alloc());
  if (!frame_) return std::unexpected(fail("Failed to decode the file: out of memory"));
  return {};
}

std::expected<void, DecodeError> Decoder::convert(const AVFrame& frame, int channels) {
  // Builds the converter for the first frame and again when the format or layout changes partway.
  // The rate needs no comparison, because take_frame has already refused a change.
  if (!swr_ || swr_format_ != frame.format || av_channel_layout_compare(&swr_layout_, &frame.ch_layout) != 0) {
    SwrContext* swr = nullptr;
    auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);  // FFmpeg 5 takes it non-const, only reads it
    // Input and output share layout and rate, so only the sample format changes, to interleaved
    // float. With no resampling there is no delay, and replacing the converter loses no samples.
    int r = swr_alloc_set_opts2(&swr, layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, layout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    if (r >= 0) r = swr_init(swr);
    if (r < 0) {
      swr_free(&swr);
      return std::unexpected(fail("Failed to decode the file: " + av_text(r)));
    }
    swr_.reset(swr);
    av_channel_layout_uninit(&swr_layout_);
    // A copy of its own is needed, since the frame is cleared after use while the layout is
    // compared with later frames.
    av_channel_layout_copy(&swr_layout_, &frame.ch_layout);
    swr_format_ = frame.format;
  }
  const std::size_t needed = static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels);
  // Grows but does not shrink. Older samples may remain behind the new ones, so the mix below goes
  // by the converted count and not by the vector's size.
  if (interleaved_.size() < needed) interleaved_.assign(needed, 0.0f);
  auto* out = reinterpret_cast<std::uint8_t*>(interleaved_.data());
  // extended_data also covers planar audio with more channels than the frame's fixed data array
  // has room for.
  int converted = swr_convert(swr_.get(), &out, frame.nb_samples, const_cast<const std::uint8_t**>(frame.extended_data),
                              frame.nb_samples);
  if (converted < 0) return std::unexpected(fail("Failed to decode the file: " + av_text(converted)));
  // Mix to mono: each whole frame becomes the mean of its channels.
  const std::size_t frames = static_cast<std::size_t>(converted);
  mono_.resize(frames);
  // A stereo frame of 0.5 and -0.1 becomes 0.4 / 2 = 0.2. Dividing by the channel count keeps the
  // mean within the range of its inputs.
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += interleaved_[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    mono_[f] = sum / static_cast<float>(channels);
  }
  return {};
}

std::expected<void, DecodeError> Decoder::take_frame(const AVFrame& frame) {
  // Negative values are raised to 0 before the cast, which would otherwise turn them into huge
  // rates.
  const auto rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
  const int channels = std::max(frame.ch_layout.nb_channels, 1);
  // The first frame fixes the source rate and with it the resampler. A later change is an error,
  // because the resampler and the final length both rest on one rate.
  if (!audio_) {
    auto started = start_decoded_audio(rate);
    if (!started) return std::unexpected(std::move(started.error()));
    audio_.emplace(std::move(*started));
  } else if (rate != audio_->source_rate) {
    return std::unexpected(fail("The file's sample rate changes partway through"));
  }
  // An empty frame still counts as audio found, but there is nothing to convert.
  if (frame.nb_samples <= 0) return {};
  if (auto r = convert(frame, channels); !r) return r;
  return push_mono(*audio_, mono_.data(), mono_.size());
}

std::expected<void, DecodeError> Decoder::receive_frames() {
  for (;;) {
    int r = avcodec_receive_frame(codec_.get(), frame_.get());
    // EAGAIN says that the decoder wants another packet, and EOF that a drain is complete. Both
    // end this round without an error.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r == AVERROR_INVALIDDATA) {
      log::warn(kLogTarget, "Skipping an undecodable packet: {}", av_text(r));
      // Damaged data costs only its own frame; the loop goes on asking for the next one.
      continue;
    }
    if (r < 0) return std::unexpected(fail("Failed to decode the file: " + av_text(r)));
    auto taken = take_frame(*frame_);
    // Released before the result is checked, so the frame is cleared on the error path too.
    av_frame_unref(frame_.get());
    if (!taken) return taken;
  }
}

std::expected<void, DecodeError> Decoder::open() {
  if (auto r = open_container(); !r) return r;
  return open_decoder();
}

// An estimate made before decoding; needs a successful open. The track's own duration comes first,
// then the container's, then file size over bit rate: 1200000 bytes at 96000 bit/s give 100 s, or
// 1600000 samples.
std::optional<std::uint64_t> Decoder::announced_samples() const {
  const AVStream* stream = format_->streams[track_];
  double seconds = -1.0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
    seconds = static_cast<double>(format_->duration) / AV_TIME_BASE;
  } else if (format_->bit_rate > 0) {
    seconds = static_cast<double>(source_.size) * 8.0 / static_cast<double>(format_->bit_rate);
  } else if (stream->codecpar->bit_rate > 0) {
    seconds = static_cast<double>(source_.size) * 8.0 / static_cast<double>(stream->codecpar->bit_rate);
  }
  // Written as a negation so that NaN is caught as well as the -1 left when no source was usable.
  if (!(seconds >= 0.0) || !std::isfinite(seconds)) return std::nullopt;
  const double samples = std::ceil(seconds * kTargetRate);
  // The limit becomes 2^64 as a double. Converting a value that large or larger to the integer
  // would be undefined, so it is capped first.
  if (samples >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(samples);
}

std::expected<void, DecodeError> Decoder::hand_on(const SampleSink& sink, bool all) {
  if (!audio_ || audio_->samples.empty() || (!all && audio_->samples.size() < kDecodeBlockSamples)) return {};
  std::span<const float> out(audio_->samples);
  // Once called for, everything goes out, including a short last block: two and a half blocks
  // reach the sink as two full ones and a half.
  while (!out.empty()) {
    const std::span<const float> block = out.first(std::min(out.size(), kDecodeBlockSamples));
    if (auto taken = sink(block); !taken) return std::unexpected(fail(std::move(taken.error())));
    // Counted only after the sink has accepted the block. finish_resampling subtracts this number
    // to find what is still owed.
    audio_->handed_on += block.size();
    out = out.subspan(block.size());
  }
  audio_->samples.clear();  // keeps its capacity for the next block
  return {};
}

std::expected<std::uint64_t, DecodeError> Decoder::run(const SampleSink& sink) {
  // Set before any work, so a failed run cannot be repeated either; the demuxer has moved on and
  // is not rewound.
  if (decoded_) return std::unexpected(fail("Failed to read the file: it was decoded already"));
  decoded_ = true;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return std::unexpected(fail("Failed to read the file: out of memory"));

  for (;;) {
    int r = av_read_frame(format_.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      // Some readers report another error at the end of the data. It counts as the end only if no
      // read has failed.
      if (source_.error == 0 && avio_feof(format_->pb)) break;  // the stream simply ended
      return std::unexpected(fail("Failed to read the file: " + av_text(r)));
    }
    if (packet->stream_index != track_) {
      av_packet_unref(packet.get());
      continue;
    }
    // receive_frames empties the decoder after each packet, which makes room for the next one.
    int sent = avcodec_send_packet(codec_.get(), packet.get());
    // The decoder holds its own reference to what it accepted, so the packet can be reused at
    // once.
    av_packet_unref(packet.get());
    if (sent == AVERROR_INVALIDDATA) {
      log::warn(kLogTarget, "Skipping an undecodable packet: {}", av_text(sent));
    } else if (sent < 0 && sent != AVERROR(EAGAIN)) {
      return std::unexpected(fail("Failed to decode the file: " + av_text(sent)));
    }
    // Also runs after a skipped packet, as earlier packets may still have frames to give.
    if (auto got = receive_frames(); !got) return std::unexpected(std::move(got.error()));
    if (auto handed = hand_on(sink, false); !handed) return std::unexpected(std::move(handed.error()));
  }
  // Frames the decoder still holds.
  if (avcodec_send_packet(codec_.get(), nullptr) >= 0) {
    // The null packet has switched the decoder to draining, so this returns once its last frame is
    // out.
    if (auto got = receive_frames(); !got) return std::unexpected(std::move(got.error()));
  }
  // Packets may have been read without a single frame coming out; then no rate is known and there
  // is nothing to finish.
  if (!audio_) return std::unexpected(fail("The file has no audio"));
  log::debug(kLogTarget, "Decoded {:.1f}s of audio at {} Hz from {}",
             audio_->source_rate ? double(audio_->total) / double(audio_->source_rate) : 0.0, audio_->source_rate,
             path_.string());
  // Saved because audio_ is moved away on the next line. It is then replaced by a fresh one
  // holding the tail and the old count, so hand_on can send the rest and keep the total.
  const std::uint64_t handed_on = audio_->handed_on;
  auto rest = finish_resampling(std::move(*audio_));
  if (!rest) return std::unexpected(std::move(rest.error()));
  audio_.emplace();
  audio_->handed_on = handed_on;
  audio_->samples = std::move(*rest);
  if (auto handed = hand_on(sink, true); !handed) return std::unexpected(std::move(handed.error()));
  return audio_->handed_on;
}

std::expected<AudioFileDecoder, DecodeError> AudioFileDecoder::open(const std::filesystem::path& path) {
  auto decoder = std::make_unique<Decoder>(path);
  if (auto opened = decoder->open(); !opened) return std::unexpected(std::move(opened.error()));
  return AudioFileDecoder(std::move(decoder));
}

AudioFileDecoder::AudioFileDecoder(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
AudioFileDecoder::AudioFileDecoder(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder& AudioFileDecoder::operator=(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder::~AudioFileDecoder() = default;

std::optional<std::uint64_t> AudioFileDecoder::announced_samples() const { return decoder_->announced_samples(); }

std::expected<std::uint64_t, DecodeError> AudioFileDecoder::decode(const SampleSink& sink) {
  return decoder_->run(sink);
}

// Collects all blocks in one vector, so the whole result is held in memory. The sink here never
// refuses a block.
std::expected<std::vector<float>, DecodeError> decode_audio_file(const std::filesystem::path& path) {
  auto decoder = AudioFileDecoder::open(path);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  std::vector<float> samples;
  auto decoded = decoder->decode([&](std::span<const float> block) -> std::expected<void, std::string> {
    samples.insert(samples.end(), block.begin(), block.end());
    return {};
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return samples;
}

std::expected<DecodedAudio, DecodeError> start_decoded_audio(std::uint32_t source_rate) {
  DecodedAudio audio;
  audio.source_rate = source_rate;
  // Audio already at 16 kHz gets no resampler. The null pointer is what push_mono and
  // finish_resampling test to pass samples through unchanged.
  if (source_rate == kTargetRate) return audio;
  auto resampler = recorder::FftResampler::create(source_rate, kTargetRate, 1);
  if (!resampler) {
    return std::unexpected(fail(fmt::format("Failed to set up resampling from {} Hz: {}", source_rate, resampler.error())));
  }
  auto stage = std::make_unique<FileResampler>();
  // The resampler's output lags its input by this many frames. Dropping them at the start lines
  // the result up with the source.
  stage->skip = (*resampler)->output_delay();
  // Sized once for the largest output of a step, so that resample_to_16k need not resize it.
  stage->scratch.assign((*resampler)->max_output_frames(), 0.0f);
  stage->pending.reserve(2 * kFileResampleChunk);
  stage->resampler = std::move(*resampler);
  audio.resampler = std::move(stage);
  return audio;
}

// Runs one step on `valid` pending samples from `offset`. Fewer than a chunk is the last partial
// input, and 0 feeds no input, to push out what the resampler still holds.
std::expected<std::size_t, DecodeError> resample_to_16k(DecodedAudio& audio, std::size_t offset, std::size_t valid) {
  FileResampler& stage = *audio.resampler;
  const std::span<const float> input =
      valid == 0 ? std::span<const float>() : std::span<const float>(stage.pending).subspan(offset, valid);
  auto done = stage.resampler->process_partial(input, valid, stage.scratch);
  if (!done) return std::unexpected(fail("Failed to resample: " + done.error()));
  const std::size_t produced = done->second;
  // The delay may span several steps: with 500 to skip and 320 produced each time, the first
  // output goes entirely, and the second loses 180 and keeps 140.
  const std::size_t dropped = std::min(stage.skip, produced);
  stage.skip -= dropped;
  audio.samples.insert(audio.samples.end(), stage.scratch.begin() + static_cast<std::ptrdiff_t>(dropped),
                       stage.scratch.begin() + static_cast<std::ptrdiff_t>(produced));
  // The step is a full chunk whatever `valid` was; push_mono advances by it, while the calls at
  // the end ignore it.
  return kFileResampleChunk;
}

std::expected<void, DecodeError> push_mono(DecodedAudio& audio, const float* mono, std::size_t count) {
  // Counts source frames before resampling, from which finish_resampling works out the final
  // length.
  audio.total += count;
  if (!audio.resampler) {
    audio.samples.insert(audio.samples.end(), mono, mono + count);
    return {};
  }
  auto& pending = audio.resampler->pending;
  pending.insert(pending.end(), mono, mono + count);
  std::size_t offset = 0;
  // Takes whole chunks only: of two and a half chunks pending, two are resampled and the half
  // waits for the next call.
  while (pending.size() - offset >= kFileResampleChunk) {
    auto step = resample_to_16k(audio, offset, kFileResampleChunk);
    if (!step) return std::unexpected(std::move(step.error()));
    offset += *step;
  }
  // Erased once after the loop, so the remainder is moved to the front a single time instead of
  // after every chunk.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

std::expected<std::vector<float>, DecodeError> finish_resampling(DecodedAudio audio) {
  if (!audio.resampler) return std::move(audio.samples);
  const auto& r = *audio.resampler->resampler;
  // Output frames per input frame, taken from the resampler's own block sizes. With a ratio of
  // 1/3, 100000 source frames give 33333.3, rounded up to 33334.
  const double ratio = double(r.block_output_frames()) / double(r.block_input_frames());
  const double wanted = std::ceil(double(audio.total) * ratio);
  std::uint64_t expected = 0;
  // Caps the value before the cast, which is undefined for a double outside the integer's range.
  if (wanted >= double(std::numeric_limits<std::uint64_t>::max())) {
    expected = std::numeric_limits<std::uint64_t>::max();
  } else if (wanted > 0) {
    expected = static_cast<std::uint64_t>(wanted);
  }
  // The last samples are fewer than a chunk, since push_mono has taken the full ones, so they go
  // in as a partial step.
  if (const std::size_t rest = audio.resampler->pending.size(); rest > 0) {
    if (auto step = resample_to_16k(audio, 0, rest); !step) return std::unexpected(std::move(step.error()));
    audio.resampler->pending.clear();
  }
  // The output handed on so far never passes `expected`: the resampler
  // lags its input by its delay until the flush below.
  const std::uint64_t wanted_here = expected > audio.handed_on ? expected - audio.handed_on : 0;
  // Empty steps draw out the delayed tail until the length is reached. With 33334 expected and
  // 30000 handed on, 3334 samples are needed here.
  while (audio.samples.size() < wanted_here) {
    if (auto step = resample_to_16k(audio, 0, 0); !step) return std::unexpected(std::move(step.error()));
  }
  // The last step may overshoot, so the surplus beyond the expected length is cut off.
  audio.samples.resize(static_cast<std::size_t>(wanted_here));
  return std::move(audio.samples);
}

}  // namespace vumo::audio
