#include "server/auth/installation.h"

#include "server/auth/setup_code.h"
#include "server/auth/sign_in_store.h"

namespace kivo {

bool Installation::ensure(PgConnection& connection, std::int64_t now) {
  PgTransaction transaction(connection);
  const bool made = SignInStore(transaction).createInstallation(newSetupCode(), now);
  transaction.commit();
  return made;
}

std::optional<std::string> Installation::setupCode(PgConnection& connection, bool renew,
                                                   std::int64_t now) {
  PgTransaction transaction(connection);
  SignInStore store(transaction);
  if (!store.lockInstallation()) store.createInstallation(newSetupCode(), now);
  // The code is kept as its digest only: it is shown as it is made. The installation's first
  // code was never shown, so the first showing makes a new one in its place.
  if (!renew && !store.setupCodeUnshown()) return std::nullopt;
  std::string code = newSetupCode();
  store.renewSetupCode(code, now);
  transaction.commit();
  return code;
}

std::int64_t Installation::accountCount(PgConnection& connection) {
  PgTransaction transaction(connection);
  return SignInStore(transaction).accountCount();
}

}  // namespace kivo
