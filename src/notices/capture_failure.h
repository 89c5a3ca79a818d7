// Which notice a microphone that would not record gets: the start-up's
// always-on stream and a dictation's recording both tell the user by the
// same few kinds of capture failure, each with what the user can do about
// it.
#pragma once

#include "notices/notices.h"

namespace vumo::notices {

// The kind of the capture failure behind a failure. DeviceUnavailable: no
// microphone, or it went away; PermissionDenied: the system refused access;
// Other: any other failure of the sound system (the sound server, the
// stream, a microphone held by another program); None: a failure that is
// not the capture's (a recording already running, a detector that could
// not be made).
enum class CaptureFailure { None, DeviceUnavailable, PermissionDenied, Other };

// NoMicrophone, MicPermissionDenied, MicrophoneOpenFailed, or
// RecordingFailed for a failure that is not the capture's.
NoticeCode capture_failure_code(CaptureFailure failure);

}  // namespace vumo::notices
