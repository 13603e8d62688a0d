#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "store/note_store.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_queue.h"
#include "sync/sync_test_service.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"

namespace kivo::test {

// One device of an account, as plain text that a child process can be handed: its library
// folder, the account and its vault key, the device's signing seed and its session.
struct DeviceSpec {
  std::string root;
  std::string accountId;
  std::string deviceId;
  std::string vaultKey;     // base64url
  std::string signingSeed;  // base64url
  std::string credentials;  // SyncCredentials JSON

  std::vector<std::string> args() const {
    return {root, accountId, deviceId, vaultKey, signingSeed, credentials};
  }
  static DeviceSpec fromArgs(const std::vector<std::string>& args) {
    return {args.at(0), args.at(1), args.at(2), args.at(3), args.at(4), args.at(5)};
  }
};

// An account on the local service with its vault key; devices join it with libraries of their
// own.
struct EngineAccount {
  explicit EngineAccount(SyncTestService& service)
      : service(service),
        accountId(service.control("POST", "/test/accounts")["accountId"].get<std::string>()),
        vaultKey(SymmetricKey::random()) {}
  // An account made elsewhere, with its vault key.
  EngineAccount(SyncTestService& service, std::string accountId, SymmetricKey vaultKey)
      : service(service), accountId(std::move(accountId)), vaultKey(std::move(vaultKey)) {}

  DeviceSpec join(const std::filesystem::path& root) {
    const SymmetricKey seed = SymmetricKey::random();
    Ed25519PrivateKey key(seed);
    const std::string deviceId = "dev-" + SyncWire::contentHash(seed.bytes()).substr(0, 24);
    const nlohmann::json credentials = service.control(
        "POST", "/test/devices",
        {{"accountId", accountId},
         {"deviceId", deviceId},
         {"signingKey", SyncWire::base64URLEncode(key.publicKey())},
         {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())}});
    return {root.string(),
            accountId,
            deviceId,
            SyncWire::base64URLEncode(vaultKey.bytes()),
            SyncWire::base64URLEncode(seed.bytes()),
            credentials.dump()};
  }

  SyncTestService& service;
  std::string accountId;
  SymmetricKey vaultKey;
};

// A transport that tells what the engine asked of the service.
class RecordingTransport final : public SyncTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<SyncTransport> inner) : inner_(std::move(inner)) {}
  SyncPushResult push(const std::vector<SyncMutation>& mutations, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      pushSizes_.push_back(mutations.size());
      // The body as the client sends it.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const SyncMutation& mutation : mutations) list.push_back(mutation.toJSON());
      pushBodies_.push_back(nlohmann::ordered_json{{"mutations", std::move(list)}}.dump());
    }
    return inner_->push(mutations, stop);
  }
  SyncPullResult pull(std::int64_t after, std::stop_token stop) override {
    return inner_->pull(after, stop);
  }
  void ack(std::int64_t cursor, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      acks_.push_back(cursor);
    }
    inner_->ack(cursor, stop);
  }
  std::vector<std::size_t> pushSizes() const {
    std::lock_guard lock(mutex_);
    return pushSizes_;
  }
  std::vector<std::int64_t> acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  // The push bodies sent since the last call.
  std::vector<std::string> takePushBodies() {
    std::lock_guard lock(mutex_);
    return std::exchange(pushBodies_, {});
  }

 private:
  std::shared_ptr<SyncTransport> inner_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> pushSizes_;
  std::vector<std::int64_t> acks_;
  std::vector<std::string> pushBodies_;
};

// Between the engine and the service, as a faulty service or a proxy above its TLS would be:
// `damage` may rewrite every pulled change, and with `damageAnswers` the service's versions that
// turned pushes down.
class InterposedTransport final : public SyncTransport {
 public:
  explicit InterposedTransport(std::shared_ptr<SyncTransport> inner) : inner_(std::move(inner)) {}
  SyncPushResult push(const std::vector<SyncMutation>& mutations, std::stop_token stop) override {
    return pushAnswer(mutations, stop)();
  }
  PushAnswer pushAnswer(const std::vector<SyncMutation>& mutations, std::stop_token stop) override {
    if (atPush) {
      std::lock_guard lock(mutex_);
      atPush(mutations);
    }
    return [this, answer = inner_->pushAnswer(mutations, stop)] { return damaged(answer()); };
  }
  ReadyPush readyPush(const std::vector<SyncMutation>& mutations) override {
    ReadyPush ready = inner_->readyPush(mutations);
    return [this, mutations, ready = std::move(ready)](std::stop_token stop) {
      if (atPush) {
        std::lock_guard lock(mutex_);
        atPush(mutations);
      }
      return [this, answer = ready(stop)] { return damaged(answer()); };
    };
  }
  SyncPullResult pull(std::int64_t after, std::stop_token stop) override {
    SyncPullResult page = inner_->pull(after, stop);
    std::lock_guard lock(mutex_);
    pulls_.push_back(after);
    if (damage) {
      for (SyncEntity& change : page.changes) damage(change);
    }
    // Kept only for atAck: a copy of every page would cost a large pull its time and memory.
    if (atAck) lastPage_ = page;
    return page;
  }
  void ack(std::int64_t cursor, std::stop_token stop) override {
    if (atAck) {
      std::lock_guard lock(mutex_);
      atAck(cursor, lastPage_);
    }
    inner_->ack(cursor, stop);
  }
  SyncPushResult damaged(SyncPushResult answer) {
    std::lock_guard lock(mutex_);
    if (damage && damageAnswers)
      for (SyncMutationResult& result : answer.results)
        if (result.current) damage(*result.current);
    return answer;
  }
  std::vector<std::int64_t> pulls() const {
    std::lock_guard lock(mutex_);
    return pulls_;
  }

  std::function<void(SyncEntity&)> damage;
  bool damageAnswers = false;
  // Sees each acknowledgement with the page pulled last, before the service does.
  std::function<void(std::int64_t cursor, const SyncPullResult& page)> atAck;
  // Sees each push's batch before the service does.
  std::function<void(const std::vector<SyncMutation>& batch)> atPush;

 private:
  std::shared_ptr<SyncTransport> inner_;
  mutable std::mutex mutex_;
  std::vector<std::int64_t> pulls_;
  SyncPullResult lastPage_;
};

// The sealed box with one byte changed, still in canonical base64url.
inline std::string flippedCiphertext(const std::string& ciphertext) {
  std::string box = SyncWire::base64URLDecode(ciphertext);
  box[box.size() / 2] = static_cast<char>(box[box.size() / 2] ^ 0x01);
  return SyncWire::base64URLEncode(box);
}

// One library with sync turned on for its device and an engine over the local service.
struct EngineLibrary {
  EngineLibrary(SyncTestService& service, const DeviceSpec& spec)
      : spec(spec),
        paths{spec.root},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        store(db, nullptr, paths),
        http(std::make_shared<HTTPSyncTransport>(
            service.url(),
            Ed25519PrivateKey(SymmetricKey(SyncWire::base64URLDecode(spec.signingSeed))),
            std::make_shared<MemoryCredentialStore>(
                SyncCredentials::fromJSON(nlohmann::json::parse(spec.credentials))),
            service.clientOptions())),
        transport(std::make_shared<RecordingTransport>(http)),
        blobs(std::make_shared<SyncBlobTransfer>(db, paths, http, kObjectHostSuffix,
                                                 objectStoreOptions(service))),
        engine(std::make_unique<SyncEngine>(db, paths, spec.accountId,
                                            SymmetricKey(SyncWire::base64URLDecode(spec.vaultKey)),
                                            transport, blobs)) {
    SyncQueue(db).enable(spec.accountId);
  }
  ~EngineLibrary() { engine.reset(); }

  template <class... Args>
  int exec(const char* sql, const Args&... args) {
    return test::exec(db, sql, args...);
  }
  std::int64_t count(const char* sql) { return scalar<std::int64_t>(db, sql).value_or(-1); }
  // Every row of the query, one text per row with the columns joined by "|".
  std::vector<std::string> rows(const char* sql) {
    return db.read([&](Connection& c) {
      std::vector<std::string> out;
      auto statement = c.prepare(sql);
      while (statement.step()) {
        std::string row;
        for (int i = 0; i < statement.columnCount(); ++i) {
          if (i > 0) row += "|";
          row += statement.isNull(i) ? "<null>" : statement.columnText(i);
        }
        out.push_back(row);
      }
      return out;
    });
  }

  DeviceSpec spec;
  AppPaths paths;
  AppDatabase db;
  NoteStore store;
  std::shared_ptr<HTTPSyncTransport> http;
  std::shared_ptr<RecordingTransport> transport;
  std::shared_ptr<SyncBlobTransfer> blobs;
  std::unique_ptr<SyncEngine> engine;
};

// The library's engine talks through an interposed transport from now on.
inline std::shared_ptr<InterposedTransport> interpose(EngineLibrary& library) {
  auto transport = std::make_shared<InterposedTransport>(library.transport);
  library.engine.reset();
  library.engine = std::make_unique<SyncEngine>(
      library.db, library.paths, library.spec.accountId,
      SymmetricKey(SyncWire::base64URLDecode(library.spec.vaultKey)), transport, library.blobs);
  return transport;
}

// The error a call ends with, as its type's what() and the exception itself.
template <class E>
std::optional<E> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace kivo::test
