// The JSON forms of the named types: golden texts of the records other
// modules already write, agreement with those writers, round trips, and the
// readers' special names and error texts.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "ipc/json_codec.h"
#include "ipc/surface_types.h"
#include "language_detection/policy/language_policy.h"
#include "managers/history/history_entry.h"
#include "managers/model/model_info.h"
#include "notices/notices.h"
#include "settings/defaults.h"
#include "settings/settings_json.h"

namespace vumo::ipc {
namespace {

using language_detection::AutoUnavailableReason;
using language_detection::LanguageStatus;

// Sample entry behind the history goldens. The members left unset show up there as their defaults:
// `saved` and `post_process_requested` as false, the two post-processing texts as null. Changing a
// value here means changing the golden text of the history test too.
history::HistoryEntry imported_entry() {
  history::HistoryEntry e;
  e.id = 3;
  e.file_name = "vumo-1700000000.wav";
  e.timestamp = 1700000000;
  e.title = "Meeting";
  e.transcription_text = "hello";
  e.source_name = "meeting.mp3";
  e.language = "en";
  e.language_source = history::LanguageSource::Detected;
  return e;
}

// Each notice is held to one fixed text from two independent writers, the codec and the notice
// store. Pages could receive either, so key order and explicit nulls must match byte for byte.
TEST(IpcCodec, NoticeGoldenJsonAgreesWithTheNoticeStore) {
  notices::Notice paste{notices::NoticeCode::PasteFailed, notices::NoticeLevel::Error,
                        notices::NoticeSource::Dictation, std::nullopt};
  notices::Notice model{notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Warning,
                        notices::NoticeSource::Model, "Small: out of memory"};
  // The fifth initialiser is `hooked`. The two notices above leave it out and rely on its default,
  // which their goldens show as false.
  notices::Notice hooked{notices::NoticeCode::PasteNotTaken, notices::NoticeLevel::Warning,
                         notices::NoticeSource::Delivery, std::nullopt, true};
  const std::pair<notices::Notice, std::string> kCases[] = {
      {paste, R"({"code":"PasteFailed","level":"error","source":"dictation","detail":null,"hooked":false})"},
      {model,
       R"({"code":"ModelLoadFailed","level":"warning","source":"model","detail":"Small: out of memory","hooked":false})"},
      {hooked, R"({"code":"PasteNotTaken","level":"warning","source":"delivery","detail":null,"hooked":true})"},
  };
  for (const auto& [notice, golden] : kCases) {
    EXPECT_EQ(to_json_text(notice), golden);
    EXPECT_EQ(notices::notice_json(notice), golden);
    // Reading is compared directly with the value: a result that holds an error equals no notice,
    // so a failed read fails here as well.
    EXPECT_EQ(from_json_text<notices::Notice>(golden), notice);
  }
  // A default event is the cleared state. With nothing raised the key stays and holds null, and
  // the store's writer expresses the same case with a null pointer.
  NoticesChanged cleared;
  EXPECT_EQ(to_json_text(cleared), R"({"notices":[],"raised":null})");
  EXPECT_EQ(notices::notices_changed_json({}, nullptr), to_json_text(cleared));
  // Here the raised notice is also in the list. There is no golden for this form; the store's text
  // is checked against the codec's, whose notice form is pinned above.
  NoticesChanged raised{{paste}, paste};
  EXPECT_EQ(notices::notices_changed_json(raised.notices, &paste), to_json_text(raised));
}

TEST(IpcCodec, LanguageStatusGoldenJsonAgreesWithThePolicy) {
  // The tag `kind` sits beside the fields of the chosen alternative. `AutoUnavailable` nests a
  // second tagged value under `reason`, which has a `kind` of its own, so the reader must not mix
  // up the two levels. Alternatives without fields, such as `Auto`, are an object with the tag
  // alone.
  const std::pair<LanguageStatus, std::string> kCases[] = {
      {{LanguageStatus::Selected{"de"}}, R"({"kind":"selected","language":"de"})"},
      {{LanguageStatus::Auto{}}, R"({"kind":"auto"})"},
      {{LanguageStatus::DetectorMissing{"en"}}, R"({"kind":"detector_missing","fallback":"en"})"},
      {{LanguageStatus::AutoUnavailable{"en", {AutoUnavailableReason::OneLanguage{}}}},
       R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"one_language"}})"},
      {{LanguageStatus::AutoUnavailable{"en", {AutoUnavailableReason::Undetectable{{"yue", "haw"}}}}},
       R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"undetectable","languages":["yue","haw"]}})"},
      {{LanguageStatus::AutoUnavailable{"fr", {AutoUnavailableReason::NoMatch{}}}},
       R"({"kind":"auto_unavailable","language":"fr","reason":{"kind":"no_match"}})"},
  };
  for (const auto& [status, golden] : kCases) {
    EXPECT_EQ(to_json_text(status), golden);
    EXPECT_EQ(language_detection::to_json_text(status), golden);
    // The golden is printed on failure because all cases share this line and would otherwise look
    // alike in the log.
    EXPECT_EQ(from_json_text<LanguageStatus>(golden), status) << golden;
  }
  // The tag need not come first when read.
  EXPECT_EQ(from_json_text<LanguageStatus>(R"({"language":"de","kind":"selected"})"),
            (LanguageStatus{LanguageStatus::Selected{"de"}}));
}

TEST(IpcCodec, ModelSourceGoldenJsonAgreesWithTheModelRegistry) {
  // Unlike the language status, the alternative's name is the single outer key here and its fields
  // sit one level down. `LocalSource` has no fields and becomes a bare string instead of an
  // object. An absent checksum is written as null.
  const std::pair<model::ModelSource, std::string> kCases[] = {
      {model::UrlSource{"https://models.vumo.app/small.bin", std::nullopt},
       R"({"Url":{"url":"https://models.vumo.app/small.bin","sha256":null}})"},
      {model::UrlSource{"https://h/f.bin", std::string(64, 'a')},
       R"({"Url":{"url":"https://h/f.bin","sha256":")" + std::string(64, 'a') + R"("}})"},
      {model::HuggingFaceSource{"vumo/whisper", "0123456789abcdef0123456789abcdef01234567"},
       R"({"HuggingFace":{"repo_id":"vumo/whisper","revision":"0123456789abcdef0123456789abcdef01234567"}})"},
      {model::LocalSource{}, R"("Local")"},
  };
  for (const auto& [source, golden] : kCases) {
    EXPECT_EQ(to_json_text(source), golden);
    EXPECT_EQ(from_json_text<model::ModelSource>(golden), source) << golden;
    // Only the source of an existing model is replaced, so every source form is also checked
    // inside a complete record, against the registry's own writer and through a round trip.
    // `front()` needs the list of legacy models to be non-empty.
    model::ModelInfo info = model::legacy_models().front();
    info.source = source;
    EXPECT_EQ(to_json_text(info), model::model_info_json(info));
    EXPECT_EQ(from_json_text<model::ModelInfo>(to_json_text(info)), info);
  }
  // The reader also takes the object form of the field-less alternative, with null as its content,
  // although the writer produces only the bare string.
  EXPECT_EQ(from_json_text<model::ModelSource>(R"({"Local":null})"), model::ModelSource(model::LocalSource{}));
  EXPECT_FALSE(from_json_text<model::ModelSource>(R"("Ftp")"));
}

TEST(IpcCodec, TranscriptionJobGoldenJson) {
  // The job keeps its status in a nested object tagged `state`, apart from `entry_id`. Only a
  // running job carries `percent` and only a failed one carries `error`; the other two have the
  // tag alone.
  const std::pair<TranscriptionJob, std::string> kCases[] = {
      {{7, {TranscriptionJobStatus::Running{40}}}, R"({"entry_id":7,"status":{"state":"running","percent":40}})"},
      {{7, {TranscriptionJobStatus::Queued{}}}, R"({"entry_id":7,"status":{"state":"queued"}})"},
      {{8, {TranscriptionJobStatus::Finished{}}}, R"({"entry_id":8,"status":{"state":"finished"}})"},
      {{9, {TranscriptionJobStatus::Failed{"no audio"}}},
       R"({"entry_id":9,"status":{"state":"failed","error":"no audio"}})"},
  };
  for (const auto& [job, golden] : kCases) {
    EXPECT_EQ(to_json_text(job), golden);
    EXPECT_EQ(from_json_text<TranscriptionJob>(golden), job) << golden;
  }
  // 300 is a valid integer but above 255, the largest u8. The reader must refuse it and name the
  // value; a plain narrowing would turn it into 300 - 256 = 44 and pass as a believable
  // percentage.
  auto too_far = from_json_text<TranscriptionJob>(R"({"entry_id":1,"status":{"state":"running","percent":300}})");
  // An ASSERT ends the test here, because `error()` may only be called on a result that holds an
  // error.
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "invalid value: integer `300`, expected u8");
}

TEST(IpcCodec, HistoryUpdatePayloadGoldenJsonAgreesWithTheHistory) {
  // The entry text comes from the history's writer, is pinned by the golden below, and is then
  // spliced into the payload goldens. If the entry's form changes, the first check fails and
  // points at the entry rather than at the payloads.
  const std::string entry_json = history::to_json_text(imported_entry());
  EXPECT_EQ(entry_json,
            R"({"id":3,"file_name":"vumo-1700000000.wav","timestamp":1700000000,"saved":false,"title":"Meeting",)"
            R"("transcription_text":"hello","post_processed_text":null,"post_process_prompt":null,)"
            R"("post_process_requested":false,"source_name":"meeting.mp3","language":"en","language_source":"detected"})");
  // Deleted and toggled payloads carry just the id, while added and updated ones carry the whole
  // entry under `entry`.
  const std::pair<history::HistoryUpdatePayload, std::string> kCases[] = {
      {history::HistoryUpdatePayload::deleted(42), R"({"action":"deleted","id":42})"},
      {history::HistoryUpdatePayload::toggled(5), R"({"action":"toggled","id":5})"},
      {history::HistoryUpdatePayload::added(imported_entry()), R"({"action":"added","entry":)" + entry_json + "}"},
      {history::HistoryUpdatePayload::updated(imported_entry()), R"({"action":"updated","entry":)" + entry_json + "}"},
  };
  for (const auto& [payload, golden] : kCases) {
    EXPECT_EQ(to_json_text(payload), golden);
    EXPECT_EQ(history::to_json_text(payload), golden);
    auto back = from_json_text<history::HistoryUpdatePayload>(golden);
    ASSERT_TRUE(back) << golden;
    // The payload read back is compared through its text: writing it again must give the golden it
    // came from.
    EXPECT_EQ(to_json_text(*back), golden);
  }
  history::PaginatedHistory page{{imported_entry()}, true};
  EXPECT_EQ(to_json_text(page), history::to_json_text(page));

  // Without the tag the reader cannot choose an alternative, so it reports the missing `action`
  // even though `id` is there.
  auto untagged = from_json_text<history::HistoryUpdatePayload>(R"({"id":42})");
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error().message(), "missing field `action`");
  // An unknown tag is refused with the accepted names, in a fixed order that belongs to the
  // expected text.
  auto unknown = from_json_text<history::HistoryUpdatePayload>(R"({"action":"renamed","id":42})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `renamed`, expected one of `added`, `updated`, `deleted`, `toggled`");
}

TEST(IpcCodec, SettingsRecordAgreesWithTheSettingsReplyForm) {
  settings::AppSettings defaults = settings::get_default_settings();
  // Serialising can fail, so the reply is asserted before it is dereferenced. It then serves as
  // both the expected text and the input of the reader.
  auto reply = settings::serialize_app_settings(defaults);
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_json_text(defaults), *reply);
  EXPECT_EQ(from_json_text<settings::AppSettings>(*reply), defaults);

  // Every key is optional: an empty object reads as the record's defaults.
  EXPECT_EQ(from_json_text<settings::AppSettings>("{}"), settings::AppSettings{});
}

// An absent key falls back to a default only where the field is optional. The first text omits
// `api_format` and `models_endpoint` and is accepted; the second omits `id` and is refused by
// name.
TEST(IpcCodec, ProviderReadsWithoutItsOptionalFieldsButNotWithoutItsRequiredOnes) {
  auto provider = from_json_text<settings::PostProcessProvider>(R"({"id":"custom","label":"Custom","base_url":"u"})");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->api_format, settings::PostProcessApiFormat::OpenAi);
  EXPECT_EQ(provider->models_endpoint, std::nullopt);
  auto missing = from_json_text<settings::PostProcessProvider>(R"({"label":"Custom","base_url":"u"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `id`");
  // The map is a plain object whose keys are data, not field names. An entry with an empty value
  // is still written, so a provider without a key does not vanish from the text.
  EXPECT_EQ(from_json_text<settings::SecretMap>(R"({"openai":"k"})"), (settings::SecretMap{{"openai", "k"}}));
  EXPECT_EQ(to_json_text(settings::SecretMap{{"groq", ""}, {"openai", "k"}}), R"({"groq":"","openai":"k"})");
}

TEST(IpcCodec, StreamPhaseEventAlwaysWritesKindAndReadsWithoutIt) {
  StreamPhaseEvent working{StreamPhase::Working, StreamWorkKind::Polishing};
  EXPECT_EQ(to_json_text(working), R"({"phase":"working","kind":"polishing"})");
  // A missing `kind` reads as no value, so a phase without work needs only its own name.
  auto bare = from_json_text<StreamPhaseEvent>(R"({"phase":"listening"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (StreamPhaseEvent{StreamPhase::Listening, std::nullopt}));
  // The zero is written as `0.0`: the seconds fields keep a fractional part even for whole
  // numbers.
  EXPECT_EQ(to_json_text(TranscriptionCompleteEvent{TranscriptionOutcome::Typed, 2.5, 0}),
            R"({"outcome":"typed","audio_seconds":2.5,"wait_seconds":0.0})");
}

TEST(IpcCodec, EnumReadersTakeExactlyTheirNamesWithTheTwoExtras) {
  // First extra: `traditional` is accepted as an older or shorter input name for the Taiwan form,
  // but writing gives `traditional_tw`, so a read followed by a write changes the text.
  EXPECT_EQ(from_json_text<ChineseScript>(R"("traditional")"), ChineseScript::TraditionalTw);
  EXPECT_EQ(to_json_text(ChineseScript::TraditionalTw), R"("traditional_tw")");
  // Second extra: a log level may be a number from 1 to 5 as well as a name, and 3 means `Info`.
  EXPECT_EQ(from_json_text<settings::LogLevel>("3"), settings::LogLevel::Info);
  EXPECT_EQ(from_json_text<settings::LogLevel>(R"("warn")"), settings::LogLevel::Warn);
  EXPECT_EQ(to_json_text(settings::RecordingRetentionPeriod::Days3), R"("days3")");
  EXPECT_EQ(to_json_text(settings::PostProcessApiFormat::OpenAi), R"("openai")");
  EXPECT_EQ(to_json_text(notices::NoticeCode::NoModelSelected), R"("NoModelSelected")");

  struct Rejected {
    std::string text;
    std::string message;
    // A plain function pointer hides the enum type, so cases for different enums fit into one
    // array.
    bool (*read)(std::string_view, std::string&);
  };
  // The argument serves only to pass a type; its value is ignored. Each call yields a reader for
  // that enum.
  auto reader = [](auto tag) {
    using T = decltype(tag);
    // The unary plus turns the lambda, which captures nothing, into a function pointer. `message`
    // is set only on failure, so a text accepted by mistake leaves it empty and both checks below
    // report it.
    return +[](std::string_view text, std::string& message) {
      auto r = from_json_text<T>(text);
      if (!r) message = r.error().message();
      return bool(r);
    };
  };
  // 0 and 6 lie just outside the range 1-5 and give a value error, whereas -1 counts as a wrong
  // type. `Toggle` and `GPU` show that case matters. The list of names reads "expected `a` or `b`"
  // for two names and "expected one of" for more.
  const Rejected kCases[] = {
      {"0", "invalid value: integer `0`, expected 1-5", reader(settings::LogLevel{})},
      {"6", "invalid value: integer `6`, expected 1-5", reader(settings::LogLevel{})},
      {"-1", "invalid type: integer `-1`, expected a string or integer representing log level",
       reader(settings::LogLevel{})},
      {"true", "invalid type: boolean `true`, expected a string or integer representing log level",
       reader(settings::LogLevel{})},
      {"null", "invalid type: null, expected a string or integer representing log level", reader(settings::LogLevel{})},
      {R"("Toggle")", "unknown variant `Toggle`, expected one of `toggle`, `push_to_talk`, `hold_or_toggle`",
       reader(settings::ShortcutActivation{})},
      {R"("GPU")", "unknown variant `GPU`, expected one of `auto`, `cpu`, `gpu`",
       reader(settings::TranscribeAcceleratorSetting{})},
      {R"("none")", "unknown variant `none`, expected `top` or `bottom`", reader(settings::OverlayPosition{})},
      {R"("hant")",
       "unknown variant `hant`, expected one of `as_transcribed`, `simplified`, `traditional_tw`, `traditional_hk`, "
       "`traditional`",
       reader(ChineseScript{})},
  };
  for (const auto& c : kCases) {
    std::string message;
    EXPECT_FALSE(c.read(c.text, message)) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

// Compares names for the values 0 to `count` - 1, so a count of 3 covers 0, 1 and 2. The
// enumerators must be numbered without gaps from 0, and the count is written by hand: after adding
// an enumerator, raise it, or the new name is not compared.
template <class E, class Other>
void expect_same_names(std::size_t count, Other other_name) {
  for (std::size_t i = 0; i < count; ++i) {
    E value = static_cast<E>(i);
    // All enums fail on this same line, so the type name and the index are needed to tell which
    // one disagreed.
    EXPECT_EQ(serialised_name(value), other_name(value)) << typeid(E).name() << " " << i;
  }
}

TEST(IpcCodec, EnumNamesAgreeWithTheModulesThatStoreThem) {
  // `spelling` accepts many enum types, and such a name cannot be passed as a template argument by
  // itself. The generic lambda picks the right one at each call.
  auto stored = [](auto v) { return settings::spelling(v); };
  expect_same_names<settings::ShortcutActivation>(3, stored);
  expect_same_names<settings::SoundTheme>(3, stored);
  expect_same_names<settings::Theme>(3, stored);
  expect_same_names<settings::OverlayPosition>(2, stored);
  expect_same_names<settings::OverlayStyle>(3, stored);
  expect_same_names<settings::LogLevel>(5, stored);
  expect_same_names<settings::ModelUnloadTimeout>(8, stored);
  expect_same_names<settings::RecordingRetentionPeriod>(5, stored);
  expect_same_names<settings::PasteMethod>(6, stored);
  expect_same_names<settings::ClipboardHandling>(2, stored);
  expect_same_names<settings::AutoSubmitKey>(3, stored);
  expect_same_names<settings::PostProcessApiFormat>(2, stored);
  expect_same_names<settings::KeyboardImplementation>(3, stored);
  expect_same_names<settings::TypingTool>(6, stored);
  expect_same_names<ChineseScript>(4, stored);
  expect_same_names<settings::TranscribeAcceleratorSetting>(3, stored);
  expect_same_names<settings::VadBackend>(2, stored);
  expect_same_names<settings::LanguageDetectionMode>(2, stored);
  expect_same_names<history::LanguageSource>(4, [](auto v) { return history::to_string(v); });
  expect_same_names<notices::NoticeCode>(11, [](auto v) { return notices::notice_code_name(v); });
  expect_same_names<notices::NoticeLevel>(2, [](auto v) { return notices::notice_level_name(v); });
  expect_same_names<notices::NoticeSource>(3, [](auto v) { return notices::notice_source_name(v); });
}

TEST(IpcCodec, NewRecordsRoundTrip) {
  // Both lists hold something, so the golden fixes the keys of the nested device record as well as
  // those of the outer one.
  AvailableAccelerators accelerators{{"cpu", "gpu"}, {{"vk0", "Radeon", 8192}}};
  EXPECT_EQ(to_json_text(accelerators),
            R"({"transcribe":["cpu","gpu"],"gpu_devices":[{"id":"vk0","name":"Radeon","total_vram_mb":8192}]})");
  EXPECT_EQ(from_json_text<AvailableAccelerators>(to_json_text(accelerators)), accelerators);
  // Neighbouring access fields get different values, so a reader that shifted them by one would
  // not restore the same record.
  WindowsMicrophonePermissionStatus permission{true, PermissionAccess::Allowed, PermissionAccess::Denied,
                                               PermissionAccess::Unknown, PermissionAccess::Allowed};
  EXPECT_EQ(from_json_text<WindowsMicrophonePermissionStatus>(to_json_text(permission)), permission);
  // With no model loaded, the name is written as null and its key stays.
  EXPECT_EQ(to_json_text(ModelLoadStatus{}), R"({"is_loaded":false,"current_model":null})");
  // `index` is text, not a number, which lets `default` stand as a device.
  EXPECT_EQ(to_json_text(AudioDevice{"default", "Default", true}),
            R"({"index":"default","name":"Default","is_default":true})");
  // One optional holds a nested record and the other is empty, so the round trip covers both
  // states.
  BindingResponse response{true, settings::ShortcutBinding{"cancel", "Cancel", "d", "escape", "escape"}, std::nullopt};
  EXPECT_EQ(from_json_text<BindingResponse>(to_json_text(response)), response);
}

}  // namespace
}  // namespace vumo::ipc
