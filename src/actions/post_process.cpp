/*
 * Runs a finished transcription through a configured language model and returns an outcome that is
 * processed, skipped or failed. The settings are checked first, and a missing one ends the step
 * before any request goes out. A provider with structured output is asked for a JSON object first;
 * if that exchange itself fails, a second, plain one sends the prompt with the transcription
 * filled in. Either way the answer loses its reasoning block and zero-width characters, and must
 * pass the length limit before it counts as processed.
 */
#include "actions/post_process.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json/strict_reader.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "llm_client/anthropic_messages.h"
#include "llm_client/chat_completion.h"
#include "llm_client/text.h"

namespace vumo::actions {

namespace {

constexpr std::string_view kTarget = kActionsLogTarget;
constexpr std::string_view kPlaceholder = "${output}";

// The providers for which the chat exchange may ask the model not to reason.
bool allows_reasoning_off(std::string_view provider_id) {
  return provider_id == "openrouter" || provider_id == "custom";
}

// A missing key and a stored empty value look the same to the caller, which suits both uses: a
// blank model is refused, a blank API key is passed on.
std::string lookup_or_empty(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// Works in one pass over the prompt, so a "${output}" spoken or pasted into the transcription
// itself is not expanded again. For "Fix ${output}!" and "hi", the match is at 4, "Fix " and "hi"
// are appended, the search resumes at 13, and the tail gives "Fix hi!". Without a placeholder the
// prompt comes back unchanged.
std::string replace_placeholder(std::string_view prompt, std::string_view transcription) {
  std::string out;
  out.reserve(prompt.size() + transcription.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = prompt.find(kPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(prompt.substr(pos, at - pos));
    out.append(transcription);
    pos = at + kPlaceholder.size();
  }
  out.append(prompt.substr(pos));
  return out;
}

// The field name here must match the one `structured_answer` looks up; rename both together. The
// schema demands that one string field and permits no other.
nlohmann::json transcription_output_schema() {
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = {
      {"transcription",
       {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}};
  schema["required"] = nlohmann::json::array({"transcription"});
  schema["additionalProperties"] = false;
  return schema;
}

// Whether a processed text is far longer than any rewrite of the
// transcription (it is then not delivered); logs why.
bool longer_than_any_rewrite(std::string_view result, std::size_t transcription_bytes) {
  // The limit follows the input only above 16 KiB: 1,000 bytes still allow 65,536, while 20,000
  // bytes allow 80,000. An answer of exactly the limit passes.
  const std::size_t limit = longest_rewrite(transcription_bytes);
  if (result.size() <= limit) return false;
  log::error(kTarget,
             "LLM answer of {} bytes is longer than any rewrite of a {}-byte transcription (limit {} bytes). Falling "
             "back to original transcription.",
             result.size(), transcription_bytes, limit);
  return true;
}

// Reads the answer of the structured attempt.
PostProcessOutcome structured_answer(std::string_view provider_id, std::string_view answer,
                                     std::size_t transcription_bytes) {
  // Removed before parsing, since a reasoning block ahead of the object would make valid JSON
  // unreadable to the parser.
  std::string_view s = llm::strip_think_tags(answer);
  // The reader's syntax errors name only a position: the answer's own words
  // must not reach the log.
  auto value = json::parse(s);
  if (!value) {
    // Trimmed only to look at the first character; the text delivered below keeps its own
    // whitespace.
    std::string_view head = text::trim_whitespace_start(s);
    if (head.starts_with("{") || head.starts_with("[")) {
      // Broken JSON (a cut-off object, say) is no text to paste.
      log::error(kTarget, "Failed to parse structured output JSON: {}. Falling back to original transcription.",
                 value.error().text());
      return PostProcessOutcome::failed();
    }
    // The model ignored the schema and answered in prose, for example "Hello there.", which is
    // usable as it stands.
    std::string raw = remove_zero_width_chars(s);
    if (longer_than_any_rewrite(raw, transcription_bytes)) return PostProcessOutcome::failed();
    log::error(kTarget, "Failed to parse structured output JSON: {}. Returning raw content.", value.error().text());
    return PostProcessOutcome::processed(std::move(raw));
  }
  // Points into `value`, so `value` has to outlive every use of it. It stays null for an object
  // without a string field of that name, and for arrays, numbers, booleans and null.
  const json::Node* text = nullptr;
  if (value->kind() == json::Kind::Object) {
    const json::Node* field = value->find("transcription");
    if (field && field->kind() == json::Kind::String) text = field;
  } else if (value->kind() == json::Kind::String) {
    // A model that answered with the bare string still answered the text.
    text = &*value;
  }
  if (text == nullptr) {
    // Any other JSON would paste JSON syntax into the user's text.
    log::error(kTarget, "Structured output response missing 'transcription' field");
    return PostProcessOutcome::failed();
  }
  // Cleaned before it is measured, so the limit applies to the text that would be delivered.
  std::string result = remove_zero_width_chars(text->as_string());
  if (longer_than_any_rewrite(result, transcription_bytes)) return PostProcessOutcome::failed();
  log::debug(kTarget, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
             provider_id, result.size());
  return PostProcessOutcome::processed(std::move(result));
}

}  // namespace

// Trimming comes after the removal, because taking out the placeholder can leave whitespace at an
// end: "Clean this: ${output}" becomes "Clean this:".
std::string strip_output_placeholder(std::string_view prompt) {
  return std::string(text::trim_whitespace(replace_placeholder(prompt, "")));
}

// Compares whole UTF-8 sequences at each position and otherwise copies a single byte. This cannot
// cut into another character, as a UTF-8 lead byte never occurs inside one. "a", U+200B, "b" is
// five bytes and comes out as the two bytes "ab".
std::string remove_zero_width_chars(std::string_view text) {
  static constexpr std::string_view kZeroWidth[] = {"\u200B", "\u200C", "\u200D", "\uFEFF"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool skipped = false;
    for (std::string_view z : kZeroWidth) {
      // Near the end `substr` yields fewer bytes than asked for, which simply compare unequal.
      if (text.substr(i, z.size()) == z) {
        i += z.size();
        skipped = true;
        break;
      }
    }
    if (!skipped) out += text[i++];
  }
  return out;
}

PostProcessOutcome post_process_transcription(const PostProcessConfig& config, std::string_view transcription,
                                              const llm::LlmCallOptions& options) {
  // Comes before the checks of the settings, so that silence is reported as skipped even when no
  // provider or prompt is set up.
  if (text::trim_whitespace(transcription).empty()) {
    log::debug(kTarget, "Post-processing skipped because the transcription is empty");
    return PostProcessOutcome::skipped();
  }
  // With duplicate ids the first in stored order wins; the same holds for prompts below.
  auto provider_it = std::find_if(config.providers.begin(), config.providers.end(),
                                  [&](const llm::LlmProvider& p) { return p.id == config.provider_id; });
  if (provider_it == config.providers.end()) {
    log::debug(kTarget, "Post-processing enabled but no provider is selected");
    return PostProcessOutcome::failed();
  }
  const llm::LlmProvider provider = *provider_it;
  const std::string model = lookup_or_empty(config.models, provider.id);
  if (text::trim_whitespace(model).empty()) {
    log::debug(kTarget, "Post-processing skipped because provider '{}' has no model configured", provider.id);
    return PostProcessOutcome::failed();
  }
  // Has to precede the prompt search, whose lambda dereferences the optional.
  if (!config.selected_prompt_id) {
    log::debug(kTarget, "Post-processing skipped because no prompt is selected");
    return PostProcessOutcome::failed();
  }
  auto prompt_it = std::find_if(config.prompts.begin(), config.prompts.end(),
                                [&](const PostProcessPrompt& p) { return p.id == *config.selected_prompt_id; });
  if (prompt_it == config.prompts.end()) {
    log::debug(kTarget, "Post-processing skipped because prompt '{}' was not found", *config.selected_prompt_id);
    return PostProcessOutcome::failed();
  }
  const std::string prompt = prompt_it->prompt;
  if (text::trim_whitespace(prompt).empty()) {
    log::debug(kTarget, "Post-processing skipped because the selected prompt is empty");
    return PostProcessOutcome::failed();
  }

  log::debug(kTarget, "Starting LLM post-processing with provider '{}' (model: {})", provider.id, model);
  const std::string api_key = lookup_or_empty(config.api_keys, provider.id);
  const bool allow_reasoning_off = allows_reasoning_off(provider.id);

  if (provider.supports_structured_output) {
    log::debug(kTarget, "Using structured outputs for provider '{}'", provider.id);
    // The instructions travel as the system message and the transcription alone as the user
    // message, so the placeholder has nothing left to stand for.
    const std::string system_prompt = strip_output_placeholder(prompt);
    const std::string user_content(transcription);
    if (provider.id == "apple_intelligence") {
      log::debug(kTarget, "Apple Intelligence provider selected on unsupported platform");
      return PostProcessOutcome::failed();
    }
    auto schema = std::make_shared<const nlohmann::json>(transcription_output_schema());
    llm::LlmAnswer answer = llm::send_chat_completion(
        {.provider = provider,
         .api_key = api_key,
         .model = model,
         .user_content = user_content,
         .system_prompt = system_prompt,
         .output_schema = schema,
         .allow_reasoning_off = allow_reasoning_off},
        options);
    // Looked at before the answer, so that an abandoned call neither logs an error nor goes on to
    // the second exchange.
    if (options.abandoned()) return PostProcessOutcome::failed();
    // The answer has three states: an error, a success without content, and a text. Only the error
    // leads on to the plain exchange; a success without content ends the step here.
    if (answer && !*answer) {
      log::error(kTarget, "LLM API response has no content");
      return PostProcessOutcome::failed();
    }
    // Final even when the text turns out unusable: a broken or overlong answer is not asked for
    // again.
    if (answer) return structured_answer(provider.id, **answer, transcription.size());
    log::warn(kTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", provider.id,
              answer.error());
  }

  // Starts again from the stored prompt, not the stripped one, because this exchange carries
  // instructions and transcription in a single user message.
  const std::string processed_prompt = replace_placeholder(prompt, transcription);
  log::debug(kTarget, "Processed prompt length: {} chars", processed_prompt.size());
  // Neither branch passes a schema or a system prompt, so the reply is read as plain text. The
  // reasoning permission goes only to the chat exchange.
  llm::LlmAnswer answer =
      provider.api_format == llm::ApiFormat::Anthropic
          ? llm::send_anthropic_message(provider, api_key, model, processed_prompt, options)
          : llm::send_chat_completion({.provider = provider,
                                       .api_key = api_key,
                                       .model = model,
                                       .user_content = processed_prompt,
                                       .allow_reasoning_off = allow_reasoning_off},
                                      options);
  if (options.abandoned()) return PostProcessOutcome::failed();
  if (!answer) {
    log::error(kTarget, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
               provider.id, answer.error());
    return PostProcessOutcome::failed();
  }
  if (!*answer) {
    log::error(kTarget, "LLM API response has no content");
    return PostProcessOutcome::failed();
  }
  std::string result = remove_zero_width_chars(llm::strip_think_tags(**answer));
  // Measured against the transcription, not the longer prompt that was sent. An empty result
  // passes and is delivered as processed.
  if (longer_than_any_rewrite(result, transcription.size())) return PostProcessOutcome::failed();
  log::debug(kTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", provider.id,
             result.size());
  return PostProcessOutcome::processed(std::move(result));
}

}  // namespace vumo::actions
