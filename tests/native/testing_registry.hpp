// The parts of the test-only module, each registered by a function of its own file.
#pragma once

#include <pybind11/pybind11.h>

void register_streams(pybind11::module_& m);
void register_binomial(pybind11::module_& m);
void register_moments(pybind11::module_& m);
