// `mensura check`: lint rules over a parsed object file.
#pragma once
#include <string>
#include <vector>

#include "platform/objfile_text.h"

namespace mensura::tool {

struct Problem {
  int line;
  std::string text;
};

// Every problem found in DOC, in line order: properties tables whose units
// lack factors, lookup attributes without usable tables, listings out of
// order or without ordinates, equivalent units that name unknown units,
// project and basis objects that cannot be loaded as meant, dimension makes,
// aliases, prefixes and prefixable units that cannot be read. A file without
// its own "BaseDimenUnitMap" (a project or basis file) takes its unit names
// from UNITS when given.
std::vector<Problem> CheckDocument(const ObjDocument& doc, const ObjDocument* units = nullptr);

}  // namespace mensura::tool
