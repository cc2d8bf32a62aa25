// Type objects of the correlator and detector types, for the spectral module's init.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyTypeObject CorrObjType;
extern PyTypeObject Corr2DObjType;
extern PyTypeObject CorrDetectorObjType;
extern PyTypeObject CorrDetector2DObjType;
