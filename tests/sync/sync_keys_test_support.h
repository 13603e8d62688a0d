#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "foundation/app_identity.h"
#include "foundation/durable_file.h"
#include "sync/recovery_key.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

// A resources folder whose word list is the shipped one with `edit` applied.
class WordListBundle {
 public:
  explicit WordListBundle(const std::function<void(std::string&)>& edit) {
    std::string bytes = *readFileIfExists(ResourceBundle::main().folder /
                                          std::string(RecoveryKey::kWordListResource));
    edit(bytes);
    std::ofstream(dir_.path() / std::string(RecoveryKey::kWordListResource), std::ios::binary)
        << bytes;
  }
  ResourceBundle bundle() const { return ResourceBundle{dir_.path()}; }

 private:
  TempDir dir_;
};

}  // namespace kivo::test
