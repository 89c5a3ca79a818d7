// An import of hours of audio, and the job that transcribes it, hold only a
// few megabytes: the file is copied and read a slice at a time. Resident
// memory says nothing under a sanitizer, which keeps freed memory aside, so
// only the normal build runs this test.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/peak_memory.h"
#include "tests/transcription_jobs/jobs_process_fixture.h"

namespace vumo::transcription_jobs {
namespace {

using namespace vumo::transcription_jobs::testing;

// Sanitizers keep freed memory aside, so resident memory says nothing there.
#if defined(VUMO_SANITIZE) || defined(VUMO_TSAN)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

TEST_F(TranscriptionJobsProcessTest, AnImportOfHoursAndItsJobHoldOnlyAFewMegabytes) {
  // Two hours of 16 kHz speech (230 MB): the 11 s slots of the talk, over and
  // over. Held as floats it would take 460 MB.
  const fs::path talk = long_talk();
  auto slot = audio::WavSampleReader::open(talk).value().read(11 * 16000).value();
  std::string pcm(slot.size() * 2, '\0');
  for (std::size_t i = 0; i < slot.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(slot[i] * 32767.0f));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  const std::uint64_t slots = 2 * 3600 / 11;
  const std::uint64_t samples = slots * slot.size();
  const fs::path big = dir_.path() / "two hours.wav";
  {
    std::ofstream out(big, std::ios::binary);
    std::string header(44, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int b = 0; b < 4; ++b) header[at + b] = static_cast<char>(v >> (8 * b));
    };
    header.replace(0, 4, "RIFF");
    put32(4, static_cast<std::uint32_t>(36 + 2 * samples));
    header.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put32(20, 1 | (1 << 16));  // PCM, one channel
    put32(24, 16000);
    put32(28, 32000);
    put32(32, 2 | (16 << 16));  // 2 bytes a frame, 16 bits
    header.replace(36, 4, "data");
    put32(40, static_cast<std::uint32_t>(2 * samples));
    out << header;
    for (std::uint64_t i = 0; i < slots; ++i) out << pcm;
  }
  fs::remove(talk);

  vumo::testing::PeakMemory importing([] { return std::vector<pid_t>{::getpid()}; });
  auto entry = queue_file_transcription(*jobs_, big);
  const double import_mib = importing.growth_mib();
  ASSERT_TRUE(entry) << entry.error();
  auto stored = audio::WavSampleReader::open(history_->recordings_dir() / entry->file_name);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->total(), samples);
  EXPECT_EQ(fs::file_size(history_->recordings_dir() / entry->file_name), 44 + 2 * samples);

  // The job reads the recording a slice at a time: let it get through a
  // percent of it, then stop it.
  vumo::testing::PeakMemory transcribing([] { return std::vector<pid_t>{::getpid()}; });
  const std::string started = transcription_job_json(entry->id, Status::running(0));
  auto progressed = [&](const std::string& e) {
    return e.find("\"running\"") != std::string::npos && e != started;
  };
  for (int i = 0; i < 6000; ++i) {
    auto all = events_.recorded.payloads(kTranscriptionJobEvent);
    if (std::any_of(all.begin(), all.end(), progressed)) break;
    std::this_thread::sleep_for(50ms);
  }
  const double job_mib = transcribing.growth_mib();
  jobs_->cancel_entry(entry->id);
  const auto events = wait_for_end(entry->id);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), progressed)) << "the job made no progress";
  EXPECT_EQ(events.back(), transcription_job_json(entry->id, Status::finished()));

  std::printf("peak memory above the start: import %.1f MiB, job %.1f MiB (recording %.0f MB)\n", import_mib,
              job_mib, static_cast<double>(2 * samples) / 1e6);
  if (kMemoryMeasurable) {
    EXPECT_LT(import_mib, 48.0) << "the import holds the file in memory";
    EXPECT_LT(job_mib, 96.0) << "the job holds the recording in memory";
  }
}

}  // namespace
}  // namespace vumo::transcription_jobs
