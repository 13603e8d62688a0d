// The passes over the stored remote versions: order, staleness, quarantine, the merge base, the
// apply input and the mapping of the applier's outcomes and errors.

#include "cloudapply/cloud_reconciler.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cloudpublish/cloud_outcome_resolver.h"
#include "crypto/crypto_error.h"
#include "foundation/durable_file.h"
#include "sync/sync_blob_files.h"
#include "syncapply/sync_materializer.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

// Key bundles first so that the keys a note needs are in place, external references last so
// that the notes they point at exist.
int rank(const std::string& entityType) {
  if (entityType == "keyBundle") return 0;
  if (entityType == "note") return 1;
  if (entityType == "attachment") return 2;
  if (entityType == "externalRef") return 4;
  return 3;
}

}  // namespace

// The entity's sends and their results go with the version that settles it, as does a mark that
// the cloud lost it.
void CloudReconciler::settleSends(Connection& c, const CloudEntityRef& entity) {
  for (const CloudInflight& send : CloudSyncStore::fetchInflight(
           c, "WHERE entityType=? AND entityId=?",
           {DatabaseValue(entity.entityType), DatabaseValue(entity.entityId)})) {
    c.execute("DELETE FROM ck_inflight WHERE attemptId=?", send.attemptId);
    c.execute("DELETE FROM ck_send_result WHERE attemptId=?", send.attemptId);
  }
  c.execute("DELETE FROM ck_missing WHERE entityType=? AND entityId=?", entity.entityType,
            entity.entityId);
}

// ---- CloudLocalBlobTransport

void CloudLocalBlobTransport::upload(const std::vector<std::string>&, std::stop_token) {}

std::filesystem::path CloudLocalBlobTransport::download(const std::string& hash,
                                                        std::stop_token stop) {
  const auto row =
      database_.read([&](Connection& c) -> std::optional<std::pair<std::string, std::int64_t>> {
        Statement statement =
            c.prepare("SELECT localPath, byteSize FROM sync_blob_state WHERE hash=?");
        statement.bindAll(hash);
        if (!statement.step() || statement.isNull(0)) return std::nullopt;
        return std::pair{statement.column<std::string>(0), statement.column<std::int64_t>(1)};
      });
  if (!row) throw SyncProtocolError::invalidPayload("the blob is not kept in a file here");
  return openVerifiedBlobFile(paths_.root, row->first, hash, row->second, stop).url;
}

// ---- CloudReconciler

CloudReconciler::CloudReconciler(AppDatabase database, AppPaths paths, CloudSyncStore store,
                                 std::string accountID, const SymmetricKey& vaultKey,
                                 CloudAssetPinner pinner, std::shared_ptr<CrashPoint> crash,
                                 Options options)
    : database_(database),
      paths_(paths),
      store_(std::move(store)),
      accountID_(accountID),
      applier_(database, paths, accountID, vaultKey,
               SyncMaterializer(
                   database, paths,
                   SyncPayloadReader(
                       accountID, vaultKey,
                       options.blobs ? options.blobs
                                     : std::make_shared<CloudLocalBlobTransport>(database, paths))),
               options.coordinator, options.notifier),
      reader_(CloudPayloadSealer(accountID, vaultKey)),
      pinner_(std::move(pinner)),
      crash_(crash ? std::move(crash) : CrashPoint::disabled()),
      generation_(std::move(options.generation)),
      noteAccess_(std::move(options.noteAccess)),
      notePassword_(std::move(options.notePassword)),
      firstContactBase_(std::move(options.firstContactBase)),
      locallyDeletedStarters_(std::move(options.locallyDeletedStarters)) {
  if (!generation_) generation_ = [store = store_] { return store.readGeneration(); };
}

CloudApplyReport CloudReconciler::reconcile(int maxPasses, std::stop_token stop) const {
  CloudApplyReport report;
  for (int pass = 0; pass < maxPasses; ++pass) {
    throwIfCancelled(stop);
    std::vector<CloudRemoteVersion> listed = store_.allRemote();
    std::stable_sort(listed.begin(), listed.end(),
                     [](const CloudRemoteVersion& a, const CloudRemoteVersion& b) {
                       const int ra = rank(a.entity.entityType), rb = rank(b.entity.entityType);
                       if (ra != rb) return ra < rb;
                       return a.recordName < b.recordName;
                     });
    CloudApplyReport thisPass;
    for (const CloudRemoteVersion& entry : listed) {
      const std::optional<CloudRemoteVersion> current = store_.remoteVersion(entry.recordName);
      // Replaced or settled since the listing: the next pass sees what is there now.
      if (!current || current->ver != entry.ver || current->sid != entry.sid) continue;
      const CloudEntityRef& entity = current->entity;
      switch (handle(*current, stop)) {
        case Outcome::passwordChanged:
          thisPass.passwordChanged = true;
          [[fallthrough]];
        case Outcome::applied:
          thisPass.applied.push_back(entity);
          break;
        case Outcome::dropped:
          thisPass.dropped.push_back(entity);
          break;
        case Outcome::waitingForDependency:
          thisPass.waitingForDependency.push_back(entity);
          break;
        case Outcome::waitingForUnlock:
          thisPass.waitingForUnlock.push_back(entity);
          break;
        case Outcome::waitingForUpload:
          thisPass.waitingForUpload.push_back(entity);
          break;
        case Outcome::quarantined:
          thisPass.quarantined.push_back(entity);
          break;
        case Outcome::fenced:
          thisPass.fenced.push_back(entity);
          break;
        case Outcome::retried:
          thisPass.retried.push_back(entity);
          break;
      }
    }
    const auto appendAll = [](std::vector<CloudEntityRef>& to,
                              const std::vector<CloudEntityRef>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    appendAll(report.applied, thisPass.applied);
    appendAll(report.dropped, thisPass.dropped);
    appendAll(report.quarantined, thisPass.quarantined);
    report.waitingForDependency = thisPass.waitingForDependency;
    report.waitingForUnlock = thisPass.waitingForUnlock;
    report.waitingForUpload = thisPass.waitingForUpload;
    report.fenced = thisPass.fenced;
    report.retried = thisPass.retried;
    report.passwordChanged = report.passwordChanged || thisPass.passwordChanged;
    if (thisPass.applied.empty() && thisPass.dropped.empty() && thisPass.quarantined.empty()) break;
  }
  return report;
}

CloudReconciler::Outcome CloudReconciler::handle(const CloudRemoteVersion& r,
                                                 std::stop_token stop) const {
  const std::int64_t generation = generation_();
  const std::optional<SyncEntityType> type = SyncWire::entityType(r.entity.entityType);
  if (!type) return quarantine(r, reasonUnknownEntityType, 0);
  const CloudEntityRef& entity = r.entity;
  const std::string& id = entity.entityId;

  bool retrying = false;
  std::optional<std::string> expectedRawFields;
  if (store_.isQuarantined(entity)) {
    const std::optional<CloudQuarantineRow> row = database_.read(
        [&](Connection& c) { return CloudSyncStore::quarantineRow(c, r.recordName); });
    if (!row || row->ignoredByUser || !supersedesQuarantined(r, *row)) return Outcome::fenced;
    retrying = true;
    expectedRawFields = row->rawFields;
  }

  const std::optional<CloudBasePair> pair = store_.basePair(entity);
  if (pair && pair->inc == r.inc &&
      (r.ver < pair->ver || (r.ver == pair->ver && r.systemFields == pair->systemFields)))
    return drop(generation, r);

  const std::string sealed = sealedBytes(r);
  const auto payloadSize = static_cast<std::int64_t>(sealed.size());
  SyncRemoteValue value;
  try {
    value = reader_.decodeValue(sealed, *type, id, r.blobRefs);
  } catch (const Cancelled&) {
    throw;
  } catch (const CrashInjected&) {
    throw;
  } catch (...) {
    if (retrying) return Outcome::fenced;
    return quarantine(r, quarantineReason(std::current_exception()), payloadSize);
  }

  const std::optional<CloudInflight> inflight = store_.inflightForEntity(entity);

  // The merge base.
  std::optional<std::string> baseBytes;
  bool independent = false;
  if (pair && pair->inc != r.inc) {
    if (inflight && (r.sid == inflight->attemptId || listsID(r.sids, inflight->attemptId))) {
      baseBytes = inflight->sealed;
    } else {
      std::optional<std::string> candidate =
          inflight ? inflight->baseAncestor : std::optional(pair->ancestor);
      if (candidate && listsID(r.incs, pair->inc)) {
        // A record sent anew after it went missing names the life it replaces: it descends
        // from what this device last had, which is its base, not an independent copy.
        baseBytes = std::move(candidate);
      } else if (candidate) {
        try {
          const SyncRemoteValue opened = reader_.decodeValue(*candidate, *type, id, std::nullopt);
          if (CloudRemoteReader::sameContent(opened, value)) baseBytes = std::move(candidate);
        } catch (const Cancelled&) {
          throw;
        } catch (const CrashInjected&) {
          throw;
        } catch (...) {
        }
      }
      independent = !baseBytes;
    }
  } else if (inflight) {
    baseBytes = CloudOutcomeResolver::mergeBase(*inflight, r);
  } else if (pair) {
    baseBytes = pair->ancestor;
  }
  if (!baseBytes && !pair && !independent && firstContactBase_)
    baseBytes = firstContactBase_(*type, id);
  std::optional<SyncRemoteValue> base;
  if (baseBytes) base = reader_.decodeValue(*baseBytes, *type, id, std::nullopt);

  auto box = std::make_shared<PathBox>();
  std::optional<PairToken> token;
  if (pair) token = PairToken{pair->systemFields, pair->ver, pair->inc, pair->ancestor};

  CloudApplyInput input;
  input.version = {*type, id, r.ver, r.sid, sealed, r.blobRefs, r.inc};
  input.value = std::move(value);
  input.hasBase = base.has_value();
  input.base = std::move(base);
  input.mergeIdentity = {inflight ? inflight->attemptId : r.sid, r.ver};
  input.mergingInflight = inflight.has_value();
  input.siblings = [this](SyncEntityType t, const std::string& i) { return sibling(t, i); };
  input.precondition = [entity, token](Connection& c) { precondition(c, entity, token); };
  input.siblingStillCurrent = &CloudReconciler::siblingStillCurrent;
  input.lockEnvelopeWaiting = lockEnvelopeWaiting();
  input.independent = independent;
  input.consumeSiblings = [box](Connection& c,
                                const std::vector<std::pair<std::string, CloudSibling>>& list) {
    consumeSiblings(c, list, *box);
  };
  input.requireUnpublishedProtectedLibrary = &CloudReconciler::requireUnpublishedProtectedLibrary;
  input.isUnpublishedNote = &CloudReconciler::isUnpublishedNote;
  if (noteAccess_) input.noteAccess = noteAccess_();
  if (notePassword_) input.remoteNotePassword = notePassword_();
  input.firstContact = !pair;
  input.locallyDeleted =
      !pair && *type == SyncEntityType::note && locallyDeletedStarters_.contains(id);
  input.parentHistory = [this](const std::string& noteId) { return parentHistory(noteId); };
  input.parentHistoryStillCurrent = &CloudReconciler::parentHistoryStillCurrent;

  const CloudApplier::Write commit = [&](const CloudApplier::LibraryBody& body) {
    const CloudSyncStore::Paths freed = database_.write([&](Connection& c) {
      return store_.recordApplied(
          c, generation, r, retrying, expectedRawFields,
          [&](Connection& db) {
            body(db);
            crash_->hit("applier.afterLibraryWrite");
            settleSends(db, entity);
          },
          sealed);
    });
    box->append(freed);
  };

  CloudApplyOutcome outcome;
  try {
    outcome = applier_.apply(input, commit, stop);
  } catch (const CloudApplyRetry&) {
    return Outcome::retried;
  } catch (const CloudSyncStoreError& error) {
    switch (error.kind()) {
      case CloudSyncStoreError::Kind::entityFenced:
        return Outcome::fenced;
      case CloudSyncStoreError::Kind::wouldRegressPair:
        return drop(generation, r);
      case CloudSyncStoreError::Kind::quarantineChanged:
        return Outcome::retried;
      default:
        throw;
    }
  } catch (const SyncApplyError& error) {
    if (error.kind() != SyncApplyError::Kind::identityCollision) throw;
    if (retrying) return Outcome::fenced;
    return quarantine(r, reasonIdentityCollision, payloadSize);
  } catch (const SyncProtocolError&) {
    if (retrying) return Outcome::fenced;
    return quarantine(r, reasonInvalid, payloadSize);
  }

  switch (outcome.kind) {
    case CloudApplyOutcome::Kind::waitingForDependencies:
    case CloudApplyOutcome::Kind::waitingForUnlock: {
      const bool unlock = outcome.kind == CloudApplyOutcome::Kind::waitingForUnlock;
      database_.write([&](Connection& c) {
        CloudSyncStore::setWaitingFor(
            c, generation,
            unlock ? CloudRemoteVersion::Waiting::unlock : CloudRemoteVersion::Waiting::dependency,
            r);
      });
      return unlock ? Outcome::waitingForUnlock : Outcome::waitingForDependency;
    }
    case CloudApplyOutcome::Kind::waitingForUpload:
      return Outcome::waitingForUpload;
    case CloudApplyOutcome::Kind::applied:
    case CloudApplyOutcome::Kind::passwordChanged:
      break;
  }
  if (r.sealedPath) box->append({*r.sealedPath});
  removeUnreferenced(*box);
  crash_->hit("applier.afterNote");
  return outcome.kind == CloudApplyOutcome::Kind::passwordChanged ? Outcome::passwordChanged
                                                                  : Outcome::applied;
}

CloudReconciler::Outcome CloudReconciler::quarantine(const CloudRemoteVersion& version,
                                                     std::string_view reason,
                                                     std::int64_t payloadSize) const {
  const std::int64_t generation = generation_();
  const CloudSyncStore::Paths freed = database_.write([&](Connection& c) {
    return store_.settleRemote(c, generation, version, payloadSize, std::string(reason));
  });
  pinner_.removeFiles(freed);
  return Outcome::quarantined;
}

CloudReconciler::Outcome CloudReconciler::drop(std::int64_t generation,
                                               const CloudRemoteVersion& version) const {
  const CloudSyncStore::Paths freed = database_.write(
      [&](Connection& c) { return CloudSyncStore::deleteRemoteRow(c, generation, version); });
  pinner_.removeFiles(freed);
  return Outcome::dropped;
}

std::optional<std::string> CloudReconciler::readPinned(const std::string& relativePath) const {
  // Never through a link, and only a regular file: the path comes from a stored row.
  return readFileIfExists(pinner_.fileURL(relativePath));
}

std::string CloudReconciler::sealedBytes(const CloudRemoteVersion& version) const {
  if (version.sealed) return *version.sealed;
  if (!version.sealedPath || !version.sealedSha256)
    throw CloudIntakeError::pinMismatch(version.recordName);
  const std::optional<std::string> bytes = readPinned(*version.sealedPath);
  if (!bytes || CloudSyncStore::sha256Hex(*bytes) != *version.sealedSha256)
    throw CloudIntakeError::pinMismatch(*version.sealedPath);
  return *bytes;
}

bool CloudReconciler::lockEnvelopeWaiting() const {
  // One question of the table rather than every stored version decoded for every version.
  return database_.read([](Connection& c) {
    return c
        .selectOne<bool>(
            "SELECT EXISTS(SELECT 1 FROM ck_remote WHERE entityType='keyBundle' AND "
            "waitingFor=?)",
            std::string(cloudWaitingName(CloudRemoteVersion::Waiting::unlock)))
        .value_or(false);
  });
}

void CloudReconciler::removeUnreferenced(PathBox& box) const {
  const std::vector<std::string> held = box.taken();
  if (held.empty()) return;
  const CloudSyncStore::Paths freed =
      database_.read([&](Connection& c) { return CloudSyncStore::unreferencedPaths(c, held); });
  pinner_.removeFiles(freed);
}

std::string CloudReconciler::quarantineReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CryptoError& crypto) {
    if (crypto.kind() == CryptoError::Kind::tampered) return std::string(reasonAuthentication);
  } catch (const SyncProtocolError& protocol) {
    if (protocol.kind() == SyncProtocolError::Kind::unsupportedVersion)
      return std::string(reasonUnsupported);
  } catch (...) {
  }
  return std::string(reasonInvalid);
}

bool CloudReconciler::supersedesQuarantined(const CloudRemoteVersion& version,
                                            const CloudQuarantineRow& row) {
  CloudRecord record;
  try {
    record = CloudRecord::fromJSON(nlohmann::json::parse(row.rawFields));
  } catch (...) {
    return false;
  }
  const auto field = [&](const char* name) -> const CloudValue* {
    const auto found = record.fields.find(name);
    return found == record.fields.end() ? nullptr : &found->second;
  };
  const CloudValue* incField = field("inc");
  const CloudValue* verField = field("ver");
  if (!incField || !verField || !incField->asString() || !verField->asInteger()) return false;
  const std::string& inc = *incField->asString();
  const std::int64_t ver = *verField->asInteger();
  if (inc == version.inc) {
    if (ver == version.ver) {
      const CloudValue* sidField = field("sid");
      if (sidField && sidField->asString() && *sidField->asString() == version.sid) return true;
    }
    return ver < version.ver;
  }
  return listsID(version.incs, inc);
}

}  // namespace kivo
