// How long each wait on the sound server may take.
//
// libpulse applies its own 30 s time-out only when a request times out, so
// a server that accepts the connection but never answers would hold each
// caller for half a minute per request. Every wait of the host has a limit
// of its own instead.
#pragma once

#include <chrono>

namespace vumo::audio_host {

struct PulseLimits {
  // Until the connection is ready; a server that does not get there in time
  // counts as absent.
  std::chrono::milliseconds connect{5000};
  // For the answer to one request, and for a stream to become ready.
  std::chrono::milliseconds reply{5000};
};

}  // namespace vumo::audio_host
