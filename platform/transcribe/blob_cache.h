// Unpacks the blobs of a model file into a cache directory keyed by the
// file's SHA-256, so that backends which need real files on disk can use
// them. The blob names come from the file and are therefore untrusted: only
// plain relative names made of safe characters are accepted, and the
// directory is built under a private temporary name and renamed into place
// in one step, so a reader never sees a half-written cache entry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/gguf/gguf_file.h"

namespace transcribe_impl {

namespace gguf = vumo::gguf;

// The cache root: $TRANSCRIBE_CACHE_DIR, else $XDG_CACHE_HOME/transcribe,
// else $HOME/.cache/transcribe.
std::string blob_cache_root();

// True when name is a relative path of components made of [A-Za-z0-9._-],
// none of them empty, "." or "..".
bool is_safe_blob_name(std::string_view name);

// Returns the directory holding every blob of the file (by its name). Each
// blob is checked against the digest the file lists for it
// (`gguf::kBlobDigestsKey`); a file without them, or with a blob that does
// not match, is "model file is damaged: <path> (...)".
std::expected<std::string, std::string> unpack_blobs(const gguf::File& file, const std::string& cache_root);

// Lower-case hexadecimal SHA-256 of the whole file.
std::expected<std::string, std::string> file_sha256(const std::string& path);

}  // namespace transcribe_impl
