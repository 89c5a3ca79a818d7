// A program built on the single-instance service, for its tests: the first
// launch prints "primary", waits for one handed-over launch, prints its
// arguments as a JSON array and ends; a later launch hands its arguments over
// and ends with 0. Usage: single_instance_probe <socket> [arguments...]

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/json/value.h"
#include "platform/shell/single_instance/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vumo::shell::SecondLaunch mine;
  mine.args.assign(argv, argv + argc);
  mine.cwd = "/";
  std::mutex m;
  std::condition_variable cv;
  std::optional<vumo::shell::SecondLaunch> got;
  auto claim = vumo::shell::claim_single_instance(argv[1], mine);
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().c_str());
    return 3;
  }
  if (claim->handed_over) return 0;
  claim->instance->serve([&](vumo::shell::SecondLaunch l) {
    std::lock_guard lock(m);
    got = std::move(l);
    cv.notify_all();
  });
  std::printf("primary\n");
  std::fflush(stdout);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return got.has_value(); });
  std::printf("%s\n", vumo::json::write(vumo::json::Value(got->args)).c_str());
  std::fflush(stdout);
  return 0;
}
