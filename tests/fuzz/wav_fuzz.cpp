// The WAV readers on any bytes: the header parser, and the command line's
// check and sample reading, which trust nothing the header claims.
#include <cstddef>
#include <cstdint>

#include "audio_toolkit/audio/utils.h"
#include "cli/headless/headless_wav.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vumo::fuzz::MemoryFile input(data, size);
  (void)vumo::audio::read_wav_header(input.fd());
  auto spec = vumo::cli::read_wav_spec(input.path());
  if (spec && spec->is_transcribable()) (void)vumo::cli::read_wav_samples(input.path(), *spec);
  return 0;
}
