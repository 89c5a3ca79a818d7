/*
 * Runs the worker side of the supervisor's protocol: request frames come in on standard input, the
 * speech engine does the work, and response frames go out on the descriptor claimed from standard
 * output. A detached thread reads and admits requests and passes them through a channel to the
 * loop in Worker::serve, which handles them one at a time and answers each before taking the next.
 * The loop has an idle and a streaming mode, and the mode decides which requests are accepted. Log
 * records leave on standard error in the form that the supervisor splits again. The end of input
 * ends the process from the reader thread, even while a request is running.
 */
#include "engine_supervisor/worker/worker.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/file/file.h"
#include "base/sync/channel.h"
#include "base/sync/thread.h"
#include "engine_binding/engine_api.h"
#include "engine_binding/engine_error.h"
#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"
#include "engine_supervisor/protocol/frames.h"
#include "platform/process/process.h"

namespace vumo::engine_supervisor::worker {
namespace {

using namespace vumo::engine_supervisor::protocol;
using engine::EngineError;

// ---------------------------------------------------------------- logging

int g_max_level = 3;
// The reader thread and the request loop both log; the lock keeps the records of one message
// together.
std::mutex g_stderr_mutex;

// The position is the level number. Level 0 means off and has no name.
constexpr std::string_view kLevelNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

void log_line(int level, std::string_view target, std::string_view message) {
  // Besides filtering, this keeps the level within the name table, because levels from the
  // engine's callback arrive here unchecked.
  if (level < 1 || level > g_max_level) return;
  std::string lines = worker_log_lines(kLevelNames[level], target, message);
  std::lock_guard lock(g_stderr_mutex);
  (void)file::write_all(2, lines);  // nowhere to report a failure
}

template <class... A>
void log_error(fmt::format_string<A...> f, A&&... a) {
  log_line(1, kLogTarget, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(fmt::format_string<A...> f, A&&... a) {
  log_line(2, kLogTarget, fmt::format(f, std::forward<A>(a)...));
}

// The engine's messages, under their own target.
extern "C" void worker_engine_log(std::uint32_t level, const char* text, void*) {
  auto record = engine::engine_log_record(level, text);
  if (!record) return;
  log_line(static_cast<int>(record->level), engine::kEngineLogTarget, record->text);
}

// Must be set before the reader thread starts, since exit_worker_process calls it without a check.
ExitProcess g_exit_process = nullptr;

void exit_worker_process(int code) {
  std::fflush(stderr);
  g_exit_process(code);
}

// ---------------------------------------------------------------- reader thread

// The supervisor asks one question at a time, so hardly anything ever waits
// while a request runs. A peer that keeps sending anyway would make the
// worker hold every frame in memory; past this budget it is a protocol
// error. The first frame to wait is always taken, whatever its size.
constexpr std::size_t kMaxWaitingRequests = 4;
// 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB.
constexpr std::size_t kMaxWaitingBytes = 64u << 20;

// Carries the size counted on admission, so that the loop releases exactly the same amount.
struct QueuedRequest {
  RequestFrame frame;
  std::size_t bytes = 0;
};

// What the reader has queued and the loop has not yet taken.
struct WaitingRequests {
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> bytes{0};

  // Check and addition are separate steps. That holds because a single thread admits: in between,
  // the loop can only lower the counters, so the budget is not exceeded.
  bool admit(std::size_t frame_bytes) {
    const std::size_t waiting = count.load();
    // With four requests waiting a fifth is refused; with 40 MiB waiting, another 30 MiB are
    // refused as well. With nothing waiting, a frame of 100 MiB gets in.
    if (waiting > 0 && (waiting + 1 > kMaxWaitingRequests || bytes.load() + frame_bytes > kMaxWaitingBytes))
      return false;
    count.fetch_add(1);
    bytes.fetch_add(frame_bytes);
    return true;
  }
  void release(std::size_t frame_bytes) {
    count.fetch_sub(1);
    bytes.fetch_sub(frame_bytes);
  }
};

void read_worker_requests(Sender<QueuedRequest> requests, WaitingRequests& waiting) {
  FrameReader reader(0);
  for (;;) {
    std::size_t bytes = 0;
    auto frame = read_request_frame(reader, &bytes);
    if (!frame) {
      log_error("Protocol read failed: {}", frame.error());
      return exit_worker_process(1);
    }
    // The supervisor has closed the input between two frames, which is the normal way to stop.
    // Ending the process here does not wait for the loop, which may be deep in a long engine call.
    if (!*frame) return exit_worker_process(0);
    // Counted before it is sent; otherwise the loop could release a request that has not been
    // added yet and wrap the unsigned counters.
    if (!waiting.admit(bytes)) {
      log_error("Protocol read failed: too many requests waiting ({} requests, {} bytes)", waiting.count.load() + 1,
                waiting.bytes.load() + bytes);
      return exit_worker_process(1);
    }
    if (!requests.send(QueuedRequest{std::move(**frame), bytes})) return exit_worker_process(1);
  }
}

// ---------------------------------------------------------------- the loop

bool is_gpu(engine::DeviceType t) { return t == engine::DeviceType::Gpu || t == engine::DeviceType::Igpu; }

bool equals_cpu(std::string_view s) {
  if (s.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // The cast matters because tolower is undefined for negative values, which bytes from 0x80 up
    // can be as plain char.
    if (std::tolower(static_cast<unsigned char>(s[i])) != "cpu"[i]) return false;
  }
  return true;
}

// Members are destroyed in reverse order, so the session goes before the model it was opened on.
struct LoadedModel {
  engine::EngineModel model;
  engine::EngineSession session;
  LoadedInfo info;
};

// Holds at most one model and at most one stream on it. While streaming_ is set, loaded_ has a
// value: a stream needs a model to begin, and no load is accepted until the stream has ended.
class Worker {
 public:
  Worker(int frame_fd, std::optional<std::string> backend_init_error)
      : frame_fd_(frame_fd), backend_init_error_(std::move(backend_init_error)) {}

  int serve(Receiver<QueuedRequest>& requests, WaitingRequests& waiting) {
    while (auto queued = requests.recv()) {
      // Released when taken, so the running request does not count as waiting.
      waiting.release(queued->bytes);
      auto& [request, samples] = queued->frame;
      if (streaming_) {
        if (auto code = serve_streaming(request, samples)) return *code;
        continue;
      }
      Response response = serve_idle(request, samples);
      bool began = std::holds_alternative<StreamBeginRequest>(request) && std::holds_alternative<OkResponse>(response);
      if (auto written = write_response_frame(frame_fd_, response); !written) {
        if (began) {
          // The session has already begun the stream although streaming_ is still false, so it has
          // to be reset before the model is released.
          end_stream();
        } else {
          log_error("Protocol write failed: {}", written.error());
        }
        loaded_.reset();
        return 1;
      }
      // Set after the answer has gone out; from now on serve_streaming handles the requests.
      if (began) streaming_ = true;
    }
    // Reached when the reader's sender is gone and the queue is empty.
    if (streaming_) end_stream();
    loaded_.reset();
    return 0;
  }

 private:
  Response serve_idle(const Request& request, std::span<const float> samples) {
    // The cases follow the order of the alternatives in the Request variant and must change along
    // with it. Feed, finalize and reset come to the default, since no stream is active in this
    // mode.
    switch (request.index()) {
      case 0: return hello(std::get<HelloRequest>(request));
      case 1: return load(std::get<LoadRequest>(request));
      case 2: {
        if (!loaded_) return ErrorResponse{"no model loaded"};
        auto t = loaded_->session.run(samples, std::get<RunRequest>(request).options);
        if (!t) return engine_error_response(t.error());
        return TranscriptResponse{std::move(*t)};
      }
      case 3: {
        if (!loaded_) return ErrorResponse{"no model loaded"};
        const auto& begin = std::get<StreamBeginRequest>(request);
        if (begin.initial_cmn) {
          // A mean kept for another model does not fit this one; the stream
          // then starts from the session's own.
          if (auto set = loaded_->session.set_cmn_estimate(*begin.initial_cmn); !set) {
            log_warn("Kept cepstral mean not used: {}", set.error().to_string());
          }
        }
        auto ok = loaded_->session.stream_begin(begin.run, begin.stream);
        if (!ok) return engine_error_response(ok.error());
        return OkResponse{};
      }
      default: return ErrorResponse{"no active stream"};
    }
  }

  // Returns an exit code when the worker must stop.
  std::optional<int> serve_streaming(const Request& request, std::span<const float> samples) {
    Response response;
    bool ends = false;
    auto& session = loaded_->session;
    if (std::holds_alternative<FeedRequest>(request)) {
      auto update = session.stream_feed(samples);
      // A failed feed leaves the stream open; it still takes a finalize or a reset to end it.
      if (!update) {
        response = engine_error_response(update.error());
      } else {
        FedResponse fed{*update, std::nullopt};
        // The text is sent when this feed changed it; without it, the receiver has to go on with
        // the text it had.
        if (update->committed_changed || update->tentative_changed) fed.text = session.stream_text();
        response = fed;
      }
    } else if (auto* fin = std::get_if<FinalizeRequest>(&request)) {
      auto update = session.stream_finalize();
      if (!update) {
        response = engine_error_response(update.error());
      } else {
        // Text and cepstral mean are read now, because end_stream resets the session further down.
        FinalizedResponse done{*update, session.stream_text(), std::nullopt, session.cmn_estimate()};
        if (fin->want_language) done.language = session.transcript().language;
        response = std::move(done);
      }
      // Applies to a failed finalize too, so an error here cannot leave the worker stuck in
      // streaming mode.
      ends = true;
    } else if (std::holds_alternative<StreamResetRequest>(request)) {
      session.reset_stream();
      response = OkResponse{};
      ends = true;
    } else {
      // Greetings, loads, runs and a second begin are refused without touching the stream. This
      // also keeps a load from destroying the session in use.
      response = ErrorResponse{"a stream is active; finalize or reset it first"};
    }
    if (auto written = write_response_frame(frame_fd_, response); !written) {
      end_stream();
      log_error("Protocol write failed during stream: {}", written.error());
      loaded_.reset();
      return 1;
    }
    // The stream is ended after the answer is written, and the next request is then handled in
    // idle mode.
    if (ends) end_stream();
    return std::nullopt;
  }

  void end_stream() {
    if (loaded_) loaded_->session.reset_stream();
    streaming_ = false;
  }

  Response hello(const HelloRequest& request) {
    // A failed backend start is told to the supervisor as an answer, so it receives the reason
    // instead of just an exit code.
    if (backend_init_error_) return ErrorResponse{*backend_init_error_};
    // Leaves the list absent, which differs from an empty list: the supervisor's cache is not
    // touched.
    if (!request.list_devices) return HelloResponse{};
    std::vector<engine::DeviceInfo> devices;
    for (auto& d : engine::enumerate_engine_devices()) devices.push_back(engine::device_key(std::move(d)));
    return HelloResponse{std::move(devices)};
  }

  Response load(const LoadRequest& request) {
    // The old model is released first, so that two models do not occupy memory together. The price
    // is that a failed load leaves the worker with no model.
    loaded_.reset();
    const engine::EngineApi* api = engine::engine_api();
    // Stays null when the engine is to choose the device itself.
    transcribe_device* device = nullptr;
    if (request.device.kind == DeviceSelection::Kind::Key) {
      for (auto& d : engine::enumerate_engine_devices()) {
        // Keys are matched among GPUs only. A stored key that no longer matches falls back to
        // automatic choice with a warning, whereas an unknown index below is refused.
        if (is_gpu(d.device_type) && engine::device_key(d).key == request.device.key) {
          device = api->transcribe_device_get(static_cast<std::uint32_t>(*d.index));
          break;
        }
      }
      if (!device) {
        log_warn("Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                 request.device.key);
      }
    } else if (request.device.kind == DeviceSelection::Kind::Index) {
      std::optional<engine::DeviceInfo> chosen;
      for (auto& d : engine::enumerate_engine_devices()) {
        if (d.index == request.device.index) {
          chosen = std::move(d);
          break;
        }
      }
      if (!chosen) return ErrorResponse{fmt::format("No compute device with index {} (see --list-devices)", request.device.index)};
      if (chosen->device_type == engine::DeviceType::Accel || chosen->device_type == engine::DeviceType::Unknown) {
        return ErrorResponse{fmt::format("Device index {} ({}) cannot host a model", request.device.index, chosen->kind)};
      }
      device = api->transcribe_device_get(static_cast<std::uint32_t>(*chosen->index));
    }
    auto model = engine::EngineModel::load(request.path, {device, request.backend, 0});
    if (!model) return ErrorResponse{"Failed to load model: " + model.error().to_string()};
    auto session = engine::EngineSession::open(*model);
    if (!session) return ErrorResponse{"Failed to create session: " + session.error().to_string()};

    std::optional<engine::DeviceInfo> info;
    // Asks which device the model really got, since with automatic selection the request does not
    // tell.
    if (transcribe_device* bound = api->transcribe_model_device(model->handle())) {
      transcribe_device_info record;
      engine::zero_record(record);
      api->transcribe_device_info_init(&record);
      if (api->transcribe_device_get_info(bound, &record) == 0) info = engine::DeviceInfo::from_record(record);
    }
    LoadedInfo loaded;
    loaded.backend = engine::lossy_utf8(api->transcribe_model_backend(model->handle()));
    loaded.arch = engine::lossy_utf8(api->transcribe_model_arch_string(model->handle()));
    loaded.variant = engine::lossy_utf8(api->transcribe_model_variant_string(model->handle()));
    if (info) {
      loaded.device = info->description.empty() ? info->name : info->description;
      loaded.on_gpu = is_gpu(info->device_type);
    } else {
      loaded.device = "unknown";
      // Without a device record the backend's name has to decide: "CPU" in any letter case or an
      // empty name counts as not on the GPU, any other name as on it.
      loaded.on_gpu = !loaded.backend.empty() && !equals_cpu(loaded.backend);
    }
    auto caps = model->capabilities();
    // Returning here destroys the new model and session, as they are still local; loaded_ is
    // filled once everything has succeeded.
    if (!caps) return ErrorResponse{"Failed to read model capabilities: " + caps.error().to_string()};
    loaded.capabilities = std::move(*caps);
    loaded.supports_initial_prompt = api->transcribe_model_supports(model->handle(), 0);
    loaded.supports_long_form = api->transcribe_model_supports(model->handle(), 2);
    loaded.supports_vocabulary = api->transcribe_model_supports(model->handle(), 7);
    // The description is copied into the kept model here, which must happen before the next line
    // moves it into the answer.
    loaded_.emplace(LoadedModel{std::move(*model), std::move(*session), loaded});
    return LoadedResponse{std::move(loaded)};
  }

  int frame_fd_;
  std::optional<std::string> backend_init_error_;
  std::optional<LoadedModel> loaded_;
  bool streaming_ = false;
};

}  // namespace

// Letter case is ignored, so "debug" gives 4 and "off" gives 0. A null pointer, an unknown word or
// a byte outside ASCII gives 3, which is INFO.
int worker_log_level(const char* value) {
  if (!value) return 3;
  std::string upper;
  for (const char* p = value; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) return 3;
    upper += static_cast<char>(std::toupper(c));
  }
  if (upper == "OFF") return 0;
  for (int level = 1; level <= 5; ++level) {
    if (upper == kLevelNames[level]) return level;
  }
  return 3;
}

// Every line gets its own prefix because the supervisor reads line by line. For "a\r\nb\n" the
// result is two records, "a" and "b"; the final line feed adds no third. Empty lines inside a
// message are kept as records with empty text.
std::string worker_log_lines(std::string_view level_name, std::string_view target, std::string_view message) {
  std::string out;
  if (message.empty()) return out;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    bool last = end == std::string_view::npos;
    if (last) end = message.size();
    std::string_view line = message.substr(start, end - start);
    // A carriage return is dropped as part of a line ending, so one at the very end without a line
    // feed stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (last && line.empty() && start > 0) break;  // a trailing line feed ends the last line
    out += '\x01';
    out += level_name;
    out += '\t';
    out += target;
    out += '\t';
    out += line;
    out += '\n';
    if (last) break;
    start = end + 1;
  }
  return out;
}

int run_worker_entry(int argc, char** argv, ExitProcess exit_process) {
  g_exit_process = exit_process;
  // 1. Claim standard output for frames; from here on, whatever native code
  // prints to descriptor 1 lands on standard error.
  auto frame_fd = process::claim_stdout();
  if (!frame_fd) {
    // Written directly, because the log level is not read until the next step.
    std::fprintf(stderr, "transcribe worker: failed to claim stdout: %s\n", frame_fd.error().message().c_str());
    return 2;
  }

  // 2. Logging.
  g_max_level = worker_log_level(std::getenv("VUMO_TRANSCRIBE_WORKER_LOG"));

  // 3. The request reader.
  auto [sender, receiver] = make_channel<QueuedRequest>();
  // Shared with the detached reader, which outlives this function only on
  // its way to ending the process.
  static WaitingRequests waiting;
  try {
    std::jthread reader = spawn_named("transcribe-worker-in", [s = std::move(sender)]() mutable {
      read_worker_requests(std::move(s), waiting);
    });
    // The reader spends its time blocked on standard input, so the joining destructor of jthread
    // would hold up the start here.
    reader.detach();
  } catch (const std::system_error& e) {
    log_error("Failed to start the request reader: {}", e.what());
    return 2;
  }

  // 4. The engine's own messages.
  std::optional<std::string> backend_init_error;
  if (const engine::EngineApi* api = engine::engine_api()) {
    // Installed before the backends start, so that their start-up messages become log records too.
    api->transcribe_log_set(&worker_engine_log, nullptr);
  } else {
    // Kept for the answer to the greeting instead of ending the process.
    backend_init_error = "Failed to initialize transcribe.cpp backends: " +
                         EngineError(EngineError::Kind::Backend, engine::engine_api_error()).to_string();
  }

  // 5. Compute backends.
  if (!backend_init_error) {
    bool cpu_only = false;
    // Starts at 1 to skip the program name; the other arguments are ignored here.
    for (int i = 1; i < argc; ++i) cpu_only = cpu_only || std::strcmp(argv[i], "--cpu-only") == 0;
    auto ok = cpu_only ? engine::init_backends_with(TRANSCRIBE_BACKEND_BIT_CPU) : engine::init_backends_default();
    if (!ok) backend_init_error = "Failed to initialize transcribe.cpp backends: " + ok.error().to_string();
  }

  // 6.
  if (g_max_level >= 4) {
    log_line(4, kLogTarget, fmt::format("transcribe.cpp allowed backends: {:#x}", engine::allowed_backends()));
  }

  // 7. The request loop.
  Worker worker(frame_fd->get(), std::move(backend_init_error));
  // The result is the exit code: 0 when the requests have ended, 1 when an answer could not be
  // written. The claimed descriptor belongs to this function and stays open until the loop is
  // done.
  return worker.serve(receiver, waiting);
}

}  // namespace vumo::engine_supervisor::worker
