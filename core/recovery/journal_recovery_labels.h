#pragma once

#include <string_view>

namespace kivo {

// The labels mixed as HKDF info into the keyed digests of journal recovery. Digests made with
// them are stored in the variant state settings and in the marker files of the journal folder,
// and are compared with fresh ones at every later launch: never change a value, or recorded
// recoveries stop matching their files.
struct JournalRecoveryLabels {
  JournalRecoveryLabels() = delete;
  // Source files of a variant group (the group's state, markers and retirement checks).
  static constexpr std::string_view variantDigest = "kivo.variant-src.v1";
  // The journal and base texts recorded in a missing-journal recovery context.
  static constexpr std::string_view recoveryHash = "kivo.missing-journal-context.v1";
  // The files a missing-journal retirement removes.
  static constexpr std::string_view removalDigest = "kivo.missing-journal-retirement.v1";
  // The file digests written into missing-journal retirement markers.
  static constexpr std::string_view markerDigest = "kivo.retirement-marker-digests.v1";
};

static_assert(JournalRecoveryLabels::variantDigest.size() == 19);
static_assert(JournalRecoveryLabels::recoveryHash.size() == 31);
static_assert(JournalRecoveryLabels::removalDigest.size() == 34);
static_assert(JournalRecoveryLabels::markerDigest.size() == 33);

}  // namespace kivo
