// RDKit objects behind the Python objects of RDKit's own bindings: the C++
// molecule that an rdkit.Chem.Mol wraps, found through RDKit's Python
// converters (the process has loaded them once rdkit.Chem is imported).
#pragma once

#include <Python.h>

namespace RDKit {
class ROMol;
}

namespace ovscreen {

// The molecule o wraps (an rdkit.Chem.Mol or a subclass), or null when o is
// none. It lives as long as o does.
const RDKit::ROMol* wrappedMol(PyObject* o);

} // namespace ovscreen
