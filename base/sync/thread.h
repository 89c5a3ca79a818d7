// Named threads.
//
// Every long-lived thread of the application gets a name so that it can be
// told apart in a debugger, `top -H` and crash reports. The OS keeps at most
// 15 bytes of a name; the thread gets the truncated name (cut at a character
// boundary) and the full name is logged at debug level.
#pragma once

#include <expected>
#include <functional>

#include <concepts>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace vumo {

// The name the OS keeps for `name`: at most 15 bytes, never ending inside a
// UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the OS keeps it.
std::string current_thread_name();

// Gives the calling thread a low CPU priority (nice 10): while the CPU is
// contended it gets about a tenth of what a thread of normal priority gets.
// For background work that must not slow what a user waits for, yet must
// still advance on a machine kept busy by other programs (the lowest
// priority would leave it next to nothing there). The reason when the
// system refused.
std::expected<void, std::string> lower_current_thread_priority();

// Runs `fn` on a new thread named `name` with a stack of `stack_bytes` and
// waits for it; the reason when the thread cannot be created.
std::expected<void, std::string> run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> fn);

// Starts `fn` on a new thread named `name`. `fn` may take a std::stop_token,
// which the returned jthread requests when it is destroyed (before joining).
template <class F>
std::jthread spawn_named(std::string name, F&& fn) {
  return std::jthread([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      std::invoke(fn, std::move(stop));
    } else {
      std::invoke(fn);
    }
  });
}

}  // namespace vumo
