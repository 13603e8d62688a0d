#pragma once

// The driven program's side of tests/app/driven_app.h: one JSON command a line from standard
// input, answered on Qt's loop by one JSON line on standard output.

#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace kivo::test {

class CommandLines {
 public:
  using json = nlohmann::json;
  using Reply = std::function<void(json)>;
  // Answers one command, at once or later, through `reply`; what it throws is the answer's
  // error.
  using Handler = std::function<void(const json& command, const Reply& reply)>;

  // Writes `hello` as the first line, then answers every line in order. The end of the input
  // quits as the desktop's quit signal does.
  CommandLines(const json& hello, Handler handler)
      : handler_(std::move(handler)), input_(STDIN_FILENO, QSocketNotifier::Read) {
    std::cout << hello.dump() << std::endl;
    QObject::connect(&input_, &QSocketNotifier::activated, [this] { readSome(); });
  }

  static json failure(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

 private:
  void readSome() {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input_.setEnabled(false);
      ::raise(SIGTERM);
      return;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      const Reply reply = [](json answer) { std::cout << answer.dump() << std::endl; };
      try {
        handler_(json::parse(line), reply);
      } catch (const std::exception& e) {
        reply(failure(e.what()));
      }
    }
  }

  Handler handler_;
  QSocketNotifier input_;
  std::string pending_;
};

}  // namespace kivo::test
