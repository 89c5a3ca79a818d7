/*
 * Drives NoticeStore through stores, clears and repeated raises, and checks its outputs against
 * one another: the list from active(), the "notices-changed" payloads gathered by a
 * RecordingEventSink, and the runs of the tray callback. A table of operation sequences covers
 * replacing and clearing; the later tests look into the JSON payloads, race several threads
 * against one store and map the wire names both ways. Each store test builds its own sink and
 * store, so event counts start from zero. Where threads take part, they are joined before the sink
 * is read.
 */
#include "notices/notices.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vumo::notices {
namespace {

using json = nlohmann::json;

// Fills Notice by position in the order code, level, source, detail, which differs from the order
// of the parameters here. Members after detail keep their defaults.
Notice notice(NoticeSource source, NoticeCode code, std::optional<std::string> detail = {},
              NoticeLevel level = NoticeLevel::Error) {
  return {code, level, source, std::move(detail)};
}

struct Store {
  Notice n;
};
// The code is a raw byte rather than a NoticeCode, so that a step can hold kAnyNoticeCode as well
// as a single code.
struct Clear {
  NoticeSource source;
  std::uint8_t code;
};
using Op = std::variant<Store, Clear>;

std::uint8_t code(NoticeCode c) { return static_cast<std::uint8_t>(c); }

// Replacing a source's notice also moves that source to the front. Storing dictation, file, model,
// file, dictation gives the lists D, then F D, M F D, F M D and at last D F M: three notices after
// five events.
TEST(NoticeStoreTest, KeepsOneNoticePerSourceNewestFirst) {
  constexpr auto D = NoticeSource::Dictation, F = NoticeSource::File, M = NoticeSource::Model,
                 U = NoticeSource::Delivery;
  using C = NoticeCode;
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<Notice> expected;
    // A store always counts as a change, a clear only when it removed something. This number can
    // therefore be smaller than the number of operations.
    std::size_t events;  // "notices-changed" events sent
  };
  // A clear that names a code acts only while the source still holds that code. After
  // TranscriptionFailed and then PasteFailed from dictation, clearing TranscriptionFailed matches
  // nothing, so the three operations send two events.
  const std::vector<Case> cases = {
      {"a newer dictation notice replaces the older whatever its code",
       {Store{notice(D, C::TranscriptionFailed, "boom")}, Store{notice(D, C::PasteFailed)}},
       {notice(D, C::PasteFailed)}, 2},
      {"dictation, model, dictation again",
       {Store{notice(D, C::NoMicrophone)}, Store{notice(M, C::ModelLoadFailed, "tiny: bad")},
        Store{notice(D, C::MicrophoneSilent, {}, NoticeLevel::Warning)}},
       {notice(D, C::MicrophoneSilent, {}, NoticeLevel::Warning),
        notice(M, C::ModelLoadFailed, "tiny: bad")},
       3},
      {"never more than one per source",
       {Store{notice(D, C::NoMicrophone)}, Store{notice(F, C::FileTranscriptionFailed)},
        Store{notice(M, C::NoModelSelected)}, Store{notice(F, C::FilePostProcessFailed)},
        Store{notice(D, C::RecordingFailed)}},
       {notice(D, C::RecordingFailed), notice(F, C::FilePostProcessFailed),
        notice(M, C::NoModelSelected)},
       5},
      {"clearing with any code removes only that source",
       {Store{notice(D, C::PasteFailed)}, Store{notice(F, C::FileTranscriptionFailed)},
        Clear{D, kAnyNoticeCode}},
       {notice(F, C::FileTranscriptionFailed)}, 3},
      {"clearing the current code removes it",
       {Store{notice(M, C::ModelLoadFailed)}, Clear{M, code(C::ModelLoadFailed)}}, {}, 2},
      {"clearing an older code leaves the newer notice and sends nothing",
       {Store{notice(D, C::TranscriptionFailed)}, Store{notice(D, C::PasteFailed)},
        Clear{D, code(C::TranscriptionFailed)}},
       {notice(D, C::PasteFailed)}, 2},
      {"clearing an empty source sends nothing",
       {Store{notice(D, C::PasteFailed)}, Clear{F, kAnyNoticeCode}},
       {notice(D, C::PasteFailed)}, 1},
      // A text that did not reach its window stays told of beside the
      // dictations that follow, until a newer one that did not either.
      {"an undelivered text outlives a newer dictation's notice and success",
       {Store{notice(U, C::PasteIncomplete, "4/9")}, Store{notice(D, C::PostProcessFailed)},
        Clear{D, kAnyNoticeCode}},
       {notice(U, C::PasteIncomplete, "4/9")}, 3},
      {"a newer undelivered text replaces the older",
       {Store{notice(U, C::PasteIncomplete, "4/9")}, Store{notice(D, C::RecordingInterrupted)},
        Store{notice(U, C::PasteNotTaken)}},
       {notice(U, C::PasteNotTaken), notice(D, C::RecordingInterrupted)}, 3},
  };

  for (const auto& c : cases) {
    RecordingEventSink sink;
    int tray_syncs = 0;
    NoticeStore store(sink, [&] { ++tray_syncs; });
    for (const auto& op : c.ops) {
      // get_if gives null when the step is a Clear, the only other alternative, so the std::get
      // below cannot throw.
      if (auto* s = std::get_if<Store>(&op))
        store.store_notice(s->n);
      else {
        auto& cl = std::get<Clear>(op);
        store.clear_notice(cl.source, cl.code);
      }
    }
    EXPECT_EQ(store.active(), c.expected) << c.name;
    EXPECT_EQ(sink.payloads("notices-changed").size(), c.events) << c.name;
    // The total over all event names equals the count for this one name, which shows that the
    // store sent nothing under another name.
    EXPECT_EQ(sink.events().size(), c.events) << c.name;
    // The tray follows the events one for one: a clear that changes nothing must not wake it
    // either.
    EXPECT_EQ(tray_syncs, static_cast<int>(c.events)) << c.name;
  }
}

// Two stores and one clear give three payloads, each holding the list as it stood right after its
// own change.
TEST(NoticeStoreTest, PayloadCarriesTheListAndTheRaisedNotice) {
  RecordingEventSink sink;
  NoticeStore store(sink);
  store.store_notice(notice(NoticeSource::Model, NoticeCode::ModelLoadFailed, "tiny: \"bad\""));
  store.store_notice(notice(NoticeSource::Dictation, NoticeCode::PasteFailed));
  store.clear_notice(NoticeSource::Model, kAnyNoticeCode);

  const auto payloads = sink.payloads("notices-changed");
  ASSERT_EQ(payloads.size(), 3u);
  // Compared as text, not as parsed JSON, so this also pins the order of the keys and the escaping
  // of the quotes in the detail.
  EXPECT_EQ(payloads[0],
            R"({"notices":[{"code":"ModelLoadFailed","level":"error","source":"model",)"
            R"("detail":"tiny: \"bad\"","hooked":false}],"raised":{"code":"ModelLoadFailed","level":"error",)"
            R"("source":"model","detail":"tiny: \"bad\"","hooked":false}})");
  const json second = json::parse(payloads[1]);
  // A notice without a detail is written with null for it, and the comparison fails if the key is
  // left out.
  EXPECT_EQ(second["raised"], json::parse(R"({"code":"PasteFailed","level":"error",)"
                                          R"("source":"dictation","detail":null,"hooked":false})"));
  EXPECT_EQ(second["notices"].size(), 2u);
  EXPECT_EQ(second["notices"][0]["code"], "PasteFailed");
  const json third = json::parse(payloads[2]);
  // A clear raises nothing, so "raised" is null, but the payload still carries the notices that
  // remain.
  EXPECT_TRUE(third["raised"].is_null());
  EXPECT_EQ(third["notices"], json::parse(R"([{"code":"PasteFailed","level":"error",)"
                                          R"("source":"dictation","detail":null,"hooked":false}])"));
}

// For a view that began listening late, each active notice is announced
// again as raised, oldest first as they first came, each time with the list
// as it stands; the list itself, and so the tray, is left as it was.
TEST(NoticeStoreTest, RaisingTheActiveNoticesAgainLeavesTheListAsItIs) {
  RecordingEventSink sink;
  int tray_syncs = 0;
  NoticeStore store(sink, [&] { ++tray_syncs; });
  // With no active notice there is nothing to announce: the result is empty and no event leaves.
  EXPECT_TRUE(store.raise_active_again().empty());
  EXPECT_TRUE(sink.events().empty());

  const Notice model = notice(NoticeSource::Model, NoticeCode::ModelLoadFailed, "tiny: bad");
  const Notice shortcut = notice(NoticeSource::Shortcut, NoticeCode::ShortcutUnavailable, "ctrl+space");
  const Notice mic = notice(NoticeSource::Dictation, NoticeCode::MicrophoneOpenFailed, "Connection refused");
  // Stored in this order, active() lists mic, shortcut, model, while raising again has to run the
  // other way round.
  for (const Notice& n : {model, shortcut, mic}) store.store_notice(n);
  const auto list = store.active();
  // Drops the events of the three stores, so that the counts below cover only the repeated raise.
  // The tray counter is not reset, which is why it must still be 3 afterwards.
  sink.clear();

  EXPECT_EQ(store.raise_active_again(), (std::vector<Notice>{model, shortcut, mic}));
  EXPECT_EQ(store.active(), list);
  EXPECT_EQ(tray_syncs, 3);
  const auto payloads = sink.payloads("notices-changed");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(sink.events().size(), 3u);
  const Notice* raised[] = {&model, &shortcut, &mic};
  // Each payload pairs the full, unchanged list with a different raised notice. The index is
  // printed to tell which one failed.
  for (std::size_t i = 0; i < payloads.size(); ++i)
    EXPECT_EQ(payloads[i], notices_changed_json(list, raised[i])) << i;
}

// A notice cleared while the active ones are raised again is not brought
// back, and no payload raises a notice its own list does not hold.
TEST(NoticeStoreTest, RaisingAgainNeverBringsBackANoticeClearedMeanwhile) {
  RecordingEventSink sink;
  NoticeStore store(sink);
  store.store_notice(notice(NoticeSource::Model, NoticeCode::ModelLoadFailed));
  // Races with the loop below. The model notice is never cleared, so every pass here has at least
  // one notice to raise while the dictation notice comes and goes.
  std::jthread raiser([&] {
    for (int i = 0; i < 300; ++i) store.raise_active_again();
  });
  for (int i = 0; i < 300; ++i) {
    store.store_notice(notice(NoticeSource::Dictation, NoticeCode::MicrophoneOpenFailed, std::to_string(i)));
    store.clear_notice(NoticeSource::Dictation, NoticeCode::MicrophoneOpenFailed);
  }
  raiser.join();
  // The loop ended with a clear, so a dictation notice found here could only have been put back by
  // the raising thread.
  EXPECT_EQ(store.active(), (std::vector<Notice>{notice(NoticeSource::Model, NoticeCode::ModelLoadFailed)}));
  for (const auto& payload : sink.payloads("notices-changed")) {
    const json p = json::parse(payload);
    // Payloads sent by a clear raise nothing and have no notice to look up.
    if (p["raised"].is_null()) continue;
    // Whole objects are compared, including the detail with its loop number. A payload raising the
    // notice of pass 7 with the list of pass 8 would fail, although source and code agree.
    EXPECT_NE(std::find(p["notices"].begin(), p["notices"].end(), p["raised"]), p["notices"].end()) << payload;
  }
}

// A detail from outside (a device name, a path, a server's answer) may hold
// bytes that are not UTF-8: the notice is still stored and announced, each
// maximal invalid piece written as one U+FFFD.
TEST(NoticeStoreTest, DetailThatIsNotUtf8IsRepairedNotThrown) {
  RecordingEventSink sink;
  NoticeStore store(sink);
  // C3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it, so C3 alone is
  // replaced and the bracket stays. F0 9F 92 is a four-byte sequence cut short and counts as one
  // piece. FF is never valid. That makes three replacements.
  const std::string detail = "mic \xC3\x28 \xF0\x9F\x92 \xFF end";
  const std::string repaired = "mic \xEF\xBF\xBD( \xEF\xBF\xBD \xEF\xBF\xBD end";
  ASSERT_NO_THROW(store.store_notice(notice(NoticeSource::Dictation, NoticeCode::RecordingInterrupted, detail)));

  // The stored notice and the event are checked separately, since a later reader of the list needs
  // valid JSON just as the listener does.
  EXPECT_EQ(json::parse(notice_json(store.active().front()))["detail"], repaired);
  const auto payloads = sink.payloads("notices-changed");
  ASSERT_EQ(payloads.size(), 1u);
  const json payload = json::parse(payloads[0]);
  EXPECT_EQ(payload["raised"]["detail"], repaired);
  EXPECT_EQ(payload["notices"][0]["detail"], repaired);
}

// The loops walk the numeric values from 0 to the last enumerator, so they need the values to be
// without gaps. An enumerator added after TypingBeforeEndMayNotHaveArrived or Delivery is not
// covered until the bounds here name it.
TEST(NoticeStoreTest, WireNamesRoundTrip) {
  for (std::uint8_t v = 0; v <= static_cast<std::uint8_t>(NoticeCode::TypingBeforeEndMayNotHaveArrived); ++v) {
    const auto c = static_cast<NoticeCode>(v);
    EXPECT_EQ(parse_notice_code(notice_code_name(c)), c);
  }
  // Adding 1 to a byte yields an int, hence the outer cast back. The first value past the end must
  // throw instead of giving some name.
  const auto after_last_code =
      static_cast<std::uint8_t>(static_cast<std::uint8_t>(NoticeCode::TypingBeforeEndMayNotHaveArrived) + 1);
  EXPECT_THROW((void)notice_code_name(static_cast<NoticeCode>(after_last_code)), std::out_of_range);
  for (std::uint8_t v = 0; v <= static_cast<std::uint8_t>(NoticeSource::Delivery); ++v) {
    const auto s = static_cast<NoticeSource>(v);
    EXPECT_EQ(parse_notice_source(notice_source_name(s)), s);
  }
  const auto after_last_source = static_cast<std::uint8_t>(static_cast<std::uint8_t>(NoticeSource::Delivery) + 1);
  EXPECT_THROW((void)notice_source_name(static_cast<NoticeSource>(after_last_source)), std::out_of_range);
  // A round trip would also pass with a misspelt name, as long as both directions agree on it.
  // These lines pin the spelling itself.
  EXPECT_EQ(notice_code_name(NoticeCode::FilePostProcessFailed), "FilePostProcessFailed");
  EXPECT_EQ(notice_code_name(NoticeCode::SettingsReset), "SettingsReset");
  EXPECT_EQ(notice_level_name(NoticeLevel::Warning), "warning");
  EXPECT_EQ(parse_notice_source("file"), NoticeSource::File);
  EXPECT_EQ(parse_notice_source("history"), NoticeSource::History);
  EXPECT_EQ(notice_code_name(NoticeCode::PasteIncomplete), "PasteIncomplete");
  EXPECT_EQ(notice_code_name(NoticeCode::PasteKeyboardGrabbed), "PasteKeyboardGrabbed");
  EXPECT_EQ(notice_code_name(NoticeCode::PasteNotTaken), "PasteNotTaken");
  EXPECT_EQ(parse_notice_source("delivery"), NoticeSource::Delivery);
  // An unknown name gives an empty result, not an exception. Matching is case-sensitive: the
  // source is written "dictation", so "Dictation" is refused.
  EXPECT_FALSE(parse_notice_code("Nope"));
  EXPECT_FALSE(parse_notice_source("Dictation"));
}

// The overlay's card gets the text the notice is about; the store's wire
// form stays without it.
TEST(NoticeStoreTest, OnlyTheOverlayPayloadCarriesTheText) {
  Notice n = notice(NoticeSource::Delivery, NoticeCode::TypingCancelled, "3/9");
  // The leading space belongs to the text and has to survive into the payload.
  n.text = " held and windy";
  EXPECT_EQ(json::parse(overlay_notice_json(n)),
            json::parse(R"({"code":"TypingCancelled","level":"error","source":"delivery","detail":"3/9",)"
                        R"("hooked":false,"text":" held and windy"})"));
  EXPECT_FALSE(json::parse(notice_json(n)).contains("text"));
  n.text.reset();
  EXPECT_TRUE(json::parse(overlay_notice_json(n))["text"].is_null());
}

// The tray callback reads the store itself; it must run after the lock is
// released or it would deadlock.
TEST(NoticeStoreTest, TraySyncMayReadTheStore) {
  RecordingEventSink sink;
  // The callback is handed over before the store exists, so it reaches the store through this
  // pointer. It is set right after construction and before the first change, as the callback reads
  // through it.
  NoticeStore* self = nullptr;
  // Neither change can produce 99, so a callback that never ran shows up as a failure.
  std::size_t seen = 99;
  NoticeStore store(sink, [&] { seen = self->active().size(); });
  self = &store;
  store.store_notice(notice(NoticeSource::File, NoticeCode::FileTranscriptionFailed));
  EXPECT_EQ(seen, 1u);
  store.clear_notice(NoticeSource::File, NoticeCode::FileTranscriptionFailed);
  EXPECT_EQ(seen, 0u);
}

// Events leave in the order of the changes: replaying the payloads' "raised"
// notices must give the final list.
TEST(NoticeStoreTest, ConcurrentRaisersKeepEventsInChangeOrder) {
  RecordingEventSink sink;
  NoticeStore store(sink);
  std::vector<std::jthread> threads;
  // Each thread raises under a source of its own, taken from its index, and counts its details
  // from 0 to 199. The 3 x 200 stores must yield 600 events, since a store is never merged with
  // another.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        store.store_notice(notice(static_cast<NoticeSource>(t), NoticeCode::PasteFailed,
                                  std::to_string(i)));
    });
  // Destroying a jthread joins it, so all stores are finished before the payloads are read.
  threads.clear();
  const auto payloads = sink.payloads("notices-changed");
  ASSERT_EQ(payloads.size(), 600u);
  const json last = json::parse(payloads.back());
  ASSERT_EQ(last["notices"].size(), 3u);
  // Each thread's last detail is "199". If events could overtake one another, the final payload
  // might hold an older list with a smaller number in it.
  for (const auto& n : last["notices"]) EXPECT_EQ(n["detail"], "199");
  for (const auto& p : payloads) EXPECT_LE(json::parse(p)["notices"].size(), 3u);
}

}  // namespace
}  // namespace vumo::notices
