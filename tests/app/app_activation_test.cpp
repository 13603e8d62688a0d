/*
 * Takes an AppDelegate through launch and activation in one process, to show that a capture queued
 * after launch waits in the share inbox until the application becomes active. Activation must turn
 * it into a note and a receipt before the call returns, since the test queries the database
 * straight afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "captureinbox/capture_inbox.h"
#include "shell/app_delegate.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kItem = "0190a1b2-c3d4-7e5f-8a9b-000000000301";

class ActivationTest : public ::testing::Test {
 protected:
  // The variable has to be set before a test builds its AppDelegate. The destructor clears it so
  // later tests in the same process do not inherit it.
  ActivationTest() {
    confineToFolder(temp_.path());
    ::setenv("KIVONOTES_SHARE_CONTAINER", "1", 1);
  }
  ~ActivationTest() override { ::unsetenv("KIVONOTES_SHARE_CONTAINER"); }
  TempDir temp_;
  QtApplication qt_;
};

TEST_F(ActivationTest, BecomingActiveAppliesTheCapturesThatArrivedMeanwhile) {
  const fs::path library = temp_.path() / "library";
  fs::create_directory(library);
  AppDelegate delegate({"kivonotes-app", "--data-dir", library.string()});
  ASSERT_NE(delegate.app(), nullptr);
  delegate.applicationDidFinishLaunching();
  AppEnvironment& environment = delegate.app()->environment();
  ASSERT_TRUE(environment.shareInbox().has_value());

  // Written by another program while the application was in the background.
  CaptureRequest request;
  request.itemId = kItem;
  request.text = "Arrived in the background";
  environment.shareInbox()->enqueue(request, {});
  const auto captured = [&] {
    return textColumn(environment.database(),
                      "SELECT text FROM note WHERE text = 'Arrived in the background'");
  };
  // Queuing alone must not import anything.
  EXPECT_TRUE(captured().empty());
  delegate.applicationDidBecomeActive();
  EXPECT_EQ(captured().size(), 1u);
  EXPECT_EQ(textColumn(environment.database(), "SELECT itemId FROM capture_receipt"),
            std::vector<std::string>{kItem});
  environment.cancelDailyBackups();
}

}  // namespace
}  // namespace kivo::test
