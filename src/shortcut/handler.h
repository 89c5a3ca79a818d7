// Where every press and release of a registered binding ends, whichever
// keyboard implementation saw it: the two dictation bindings go to the
// transcription coordinator, every other binding to its entry of the action
// table.
//
// Runs on the thread of the implementation that delivered the event (the
// pello-keys manager thread or the global-shortcut service's thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shortcut/app.h"

namespace vumo::shortcut {

inline constexpr std::string_view kTranscribe = "transcribe";
inline constexpr std::string_view kTranscribeWithPostProcess = "transcribe_with_post_process";
inline constexpr std::string_view kCancel = "cancel";

// Loads the settings, then: a dictation binding becomes one coordinator
// input with the activation mode and hold threshold of the settings; "cancel"
// runs its action's start on a press while a recording runs that no
// dictation key before the press ended (the coordinator tells, in the
// keys' order: a press after the release that stops a held dictation, or
// after the press that stops a toggled one, leaves it alone), and nothing
// else; any other binding with an action runs start on a press, stop on a
// release; a binding without one is only logged. `key_time` is the
// keyboard's own time of the key event (the X server's, in ms), when the
// implementation has it; the coordinator measures key intervals by it.
// `keys_read_reported`: the implementation reports how far it has read the
// keys after a release (the coordinator then waits for that report).
// `decision`: a press the keyboard holds until it is taken or handed on to
// the focused window; the cancel binding's press is taken when it cancels.
void handle_shortcut_event(ShortcutApp& app, const std::string& binding_id, const std::string& shortcut,
                           bool is_pressed, std::optional<std::uint32_t> key_time = std::nullopt,
                           bool keys_read_reported = false,
                           std::shared_ptr<pello_keys::PressDecision> decision = nullptr);

// Whether `binding_id` is one of the two dictation bindings.
bool is_dictation_binding(std::string_view binding_id);

// The action table's fixed entries.
std::shared_ptr<BindingAction> make_cancel_action(std::function<void()> cancel);
std::shared_ptr<BindingAction> make_test_action();

}  // namespace vumo::shortcut
