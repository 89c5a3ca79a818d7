/*
 * transcribe.h - the speech engine library (libtranscribe.so).
 *
 * Usage: batch transcription of 16 kHz mono float samples
 *
 *     transcribe_log_set(my_log, NULL);
 *     transcribe_init_backends_default();
 *
 *     struct transcribe_model_load_params lp = {0};
 *     transcribe_model_load_params_init(&lp);
 *     struct transcribe_model *model = NULL;
 *     if (transcribe_model_load_file("pocketsphinx-en-us.gguf", &lp, &model) != 0) { ... }
 *
 *     struct transcribe_session_params sp = {0};
 *     transcribe_session_params_init(&sp);
 *     struct transcribe_session *session = NULL;
 *     transcribe_session_init(model, &sp, &session);
 *
 *     struct transcribe_run_params rp = {0};
 *     transcribe_run_params_init(&rp);
 *     uint32_t status = transcribe_run(session, samples, n_samples, &rp);
 *     if (status != 0) fprintf(stderr, "%s\n", transcribe_status_string(status));
 *     else printf("%s\n", transcribe_full_text(session));
 *
 *     transcribe_session_free(session);
 *     transcribe_model_free(model);
 *
 * Conventions
 *   - Every record is zero-filled and then prepared by its init function
 *     (transcribe_<record>_init) before a member is written or the record is
 *     passed to a call. The init function writes the record header (its size
 *     and identity, the first 8 bytes); a record whose header does not match
 *     is refused with TRANSCRIBE_ERR_STRUCT_SIZE.
 *   - Fallible calls return a status (uint32_t), 0 on success; the text of a
 *     status comes from transcribe_status_string.
 *   - Texts are NUL-terminated UTF-8. Texts returned by the library belong to
 *     it: they stay valid until the next call on the same object; copy them.
 *   - Counts and indices are 32-bit; handles are opaque pointers; null means
 *     none.
 *
 * Thread safety
 *   The process-wide calls (log callback, backend initialisation) are meant
 *   to run once at start-up, before any model is loaded. Device queries and
 *   model loads may run from any thread. A model may be shared by threads
 *   that each own a session on it; the model stays alive until
 *   transcribe_model_free and every session opened on it are freed. A session
 *   (batch, stream, language identification or voice activity) takes one
 *   call at a time: callers serialise the calls on one session themselves.
 *   The log callback may be called from any thread that is inside a call of
 *   this library.
 *
 * Model files
 *   Models are GGUF files. The metadata key general.architecture picks the
 *   backend: "pocketsphinx" (English recognition), "silero_vad" (voice
 *   activity) or, in the test build of the library only, "fixture"
 *   (scripted behaviour for tests, see fixture_model.h in the source tree
 *   for its keys). Files the backend needs
 *   on disk are unpacked once into a cache keyed by the file's SHA-256:
 *   $TRANSCRIBE_CACHE_DIR, else $XDG_CACHE_HOME/transcribe, else
 *   ~/.cache/transcribe.
 *
 * Environment
 *   TRANSCRIBE_FAKE_GPU=1 lists a simulated GPU device ahead of the CPU, so
 *   that callers can test device selection and GPU fallback on machines
 *   without one.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(TRANSCRIBE_BUILD)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_VERSION "0.4.2"

/* ------------------------------------------------------------------------ */
/* Statuses                                                                  */

enum transcribe_status {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_MODEL_FORMAT = 4,
  TRANSCRIBE_ERR_MODEL_ARCH = 5,
  TRANSCRIBE_ERR_MODEL_DATA = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_INVALID_STATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_UNSUPPORTED_STREAMING = 15,
  TRANSCRIBE_ERR_UNSUPPORTED_FEATURE = 16,
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
  TRANSCRIBE_ERR_OUTPUT_REPETITION = 19,
  TRANSCRIBE_ERR_UNSUPPORTED_ROLE = 20,
  TRANSCRIBE_ERR_INPUT_TOO_SHORT = 21,
};

/* Codes of the enumerations carried by the records. */
enum transcribe_task { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1, TRANSCRIBE_TASK_INSTRUCT = 2 };
enum transcribe_timestamps {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_AUTO = 1,
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4,
};
enum transcribe_tristate { TRANSCRIBE_TRISTATE_DEFAULT = 0, TRANSCRIBE_TRISTATE_OFF = 1, TRANSCRIBE_TRISTATE_ON = 2 };
enum transcribe_commit_policy {
  TRANSCRIBE_COMMIT_AUTO = 0,
  TRANSCRIBE_COMMIT_ON_FINALIZE = 1,
  TRANSCRIBE_COMMIT_STABLE_PREFIX = 2,
};
enum transcribe_backend {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6,
};
/* Bits of transcribe_allowed_backends and backend_init_params.allowed. */
#define TRANSCRIBE_BACKEND_BIT_CPU 0x1u
#define TRANSCRIBE_BACKEND_BIT_GPU 0x2u

enum transcribe_device_type {
  TRANSCRIBE_DEVICE_CPU = 0,
  TRANSCRIBE_DEVICE_GPU = 1,
  TRANSCRIBE_DEVICE_IGPU = 2,
  TRANSCRIBE_DEVICE_ACCEL = 3,
};
/* Feature codes of transcribe_model_supports. */
enum transcribe_feature {
  TRANSCRIBE_FEATURE_INITIAL_PROMPT = 0,
  TRANSCRIBE_FEATURE_LONG_FORM = 2,
  TRANSCRIBE_FEATURE_VOCABULARY = 7,
};
/* Values of transcribe_stream_get_state. */
enum transcribe_stream_state {
  TRANSCRIBE_STREAM_IDLE = 0,
  TRANSCRIBE_STREAM_ACTIVE = 1,
  TRANSCRIBE_STREAM_FINALIZED = 2,
  TRANSCRIBE_STREAM_ENDED = 3,
};
/* Levels handed to the log callback. */
enum transcribe_log_level {
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5,
};

/* ------------------------------------------------------------------------ */
/* Opaque handles                                                            */

struct transcribe_device;
struct transcribe_model;
struct transcribe_session;
struct transcribe_langid_session;
struct transcribe_vad_session;

/* ------------------------------------------------------------------------ */
/* Records (each prepared by its init function)                              */

/* First 8 bytes of every record, written by its init function. */
struct transcribe_header {
  uint32_t struct_size;
  uint32_t record_id;
};

struct transcribe_backend_init_params {
  struct transcribe_header header;
  const char *module_dir;  /* where backend modules live; null for the default */
  uint32_t allowed;        /* TRANSCRIBE_BACKEND_BIT_* */
  uint32_t reserved;
};

struct transcribe_model_load_params {
  struct transcribe_header header;
  uint32_t backend;  /* enum transcribe_backend */
  uint32_t flags;    /* must be 0 */
  struct transcribe_device *device;  /* null: the engine chooses */
};

struct transcribe_session_params {
  struct transcribe_header header;
  uint64_t max_memory;  /* 0: no limit */
  uint32_t n_threads;   /* 0: the engine chooses */
  uint32_t reserved;
};

struct transcribe_run_params {
  struct transcribe_header header;
  uint32_t task;        /* enum transcribe_task */
  uint32_t timestamps;  /* enum transcribe_timestamps */
  uint32_t pnc;         /* enum transcribe_tristate */
  uint32_t itn;
  uint32_t diarize;
  uint32_t n_threads;
  const char *language;
  const char *target_language;
  uint8_t keep_special_tags;
  uint8_t reserved0[7];
  const struct transcribe_whisper_run_ext *whisper;
  int32_t spec_k_drafts;  /* -1: the engine chooses */
  uint32_t reserved1;
  const char *const *vocabulary;
  uint32_t n_vocabulary;
  uint32_t reserved2;
  const char *prompt;
  const char *prefix;
};

struct transcribe_whisper_run_ext {
  struct transcribe_header header;
  int32_t beam_size;
  int32_t best_of;
  const char *initial_prompt;
  int32_t max_len;
  float entropy_thold;
  int32_t audio_ctx;
  int32_t n_max_text_ctx;
  uint8_t suppress_blank;
  uint8_t suppress_non_speech;
  uint8_t reserved0[2];
  uint8_t condition_on_prev_tokens;
  uint8_t reserved1[3];
  int32_t max_prev_context_tokens;
  float temperature;
  float temperature_inc;
  float compression_ratio_thold;
  float logprob_thold;
  float no_speech_thold;
  uint32_t seed;
  float max_initial_timestamp;
};

struct transcribe_segment {
  struct transcribe_header header;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char *text;
  int32_t speaker_id;
  uint32_t reserved;
};

struct transcribe_speaker_segment {
  struct transcribe_header header;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t speaker_id;
  float p;
};

struct transcribe_word {
  struct transcribe_header header;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t seg_index;
  int32_t first_token;
  int32_t n_tokens;
  uint32_t reserved;
  const char *text;
};

struct transcribe_token {
  struct transcribe_header header;
  int32_t id;
  float p;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t seg_index;
  int32_t word_index;
  const char *text;
};

struct transcribe_timings {
  struct transcribe_header header;
  float load_ms;
  float mel_ms;
  float encode_ms;
  float decode_ms;
};

struct transcribe_capabilities {
  struct transcribe_header header;
  uint32_t native_sample_rate;
  int32_t n_languages;
  const char *const *languages;
  uint32_t max_timestamps;  /* enum transcribe_timestamps */
  uint8_t supports_language_detect;
  uint8_t supports_translate;
  uint8_t supports_streaming;
  uint8_t supports_spec_decode;
  int64_t max_audio_ms;  /* 0: no limit */
  int32_t n_translate_targets;
  uint32_t reserved;
  const char *const *translate_targets;
};

struct transcribe_stream_params {
  struct transcribe_header header;
  uint32_t commit_policy;  /* enum transcribe_commit_policy */
  uint32_t stable_prefix_agreement_n;
  /* null, or one of the four stream extension records below */
  const void *family_ext;
};

struct transcribe_parakeet_stream_ext {
  struct transcribe_header header;
  int32_t att_context_right;
};

struct transcribe_parakeet_buffered_stream_ext {
  struct transcribe_header header;
  int32_t left_ms;
  int32_t chunk_ms;
  int32_t right_ms;
};

struct transcribe_moonshine_streaming_stream_ext {
  struct transcribe_header header;
  int32_t min_decode_interval_ms;
};

struct transcribe_voxtral_realtime_stream_ext {
  struct transcribe_header header;
  int32_t num_delay_tokens;
  int32_t min_decode_interval_ms;
};

struct transcribe_stream_update {
  struct transcribe_header header;
  uint8_t result_changed;
  uint8_t is_final;
  uint8_t reserved0[2];
  int32_t revision;
  int64_t input_received_ms;
  int64_t audio_committed_ms;
  int64_t buffered_ms;
  uint8_t committed_changed;
  uint8_t tentative_changed;
  uint8_t reserved1[6];
};

struct transcribe_stream_text {
  struct transcribe_header header;
  const char *full;
  uint64_t full_len;
  const char *committed;
  uint64_t committed_len;
  const char *tentative;
  uint64_t tentative_len;
  uint64_t reserved;
};

struct transcribe_device_info {
  struct transcribe_header header;
  const char *name;
  const char *description;
  const char *kind;
  const char *device_id;
  uint64_t memory_total;
  uint64_t memory_free;
  uint32_t type;  /* enum transcribe_device_type */
  uint32_t reserved;
};

struct transcribe_langid_session_params {
  struct transcribe_header header;
  uint32_t n_threads;  /* 0: the engine chooses */
};

struct transcribe_langid_params {
  struct transcribe_header header;
  const char *const *allowed;  /* null: every label the model knows */
  uint32_t n_allowed;
  uint32_t reserved;
};

struct transcribe_langid_result {
  struct transcribe_header header;
  int32_t n_candidates;
  float speech_ratio;
};

struct transcribe_langid_candidate {
  struct transcribe_header header;
  int32_t code;
  uint32_t reserved;
  const char *label;
  const char *name;
  float p;
  int32_t rank;
};

struct transcribe_vad_info {
  struct transcribe_header header;
  uint32_t sample_rate;
  int32_t frame_size;
};

struct transcribe_vad_session_params {
  struct transcribe_header header;
  uint32_t streaming;  /* 1: keep state between feeds */
};

struct transcribe_vad_result {
  struct transcribe_header header;
  int32_t n_probs;
  float threshold;
  uint32_t reserved0;
  uint32_t reserved1;
  int32_t n_segments;
  uint32_t reserved2;
};

struct transcribe_vad_segment {
  struct transcribe_header header;
  int64_t t0_ms;
  int64_t t1_ms;
};

typedef void (*transcribe_log_callback)(uint32_t level, const char *text, void *user_data);

/* ------------------------------------------------------------------------ */
/* Init functions                                                            */

TRANSCRIBE_API void transcribe_backend_init_params_init(struct transcribe_backend_init_params *p);
TRANSCRIBE_API void transcribe_model_load_params_init(struct transcribe_model_load_params *p);
TRANSCRIBE_API void transcribe_session_params_init(struct transcribe_session_params *p);
TRANSCRIBE_API void transcribe_run_params_init(struct transcribe_run_params *p);
TRANSCRIBE_API void transcribe_whisper_run_ext_init(struct transcribe_whisper_run_ext *p);
TRANSCRIBE_API void transcribe_segment_init(struct transcribe_segment *p);
TRANSCRIBE_API void transcribe_speaker_segment_init(struct transcribe_speaker_segment *p);
TRANSCRIBE_API void transcribe_word_init(struct transcribe_word *p);
TRANSCRIBE_API void transcribe_token_init(struct transcribe_token *p);
TRANSCRIBE_API void transcribe_timings_init(struct transcribe_timings *p);
TRANSCRIBE_API void transcribe_capabilities_init(struct transcribe_capabilities *p);
TRANSCRIBE_API void transcribe_stream_params_init(struct transcribe_stream_params *p);
TRANSCRIBE_API void transcribe_parakeet_stream_ext_init(struct transcribe_parakeet_stream_ext *p);
TRANSCRIBE_API void transcribe_parakeet_buffered_stream_ext_init(struct transcribe_parakeet_buffered_stream_ext *p);
TRANSCRIBE_API void transcribe_moonshine_streaming_stream_ext_init(struct transcribe_moonshine_streaming_stream_ext *p);
TRANSCRIBE_API void transcribe_voxtral_realtime_stream_ext_init(struct transcribe_voxtral_realtime_stream_ext *p);
TRANSCRIBE_API void transcribe_stream_update_init(struct transcribe_stream_update *p);
TRANSCRIBE_API void transcribe_stream_text_init(struct transcribe_stream_text *p);
TRANSCRIBE_API void transcribe_device_info_init(struct transcribe_device_info *p);
TRANSCRIBE_API void transcribe_langid_session_params_init(struct transcribe_langid_session_params *p);
TRANSCRIBE_API void transcribe_langid_params_init(struct transcribe_langid_params *p);
TRANSCRIBE_API void transcribe_langid_result_init(struct transcribe_langid_result *p);
TRANSCRIBE_API void transcribe_langid_candidate_init(struct transcribe_langid_candidate *p);
TRANSCRIBE_API void transcribe_vad_info_init(struct transcribe_vad_info *p);
TRANSCRIBE_API void transcribe_vad_session_params_init(struct transcribe_vad_session_params *p);
TRANSCRIBE_API void transcribe_vad_result_init(struct transcribe_vad_result *p);
TRANSCRIBE_API void transcribe_vad_segment_init(struct transcribe_vad_segment *p);

/* ------------------------------------------------------------------------ */
/* Process                                                                   */

/* The library's version, "0.4.2". */
TRANSCRIBE_API const char *transcribe_version(void);
/* Text of a status; null for a status this library does not know. */
TRANSCRIBE_API const char *transcribe_status_string(uint32_t status);
/* Installs the log callback (null: messages are dropped). Until a callback is
 * installed, nothing is logged. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void *user_data);
/* Brings up every compute backend this machine has. Devices exist only after
 * one of the two initialisations. */
TRANSCRIBE_API uint32_t transcribe_init_backends_default(void);
/* Brings up the backends allowed by params->allowed. */
TRANSCRIBE_API uint32_t transcribe_init_backends_ex(const struct transcribe_backend_init_params *params);
/* TRANSCRIBE_BACKEND_BIT_* of the backends that are up. */
TRANSCRIBE_API uint32_t transcribe_allowed_backends(void);

/* ------------------------------------------------------------------------ */
/* Devices                                                                   */

TRANSCRIBE_API uint32_t transcribe_device_count(void);
/* Null for an index past the end. */
TRANSCRIBE_API struct transcribe_device *transcribe_device_get(uint32_t index);
TRANSCRIBE_API uint32_t transcribe_device_get_info(struct transcribe_device *device, struct transcribe_device_info *info);

/* ------------------------------------------------------------------------ */
/* Models                                                                    */

TRANSCRIBE_API uint32_t transcribe_model_load_file(const char *path, const struct transcribe_model_load_params *params,
                                                   struct transcribe_model **out_model);
TRANSCRIBE_API void transcribe_model_free(struct transcribe_model *model);
/* The device the model runs on; null when it has none. */
TRANSCRIBE_API struct transcribe_device *transcribe_model_device(struct transcribe_model *model);
/* "cpu" or "vulkan" for the simulated GPU. */
TRANSCRIBE_API const char *transcribe_model_backend(struct transcribe_model *model);
TRANSCRIBE_API const char *transcribe_model_arch_string(struct transcribe_model *model);
/* Whether this build of the library loads models of an architecture, named as
   in a model file's general.architecture ("pocketsphinx", "silero_vad", and
   "fixture" in the test build). False for null, an unknown name, and names
   that differ in letter case. Needs no initialisation; any thread. Lets a
   caller tell which models it can offer before it fetches or opens a file. */
TRANSCRIBE_API bool transcribe_arch_supported(const char *arch);
TRANSCRIBE_API const char *transcribe_model_variant_string(struct transcribe_model *model);
/* enum transcribe_feature */
TRANSCRIBE_API bool transcribe_model_supports(struct transcribe_model *model, uint32_t feature);
/* Fills caps; its arrays stay valid while the model lives. */
TRANSCRIBE_API uint32_t transcribe_model_get_capabilities(struct transcribe_model *model,
                                                          struct transcribe_capabilities *caps);

/* ------------------------------------------------------------------------ */
/* Sessions and batch runs                                                   */

TRANSCRIBE_API uint32_t transcribe_session_init(struct transcribe_model *model,
                                                const struct transcribe_session_params *params,
                                                struct transcribe_session **out_session);
TRANSCRIBE_API void transcribe_session_free(struct transcribe_session *session);

/* Transcribes n 16 kHz mono samples. The result stays in the session until
 * the next run or stream begins. */
TRANSCRIBE_API uint32_t transcribe_run(struct transcribe_session *session, const float *samples, uint32_t n,
                                       const struct transcribe_run_params *params);
TRANSCRIBE_API const char *transcribe_full_text(struct transcribe_session *session);
TRANSCRIBE_API const char *transcribe_raw_text(struct transcribe_session *session);
/* Null when no language was determined. */
TRANSCRIBE_API const char *transcribe_detected_language(struct transcribe_session *session);
TRANSCRIBE_API uint32_t transcribe_returned_timestamp_kind(struct transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_segments(struct transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_words(struct transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_tokens(struct transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(struct transcribe_session *session);
TRANSCRIBE_API uint32_t transcribe_get_segment(struct transcribe_session *session, int32_t index,
                                               struct transcribe_segment *out);
TRANSCRIBE_API uint32_t transcribe_get_word(struct transcribe_session *session, int32_t index,
                                            struct transcribe_word *out);
TRANSCRIBE_API uint32_t transcribe_get_token(struct transcribe_session *session, int32_t index,
                                             struct transcribe_token *out);
TRANSCRIBE_API uint32_t transcribe_get_speaker_segment(struct transcribe_session *session, int32_t index,
                                                       struct transcribe_speaker_segment *out);
TRANSCRIBE_API uint32_t transcribe_get_timings(struct transcribe_session *session, struct transcribe_timings *out);

/* ------------------------------------------------------------------------ */
/* Streams                                                                   */

/* Starts a stream on the session (one at a time). Text that has been
 * committed never changes afterwards; tentative text may. */
TRANSCRIBE_API uint32_t transcribe_stream_begin(struct transcribe_session *session,
                                                const struct transcribe_run_params *run,
                                                const struct transcribe_stream_params *stream);
TRANSCRIBE_API uint32_t transcribe_stream_feed(struct transcribe_session *session, const float *samples, uint32_t n,
                                               struct transcribe_stream_update *update);
/* Commits everything; the session's batch getters then describe the stream's
 * whole result. */
TRANSCRIBE_API uint32_t transcribe_stream_finalize(struct transcribe_session *session,
                                                   struct transcribe_stream_update *update);
/* enum transcribe_stream_state */
TRANSCRIBE_API uint32_t transcribe_stream_get_state(struct transcribe_session *session);
TRANSCRIBE_API uint32_t transcribe_stream_get_text(struct transcribe_session *session,
                                                   struct transcribe_stream_text *out);
/* Drops the stream, whatever its state. */
TRANSCRIBE_API void transcribe_stream_reset(struct transcribe_session *session);

/* The speaker's cepstral mean as the session knows it: the estimate a
 * stream's live decoding normalises the audio by, learnt from the last
 * utterance with speech that the session committed. A caller keeps it to
 * give a later session of the same model (the same voice and microphone)
 * with transcribe_session_set_cmn, so that its first stream does not start
 * from the model's default.
 *
 * transcribe_session_get_cmn writes the estimate's values to out (at most
 * capacity of them) and their number to *n. TRANSCRIBE_ERR_INVALID_STATE
 * while the session has committed no speech since it was opened (an
 * estimate taken from silence or noise alone would mislead);
 * TRANSCRIBE_ERR_OUTPUT_TRUNCATED, with *n the number needed, when capacity
 * is smaller; TRANSCRIBE_ERR_UNSUPPORTED_FEATURE for models that keep no
 * such estimate. */
TRANSCRIBE_API uint32_t transcribe_session_get_cmn(struct transcribe_session *session, float *out, uint32_t capacity,
                                                   uint32_t *n);
/* Sets the estimate the session's next stream starts from, in place of the
 * model's default or what the session has learnt. n must be the model's
 * feature size (the n of transcribe_session_get_cmn), else
 * TRANSCRIBE_ERR_INVALID_ARGUMENT; values must be finite.
 * TRANSCRIBE_ERR_INVALID_STATE while a stream is active. */
TRANSCRIBE_API uint32_t transcribe_session_set_cmn(struct transcribe_session *session, const float *values, uint32_t n);

/* ------------------------------------------------------------------------ */
/* Language identification                                                   */

TRANSCRIBE_API uint32_t transcribe_langid_session_init(struct transcribe_model *model,
                                                       const struct transcribe_langid_session_params *params,
                                                       struct transcribe_langid_session **out_session);
TRANSCRIBE_API void transcribe_langid_session_free(struct transcribe_langid_session *session);
TRANSCRIBE_API uint32_t transcribe_langid_run(struct transcribe_langid_session *session, const float *samples,
                                              uint32_t n, const struct transcribe_langid_params *params);
TRANSCRIBE_API uint32_t transcribe_langid_get_result(struct transcribe_langid_session *session,
                                                     struct transcribe_langid_result *out);
TRANSCRIBE_API uint32_t transcribe_langid_get_candidate(struct transcribe_langid_session *session, int32_t index,
                                                        struct transcribe_langid_candidate *out);

/* ------------------------------------------------------------------------ */
/* Voice activity                                                            */

TRANSCRIBE_API uint32_t transcribe_vad_get_info(struct transcribe_model *model, struct transcribe_vad_info *out);
TRANSCRIBE_API uint32_t transcribe_vad_session_init(struct transcribe_model *model,
                                                    const struct transcribe_vad_session_params *params,
                                                    struct transcribe_vad_session **out_session);
TRANSCRIBE_API void transcribe_vad_session_free(struct transcribe_vad_session *session);
/* Feeds samples; one probability per complete frame. Samples that do not fill
 * a frame wait for the next feed. */
TRANSCRIBE_API uint32_t transcribe_vad_stream_feed(struct transcribe_vad_session *session, const float *samples,
                                                   int32_t n);
TRANSCRIBE_API uint32_t transcribe_vad_get_result(struct transcribe_vad_session *session,
                                                  struct transcribe_vad_result *out);
/* The probabilities of the last feed (n_probs of the result), or null. */
TRANSCRIBE_API const float *transcribe_vad_probs(struct transcribe_vad_session *session);
TRANSCRIBE_API uint32_t transcribe_vad_get_segment(struct transcribe_vad_session *session, int32_t index,
                                                   struct transcribe_vad_segment *out);
TRANSCRIBE_API uint32_t transcribe_vad_stream_reset(struct transcribe_vad_session *session);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
