/*
 * Pins the exact wording of the hub client's errors, how they copy and which of them count as a
 * full disk. Two of the tests are tables: each row builds an error through its factory and states
 * what is expected, and a loop checks the rows. The texts are compared whole, so any change of
 * wording, quoting or spacing in display() or debug() has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "hub-client/src/hub_error.h"

namespace vumo::hub {
namespace {

// Has at least one row for every kind, so a new kind needs a row too. Extra rows cover the places
// where one kind has several outcomes, such as the two TryAcquire states or a status code with no
// known name.
TEST(HubError, DisplayAndDebugTexts) {
  struct Case {
    HubError error;
    HubError::Kind kind;
    std::string display;
    std::string debug;
  };
  // Raw strings hold the debug forms that contain quotes, so the expected text reads as it is
  // printed. The Windows path shows the difference between the forms: display() leaves its
  // backslashes alone, while debug() doubles them. The errno row uses 2, ENOENT, and expects the
  // system's English text for it.
  const Case cases[] = {
      {HubError::missing_header("etag"), HubError::Kind::MissingHeader, "Header etag is missing",
       R"(MissingHeader("etag"))"},
      {HubError::missing_header("content-range"), HubError::Kind::MissingHeader, "Header content-range is missing",
       R"(MissingHeader("content-range"))"},
      {HubError::missing_header("x-repo-commit"), HubError::Kind::MissingHeader, "Header x-repo-commit is missing",
       R"(MissingHeader("x-repo-commit"))"},
      {HubError::invalid_header("etag"), HubError::Kind::InvalidHeader, "Header etag is invalid",
       R"(InvalidHeader("etag"))"},
      {HubError::invalid_header_value(), HubError::Kind::InvalidHeaderValue,
       "Invalid header value failed to parse header value", "InvalidHeaderValue(InvalidHeaderValue { _priv: () })"},
      {HubError::to_str(), HubError::Kind::ToStr, "header value is not a string", "ToStr(ToStrError { _priv: () })"},
      {HubError::request_error("Connection refused", "connect"), HubError::Kind::RequestError,
       "request error: Connection refused", R"(RequestError(Error { kind: "connect", message: "Connection refused" }))"},
      {HubError::parse_int(), HubError::Kind::ParseIntError, "Cannot parse int",
       "ParseIntError(ParseIntError { kind: InvalidDigit })"},
      {HubError::io_errno(2), HubError::Kind::IoError, "I/O error No such file or directory (os error 2)",
       R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {HubError::too_many_retries(HubError::cancelled()), HubError::Kind::TooManyRetries,
       "Too many retries: Download cancelled", "TooManyRetries(Cancelled)"},
      {HubError::try_acquire(false), HubError::Kind::TryAcquireError, "Try acquire: no permits available",
       "TryAcquireError(NoPermits)"},
      {HubError::try_acquire(true), HubError::Kind::TryAcquireError, "Try acquire: semaphore closed",
       "TryAcquireError(Closed)"},
      {HubError::acquire(), HubError::Kind::AcquireError, "Acquire: semaphore closed", "AcquireError(AcquireError(()))"},
      {HubError::join("task failed"), HubError::Kind::Join, "Join: task failed", R"(Join(JoinError::Panic("task failed")))"},
      {HubError::lock_acquisition("/c/blobs/E.lock"), HubError::Kind::LockAcquisition,
       "Lock acquisition failed: /c/blobs/E.lock", R"(LockAcquisition("/c/blobs/E.lock"))"},
      {HubError::lock_acquisition("C:\\c\\E.lock"), HubError::Kind::LockAcquisition,
       "Lock acquisition failed: C:\\c\\E.lock", R"(LockAcquisition("C:\\c\\E.lock"))"},
      {HubError::cancelled(), HubError::Kind::Cancelled, "Download cancelled", "Cancelled"},
      {HubError::range_not_supported(200), HubError::Kind::RangeNotSupported,
       "Server ignored Range request (status 200 OK)", "RangeNotSupported(200)"},
      {HubError::range_not_supported(299), HubError::Kind::RangeNotSupported,
       "Server ignored Range request (status 299 <unknown status code>)", "RangeNotSupported(299)"},
      {HubError::size_mismatch(100, 50), HubError::Kind::SizeMismatch, "Expected 100 bytes, received 50",
       "SizeMismatch { expected: 100, received: 50 }"},
  };
  for (const auto& c : cases) {
    // The expected display text is added to the message because the kind alone would not tell
    // which row failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The tags keep their declared order.
  EXPECT_EQ(static_cast<int>(HubError::Kind::MissingHeader), 0);
  // Kind numbers are part of what is checked: a kind inserted before Cancelled without renumbering
  // by hand would not shift these values, but a changed number would fail.
  EXPECT_EQ(static_cast<int>(HubError::Kind::Cancelled), 12);
  EXPECT_EQ(static_cast<int>(HubError::Kind::SizeMismatch), 14);
}

TEST(HubError, CopiesKeepTheInnerError) {
  HubError outer = HubError::too_many_retries(HubError::size_mismatch(3, 1));
  // This is the copy constructor, not the assignment operator.
  HubError copy = outer;
  // Stops the test if the inner error was dropped, in which case the texts below would end in an
  // empty cause.
  ASSERT_NE(copy.inner(), nullptr);
  EXPECT_EQ(copy.display(), "Too many retries: Expected 3 bytes, received 1");
  EXPECT_EQ(copy.debug(), "TooManyRetries(SizeMismatch { expected: 3, received: 1 })");
}

// Covers both errno values that mean no room, the disk's and the quota's, and one of them wrapped
// in TooManyRetries. The false rows show that neither an I/O kind nor a wrapper is enough by
// itself: EIO has another errno, the WriteZero error has code 0, and the wrapped size mismatch is
// no I/O error.
TEST(HubError, OnlyAFullDiskOrQuotaIsOutOfSpace) {
  const struct {
    HubError error;
    bool out_of_space;
  } cases[] = {
      {HubError::io_errno(ENOSPC), true},
      {HubError::io_errno(EDQUOT), true},
      {HubError::too_many_retries(HubError::io_errno(ENOSPC)), true},
      {HubError::io_errno(EIO), false},
      {HubError::io_custom("WriteZero", "failed to write whole buffer"), false},
      {HubError::request_error("Connection reset by peer", "body"), false},
      {HubError::too_many_retries(HubError::size_mismatch(3, 1)), false},
      {HubError::cancelled(), false},
  };
  // The debug form labels a failing row, since it shows the errno and any wrapped cause.
  for (const auto& c : cases) EXPECT_EQ(c.error.out_of_space(), c.out_of_space) << c.error.debug();
}

}  // namespace
}  // namespace vumo::hub
