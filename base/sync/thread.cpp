/*
 * Names threads, lowers their priority and runs work on a thread with a chosen stack size, through
 * direct pthread and Linux calls. Naming passes through one shortening step, so a long name still
 * reaches the system in cut form. The priority and stack functions return the system's error text
 * when a call fails.
 */
#include "base/sync/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "base/text/unicode.h"

namespace vumo {

std::string os_thread_name(std::string_view name) {
  // Linux allows 16 bytes including the terminating NUL and rejects a longer name outright, so the
  // cut must come first.
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  return std::string(name.substr(0, text::utf8_cut_point(name, kMax)));
}

void set_current_thread_name(std::string_view name) {
  std::string short_name = os_thread_name(name);
  pthread_setname_np(pthread_self(), short_name.c_str());
  if (short_name.size() != name.size()) {
    log::debug("vumo::thread", "thread \"{}\" runs as \"{}\"", name, short_name);
  }
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::expected<void, std::string> lower_current_thread_priority() {
  // On Linux the nice value belongs to each thread, named by its id.
  constexpr int kBackgroundNice = 10;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<void, std::string> run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> fn) {
  // Lives on the caller's stack and reaches the new thread by pointer, which holds only because
  // the join below outlasts that thread.
  struct Job {
    std::string name;
    std::function<void()> fn;
  } job{std::move(name), std::move(fn)};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        +[](void* arg) -> void* {
          auto* j = static_cast<Job*>(arg);
          set_current_thread_name(j->name);
          // An exception leaving fn would end the process, as nothing here catches it.
          j->fn();
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  // The pthread calls return their error code rather than setting errno, so rc carries the first
  // failure past the attribute cleanup.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vumo
