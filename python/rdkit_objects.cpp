#include "rdkit_objects.h"

// First: it decides the layout of RDKit's classes (thread-safe matching).
#include <RDGeneral/RDConfig.h>

#include <GraphMol/ROMol.h>
#include <boost/python.hpp>

namespace ovscreen {

const RDKit::ROMol* wrappedMol(PyObject* o) {
    namespace bp = boost::python;
    bp::object obj{bp::handle<>(bp::borrowed(o))};
    bp::extract<RDKit::ROMol&> mol(obj);
    return mol.check() ? &mol() : nullptr;
}

} // namespace ovscreen
