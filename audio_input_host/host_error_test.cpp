/*
 * Pins the user-visible texts and numbers of the audio host errors. The first test walks a table
 * of kinds, and the others cover a message of its own, nested context and the operating system
 * suffix. Strings are compared in full, so rewording a text means changing it here as well.
 */
#include "audio_input_host/host_error.h"

#include <gtest/gtest.h>

namespace vumo::audio_host {
namespace {

// Each text is checked through kind_text() and through display() of an error without a message,
// which must agree.
TEST(AudioHostError, EveryKindDisplaysItsTextWithoutMessage) {
  struct Case {
    AudioHostErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {AudioHostErrorKind::DeviceBusy, "The requested device is temporarily busy. Another application or stream may be using it."},
      {AudioHostErrorKind::DeviceChanged, "The audio route changed. The stream was automatically rerouted to a different device."},
      {AudioHostErrorKind::DeviceNotAvailable, "The requested audio device is not available. It may have been disconnected."},
      {AudioHostErrorKind::HostUnavailable, "The requested audio host is not available. The subsystem or daemon may not be installed or running."},
      {AudioHostErrorKind::InvalidInput, "Invalid input or argument."},
      {AudioHostErrorKind::PermissionDenied, "Permission denied. Grant the required access and retry."},
      {AudioHostErrorKind::RealtimeDenied, "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load."},
      {AudioHostErrorKind::ResourceExhausted, "An OS resource limit was reached. Freeing resources and retrying may succeed."},
      {AudioHostErrorKind::StreamInvalidated, "The stream configuration is no longer valid and must be rebuilt."},
      {AudioHostErrorKind::UnsupportedConfig, "The requested stream configuration is not supported by the device."},
      {AudioHostErrorKind::UnsupportedOperation, "The requested operation is not supported."},
      {AudioHostErrorKind::Xrun, "A buffer underrun or overrun occurred."},
      {AudioHostErrorKind::BackendError, "The audio backend returned an unclassified error."},
      {AudioHostErrorKind::Other, "An error occurred."},
  };
  // Counts along with the table, so the rows must stay in enum order: DeviceBusy is compared with
  // 0 and Other, the fourteenth row, with 13. Reordering or renumbering the kinds fails here.
  int expected_value = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), expected_value++);
    // Compares characters, not pointers, because the left side is a string_view.
    EXPECT_EQ(kind_text(c.kind), c.text);
    EXPECT_EQ(AudioHostError(c.kind).display(), c.text);
  }
}

TEST(AudioHostError, MessageReplacesTheKindText) {
  AudioHostError e(AudioHostErrorKind::DeviceBusy, "source is locked");
  EXPECT_EQ(e.display(), "source is locked");
  // The message changes what is shown, while the kind stays available for classification.
  EXPECT_EQ(e.kind(), AudioHostErrorKind::DeviceBusy);
}

TEST(AudioHostError, ContextKeepsTheKindAndNests) {
  AudioHostError inner(AudioHostErrorKind::StreamInvalidated, "Stream lock poisoned");
  AudioHostError outer = with_context("Failed to build audio client", inner);
  EXPECT_EQ(outer.kind(), AudioHostErrorKind::StreamInvalidated);
  EXPECT_EQ(outer.display(), "Failed to build audio client: Stream lock poisoned");
  // A context around a message-less error quotes the kind's text.
  AudioHostError bare = with_context("Failed to start", AudioHostError(AudioHostErrorKind::Xrun));
  EXPECT_EQ(bare.display(), "Failed to start: A buffer underrun or overrun occurred.");
  // Each further context goes to the front, so the outermost step reads first and the original
  // cause last.
  EXPECT_EQ(with_context("Outer", outer).display(),
            "Outer: Failed to build audio client: Stream lock poisoned");
}

// The negative code must keep its minus sign and digits, since the suffix is parsed again
// elsewhere.
TEST(AudioHostError, OsErrorMessageCarriesTheSignedNumber) {
  EXPECT_EQ(os_error_message("Access is denied.", -2147024891),
            "Access is denied. (os error -2147024891)");
  EXPECT_EQ(os_error_message("Connection refused", 6), "Connection refused (os error 6)");
}

}  // namespace
}  // namespace vumo::audio_host
