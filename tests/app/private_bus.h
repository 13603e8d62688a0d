#pragma once

#include <QString>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kivo::test {

// A D-Bus message bus of the test's own, ended with the test; its address is empty when no
// dbus-daemon could be started.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = QString(line).trimmed();
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const QString& address() const { return address_; }

 private:
  QString address_;
  int pid_ = 0;
};

}  // namespace kivo::test
