#pragma once

#include "vault/note_vault.h"

namespace kivo {

// One unit of the vault's authentication depth, held from open() until close() or the end of
// its holder; an open after the first, or a close without one, does nothing.
class AuthenticationScope {
 public:
  explicit AuthenticationScope(NoteVault& vault) noexcept : vault_(vault) {}
  ~AuthenticationScope() { close(); }
  AuthenticationScope(const AuthenticationScope&) = delete;
  AuthenticationScope& operator=(const AuthenticationScope&) = delete;

  void open() {
    if (isOpen_) return;
    isOpen_ = true;
    vault_.beginAuthentication();
  }
  void close() {
    if (!isOpen_) return;
    isOpen_ = false;
    vault_.endAuthentication();
  }
  bool isOpen() const noexcept { return isOpen_; }

 private:
  NoteVault& vault_;
  bool isOpen_ = false;
};

}  // namespace kivo
