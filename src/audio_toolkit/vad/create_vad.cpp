/*
 * Builds a voice detector for the chosen backend, raw or wrapped in smoothing, and reports
 * failures as text. Only the Silero branch calls the resolver, so Earshot works without any model
 * file.
 */
#include "audio_toolkit/vad/create_vad.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "audio_toolkit/vad/earshot.h"
#include "audio_toolkit/vad/silero.h"

namespace vumo::vad {

std::expected<std::filesystem::path, std::string> resolve_beside_executable(std::string_view relative) {
  std::error_code ec;
  // On Linux this link names the running binary, so the result does not depend on the working
  // directory.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot locate the executable: " + ec.message());
  return exe.parent_path() / relative;
}

std::expected<std::unique_ptr<ProbabilityVad>, std::string> create_vad(
    settings::VadBackend backend, const ResourceResolver& resolve) {
  if (backend == settings::VadBackend::Earshot) return std::make_unique<EarshotVad>();
  auto path = resolve(kSileroModelResource);
  if (!path) return std::unexpected("Failed to resolve VAD path: " + path.error());
  auto silero = SileroVad::create(*path);
  if (!silero) return std::unexpected(std::move(silero.error()));
  // Moves the pointer out of the inner result, since a unique_ptr cannot be copied, and converts
  // it to the base type.
  return std::move(*silero);
}

std::expected<std::unique_ptr<SmoothedVad>, std::string> create_smoothed_vad(
    settings::VadBackend backend, const ResourceResolver& resolve) {
  auto inner = create_vad(backend, resolve);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return std::make_unique<SmoothedVad>(std::move(*inner));
}

}  // namespace vumo::vad
