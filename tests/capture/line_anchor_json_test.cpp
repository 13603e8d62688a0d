#include <gtest/gtest.h>

#include <string>

#include "capture/line_anchor.h"

namespace kivo {
namespace {

using Kind = LineAnchorDecodingError::Kind;

TEST(LineAnchorJsonTest, AnAnchorTravelsAsLineAndHash) {
  const LineAnchor anchor{12, "1a47e90b"};
  EXPECT_EQ(anchor.json().dump(), R"({"line":12,"hash":"1a47e90b"})");
  EXPECT_EQ(LineAnchor::fromJson(nlohmann::json::parse(anchor.json().dump())), anchor);
  // Other keys are ignored; the hash is taken as written, judged by whoever uses the anchor.
  EXPECT_EQ(LineAnchor::fromJson(nlohmann::json::parse(R"({"hash":"XYZ","line":-3,"x":1})")),
            (LineAnchor{-3, "XYZ"}));
}

TEST(LineAnchorJsonTest, ValuesThatAreNoAnchorAreRefusedWithTheKeyAtFault) {
  const struct {
    const char* json;
    Kind kind;
    const char* key;
  } cases[] = {
      {R"([12, "1a47e90b"])", Kind::typeMismatch, ""},
      {R"("anchor")", Kind::typeMismatch, ""},
      {R"({"hash":"1a47e90b"})", Kind::keyNotFound, "line"},
      {R"({"line":1})", Kind::keyNotFound, "hash"},
      {R"({"line":null,"hash":"1a47e90b"})", Kind::valueNotFound, "line"},
      {R"({"line":1,"hash":null})", Kind::valueNotFound, "hash"},
      {R"({"line":"1","hash":"1a47e90b"})", Kind::typeMismatch, "line"},
      {R"({"line":1.5,"hash":"1a47e90b"})", Kind::typeMismatch, "line"},
      {R"({"line":18446744073709551615,"hash":"1a47e90b"})", Kind::dataCorrupted, "line"},
      {R"({"line":1,"hash":305419896})", Kind::typeMismatch, "hash"},
  };
  for (const auto& c : cases) {
    try {
      LineAnchor::fromJson(nlohmann::json::parse(c.json));
      ADD_FAILURE() << "decoded " << c.json;
    } catch (const LineAnchorDecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.json;
      EXPECT_EQ(error.key(), c.key) << c.json;
      EXPECT_NE(std::string(error.what()), "") << c.json;
    }
  }
}

}  // namespace
}  // namespace kivo
