#pragma once

#include <string>

#include "foundation/base64.h"

namespace kivo::test {

// An export around the given note elements, as Evernote writes one.
inline std::string enex(const std::string& notes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\">\n"
         "<en-export>\n" +
         notes + "</en-export>\n";
}

inline std::string resource(const std::string& data, const std::string& mime = "image/png",
                            const std::string& fileName = "") {
  return "<resource><data encoding=\"base64\">" + base64Encode(data) + "</data><mime>" + mime +
         "</mime>" +
         (fileName.empty() ? ""
                           : "<resource-attributes><file-name>" + fileName +
                                 "</file-name></resource-attributes>") +
         "</resource>";
}

}  // namespace kivo::test
