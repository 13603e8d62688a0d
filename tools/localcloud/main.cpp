// kivonotes-localcloud: inspects and steers a cloud folder for tests, playing the part of the
// cloud's own side (another computer, the account, the server's limits).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/secure_random.h"
#include "localcloud/local_cloud_database.h"

namespace {

using kivo::LocalCloudAccount;
using kivo::LocalCloudAccountStatus;
using kivo::LocalCloudDatabase;

constexpr const char* kMainZone = "KivoNotes";
constexpr const char* kBlobZone = "KivoNotesBlobs";

constexpr const char* kUsage =
    "usage: kivonotes-localcloud FOLDER COMMAND\n"
    "  records                         the records of both zones, in change order\n"
    "  account                         the account's status and user\n"
    "  account switch [USER]           another user signs in (a new one when none is named)\n"
    "  account sign-out                no account is signed in\n"
    "  account sign-in                 the last user signs in again\n"
    "  zones                           the zones with their epochs and states\n"
    "  zones delete --reason RAW       deletes both zones with that reason\n"
    "  limits [--quota BYTES] [--batch-items N] [--batch-bytes BYTES] [--retry-after SECONDS]\n"
    "                                  sets the limits given (0 for none) and shows them\n"
    "  tamper RECORD FIELD             flips one byte of a field of a record\n";

// A type of its own so that main can tell a wrong command line, answered with the usage and exit
// code 2, from a failure at work, which exits with 1.
class UsageError : public std::exception {};

// Takes a whole, non-negative number. "12x" parses as 12 but uses only 2 of its 3 characters and
// is refused, as is "-1"; text without digits or a value beyond 64 bits makes stoll throw, which
// becomes a UsageError too.
std::int64_t number(const std::string& text) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    throw UsageError();
  }
  if (used != text.size() || value < 0) throw UsageError();
  return value;
}

// Eight random bytes become an underscore and 16 hex digits, the high half of each byte first:
// 0x0a gives "0a".
std::string newUserName() {
  unsigned char bytes[8];
  if (kivo::fillSecureRandom(bytes, sizeof bytes) != 0) throw std::runtime_error("no random bytes");
  std::string name = "_";
  for (unsigned char byte : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    name.push_back(digits[byte >> 4]);
    name.push_back(digits[byte & 0xf]);
  }
  return name;
}

void printAccount(const LocalCloudAccount& account) {
  std::cout << kivo::localCloudAccountStatusName(account.status) << " " << account.userRecordName
            << "\n";
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError();
  auto database = LocalCloudDatabase::open(args[0]);
  const std::string& command = args[1];
  auto rest = std::vector<std::string>(args.begin() + 2, args.end());

  if (command == "records" && rest.empty()) {
    for (const char* zone : {kMainZone, kBlobZone})
      for (const auto& record : database->allRecords(zone))
        std::cout << zone << "\t" << record.name << "\t" << record.type << "\t" << record.tag
                  << "\t" << record.sequence << "\n";
    return 0;
  }
  if (command == "account") {
    auto account = database->account();
    if (rest.empty()) {
      printAccount(account);
      return 0;
    }
    if (rest[0] == "switch" && rest.size() <= 2) {
      account = {LocalCloudAccountStatus::available, rest.size() == 2 ? rest[1] : newUserName()};
    } else if (rest[0] == "sign-out" && rest.size() == 1) {
      // Only the status changes; the user name is kept, which is how sign-in can bring the same
      // user back.
      account.status = LocalCloudAccountStatus::noAccount;
    } else if (rest[0] == "sign-in" && rest.size() == 1) {
      account.status = LocalCloudAccountStatus::available;
    } else {
      throw UsageError();
    }
    database->setAccount(account);
    printAccount(account);
    return 0;
  }
  if (command == "zones") {
    if (rest.size() == 3 && rest[0] == "delete" && rest[1] == "--reason") {
      // The reason is passed on as typed, without a check against known values. The listing below
      // runs for both forms of the command, so a deletion also shows its result.
      database->deleteZone(kMainZone, rest[2]);
      database->deleteZone(kBlobZone, rest[2]);
    } else if (!rest.empty()) {
      throw UsageError();
    }
    for (const auto& zone : database->zones())
      std::cout << zone.name << "\tepoch " << zone.epoch << "\t"
                << (zone.deleted ? "deleted " + zone.removalReason : std::string("created"))
                << "\n";
    return 0;
  }
  if (command == "limits") {
    // Options change a copy that is stored after all of them were read. With "--quota 100
    // --batch-items x" the second value throws, so the quota of 100 is not stored either. An
    // option given twice keeps its last value.
    auto limits = database->limits();
    if (rest.size() % 2 != 0) throw UsageError();
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      auto value = number(rest[i + 1]);
      if (rest[i] == "--quota") {
        limits.quotaBytes = value;
      } else if (rest[i] == "--batch-items") {
        limits.batchItems = value;
      } else if (rest[i] == "--batch-bytes") {
        limits.batchBytes = value;
      } else if (rest[i] == "--retry-after") {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        // Given as seconds from now but stored as a point in time in milliseconds since the epoch:
        // at 1000000 a value of 30 gives 1030000. 0 stays 0, so that it means no wait rather than
        // one ending now.
        limits.retryAfterUntil = value == 0 ? 0 : now + value * 1000;
      } else {
        throw UsageError();
      }
    }
    if (!rest.empty()) database->setLimits(limits);
    std::cout << "quota " << limits.quotaBytes << "\nbatch-items " << limits.batchItems
              << "\nbatch-bytes " << limits.batchBytes << "\nretry-after-until "
              << limits.retryAfterUntil << "\n";
    return 0;
  }
  if (command == "tamper" && rest.size() == 2) {
    // The record name alone picks the zone: a name starting with "b." is looked up in the blob
    // zone and nowhere else.
    const char* zone = rest[0].starts_with("b.") ? kBlobZone : kMainZone;
    if (!database->tamper(zone, rest[0], rest[1])) {
      std::cerr << "kivonotes-localcloud: no such record or field to tamper with\n";
      return 1;
    }
    return 0;
  }
  // Reached by unknown commands, and by records or tamper with the wrong number of arguments.
  throw UsageError();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The program name is left out, so args[0] in run is the folder. UsageError derives from
    // std::exception, so its handler has to come first.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError&) {
    std::cerr << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "kivonotes-localcloud: " << error.what() << "\n";
    return 1;
  }
}
