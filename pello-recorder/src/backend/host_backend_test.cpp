// The host backend over a fake input host: device resolution, the open and
// start steps, the per-format glue and consent.
#include "pello-recorder/src/backend/host_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <pulse/def.h>

#include "audio_input_host/src/host/pulse/connection.h"
#include "pello-recorder/src/backend/error_classification.h"
#include "pello-recorder/src/capture/capture_shared.h"
#include "platform/system/fake_system_values.h"

namespace vumo::recorder {
namespace {

using audio_host::AudioHostError;
using audio_host::AudioHostErrorKind;
using audio_host::HostDevice;
using audio_host::HostSampleFormat;

// Scripted input host: a test sets the answers in the public fields, runs the backend, then reads
// what was asked for. Nothing here starts a thread; a test plays the capture thread itself by
// calling through data and error, so no locking is needed.
class FakeHost final : public InputHost {
 public:
  struct Source {
    std::string id;
    // A source without a name is listed with an empty one, and the backend shows it as "Unknown".
    std::optional<std::string> name;
  };
  std::vector<Source> sources;
  // Read afresh at each listing and each device_id call, so a test can change the default between
  // two opens.
  std::optional<std::string> default_id;
  std::optional<AudioHostError> listing_error;
  // The same config answers for every device, which is why each record in these tests carries 2
  // channels.
  audio_host::SupportedInputConfig config{2, 48000, std::nullopt, HostSampleFormat::F32};
  // Each error stays in force until the test resets it; an empty one lets its step succeed.
  std::optional<AudioHostError> config_error;
  std::optional<AudioHostError> build_error;
  std::optional<AudioHostError> play_error;
  std::optional<AudioHostError> fragment_error;
  int listings = 0;
  // The fragment lengths asked for after the build, in order.
  std::vector<std::chrono::milliseconds> fragments;

  // What the last build was asked for, and its callbacks while it lives.
  std::optional<audio_host::HostStreamConfig> built_config;
  // Written before build_error is looked at, like built_config, so both also describe a build that
  // was refused.
  std::optional<HostSampleFormat> built_format;
  // Raised by a stream's constructor and lowered by its destructor, so 0 after a start means no
  // stream was left behind.
  int live_streams = 0;
  // Both pointers lead into the living FakeStream and are null when none lives, so a test may call
  // through them only while it holds the active stream. They follow one stream at a time: a second
  // would overwrite them, and the end of either clears them.
  audio_host::DataCallback* data = nullptr;
  audio_host::ErrorCallback* error = nullptr;

  class FakeStream final : public Stream {
   public:
    FakeStream(FakeHost& host, audio_host::DataCallback data, audio_host::ErrorCallback error)
        : host_(host), data_(std::move(data)), error_(std::move(error)) {
      ++host_.live_streams;
      // Points at the members, not at the parameters of the same purpose, which have been moved
      // from and end with the constructor.
      host_.data = &data_;
      host_.error = &error_;
    }
    ~FakeStream() override {
      --host_.live_streams;
      host_.data = nullptr;
      host_.error = nullptr;
    }
    // Fails with the stream already built, which lets a test check that the backend destroys it
    // again.
    std::expected<void, AudioHostError> play() override {
      if (host_.play_error) return std::unexpected(*host_.play_error);
      return {};
    }
    std::expected<void, AudioHostError> set_fragment(std::chrono::milliseconds fragment) override {
      // Recorded before the error is returned, so refused changes appear in the list as well.
      host_.fragments.push_back(fragment);
      if (host_.fragment_error) return std::unexpected(*host_.fragment_error);
      return {};
    }

   private:
    FakeHost& host_;
    audio_host::DataCallback data_;
    audio_host::ErrorCallback error_;
  };

  std::expected<audio_host::InputListing, AudioHostError> input_listing() override {
    // Counted ahead of the error check, so a failed listing counts as a look at the server too.
    ++listings;
    if (listing_error) return std::unexpected(*listing_error);
    audio_host::InputListing listing;
    for (const auto& s : sources) listing.devices.push_back(HostDevice::endpoint(s.id, s.name.value_or("")));
    listing.default_id = default_id;
    return listing;
  }
  std::expected<std::string, AudioHostError> device_id(const HostDevice& device) override {
    // The default-input handle carries no id of its own and is resolved through default_id; an
    // endpoint handle answers with the id it was made from.
    if (device.kind() == audio_host::HostDeviceKind::DefaultInput) {
      if (!default_id || default_id->empty())
        return std::unexpected(AudioHostError(AudioHostErrorKind::DeviceNotAvailable, "Default device not found"));
      return *default_id;
    }
    return device.record_target();
  }
  std::optional<std::string> device_name(const HostDevice& device) override {
    // Only an endpoint handle can match, so the default-input handle has no name. That is how a
    // default outside the listing ends up as "Unknown".
    for (const auto& s : sources)
      if (device.kind() == audio_host::HostDeviceKind::Endpoint && s.id == device.record_target()) return s.name;
    return std::nullopt;
  }
  std::expected<audio_host::SupportedInputConfig, AudioHostError> default_input_config(const HostDevice&) override {
    if (config_error) return std::unexpected(*config_error);
    return config;
  }
  std::expected<std::unique_ptr<Stream>, AudioHostError> build_input_stream(
      const HostDevice&, const audio_host::HostStreamConfig& stream_config, HostSampleFormat format,
      audio_host::DataCallback data_cb, audio_host::ErrorCallback error_cb) override {
    built_config = stream_config;
    built_format = format;
    if (build_error) return std::unexpected(*build_error);
    return std::make_unique<FakeStream>(*this, std::move(data_cb), std::move(error_cb));
  }
};

// The default sits second, so code that merely took the first source would fail. Two sources share
// the name "Capture" to exercise the occurrence numbers.
class HostBackendTest : public ::testing::Test {
 protected:
  HostBackendTest() : host_(std::make_shared<FakeHost>()), backend_(host_, system_) {
    host_->sources = {{"usb_mic", "USB Mic"}, {"hdmi_in", "Capture"}, {"line_in", "Capture"}};
    host_->default_id = "hdmi_in";
  }

  // Members are built in this order and destroyed in reverse. The backend is handed the other two
  // and sees later changes to system_.consent, so it must stay last.
  platform::FakeSystemValues system_;
  std::shared_ptr<FakeHost> host_;
  HostBackend backend_;
};

TEST_F(HostBackendTest, ListsDevicesWithIdsOccurrencesDefaultAndChannels) {
  host_->sources.push_back({"odd", std::nullopt});
  auto devices = backend_.devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 4u);
  const InputDevice& hdmi = (*devices)[1];
  EXPECT_EQ(hdmi.id, "pulseaudio:hdmi_in");
  EXPECT_EQ(hdmi.name, "Capture");
  EXPECT_EQ(hdmi.occurrence, 0u);
  EXPECT_EQ(hdmi.backend, "PulseAudio");
  EXPECT_TRUE(hdmi.is_default);
  EXPECT_TRUE(hdmi.id_is_stable);
  EXPECT_EQ(hdmi.channels, std::optional<std::uint16_t>(2));
  EXPECT_FALSE(hdmi.is_monitor);
  // Occurrences count equal names in listing order: hdmi_in is "Capture" 0, line_in is "Capture"
  // 1.
  EXPECT_EQ((*devices)[2].occurrence, 1u);  // the second "Capture"
  EXPECT_FALSE((*devices)[2].is_default);
  EXPECT_EQ((*devices)[3].name, "Unknown");

  EXPECT_EQ(host_->listings, 1);  // one look at the server for the whole list

  // Having no default is not a listing error; the devices are still returned, with none of them
  // flagged.
  host_->default_id.reset();
  auto without_default = backend_.devices();
  ASSERT_TRUE(without_default);
  for (const auto& d : *without_default) EXPECT_FALSE(d.is_default) << d.id;

  host_->listing_error = AudioHostError(AudioHostErrorKind::HostUnavailable, "Failed to enumerate audio endpoints: x");
  auto failed = backend_.devices();
  ASSERT_FALSE(failed);
  // The backend passes the host's text on unchanged; list_input_devices then wraps it in a
  // recorder error that keeps the text as its detail.
  EXPECT_EQ(failed.error().message, "Failed to enumerate audio endpoints: x");
  auto listing = list_input_devices(backend_);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), RecorderErrorKind::Backend);
  EXPECT_EQ(listing.error().detail(), std::optional<std::string>("Failed to enumerate audio endpoints: x"));
}

TEST_F(HostBackendTest, OpenResolvesIdsExactly) {
  // line_in is not the default, so the id alone must have picked it.
  auto pending = backend_.open("pulseaudio:line_in");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)->identity().id, "pulseaudio:line_in");
  EXPECT_EQ((*pending)->identity().channels, std::optional<std::uint16_t>(2));
  EXPECT_EQ((*pending)->format(), (StreamFormat{48000, 2, SampleFormat::F32}));

  // Three near misses: another letter case, the host's own id without the "pulseaudio:" prefix,
  // and an id that is not listed. Each error repeats the id exactly as it was asked for.
  for (const std::string id : {"pulseaudio:LINE_IN", "line_in", "pulseaudio:gone"}) {
    auto missing = backend_.open(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error(), (BackendError{"No input device with ID " + id, BackendErrorKind::NoDevice}));
  }
}

TEST_F(HostBackendTest, OpenWithoutIdBindsToTheListedDefaultOrFallsBack) {
  auto pending = backend_.open(std::nullopt);
  ASSERT_TRUE(pending);
  // One listing serves both to find the default and to build its record.
  EXPECT_EQ(host_->listings, 1);
  EXPECT_EQ((*pending)->identity().id, "pulseaudio:hdmi_in");
  EXPECT_TRUE((*pending)->identity().is_default);

  // A default the listing does not report: the record is built from it.
  host_->default_id = "hidden";
  pending = backend_.open(std::nullopt);
  ASSERT_TRUE(pending);
  // The id is the default's own with the prefix added, the channel count comes from the config,
  // and the name falls back to "Unknown" because the listing has no entry to take it from.
  EXPECT_EQ((*pending)->identity(), (InputDevice{"pulseaudio:hidden", "Unknown", 0, "PulseAudio", true, true, 2, false}));

  // A default whose id cannot be read.
  host_->default_id = "";
  pending = backend_.open(std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)->identity().id, "");
  // An id that cannot be read does not fail the open; the record only says that its id is not one
  // to store and look up later.
  EXPECT_FALSE((*pending)->identity().id_is_stable);

  host_->default_id.reset();
  auto none = backend_.open(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (BackendError{"No input device found", BackendErrorKind::NoDevice}));
}

TEST_F(HostBackendTest, OpenFailures) {
  // The backend puts its own context before the host's text, while the kind still follows the
  // host's: DeviceNotAvailable becomes NoDevice.
  host_->config_error = AudioHostError(AudioHostErrorKind::DeviceNotAvailable, "Default device not found");
  auto failed = backend_.open(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (BackendError{"Failed to fetch preferred config: Default device not found", BackendErrorKind::NoDevice}));

  // Must be cleared first, or the fake would return this error before the backend ever saw the
  // sample format.
  host_->config_error.reset();
  // DsdU16 has no counterpart among the recorder's formats, and the open already refuses it,
  // before any stream is built.
  host_->config.sample_format = HostSampleFormat::DsdU16;
  failed = backend_.open(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (BackendError{"Unsupported sample format: DsdU16", BackendErrorKind::BadConfig}));
}

TEST_F(HostBackendTest, StartAsksForHalfASecondAtTheDeviceRate) {
  // The block is the rate divided by two in whole frames. The last pair shows the rounding: 22051
  // / 2 = 11025.5, which gives 11025.
  for (const auto& [rate, frames] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {48000, 24000}, {44100, 22050}, {16000, 8000}, {22051, 11025}}) {
    host_->config.sample_rate = rate;
    auto pending = backend_.open(std::nullopt);
    ASSERT_TRUE(pending);
    // start takes the pending stream as an rvalue and uses it up, so each rate needs an open of
    // its own.
    auto active = std::move(**pending).start([](const SampleBuffer&) {}, [](BackendError) {});
    ASSERT_TRUE(active);
    EXPECT_EQ(host_->built_config->fixed_frames, std::optional<std::uint32_t>(frames)) << rate;
    EXPECT_EQ(host_->built_config->sample_rate, rate);
    EXPECT_EQ(host_->built_config->channels, 2);
  }
}

// A started stream hands its audio over promptly; between recordings it
// relaxes to fragments five times longer, and a refused change is no failure.
TEST_F(HostBackendTest, ThePaceSetsTheFragmentLength) {
  using std::chrono::milliseconds;
  auto pending = backend_.open(std::nullopt);
  ASSERT_TRUE(pending);
  std::vector<BackendError> errors;
  auto active = std::move(**pending).start([](const SampleBuffer&) {}, [&](BackendError e) { errors.push_back(e); });
  ASSERT_TRUE(active);
  // The prompt length goes into the build itself, so the fragments list holds only the later pace
  // changes.
  EXPECT_EQ(host_->built_config->fragment, milliseconds(20));

  (*active)->set_pace(CapturePace::Relaxed);
  (*active)->set_pace(CapturePace::Prompt);
  host_->fragment_error = AudioHostError(AudioHostErrorKind::StreamInvalidated, "Stream command channel closed");
  (*active)->set_pace(CapturePace::Relaxed);
  // Relaxed is 5 x 20 = 100 ms. The third entry is the refused change, which the fake records
  // before it fails; it must not reach the error callback.
  EXPECT_EQ(host_->fragments, (std::vector<milliseconds>{milliseconds(100), milliseconds(20), milliseconds(100)}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(HostBackendTest, FailedStartLeavesNoStreamBehind) {
  // fail_build chooses the step that fails: building the stream, or playing one that was already
  // built.
  struct Case {
    bool fail_build;
    std::string message;
  };
  for (const Case& c : {Case{true, "Failed to build input stream: busy"},
                        Case{false, "Failed to start microphone stream: busy"}}) {
    // Both errors are cleared because they persist between rounds; a leftover build error would
    // keep the second case from reaching play.
    host_->build_error.reset();
    host_->play_error.reset();
    (c.fail_build ? host_->build_error : host_->play_error) = AudioHostError(AudioHostErrorKind::DeviceBusy, "busy");
    auto pending = backend_.open(std::nullopt);
    ASSERT_TRUE(pending);
    // The data callback holds the second reference to this counter, so a use count of 1 later
    // proves that every copy of the callback has been destroyed.
    auto callback_alive = std::make_shared<int>(0);
    auto active = std::move(**pending).start([keep = callback_alive](const SampleBuffer&) {}, [](BackendError) {});
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error(), (BackendError{c.message, BackendErrorKind::Busy}));
    // In the build case no stream ever existed; in the play case one was built and must have been
    // destroyed before start returned.
    EXPECT_EQ(host_->live_streams, 0);
    EXPECT_EQ(callback_alive.use_count(), 1);  // the recorder's callback is gone too
  }
}

// Every capturable format: the stream is built with the host format of the
// same name and its packets reach the recorder unchanged with their tag.
TEST_F(HostBackendTest, EachFormatIsBuiltAndDeliveredWithItsTag) {
  // Each host format stands beside the recorder tag of the same name. DsdU16 is absent because the
  // open refuses it.
  const std::array<std::pair<HostSampleFormat, SampleFormat>, 12> table = {{
      {HostSampleFormat::U8, SampleFormat::U8},    {HostSampleFormat::I8, SampleFormat::I8},
      {HostSampleFormat::U16, SampleFormat::U16},  {HostSampleFormat::I16, SampleFormat::I16},
      {HostSampleFormat::U24, SampleFormat::U24},  {HostSampleFormat::I24, SampleFormat::I24},
      {HostSampleFormat::U32, SampleFormat::U32},  {HostSampleFormat::I32, SampleFormat::I32},
      {HostSampleFormat::U64, SampleFormat::U64},  {HostSampleFormat::I64, SampleFormat::I64},
      {HostSampleFormat::F32, SampleFormat::F32},  {HostSampleFormat::F64, SampleFormat::F64},
  }};
  for (const auto& [host_format, tag] : table) {
    SCOPED_TRACE(std::string(audio_host::sample_format_name(host_format)));
    host_->config.sample_format = host_format;
    auto pending = backend_.open(std::nullopt);
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)->format().sample_format, tag);
    // Holds copies of the buffer descriptions, not of the samples, so the data pointer can be
    // compared with the packet's own.
    std::vector<SampleBuffer> delivered;
    std::vector<BackendError> errors;
    auto active = std::move(**pending).start([&](const SampleBuffer& b) { delivered.push_back(b); },
                                             [&](BackendError e) { errors.push_back(std::move(e)); });
    ASSERT_TRUE(active);
    EXPECT_EQ(host_->built_format, host_format);

    // Room for 8 samples of the widest formats, 8 x 8 = 64 bytes, aligned so that 64-bit values
    // may be read from it in place.
    alignas(8) std::array<std::uint8_t, 64> samples{};
    (*host_->data)(audio_host::CapturedData{samples.data(), 8, host_format}, {});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].format, tag);
    // The same address as the packet: the glue hands the host's memory through without a copy, so
    // a callback must not count on it after it returns.
    EXPECT_EQ(delivered[0].data, samples.data());
    EXPECT_EQ(delivered[0].samples, 8u);

    // A packet of another format is a host fault: reported, not delivered.
    const auto other = host_format == HostSampleFormat::F32 ? HostSampleFormat::I16 : HostSampleFormat::F32;
    (*host_->data)(audio_host::CapturedData{samples.data(), 8, other}, {});
    // The count stays at 1 from the first packet, so the mismatched one was dropped whole rather
    // than reinterpreted under the stream's tag.
    EXPECT_EQ(delivered.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "host supplied incorrect sample type");

    // Destroys the stream while the vectors its callbacks refer to still exist, and leaves the
    // fake without a live stream before the next format.
    active->reset();
    EXPECT_EQ(host_->live_streams, 0);
  }
}

// The overrun and the unavailable device are built without a message and show their standard
// texts. The real-time refusal replaces the host's "x" with a fixed sentence; the remaining kinds
// pass their text through.
TEST_F(HostBackendTest, StreamErrorsReachTheRecorderClassified) {
  struct Case {
    AudioHostError host;
    BackendError expected;
  };
  const Case cases[] = {
      {AudioHostError(AudioHostErrorKind::Xrun), {"A buffer overrun or underrun occurred", BackendErrorKind::Overrun}},
      {AudioHostError(AudioHostErrorKind::RealtimeDenied, "x"),
       {"Real-time scheduling was refused for the audio thread", BackendErrorKind::NoRealtime}},
      {AudioHostError(AudioHostErrorKind::DeviceNotAvailable),
       {"The requested audio device is not available. It may have been disconnected.", BackendErrorKind::NoDevice}},
      {AudioHostError(AudioHostErrorKind::StreamInvalidated, "Lost the connection"),
       {"Lost the connection", BackendErrorKind::Invalidated}},
      {AudioHostError(AudioHostErrorKind::DeviceBusy, "b"), {"b", BackendErrorKind::Busy}},
      {AudioHostError(AudioHostErrorKind::DeviceChanged, "c"), {"c", BackendErrorKind::Rerouted}},
      {AudioHostError(AudioHostErrorKind::PermissionDenied, "p"), {"p", BackendErrorKind::AccessDenied}},
      {AudioHostError(AudioHostErrorKind::UnsupportedConfig, "u"), {"u", BackendErrorKind::BadConfig}},
      {AudioHostError(AudioHostErrorKind::HostUnavailable, "h"), {"h", BackendErrorKind::Unclassified}},
  };
  auto pending = backend_.open(std::nullopt);
  ASSERT_TRUE(pending);
  std::vector<BackendError> errors;
  auto active = std::move(**pending).start([](const SampleBuffer&) {}, [&](BackendError e) { errors.push_back(e); });
  ASSERT_TRUE(active);
  // All the errors go through one stream, so reporting an error neither ends the stream nor
  // detaches the callback.
  for (const auto& c : cases) (*host_->error)(c.host);
  // Fatal on a mismatch, because the loop below indexes cases by the number of errors received.
  ASSERT_EQ(errors.size(), std::size(cases));
  for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], cases[i].expected) << i;
}

// A server that refuses this client ("Access denied") is a permission
// failure with the Linux hint, not an unclassified backend error; a server
// that is not there stays a backend failure, reported once.
TEST_F(HostBackendTest, TheServersRefusalIsAPermissionFailure) {
  // Built with the host's own helpers, so the test covers the real wording and mapping:
  // PA_ERR_ACCESS is 1, hence "pulse error 1" in the detail.
  host_->listing_error = audio_host::with_context("Failed to enumerate audio endpoints",
                                                  audio_host::host_error_from_pulse(PA_ERR_ACCESS));
  auto refused = list_input_devices(backend_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RecorderErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().detail(),
            std::string(kPermissionHint) + ": Failed to enumerate audio endpoints: Access denied (pulse error 1)");
  // The open lists devices first and meets the same refusal, here still as a backend error without
  // the hint.
  auto opened = backend_.open(std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, BackendErrorKind::AccessDenied);

  // 5000 ms is printed as 5.0 s. Silence keeps the Backend kind, and its detail carries no
  // permission hint.
  host_->listing_error = audio_host::no_answer_within(std::chrono::milliseconds(5000));
  auto silent = list_input_devices(backend_);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), RecorderErrorKind::Backend);
  EXPECT_EQ(silent.error().detail(), "the sound server did not answer within 5.0 s");
}

TEST_F(HostBackendTest, ConsentAllowsUnlessDenied) {
  using platform::ConsentScope;
  EXPECT_EQ(backend_.microphone_permission(), MicrophonePermission::Allowed);  // Linux: no consent store
  // Once the store holds any value, the missing scopes count as unknown instead of allowed.
  system_.consent = {{ConsentScope::Machine, "Allow"}};  // a store with a missing value
  EXPECT_EQ(backend_.microphone_permission(), MicrophonePermission::Unknown);
  EXPECT_FALSE(backend_.checks_permission_after_open());
  system_.consent = {{ConsentScope::Machine, "Allow"}, {ConsentScope::User, "Allow"},
                     {ConsentScope::DesktopApps, "Allow"}};
  EXPECT_EQ(backend_.microphone_permission(), MicrophonePermission::Allowed);
  system_.consent[ConsentScope::DesktopApps] = "allow";  // letter case counts
  EXPECT_EQ(backend_.microphone_permission(), MicrophonePermission::Unknown);
  // DesktopApps still holds the unrecognised "allow", so this also shows that one "Deny" outweighs
  // an unknown value.
  system_.consent[ConsentScope::User] = "Deny";
  EXPECT_EQ(backend_.microphone_permission(), MicrophonePermission::Denied);
}

// The backend sees a refused microphone only as a lost device while
// streaming; the consent decides which one the recording fails with.
TEST_F(HostBackendTest, LostDeviceIsARefusalOnlyWhenConsentIsDenied) {
  // The channel pair stays in scope for the whole test; CaptureShared gets a copy of its sending
  // end.
  auto channel = make_channel<DeviceEvent>();
  CaptureShared shared(channel.first);
  const BackendError lost{"The requested audio device is not available. It may have been disconnected.",
                          BackendErrorKind::NoDevice};
  EXPECT_EQ(recorder_error_from_stream_error(backend_, shared, lost).kind(), RecorderErrorKind::DeviceLost);
  // One denied scope is enough. The same error value now gives another kind, so consent is read
  // when the error is classified, not when the backend is built.
  system_.consent[platform::ConsentScope::Machine] = "Deny";
  EXPECT_EQ(recorder_error_from_stream_error(backend_, shared, lost).kind(), RecorderErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace vumo::recorder
