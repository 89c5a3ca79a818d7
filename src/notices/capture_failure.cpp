/*
 * Maps a capture failure to its notice code; None, like a value outside the enum's cases, leaves
 * the switch and yields RecordingFailed.
 */
#include "notices/capture_failure.h"

namespace vumo::notices {

NoticeCode capture_failure_code(CaptureFailure failure) {
  switch (failure) {
    case CaptureFailure::DeviceUnavailable: return NoticeCode::NoMicrophone;
    case CaptureFailure::PermissionDenied: return NoticeCode::MicPermissionDenied;
    case CaptureFailure::Other: return NoticeCode::MicrophoneOpenFailed;
    case CaptureFailure::None: break;
  }
  return NoticeCode::RecordingFailed;
}

}  // namespace vumo::notices
