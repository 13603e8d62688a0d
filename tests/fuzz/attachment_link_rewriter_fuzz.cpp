// Imported note texts are anything: rewriting one never crashes and never copies a file from
// outside the import folder, whatever its links say.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "importing/attachment_link_rewriter.h"
#include "importing/temporary_tree.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "attachment_link_rewriter_fuzz: %s\n", what);
  std::abort();
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An import folder with a few files, a hidden one, a link out, and files beside it.
struct Fixture {
  fs::path base;
  fs::path root;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kivo-rewrite-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    base = pattern;
    root = base / "root";
    write(root / "a.png", "inside");
    write(root / "n" / "b.pdf", "inside");
    write(root / ".h" / "c.png", "inside");
    write(base / "outside.png", "OUTSIDE");
    write(base / "out" / "d.png", "OUTSIDE");
    fs::create_directory_symlink(base / "out", root / "n" / "l");
  }
  ~Fixture() { kivo::TemporaryTree::remove(base); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  static const auto index = kivo::VaultIndex::build(fixture.root);
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool limited : {false, true}) {
    kivo::AttachmentLinkRewriter rewriter(
        fixture.root / "n", fixture.root, index, fixture.root / "n",
        limited ? std::optional<kivo::AttachmentLinkRewriter::Limits>({64, 1024}) : std::nullopt,
        limited);
    rewriter.rewrite(text);
    std::int64_t bytes = 0;
    for (const auto& attachment : rewriter.attachments) {
      if (attachment.data != "inside") fail("a file outside the import folder was copied");
      bytes += static_cast<std::int64_t>(attachment.data.size());
    }
    if (bytes != rewriter.copiedBytes) fail("copiedBytes is not the sum of the attachments");
  }
  return 0;
}
