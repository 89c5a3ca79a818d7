// The shipped library runs only its built-in architectures.
#include "platform/transcribe/backend.h"

namespace transcribe_impl {

std::span<const ExtraArchitecture> extra_architectures() { return {}; }

}  // namespace transcribe_impl
