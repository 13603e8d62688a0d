#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "automation/socket/app_socket_server.h"

namespace kivo::test {

// A socket server on a library folder whose handler records every request it is handed and
// answers with `answer` (by default an empty result).
class RecordingAppServer {
 public:
  using Answer = std::function<AppSocketResponse(const AppSocketRequest&, std::stop_token)>;

  RecordingAppServer(const std::filesystem::path& library, const std::filesystem::path& caches,
                     AppSocketServer::Options options = {})
      : state_(std::make_shared<State>()),
        server_(library, caches, handlerFor(state_), std::move(options)) {}

  AppSocketServer& server() { return server_; }
  void answerWith(Answer answer) {
    std::lock_guard guard(state_->lock);
    state_->answer = std::move(answer);
  }
  std::vector<AppSocketRequest> requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::vector<AppSocketRequest> requests;
    Answer answer;
  };
  static AppSocketServer::Handler handlerFor(std::shared_ptr<State> state) {
    return [state](const AppSocketRequest& request, std::stop_token token) {
      Answer answer;
      {
        std::lock_guard guard(state->lock);
        state->requests.push_back(request);
        answer = state->answer;
      }
      return answer ? answer(request, std::move(token)) : AppSocketResponse::success(request.id);
    };
  }

  std::shared_ptr<State> state_;
  AppSocketServer server_;
};

// A bare listener at a library's "app.sock" that records each request line as it arrives and
// answers it with an empty result: shows every connection, the pings included.
class LineRecorder {
 public:
  explicit LineRecorder(const std::filesystem::path& library)
      : path_((library / "app.sock").native()) {
    const auto address = AppSocket::address(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address->storage), address->length);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;
        const auto line = AppSocket::readLine(connection, AppSocket::kMaxRequestBytes,
                                              AppSocket::Clock::now() + std::chrono::seconds(5));
        if (line.status == AppSocket::LineStatus::line) {
          {
            std::lock_guard guard(lock_);
            lines_.push_back(line.bytes);
          }
          const auto request = AppSocketRequest::decode(line.bytes);
          AppSocket::writeLine(
              connection,
              appSocketLine(AppSocketResponse::success(request ? request->id : 0).jsonValue()),
              std::nullopt);
        }
        ::close(connection);
      }
    });
  }
  ~LineRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace kivo::test
