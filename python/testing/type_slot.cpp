// The reference the stable-ABI module's type names are checked against: the type's
// tp_name, which the limited API does not show. This unit alone is compiled against the
// full API (CMakeLists.txt), and includes nothing of the binding library, whose headers
// take the limited API's view of every object.
#include <Python.h>

namespace corvexa::python::testing {

const char* full_api_type_name(PyObject* o) {
    return Py_TYPE(o)->tp_name;
}

}  // namespace corvexa::python::testing
