#include "pello-keys/press_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vumo::pello_keys {
namespace {

// One sighting: a recorded press ('r') or a grab's copy ('c') of a key at
// a server time, named for the result.
struct Sighting {
  char kind;
  unsigned key;
  std::uint32_t time;
  std::string name;
};

// The results of feeding the sightings in order: "r1=c1" for a pair,
// "r1-" for a press shown to have no copy, "c1?" for a copy shown to have
// no press; then "r1~" for each press still unpaired, given up at the end.
std::vector<std::string> pair_up(const std::vector<Sighting>& sightings, bool& forgot_everything) {
  PressPairing<std::string, std::string> pairing;
  std::vector<std::string> out;
  for (const auto& s : sightings) {
    auto result = s.kind == 'r' ? pairing.recorded(s.key, s.time, s.name) : pairing.copied(s.key, s.time, s.name);
    for (const auto& press : result.without_copy) out.push_back(press + "-");
    for (const auto& copy : result.orphaned) out.push_back(copy + "?");
    if (result.paired) out.push_back(result.paired->first + "=" + result.paired->second);
  }
  for (const auto& press : pairing.take_without_copy([](const std::string&) { return true; }))
    out.push_back(press + "~");
  forgot_everything = !pairing.tracks(9) && !pairing.tracks(10);
  return out;
}

// Each copy meets its own press, whichever sighting comes first and
// however many presses of the key share a millisecond; a press no grab took
// is told apart by what comes after it, and nothing stays behind.
TEST(PressPairing, EachCopyMeetsItsOwnPressInTheServersOrder) {
  struct Case {
    const char* name;
    std::vector<Sighting> sightings;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"recorded first", {{'r', 9, 5, "r1"}, {'c', 9, 5, "c1"}}, {"r1=c1"}},
      {"copied first", {{'c', 9, 5, "c1"}, {'r', 9, 5, "r1"}}, {"r1=c1"}},
      {"two presses in one millisecond, both recorded first",
       {{'r', 9, 5, "r1"}, {'r', 9, 5, "r2"}, {'c', 9, 5, "c1"}, {'c', 9, 5, "c2"}},
       {"r1=c1", "r2=c2"}},
      {"two presses in one millisecond, both copied first",
       {{'c', 9, 5, "c1"}, {'c', 9, 5, "c2"}, {'r', 9, 5, "r1"}, {'r', 9, 5, "r2"}},
       {"r1=c1", "r2=c2"}},
      {"two presses in one millisecond, interleaved",
       {{'r', 9, 5, "r1"}, {'c', 9, 5, "c1"}, {'c', 9, 5, "c2"}, {'r', 9, 5, "r2"}},
       {"r1=c1", "r2=c2"}},
      {"a press paired long ago is not the next one's",
       {{'r', 9, 5, "r1"}, {'c', 9, 5, "c1"}, {'r', 9, 5, "r2"}},
       {"r1=c1", "r2~"}},
      {"an earlier press without a copy, copy before its press",
       {{'r', 9, 4, "r1"}, {'c', 9, 5, "c2"}, {'r', 9, 5, "r2"}},
       {"r1-", "r2=c2"}},
      {"an earlier press without a copy, read before the copy",
       {{'c', 9, 5, "c2"}, {'r', 9, 4, "r1"}, {'r', 9, 5, "r2"}},
       {"r1-", "r2=c2"}},
      {"a later press without a copy", {{'r', 9, 5, "r1"}, {'r', 9, 6, "r2"}, {'c', 9, 5, "c1"}}, {"r1=c1", "r2~"}},
      {"a copy whose press was not kept", {{'c', 9, 5, "c1"}, {'r', 9, 6, "r2"}}, {"c1?", "r2~"}},
      {"a copy older than a press read before it", {{'r', 9, 6, "r2"}, {'c', 9, 5, "c1"}}, {"c1?", "r2~"}},
      {"keys apart", {{'c', 9, 5, "c1"}, {'r', 10, 5, "r2"}, {'r', 9, 5, "r1"}}, {"r1=c1", "r2~"}},
      {"times that wrap", {{'r', 9, 0xffffffffu, "r1"}, {'c', 9, 0, "c2"}, {'r', 9, 0, "r2"}}, {"r1-", "r2=c2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool forgot = false;
    EXPECT_EQ(pair_up(c.sightings, forgot), c.expected);
    EXPECT_TRUE(forgot);
  }
}

// Presses that nothing pairs are given up only as the owner says, and a
// waiting copy can be told what became of it.
TEST(PressPairing, TheOwnerGivesUpPressesAndUpdatesWaitingCopies) {
  PressPairing<int, int> pairing;
  pairing.recorded(9, 5, 1);
  pairing.recorded(9, 6, 2);
  EXPECT_TRUE(pairing.any_press([](int p) { return p == 2; }));
  EXPECT_EQ(pairing.take_without_copy([](int p) { return p == 1; }), (std::vector<int>{1}));
  EXPECT_EQ(pairing.take_without_copy([](int p) { return p == 2; }), (std::vector<int>{2}));
  EXPECT_FALSE(pairing.tracks(9));

  pairing.copied(9, 7, 10);
  int* waiting = pairing.waiting_copy(9, [](int c) { return c == 10; });
  ASSERT_NE(waiting, nullptr);
  *waiting = 11;
  const auto result = pairing.recorded(9, 7, 3);
  ASSERT_TRUE(result.paired);
  EXPECT_EQ(*result.paired, (std::pair<int, int>{3, 11}));
  EXPECT_FALSE(pairing.tracks(9));
}

}  // namespace
}  // namespace vumo::pello_keys
