// Fourier transforms over FFTW (single precision), shared by every module
// that needs one, so that the whole program plans through one planner.
//
// FFTW executes plans on any thread, but its planner is global state: every
// plan in the program is made after `make_planner_thread_safe()`, which
// `RealForwardFft` calls itself and which code that plans with FFTW directly
// calls first.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace vumo::fft {

// Makes FFTW's planner safe to call from several threads at once. Idempotent
// and cheap after the first call.
void make_planner_thread_safe();

// The forward transform of real blocks of one fixed length: `size / 2 + 1`
// bins, unnormalised (a full-scale sine of a bin's frequency gives a bin of
// magnitude `size / 2`). One object is used by one thread at a time; distinct
// objects run in parallel.
class RealForwardFft {
 public:
  // `size` of at least 2; allocation failure throws std::bad_alloc.
  explicit RealForwardFft(std::size_t size);
  ~RealForwardFft();
  RealForwardFft(const RealForwardFft&) = delete;
  RealForwardFft& operator=(const RealForwardFft&) = delete;

  std::size_t size() const { return size_; }
  // The block to transform; fill it before `transform`.
  std::span<float> input();
  // Transforms the input block; the bins stay valid until the next call.
  std::span<const std::complex<float>> transform();

 private:
  struct Plan;
  std::size_t size_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace vumo::fft
