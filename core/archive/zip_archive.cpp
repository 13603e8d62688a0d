#include "archive/zip_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "archive/raw_inflate.h"
#include "archive/zip_format.h"
#include "archive/zip_records.h"
#include "foundation/utf8.h"

namespace kivo {

namespace {

using zip::read32;
using zip::read64;
constexpr std::uint32_t kLocalSignature = zip::localSignature;
constexpr std::uint32_t kCentralSignature = zip::centralSignature;
constexpr std::uint32_t kEndSignature = zip::endSignature;
constexpr std::uint32_t kZip64EndSignature = zip::zip64EndSignature;
constexpr std::uint32_t kZip64LocatorSignature = zip::zip64LocatorSignature;
constexpr std::size_t kEndBytes = zip::endRecordBytes;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kLocalBytes = zip::localHeaderBytes;
constexpr std::size_t kCentralBytes = zip::centralRecordBytes;
constexpr std::size_t kChunk = 65'536;
constexpr std::uint32_t k32 = 0xFFFFFFFF;
constexpr std::uint16_t k16 = 0xFFFF;
// Local headers reserve ZIP64 sizes for files this large; compressed data can outgrow its input
// by a little, so the bound stays well below 4 GiB.
constexpr std::uint64_t kLocalZip64From = 0xF0000000;
// Names are UTF-8.
constexpr std::uint16_t kUtf8Flag = 0x0800;
// 1980-01-01 00:00: the archive carries no dates of its own.
constexpr std::uint16_t kDosDate = (1 << 5) | 1;

void le16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint64_t v) {
  le16(out, v & 0xFFFF);
  le16(out, (v >> 16) & 0xFFFF);
}
void le64(std::string& out, std::uint64_t v) {
  le32(out, v & 0xFFFFFFFF);
  le32(out, v >> 32);
}

std::uint32_t crcUpdate(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Already-compressed or random bytes (photos, sealed files) use nearly all 8 bits of every byte.
// Searching them for matches costs as much as compressing text and finds nothing, so such pieces
// go into the DEFLATE stream as stored blocks. Short pieces are always searched.
constexpr std::size_t kProbeFrom = 4'096;
constexpr double kIncompressibleBits = 7.95;

bool looksIncompressible(std::string_view bytes) {
  if (bytes.size() < kProbeFrom) return false;
  std::array<std::uint32_t, 256> counts{};
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  const double total = static_cast<double>(bytes.size());
  double bits = 0;
  for (const std::uint32_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    bits -= p * std::log2(p);
  }
  return bits >= kIncompressibleBits;
}

}  // namespace

ZipWriter::ZipWriter(const std::filesystem::path& file) : file_(file) {
  fd_ = UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd_.get() < 0) throw FileError("create", file, errno);
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  directoryFd_ = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

void ZipWriter::flushDirectory() {
  if (directoryFd_.get() < 0 || directory_.empty()) return;
  writeAllBytes(directoryFd_.get(), directory_, file_);
  spooled_ += directory_.size();
  directory_.clear();
}

void ZipWriter::record(const Written& w) {
  std::string extra;
  if (w.size >= k32) le64(extra, w.size);
  if (w.compressedSize >= k32) le64(extra, w.compressedSize);
  if (w.offset >= k32) le64(extra, w.offset);
  std::string& record = directory_;
  le32(record, kCentralSignature);
  le16(record, (3 << 8) | 45);  // made on UNIX
  le16(record, extra.empty() ? 20 : 45);
  le16(record, kUtf8Flag);
  le16(record, w.method);
  le16(record, 0);
  le16(record, kDosDate);
  le32(record, w.crc);
  le32(record, std::min<std::uint64_t>(w.compressedSize, k32));
  le32(record, std::min<std::uint64_t>(w.size, k32));
  le16(record, w.path.size());
  le16(record, extra.empty() ? 0 : extra.size() + 4);
  le16(record, 0);
  le16(record, 0);
  le16(record, 0);
  const std::uint32_t mode = w.isFolder ? (040755u << 16) | 0x10 : (0100644u << 16);
  le32(record, mode);
  le32(record, std::min<std::uint64_t>(w.offset, k32));
  record += w.path;
  if (!extra.empty()) {
    le16(record, 1);
    le16(record, extra.size());
    record += extra;
  }
  ++count_;
  if (directory_.size() >= kChunk) flushDirectory();
}

void ZipWriter::put(std::string_view bytes) {
  buffer_.append(bytes);
  offset_ += bytes.size();
  if (buffer_.size() >= kChunk) flush();
}

void ZipWriter::flush() {
  writeAllBytes(fd_.get(), buffer_, file_);
  buffer_.clear();
}

void ZipWriter::addFolder(const std::string& path) {
  const std::uint64_t offset = offset_;
  std::string header;
  le32(header, kLocalSignature);
  le16(header, 20);
  le16(header, kUtf8Flag);
  le16(header, 0);
  le16(header, 0);
  le16(header, kDosDate);
  le32(header, 0);
  le32(header, 0);
  le32(header, 0);
  le16(header, path.size());
  le16(header, 0);
  header += path;
  put(header);
  record({path, true, 0, 0, 0, 0, offset});
}

struct ZipWriter::Entry {
  std::string path;
  bool zip64 = false;
  std::uint64_t offset = 0;
  z_stream z{};
  bool started = false;
  std::uint32_t crc = crcUpdate(0, {});
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  int level = Z_DEFAULT_COMPRESSION;
  std::string out = std::string(kChunk, '\0');
  ~Entry() {
    if (started) deflateEnd(&z);
  }
};

ZipWriter::~ZipWriter() = default;

void ZipWriter::beginFile(const std::string& path, std::uint64_t sizeBound) {
  if (entry_) throw ZipFormatError("an entry was left open");
  auto entry = std::make_unique<Entry>();
  entry->path = path;
  entry->zip64 = sizeBound >= kLocalZip64From;
  entry->offset = offset_;
  const bool zip64 = entry->zip64;
  std::string header;
  le32(header, kLocalSignature);
  le16(header, zip64 ? 45 : 20);
  le16(header, kUtf8Flag);
  le16(header, 8);
  le16(header, 0);
  le16(header, kDosDate);
  le32(header, 0);  // CRC and sizes are filled in once the data is written
  le32(header, zip64 ? k32 : 0);
  le32(header, zip64 ? k32 : 0);
  le16(header, path.size());
  le16(header, zip64 ? 20 : 0);
  header += path;
  if (zip64) {
    le16(header, 1);
    le16(header, 16);
    le64(header, 0);
    le64(header, 0);
  }
  if (deflateInit2(&entry->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw ZipFormatError("the compressor could not start");
  entry->started = true;
  put(header);
  entry_ = std::move(entry);
}

void ZipWriter::deflatePiece(std::string_view piece, bool finish) {
  Entry& e = *entry_;
  z_stream& z = e.z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  bool done = false;
  do {
    z.next_out = reinterpret_cast<Bytef*>(e.out.data());
    z.avail_out = static_cast<uInt>(e.out.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw ZipFormatError("the compressor failed");
    const std::size_t produced = e.out.size() - z.avail_out;
    e.compressed += produced;
    put(std::string_view(e.out.data(), produced));
    if (rc == Z_STREAM_END) done = true;
  } while (z.avail_out == 0 || (finish && !done));
}

void ZipWriter::addData(std::string_view bytes) {
  if (!entry_) throw ZipFormatError("no entry is open");
  Entry& e = *entry_;
  z_stream& z = e.z;
  // Changing the level ends the current block; zlib asks again while its output is full.
  auto useLevel = [&](int wanted) {
    if (wanted == e.level) return;
    int rc = Z_BUF_ERROR;
    for (int tries = 0; rc == Z_BUF_ERROR; ++tries) {
      if (tries == 16) throw ZipFormatError("the compressor failed");
      z.next_out = reinterpret_cast<Bytef*>(e.out.data());
      z.avail_out = static_cast<uInt>(e.out.size());
      rc = deflateParams(&z, wanted, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw ZipFormatError("the compressor failed");
      const std::size_t produced = e.out.size() - z.avail_out;
      e.compressed += produced;
      put(std::string_view(e.out.data(), produced));
    }
    e.level = wanted;
  };
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kChunk);
    bytes.remove_prefix(piece.size());
    useLevel(looksIncompressible(piece) ? Z_NO_COMPRESSION : Z_DEFAULT_COMPRESSION);
    e.crc = crcUpdate(e.crc, piece);
    e.size += piece.size();
    deflatePiece(piece, false);
  }
}

void ZipWriter::endFile() {
  if (!entry_) throw ZipFormatError("no entry is open");
  deflatePiece({}, true);
  const Entry& e = *entry_;
  const bool zip64 = e.zip64;
  if (!zip64 && (e.size >= k32 || e.compressed >= k32))
    throw ZipFormatError("a file grew while read");
  flush();
  std::string sizes;
  le32(sizes, e.crc);
  if (zip64) {
    le32(sizes, k32);
    le32(sizes, k32);
  } else {
    le32(sizes, e.compressed);
    le32(sizes, e.size);
  }
  auto patch = [&](std::uint64_t at, const std::string& bytes) {
    if (::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(bytes.size()))
      throw FileError("write", file_, errno ? errno : EIO);
  };
  patch(e.offset + 14, sizes);
  if (zip64) {
    std::string extra;
    le64(extra, e.size);
    le64(extra, e.compressed);
    patch(e.offset + kLocalBytes + e.path.size() + 4, extra);
  }
  record({e.path, false, 8, e.crc, e.compressed, e.size, e.offset});
  entry_.reset();
}

void ZipWriter::addCopy(const ZipReader& from, const ZipEntry& entry) {
  if (entry.kind == ZipEntry::Kind::folder) return addFolder(entry.path);
  if (entry.kind != ZipEntry::Kind::file) throw ZipFormatError("a link cannot be copied");
  const bool zip64 = entry.size >= kLocalZip64From || entry.compressedSize >= kLocalZip64From;
  const std::uint64_t offset = offset_;
  std::string header;
  le32(header, kLocalSignature);
  le16(header, zip64 ? 45 : 20);
  le16(header, kUtf8Flag);
  le16(header, entry.method);
  le16(header, 0);
  le16(header, kDosDate);
  le32(header, entry.crc);
  le32(header, zip64 ? k32 : entry.compressedSize);
  le32(header, zip64 ? k32 : entry.size);
  le16(header, entry.path.size());
  le16(header, zip64 ? 20 : 0);
  header += entry.path;
  if (zip64) {
    le16(header, 1);
    le16(header, 16);
    le64(header, entry.size);
    le64(header, entry.compressedSize);
  }
  put(header);
  std::uint64_t copied = 0;
  from.copyData(entry, [&](std::string_view piece) {
    copied += piece.size();
    put(piece);
  });
  if (copied != entry.compressedSize) throw ZipFormatError("truncated data");
  record({entry.path, false, entry.method, entry.crc, entry.compressedSize, entry.size, offset});
}

void ZipWriter::addFile(const std::string& path, std::string_view bytes) {
  beginFile(path, bytes.size());
  addData(bytes);
  endFile();
}

void ZipWriter::addFile(const std::string& path, int source,
                        const std::filesystem::path& sourcePath, std::stop_token stop,
                        const std::function<void(std::string_view)>& seen) {
  struct stat info {};
  if (::fstat(source, &info) != 0) throw FileError("examine", sourcePath, errno);
  beginFile(path, static_cast<std::uint64_t>(info.st_size));
  std::string in(kChunk, '\0');
  for (;;) {
    throwIfCancelled(stop);
    const ssize_t n = ::read(source, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", sourcePath, errno);
    }
    if (n == 0) break;
    const std::string_view piece(in.data(), static_cast<std::size_t>(n));
    if (seen) seen(piece);
    addData(piece);
  }
  endFile();
}

void ZipWriter::finish() {
  const std::uint64_t directoryStart = offset_;
  flushDirectory();
  if (directoryFd_.get() >= 0) {
    std::string piece(kChunk, '\0');
    for (std::uint64_t at = 0; at < spooled_;) {
      const ssize_t n =
          ::pread(directoryFd_.get(), piece.data(),
                  std::min<std::uint64_t>(piece.size(), spooled_ - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw FileError("read", file_, n < 0 ? errno : EIO);
      put(std::string_view(piece.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
    directoryFd_.close();
  }
  put(directory_);
  directory_ = std::string();
  const std::uint64_t directorySize = offset_ - directoryStart;
  const std::uint64_t count = count_;
  std::string end;
  if (count >= k16 || directoryStart >= k32 || directorySize >= k32) {
    const std::uint64_t zip64End = offset_;
    le32(end, kZip64EndSignature);
    le64(end, kZip64EndBytes - 12);
    le16(end, (3 << 8) | 45);
    le16(end, 45);
    le32(end, 0);
    le32(end, 0);
    le64(end, count);
    le64(end, count);
    le64(end, directorySize);
    le64(end, directoryStart);
    le32(end, kZip64LocatorSignature);
    le32(end, 0);
    le64(end, zip64End);
    le32(end, 1);
  }
  le32(end, kEndSignature);
  le16(end, 0);
  le16(end, 0);
  le16(end, std::min<std::uint64_t>(count, k16));
  le16(end, std::min<std::uint64_t>(count, k16));
  le32(end, std::min<std::uint64_t>(directorySize, k32));
  le32(end, std::min<std::uint64_t>(directoryStart, k32));
  le16(end, 0);
  put(end);
  flush();
  if (::fsync(fd_.get()) != 0) throw FileError("fsync", file_, errno);
  if (fd_.close() != 0) throw FileError("close", file_, errno);
}

ZipReader::ZipReader(const std::filesystem::path& file) : file_(file) {
  fd_ = UniqueFd(openRegularFile(file, false));
  if (fd_.get() < 0) throw FileError("open", file, ENOENT);
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) throw FileError("examine", file, errno);
  fileSize_ = static_cast<std::uint64_t>(info.st_size);
  if (fileSize_ < kEndBytes) throw ZipFormatError("no end of central directory record");

  const std::size_t tailLength =
      static_cast<std::size_t>(std::min<std::uint64_t>(fileSize_, kEndBytes + 65'535));
  const std::uint64_t tailStart = fileSize_ - tailLength;
  std::string tail(tailLength, '\0');
  readAt(tailStart, tail.data(), tailLength);
  const std::optional<std::size_t> at = zip::findEndRecord(tail);
  if (!at) throw ZipFormatError("no end of central directory record");
  const zip::EndRecord e = zip::readEndRecord(tail, *at);
  const std::uint64_t endOffset = tailStart + *at;
  if (e.disk != 0 || e.directoryDisk != 0 || e.entriesHere != e.entries)
    throw ZipFormatError("a multi-part archive");
  std::uint64_t count = e.entries;
  std::uint64_t directorySize = e.directorySize;
  std::uint64_t directoryStart = e.directoryOffset;
  std::uint64_t directoryBound = endOffset;
  if (endOffset >= kZip64LocatorBytes) {
    char locator[kZip64LocatorBytes];
    readAt(endOffset - kZip64LocatorBytes, locator, sizeof locator);
    if (read32(locator) == kZip64LocatorSignature) {
      const std::uint64_t zip64End = read64(locator + 8);
      if (zip64End > endOffset - kZip64LocatorBytes ||
          endOffset - kZip64LocatorBytes - zip64End < kZip64EndBytes)
        throw ZipFormatError("an invalid ZIP64 locator");
      char record[kZip64EndBytes];
      readAt(zip64End, record, sizeof record);
      if (read32(record) != kZip64EndSignature) throw ZipFormatError("an invalid ZIP64 end record");
      if (read32(record + 16) != 0 || read32(record + 20) != 0 ||
          read64(record + 24) != read64(record + 32))
        throw ZipFormatError("a multi-part archive");
      count = read64(record + 32);
      directorySize = read64(record + 40);
      directoryStart = read64(record + 48);
      directoryBound = zip64End;
    } else if (count == k16 || directorySize == k32 || directoryStart == k32) {
      throw ZipFormatError("a ZIP64 archive without its locator");
    }
  }
  // The directory is read in pieces, so its size costs no memory: the file bounds it.
  if (directoryStart > directoryBound || directorySize > directoryBound - directoryStart ||
      count > directorySize / kCentralBytes)
    throw ZipFormatError("an invalid central directory");
  directoryStart_ = directoryStart;
  directorySize_ = directorySize;
  count_ = count;
  forEachEntry([](const ZipEntry&) {});
}

void ZipReader::forEachEntry(const std::function<void(const ZipEntry&)>& visit) const {
  // A record is at most its fixed part and three 16-bit lengths of bytes.
  constexpr std::size_t kLongestRecord = kCentralBytes + 3 * 65'535;
  constexpr std::size_t kWindow = 1 << 20;
  std::string window;
  std::size_t p = 0;
  std::uint64_t next = directoryStart_;
  const std::uint64_t end = directoryStart_ + directorySize_;
  ZipEntry entry;
  for (std::uint64_t i = 0; i < count_; ++i) {
    if (window.size() - p < kLongestRecord && next < end) {
      window.erase(0, p);
      p = 0;
      const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(end - next, kWindow));
      const std::size_t had = window.size();
      window.resize(had + more);
      readAt(next, window.data() + had, more);
      next += more;
    }
    const std::optional<zip::CentralRecord> c = zip::readCentralRecord(window, p);
    if (!c) throw ZipFormatError("an invalid central directory");
    const std::uint8_t creator = c->creator;
    const std::uint16_t flags = c->flags;
    entry.kind = ZipEntry::Kind::file;
    entry.method = c->method;
    entry.crc = c->crc;
    entry.compressedSize = c->compressedSize;
    entry.size = c->size;
    const std::uint32_t external = c->external;
    entry.localOffset = c->localOffset;
    entry.path.assign(c->name);
    const auto extra =
        zip::forEachExtraField(c->extra, [&](std::uint16_t id, std::string_view field) {
          if (id != 1) return;
          for (std::uint64_t* value : {&entry.size, &entry.compressedSize, &entry.localOffset}) {
            if (*value != k32) continue;
            if (field.size() < 8) throw ZipFormatError("an invalid ZIP64 field");
            *value = read64(field.data());
            field.remove_prefix(8);
          }
        });
    if (!extra) throw ZipFormatError("an invalid extra field");
    p += c->length;
    if (flags & 0x0041) throw ZipFormatError("an encrypted entry");
    if (entry.method != 0 && entry.method != 8)
      throw ZipFormatError("an unsupported compression method");
    if (!detail::isValidUtf8(entry.path)) throw ZipFormatError("an invalid entry path");
    if (entry.method == 0 && entry.compressedSize != entry.size)
      throw ZipFormatError("an invalid entry size");
    const std::uint32_t type = (external >> 16) & 0170000;
    if (creator == 3 && type == 0120000)
      entry.kind = ZipEntry::Kind::symbolicLink;
    else if (!entry.path.empty() && entry.path.back() == '/')
      entry.kind = ZipEntry::Kind::folder;
    if (entry.localOffset >= directoryStart_)
      throw ZipFormatError("an invalid local header offset");
    visit(entry);
  }
}

const std::vector<ZipEntry>& ZipReader::entries() const {
  std::call_once(entriesRead_, [this] {
    entries_.reserve(static_cast<std::size_t>(count_));
    forEachEntry([this](const ZipEntry& entry) { entries_.push_back(entry); });
  });
  return entries_;
}

void ZipReader::readAt(std::uint64_t offset, void* out, std::size_t length) const {
  if (offset > fileSize_ || length > fileSize_ - offset) throw ZipFormatError("truncated data");
  auto* bytes = static_cast<char*>(out);
  while (length > 0) {
    const ssize_t n = ::pread(fd_.get(), bytes, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", file_, errno);
    }
    if (n == 0) throw ZipFormatError("truncated data");
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
}

std::uint64_t ZipReader::dataStart(const ZipEntry& entry) const {
  char bytes[kLocalBytes];
  readAt(entry.localOffset, bytes, sizeof bytes);
  const std::optional<zip::LocalHeader> header = zip::readLocalHeader({bytes, sizeof bytes});
  if (!header || header->method != entry.method) throw ZipFormatError("an invalid local header");
  // A data descriptor after the data is not read: the central directory has the sizes.
  const std::uint64_t start =
      entry.localOffset + kLocalBytes + header->nameLength + header->extraLength;
  if (start > directoryStart_ || entry.compressedSize > directoryStart_ - start)
    throw ZipFormatError("an invalid local header");
  return start;
}

void ZipReader::copyData(const ZipEntry& entry,
                         const std::function<void(std::string_view)>& consumer) const {
  std::uint64_t position = dataStart(entry);
  std::string piece(kChunk, '\0');
  for (std::uint64_t left = entry.compressedSize; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    readAt(position, piece.data(), n);
    position += n;
    left -= n;
    consumer(std::string_view(piece.data(), n));
  }
}

bool ZipReader::localPathIs(const ZipEntry& entry, std::string_view path) const {
  char bytes[kLocalBytes];
  readAt(entry.localOffset, bytes, sizeof bytes);
  const std::optional<zip::LocalHeader> header = zip::readLocalHeader({bytes, sizeof bytes});
  if (!header || header->nameLength != path.size()) return false;
  std::string name(path.size(), '\0');
  readAt(entry.localOffset + kLocalBytes, name.data(), name.size());
  return name == path;
}

ZipReader::Stream::Stream(const ZipReader& reader, const ZipEntry& entry)
    : reader_(reader),
      method_(entry.method),
      position_(reader.dataStart(entry)),
      unread_(entry.compressedSize),
      crc_(crcUpdate(0, {})),
      input_(kChunk, '\0') {
  if (method_ == 0) return;
  auto* z = new z_stream{};
  if (::inflateInit2(z, -15) != Z_OK) {
    delete z;
    throw ZipFormatError("the decompressor could not start");
  }
  z->avail_in = 0;
  inflater_ = z;
}

ZipReader::Stream::~Stream() {
  if (!inflater_) return;
  auto* z = static_cast<z_stream*>(inflater_);
  ::inflateEnd(z);
  delete z;
}

std::size_t ZipReader::Stream::read(char* into, std::size_t length) {
  if (ended_ || length == 0) return 0;
  if (method_ == 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(unread_, length));
    if (n == 0) {
      ended_ = true;
      return 0;
    }
    reader_.readAt(position_, into, n);
    position_ += n;
    unread_ -= n;
    crc_ = crcUpdate(crc_, {into, n});
    produced_ += n;
    return n;
  }
  auto* z = static_cast<z_stream*>(inflater_);
  for (;;) {
    if (z->avail_in == 0 && unread_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(unread_, input_.size()));
      reader_.readAt(position_, input_.data(), n);
      position_ += n;
      unread_ -= n;
      z->next_in = reinterpret_cast<Bytef*>(input_.data());
      z->avail_in = static_cast<uInt>(n);
    }
    z->next_out = reinterpret_cast<Bytef*>(into);
    z->avail_out = static_cast<uInt>(std::min<std::size_t>(length, kChunk));
    const std::size_t room = z->avail_out;
    const int result = ::inflate(z, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      throw ZipFormatError("damaged compressed data");
    const std::size_t produced = room - z->avail_out;
    if (result == Z_STREAM_END) ended_ = true;
    if (produced == 0 && !ended_ && result == Z_BUF_ERROR)
      throw ZipFormatError(z->avail_in == 0 ? "truncated compressed data"
                                            : "damaged compressed data");
    if (produced > 0 || ended_) {
      crc_ = crcUpdate(crc_, {into, produced});
      produced_ += produced;
      return produced;
    }
  }
}

std::uint32_t ZipReader::extract(const ZipEntry& entry,
                                 const std::function<void(std::string_view)>& consumer) const {
  std::uint32_t crc = crcUpdate(0, {});
  std::uint64_t position = dataStart(entry);
  if (entry.method == 0) {
    std::string in(kChunk, '\0');
    std::uint64_t left = entry.compressedSize;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      readAt(position, in.data(), n);
      position += n;
      left -= n;
      std::string_view chunk(in.data(), n);
      crc = crcUpdate(crc, chunk);
      consumer(chunk);
    }
    return crc;
  }
  const InflateEnd ending = inflateRaw(
      entry.compressedSize,
      [&](unsigned char* into, std::size_t length) {
        readAt(position, into, length);
        position += length;
      },
      [&](std::string_view chunk) {
        crc = crcUpdate(crc, chunk);
        consumer(chunk);
      });
  switch (ending) {
    case InflateEnd::complete:
    case InflateEnd::dataAfterStream:  // the caller's size and CRC checks judge the data
      break;
    case InflateEnd::truncated:
      throw ZipFormatError("truncated compressed data");
    case InflateEnd::damaged:
      throw ZipFormatError("damaged compressed data");
    case InflateEnd::cannotStart:
      throw ZipFormatError("the decompressor could not start");
  }
  return crc;
}

}  // namespace kivo
