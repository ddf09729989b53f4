// ovsearch._core._RdkitScreen: the screen's C++ answering loop (built where
// RDKit's C++ library is found), fed by ovsearch.smarts.Screen.
#pragma once

#include <pybind11/pybind11.h>

void bindRdkitScreen(pybind11::module_& m);
