/*
 * Checks that a OnceCell keeps the first value it is given, both when four threads race to fill it
 * and when one thread uses it alone.
 */
#include "base/sync/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vumo {
namespace {

TEST(OnceCell, FirstValueWinsAndEveryCallerSeesIt) {
  for (int round = 0; round < 20; ++round) {
    OnceCell<std::string> cell;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the slots need no lock and are read after the
    // joins.
    std::vector<std::string> seen(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        if (cell.set("value " + std::to_string(t))) ++winners;
        // A losing `set` returns only once the winner's value is complete.
        seen[t] = *cell.get();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    for (const auto& s : seen) EXPECT_EQ(s, *cell.get());
    // The cell is already full, so this lambda does not run.
    EXPECT_EQ(cell.get_or_init([] { return std::string("late"); }), *cell.get());
  }
}

TEST(OnceCell, EmptyUntilFilled) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
  EXPECT_FALSE(cell.set(8));
  EXPECT_EQ(*cell.get(), 7);
}

}  // namespace
}  // namespace vumo
