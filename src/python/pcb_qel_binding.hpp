// Registration of the PCB_QEL class in the extension module.
#pragma once

#include <pybind11/pybind11.h>

void register_pcb_qel(pybind11::module_& m);
