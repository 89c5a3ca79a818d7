// The engine library's C interface, reached at run time: libtranscribe.so is
// loaded first beside the executable, then from the build tree's bin/ for
// programs built there, then through the dynamic loader's search path (see
// kEngineLibraryVariable for the one exception), and every call goes through
// one table of function pointers. Nothing links against the library, so a
// missing or damaged library is an error value rather than a failed program
// start.
#pragma once

#include <cstring>
#include <string>

#include "platform/transcribe/transcribe.h"

namespace vumo::engine {

#define VUMO_TRANSCRIBE_CALLS(X) \
  X(transcribe_backend_init_params_init)\
  X(transcribe_model_load_params_init)\
  X(transcribe_session_params_init)\
  X(transcribe_run_params_init)\
  X(transcribe_whisper_run_ext_init)\
  X(transcribe_segment_init)\
  X(transcribe_speaker_segment_init)\
  X(transcribe_word_init)\
  X(transcribe_token_init)\
  X(transcribe_timings_init)\
  X(transcribe_capabilities_init)\
  X(transcribe_stream_params_init)\
  X(transcribe_parakeet_stream_ext_init)\
  X(transcribe_parakeet_buffered_stream_ext_init)\
  X(transcribe_moonshine_streaming_stream_ext_init)\
  X(transcribe_voxtral_realtime_stream_ext_init)\
  X(transcribe_stream_update_init)\
  X(transcribe_stream_text_init)\
  X(transcribe_device_info_init)\
  X(transcribe_langid_session_params_init)\
  X(transcribe_langid_params_init)\
  X(transcribe_langid_result_init)\
  X(transcribe_langid_candidate_init)\
  X(transcribe_vad_info_init)\
  X(transcribe_vad_session_params_init)\
  X(transcribe_vad_result_init)\
  X(transcribe_vad_segment_init)\
  X(transcribe_version)\
  X(transcribe_status_string)\
  X(transcribe_log_set)\
  X(transcribe_init_backends_default)\
  X(transcribe_init_backends_ex)\
  X(transcribe_allowed_backends)\
  X(transcribe_device_count)\
  X(transcribe_device_get)\
  X(transcribe_device_get_info)\
  X(transcribe_model_load_file)\
  X(transcribe_model_free)\
  X(transcribe_model_device)\
  X(transcribe_model_backend)\
  X(transcribe_model_arch_string)\
  X(transcribe_arch_supported)\
  X(transcribe_model_variant_string)\
  X(transcribe_model_supports)\
  X(transcribe_model_get_capabilities)\
  X(transcribe_session_init)\
  X(transcribe_session_free)\
  X(transcribe_run)\
  X(transcribe_full_text)\
  X(transcribe_raw_text)\
  X(transcribe_detected_language)\
  X(transcribe_returned_timestamp_kind)\
  X(transcribe_n_segments)\
  X(transcribe_n_words)\
  X(transcribe_n_tokens)\
  X(transcribe_n_speaker_segments)\
  X(transcribe_get_segment)\
  X(transcribe_get_word)\
  X(transcribe_get_token)\
  X(transcribe_get_speaker_segment)\
  X(transcribe_get_timings)\
  X(transcribe_stream_begin)\
  X(transcribe_stream_feed)\
  X(transcribe_stream_finalize)\
  X(transcribe_stream_get_state)\
  X(transcribe_stream_get_text)\
  X(transcribe_stream_reset)\
  X(transcribe_session_get_cmn)\
  X(transcribe_session_set_cmn)\
  X(transcribe_langid_session_init)\
  X(transcribe_langid_session_free)\
  X(transcribe_langid_run)\
  X(transcribe_langid_get_result)\
  X(transcribe_langid_get_candidate)\
  X(transcribe_vad_get_info)\
  X(transcribe_vad_session_init)\
  X(transcribe_vad_session_free)\
  X(transcribe_vad_stream_feed)\
  X(transcribe_vad_get_result)\
  X(transcribe_vad_probs)\
  X(transcribe_vad_get_segment)\
  X(transcribe_vad_stream_reset)

struct EngineApi {
#define VUMO_DECLARE_CALL(name) decltype(&::name) name = nullptr;
  VUMO_TRANSCRIBE_CALLS(VUMO_DECLARE_CALL)
#undef VUMO_DECLARE_CALL
};

// The loaded table, or null when the library cannot be loaded (then
// engine_api_error() tells why). Loaded once per process, on first use.
const EngineApi* engine_api();
const std::string& engine_api_error();

// Clears a record of the C interface before its `*_init` call fills in the
// engine's defaults: an init call sets only the fields it knows of, so the
// rest (and any padding) must not keep whatever the memory held.
template <class T>
void zero_record(T& record) {
  std::memset(static_cast<void*>(&record), 0, sizeof record);
}

// The file name the library is loaded by.
inline constexpr const char* kEngineLibraryName = "libtranscribe.so";

// When this environment variable names a file, that file is the library and
// no other place is tried. The test build of the engine (with its scripted
// "fixture" architecture) is loaded this way; the program itself never sets it.
inline constexpr const char* kEngineLibraryVariable = "VUMO_ENGINE_LIBRARY";

}  // namespace vumo::engine
