#include "automation/base/automation_context.h"

#include <gtest/gtest.h>

#include <system_error>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

TEST(AutomationContext, LaunchersReportRefusalAndStartFailureApart) {
  const AutomationError refused(ErrorCode::appUnavailable, "Kivo Notes could not be launched");
  // The URL is one argument, never shell text: a metacharacter changes nothing.
  EXPECT_NO_THROW(AutomationContext::launcherRunning("true")("kivonotes://open?id=a;false"));
  EXPECT_EQ(test::errorOf<AutomationError>(
                [] { AutomationContext::launcherRunning("false")("kivonotes://open"); }),
            refused);
  EXPECT_EQ(test::errorOf<AutomationError>(
                [] { AutomationContext::failingLauncher("kivonotes://open"); }),
            refused);
  const auto startError = test::errorOf<std::system_error>(
      [] { AutomationContext::launcherRunning("/nonexistent/kivo-launcher")("kivonotes://open"); });
  ASSERT_TRUE(startError);
  EXPECT_EQ(startError->code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kivo
