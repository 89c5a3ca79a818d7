// The C entry points of libtranscribe.so: record preparation and checking,
// statuses, logging, devices, and the model, session and stream objects that
// sit on top of the backends.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/transcribe/backend.h"
#include "base/gguf/gguf_file.h"
#include "platform/transcribe/transcribe.h"

using namespace transcribe_impl;

namespace {

// Identities written by the init functions into each record's header.
enum RecordId : std::uint32_t {
  // Ids count up by one from this value, so kModelLoadParams is 0x54520002 and kVadSegment, the
  // 27th, is 0x5452001B. Inserting an entry in the middle renumbers the records after it, which
  // matters to a record prepared under the old numbering.
  kBackendInitParams = 0x54520001,
  kModelLoadParams,
  kSessionParams,
  kRunParams,
  kWhisperRunExt,
  kSegment,
  kSpeakerSegment,
  kWord,
  kToken,
  kTimings,
  kCapabilities,
  kStreamParams,
  kParakeetStreamExt,
  kParakeetBufferedStreamExt,
  kMoonshineStreamingStreamExt,
  kVoxtralRealtimeStreamExt,
  kStreamUpdate,
  kStreamText,
  kDeviceInfo,
  kLangidSessionParams,
  kLangidParams,
  kLangidResult,
  kLangidCandidate,
  kVadInfo,
  kVadSessionParams,
  kVadResult,
  kVadSegment,
};

// Zeroes the whole record, padding included, before writing the header, so a field without an
// explicit default reads as 0 or null. T has to be a plain C record for memset to be legal on it.
// Null is ignored here, so an init function that sets further defaults must test the pointer again
// itself.
template <class T>
void prepare(T* p, RecordId id) {
  if (!p) return;
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  p->header.struct_size = sizeof(T);
  p->header.record_id = id;
}

// The size must match exactly, not merely be large enough, so a caller built against a different
// layout of the record is refused before any other field is read. Null also fails, which is why
// the entry points answer a missing record with TRANSCRIBE_ERR_STRUCT_SIZE rather than an invalid
// argument.
template <class T>
bool valid(const T* p, RecordId id) {
  return p && p->header.struct_size == sizeof(T) && p->header.record_id == id;
}

// ---------------------------------------------------------------- logging

std::mutex g_log_mutex;
// Read and written under g_log_mutex together with g_log_user, so a message cannot pair a new
// callback with old user data. While it is null, messages are dropped.
transcribe_log_callback g_log_callback = nullptr;
void* g_log_user = nullptr;

// ---------------------------------------------------------------- devices

struct DeviceData {
  // An empty device_id means the device has none; fill_device_info turns it into a null pointer
  // for the caller.
  std::string name, description, kind, device_id;
  std::uint64_t memory_total = 0, memory_free = 0;
  std::uint32_t type = TRANSCRIBE_DEVICE_CPU;
  // Model loading decides by this flag, not by type, whether a device fits the requested backend,
  // so the two have to be set consistently.
  bool gpu = false;
};

}  // namespace

// The opaque handle given to C callers. The instances are the two globals below, so a handle's
// address stays the same for the life of the process even when the backends are initialised again.
struct transcribe_device {
  DeviceData data;
};

namespace {

// Guards g_allowed, the contents of the device list and the filling of the device records. It is
// not recursive, so code that holds it must not call known_device or transcribe_allowed_backends.
std::mutex g_backend_mutex;
std::uint32_t g_allowed = 0;  // TRANSCRIBE_BACKEND_BIT_*; 0 until initialised
transcribe_device g_cpu_device;
transcribe_device g_gpu_device;
// Non-owning pointers to the two globals above, limited to the devices the last successful
// initialisation allowed. Position in this list is the index that transcribe_device_get takes.
std::vector<transcribe_device*> g_devices;

// The value must be exactly "1"; "true" or "01" does not count. The variable is read at each
// backend initialisation, so it has to be set before that call to have an effect.
bool fake_gpu_wanted() {
  const char* v = std::getenv("TRANSCRIBE_FAKE_GPU");
  return v && std::strcmp(v, "1") == 0;
}

// Takes the value of the first usable "model name" line, so "model name\t: Foo 3000" gives "Foo
// 3000". If the file can't be opened, the first getline fails and the result is the plain "CPU"
// fallback, as it is on systems whose cpuinfo has no such line.
std::string cpu_model_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match at the start of the line alone, so this is a prefix test
    // that doesn't search the rest of the line.
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        // A value made up of blanks has no first character to start from; the loop then goes on to
        // the next line instead of returning an empty name.
        if (first != std::string::npos) return value.substr(first);
      }
    }
  }
  return "CPU";
}

// Turns the requested backend bits into the set that can be used and rebuilds the device list from
// it. It may be called again: the device records are refilled in place and the list is replaced,
// so nothing is listed twice.
std::uint32_t init_backends(std::uint32_t allowed) {
  std::lock_guard lock(g_backend_mutex);
  // Unknown bits are dropped rather than refused, so a request with one known and one unknown bit
  // still succeeds with the known one.
  allowed &= TRANSCRIBE_BACKEND_BIT_CPU | TRANSCRIBE_BACKEND_BIT_GPU;
  if (!fake_gpu_wanted()) allowed &= ~TRANSCRIBE_BACKEND_BIT_GPU;
  // Tested before any global is written, so a failing call leaves an earlier initialisation in
  // force. Asking for the GPU alone without TRANSCRIBE_FAKE_GPU=1 ends here, because the line
  // above has cleared the single remaining bit.
  if (allowed == 0) return TRANSCRIBE_ERR_BACKEND;
  g_allowed = allowed;
  g_cpu_device.data.name = "CPU";
  g_cpu_device.data.description = cpu_model_name();
  g_cpu_device.data.kind = "CPU";
  // sysconf returns -1 for a value it can't supply, and the sizes below then become 0. The factors
  // are widened to 64 bits before multiplying: 4194304 pages of 4096 bytes give 17179869184 bytes,
  // or 16 GiB. The free amount is a snapshot from this moment and isn't refreshed later.
  long pages = ::sysconf(_SC_PHYS_PAGES), avail = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  g_cpu_device.data.memory_total = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
  g_cpu_device.data.memory_free = avail > 0 && page > 0 ? std::uint64_t(avail) * std::uint64_t(page) : 0;
  g_cpu_device.data.type = TRANSCRIBE_DEVICE_CPU;
  g_gpu_device.data.name = "Vulkan0";
  g_gpu_device.data.description = "Simulated GPU";
  g_gpu_device.data.kind = "Vulkan";
  g_gpu_device.data.device_id = "simulated-gpu-0";
  // Fixed figures for the simulated device: 8 << 30 is 8 GiB, and the free amount doesn't shrink
  // when models are loaded.
  g_gpu_device.data.memory_total = 8ull << 30;
  g_gpu_device.data.memory_free = 8ull << 30;
  g_gpu_device.data.type = TRANSCRIBE_DEVICE_GPU;
  g_gpu_device.data.gpu = true;
  g_devices.clear();
  // The GPU goes in first, so with both backends allowed index 0 is the GPU and index 1 the CPU;
  // with the CPU alone, index 0 is the CPU.
  if (g_allowed & TRANSCRIBE_BACKEND_BIT_GPU) g_devices.push_back(&g_gpu_device);
  if (g_allowed & TRANSCRIBE_BACKEND_BIT_CPU) g_devices.push_back(&g_cpu_device);
  return TRANSCRIBE_OK;
}

// Compares addresses without dereferencing d, so it can be asked about any pointer value a caller
// passes in. A GPU handle stops being known once the backends are initialised again without the
// GPU.
bool known_device(const transcribe_device* d) {
  std::lock_guard lock(g_backend_mutex);
  for (auto* known : g_devices) {
    if (known == d) return true;
  }
  return false;
}

// The text fields point into the device record and are not copies. A later backend initialisation
// assigns those strings anew, so a caller that wants to keep them across one has to copy them. The
// header of info is left as it was.
void fill_device_info(const transcribe_device* d, transcribe_device_info* info) {
  info->name = d->data.name.c_str();
  info->description = d->data.description.c_str();
  info->kind = d->data.kind.c_str();
  info->device_id = d->data.device_id.empty() ? nullptr : d->data.device_id.c_str();
  info->memory_total = d->data.memory_total;
  info->memory_free = d->data.memory_free;
  info->type = d->data.type;
}

// Keeps null and "" apart: null becomes an absent value, while an empty string becomes a present
// but empty one.
std::optional<std::string> copy_optional(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// Checks the caller's record and copies its strings into out, so the backend doesn't depend on the
// caller's buffers after this returns. On an error out may be partly filled; both callers pass a
// local config and drop it in that case.
std::uint32_t read_run_params(const transcribe_run_params* p, RunConfig& out) {
  if (!valid(p, kRunParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // The Whisper extension is optional, but when given it must have been through its own init
  // function, just like the outer record.
  if (p->whisper && !valid(p->whisper, kWhisperRunExt)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // These upper bounds rely on the named constant being the highest of its kind. A value added
  // after one of them is refused until the bound here is moved too.
  if (p->task > TRANSCRIBE_TASK_INSTRUCT || p->timestamps > TRANSCRIBE_TIMESTAMPS_TOKEN ||
      p->pnc > TRANSCRIBE_TRISTATE_ON || p->itn > TRANSCRIBE_TRISTATE_ON || p->diarize > TRANSCRIBE_TRISTATE_ON) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // A null array is fine as long as the count is 0, which is the state the init function leaves
  // behind.
  if (p->n_vocabulary > 0 && !p->vocabulary) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  out.task = p->task;
  out.timestamps = p->timestamps;
  out.language = copy_optional(p->language);
  out.target_language = copy_optional(p->target_language);
  out.prompt = copy_optional(p->prompt);
  out.vocabulary.clear();
  for (std::uint32_t i = 0; i < p->n_vocabulary; ++i) {
    // A null entry inside the array fails the whole call instead of being skipped, since
    // constructing a string from null is undefined.
    if (!p->vocabulary[i]) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    out.vocabulary.emplace_back(p->vocabulary[i]);
  }
  return TRANSCRIBE_OK;
}

std::uint32_t read_stream_params(const transcribe_stream_params* p, StreamConfig& out) {
  if (!valid(p, kStreamParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (p->commit_policy > TRANSCRIBE_COMMIT_STABLE_PREFIX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // family_ext is untyped, so just the leading header can be read until its id is known. Id and
  // size have to match for the same record: a Parakeet id with the size of the Voxtral record is
  // refused. Null means no extension.
  if (p->family_ext) {
    // The extension's own header says which of the four records it is.
    auto* header = static_cast<const transcribe_header*>(p->family_ext);
    bool ok = (header->record_id == kParakeetStreamExt && header->struct_size == sizeof(transcribe_parakeet_stream_ext)) ||
              (header->record_id == kParakeetBufferedStreamExt &&
               header->struct_size == sizeof(transcribe_parakeet_buffered_stream_ext)) ||
              (header->record_id == kMoonshineStreamingStreamExt &&
               header->struct_size == sizeof(transcribe_moonshine_streaming_stream_ext)) ||
              (header->record_id == kVoxtralRealtimeStreamExt &&
               header->struct_size == sizeof(transcribe_voxtral_realtime_stream_ext));
    if (!ok) return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  out.commit_policy = p->commit_policy;
  out.stable_prefix_agreement_n = p->stable_prefix_agreement_n;
  return TRANSCRIBE_OK;
}

// The loader of a model architecture (the value of general.architecture), or
// null when this build of the library has none for it.
using ArchitectureLoader = std::uint32_t (*)(const gguf::File&, const LoadTarget&, std::unique_ptr<ModelBackend>&);
// The name must match exactly, including case. The two built-in names are tried first, so an entry
// in extra_architectures with one of these names would not be reached.
ArchitectureLoader architecture_loader(std::string_view arch) {
  if (arch == "pocketsphinx") return &load_pocketsphinx;
  if (arch == "silero_vad") return &load_silero_vad;
  for (const auto& extra : extra_architectures())
    if (extra.name == arch) return extra.load;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- objects

struct transcribe_model {
  // Starts at 1 for the handle the caller gets from loading, and each session of the three kinds
  // adds one. Load a model and open two sessions and it stands at 3; freeing the model leaves 2,
  // and the model is deleted when the second session is freed.
  std::atomic<int> refs{1};
  std::unique_ptr<ModelBackend> backend;
  // Not owned; it points at one of the global device records.
  transcribe_device* device = nullptr;
  std::string backend_name;
  // Arrays in the form the C interface hands out. The pointers lead into the strings of the
  // backend's description, so that description must neither change nor move while the model
  // exists.
  std::vector<const char*> language_ptrs;
  std::vector<const char*> target_ptrs;

  void release() {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
    // Reading refs separately afterwards would let two threads both see 0 and delete twice.
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

// State of one transcription session, shared by whole-buffer runs and streams. The text pointers
// handed to C callers lead into result, progress and full_text, so they last until the next call
// that changes those members. No lock protects a session, so calls on the same one must not
// overlap.
struct transcribe_session {
  transcribe_model* model = nullptr;
  std::unique_ptr<SessionBackend> backend;
  Result result;
  // Moves from IDLE to ACTIVE on begin, to ENDED when the backend reports the end during a feed,
  // and to FINALIZED on finalize. Reset and a whole-buffer run return it to IDLE.
  std::uint32_t stream_state = TRANSCRIBE_STREAM_IDLE;
  StreamProgress progress;
  std::int32_t revision = 0;
  std::uint64_t samples_in = 0;
  // Backing storage for the joined text that transcribe_stream_get_text returns; it is rebuilt on
  // each of those calls.
  std::string full_text;

  ~transcribe_session() {
    // The backend has to go before the model reference, because release may delete the model the
    // backend was made from. Members are destroyed after this body has run, so without the
    // explicit reset the order would be the wrong way round.
    backend.reset();
    if (model) model->release();
  }
};

struct transcribe_langid_session {
  transcribe_model* model = nullptr;
  std::unique_ptr<LangidBackend> backend;
  std::vector<LangidCandidate> candidates;
  float speech_ratio = 0;
  // Set after a successful run alone, so it tells a run that found no candidates from no usable
  // run at all.
  bool has_result = false;

  ~transcribe_langid_session() {
    // Same order as in transcribe_session: the backend goes first, then the reference that may be
    // keeping its model alive.
    backend.reset();
    if (model) model->release();
  }
};

struct transcribe_vad_session {
  transcribe_model* model = nullptr;
  std::unique_ptr<VadBackend> backend;
  // Probabilities from the latest feed, not a running history; transcribe_vad_probs hands out a
  // pointer into this vector.
  std::vector<float> probs;
  std::int32_t frame_size = 0;

  ~transcribe_vad_session() {
    // The backend is dropped before the model reference for the same reason as in the other two
    // session types.
    backend.reset();
    if (model) model->release();
  }
};

namespace transcribe_impl {

// The callback runs with g_log_mutex held. Once transcribe_log_set has returned, the previous
// callback is therefore no longer running and its user data can be released. In return, a callback
// must not call transcribe_log_set or cause another log message on the same thread, since the
// mutex is not recursive. The text is valid for the duration of the callback.
void log_message(std::uint32_t level, const std::string& text) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_callback) g_log_callback(level, text.c_str(), g_log_user);
}

// Joins the words from index from onwards with single spaces: "a", "b", "c" from 1 gives "b c". An
// index at or past the end gives an empty string.
std::string join_words(const std::vector<Word>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i].text;
  }
  return out;
}

}  // namespace transcribe_impl

extern "C" {

// ---------------------------------------------------------------- init functions

#define TRANSCRIBE_INIT(record, id) \
  void transcribe_##record##_init(struct transcribe_##record* p) { prepare(p, id); }

// Records whose defaults are all zero get their init function from the macro, so the line for word
// defines transcribe_word_init. A record that needs another default must have a handwritten
// function like those below. The macro is used inside extern "C", which gives the functions
// unmangled names.
TRANSCRIBE_INIT(backend_init_params, kBackendInitParams)
TRANSCRIBE_INIT(segment, kSegment)
TRANSCRIBE_INIT(speaker_segment, kSpeakerSegment)
TRANSCRIBE_INIT(word, kWord)
TRANSCRIBE_INIT(token, kToken)
TRANSCRIBE_INIT(timings, kTimings)
TRANSCRIBE_INIT(capabilities, kCapabilities)
TRANSCRIBE_INIT(parakeet_stream_ext, kParakeetStreamExt)
TRANSCRIBE_INIT(parakeet_buffered_stream_ext, kParakeetBufferedStreamExt)
TRANSCRIBE_INIT(moonshine_streaming_stream_ext, kMoonshineStreamingStreamExt)
TRANSCRIBE_INIT(voxtral_realtime_stream_ext, kVoxtralRealtimeStreamExt)
TRANSCRIBE_INIT(stream_update, kStreamUpdate)
TRANSCRIBE_INIT(stream_text, kStreamText)
TRANSCRIBE_INIT(device_info, kDeviceInfo)
TRANSCRIBE_INIT(langid_session_params, kLangidSessionParams)
TRANSCRIBE_INIT(langid_params, kLangidParams)
TRANSCRIBE_INIT(langid_result, kLangidResult)
TRANSCRIBE_INIT(langid_candidate, kLangidCandidate)
TRANSCRIBE_INIT(vad_info, kVadInfo)
TRANSCRIBE_INIT(vad_session_params, kVadSessionParams)
TRANSCRIBE_INIT(vad_result, kVadResult)
TRANSCRIBE_INIT(vad_segment, kVadSegment)

void transcribe_model_load_params_init(struct transcribe_model_load_params* p) {
  prepare(p, kModelLoadParams);
  // Written out so that the default doesn't depend on the numeric value of the constant. The test
  // is needed because prepare accepts null and simply returns.
  if (p) p->backend = TRANSCRIBE_BACKEND_AUTO;
}

void transcribe_session_params_init(struct transcribe_session_params* p) { prepare(p, kSessionParams); }

void transcribe_run_params_init(struct transcribe_run_params* p) {
  prepare(p, kRunParams);
  if (!p) return;
  // Set after prepare, which would otherwise wipe them. Text pointers and the vocabulary stay null
  // and the counts 0, and read_run_params accepts that as nothing given.
  p->task = TRANSCRIBE_TASK_TRANSCRIBE;
  p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  p->spec_k_drafts = -1;
}

// Fills in the decoding defaults that differ from zero, so a caller can change one setting and
// leave the rest. Calling it on a record already in use discards the caller's changes.
void transcribe_whisper_run_ext_init(struct transcribe_whisper_run_ext* p) {
  prepare(p, kWhisperRunExt);
  if (!p) return;
  p->beam_size = 5;
  p->best_of = 5;
  p->entropy_thold = 2.4f;
  p->suppress_blank = 1;
  p->condition_on_prev_tokens = 1;
  p->max_prev_context_tokens = 224;
  p->temperature = 0.0f;
  p->temperature_inc = 0.2f;
  p->compression_ratio_thold = 2.4f;
  p->logprob_thold = -1.0f;
  p->no_speech_thold = 0.6f;
  p->max_initial_timestamp = 1.0f;
}

void transcribe_stream_params_init(struct transcribe_stream_params* p) { prepare(p, kStreamParams); }

// ---------------------------------------------------------------- process

const char* transcribe_version(void) { return TRANSCRIBE_VERSION; }

// Uses the status number as an index, so the order of the texts has to follow the numbering of the
// status constants, and a new status needs its text at the matching place. There are 22 texts: 0
// gives "success", 21 gives "input too short", and from 22 on the result is null. The strings are
// static and need no freeing.
const char* transcribe_status_string(uint32_t status) {
  static const char* const texts[] = {
      "success",
      "invalid argument",
      "not implemented",
      "model file not found",
      "invalid model file",
      "unknown model architecture",
      "model data missing or damaged",
      "out of memory",
      "compute backend failure",
      "call not valid in the current state",
      "task not supported by this model",
      "language not supported by this model",
      "timestamp kind not supported by this model",
      "aborted",
      "record size or identity mismatch",
      "streaming not supported by this model",
      "feature not supported by this model",
      "input too long",
      "output truncated",
      "output began repeating",
      "model role does not support this call",
      "input too short",
  };
  return status < sizeof texts / sizeof texts[0] ? texts[status] : nullptr;
}

// Passing null turns logging off. The call waits for a message that is being delivered, because
// log_message holds the same mutex while it runs the callback.
void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  std::lock_guard lock(g_log_mutex);
  g_log_callback = callback;
  g_log_user = user_data;
}

uint32_t transcribe_init_backends_default(void) {
  return init_backends(TRANSCRIBE_BACKEND_BIT_CPU | TRANSCRIBE_BACKEND_BIT_GPU);
}

uint32_t transcribe_init_backends_ex(const struct transcribe_backend_init_params* params) {
  if (!valid(params, kBackendInitParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return init_backends(params->allowed);
}

// Gives 0 until an initialisation has succeeded, which model loading takes as a reason to refuse.
uint32_t transcribe_allowed_backends(void) {
  std::lock_guard lock(g_backend_mutex);
  return g_allowed;
}

// ---------------------------------------------------------------- devices

uint32_t transcribe_device_count(void) {
  std::lock_guard lock(g_backend_mutex);
  return static_cast<uint32_t>(g_devices.size());
}

// Returns a borrowed handle that the caller must not free, or null past the end of the list. Since
// a new initialisation can reorder the list, an index taken earlier may then name a different
// device.
struct transcribe_device* transcribe_device_get(uint32_t index) {
  std::lock_guard lock(g_backend_mutex);
  return index < g_devices.size() ? g_devices[index] : nullptr;
}

uint32_t transcribe_device_get_info(struct transcribe_device* device, struct transcribe_device_info* info) {
  // One test covers two failures: a null device is reported as an invalid argument even when info
  // is bad as well, and otherwise the info record is at fault.
  if (!device || !valid(info, kDeviceInfo)) return device ? TRANSCRIBE_ERR_STRUCT_SIZE : TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The handle is looked up by address before any of its fields are read.
  if (!known_device(device)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  fill_device_info(device, info);
  return TRANSCRIBE_OK;
}

// ---------------------------------------------------------------- models

uint32_t transcribe_model_load_file(const char* path, const struct transcribe_model_load_params* params,
                                    struct transcribe_model** out_model) {
  // Loading runs in three stages: settle the device, open the file and let the loader for its
  // architecture build a backend, then wrap that in a model. Once the pointers have passed this
  // test *out_model is set to null, so a later failure leaves null there and not an old handle.
  if (!path || !out_model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_model = nullptr;
  if (!valid(params, kModelLoadParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // No flag is defined at this point, so a nonzero value is refused rather than ignored.
  if (params->flags != 0 || params->backend > TRANSCRIBE_BACKEND_ROCM) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  // Resolve where the model runs.
  std::uint32_t allowed = transcribe_allowed_backends();
  // Backends must be initialised before the first load; loading doesn't do it implicitly.
  if (allowed == 0) return TRANSCRIBE_ERR_BACKEND;  // no backend has been initialised
  transcribe_device* device = params->device;
  if (device && !known_device(device)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  bool gpu_up = (allowed & TRANSCRIBE_BACKEND_BIT_GPU) != 0;
  // Reconciles the requested backend with an optional explicit device. AUTO keeps the caller's
  // device, or else prefers the GPU when it is allowed. CPU and VULKAN refuse a device of the
  // other kind, so VULKAN together with the CPU device fails rather than quietly falling back.
  switch (params->backend) {
    case TRANSCRIBE_BACKEND_AUTO:
      if (!device) device = gpu_up ? &g_gpu_device : &g_cpu_device;
      break;
    case TRANSCRIBE_BACKEND_CPU:
      if (device && device->data.gpu) return TRANSCRIBE_ERR_BACKEND;
      device = &g_cpu_device;
      break;
    case TRANSCRIBE_BACKEND_VULKAN:
      if (!gpu_up || (device && !device->data.gpu)) return TRANSCRIBE_ERR_BACKEND;
      device = &g_gpu_device;
      break;
    default:
      return TRANSCRIBE_ERR_BACKEND;  // Metal, CUDA, ROCm and the accelerator backend are not built
  }
  // Catches a request for the CPU when just the GPU was allowed at initialisation. The CPU case
  // above picks the global record without looking at the allowed bits.
  if (device == &g_cpu_device && !(allowed & TRANSCRIBE_BACKEND_BIT_CPU)) return TRANSCRIBE_ERR_BACKEND;

  auto file = gguf::File::open(path);
  if (!file) {
    // A missing file gets its own status and no log line, while other open errors are logged with
    // their text, because the status alone doesn't say what is wrong with the file.
    if (file.error().not_found) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    log_message(TRANSCRIBE_LOG_ERROR, "cannot read model file: " + file.error().text);
    return TRANSCRIBE_ERR_MODEL_FORMAT;
  }
  auto arch = file->get_string("general.architecture");
  if (!arch) {
    log_message(TRANSCRIBE_LOG_ERROR, "model file has no general.architecture");
    return TRANSCRIBE_ERR_MODEL_FORMAT;
  }
  LoadTarget target{device->data.gpu};
  std::unique_ptr<ModelBackend> backend;
  std::uint32_t status;
  // The backend stays in a local unique_ptr until a model exists to own it, so the error returns
  // below free it. Running out of memory is turned into a status because a C caller can't handle a
  // C++ exception.
  try {
    if (auto load = architecture_loader(*arch)) {
      status = load(*file, target, backend);
    } else {
      log_message(TRANSCRIBE_LOG_ERROR, "unknown model architecture '" + *arch + "'");
      status = TRANSCRIBE_ERR_MODEL_ARCH;
    }
  } catch (const std::bad_alloc&) {
    status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (status != TRANSCRIBE_OK) return status;
  auto* model = new (std::nothrow) transcribe_model;
  if (!model) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  model->backend = std::move(backend);
  model->device = device;
  model->backend_name = device->data.gpu ? "vulkan" : "cpu";
  // Taken after the backend has moved into the model. Moving the unique_ptr doesn't move the
  // backend object itself, so the pointers stay good for as long as the model owns it.
  for (const auto& l : model->backend->description().languages) model->language_ptrs.push_back(l.c_str());
  for (const auto& l : model->backend->description().translate_targets) model->target_ptrs.push_back(l.c_str());
  *out_model = model;
  return TRANSCRIBE_OK;
}

// Gives up the caller's reference. Sessions still open keep the model alive, so the model may be
// freed before them, but this handle must not be used again.
void transcribe_model_free(struct transcribe_model* model) {
  if (model) model->release();
}

struct transcribe_device* transcribe_model_device(struct transcribe_model* model) {
  return model ? model->device : nullptr;
}

const char* transcribe_model_backend(struct transcribe_model* model) {
  return model ? model->backend_name.c_str() : nullptr;
}

// The null test must come first, as building a string_view from a null pointer is undefined. This
// asks about the loader alone and doesn't need the backends to be initialised.
bool transcribe_arch_supported(const char* arch) { return arch && architecture_loader(arch) != nullptr; }

const char* transcribe_model_arch_string(struct transcribe_model* model) {
  return model ? model->backend->description().arch.c_str() : nullptr;
}

const char* transcribe_model_variant_string(struct transcribe_model* model) {
  return model ? model->backend->description().variant.c_str() : nullptr;
}

bool transcribe_model_supports(struct transcribe_model* model, uint32_t feature) {
  if (!model) return false;
  const auto& d = model->backend->description();
  switch (feature) {
    case TRANSCRIBE_FEATURE_INITIAL_PROMPT: return d.initial_prompt;
    case TRANSCRIBE_FEATURE_LONG_FORM: return d.long_form;
    case TRANSCRIBE_FEATURE_VOCABULARY: return d.vocabulary;
    // An unknown feature number counts as unsupported, so asking about a feature this library
    // doesn't know is not an error.
    default: return false;
  }
}

uint32_t transcribe_model_get_capabilities(struct transcribe_model* model, struct transcribe_capabilities* caps) {
  if (!model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(caps, kCapabilities)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // The backend may refuse the query with its own status, in which case no field of caps has been
  // written yet.
  if (auto status = model->backend->capabilities_status(); status != TRANSCRIBE_OK) return status;
  const auto& d = model->backend->description();
  caps->native_sample_rate = d.sample_rate;
  caps->n_languages = static_cast<int32_t>(model->language_ptrs.size());
  // Borrowed from the model and valid while it lives. An empty list is reported as null with a
  // count of 0, so the caller should loop by the count.
  caps->languages = model->language_ptrs.empty() ? nullptr : model->language_ptrs.data();
  caps->max_timestamps = d.max_timestamps;
  caps->supports_language_detect = d.language_detect;
  caps->supports_translate = d.translate;
  caps->supports_streaming = d.streaming;
  caps->supports_spec_decode = 0;
  caps->max_audio_ms = d.max_audio_ms;
  caps->n_translate_targets = static_cast<int32_t>(model->target_ptrs.size());
  caps->translate_targets = model->target_ptrs.empty() ? nullptr : model->target_ptrs.data();
  return TRANSCRIBE_OK;
}

// ---------------------------------------------------------------- sessions

uint32_t transcribe_session_init(struct transcribe_model* model, const struct transcribe_session_params* params,
                                 struct transcribe_session** out_session) {
  if (!model || !out_session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_session = nullptr;
  if (!valid(params, kSessionParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::unique_ptr<SessionBackend> backend;
  std::uint32_t status;
  try {
    // The new backend is held locally until the session has been allocated, so a failure in
    // between frees it.
    status = model->backend->new_session(backend);
  } catch (const std::bad_alloc&) {
    status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (status != TRANSCRIBE_OK) return status;
  auto* session = new (std::nothrow) transcribe_session;
  if (!session) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Counted once nothing further can fail, so the error returns above have no reference to give
  // back. The destructor of the session releases it.
  model->refs.fetch_add(1);
  session->model = model;
  session->backend = std::move(backend);
  *out_session = session;
  return TRANSCRIBE_OK;
}

// Deleting null does nothing, so null is accepted. The session gives back its model reference
// here, which may delete the model as well.
void transcribe_session_free(struct transcribe_session* session) { delete session; }

uint32_t transcribe_run(struct transcribe_session* session, const float* samples, uint32_t n,
                        const struct transcribe_run_params* params) {
  // A null pointer is accepted when n is 0 and becomes an empty span; what to make of empty input
  // is left to the backend.
  if (!session || (!samples && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Runs and streams share one backend object and one result, so a run has to wait until the
  // stream is finalised or reset.
  if (session->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  RunConfig config;
  // Parameters are checked before the old result is cleared, so a refused call leaves the previous
  // text and words readable.
  if (auto status = read_run_params(params, config); status != TRANSCRIBE_OK) return status;
  session->result = Result{};
  // A stream that had ended or been finalised is left behind here; finalising it after this run
  // gives TRANSCRIBE_ERR_INVALID_STATE.
  session->stream_state = TRANSCRIBE_STREAM_IDLE;
  try {
    return session->backend->run(std::span<const float>(samples, n), config, session->result);
  } catch (const std::bad_alloc&) {
    // Drops whatever the backend had written before memory ran out, so a caller doesn't read half
    // a result.
    session->result = Result{};
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
}

// The pointer leads into the session's result and holds until the next run, stream begin or
// finalize replaces it, or the session is freed. It gives an empty string, not null, when a
// session has no text yet.
const char* transcribe_full_text(struct transcribe_session* session) {
  return session ? session->result.text.c_str() : nullptr;
}

const char* transcribe_raw_text(struct transcribe_session* session) {
  return session ? session->result.raw_text.c_str() : nullptr;
}

const char* transcribe_detected_language(struct transcribe_session* session) {
  // Null covers both a missing session and a result for which the backend gave no language.
  return session && session->result.language ? session->result.language->c_str() : nullptr;
}

uint32_t transcribe_returned_timestamp_kind(struct transcribe_session* session) {
  return session ? session->result.timestamp_kind : std::uint32_t{TRANSCRIBE_TIMESTAMPS_NONE};
}

int32_t transcribe_n_segments(struct transcribe_session* session) {
  return session ? static_cast<int32_t>(session->result.segments.size()) : 0;
}

int32_t transcribe_n_words(struct transcribe_session* session) {
  return session ? static_cast<int32_t>(session->result.words.size()) : 0;
}

// Agrees with transcribe_get_token, which refuses any index, so a loop over this count makes no
// calls.
int32_t transcribe_n_tokens(struct transcribe_session*) { return 0; }

int32_t transcribe_n_speaker_segments(struct transcribe_session*) { return 0; }

uint32_t transcribe_get_segment(struct transcribe_session* session, int32_t index, struct transcribe_segment* out) {
  // The negative test has to come before the cast: -1 as a size_t would be a huge number, and the
  // comparison is meant for real positions.
  if (!session || index < 0 || std::size_t(index) >= session->result.segments.size()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!valid(out, kSegment)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const auto& s = session->result.segments[std::size_t(index)];
  out->t0_ms = s.t0_ms;
  out->t1_ms = s.t1_ms;
  out->first_word = s.first_word;
  out->n_words = s.n_words;
  out->first_token = 0;
  out->n_tokens = 0;
  out->text = s.text.c_str();
  // Speaker -1 and the zero token counts mark information that results here don't carry. The text
  // above is borrowed from the session's result, not copied.
  out->speaker_id = -1;
  return TRANSCRIBE_OK;
}

uint32_t transcribe_get_word(struct transcribe_session* session, int32_t index, struct transcribe_word* out) {
  if (!session || index < 0 || std::size_t(index) >= session->result.words.size()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!valid(out, kWord)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const auto& w = session->result.words[std::size_t(index)];
  out->t0_ms = w.t0_ms;
  out->t1_ms = w.t1_ms;
  out->seg_index = w.seg_index;
  out->first_token = 0;
  out->n_tokens = 0;
  out->text = w.text.c_str();
  return TRANSCRIBE_OK;
}

uint32_t transcribe_get_token(struct transcribe_session*, int32_t, struct transcribe_token*) {
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;  // no backend reports tokens
}

uint32_t transcribe_get_speaker_segment(struct transcribe_session*, int32_t, struct transcribe_speaker_segment*) {
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;  // no backend diarises
}

uint32_t transcribe_get_timings(struct transcribe_session* session, struct transcribe_timings* out) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(out, kTimings)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  out->load_ms = session->result.timings.load_ms;
  out->mel_ms = session->result.timings.mel_ms;
  out->encode_ms = session->result.timings.encode_ms;
  out->decode_ms = session->result.timings.decode_ms;
  return TRANSCRIBE_OK;
}

// ---------------------------------------------------------------- streams

namespace {

// Compares the progress before and after a backend call and writes the outcome for the caller. The
// caller must have copied before ahead of the backend call, since the backend updates progress in
// place.
void fill_update(transcribe_session* s, const StreamProgress& before, transcribe_stream_update* update,
                 bool is_final) {
  bool committed_changed = s->progress.committed != before.committed;
  bool tentative_changed = s->progress.tentative != before.tentative;
  // Goes up by one at most per call, even if both texts changed, so an unchanged revision means
  // there is nothing to redraw.
  if (committed_changed || tentative_changed) ++s->revision;
  // Assumes 16000 samples per second and rounds down: 8000 samples are 500 ms, and 100 samples are
  // 6 ms.
  std::int64_t input_ms = static_cast<std::int64_t>(s->samples_in * 1000 / 16000);
  update->result_changed = committed_changed || tentative_changed;
  update->is_final = is_final;
  update->revision = s->revision;
  update->input_received_ms = input_ms;
  update->audio_committed_ms = s->progress.audio_committed_ms;
  // Audio received but not yet committed: with 1500 ms received and 1200 ms committed, 300 ms
  // remain. The committed time comes from the backend and may run past what was received, hence
  // the floor at 0.
  update->buffered_ms = std::max<std::int64_t>(0, input_ms - s->progress.audio_committed_ms);
  update->committed_changed = committed_changed;
  update->tentative_changed = tentative_changed;
}

}  // namespace

uint32_t transcribe_stream_begin(struct transcribe_session* session, const struct transcribe_run_params* run,
                                 const struct transcribe_stream_params* stream) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (session->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  RunConfig run_config;
  StreamConfig stream_config;
  if (auto status = read_run_params(run, run_config); status != TRANSCRIBE_OK) return status;
  if (auto status = read_stream_params(stream, stream_config); status != TRANSCRIBE_OK) return status;
  // Comes after the parameter checks and before anything is reset, so a refused begin leaves the
  // result of the previous run in place.
  if (!session->model->backend->description().streaming) return TRANSCRIBE_ERR_UNSUPPORTED_STREAMING;
  // Clears what an earlier stream left in the backend. A stream that has ended or been finalised
  // can therefore be followed by a new begin without an explicit reset.
  session->backend->stream_reset();
  session->result = Result{};
  session->progress = StreamProgress{};
  session->revision = 0;
  session->samples_in = 0;
  std::uint32_t status;
  try {
    status = session->backend->stream_begin(run_config, stream_config);
  } catch (const std::bad_alloc&) {
    status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // A failed begin ends in IDLE, so feeding is refused until a later begin succeeds.
  session->stream_state = status == TRANSCRIBE_OK ? TRANSCRIBE_STREAM_ACTIVE : TRANSCRIBE_STREAM_IDLE;
  return status;
}

uint32_t transcribe_stream_feed(struct transcribe_session* session, const float* samples, uint32_t n,
                                struct transcribe_stream_update* update) {
  if (!session || (!samples && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(update, kStreamUpdate)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (session->stream_state != TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  // A copy, not a reference, because the backend writes into session->progress and fill_update
  // needs the old texts to compare with.
  StreamProgress before = session->progress;
  session->samples_in += n;
  std::uint32_t status;
  try {
    status = session->backend->stream_feed(std::span<const float>(samples, n), session->progress);
  } catch (const std::bad_alloc&) {
    status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (status != TRANSCRIBE_OK) return status;
  fill_update(session, before, update, false);
  // Once the backend reports the end, more audio is refused, but finalize is still accepted and is
  // what fetches the result.
  if (session->progress.ended) session->stream_state = TRANSCRIBE_STREAM_ENDED;
  return TRANSCRIBE_OK;
}

uint32_t transcribe_stream_finalize(struct transcribe_session* session, struct transcribe_stream_update* update) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(update, kStreamUpdate)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (session->stream_state != TRANSCRIBE_STREAM_ACTIVE && session->stream_state != TRANSCRIBE_STREAM_ENDED) {
    return TRANSCRIBE_ERR_INVALID_STATE;
  }
  StreamProgress before = session->progress;
  std::uint32_t status;
  try {
    status = session->backend->stream_finalize(session->progress, session->result);
  } catch (const std::bad_alloc&) {
    status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Set before the status is looked at, so even a failed finalize closes the stream; a second
  // finalize is refused and the session can begin anew.
  session->stream_state = TRANSCRIBE_STREAM_FINALIZED;
  if (status != TRANSCRIBE_OK) return status;
  // No text is provisional after the end. Clearing it before fill_update makes the update report
  // tentative_changed if some was still pending.
  session->progress.tentative.clear();
  fill_update(session, before, update, true);
  return TRANSCRIBE_OK;
}

uint32_t transcribe_stream_get_state(struct transcribe_session* session) {
  return session ? session->stream_state : std::uint32_t{TRANSCRIBE_STREAM_IDLE};
}

// Puts a space between the two parts just when both have text: "hello" and "wor" give "hello wor"
// with full_len 9. Lengths count bytes without the terminating zero. The pointers last until the
// stream moves on or is reset, and full also until the next call here.
uint32_t transcribe_stream_get_text(struct transcribe_session* session, struct transcribe_stream_text* out) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(out, kStreamText)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const auto& p = session->progress;
  session->full_text = p.committed;
  if (!p.committed.empty() && !p.tentative.empty()) session->full_text += ' ';
  session->full_text += p.tentative;
  out->full = session->full_text.c_str();
  out->full_len = session->full_text.size();
  out->committed = p.committed.c_str();
  out->committed_len = p.committed.size();
  out->tentative = p.tentative.c_str();
  out->tentative_len = p.tentative.size();
  return TRANSCRIBE_OK;
}

// Abandons a stream from any state without producing a final result. session->result is not
// touched, and the revision starts over at the next begin.
void transcribe_stream_reset(struct transcribe_session* session) {
  if (!session) return;
  session->backend->stream_reset();
  session->stream_state = TRANSCRIBE_STREAM_IDLE;
  session->progress = StreamProgress{};
  session->samples_in = 0;
}

// Can be called twice to size the buffer: with capacity 0 and a null out it stores the needed
// length in *n and returns TRANSCRIBE_ERR_OUTPUT_TRUNCATED, unless the estimate is empty. When the
// buffer is too small nothing is copied, not even a part that would fit.
uint32_t transcribe_session_get_cmn(struct transcribe_session* session, float* out, uint32_t capacity, uint32_t* n) {
  if (!session || !n || (capacity > 0 && !out)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *n = 0;
  std::vector<float> mean;
  std::uint32_t status;
  try {
    status = session->backend->cmn_estimate(mean);
  } catch (const std::bad_alloc&) {
    status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (status != TRANSCRIBE_OK) return status;
  *n = static_cast<uint32_t>(mean.size());
  if (mean.size() > capacity) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  std::copy(mean.begin(), mean.end(), out);
  return TRANSCRIBE_OK;
}

uint32_t transcribe_session_set_cmn(struct transcribe_session* session, const float* values, uint32_t n) {
  if (!session || (n > 0 && !values)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The estimate can't be replaced in the middle of a stream; set it before begin or after
  // finalize.
  if (session->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  const std::span<const float> mean(values, n);
  // One NaN or infinity rejects the whole array before the backend sees it. An empty array passes
  // this test, and the backend decides what that means.
  if (!std::all_of(mean.begin(), mean.end(), [](float x) { return std::isfinite(x); })) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return session->backend->set_cmn_estimate(mean);
}

// ---------------------------------------------------------------- language identification

uint32_t transcribe_langid_session_init(struct transcribe_model* model,
                                        const struct transcribe_langid_session_params* params,
                                        struct transcribe_langid_session** out_session) {
  if (!model || !out_session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_session = nullptr;
  if (!valid(params, kLangidSessionParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::unique_ptr<LangidBackend> backend;
  if (auto status = model->backend->new_langid(backend); status != TRANSCRIBE_OK) return status;
  auto* session = new (std::nothrow) transcribe_langid_session;
  if (!session) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // As with transcription sessions, the reference is taken after the last step that can fail.
  model->refs.fetch_add(1);
  session->model = model;
  session->backend = std::move(backend);
  *out_session = session;
  return TRANSCRIBE_OK;
}

void transcribe_langid_session_free(struct transcribe_langid_session* session) { delete session; }

uint32_t transcribe_langid_run(struct transcribe_langid_session* session, const float* samples, uint32_t n,
                               const struct transcribe_langid_params* params) {
  if (!session || (!samples && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(params, kLangidParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // Left unset when the caller gives no list, and then passed on as null. A list with a count of 0
  // is passed as an empty one, so the backend can tell the two apart.
  std::optional<std::vector<std::string>> allowed;
  if (params->allowed) {
    allowed.emplace();
    for (std::uint32_t i = 0; i < params->n_allowed; ++i) {
      if (!params->allowed[i]) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      allowed->emplace_back(params->allowed[i]);
    }
  }
  // Cleared before the run so that a failing backend can't leave the previous answer looking
  // current. Parameter errors return earlier and keep the old result.
  session->has_result = false;
  session->candidates.clear();
  auto status = session->backend->run(std::span<const float>(samples, n), allowed ? &*allowed : nullptr,
                                      session->candidates, session->speech_ratio);
  session->has_result = status == TRANSCRIBE_OK;
  return status;
}

uint32_t transcribe_langid_get_result(struct transcribe_langid_session* session,
                                      struct transcribe_langid_result* out) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(out, kLangidResult)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (!session->has_result) return TRANSCRIBE_ERR_INVALID_STATE;
  out->n_candidates = static_cast<int32_t>(session->candidates.size());
  out->speech_ratio = session->speech_ratio;
  return TRANSCRIBE_OK;
}

uint32_t transcribe_langid_get_candidate(struct transcribe_langid_session* session, int32_t index,
                                         struct transcribe_langid_candidate* out) {
  if (!session || index < 0 || std::size_t(index) >= session->candidates.size()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!valid(out, kLangidCandidate)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const auto& c = session->candidates[std::size_t(index)];
  // The code is just the position in this result, so it isn't a stable number for a language; use
  // the label to identify one. Candidates keep the order the backend gave them, and that position
  // also serves as the rank.
  out->code = index;
  out->label = c.label.c_str();
  out->name = c.label.c_str();
  out->p = c.p;
  out->rank = index;
  return TRANSCRIBE_OK;
}

// ---------------------------------------------------------------- voice activity

uint32_t transcribe_vad_get_info(struct transcribe_model* model, struct transcribe_vad_info* out) {
  if (!model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(out, kVadInfo)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::int32_t frame = 0;
  // Doubles as the check that the model can do voice activity detection: a backend that can't is
  // expected to answer with an error status, which is passed on.
  if (auto status = model->backend->vad_frame_size(frame); status != TRANSCRIBE_OK) return status;
  out->sample_rate = model->backend->description().sample_rate;
  out->frame_size = frame;
  return TRANSCRIBE_OK;
}

uint32_t transcribe_vad_session_init(struct transcribe_model* model, const struct transcribe_vad_session_params* params,
                                     struct transcribe_vad_session** out_session) {
  if (!model || !out_session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_session = nullptr;
  if (!valid(params, kVadSessionParams)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::int32_t frame = 0;
  // Asked before the session backend is created, so a model that refuses the query costs nothing
  // further.
  if (auto status = model->backend->vad_frame_size(frame); status != TRANSCRIBE_OK) return status;
  std::unique_ptr<VadBackend> backend;
  if (auto status = model->backend->new_vad(backend); status != TRANSCRIBE_OK) return status;
  auto* session = new (std::nothrow) transcribe_vad_session;
  if (!session) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  model->refs.fetch_add(1);
  session->model = model;
  session->backend = std::move(backend);
  session->frame_size = frame;
  *out_session = session;
  return TRANSCRIBE_OK;
}

void transcribe_vad_session_free(struct transcribe_vad_session* session) { delete session; }

uint32_t transcribe_vad_stream_feed(struct transcribe_vad_session* session, const float* samples, int32_t n) {
  // The count is signed here, unlike in transcribe_run, so negative values have to be refused
  // before the cast to size_t below.
  if (!session || n < 0 || (!samples && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Results are replaced, not appended, so the caller must read the probabilities between feeds.
  // Pointers from transcribe_vad_probs are no longer valid after this.
  session->probs.clear();
  try {
    return session->backend->feed(std::span<const float>(samples, std::size_t(n)), session->probs);
  } catch (const std::bad_alloc&) {
    session->probs.clear();
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
}

uint32_t transcribe_vad_get_result(struct transcribe_vad_session* session, struct transcribe_vad_result* out) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!valid(out, kVadResult)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  out->n_probs = static_cast<int32_t>(session->probs.size());
  // A fixed value reported for the caller's use; no comparison with the probabilities happens
  // here.
  out->threshold = 0.5f;
  out->n_segments = 0;
  return TRANSCRIBE_OK;
}

// Null also when the last feed gave no probabilities, so go by n_probs from
// transcribe_vad_get_result rather than taking null as an error.
const float* transcribe_vad_probs(struct transcribe_vad_session* session) {
  return session && !session->probs.empty() ? session->probs.data() : nullptr;
}

uint32_t transcribe_vad_get_segment(struct transcribe_vad_session*, int32_t, struct transcribe_vad_segment*) {
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;  // streaming feeds report probabilities only
}

// Starts a new audio stream on the same session. The probabilities are cleared along with the
// backend state, so the last values of the old audio aren't taken for the new one.
uint32_t transcribe_vad_stream_reset(struct transcribe_vad_session* session) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  session->backend->reset();
  session->probs.clear();
  return TRANSCRIBE_OK;
}

}  // extern "C"
