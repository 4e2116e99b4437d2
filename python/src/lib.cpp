// The extension module quorvex._native, built against the stable ABI.
#include <Python.h>

namespace {

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "quorvex._native", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
  PyObject* m = PyModule_Create(&native_module);
  if (m == nullptr) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", QUORVEX_VERSION) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
