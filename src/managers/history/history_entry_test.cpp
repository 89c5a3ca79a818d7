/*
 * Pins the exact JSON texts of entries, changes and pages, the accepted language source texts, and
 * how event sending behaves when the sink throws. Most cases compare whole strings, so a renamed,
 * reordered or added key fails them. Several start from the one sample entry that `dictation`
 * builds and change just the fields they are about.
 */
#include "managers/history/history_entry.h"

#include <gtest/gtest.h>

#include "base/events/event_sink.h"

namespace vumo::history {
namespace {

// Leaves `saved`, `post_process_requested` and the optional fields at their defaults. The quotes
// and newline in the text make the expected strings cover JSON escaping too.
HistoryEntry dictation() {
  HistoryEntry e;
  e.id = 7;
  e.file_name = "vumo-1767647220.wav";
  e.timestamp = 1767647220;
  e.title = "Recording January  5, 2026 -  9:07PM";
  e.transcription_text = "hello \"world\"\n";
  return e;
}

TEST(HistoryEntryJson, DictationWithoutExtrasWritesEveryKeyWithNulls) {
  EXPECT_EQ(to_json_text(dictation()),
            R"({"id":7,"file_name":"vumo-1767647220.wav","timestamp":1767647220,"saved":false,)"
            R"("title":"Recording January  5, 2026 -  9:07PM","transcription_text":"hello \"world\"\n",)"
            R"("post_processed_text":null,"post_process_prompt":null,"post_process_requested":false,)"
            R"("source_name":null,"language":null,"language_source":null})");
}

TEST(HistoryEntryJson, FullEntryKeepsFieldOrderAndLanguageSourceText) {
  HistoryEntry e = dictation();
  e.saved = true;
  e.post_processed_text = "Hello, world.";
  e.post_process_prompt = "Fix: ${output}";
  e.post_process_requested = true;
  e.source_name = "talk.mp4";
  e.language = "de";
  e.language_source = LanguageSource::Model;
  // A time before the epoch must stay a signed number.
  e.timestamp = -5;
  EXPECT_EQ(to_json_text(e),
            R"({"id":7,"file_name":"vumo-1767647220.wav","timestamp":-5,"saved":true,)"
            R"("title":"Recording January  5, 2026 -  9:07PM","transcription_text":"hello \"world\"\n",)"
            R"("post_processed_text":"Hello, world.","post_process_prompt":"Fix: ${output}",)"
            R"("post_process_requested":true,"source_name":"talk.mp4","language":"de",)"
            R"("language_source":"model"})");
}

TEST(HistoryEntryJson, TextThatIsNotUtf8IsReplacedInsteadOfFailing) {
  HistoryEntry e = dictation();
  // The byte 0xFF never occurs in valid UTF-8. The literal is split because "b" is a hex digit and
  // would otherwise be read as part of the escape.
  e.transcription_text = "a\xff" "b";
  const std::string json = to_json_text(e);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8; the valid letters on both sides must
  // survive.
  EXPECT_NE(json.find("\"transcription_text\":\"a\xEF\xBF\xBD" "b\""), std::string::npos) << json;
}

TEST(HistoryUpdatePayloadJson, EachVariantStartsWithItsAction) {
  HistoryEntry e;
  e.id = 3;
  e.file_name = "a.wav";
  e.timestamp = 10;
  e.title = "t";
  // Shared by "added" and "updated", which differ only in their action. The unset transcript is a
  // plain string, so it is written as "" while the unset optionals are null.
  const std::string entry_json =
      R"({"id":3,"file_name":"a.wav","timestamp":10,"saved":false,"title":"t",)"
      R"("transcription_text":"","post_processed_text":null,"post_process_prompt":null,)"
      R"("post_process_requested":false,"source_name":null,"language":null,"language_source":null})";
  EXPECT_EQ(to_json_text(HistoryUpdatePayload::added(e)),
            R"({"action":"added","entry":)" + entry_json + "}");
  EXPECT_EQ(to_json_text(HistoryUpdatePayload::updated(e)),
            R"({"action":"updated","entry":)" + entry_json + "}");
  EXPECT_EQ(to_json_text(HistoryUpdatePayload::deleted(42)), R"({"action":"deleted","id":42})");
  EXPECT_EQ(to_json_text(HistoryUpdatePayload::toggled(-1)), R"({"action":"toggled","id":-1})");
}

TEST(HistoryUpdatePayloadJson, PageListsEntriesThenHasMore) {
  EXPECT_EQ(to_json_text(PaginatedHistory{}), R"({"entries":[],"has_more":false})");
  PaginatedHistory page;
  page.entries.push_back(dictation());
  page.has_more = true;
  // The expected text reuses `to_json_text` for the entry, so this checks only the wrapper around
  // it; the entry's own form is pinned by the first test.
  EXPECT_EQ(to_json_text(page),
            R"({"entries":[)" + to_json_text(dictation()) + R"(],"has_more":true})");
}

// Parsing must match the whole text: other capitals, a trailing space and the empty string all
// give no value. Each accepted text must also come back unchanged from `to_string`.
TEST(LanguageSourceText, ExactFourTextsOnly) {
  const std::pair<const char*, std::optional<LanguageSource>> cases[] = {
      {"selected", LanguageSource::Selected}, {"model", LanguageSource::Model},
      {"detected", LanguageSource::Detected}, {"fallback", LanguageSource::Fallback},
      {"Model", std::nullopt},                {"MODEL", std::nullopt},
      {"", std::nullopt},                     {"auto", std::nullopt},
      {"model ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_language_source(text), expected) << text;
    if (expected) {
      EXPECT_EQ(to_string(*expected), text);
    }
  }
}

TEST(EmitHistoryUpdate, SendsUnderTheEventNameAndSurvivesAFailingSink) {
  RecordingEventSink sink;
  emit_history_update(sink, HistoryUpdatePayload::deleted(5));
  // An ASSERT ends the test here on a wrong count, before `events()[0]` could read past the end.
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].name, "history-update-payload");
  EXPECT_EQ(sink.events()[0].payload_json, R"({"action":"deleted","id":5})");

  // Throws a `std::runtime_error`, which `emit_history_update` catches as a `std::exception`; the
  // caller must not notice the failure.
  struct ThrowingSink final : EventSink {
    void emit(std::string_view, std::string) override { throw std::runtime_error("no window"); }
  } throwing;
  EXPECT_NO_THROW(emit_history_update(throwing, HistoryUpdatePayload::toggled(5)));
}

}  // namespace
}  // namespace vumo::history
