#include "server/blobs/folder_blob_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <map>

#include "crypto/digest.h"
#include "crypto/symmetric_key.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_v7.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSigningKeyBytes = 32;
constexpr std::size_t kChunk = 1 << 16;

// MD5 fed in pieces: the ETag object stores give a part, which devices hand back at commit.
class Md5 {
 public:
  Md5() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(context_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
  std::string quotedHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    return "\"" + hexDigest(std::string_view(reinterpret_cast<char*>(digest), size)) + "\"";
  }

 private:
  EVP_MD_CTX* context_;
};

// Hands a file's bytes to `take` a chunk at a time; false when there is no such file.
bool readChunks(const fs::path& path, const std::function<void(const char*, std::size_t)>& take) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    throw FileError("open", path, errno);
  }
  std::string buffer(kChunk, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError("read", path, errno);
    if (got == 0) return true;
    take(buffer.data(), static_cast<std::size_t>(got));
  }
}

// The MD5 of a file's bytes, quoted; nullopt when there is no such file.
std::optional<std::string> md5Of(const fs::path& path) {
  Md5 md5;
  if (!readChunks(path, [&](const char* data, std::size_t size) { md5.update(data, size); }))
    return std::nullopt;
  return md5.quotedHex();
}

// The server's identifiers only: letters, digits, '-' and '_', and one '/' in a key.
bool isIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '_'))
      return false;
  return true;
}

bool isKey(std::string_view key) {
  const std::size_t slash = key.find('/');
  return slash != std::string_view::npos && isIdentifier(key.substr(0, slash)) &&
         isIdentifier(key.substr(slash + 1));
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string loadOrMakeKey(const fs::path& folder) {
  const fs::path file = folder / "signing-key";
  if (!fs::exists(file)) {
    // Made under a name of its own and moved in only if no other process was first, so that
    // every process on this folder signs with the same key.
    const fs::path mine = folder / ("signing-key." + std::to_string(::getpid()));
    writeFileDurably(mine, randomBytes(kSigningKeyBytes), 0600);
    if (!renameExclusive(mine, file)) fs::remove(mine);
    fsyncDirectory(folder);
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError("open", file, errno);
  std::string key(kSigningKeyBytes, '\0');
  if (::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
    throw BlobStoreError("The blob signing key " + file.string() + " is damaged.");
  return key;
}

void makeFolder(const fs::path& folder) {
  if (fs::exists(folder)) return;
  fs::create_directories(folder);
  fsyncDirectory(folder.parent_path());
}

struct Mismatch {};

}  // namespace

FolderBlobStore::FolderBlobStore(fs::path folder, std::string origin)
    : folder_(std::move(folder)), origin_(std::move(origin)) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  makeFolder(folder_ / "objects");
  makeFolder(folder_ / "uploads");
  key_ = loadOrMakeKey(folder_);
}

fs::path FolderBlobStore::objectPath(const std::string& key) const {
  if (!isKey(key)) throw BlobStoreError("not an object key: " + key);
  return folder_ / "objects" / key;
}

fs::path FolderBlobStore::uploadPath(const std::string& uploadId) const {
  if (!isIdentifier(uploadId)) throw BlobStoreError("not an upload id: " + uploadId);
  return folder_ / "uploads" / uploadId;
}

std::string FolderBlobStore::signature(const PresignedAccess& access) const {
  const std::string message = "kivo-blob\n" + access.method + "\n" + access.key + "\n" +
                              access.uploadId.value_or("") + "\n" +
                              std::to_string(access.partNumber.value_or(0)) + "\n" +
                              std::to_string(access.length) + "\n" +
                              std::to_string(access.expires);
  return hexDigest(hmacSha256(key_, message));
}

PresignedRequest FolderBlobStore::presign(const PresignedAccess& access) {
  std::string url = origin_ + std::string(kPathPrefix) + access.key +
                    "?expires=" + std::to_string(access.expires);
  if (access.method == "PUT") url += "&length=" + std::to_string(access.length);
  if (access.uploadId)
    url += "&uploadId=" + *access.uploadId + "&partNumber=" + std::to_string(*access.partNumber);
  url += "&signature=" + signature(access);
  PresignedRequest out{std::move(url), {}};
  if (access.method == "PUT")
    out.headers = {{"Content-Type", kOctetStream},
                   {"Content-Length", std::to_string(access.length)}};
  return out;
}

std::optional<PresignedAccess> FolderBlobStore::check(std::string_view method,
                                                      std::string_view target,
                                                      std::int64_t nowSeconds) const {
  if (!target.starts_with(kPathPrefix)) return std::nullopt;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  PresignedAccess access;
  access.method = std::string(method);
  access.key = std::string(target.substr(kPathPrefix.size(), mark - kPathPrefix.size()));
  if (!isKey(access.key)) return std::nullopt;
  std::map<std::string_view, std::string_view> query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos ||
        !query.emplace(pair.substr(0, equals), pair.substr(equals + 1)).second)
      return std::nullopt;
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  const auto value = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto found = query.find(name);
    if (found == query.end()) return std::nullopt;
    return found->second;
  };
  const std::optional<std::int64_t> expires = value("expires") ? number(*value("expires"))
                                                                : std::nullopt;
  if (!expires || *expires <= nowSeconds || !value("signature")) return std::nullopt;
  access.expires = *expires;
  if (method == "PUT") {
    const std::optional<std::int64_t> length = value("length") ? number(*value("length"))
                                                                : std::nullopt;
    if (!length) return std::nullopt;
    access.length = *length;
    if (value("uploadId")) {
      const std::optional<std::int64_t> part =
          value("partNumber") ? number(*value("partNumber")) : std::nullopt;
      if (!isIdentifier(*value("uploadId")) || !part) return std::nullopt;
      access.uploadId = std::string(*value("uploadId"));
      access.partNumber = *part;
    }
  } else if (method != "GET") {
    return std::nullopt;
  }
  const std::string expected = signature(access);
  const std::string_view given = *value("signature");
  // Compared in constant time.
  if (given.size() != expected.size()) return std::nullopt;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) difference |= given[i] ^ expected[i];
  if (difference != 0) return std::nullopt;
  return access;
}

FolderBlobStore::Written FolderBlobStore::write(const PresignedAccess& access,
                                                const BodyReader& body) {
  fs::path target;
  if (access.uploadId) {
    const fs::path upload = uploadPath(*access.uploadId);
    if (!fs::is_directory(upload)) return {404, ""};
    target = upload / std::to_string(*access.partNumber);
  } else {
    target = objectPath(access.key);
    makeFolder(target.parent_path());
  }
  Md5 md5;
  std::int64_t received = 0;
  bool complete = true;
  const auto fill = [&](int fd, const fs::path& temporary) {
    complete = body([&](const char* data, std::size_t size) {
      received += static_cast<std::int64_t>(size);
      if (received > access.length) return false;
      md5.update(data, size);
      writeAllBytes(fd, std::string_view(data, size), temporary);
      return true;
    });
    if (!complete || received != access.length) throw Mismatch{};
  };
  try {
    if (access.uploadId) {
      // A part may be put again until the upload is joined.
      writeFileDurably(target, fill, 0600);
    } else if (!writeNewFileDurably(target, fill, 0600)) {
      // An object is never replaced: a committed blob stays what its commit checked. The same
      // bytes again (an answer the device lost) are answered as written.
      const std::optional<std::string> existing = md5Of(target);
      const std::string etag = md5.quotedHex();
      if (!existing || *existing != etag) return {412, ""};
      return {200, etag};
    }
  } catch (const Mismatch&) {
    return {400, ""};
  } catch (const FileError& error) {
    // The upload was dropped while its part was on the way.
    if (access.uploadId && !fs::is_directory(uploadPath(*access.uploadId))) return {404, ""};
    throw;
  }
  return {200, md5.quotedHex()};
}

std::optional<fs::path> FolderBlobStore::objectFile(const std::string& key) const {
  const fs::path path = objectPath(key);
  if (!fs::is_regular_file(path)) return std::nullopt;
  return path;
}

std::string FolderBlobStore::createUpload(const std::string& key) {
  objectPath(key);
  const std::string id = newUUIDv7(std::chrono::system_clock::now());
  const fs::path folder = uploadPath(id);
  fs::create_directory(folder);
  fsyncDirectory(folder.parent_path());
  return id;
}

bool FolderBlobStore::completeUpload(const std::string& key, const std::string& uploadId,
                                     const std::vector<std::string>& etags) {
  const fs::path upload = uploadPath(uploadId);
  for (std::size_t i = 0; i < etags.size(); ++i)
    if (!fs::is_regular_file(upload / std::to_string(i + 1))) return false;
  const fs::path target = objectPath(key);
  makeFolder(target.parent_path());
  try {
    writeFileDurably(
        target,
        [&](int out, const fs::path& temporary) {
          std::string buffer(kChunk, '\0');
          for (std::size_t i = 0; i < etags.size(); ++i) {
            const fs::path part = upload / std::to_string(i + 1);
            UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.get() < 0) throw Mismatch{};
            Md5 md5;
            for (;;) {
              const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
              if (got < 0 && errno == EINTR) continue;
              if (got < 0) throw FileError("read", part, errno);
              if (got == 0) break;
              md5.update(buffer.data(), static_cast<std::size_t>(got));
              writeAllBytes(out, std::string_view(buffer.data(), got), temporary);
            }
            if (md5.quotedHex() != etags[i]) throw Mismatch{};
          }
        },
        0600);
  } catch (const Mismatch&) {
    return false;
  }
  return true;
}

void FolderBlobStore::abortUpload(const std::string&, const std::string& uploadId) {
  const fs::path upload = uploadPath(uploadId);
  if (!fs::exists(upload)) return;
  fs::remove_all(upload);
  fsyncDirectory(upload.parent_path());
}

std::optional<StoredObject> FolderBlobStore::read(const std::string& key) {
  Sha256 sha;
  StoredObject out;
  if (!readChunks(objectPath(key), [&](const char* data, std::size_t size) {
        sha.update(std::string_view(data, size));
        out.size += static_cast<std::int64_t>(size);
      }))
    return std::nullopt;
  out.sha256 = hexDigest(sha.digest());
  return out;
}

std::int64_t FolderBlobStore::removeLeftovers(std::int64_t beforeMs) {
  // Objects are named by identifiers, which never begin with a dot; a write's temporary file
  // does.
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  const auto before = std::chrono::file_clock::now() - std::chrono::milliseconds(nowMs - beforeMs);
  std::int64_t removed = 0;
  std::error_code error;
  for (const auto& account : fs::directory_iterator(folder_ / "objects", error)) {
    if (!account.is_directory(error)) continue;
    for (const auto& entry : fs::directory_iterator(account.path(), error)) {
      if (!entry.path().filename().string().starts_with('.')) continue;
      const auto written = fs::last_write_time(entry.path(), error);
      if (error || written >= before) continue;
      if (fs::remove(entry.path(), error)) ++removed;
    }
  }
  return removed;
}

void FolderBlobStore::remove(const std::string& key) {
  const fs::path path = objectPath(key);
  if (fs::remove(path)) fsyncDirectory(path.parent_path());
}

}  // namespace kivo
