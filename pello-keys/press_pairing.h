// The two sightings of the presses a passive grab takes, put together.
//
// The keyboard listener sees such a press twice: the recording of the
// server's device events shows every press of every key, in the server's
// order; the grab's copy comes on another connection, read before or after
// the recorded press, and only for the presses a grab took, in the
// server's order too. Nothing in one sighting names the other: a press is
// known by its key and the server's time in milliseconds, and two presses
// of one key may share a millisecond (a program sends both in one batch).
// So the sightings are paired by their order, key by key:
//
// - a copy belongs to the oldest unpaired recorded press of its key that
//   has its time; the recorded presses of the key before it have no copy
//   (their copy would have come first);
// - a copy whose press has yet to be read waits for it, and shows that
//   every press of its key read so far has none;
// - a recorded press read while a copy of a later press waits has none
//   either;
// - a copy older than a press read after it never meets its press (the
//   press was not kept), and is given back as such.
//
// Whatever is paired, or shown to have no pair, is handed back and
// forgotten; a press that nothing pairs is given up by the owner
// (`take_without_copy`), so the pairing keeps only the presses and copies
// still in flight. The one order the sightings cannot tell apart is a
// press no grab took followed, in the same millisecond, by a press of the
// same key that one did: the copy is then the first one's.
//
// `Press` and `Copy` are what the owner keeps with each sighting. One
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vumo::pello_keys {

template <class Press, class Copy>
class PressPairing {
 public:
  struct Result {
    std::optional<std::pair<Press, Copy>> paired;
    std::vector<Press> without_copy;  // oldest first
    std::vector<Copy> orphaned;       // copies whose press will not come
  };

  // A press of `key` that the recording showed, at server time `time`.
  Result recorded(unsigned key, std::uint32_t time, Press press) {
    Result result;
    Queues& q = keys_[key];
    while (!q.copies.empty() && before(q.copies.front().time, time)) {
      result.orphaned.push_back(std::move(q.copies.front().value));
      q.copies.pop_front();
    }
    if (q.copies.empty()) {
      q.presses.push_back({time, std::move(press)});
      if (q.presses.size() > kMaxPerKey) {
        result.without_copy.push_back(std::move(q.presses.front().value));
        q.presses.pop_front();
      }
    } else if (q.copies.front().time == time) {
      result.paired.emplace(std::move(press), std::move(q.copies.front().value));
      q.copies.pop_front();
    } else {
      result.without_copy.push_back(std::move(press));
    }
    forget_if_empty(key);
    return result;
  }

  // The copy of a press of `key` at server time `time` that a grab took.
  Result copied(unsigned key, std::uint32_t time, Copy copy) {
    Result result;
    Queues& q = keys_[key];
    while (!q.presses.empty() && before(q.presses.front().time, time)) {
      result.without_copy.push_back(std::move(q.presses.front().value));
      q.presses.pop_front();
    }
    if (q.presses.empty()) {
      q.copies.push_back({time, std::move(copy)});
      if (q.copies.size() > kMaxPerKey) {
        result.orphaned.push_back(std::move(q.copies.front().value));
        q.copies.pop_front();
      }
    } else if (q.presses.front().time == time) {
      result.paired.emplace(std::move(q.presses.front().value), std::move(copy));
      q.presses.pop_front();
    } else {
      result.orphaned.push_back(std::move(copy));
    }
    forget_if_empty(key);
    return result;
  }

  // Whether a press or a copy of `key` is in flight.
  bool tracks(unsigned key) const { return keys_.count(key) != 0; }

  // The first copy of `key` waiting for its press that `match` accepts.
  template <class Match>
  Copy* waiting_copy(unsigned key, Match match) {
    const auto it = keys_.find(key);
    if (it == keys_.end()) return nullptr;
    for (auto& c : it->second.copies)
      if (match(c.value)) return &c.value;
    return nullptr;
  }

  // Whether some unpaired press satisfies `test`.
  template <class Test>
  bool any_press(Test test) const {
    for (const auto& [key, q] : keys_)
      for (const auto& p : q.presses)
        if (test(p.value)) return true;
    return false;
  }

  // Takes out every unpaired press that `no_copy` (which may update the
  // press) says will get none, oldest first within each key.
  template <class Decide>
  std::vector<Press> take_without_copy(Decide no_copy) {
    std::vector<Press> out;
    for (auto it = keys_.begin(); it != keys_.end();) {
      auto& presses = it->second.presses;
      for (auto p = presses.begin(); p != presses.end();) {
        if (no_copy(p->value)) {
          out.push_back(std::move(p->value));
          p = presses.erase(p);
        } else {
          ++p;
        }
      }
      it = it->second.presses.empty() && it->second.copies.empty() ? keys_.erase(it) : std::next(it);
    }
    return out;
  }

 private:
  // A burst beyond this many sightings of one key in flight is no longer
  // paired in full: the oldest go, so that nothing grows without a bound.
  static constexpr std::size_t kMaxPerKey = 64;

  template <class T>
  struct Sighting {
    std::uint32_t time = 0;
    T value;
  };
  struct Queues {
    std::deque<Sighting<Press>> presses;  // recorded, no copy paired yet
    std::deque<Sighting<Copy>> copies;    // copied, their press not read yet
  };

  // Whether server time `a` comes before `b` (both wrap at 2^32 ms).
  static bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

  void forget_if_empty(unsigned key) {
    const auto it = keys_.find(key);
    if (it != keys_.end() && it->second.presses.empty() && it->second.copies.empty()) keys_.erase(it);
  }

  std::map<unsigned, Queues> keys_;
};

}  // namespace vumo::pello_keys
