#pragma once

// The server and the computers of one history played through the running applications.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "own_server_apps.h"
#include "syncengine/cutting_relay.h"
#include "syncengine/random_history_device.h"

namespace kivo::test::app_history {

// A running application's library, opened by this test as another program opens it.
struct LibraryView final : HistoryDevice {
  explicit LibraryView(const fs::path& root)
      : paths_{root}, db_(paths_.databaseURL()), store_(db_, nullptr, paths_) {}
  AppDatabase& db() override { return db_; }
  NoteStore& store() override { return store_; }
  const AppPaths& paths() override { return paths_; }
  SyncRunSummary run(CuttingTransport::Cut, const std::shared_ptr<LockedNoteAccess>&,
                     const std::optional<std::string>&) override {
    throw std::logic_error("the application syncs by itself");
  }
  std::optional<std::string> accountEnvelope() override { return std::nullopt; }

  AppPaths paths_;
  AppDatabase db_;
  NoteStore store_;
};

// One computer: its application, whose every connection to the server's address passes a
// relay of its own, and its browser for signing in, which goes to the server itself.
struct Computer {
  Computer(const fs::path& place, const OwnServer& server, const fs::path& passkeys,
           const std::string& host, int serverPort)
      : relay(serverPort),
        app(place, kOwnServerFirstLaunch,
            {{"KIVONOTES_SYNC_TEST_CONNECT_TO", host + ":" + std::to_string(serverPort) +
                                                    ":127.0.0.1:" + std::to_string(relay.port())}}),
        browser(app.browserFollowing(chromiumFollowing(
            server.caFile(), passkeys,
            place.parent_path() / (place.filename().string() + "-browser.log")))) {}

  CuttingRelay relay;
  PairedApp app;
  TestBrowser browser;
  int away = 0;    // steps left while its address refuses
  int closed = 0;  // steps left while its application is not running
  std::unique_ptr<LibraryView> view;
  // The name the account lists it by, as its own Sync tab last showed it.
  std::string name;
  // The markers of every line written here; how many of them it may have sent, written while
  // it ran, reached the server and was in the account; and how many came before the account
  // removed it, while it is removed.
  std::vector<std::string> wrote;
  std::size_t sendable = 0;
  bool removed = false;
  std::size_t removedAt = 0;
};

// One history's server and computers, paired in one account.
struct World {
  std::uint64_t seed = 0;
  fs::path folder;
  std::unique_ptr<OwnServer> server;
  std::string host;
  int port = 0;
  std::string words;  // the account's recovery words
  std::vector<std::unique_ptr<Computer>> computers;

  // The next computer, its application started on a new library of its own.
  std::unique_ptr<Computer> newComputer() const {
    return std::make_unique<Computer>(folder / ("computer" + std::to_string(computers.size())),
                                      *server, folder / "passkeys.json", host, port);
  }
};

}  // namespace kivo::test::app_history
