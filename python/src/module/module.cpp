// The module's entry point: creates `_orvane` once per process and adds its
// functions in table order.
#include "frame/errors.hpp"
#include "frame/ref.hpp"
#include "module/function_table.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane::py {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_orvane",  // name
    "",         // doc string
    0,          // per-module state size: a second initialisation reaches the initialiser
    nullptr,    // no method table: functions are added by the initialiser
    nullptr, nullptr, nullptr, nullptr,
};

// Holds the module after the first successful initialisation.
PyObject* module_cell = nullptr;

void add_function(PyObject* module, const FunctionRow& row) {
  Ref module_name(check(PyUnicode_FromString(module_definition.m_name)));
  Ref function(check(PyCFunction_NewEx(const_cast<PyMethodDef*>(&row.method), module, module_name.get())));
  Ref name(check(PyObject_GetAttrString(function.get(), "__name__")));
  if (!PyUnicode_Check(name.get())) raise_type_error("function __name__ must be a str");

  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  Ref created;
  if (!all) {
    created = Ref(check(PyList_New(0)));
    check_status(PyObject_SetAttrString(module, "__all__", created.get()));
    all = created.get();
  } else if (!PyList_Check(all)) {
    raise_type_error("__all__ must be a list");
  }
  check_status(PyList_Append(all, name.get()));
  check_status(PyObject_SetAttr(module, name.get(), function.get()));
}

void module_init(PyObject* module) {
  const FunctionRow* rows = function_rows();
  for (std::size_t i = 0; i < static_cast<std::size_t>(Function::count); ++i) add_function(module, rows[i]);
}

}  // namespace

}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane() {
  using namespace orvane::py;
  return call_guarded([]() -> PyObject* {
    if (module_cell) {
      raise(PyExc_ImportError,
            "_orvane can be initialised only once per interpreter process; it is already loaded");
    }
    if (!import_numpy()) throw PythonError{};
    // Before any call: every product then blocks as on every other machine.
    tul::fix_eigen_blocking();
    Ref module(check(PyModule_Create2(&module_definition, 3)));
    module_init(module.get());
    module_cell = module.get();
    Py_INCREF(module_cell);
    return module.release();
  });
}
