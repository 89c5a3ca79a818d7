// The JSON form of RunOptions and StreamOptions inside worker requests:
// canonical writing (every member, declaration order, null for absent) and
// strict reading with the reader's exact failure texts.
#pragma once

#include <optional>
#include <vector>

#include "base/json/strict_reader.h"
#include "base/json/value_fwd.h"
#include "engine_binding/options.h"

namespace vumo::engine_supervisor::protocol {

json::Result<engine::RunOptions> read_run_options(const json::Reader& reader, const json::Node& node);
json::Result<engine::StreamOptions> read_stream_options(const json::Reader& reader, const json::Node& node);

json::OrderedValue run_options_value(const engine::RunOptions& options);
json::OrderedValue stream_options_value(const engine::StreamOptions& options);

// A cepstral mean carried by StreamBegin and Finalized: a list of numbers,
// or null for none.
json::Result<std::optional<std::vector<float>>> read_cepstral_mean(const json::Reader& reader, const json::Node& node);
json::OrderedValue cepstral_mean_value(const std::optional<std::vector<float>>& mean);

// The names of the enumerations, in code order.
std::string_view task_name(engine::Task v);
std::string_view timestamp_kind_name(engine::TimestampKind v);
std::string_view tristate_name(engine::TriState v);
std::string_view commit_policy_name(engine::CommitPolicy v);
std::string_view backend_name(engine::Backend v);

json::Result<engine::TimestampKind> read_timestamp_kind(const json::Reader& reader, const json::Node& node);
json::Result<engine::Backend> read_backend(const json::Reader& reader, const json::Node& node);

}  // namespace vumo::engine_supervisor::protocol
