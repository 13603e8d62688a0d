#pragma once

#include <gtest/gtest.h>

#include <string>

#include "parser/scalar_text.h"
#include "parser/wiki_link_parser.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

class LinksTest : public StoreTest {
 protected:
  Timestamp modifiedAt(const std::string& id) {
    return *scalar<Timestamp>("SELECT modifiedAt FROM note WHERE id = ?", id);
  }
  void setModifiedAt(const std::string& id, Timestamp at) {
    exec("UPDATE note SET modifiedAt = ? WHERE id = ?", at, id);
  }
  // Changes a note's text the way an editing session commits it.
  Note edit(const std::string& id, const std::string& newText, Timestamp at) {
    return store_.commitText(id, newText, revision(id), at, false);
  }
};

// The reference of the link written at the start of `written`.
inline WikiLinkRef refOf(const std::string& written) {
  auto link = WikiLinkParser::parse(decodeScalars(written), 0);
  EXPECT_TRUE(link) << written;
  return link ? link->ref : WikiLinkRef{};
}

}  // namespace kivo::test
