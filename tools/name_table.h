// The side file that maps graph positions to what they came from: one line
// per graph, "position<TAB>name<TAB>smiles[<TAB>labelling]", positions 0, 1,
// 2, ...; the labelling (how ovmol.py made the graphs) is the same on every
// line, and a file of three fields has the default one.
#pragma once

#include "common/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov::tools {

inline constexpr const char* kDefaultLabelling = "bonds=aromatic charges=no hydrogens=no";

struct NameTable {
    std::vector<std::string> names;
    std::vector<std::string> smiles;
    std::string labelling;

    int32_t size() const { return static_cast<int32_t>(names.size()); }

    // Reads the whole file; false when it cannot be opened or read, or with
    // the file and the line when a line breaks the form.
    bool load(const char* path, Error& error);
};

} // namespace ov::tools
