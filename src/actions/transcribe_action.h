// The actions behind the bindings: `TranscribeAction` for the two dictation
// bindings ("transcribe" without, "transcribe_with_post_process" with the
// LLM rewrite), `CancelAction` and `TestAction`; and
// `cancel_current_operation`, which abandons whatever dictation work runs.
//
// The coordinator calls a dictation action's start and stop on its own
// thread, one at a time. Start returns after a few quick steps (the model
// load, the detector load and the wait for the first samples run on threads
// of their own); whether a recording began shows on the microphone. Stop
// switches the tray and overlay to transcribing and hands the recording to
// the pipeline. Cancel may run on any thread at any time.
#pragma once

#include <string>

#include "actions/dictation.h"

namespace vumo::actions {

// An entry of the binding table: start and stop, each given the binding id
// and the shortcut text.
class BindingAction {
 public:
  virtual ~BindingAction() = default;
  virtual void start(const std::string& binding_id, const std::string& shortcut) = 0;
  virtual void stop(const std::string& binding_id, const std::string& shortcut) = 0;
};

class TranscribeAction final : public BindingAction {
 public:
  // `context` must outlive the action.
  TranscribeAction(const DictationContext& context, bool post_process)
      : context_(context), post_process_(post_process) {}

  void start(const std::string& binding_id, const std::string& shortcut) override;
  void stop(const std::string& binding_id, const std::string& shortcut) override;

  bool post_process() const { return post_process_; }

 private:
  const DictationContext& context_;
  bool post_process_;
};

// Abandons the current dictation work: the running recording is discarded,
// the live worker ended, the engine request in flight killed; tray idle,
// overlay hidden, the coordinator told. No completion event is sent. Safe
// to call when nothing runs.
void cancel_current_operation(const DictationContext& context);

class CancelAction final : public BindingAction {
 public:
  explicit CancelAction(const DictationContext& context) : context_(context) {}
  void start(const std::string&, const std::string&) override { cancel_current_operation(context_); }
  void stop(const std::string&, const std::string&) override {}

 private:
  const DictationContext& context_;
};

// Only logs; for trying a binding out.
class TestAction final : public BindingAction {
 public:
  void start(const std::string& binding_id, const std::string& shortcut) override;
  void stop(const std::string& binding_id, const std::string& shortcut) override;
};

// Sends "stream-phase-event" {working, kind}; a failure is ignored.
void emit_stream_phase(const DictationContext& context, StreamWorkKind kind);

}  // namespace vumo::actions
