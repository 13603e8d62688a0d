// Replays every file of the given folders (or files) through LLVMFuzzerTestOneInput. A path
// that is missing or cannot be read fails the run, so that a moved corpus cannot pass unseen.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
bool replay(const std::filesystem::path& file, int& count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ++count;
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  bool ok = argc > 1;
  if (!ok) std::fprintf(stderr, "usage: %s <corpus folder or file>...\n", argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::filesystem::recursive_directory_iterator it(p, ec), end;
      for (; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) ok = replay(it->path(), count) && ok;
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", p.c_str(), ec.message().c_str());
        ok = false;
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      ok = replay(p, count) && ok;
    } else {
      std::fprintf(stderr, "no corpus at %s\n", p.c_str());
      ok = false;
    }
  }
  // Also the empty input, which every target must survive.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %d inputs\n", count + 1);
  return ok ? 0 : 1;
}
