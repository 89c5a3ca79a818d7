/*
 * Routes one key event by its binding id, and all of it runs inside the call that delivered the
 * event. Dictation events are packed into a single input and left to the coordinator, which
 * interprets press, release and timing. Other ids are looked up in the app's action map and
 * started or stopped directly. The cancel press takes a longer path: the coordinator is asked
 * first whether a recording is still open to that press, and its answer settles whether the action
 * runs or the key goes on to the focused window.
 */
#include "shortcut/handler.h"

#include "base/log/log.h"

namespace vumo::shortcut {
namespace {

constexpr std::string_view kTarget = "vumo_app_lib::shortcut::handler";

// Wraps a callback that ignores both the binding id and the shortcut text. An empty callback makes
// a press do nothing, and stop stays empty because a cancel release never reaches the action.
class CancelAction final : public BindingAction {
 public:
  explicit CancelAction(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void start(const std::string&, const std::string&) override {
    if (cancel_) cancel_();
  }
  void stop(const std::string&, const std::string&) override {}

 private:
  std::function<void()> cancel_;
};

class TestAction final : public BindingAction {
 public:
  void start(const std::string& binding_id, const std::string& shortcut) override {
    log::info("vumo_app_lib::actions", "Shortcut ID '{}': Started - {} (App: Vumo)", binding_id, shortcut);
  }
  void stop(const std::string& binding_id, const std::string& shortcut) override {
    log::info("vumo_app_lib::actions", "Shortcut ID '{}': Stopped - {} (App: Vumo)", binding_id, shortcut);
  }
};

// The cancel binding's press: it cancels, and is taken from the focused
// window, only when the recording it would end is still open to it.
void cancel_key_pressed(ShortcutApp& app, std::shared_ptr<BindingAction> cancel, const std::string& binding_id,
                        const std::string& shortcut, std::shared_ptr<pello_keys::PressDecision> decision) {
  // The closure is handed to the coordinator, so it owns copies of the strings and its share of
  // the action and the decision. Only `app` is held by reference and must outlive it.
  auto decide = [&app, cancel = std::move(cancel), binding_id, shortcut,
                 decision = std::move(decision)](bool recording_open) {
    // Both sources must agree before anything is cancelled. An unknown recording state counts as
    // not recording: with `recording_open` true and `is_recording()` empty, the press is still
    // handed on.
    if (!recording_open || !app.services().is_recording().value_or(false)) {
      log::debug(kTarget, "'{}' pressed with no recording open to it; nothing to cancel", binding_id);
      if (decision) decision->hand_on();
      return;
    }
    // A press the keyboard already handed on (its time limit passed) went
    // to the window: it cancels nothing.
    if (decision && !decision->take()) {
      log::warn(kTarget, "'{}' was handed on to the window before it could cancel the recording", binding_id);
      return;
    }
    // Reached with a decision that was just taken, or with none at all. A null decision means
    // there is no held press to settle, so the action simply runs.
    cancel->start(binding_id, shortcut);
  };
  if (DictationInputSink* coordinator = app.services().coordinator()) {
    coordinator->cancel_key(std::move(decide));
  } else {
    // With no coordinator to ask, `is_recording()` alone decides.
    decide(true);
  }
}

}  // namespace

std::shared_ptr<BindingAction> make_cancel_action(std::function<void()> cancel) {
  return std::make_shared<CancelAction>(std::move(cancel));
}

std::shared_ptr<BindingAction> make_test_action() { return std::make_shared<TestAction>(); }

bool is_dictation_binding(std::string_view binding_id) {
  return binding_id == kTranscribe || binding_id == kTranscribeWithPostProcess;
}

void handle_shortcut_event(ShortcutApp& app, const std::string& binding_id, const std::string& shortcut,
                           bool is_pressed, std::optional<std::uint32_t> key_time, bool keys_read_reported,
                           std::shared_ptr<pello_keys::PressDecision> decision) {
  const auto& services = app.services();
  // Fetched for each event, so a changed activation mode or hold threshold applies from the next
  // key event without registering the shortcut again.
  const settings::AppSettings settings = services.get_settings();

  if (is_dictation_binding(binding_id)) {
    DictationInputSink* coordinator = services.coordinator();
    if (!coordinator) {
      log::warn(kTarget, "TranscriptionCoordinator is not initialized");
      return;
    }
    coordinator->send_input(DictationInput{
        .binding_id = binding_id,
        .shortcut = shortcut,
        .is_pressed = is_pressed,
        .activation = settings.shortcut_activation,
        .hold_threshold = std::chrono::milliseconds(settings.hold_threshold_ms),
        .from_cli = false,
        .key_time = key_time,
        .keys_read_reported = keys_read_reported,
    });
    return;
  }

  // The lookup comes before the cancel check, so `it->second` refers to an existing entry in both
  // branches below.
  const auto& actions = app.action_map();
  auto it = actions.find(binding_id);
  if (it == actions.end()) {
    log::warn(kTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}", binding_id,
              shortcut, is_pressed);
    return;
  }
  if (binding_id == kCancel) {
    if (is_pressed) cancel_key_pressed(app, it->second, binding_id, shortcut, std::move(decision));
    return;
  }
  if (is_pressed) {
    it->second->start(binding_id, shortcut);
  } else {
    it->second->stop(binding_id, shortcut);
  }
}

}  // namespace vumo::shortcut
