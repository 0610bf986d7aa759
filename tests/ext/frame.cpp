// Test-only module `_orvane_test_frame`: the call frame and the diffusion
// inputs, exposed so the Python tests can check them against the
// interpreter's own binding and against numpy.
#include <chrono>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/sizes.hpp"
#include "frame/arguments.hpp"
#include "frame/inputs.hpp"
#include "frame/results.hpp"
#include "inputs/dwi_input.hpp"
#include "inputs/gradient_table.hpp"
#include "inputs/voxels.hpp"
#include "progress/progress.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// Builds a FunctionSpec from a Python str signature. A failed UTF-8 conversion leaves the Python
// error set, and throwing PythonError carries it out through call_guarded. The second argument is
// passed to from_text_signature unchanged.
FunctionSpec spec_from(PyObject* signature, const char* shown_as_ellipsis = "") {
  const char* text = PyUnicode_AsUTF8(signature);
  if (!text) throw PythonError{};
  return FunctionSpec::from_text_signature(text, shown_as_ellipsis);
}

// Passes the view through to_owned and then to_numpy. Every array-valued kind in bind uses it, so
// the result has the view's shape and values.
template <class T, std::size_t N>
Ref copy_of(const StridedView<T, N>& view) {
  return to_numpy(to_owned(view));
}

// An empty optional maps to a borrowed None, and a set one maps to a new Python float.
Ref optional_float(std::optional<double> v) { return v ? new_float(*v) : Ref::borrow(Py_None); }

// bind(signature, kinds, args, kwargs, shown_as_ellipsis="") -> {parameter:
// converted value}. `kinds` maps parameter names to extraction kinds; an
// empty slot of one reads the signature's default. Parameters not in it are
// bound but not converted (their raw object is returned when given).
PyObject* bind(PyObject*, PyObject* call) {
  // Each entry point runs its body through call_guarded. PythonError is thrown wherever a CPython
  // call has already set an exception.
  return call_guarded([&] {
    PyObject *signature, *kinds, *args, *kwargs;
    const char* shown = "";
    // "UO!O!O|s" requires signature to be a str, kinds a dict and args a tuple. kwargs may be any
    // object, and None stands for no keywords. The optional string is the ellipsis marker handed
    // to spec_from.
    if (!PyArg_ParseTuple(call, "UO!O!O|s", &signature, &PyDict_Type, &kinds, &PyTuple_Type, &args, &kwargs,
                          &shown)) {
      throw PythonError{};
    }
    const FunctionSpec spec = spec_from(signature, shown);
    // A kwargs of None becomes nullptr, so Arguments sees no keyword dict at all.
    Arguments arguments(spec, args, kwargs == Py_None ? nullptr : kwargs);
    Ref result = new_dict();
    // Walks the parameters in signature order, so the result dict's insertion order follows the
    // signature.
    for (std::size_t i = 0; i < spec.parameter_count(); ++i) {
      const std::string& name = spec.parameter(i);
      // PyDict_GetItemString returns a borrowed reference or null. Null means the parameter has no
      // kind: its raw object is copied when the caller supplied one and left out otherwise.
      PyObject* kind_obj = PyDict_GetItemString(kinds, name.c_str());
      if (!kind_obj) {
        if (PyObject* raw = arguments.object(name)) set_item(result.get(), name.c_str(), raw);
        continue;
      }
      // Each kind string selects exactly one Arguments accessor. An unrecognised kind ends in a
      // ValueError that names it.
      const std::string kind = PyUnicode_AsUTF8(kind_obj);
      Ref value;
      if (kind == "f64") value = new_float(arguments.f64(name));
      else if (kind == "f32") value = new_float(arguments.f32(name));
      else if (kind == "u32") value = new_uint(arguments.u32(name));
      else if (kind == "usize") value = new_uint(arguments.usize(name));
      else if (kind == "bool") value = Ref::borrow(arguments.boolean(name) ? Py_True : Py_False);
      else if (kind == "text") value = new_str(arguments.text(name));
      else if (kind == "path") {
        // The path comes back as filesystem bytes and is decoded with the filesystem encoding, the
        // same decoding os.fsdecode applies.
        const std::string bytes = arguments.path(name).string();
        value = Ref(check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
      }
      else if (kind == "opt_f64") value = optional_float(arguments.optional_f64(name));
      else if (kind == "n_threads" || kind == "opt_usize") {
        auto n = arguments.optional_usize(name);
        value = n ? new_uint(*n) : Ref::borrow(Py_None);
      } else if (kind == "opt_text") {
        auto t = arguments.optional_text(name);
        value = t ? new_str(*t) : Ref::borrow(Py_None);
      } else if (kind == "usize_list") {
        auto list = arguments.optional_usize_list(name);
        if (!list) value = Ref::borrow(Py_None);
        else {
          value = Ref(check(PyList_New(0)));
          for (auto v : *list) check_status(PyList_Append(value.get(), new_uint(v).get()));
        }
      } else if (kind == "f32_4d") value = copy_of(arguments.array<float, 4>(name));
      else if (kind == "bool_3d") value = copy_of(arguments.array<bool, 3>(name));
      else if (kind == "opt_bool_3d") {
        auto m = arguments.optional_array<bool, 3>(name);
        value = m ? copy_of(*m) : Ref::borrow(Py_None);
      } else if (kind == "f64_1d") value = copy_of(arguments.array<double, 1>(name));
      else if (kind == "f64_2d") value = copy_of(arguments.array<double, 2>(name));
      else if (kind == "dict") value = Ref::borrow(arguments.dict(name));
      else if (kind == "response") {
        // A response becomes the 2-tuple (coefficient array, lmax). PyTuple_Pack adds its own
        // references, so the temporaries from copy_of and new_uint are released at the end of the
        // statement.
        auto r = arguments.response(name);
        value = Ref(check(PyTuple_Pack(2, copy_of(r.coefficients).get(), new_uint(r.lmax).get())));
      } else raise(PyExc_ValueError, "unknown kind " + kind);
      set_item(result.get(), name.c_str(), value);
    }
    // release() hands ownership of the dict to the caller.
    return result.release();
  });
}

// format_number(x) -> str
PyObject* format_number_py(PyObject*, PyObject* x) {
  return call_guarded([&] {
    // PyFloat_AsDouble accepts any object with __float__. A result of -1.0 is an error only when
    // an exception is also set, because -1.0 is a valid input.
    const double v = PyFloat_AsDouble(x);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
    return new_str(format_number(v)).release();
  });
}

// json_to_py(text) -> object, through nlohmann::json.
PyObject* json_to_py_py(PyObject*, PyObject* text) {
  return call_guarded([&] {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (!utf8) throw PythonError{};
    // Malformed text makes json::parse throw, and the exception leaves this lambda through
    // call_guarded.
    return json_to_py(nlohmann::json::parse(utf8)).release();
  });
}

// json_non_finite() -> the conversion of a record holding NaN and infinities.
PyObject* json_non_finite(PyObject*, PyObject*) {
  return call_guarded([] {
    // Builds a record that JSON text cannot carry: NaN and negative infinity. It also holds an
    // unsigned 2^63, which is beyond int64, and a 0.1 stored from single precision, so the test
    // can see how json_to_py maps each one.
    nlohmann::json record;
    record["nan"] = std::numeric_limits<double>::quiet_NaN();
    record["inf"] = -std::numeric_limits<double>::infinity();
    record["big"] = std::uint64_t{1} << 63;
    record["one"] = 0.1f;
    return json_to_py(record).release();
  });
}

// Each shell becomes an (index list, mean) tuple, in the order the vector gives them.
Ref shells_to_py(const std::vector<Shell>& shells) {
  Ref list(check(PyList_New(0)));
  for (const Shell& s : shells) {
    Ref indices(check(PyList_New(0)));
    for (auto i : s.indices) check_status(PyList_Append(indices.get(), new_uint(i).get()));
    Ref pair(check(PyTuple_Pack(2, indices.get(), new_float(s.mean).get())));
    check_status(PyList_Append(list.get(), pair.get()));
  }
  return list;
}

// gradient_table(bvals, bvecs, b0_threshold=50.0, big_delta=None,
//   small_delta=None, tolerance=50.0) -> dict of the table and its shells.
PyObject* gradient_table(PyObject*, PyObject* args, PyObject* kwargs) {
  // The spec is a function-local static, so it is parsed once, on the first call.
  static const FunctionSpec spec = FunctionSpec::from_text_signature(
      "gradient_table(bvals, bvecs, b0_threshold=50.0, big_delta=None, small_delta=None, tolerance=50.0)");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    auto bvals = a.array<double, 1>("bvals");
    auto bvecs = a.array<double, 2>("bvecs");
    const double threshold = a.f64("b0_threshold", 50.0);
    auto big = a.optional_f64("big_delta");
    auto small = a.optional_f64("small_delta");
    const double tolerance = a.f64("tolerance", 50.0);
    // tolerance is not passed to gradient_table_argument; it is used only when grouping shells
    // below.
    const GradientTable table = gradient_table_argument(bvals, bvecs, threshold, big, small);
    Ref result = new_dict();
    set_item(result.get(), "big_delta", new_float(table.big_delta));
    set_item(result.get(), "small_delta", new_float(table.small_delta));
    set_item(result.get(), "b0_threshold", new_float(table.b0_threshold));
    set_item(result.get(), "timing_estimated", table.timing_estimated ? Py_True : Py_False);
    set_item(result.get(), "shells", shells_to_py(group_shells(table, tolerance)));
    return result.release();
  });
}

Ref voxels_to_py(const std::vector<Voxel>& voxels) {
  // Produces a (V, 3) uint32 array with one row per voxel, in vector order. Each coordinate is
  // narrowed by static_cast.
  NdArray<std::uint32_t, 2> out({voxels.size(), 3});
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) out(i, k) = static_cast<std::uint32_t>(voxels[i][k]);
  }
  return to_numpy(std::move(out));
}

// dwi_input(data, mask, bvals, bvecs) -> (data copy, mask copy, voxel list)
PyObject* dwi_input(PyObject*, PyObject* args, PyObject* kwargs) {
  // bvals and bvecs are turned into a table with a fixed b0 threshold of 50.0. n_threads defaults
  // to None.
  static const FunctionSpec spec = FunctionSpec::from_text_signature("dwi_input(data, mask, bvals, bvecs, n_threads=None)");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    auto data = a.array<float, 4>("data");
    auto mask = a.array<bool, 3>("mask");
    GradientTable table = gradient_table_argument(a.array<double, 1>("bvals"), a.array<double, 2>("bvecs"), 50.0);
    auto n_threads = a.n_threads();
    // compute runs the lambda on the requested thread count and returns a variant. It holds either
    // a DwiInput or an error message, and the message case raises ValueError.
    auto input = compute(n_threads, [&] { return dwi_input_from_arrays(data, mask, std::move(table)); });
    if (auto* message = std::get_if<std::string>(&input)) value_error_from_message(*message);
    DwiInput& dwi = std::get<DwiInput>(input);
    // The voxel list is read from dwi.mask before the mask is moved into numpy; reversing the
    // order would read a moved-from array.
    Ref voxels = voxels_to_py(masked_voxels(StridedView<bool, 3>(dwi.mask)));
    Ref d = to_numpy(std::move(dwi.data));
    Ref m = to_numpy(std::move(dwi.mask));
    // Returns the tuple (data, mask, voxels); PyTuple_Pack takes its own references to all three.
    return check(PyTuple_Pack(3, d.get(), m.get(), voxels.get()));
  });
}

// voxel_walk(shape, mask=None) -> voxel list of masked_voxel_iter
PyObject* voxel_walk(PyObject*, PyObject* args, PyObject* kwargs) {
  // Grid sizes default to 0.
  static const FunctionSpec spec = FunctionSpec::from_text_signature("voxel_walk(nx, ny, nz, mask=None)");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    const Shape<3> grid{a.usize("nx", 0), a.usize("ny", 0), a.usize("nz", 0)};
    auto mask = a.optional_array<bool, 3>("mask");
    // A given mask must have exactly the grid's shape.
    if (mask && mask->shape() != grid) value_error_from_message("mask does not match the grid");
    // collect() drains the iterator into a vector, so the voxels come back in iteration order and
    // can be compared with masked_voxels.
    return voxels_to_py(masked_voxel_iter(grid, mask).collect()).release();
  });
}

// progress_lines(label, total, interval, steps, quiet) -> the lines a
// reporter writes when driven by a scripted clock: each of its sleeps plays
// one step (seconds to advance, items done) of `steps`.
PyObject* progress_lines(PyObject*, PyObject* args) {
  return call_guarded([&] {
    const char* label;
    unsigned long long total;
    double interval_s;
    PyObject* steps;
    int quiet;
    // "sKdOp" reads label as a str, total as an unsigned long long, the interval in seconds, steps
    // as any object and quiet as a truth value.
    if (!PyArg_ParseTuple(args, "sKdOp", &label, &total, &interval_s, &steps, &quiet)) throw PythonError{};
    using std::chrono::nanoseconds;
    // Converts seconds to nanoseconds by truncation; e.g. 0.25 becomes 250000000 ns.
    auto seconds = [](double s) { return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(s)); };
    // Shared by this thread and the reporter's thread through the sink callbacks. lock guards
    // steps and lines, while now_ns and state are atomics.
    struct Script {
      std::mutex lock;
      std::deque<std::pair<nanoseconds, std::uint64_t>> steps;
      std::atomic<std::int64_t> now_ns{0};
      std::atomic<ProgressState*> state{nullptr};
      std::vector<std::string> lines;
    };
    // Held by shared_ptr so that each sink lambda keeps the script alive for as long as the sink
    // is held.
    auto script = std::make_shared<Script>();
    Ref fast(check(PySequence_Fast(steps, "steps must be a sequence")));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      double dt;
      unsigned long long done;
      // Each step is a (seconds, done) pair; e.g. (1.5, 10) advances the clock by 1.5 s and sets
      // done to 10.
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), i), "dK", &dt, &done)) throw PythonError{};
      script->steps.emplace_back(seconds(dt), done);
    }
    // Plays the next step; false when the script is over.
    auto play = [](Script& s) {
      // Under the lock, play advances the clock and then stores done into the reporter's state.
      // state must already be published, and sink.sleep waits for that.
      std::lock_guard guard(s.lock);
      if (s.steps.empty()) return false;
      auto [dt, done] = s.steps.front();
      s.steps.pop_front();
      s.now_ns += dt.count();
      s.state.load()->done.store(done);
      return true;
    };
    ProgressSink sink;
    // The reporter's clock reads only now_ns, starting at the steady_clock epoch, so time moves
    // only when a step is played.
    sink.now = [script] { return std::chrono::steady_clock::time_point(nanoseconds(script->now_ns.load())); };
    sink.write = [script](const std::string& line) {
      std::lock_guard guard(script->lock);
      script->lines.push_back(line);
    };
    // The requested sleep length is ignored. Each sleep first waits until the state pointer is
    // published, then plays one step. Once the script is empty it naps 1 ms instead.
    sink.sleep = [script, play](nanoseconds) {
      while (!script->state.load()) std::this_thread::yield();
      if (!play(*script)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<std::string> lines;
    {
      // No Python objects are touched in this block; the lines are copied out here and turned into
      // str only after it ends.
      ReleasedLock released;
      ProgressReporter reporter = start_progress(label, total, seconds(interval_s), quiet != 0, sink);
      // Publishing the state pointer unblocks sink.sleep; until this store, any sleep just yields.
      script->state.store(reporter.state().get());
      auto remaining = [&] {
        std::lock_guard guard(script->lock);
        return script->steps.size();
      };
      // With a reporter that writes (not quiet and total > 0), its own sleeps consume the steps,
      // so this thread only waits for the queue to empty and then 50 ms more. Otherwise this
      // thread plays every step itself before finish_progress.
      if (!quiet && total > 0) {
        while (remaining() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The reporter acts on the last step before its next sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else {
        // Plays steps until play returns false on the empty queue.
        while (play(*script)) {
        }
      }
      // finish_progress runs before the lines are copied, so any line it writes is included.
      finish_progress(std::move(reporter));
      std::lock_guard guard(script->lock);
      // The lines are copied under the same lock that guards writes from the sink.
      lines = script->lines;
    }
    Ref list(check(PyList_New(0)));
    for (const auto& line : lines) check_status(PyList_Append(list.get(), new_str(line).get()));
    return list.release();
  });
}

// run_threads(n_threads, count) -> list of per-item values computed on the
// chosen pool, and the pool's concurrency seen from inside.
PyObject* run_threads(PyObject*, PyObject* args, PyObject* kwargs) {
  // count is positional, and n_threads is keyword-only.
  static const FunctionSpec spec = FunctionSpec::from_text_signature("run_threads(count, *, n_threads=None)");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    const std::size_t count = a.usize("count", 0);
    auto n = a.n_threads();
    auto [values, concurrency] = compute(n, [&] {
      NdArray<double, 1> out({count});
      // Item i gets sqrt(i) * 0.5; e.g. i = 4 gives 1.0. The test can then check that each slot
      // was written whatever the thread count.
      parallel_for(count, [&](std::size_t i) { out(i) = std::sqrt(static_cast<double>(i)) * 0.5; });
      // max_concurrency is read inside compute, so it reports the arena compute chose for n.
      return std::pair{std::move(out), tbb::this_task_arena::max_concurrency()};
    });
    Ref array = to_numpy(std::move(values));
    // "(Oi)" adds a reference to array; the result is the tuple (values, concurrency).
    return check(Py_BuildValue("(Oi)", array.get(), concurrency));
  });
}

// raise_internal(text) -> raises InternalFailure from inside a computation.
PyObject* raise_internal(PyObject*, PyObject* text) {
  // The return type is fixed to PyObject* so the nullptr below compiles. require(false, message)
  // fails the two-thread computation, so nullptr is returned only if compute returns normally.
  return call_guarded([&]() -> PyObject* {
    const std::string message = PyUnicode_AsUTF8(text);
    compute(std::size_t{2}, [&]() -> int { require(false, message); return 0; });
    return nullptr;
  });
}

// raise_allocation_failure(kind) -> raises from inside a parallel loop the
// allocation failure named by kind: "bad_alloc", "refused" (one that carries
// its cause) or "length" (a container asked for more than it can hold).
PyObject* raise_allocation_failure(PyObject*, PyObject* kind_object) {
  return call_guarded([&]() -> PyObject* {
    const std::string kind = PyUnicode_AsUTF8(kind_object);
    compute(std::size_t{2}, [&]() -> int {
      // Only item 3 of 4 throws, so the failure starts on one worker while the other items run.
      // Any kind other than the two named strings falls through to reserve beyond max_size(),
      // which makes std::vector throw std::length_error.
      parallel_for(4, [&](std::size_t i) {
        if (i != 3) return;
        if (kind == "bad_alloc") throw std::bad_alloc();
        if (kind == "refused") throw AllocationRefused("test: 5.0 TB for the test, more than can be allocated");
        std::vector<double> values;
        values.reserve(values.max_size() + 1);
      });
      return 0;
    });
    return nullptr;
  });
}

// Keyword-taking functions are cast through void (*)(void) to PyCFunction so that a three-argument
// function can sit in ml_meth.
PyMethodDef methods[] = {
    {"bind", bind, METH_VARARGS, nullptr},
    {"format_number", format_number_py, METH_O, nullptr},
    {"json_to_py", json_to_py_py, METH_O, nullptr},
    {"json_non_finite", json_non_finite, METH_NOARGS, nullptr},
    {"gradient_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(gradient_table)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"dwi_input", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(dwi_input)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"voxel_walk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(voxel_walk)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"progress_lines", progress_lines, METH_VARARGS, nullptr},
    {"run_threads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_threads)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_internal", raise_internal, METH_O, nullptr},
    {"raise_allocation_failure", raise_allocation_failure, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares no per-module state.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_orvane_test_frame", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

// The init function must be named PyInit_ followed by the module name, hence the double
// underscore.
PyMODINIT_FUNC PyInit__orvane_test_frame() {
  return orvane::py::create_test_module(orvane::py::definition);
}
