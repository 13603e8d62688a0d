#pragma once

// One application offscreen on a computer of its own (its home, its session bus and its
// keyring), driven line by line through pairing_app_driver (KIVO_PAIRING_DRIVER), with a
// default browser that hands the sign-in page's link back through the built application's
// desktop entry (KIVO_APP_BINARY).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/driven_app.h"
#include "app/sync/test_browser.h"
#include "test_support/file_bytes.h"
#include "test_support/private_keyring.h"

namespace kivo::test {

// How an application's device starts: in a new account whose keys it makes, in the named
// account without its keys, or signed out; or signed out with no server set, for a server of
// the test's own (the test's environment then says what it trusts and reaches).
inline constexpr const char* kSignedOut = "--signed-out";
inline constexpr const char* kOwnServer = "--own-server";
// The same on a library the launch makes, with its getting-started notes as a first launch has.
inline constexpr const char* kOwnServerFirstLaunch = "--own-server-first-launch";

// One application on a computer of its own, driven through its standard input and output.
class PairedApp {
 public:
  using json = nlohmann::json;

  // `extra` is added to its environment.
  PairedApp(const std::filesystem::path& place, const std::string& account,
            const std::map<std::string, std::string>& extra = {})
      : place_(place), library_(place / "library"), log_(place / "stderr.log"), extra_(extra) {
    std::filesystem::create_directories(place);
    app_.emplace(arguments(library_, account), log_, overrides(keyring_, extra_));
    const json& hello = app_->hello();
    if (!hello.value("ok", false))
      throw std::runtime_error("the application did not start: " + hello.dump() + "\n" +
                               bytesOf(log_));
    accountId_ = hello.at("accountId").get<std::string>();
    deviceId_ = hello.at("deviceId").get<std::string>();
  }
  // Quits it as the desktop does, and answers its exit status (-100 - the signal that ended it).
  int quit() { return app_->quit(); }
  // Killed at once, as a crash or a power cut ends it.
  void kill9() { app_->kill9(); }
  // Started again on the same computer and library after it ended: as it was left, with the
  // account and the server it had.
  bool relaunch() {
    app_.reset();
    app_.emplace(arguments(library_, kOwnServer), log_, overrides(keyring_, extra_));
    return app_->started();
  }
  // Holds it still, or lets it go on: its own passes then cannot run in between.
  void pause(bool paused) const { app_->pause(paused); }

  const std::string& accountId() const { return accountId_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::filesystem::path& library() const { return library_; }
  // This computer's default browser, which opens the sign-in page at once.
  TestBrowser browser(const std::string& caFile) const {
    return browserFollowing(TestBrowser::continueLinkOf(caFile));
  }
  // One that follows the page as `follow` says (TestBrowser's).
  TestBrowser browserFollowing(const std::string& follow) const {
    TestBrowser browser(place_, library_, KIVO_APP_BINARY,
                        keyring_.environment().at("XDG_DATA_HOME"),
                        keyring_.home() / "XDG_CONFIG_HOME", TestBrowser::Following{follow});
    browser.letGo();
    return browser;
  }
  // This computer's environment, for another program run on it.
  std::map<std::string, std::string> environment() const { return overrides(keyring_, {}); }
  const std::filesystem::path& log() const { return log_; }
  // The end of what it wrote to its standard error.
  std::string errors() const { return app_->errors(); }

  json send(const json& command) { return app_->send(command); }
  // Asks until `condition` holds of the answer, for two minutes at most.
  json until(const json& command, const std::function<bool(const json&)>& condition) {
    return app_->until(command, condition);
  }
  json ask(const std::string& what, const std::string& key = {}, const std::string& value = {}) {
    json command{{"do", what}};
    if (!key.empty()) command[key] = value;
    return send(command);
  }
  bool shows(const std::string& text) { return ask("shows", "text", text).value("value", false); }
  bool showsSoon(const std::string& text) {
    return until(json{{"do", "shows"}, {"text", text}},
                 [](const json& a) { return a.value("value", false); })
        .value("value", false);
  }
  bool enabled(const std::string& text) {
    return ask("enabled", "text", text).value("value", false);
  }
  std::string words() { return ask("words").value("value", ""); }
  std::string wordsSoon() {
    return until(json{{"do", "words"}}, [](const json& a) { return !a.value("value", "").empty(); })
        .value("value", "");
  }
  // The one-time recovery words once their grid shows, in order; none when a cell is not
  // numbered as its place.
  std::string recoveryWordsSoon() {
    const json cells = until(json{{"do", "cells"}}, [](const json& a) {
                         return !a.value("value", json::array()).empty();
                       }).value("value", json::array());
    std::string words;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string cell = cells[i].get<std::string>();
      const std::string number = std::to_string(i + 1) + ". ";
      if (!cell.starts_with(number)) return "";
      words += (i ? " " : "") + cell.substr(number.size());
    }
    return words;
  }
  json click(const std::string& text) { return ask("click", "text", text); }
  // Clicks once the button is there and enabled.
  json press(const std::string& text) {
    return until(json{{"do", "click"}, {"text", text}},
                 [](const json& a) { return a.value("ok", false); });
  }
  // Brings the pairing window to the front until it is the active one (the main window the
  // launch opened may take the front after it).
  bool front() {
    return until(json{{"do", "front"}}, [](const json& a) { return a.value("active", false); })
        .value("active", false);
  }
  bool away() {
    return !until(json{{"do", "away"}}, [](const json& a) {
              return !a.value("active", true);
            }).value("active", true);
  }
  bool show(const std::string& view) {
    return ask("show", "view", view).value("ok", false) && front();
  }
  json idle() {
    return until(json{{"do", "state"}}, [](const json& a) { return !a.value("busy", true); });
  }
  // Saves what a person would see, and answers the file.
  std::filesystem::path screenshot(const std::string& name) {
    std::filesystem::create_directories(KIVO_SCREENSHOTS);
    const std::filesystem::path file = std::filesystem::path(KIVO_SCREENSHOTS) / (name + ".png");
    EXPECT_TRUE(ask("grab", "path", file.string()).value("ok", false)) << name;
    return file;
  }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& library,
                                            const std::string& account) {
    std::vector<std::string> args{KIVO_PAIRING_DRIVER, "--data-dir", library.string()};
    if (account.empty()) {
      args.push_back("--new-account");
    } else if (account == kSignedOut || account == kOwnServer || account == kOwnServerFirstLaunch) {
      args.push_back(account);
    } else {
      args.push_back("--account");
      args.push_back(account);
    }
    return args;
  }
  // Its own session bus and keyring, and its own configuration, caches and temporary files.
  static std::map<std::string, std::string> overrides(
      const PrivateKeyring& keyring, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = keyring.environment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
      const std::filesystem::path folder = keyring.home() / name;
      std::filesystem::create_directories(folder);
      env[name] = folder.string();
    }
    env["WAYLAND_DISPLAY"] = TestBrowser::kNoDisplay;
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
  }

  PrivateKeyring keyring_;
  std::filesystem::path place_;
  std::filesystem::path library_;
  std::filesystem::path log_;
  std::map<std::string, std::string> extra_;
  std::optional<DrivenApp> app_;
  std::string accountId_;
  std::string deviceId_;
};

}  // namespace kivo::test
