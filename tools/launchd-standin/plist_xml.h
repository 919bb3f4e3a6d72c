/*
 * Small helpers over libxml2 for reading property lists: a parsed document that frees itself and
 * functions to step through its elements. Nodes belong to their Doc and must not be used after it
 * is gone.
 */
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

// Walking a property list's XML tree.
namespace wm::launchd::xml {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

inline std::string name_of(xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

inline std::string text_of(xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string out = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return out;
}

// Skips the whitespace and comments between elements. It may return n itself, so pass n->next to
// move on.
inline xmlNode* next_element(xmlNode* n) {
  while (n != nullptr && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

// No network, no entity expansion: the file is data.
inline Doc read_plist(const std::string& xml) {
  return Doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "plist.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

}  // namespace wm::launchd::xml
