// Entry point of the _pykrv_boards_pp extension module: definition, docstring and contents.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "enumeration.hpp"
#include "pcb_qel_binding.hpp"

namespace py = pybind11;

// Multi-phase initialisation. pybind11 refuses an interpreter other than the one
// the module was built for, with its version-mismatch ImportError. The module
// keeps no state and every binding is safe to enter from several threads at
// once, so it runs without the GIL; sub-interpreters are not supported.
PYBIND11_MODULE(_pykrv_boards_pp, m, py::mod_gil_not_used(),
                py::multiple_interpreters::not_supported()) {
    m.doc() = "\n        _pykrv_boards_pp\n        --------\n    ";
    m.def("list_pcb_qel", &list_pcb_qel);
    register_pcb_qel(m);
}
