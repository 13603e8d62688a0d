#include <stdlib.h>

#include "app/app_test_main.h"

int main(int argc, char** argv) {
  // The application launched here finds no notification service; the tests that need one run
  // their own bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-reminders-test-bus", 1);
  return kivo::test::runPageTests(argc, argv);
}
