// The post-processing section of the settings page: providers (base URL,
// request format, API key, model, selection) and the user's prompts.
#include <algorithm>
#include <chrono>
#include <string>

#include "commands/mod/setting_command_support.h"
#include "commands/mod/setting_commands.h"

namespace vumo::commands {

namespace {

using settings::AppSettings;
using settings::PostProcessProvider;
using Deps = std::shared_ptr<const SettingCommandDeps>;
using Done = std::expected<void, std::string>;

// The pointer leads into the vector of `s`, so it is valid only until that vector changes. Callers
// use it within the same change and treat null as an unknown provider.
PostProcessProvider* find_provider(AppSettings& s, std::string_view id) {
  auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                         [&](const PostProcessProvider& p) { return p.id == id; });
  return it == s.post_process_providers.end() ? nullptr : &*it;
}

std::string provider_not_found(std::string_view id) { return "Provider '" + std::string(id) + "' not found"; }
std::string prompt_not_found(std::string_view id) { return "Prompt with id '" + std::string(id) + "' not found"; }

// Loads the settings, lets `change` check and change them, and writes them
// only when it succeeded (a refusal writes nothing).
Done checked_change(const SettingCommandDeps& deps, const std::function<Done(AppSettings&)>& change) {
  // `change` runs twice: first on this copy, where a refusal returns before the store is asked to
  // update, then on the settings being updated, which may differ by then. It must therefore give
  // the same effect when repeated and must not move out of what it captured.
  AppSettings probe = deps.settings.get_settings();
  if (auto ok = change(probe); !ok) return ok;
  Done outcome;
  auto written = deps.settings.update_settings([&](AppSettings& s) {
    // If the second run refuses after altering something, the saved copy undoes the partial
    // change.
    AppSettings before = s;
    outcome = change(s);
    if (!outcome) s = std::move(before);
  });
  // The refusal is reported ahead of a write error, because it is the more specific reason.
  // `outcome` starts as success, so if the callback did not run, `written` decides.
  if (!outcome) return outcome;
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// "prompt_" and the time in milliseconds; a suffix keeps it apart from the
// prompts that already hold that id.
std::string new_prompt_id(const AppSettings& s, std::chrono::system_clock::time_point now) {
  // At 1700000000000 milliseconds the id is "prompt_1700000000000". If that is taken,
  // "prompt_1700000000000_2" is tried, then "_3", until one is free.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string base = "prompt_" + std::to_string(ms);
  auto taken = [&](const std::string& id) {
    return std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                       [&](const settings::LLMPrompt& p) { return p.id == id; });
  };
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = base + "_" + std::to_string(n);
  return id;
}

}  // namespace

// The inner lambdas capture by reference, which works because `checked_change` and the store
// helper finish with them before the handler returns.
void register_post_process_commands(ipc::CommandRegistry& registry, Deps deps) {
  namespace c = ipc::commands;

  registry.on<c::change_post_process_base_url_setting>(
      [deps](ipc::CommandContext&, std::string provider_id, std::string base_url) -> Done {
        return checked_change(*deps, [&](AppSettings& s) -> Done {
          PostProcessProvider* p = find_provider(s, provider_id);
          if (!p) return std::unexpected(provider_not_found(provider_id));
          // The provider is looked up first, so an unknown id gives "not found" and a known one
          // other than "custom" gives the refusal with its label.
          if (p->id != "custom")
            return std::unexpected("Provider '" + p->label + "' does not allow editing the base URL");
          p->base_url = base_url;
          return {};
        });
      });
  registry.on<c::change_post_process_api_format_setting>(
      [deps](ipc::CommandContext&, std::string provider_id, settings::PostProcessApiFormat format) -> Done {
        return checked_change(*deps, [&](AppSettings& s) -> Done {
          PostProcessProvider* p = find_provider(s, provider_id);
          if (!p) return std::unexpected(provider_not_found(provider_id));
          if (p->id != "custom")
            return std::unexpected("Provider '" + p->label + "' does not allow changing the API format");
          p->api_format = format;
          return {};
        });
      });
  registry.on<c::change_post_process_api_key_setting>(
      [deps](ipc::CommandContext&, std::string provider_id, std::string key) -> Done {
        return checked_change(*deps, [&](AppSettings& s) -> Done {
          // The lookup keeps keys from being stored under ids that no provider has. An empty key
          // is stored as an empty string; the entry is not removed.
          if (!find_provider(s, provider_id)) return std::unexpected(provider_not_found(provider_id));
          s.post_process_api_keys[provider_id] = key;
          return {};
        });
      });
  registry.on<c::change_post_process_model_setting>(
      [deps](ipc::CommandContext&, std::string provider_id, std::string model) -> Done {
        return checked_change(*deps, [&](AppSettings& s) -> Done {
          if (!find_provider(s, provider_id)) return std::unexpected(provider_not_found(provider_id));
          // The model name is stored as given, without a check against the provider's model list.
          s.post_process_models[provider_id] = model;
          return {};
        });
      });
  registry.on<c::set_post_process_provider>([deps](ipc::CommandContext&, std::string provider_id) -> Done {
    return checked_change(*deps, [&](AppSettings& s) -> Done {
      if (!find_provider(s, provider_id)) return std::unexpected(provider_not_found(provider_id));
      // Only the selection changes. Keys and models are stored per provider id, so they are still
      // there when the user switches back.
      s.post_process_provider_id = provider_id;
      return {};
    });
  });

  registry.on<c::add_post_process_prompt>(
      [deps](ipc::CommandContext&, std::string name,
             std::string text) -> std::expected<settings::LLMPrompt, std::string> {
        settings::LLMPrompt prompt;
        // The clock can be replaced through `effects.now`, which makes the generated ids
        // predictable.
        const auto now = deps->effects.now ? deps->effects.now() : std::chrono::system_clock::now();
        auto written = store_change_returning(*deps, [&](AppSettings& s) {
          // The id is chosen inside the update, so it is compared with the very list it is added
          // to. The outer `prompt` keeps a copy, so the caller learns the id that was stored.
          prompt = {new_prompt_id(s, now), name, text};
          s.post_process_prompts.push_back(prompt);
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return prompt;
      });
  registry.on<c::update_post_process_prompt>(
      [deps](ipc::CommandContext&, std::string id, std::string name, std::string text) -> Done {
        return checked_change(*deps, [&](AppSettings& s) -> Done {
          // The id stays as it is, so a selected prompt remains selected after an edit.
          for (auto& p : s.post_process_prompts) {
            if (p.id != id) continue;
            p.name = name;
            p.prompt = text;
            return {};
          }
          return std::unexpected(prompt_not_found(id));
        });
      });
  registry.on<c::delete_post_process_prompt>([deps](ipc::CommandContext&, std::string id) -> Done {
    return checked_change(*deps, [&](AppSettings& s) -> Done {
      auto& prompts = s.post_process_prompts;
      // Tested before the id, so with a single prompt left an unknown id also gets this message.
      if (prompts.size() < 2) return std::unexpected(std::string("Cannot delete the last prompt"));
      const auto before = prompts.size();
      std::erase_if(prompts, [&](const settings::LLMPrompt& p) { return p.id == id; });
      // An unchanged size means that nothing matched, which saves a separate search for the id.
      if (prompts.size() == before) return std::unexpected(prompt_not_found(id));
      // With prompts A and B and A selected, deleting A selects B. Without this the selection
      // would name a prompt that is gone. The empty case can arise only if all the prompts shared
      // the deleted id.
      if (s.post_process_selected_prompt_id == id)
        s.post_process_selected_prompt_id =
            prompts.empty() ? std::nullopt : std::optional<std::string>(prompts.front().id);
      return {};
    });
  });
  registry.on<c::set_post_process_selected_prompt>([deps](ipc::CommandContext&, std::string id) -> Done {
    return checked_change(*deps, [&](AppSettings& s) -> Done {
      bool found = std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                               [&](const settings::LLMPrompt& p) { return p.id == id; });
      // Together with the reselection on delete, this keeps these two commands from leaving a
      // selected id that matches no prompt.
      if (!found) return std::unexpected(prompt_not_found(id));
      s.post_process_selected_prompt_id = id;
      return {};
    });
  });
}

}  // namespace vumo::commands
