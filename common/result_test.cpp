/*
 * Checks that an error's kind survives every layer of context and that errno numbers map to the
 * expected kind and text.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace {

using wm::Error;
using wm::ErrorKind;

TEST(ErrorKind, ContextKeepsTheKindOfTheCause) {
  const Error plain("plain");
  EXPECT_EQ(plain.kind(), ErrorKind::kOther);

  const Error cause("status: NotFound", ErrorKind::kNotFound);
  // The first call copies the const cause and the second moves from the temporary, so both
  // overloads of context run; the last text added is in front.
  const Error wrapped = cause.context("Failed to read").context("Failed twice");
  EXPECT_TRUE(wrapped.is(ErrorKind::kNotFound));
  EXPECT_EQ(wrapped.message(), "Failed twice");

  wm::Result<int> failed = wm::fail(ErrorKind::kUnavailable, "down");
  EXPECT_EQ(wm::with_context(failed, "outer").error().kind(), ErrorKind::kUnavailable);
}

TEST(ErrorKind, OsErrorsCarryTheirKind) {
  // ENOMEM has no case in the mapping and covers its default branch.
  const struct {
    int number;
    ErrorKind kind;
  } cases[] = {
      {EEXIST, ErrorKind::kAlreadyExists},   {ESRCH, ErrorKind::kNotFound},
      {ENOENT, ErrorKind::kNotFound},        {EPERM, ErrorKind::kPermissionDenied},
      {EINVAL, ErrorKind::kInvalidArgument}, {ENOMEM, ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    const Error error = wm::os_error(c.number);
    EXPECT_EQ(error.kind(), c.kind) << c.number;
    EXPECT_EQ(error.message(), wm::os_error_text(c.number));
  }
}

}  // namespace
