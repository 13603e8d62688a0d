#pragma once

// A device of a random history: its library, and an engine that talks to the service through a
// transport that cuts a run off where the history says.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "gettingstarted/getting_started_notes.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_protocol.h"

namespace kivo::test {

// Between a device's engine and the service: cuts a run off before its nth request, or lets the
// nth request through and loses its answer, as a killed process or a dropped connection would.
class CuttingTransport final : public SyncTransport {
 public:
  explicit CuttingTransport(std::shared_ptr<SyncTransport> inner) : inner_(std::move(inner)) {}
  struct Cut {
    int atRequest = 0;  // 0: none
    bool afterSending = false;
    // Runs on the run's own thread just before its nth request, as another process writing to
    // the library between two steps of the run.
    int writeAt = 0;
    std::function<void()> write;
  };
  void arm(Cut cut) {
    cut_ = std::move(cut);
    requests_ = 0;
  }

  SyncPushResult push(const std::vector<SyncMutation>& mutations, std::stop_token stop) override {
    before();
    SyncPushResult result = inner_->push(mutations, stop);
    after();
    return result;
  }
  SyncPullResult pull(std::int64_t after_, std::stop_token stop) override {
    before();
    SyncPullResult page = inner_->pull(after_, stop);
    after();
    return page;
  }
  void ack(std::int64_t cursor, std::stop_token stop) override {
    before();
    inner_->ack(cursor, stop);
    after();
  }

 private:
  struct CutOff : std::runtime_error {
    CutOff() : std::runtime_error("cut off") {}
  };
  void before() {
    ++requests_;
    if (cut_.write && requests_ == cut_.writeAt) std::exchange(cut_.write, nullptr)();
    if (cut_.atRequest == requests_ && !cut_.afterSending) throw CutOff();
  }
  void after() {
    if (cut_.atRequest == requests_ && cut_.afterSending) throw CutOff();
  }
  std::shared_ptr<SyncTransport> inner_;
  Cut cut_;
  int requests_ = 0;
};

// One device of a history: its library and an engine that talks through a CuttingTransport.
struct HistoryDevice {
  virtual ~HistoryDevice() = default;
  virtual AppDatabase& db() = 0;
  virtual NoteStore& store() = 0;
  virtual const AppPaths& paths() = 0;
  // With `access`, as a device whose notes password was typed.
  virtual SyncRunSummary run(CuttingTransport::Cut cut,
                             const std::shared_ptr<LockedNoteAccess>& access,
                             const std::optional<std::string>& password) = 0;
  // The notes-password envelope the account holds on the service, as the engine reads it.
  virtual std::optional<std::string> accountEnvelope() = 0;
  // Whether the account can remove this device and take it back as a new one.
  virtual bool canRejoin() const { return false; }
  // The account removes this device, as its owner does from another computer.
  virtual void remove() {}
  // The removed computer joins again as a new device, its library as it was.
  virtual void rejoin() {}
  // Whether the device can sign in by the account's recovery words.
  virtual bool canRecover() const { return false; }
  // The device signs in by the recovery words under a new identity of the account, with the
  // keys the words open, its library as it was.
  virtual void recover() {}
  // The device's next connection to the object store is cut once `bytes` have passed through
  // it (0: none); false where the device offers no such cut.
  virtual bool cutBlobs(std::int64_t /*bytes*/) { return false; }
  // A computer of this device's account that never had its library: a new library, seeded with
  // the getting-started notes as a new one is, that signs in by the account's recovery words
  // before its first sync; none where the account offers no words.
  virtual std::unique_ptr<HistoryDevice> newComputer() { return nullptr; }
};

// The library a new computer starts with at `root`: the getting-started notes alone, sync not
// on yet.
inline void seedNewLibrary(const std::filesystem::path& root) {
  const AppPaths paths{root};
  paths.createDirectories();
  const AppDatabase db(paths.databaseURL());
  GettingStartedNotes::seedIfNew(NoteStore(db, nullptr, paths), true);
}

// A library of the fixtures (db, paths, store, blobs and engine members) as a history device.
template <class Library>
struct LibraryDevice final : HistoryDevice {
  LibraryDevice(std::unique_ptr<Library> owned, const std::shared_ptr<SyncTransport>& inner,
                const std::string& accountId, const SymmetricKey& vaultKey)
      : library(std::move(owned)), accountId(accountId), vaultKey(vaultKey) {
    connect(inner);
  }
  // How the account removes the device, and how the device joins again: a new identity whose
  // transport (the library's own and its blobs' renewed with it) the engine talks through.
  struct Membership {
    std::function<void(Library&)> remove;
    std::function<std::shared_ptr<SyncTransport>(Library&)> rejoin;
    // Signs in by the recovery words: the transport of the new identity, and the vault key the
    // words opened.
    std::function<std::pair<std::shared_ptr<SyncTransport>, SymmetricKey>(Library&)> recover;
  };
  LibraryDevice(std::unique_ptr<Library> owned, const std::shared_ptr<SyncTransport>& inner,
                const std::string& accountId, const SymmetricKey& vaultKey, Membership membership)
      : LibraryDevice(std::move(owned), inner, accountId, vaultKey) {
    this->membership = std::move(membership);
  }
  AppDatabase& db() override { return library->db; }
  NoteStore& store() override { return library->store; }
  const AppPaths& paths() override { return library->paths; }
  SyncRunSummary run(CuttingTransport::Cut cut, const std::shared_ptr<LockedNoteAccess>& access,
                     const std::optional<std::string>& password) override {
    transport->arm(std::move(cut));
    return library->engine->run(access, password);
  }
  std::optional<std::string> accountEnvelope() override {
    transport->arm({});
    const auto bundle = library->engine->fetchRemoteKeyBundle();
    if (!bundle) return std::nullopt;
    return bundle->envelope;
  }
  bool canRejoin() const override { return membership.remove && membership.rejoin; }
  void remove() override { membership.remove(*library); }
  void rejoin() override { connect(membership.rejoin(*library)); }
  bool canRecover() const override { return static_cast<bool>(membership.recover); }
  void recover() override {
    auto [inner, key] = membership.recover(*library);
    vaultKey = std::move(key);
    connect(inner);
  }
  bool cutBlobs(std::int64_t bytes) override {
    if (!blobCut) return false;
    blobCut(bytes);
    return true;
  }
  std::unique_ptr<HistoryDevice> newComputer() override {
    return newcomer ? newcomer() : nullptr;
  }
  std::unique_ptr<Library> library;
  std::string accountId;
  SymmetricKey vaultKey;
  std::shared_ptr<CuttingTransport> transport;
  Membership membership;
  std::function<void(std::int64_t)> blobCut;
  std::function<std::unique_ptr<HistoryDevice>()> newcomer;

 private:
  void connect(const std::shared_ptr<SyncTransport>& inner) {
    transport = std::make_shared<CuttingTransport>(inner);
    library->engine.reset();
    library->engine = std::make_unique<SyncEngine>(library->db, library->paths, accountId,
                                                   vaultKey, transport, library->blobs);
  }
};

}  // namespace kivo::test
