/*
 * Turns requests into JSON text and back. Writing builds an ordered value from the active
 * alternative of the request, and reading parses the text, finds the variant name and fills a
 * fresh request from its payload. Both directions depend on one table of names whose order equals
 * the order of the alternatives in Request, so the table, the variant and the case numbers must
 * change together. Run and stream options, backends and cepstral means are left to the shared
 * options code. Failures come back as text, and a partly read request is never returned.
 */
#include "engine_supervisor/protocol/request.h"

#include <array>

#include "base/json/strict_reader.h"
#include "base/json/value.h"
#include "engine_binding/engine_error.h"
#include "engine_supervisor/protocol/options_json.h"

namespace vumo::engine_supervisor::protocol {
namespace {

using json::Node;
using json::Reader;
using json::Result;
using json::Status;

// Indexed by the position of the alternative in Request, and matched by the case numbers in
// request_json and parse_request. A new request must take the same place in all of them.
constexpr std::array<std::string_view, 7> kRequestNames{"Hello", "Load", "Run", "StreamBegin",
                                                        "Feed", "Finalize", "StreamReset"};
// The positions are the values of v.index tested in read_device.
constexpr std::array<std::string_view, 3> kDeviceNames{"Auto", "Key", "Index"};

Result<DeviceSelection> read_device(const Reader& r, const Node& n) {
  DeviceSelection out;
  Status s = r.variant(n, kDeviceNames, [&](const json::Variant& v) -> Status {
    // Auto carries no data, so out keeps its default state and only the absence of a payload is
    // checked.
    if (v.index == 0) return r.unit(v);
    // Key and Index need a payload. A bare "Index" fails here with "invalid type: unit variant,
    // expected newtype variant".
    auto payload = r.newtype(v);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (v.index == 1) {
      out.kind = DeviceSelection::Kind::Key;
      return json::store(r.string(**payload), out.key);
    }
    out.kind = DeviceSelection::Kind::Index;
    // Read as an unsigned 64-bit number, so -1 and 1.5 are both refused.
    return json::store(r.integer<std::uint64_t>(**payload), out.index);
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads the payload record of a request into out.
template <class F>
Status payload_record(const Reader& r, const json::Variant& v, std::string_view expecting,
                      std::span<const json::FieldSpec> fields, F&& on_field) {
  auto payload = r.payload(v);
  if (!payload) return std::unexpected(std::move(payload.error()));
  json::RecordSpec spec{expecting, fields};
  return r.record(**payload, spec, on_field);
}

}  // namespace

std::string_view request_name(const Request& request) { return kRequestNames[request.index()]; }

// Only a Load request can fail, because its path may hold bytes that are not valid UTF-8.
std::expected<std::string, std::string> request_json(const Request& request) {
  json::OrderedValue v;
  switch (request.index()) {
    case 0: {
      json::OrderedValue p = json::OrderedValue::object();
      p["list_devices"] = std::get<HelloRequest>(request).list_devices;
      v["Hello"] = std::move(p);
      break;
    }
    case 1: {
      const auto& load = std::get<LoadRequest>(request);
      // The lossy conversion changes the text only where it is not valid UTF-8, so any difference
      // means that the path could not be sent unaltered.
      if (engine::lossy_utf8(std::string_view(load.path)) != load.path) {
        return std::unexpected("path contains invalid UTF-8 characters");
      }
      json::OrderedValue p = json::OrderedValue::object();
      p["path"] = load.path;
      p["backend"] = backend_name(load.backend);
      switch (load.device.kind) {
        case DeviceSelection::Kind::Auto: p["device"] = "Auto"; break;
        case DeviceSelection::Kind::Key: p["device"] = json::OrderedValue{{"Key", load.device.key}}; break;
        case DeviceSelection::Kind::Index: p["device"] = json::OrderedValue{{"Index", load.device.index}}; break;
      }
      v["Load"] = std::move(p);
      break;
    }
    case 2: {
      json::OrderedValue p = json::OrderedValue::object();
      p["options"] = run_options_value(std::get<RunRequest>(request).options);
      v["Run"] = std::move(p);
      break;
    }
    case 3: {
      const auto& begin = std::get<StreamBeginRequest>(request);
      json::OrderedValue p = json::OrderedValue::object();
      p["run"] = run_options_value(begin.run);
      p["stream"] = stream_options_value(begin.stream);
      // The member is written even when there is no mean, as null, although the reader also
      // accepts a request without it.
      p["initial_cmn"] = cepstral_mean_value(begin.initial_cmn);
      v["StreamBegin"] = std::move(p);
      break;
    }
    case 4: v = "Feed"; break;
    case 5: {
      json::OrderedValue p = json::OrderedValue::object();
      p["want_language"] = std::get<FinalizeRequest>(request).want_language;
      v["Finalize"] = std::move(p);
      break;
    }
    default: v = "StreamReset"; break;
  }
  return json::write(v);
}

std::expected<Request, std::string> parse_request(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().text());
  Reader r(json::Dialect::Text);
  // Starts as the first alternative and is replaced inside the callback. A case may assign it even
  // when its payload failed, but the status is checked before out is returned.
  Request out;
  Status s = r.variant(*node, kRequestNames, [&](const json::Variant& v) -> Status {
    switch (v.index) {
      case 0: {
        static constexpr json::FieldSpec kF[] = {{"list_devices", true}};
        HelloRequest req;
        Status st = payload_record(r, v, "struct variant Request::Hello", kF, [&](std::size_t, const Node& f) {
          return json::store(r.boolean(f), req.list_devices);
        });
        out = req;
        return st;
      }
      case 1: {
        static constexpr json::FieldSpec kF[] = {{"path", true}, {"backend", true}, {"device", true}};
        LoadRequest req;
        // The index i is the position in kF, whether the payload is an object or an array. For
        // ["p","Cpu",{"Index":0}] the calls come with 0, 1 and 2, so the order of kF is part of
        // the format.
        Status st = payload_record(r, v, "struct variant Request::Load", kF, [&](std::size_t i, const Node& f) {
          // The extra argument replaces the expected type in the error text, as in "invalid type:
          // integer `5`, expected path string".
          if (i == 0) return json::store(r.string(f, "path string"), req.path);
          if (i == 1) return json::store(read_backend(r, f), req.backend);
          return json::store(read_device(r, f), req.device);
        });
        out = std::move(req);
        return st;
      }
      case 2: {
        static constexpr json::FieldSpec kF[] = {{"options", true}};
        RunRequest req;
        Status st = payload_record(r, v, "struct variant Request::Run", kF, [&](std::size_t, const Node& f) {
          return json::store(read_run_options(r, f), req.options);
        });
        out = std::move(req);
        return st;
      }
      case 3: {
        // The cepstral mean is not marked as required, so a sender that does not know the member
        // is still understood and initial_cmn stays empty.
        static constexpr json::FieldSpec kF[] = {{"run", true}, {"stream", true}, {"initial_cmn"}};
        StreamBeginRequest req;
        Status st =
            payload_record(r, v, "struct variant Request::StreamBegin", kF, [&](std::size_t i, const Node& f) {
              if (i == 0) return json::store(read_run_options(r, f), req.run);
              if (i == 1) return json::store(read_stream_options(r, f), req.stream);
              return json::store(read_cepstral_mean(r, f), req.initial_cmn);
            });
        out = std::move(req);
        return st;
      }
      case 4:
        out = FeedRequest{};
        // Accepts the bare name or the name with null, and refuses any other payload, such as
        // {"Feed":{}}.
        return r.unit(v);
      case 5: {
        static constexpr json::FieldSpec kF[] = {{"want_language", true}};
        FinalizeRequest req;
        Status st = payload_record(r, v, "struct variant Request::Finalize", kF, [&](std::size_t, const Node& f) {
          return json::store(r.boolean(f), req.want_language);
        });
        out = req;
        return st;
      }
      default:
        out = StreamResetRequest{};
        return r.unit(v);
    }
  });
  // The text includes the line and column of the failure.
  if (!s) return std::unexpected(s.error().text());
  return out;
}

}  // namespace vumo::engine_supervisor::protocol
