/*
 * Runs a real-to-complex FFTW transform over two buffers that a Plan owns together with the FFTW
 * plan made for them. The constructor makes the planner thread-safe first, then allocates, plans
 * and zeroes the input. After that the caller fills input(), and transform() runs the same plan
 * over the same buffers each time.
 */
#include "base/fft/real_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace vumo::fft {

void make_planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

struct RealForwardFft::Plan {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;
  ~Plan() {
    if (plan) fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
};

RealForwardFft::RealForwardFft(std::size_t size) : size_(size), plan_(std::make_unique<Plan>()) {
  make_planner_thread_safe();
  plan_->in = fftwf_alloc_real(size);
  // The spectrum of real input is conjugate-symmetric, so size / 2 + 1 bins hold all of it: 64
  // samples give 33 bins.
  plan_->out = fftwf_alloc_complex(size / 2 + 1);
  if (!plan_->in || !plan_->out) throw std::bad_alloc();
  // Estimated plans never measure, so planning is fast and leaves the
  // buffers alone.
  plan_->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), plan_->in, plan_->out, FFTW_ESTIMATE);
  if (!plan_->plan) throw std::bad_alloc();
  std::fill_n(plan_->in, size, 0.0f);
}

RealForwardFft::~RealForwardFft() = default;

std::span<float> RealForwardFft::input() { return {plan_->in, size_}; }

std::span<const std::complex<float>> RealForwardFft::transform() {
  fftwf_execute(plan_->plan);
  // fftwf_complex is float[2], laid out as std::complex<float> is.
  return {reinterpret_cast<const std::complex<float>*>(plan_->out), size_ / 2 + 1};
}

}  // namespace vumo::fft
