/*
 * Reads and writes the backup manifest without building a JSON tree of the whole. For reading,
 * ReadBuffer feeds pulled bytes to a SAX parser, and ManifestParser follows its events with one
 * current Place, passing finished note ids and file records to the visitor. Text that is not a
 * JSON object throws, while a bad field or record is noted in the header and parsing goes on.
 * Writing builds the text by hand and flushes it to a sink in pieces.
 */
#include "backuppackage/manifest_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <streambuf>

#include "foundation/durable_file.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

// A pull reader as a stream buffer, for the parser's input iterator.
class ReadBuffer : public std::streambuf {
 public:
  explicit ReadBuffer(const std::function<std::size_t(char*, std::size_t)>& read)
      : read_(read), buffer_(65'536, '\0') {}

 protected:
  // Refills the whole buffer once it is used up; a read of 0 bytes ends the stream. to_int_type
  // keeps a byte 0xFF distinct from eof, which a plain char conversion might not.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t n = read_(buffer_.data(), buffer_.size());
    if (n == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Held by reference, so the reader must outlive this buffer.
  const std::function<std::size_t(char*, std::size_t)>& read_;
  std::string buffer_;
};

// Decodes as SyncJSONObject does (integers within int64, texts as texts, unknown keys passed
// over) without building the tree.
class ManifestParser : public json::json_sax_t {
 public:
  ManifestParser(ManifestStream::Header& header, const ManifestStream::Visitor& visit)
      : header_(header), visit_(visit) {}

  bool null() override { return value(Value::null); }
  bool boolean(bool) override { return value(Value::other); }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    return value(Value::integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative integers here and negative ones through number_integer.
    // 9223372036854775807 still fits; 9223372036854775808 becomes outOfRange instead of wrapping
    // to a negative number. Integers too big even for 64 unsigned bits arrive as floats and count
    // as a wrong type.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return value(Value::outOfRange);
    integer_ = static_cast<std::int64_t>(v);
    return value(Value::integer);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Value::other); }
  bool string(string_t& v) override {
    // Points at the parser's own string, so it is good only during this callback; value() reads or
    // moves it before returning.
    text_ = &v;
    return value(Value::text);
  }
  bool binary(binary_t&) override { return value(Value::other); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw SyncDecodingError(e.what());
  }

  // Call after the parse. It looks at the keys met, not at their values, so a field of the wrong
  // type is not also called missing. "version" is not required here, since the header shows its
  // absence.
  void finish() {
    if (!sawTop_) throw SyncDecodingError("expected an object");
    for (const char* required : {"createdAt", "files", "noteIds"})
      if (!seen_.contains(required)) problem(std::string("missing \"") + required + "\"");
  }

 private:
  enum class Value { null, integer, outOfRange, text, other };
  enum class Place { top, manifest, noteIds, files, file, skipping };

  // Keeps the first problem only; later ones are often just consequences of it.
  void problem(const std::string& what) {
    if (!header_.problem) header_.problem = what;
  }
  void wrongType(const std::string& key) { problem("wrong type for \"" + key + "\""); }

  // Handles every scalar according to the current place. It returns true even after noting a
  // problem, because false would stop the parser before the rest, such as a later "version", had
  // been read.
  bool value(Value kind) {
    switch (place_) {
      case Place::top:
        throw SyncDecodingError("expected an object");
      case Place::skipping:
        return true;
      case Place::manifest:
        // Every key of the top object is recorded, unknown ones too, so any repeat is a problem.
        // open() does the same for keys whose value is an object or array.
        if (!seen_.insert(key_).second) problem("duplicate \"" + key_ + "\"");
        if (key_ == "version") {
          // A null leaves the version as it was, so a lone null reads the same as no version at
          // all.
          if (kind == Value::integer)
            header_.version = integer_;
          else if (kind != Value::null)
            header_.versionMalformed = true;
        } else if (key_ == "createdAt") {
          if (kind == Value::integer)
            header_.createdAt = integer_;
          else if (kind == Value::outOfRange)
            problem("number out of range for \"createdAt\"");
          else
            wrongType("createdAt");
        } else if (key_ == "noteIds" || key_ == "files") {
          wrongType(key_);
        }
        return true;
      case Place::noteIds:
        if (kind == Value::text)
          visit_.noteId(std::move(*text_));
        else
          wrongType("noteIds");
        return true;
      case Place::files:
        wrongType("files");
        return true;
      case Place::file:
        if (key_ == "path" || key_ == "sha256") {
          // The key's bit in fileKeys_ stays unset on a bad value, so close() will not hand this
          // record to the visitor.
          if (kind != Value::text) return wrongType(key_), true;
          if (key_ == "path") {
            file_.path = std::move(*text_);
            fileKeys_ |= 1;
          } else {
            const auto digest = Sha256Digest::fromHex(*text_);
            if (!digest) return problem("\"sha256\" is not a SHA-256 digest"), true;
            file_.sha256 = *digest;
            fileKeys_ |= 4;
          }
        } else if (key_ == "bytes") {
          if (kind == Value::outOfRange) return problem("number out of range for \"bytes\""), true;
          if (kind != Value::integer) return wrongType(key_), true;
          file_.bytes = integer_;
          fileKeys_ |= 2;
        }
        return true;
    }
    return true;
  }

  // Enters an object or array. The depth is raised first, so skip() records the depth of the
  // container just opened.
  bool open(bool object) {
    ++depth_;
    switch (place_) {
      case Place::top:
        if (!object) throw SyncDecodingError("expected an object");
        sawTop_ = true;
        place_ = Place::manifest;
        return true;
      case Place::manifest:
        if (!seen_.insert(key_).second) problem("duplicate \"" + key_ + "\"");
        if (key_ == "version") header_.versionMalformed = true;
        // The comma form sets the new place and returns true, which lets the parse go on.
        if (key_ == "noteIds" && !object) return place_ = Place::noteIds, true;
        if (key_ == "files" && !object) return place_ = Place::files, true;
        if (key_ == "createdAt" || key_ == "noteIds" || key_ == "files") wrongType(key_);
        return skip();
      case Place::files:
        if (!object) return wrongType("files"), skip();
        // Cleared for each record, so that a field missing here cannot keep the value of the
        // record before.
        file_ = {};
        fileKeys_ = 0;
        place_ = Place::file;
        return true;
      case Place::noteIds:
        wrongType("noteIds");
        return skip();
      case Place::file:
        if (key_ == "path" || key_ == "bytes" || key_ == "sha256") wrongType(key_);
        return skip();
      case Place::skipping:
        return true;
    }
    return true;
  }

  // Passes over the container just opened with all it holds. For an unknown top-level key with the
  // value [[1]], the manifest is at depth 1 and the outer array at 2, so skipFrom_ is 2. The inner
  // array closes at 3 and changes nothing; the outer closes at 2 and brings the old place back.
  bool skip() {
    resume_ = place_;
    skipFrom_ = depth_;
    place_ = Place::skipping;
    return true;
  }

  bool close() {
    const int closing = depth_--;
    switch (place_) {
      case Place::skipping:
        if (closing == skipFrom_) place_ = resume_;
        return true;
      case Place::file:
        // 7 is 1 (path) + 2 (bytes) + 4 (sha256), so a record is handed on only when all three
        // were read well. With path and bytes alone the sum is 3, and "sha256" is named as
        // missing.
        if (fileKeys_ != 7) {
          problem(std::string("missing \"") +
                  ((fileKeys_ & 1) == 0   ? "path"
                   : (fileKeys_ & 2) == 0 ? "bytes"
                                          : "sha256") +
                  "\"");
        } else {
          visit_.file(std::move(file_));
        }
        place_ = Place::files;
        return true;
      case Place::noteIds:
      case Place::files:
        place_ = Place::manifest;
        return true;
      case Place::manifest:
        place_ = Place::top;
        return true;
      case Place::top:
        return true;
    }
    return true;
  }

  ManifestStream::Header& header_;
  const ManifestStream::Visitor& visit_;
  Place place_ = Place::top;
  Place resume_ = Place::top;
  int depth_ = 0;
  int skipFrom_ = 0;
  bool sawTop_ = false;
  // The last key read at any depth. Skipped objects overwrite it, which does no harm because each
  // member of an object sends its own key before its value.
  std::string key_;
  std::set<std::string> seen_;
  std::int64_t integer_ = 0;
  string_t* text_ = nullptr;
  BackupFile file_;
  int fileKeys_ = 0;
};

std::string jsonText(const std::string& text) {
  // Compact, with non-ASCII text left unescaped. The strict handler throws on invalid UTF-8
  // instead of replacing bytes.
  return json(text).dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

ManifestStream::Header ManifestStream::decode(
    const std::function<std::size_t(char*, std::size_t)>& read, const Visitor& visit) {
  Header header;
  ManifestParser parser(header, visit);
  ReadBuffer buffer(read);
  try {
    // The result is not needed, since the handlers return true and report failure by throwing.
    // Text after the closing brace is a parse error as well.
    json::sax_parse(std::istreambuf_iterator<char>(&buffer), std::istreambuf_iterator<char>(),
                    &parser);
  } catch (const json::exception& e) {
    throw SyncDecodingError(e.what());
  }
  parser.finish();
  return header;
}

void ManifestStream::write(const std::filesystem::path& file, const BackupManifest& manifest,
                           std::stop_token stop) {
  // O_EXCL makes an existing file or link of this name an error, so nothing is overwritten.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw FileError("create", file, errno);
  write([&](std::string_view bytes) { writeAllBytes(fd.get(), bytes, file); }, manifest, stop);
  // Closed by hand because some write errors are reported only at close, and a destructor could
  // not pass them on.
  if (fd.close() != 0) throw FileError("close", file, errno);
}

void ManifestStream::write(const std::function<void(std::string_view)>& sink,
                           const BackupManifest& manifest, std::stop_token stop) {
  std::string out;
  const auto put = [&](std::string_view bytes) {
    out += bytes;
    // Checked after appending, so a piece can exceed 64 KiB by the length of the last text added.
    if (out.size() >= 65'536) {
      sink(out);
      out.clear();
    }
  };
  // The key order is fixed by these literals: createdAt, files, noteIds, version, and inside a
  // record bytes, path, sha256. A new key has to go in at its sorted place.
  put("{\"createdAt\":" + std::to_string(manifest.createdAt) + ",\"files\":[");
  bool first = true;
  for (const BackupFile& f : manifest.files) {
    throwIfCancelled(stop);
    put(first ? "{\"bytes\":" : ",{\"bytes\":");
    first = false;
    put(std::to_string(f.bytes));
    put(",\"path\":");
    put(jsonText(f.path));
    put(",\"sha256\":");
    put(jsonText(f.sha256.hex()));
    put("}");
  }
  put("],\"noteIds\":[");
  first = true;
  for (const std::string& id : manifest.noteIds) {
    if (!first) put(",");
    first = false;
    put(jsonText(id));
  }
  put("],\"version\":" + std::to_string(manifest.version) + "}");
  // Hands over the remainder, which is empty when the last put has just flushed.
  sink(out);
}

}  // namespace kivo
