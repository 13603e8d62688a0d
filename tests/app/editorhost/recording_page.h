#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo::test {

// A page that records what it is sent and answers when the test says so.
class RecordingPage final : public EditorPage {
 public:
  struct Sent {
    HostToEditorMessage message;
    SendCompletion done;
  };
  void send(const HostToEditorMessage& message, SendCompletion done) override {
    sent.push_back({message, std::move(done)});
    if (answersAtOnce) answer(sent.size() - 1);
  }
  // Answers at once with `reloadOutcome`, or holds the waiter while it is absent.
  void reload(std::function<void(bool)> waiter) override {
    ++reloads;
    if (reloadOutcome) return waiter(*reloadOutcome);
    reloadWaiters.push_back(std::move(waiter));
  }
  void setWebView(KivoNotesWebView* view) override {
    view_ = view;
    reloadWaiters.clear();
  }
  KivoNotesWebView* webView() const override { return view_; }

  void answer(std::size_t index, std::optional<std::string> error = std::nullopt) {
    if (auto done = std::exchange(sent[index].done, nullptr)) done(std::move(error));
  }
  // Answers every message still waiting.
  void answerAll(std::optional<std::string> error = std::nullopt) {
    for (std::size_t i = 0; i < sent.size(); ++i) answer(i, error);
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (const Sent& s : sent)
      if (const T* m = std::get_if<T>(&s.message.payload)) found.push_back(*m);
    return found;
  }
  template <class T>
  std::size_t count() const {
    return all<T>().size();
  }
  std::vector<Sent> sent;
  bool answersAtOnce = true;
  std::optional<bool> reloadOutcome = true;
  int reloads = 0;
  std::vector<std::function<void(bool)>> reloadWaiters;
  KivoNotesWebView* view_ = nullptr;
};

// An editor on a fresh recording page (left in `page`) instead of the real one, its page's
// folder `resources`.
inline std::shared_ptr<QtEditorBridgeController> editorOnRecordingPage(
    AppEnvironment& environment, const std::filesystem::path& resources, RecordingPage*& page) {
  auto recording = std::make_unique<RecordingPage>();
  page = recording.get();
  QtEditorBridgeController::Options options;
  options.page = std::move(recording);
  options.editorResources = resources;
  auto controller = QtEditorBridgeController::make(environment, std::move(options));
  page->setWebView(controller->webView());
  return controller;
}

}  // namespace kivo::test
