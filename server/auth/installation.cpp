#include "server/auth/installation.h"

#include "server/auth/setup_code.h"
#include "server/storage/sign_in_rows.h"

namespace kivo {

bool Installation::ensure(PgConnection& connection, std::int64_t now) {
  PgTransaction transaction(connection);
  const bool made =
      SignInRows(transaction).createInstallation(setupCodeDigest(newSetupCode()), now);
  transaction.commit();
  return made;
}

std::optional<std::string> Installation::setupCode(PgConnection& connection, bool renew,
                                                   std::int64_t now) {
  PgTransaction transaction(connection);
  SignInRows store(transaction);
  if (!store.lockInstallation()) store.createInstallation(setupCodeDigest(newSetupCode()), now);
  // The code is kept as its digest only: it is shown as it is made. The installation's first
  // code was never shown, so the first showing makes a new one in its place.
  if (!renew && !store.setupCodeUnshown()) return std::nullopt;
  std::string code = newSetupCode();
  store.renewSetupCode(setupCodeDigest(code), now);
  transaction.commit();
  return code;
}

std::int64_t Installation::accountCount(PgConnection& connection) {
  PgTransaction transaction(connection);
  return SignInRows(transaction).accountCount();
}

}  // namespace kivo
