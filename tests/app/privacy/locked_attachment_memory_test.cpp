/*
 * Runs the in-memory store of decrypted locked attachments against worker and main queues that a
 * test drives by hand, so it can stop between a request and its answer. A cached or refused
 * request can be answered inside the call; one that needs decrypting queues a task on worker_,
 * which runUntilIdle() carries through to the callback. The tests watch the byte counters, the
 * entry order and the log, and set limits and counters directly where a boundary has to be
 * reached.
 */
#include "environment/locked_attachment_memory.h"

#include <QUrl>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/privacy/privacy_fixture.h"
#include "editorhost/asset_scheme.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::optional<std::string>;
// An answer that holds no bytes.
const std::optional<Bytes> answeredNothing{std::in_place, std::nullopt};

// What the editor host's scheme handler asks: straight through to the environment's memory.
class MemoryProvider final : public LockedAttachmentProviding {
 public:
  // Keeps only a reference, so the memory has to outlive the provider and the AssetSources sharing
  // it.
  explicit MemoryProvider(LockedAttachmentMemory& memory) : memory_(memory) {}
  bool isNoteLocked(const std::string& noteId) const override {
    return memory_.isNoteLocked(noteId);
  }
  void attachmentData(const std::string& noteId, const std::string& fileName,
                      std::function<void(Bytes)> done) override {
    memory_.attachmentData(noteId, fileName, std::move(done));
  }
  void thumbnailData(const std::string& noteId, const std::string& fileName, bool icon,
                     std::function<void(Bytes)> done) override {
    memory_.thumbnail(noteId, fileName, icon, std::move(done));
  }

 private:
  LockedAttachmentMemory& memory_;
};

class LockedAttachmentMemoryTest : public PrivacyUITest {
 protected:
  LockedAttachmentMemoryTest() {
    makeLibrary(true);
    unlock();
    note_ = lockedNote("# Trip\n![[photo.png]]");
  }
  LockedAttachmentMemory& memory() { return env().lockedAttachments(); }

  // Goes through vault().access(), which is null while the notes are locked, so call this before a
  // relock.
  std::string attach(const std::string& bytes, const std::string& name) {
    return vault().access()->addAttachmentData(bytes, name, note_);
  }
  // The answer once the worker and the main thread ran; none also when nothing answered.
  std::optional<Bytes> read(const std::string& name) {
    // The outer optional tells whether the callback ran, the inner one whether it brought bytes. A
    // refusal equals answeredNothing, while a request that never answers leaves the outer one
    // empty.
    std::optional<Bytes> answer;
    memory().attachmentData(note_, name, [&](Bytes bytes) { answer = std::move(bytes); });
    runUntilIdle();
    return answer;
  }
  std::string notRead(const std::string& code) {
    return "locked attachment of note " + note_ + " not read: " + code;
  }
  // Every regular file under the folder that is not an encrypted one.
  static std::vector<fs::path> plainFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    // The directory iterator throws on a missing folder. A folder that was never created holds no
    // plain files, so it counts as empty.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file() && entry.path().extension() != ".mch")
        found.push_back(entry.path());
    return found;
  }

  std::string note_;
};

TEST_F(LockedAttachmentMemoryTest, ALockedNotesImageIsServedFromMemoryAndNeverWrittenPlain) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(500, '\x42');
  const std::string name = attach(png, "photo.png");
  AssetSources sources;
  sources.root = AssetSources::canonicalRoot(temp_.path());
  sources.attachments.emplace(env().paths(), env().database());
  sources.lockedAttachments = std::make_shared<MemoryProvider>(memory());
  const QUrl url(QString::fromStdString("morvelin-asset://attachment/" + note_ + "/" + name));
  ASSERT_TRUE(isDeferredAssetRequest(sources, url));

  std::optional<AssetResponse> response;
  deferredAssetResponse(sources, url, "GET", [&](AssetResponse r) { response = std::move(r); });
  runUntilIdle();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, png);
  EXPECT_EQ(response->headers.at("Content-Type"), "image/png");
  EXPECT_EQ(memory().order, std::vector<std::string>{"data|" + note_ + "|photo.png"});

  // The second request is answered from memory, with nothing decrypted.
  std::optional<AssetResponse> again;
  deferredAssetResponse(sources, url, "GET", [&](AssetResponse r) { again = std::move(r); });
  // No runUntilIdle() stands between the request and these checks, so a filled answer proves it
  // came inside the call.
  EXPECT_TRUE(worker_.tasks.empty());
  ASSERT_TRUE(again.has_value()) << "a cached answer waited";
  EXPECT_EQ(again->body, png);

  // Thumbnails cannot be drawn yet: nothing, and nothing decrypted for them.
  std::optional<Bytes> preview;
  memory().thumbnail(note_, name, false, [&](Bytes b) { preview = std::move(b); });
  EXPECT_TRUE(worker_.tasks.empty());
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(*preview, std::nullopt);

  EXPECT_TRUE(plainFiles(env().paths().attachmentsURL()).empty());
  EXPECT_TRUE(plainFiles(env().paths().thumbnailsURL()).empty());
  EXPECT_TRUE(memory().isNoteLocked(note_));
  EXPECT_FALSE(memory().isNoteLocked("0000-no-such-note"));
}

TEST_F(LockedAttachmentMemoryTest, SixtyFourMebibytesAreReadAndOneByteMoreIsRefusedUndecrypted) {
  const std::size_t limit = LockedAttachmentMemory::defaultAttachmentLimit;
  // 64 × 1024 × 1024 = 67,108,864. Checked first because both strings below are sized from it.
  ASSERT_EQ(limit, 67'108'864u);
  const std::string fits = attach(std::string(limit, 'a'), "fits.bin");
  const std::string over = attach(std::string(limit + 1, 'b'), "over.bin");

  const auto read = this->read(fits);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), limit);
  EXPECT_EQ(memory().cachedByteCount, limit);

  std::optional<Bytes> refused;
  memory().attachmentData(note_, over, [&](Bytes b) { refused = std::move(b); });
  // The size is judged before any work is queued, so the refusal arrives inside the call and, as
  // the last check shows, leaves no bytes in flight.
  EXPECT_TRUE(worker_.tasks.empty()) << "decrypted before the size was checked";
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_TRUE(log_.contains(notRead("attachmentTooLarge")));
  EXPECT_EQ(memory().inFlightBytes, 0u);
}

TEST_F(LockedAttachmentMemoryTest, ARelockDuringADecryptionAnswersNothingAndKeepsNothing) {
  const std::string name = attach("secret bytes", "secret.txt");
  std::optional<Bytes> answer;
  memory().attachmentData(note_, name, [&](Bytes b) { answer = std::move(b); });
  ASSERT_EQ(worker_.tasks.size(), 1u);
  // The task is queued but has not run, and the 12 bytes of "secret bytes" already count as in
  // flight.
  EXPECT_EQ(memory().inFlightBytes, 12u);
  vault().relock();
  // The main queue runs alone first, so anything the relock posted there is handled while the
  // decryption still waits. The worker's result then meets a vault that is already locked.
  main_.runUntilIdle();
  runUntilIdle();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(memory().entries.empty());
  EXPECT_EQ(memory().cachedByteCount, 0u);
  EXPECT_EQ(memory().inFlightBytes, 0u);

  // Locked notes: nothing, without even looking.
  EXPECT_EQ(read(name), answeredNothing);
}

TEST_F(LockedAttachmentMemoryTest, EntriesGoInTheOrderTheyCameAndNamesShareOneEntryByTheirKey) {
  // Room for two of the 40-byte files but not for three: a and b take 80, and c would make it 120.
  memory().byteLimit = 100;
  const std::string a = attach(std::string(40, 'a'), "A.txt");
  const std::string b = attach(std::string(40, 'b'), "b.txt");
  const std::string c = attach(std::string(40, 'c'), "c.txt");
  const std::string composed = attach(std::string(10, 'e'), "caf\xC3\xA9.txt");
  // Names inside a key are lower-case and composed, so A.txt is expected under a.txt.
  const auto key = [&](const std::string& name) { return "data|" + note_ + "|" + name; };

  ASSERT_TRUE(read(a)->has_value());
  ASSERT_TRUE(read(b)->has_value());
  ASSERT_TRUE(read("a.TXT")->has_value()) << "the same file by another spelling";
  EXPECT_EQ(memory().order, (std::vector<std::string>{key("a.txt"), key("b.txt")}));
  // Reading a refreshes nothing: the oldest goes for c.
  ASSERT_TRUE(read(c)->has_value());
  EXPECT_EQ(memory().order, (std::vector<std::string>{key("b.txt"), key("c.txt")}));
  EXPECT_EQ(memory().cachedByteCount, 80u);
  // A peak of 80 means a was dropped before c was counted; dropping it afterwards would have shown
  // 120.
  EXPECT_EQ(memory().peakByteCount, 80u);

  // An e with a combining acute and an upper-case extension must lead to the composed, lower-case
  // key. The 10 bytes bring the cache to 90, still under the limit of 100.
  ASSERT_TRUE(read("cafe\xCC\x81.TXT")->has_value());
  EXPECT_EQ(memory().entries.count(key("caf\xC3\xA9.txt")), 1u);
  (void)composed;

  // No room even with everything gone: refused with its line.
  memory().removeAll();
  // Counts as other decryptions under way: 70 + 40 = 110 is over 100 even with an empty cache, so
  // evicting cannot help.
  memory().inFlightBytes = 70;
  std::optional<Bytes> refused;
  memory().attachmentData(note_, a, [&](Bytes bytes) { refused = std::move(bytes); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_TRUE(log_.contains(notRead("attachmentTooLarge")));
  EXPECT_TRUE(worker_.tasks.empty());
  memory().inFlightBytes = 0;
}

TEST_F(LockedAttachmentMemoryTest, AFileThatCannotBeReadIsLoggedWithItsCode) {
  // Compared with answeredNothing and not with an empty optional, so a request dropped without a
  // callback would fail here.
  EXPECT_EQ(read("missing.png"), answeredNothing);
  EXPECT_TRUE(log_.contains(notRead("attachmentMissing")));
  EXPECT_EQ(memory().inFlightBytes, 0u);
}

}  // namespace
}  // namespace kivo::test
