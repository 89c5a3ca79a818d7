// The tray's snapshot sources over the application's own parts: the settings
// store, the model manager and its language policy, and the notice store.
// The transcription manager's two facts and the panel theme come in as
// functions, since start-up owns those objects.
#pragma once

#include <functional>

#include "notices/notices.h"
#include "tray/tray_snapshot.h"

namespace vumo::model {
class ModelManager;
}
namespace vumo::settings {
class SettingsStore;
}

namespace vumo::tray {

struct TrayLiveParts {
  settings::SettingsStore* settings = nullptr;
  model::ModelManager* models = nullptr;
  notices::NoticeStore* notices = nullptr;
  std::function<bool()> model_loaded{};               // the engine holds a model
  std::function<bool()> file_transcription_active{};  // a history file is being transcribed
  std::function<bool()> light_taskbar = [] { return false; };
};

class LiveTraySources final : public TraySources {
 public:
  explicit LiveTraySources(TrayLiveParts parts) : parts_(std::move(parts)) {}

  TraySettings settings() override;
  bool light_taskbar() override { return parts_.light_taskbar(); }
  std::vector<notices::Notice> notices() override { return parts_.notices->active(); }
  bool model_loaded() override { return parts_.model_loaded(); }
  bool file_transcription_active() override { return parts_.file_transcription_active(); }
  std::vector<TrayModelInfo> models() override;
  std::optional<TrayModelLanguages> model_languages(const TraySettings& settings, std::string_view model_id) override;

 private:
  TrayLiveParts parts_;
};

}  // namespace vumo::tray
