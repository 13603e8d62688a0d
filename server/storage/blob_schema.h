#pragma once

#include <string_view>

namespace kivo {

// Blobs kept by the server's own identifiers: an object is "<account>/<object_id>", never named
// by anything a client sends. A row is prepared, then committed once its object was checked;
// `upload_id` names a multipart upload under way. What no row names any more (a dropped upload,
// an object replaced or swept) waits in blob_garbage until the sweep has removed it from
// storage. The index finds the entities that name a blob.
inline constexpr std::string_view kBlobSchema = R"(
ALTER TABLE blob ADD COLUMN object_id text NOT NULL DEFAULT '';
ALTER TABLE blob ADD COLUMN upload_id text;
ALTER TABLE blob ADD COLUMN prepared_at bigint NOT NULL DEFAULT 0;
ALTER TABLE blob ADD COLUMN committed_at bigint;
CREATE INDEX blob_by_preparation ON blob(committed, prepared_at);
CREATE TABLE blob_garbage(
  id bigserial PRIMARY KEY,
  object_key text NOT NULL,
  upload_id text,
  whole boolean NOT NULL,
  since bigint NOT NULL);
CREATE INDEX entity_by_blob_refs ON entity USING gin (((wire::jsonb) -> 'blobRefs'));
)";

}  // namespace kivo
