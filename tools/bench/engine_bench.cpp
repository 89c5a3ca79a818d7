// The speech engine alone on one WAV file: loads the model in this process
// and times each batch run, with no worker process, settings or text
// clean-up around it. The benchmark script sets it beside
// `vumo --transcribe-file --repeat N` on the same file.
//
//   vumo-engine-bench MODEL.gguf FILE.wav N [--stream]
//
// Prints one line of JSON: {"load_ms":..,"transcribe_ms":[..],"best_ms":..,"text":".."}.
// With --stream the file is instead streamed N times in 32 ms pieces, as a
// dictation streams it, the first time in a fresh session (the first
// dictation after a model load), and each stream's end is timed: what a
// dictation leaves to decode at its release. Prints
// {"load_ms":..,"first_finalize_ms":..,"finalize_ms":[..],"best_ms":..,"text":".."}, where
// "finalize_ms" and "best_ms" are the later streams'.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "cli/headless/headless_wav.h"
#include "base/json/value.h"
#include "engine_binding/engine_model.h"
#include "engine_binding/engine_process.h"

namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

int fail(const std::string& message) {
  std::cerr << "error: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stream = argc == 5 && std::string(argv[4]) == "--stream";
  if (argc != 4 && !stream) return fail("usage: vumo-engine-bench MODEL.gguf FILE.wav N [--stream]");
  const std::string model_path = argv[1];
  const std::string wav_path = argv[2];
  const long runs = std::max(1L, std::strtol(argv[3], nullptr, 10));

  auto spec = vumo::cli::read_wav_spec(wav_path);
  if (!spec) return fail("cannot open " + wav_path + ": " + spec.error());
  if (!spec->is_transcribable()) return fail("expected 16 kHz mono 16-bit PCM WAV");
  auto samples = vumo::cli::read_wav_samples(wav_path, *spec);
  if (!samples) return fail("failed to read " + wav_path + ": " + samples.error());

  if (auto ready = vumo::engine::init_backends_default(); !ready) return fail(ready.error().to_string());
  const auto load_start = std::chrono::steady_clock::now();
  auto model = vumo::engine::EngineModel::load(model_path, {});
  if (!model) return fail(model.error().to_string());
  auto session = vumo::engine::EngineSession::open(*model);
  if (!session) return fail(session.error().to_string());
  const std::uint64_t load_ms = ms_since(load_start);

  std::vector<std::uint64_t> times;
  std::string text;
  // One JSON line: the load, each timed run under `runs_key`, the best run
  // and the text; `more` adds fields of its own.
  const auto report = [&](const char* runs_key, const std::function<void(vumo::json::OrderedValue&)>& more) {
    vumo::json::OrderedValue out = vumo::json::OrderedValue::object();
    out["load_ms"] = load_ms;
    if (more) more(out);
    out[runs_key] = times;
    out["best_ms"] = *std::min_element(times.begin(), times.end());
    out["text"] = text;
    std::cout << vumo::json::write(out) << '\n';
    return 0;
  };
  if (stream) {
    std::uint64_t first_ms = 0;
    const std::span<const float> audio(*samples);
    for (long n = 0; n <= runs; ++n) {
      if (auto begun = session->stream_begin(vumo::engine::RunOptions{}, vumo::engine::StreamOptions{}); !begun)
        return fail(begun.error().to_string());
      for (std::size_t at = 0; at < audio.size(); at += 512) {
        if (auto fed = session->stream_feed(audio.subspan(at, std::min<std::size_t>(512, audio.size() - at))); !fed)
          return fail(fed.error().to_string());
      }
      const auto start = std::chrono::steady_clock::now();
      if (auto done = session->stream_finalize(); !done) return fail(done.error().to_string());
      (n == 0 ? first_ms : times.emplace_back()) = ms_since(start);
      text = session->stream_text().committed;
    }
    return report("finalize_ms", [&](vumo::json::OrderedValue& out) { out["first_finalize_ms"] = first_ms; });
  }
  for (long n = 0; n < runs; ++n) {
    const auto start = std::chrono::steady_clock::now();
    auto result = session->run(*samples, vumo::engine::RunOptions{});
    times.push_back(ms_since(start));
    if (!result) return fail(result.error().to_string());
    text = result->text;
  }

  return report("transcribe_ms", {});
}
