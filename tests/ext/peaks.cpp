// Test-only module `_orvane_test_peaks`: the peak finder, FMLS segmentation
// and quadrature weights of the container library on the built-in
// hemisphere, for the Python tests that compare them with DIPY and MRtrix3,
// and the single-thread per-voxel pipeline that the benchmark times.
#include <chrono>
#include <cstring>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/results.hpp"
#include "tul/fmls.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"
#include "tul/sphere_quadrature.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// SH order of the tournier07 basis that lobe_setup builds its quadrature weights from; nothing
// else in this module uses it.
constexpr std::uint64_t kWeightDegree = 22;

// Every ODF row handled here has one column per vertex of this prefix of the built-in vertex list,
// and hemisphere_rows enforces that column count.
std::span<const tul::SphereVertex> hemisphere_vertices() {
  return tul::builtin_odf8_vertices().first(tul::kOdf8HemisphereVertexCount);
}

// A C-contiguous copy of a 2-D float32 array.
std::vector<float> rows_of(const StridedView<float, 2>& v) {
  // Reads through the view's accessor, so sliced or transposed numpy input of any strides comes
  // out row-major. Row r then starts at r * cols, which the subspan(v * n, n) calls below rely on:
  // in a 2 x 3 view, element (1, 2) lands at out[5].
  std::vector<float> out(v.shape(0) * v.shape(1));
  for (std::size_t r = 0; r < v.shape(0); ++r) {
    for (std::size_t c = 0; c < v.shape(1); ++c) out[r * v.shape(1) + c] = v(r, c);
  }
  return out;
}

// Only the column count is checked. Zero rows pass, and the callers then return empty results.
StridedView<float, 2> hemisphere_rows(const Arguments& a, const char* name) {
  const auto v = a.array<float, 2>(name);
  if (v.shape(1) != tul::kOdf8HemisphereVertexCount) value_error_from_message("ODFs must have 321 columns");
  return v;
}

// Tournier07 basis spec with both flags false and the caller's lmax. find_refined_peaks and
// pipeline pass it so that peak refinement reads the coefficient rows in that basis.
tul::ShBasisSpec tournier(std::uint64_t lmax) { return {tul::ShBasisKind::Tournier07, false, false, lmax}; }

// The hemisphere's fold and lmax-22 weights, built once.
struct LobeSetup {
  // Adjacency from folding the full vertex and face lists onto the hemisphere, shared by every
  // FmlsSegmenter built here.
  tul::NeighbourLists neighbours;
  // One weight per hemisphere vertex, in vertex order.
  std::vector<float> weights;
};
// The function-local static is built on first use, and C++ makes that initialisation run once even
// across threads. If sphere_quadrature_weights yields no value, the weights quietly fall back to
// uniform ones, and quadrature_weights returns those.
const LobeSetup& lobe_setup() {
  static const LobeSetup setup = [] {
    LobeSetup s;
    s.neighbours = tul::fold_hemisphere_adjacency(tul::builtin_odf8_vertices(), tul::builtin_odf8_faces());
    const auto dirs = hemisphere_vertices();
    const tul::ShMatrix basis = tul::tournier07_basis_matrix(dirs, kWeightDegree);
    // The basis goes in as a flat span of its storage, with dirs.size() rows and basis.cols()
    // columns.
    auto w = tul::sphere_quadrature_weights(dirs.size(), static_cast<std::size_t>(basis.cols()),
                                            std::span<const float>(basis.data(), static_cast<std::size_t>(basis.size())));
    s.weights = w ? std::move(*w) : tul::uniform_sphere_weights(dirs.size());
    return s;
  }();
  return setup;
}

// Returns (offsets uint32, directions float32 P x 3, values float32 P). The peaks of ODF v lie at
// indices offsets[v] up to offsets[v + 1].
Ref peaks_to_tuple(const std::vector<std::uint32_t>& offsets, const std::vector<tul::Peak>& peaks) {
  NdArray<std::uint32_t, 1> off({offsets.size()});
  for (std::size_t i = 0; i < offsets.size(); ++i) off(i) = offsets[i];
  NdArray<float, 2> dirs({peaks.size(), 3});
  NdArray<float, 1> values({peaks.size()});
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    for (std::size_t c = 0; c < 3; ++c) dirs(k, c) = peaks[k].direction[c];
    values(k) = peaks[k].value;
  }
  // The Refs keep all three arrays alive through PyTuple_Pack, which takes its own references, and
  // they drop theirs on return.
  Ref a = to_numpy(std::move(off)), b = to_numpy(std::move(dirs)), c = to_numpy(std::move(values));
  return Ref(check(PyTuple_Pack(3, a.get(), b.get(), c.get())));
}

template <std::size_t I>
const FunctionSpec& spec_of(const char* signature) {
  static const FunctionSpec spec = FunctionSpec::from_text_signature(signature);
  return spec;
}

PyObject* hemisphere(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("hemisphere()"), args, kwargs);
    const auto v = hemisphere_vertices();
    // One float32 row (x, y, z) per hemisphere vertex.
    NdArray<float, 2> out({v.size(), 3});
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (std::size_t c = 0; c < 3; ++c) out(i, c) = v[i][c];
    }
    return to_numpy(std::move(out)).release();
  });
}

PyObject* find_peaks(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("find_peaks(odf, npeaks=5, relative_threshold=0.5, min_separation_deg=25.0)"), args,
                kwargs);
    const auto odf = hemisphere_rows(a, "odf");
    // Defaults are 5 peaks, a relative threshold of 0.5 and a 25 degree minimum separation,
    // matching the signature text.
    const tul::PeakFinder finder = tul::peak_finder_on_hemisphere(
        {a.usize("npeaks", 5), a.f32("relative_threshold", 0.5f), a.f32("min_separation_deg", 25.0f)});
    const std::vector<float> rows = rows_of(odf);
    const tul::VoxelPeaks found = tul::find_peaks_per_voxel(finder, rows, odf.shape(0));
    std::vector<tul::Peak> peaks(found.values.size());
    // Repacks the finder's parallel value and direction arrays into Peak structs so that
    // peaks_to_tuple serves both peak entry points.
    for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = {found.values[k], found.directions[k]};
    return peaks_to_tuple(found.offsets, peaks).release();
  });
}

PyObject* find_refined_peaks(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<2>("find_refined_peaks(odf, coefficients, lmax, npeaks=5, relative_threshold=0.5, "
                           "min_separation_deg=25.0, floor=True, seeds=True, largest=True, counts=False)"),
                args, kwargs);
    const auto odf = hemisphere_rows(a, "odf");
    const auto coefficients = a.array<float, 2>("coefficients");
    const std::uint64_t lmax = a.usize("lmax", 0);
    const tul::PeakFinder finder = tul::peak_finder_on_hemisphere(
        {a.usize("npeaks", 5), a.f32("relative_threshold", 0.5f), a.f32("min_separation_deg", 25.0f)});
    // The three switches choose which kinds of start the refinement climbs from: floor, seeds and
    // largest.
    const tul::RefineStarts starts{a.boolean("floor", true), a.boolean("seeds", true), a.boolean("largest", true)};
    const bool counts = a.boolean("counts", false);
    // Per ODF: the climbs taken, of them from seeds, and the starts the
    // floor left out.
    NdArray<std::uint32_t, 2> tally({odf.shape(0), 3});
    // The check runs after tally is allocated, so a mismatch raises before any fitting work
    // starts.
    if (coefficients.shape(0) != odf.shape(0)) value_error_from_message("one coefficient row per ODF");
    const std::vector<float> odf_rows = rows_of(odf), coefficient_rows = rows_of(coefficients);
    const std::size_t n = odf.shape(1), c = coefficients.shape(1);
    // Starts at 0 and gains one entry per ODF, giving V + 1 offsets. For example, if ODF 0 yields
    // 2 peaks and ODF 1 yields none, offsets is [0, 2, 2].
    std::vector<std::uint32_t> offsets{0};
    std::vector<tul::Peak> all, peaks;
    // The scratch is reused for every ODF, and its counters are read right after each call.
    tul::PeakScratch scratch;
    for (std::size_t v = 0; v < odf.shape(0); ++v) {
      tul::find_refined_peaks(finder, std::span(odf_rows).subspan(v * n, n),
                              std::span(coefficient_rows).subspan(v * c, c), tournier(lmax), scratch, peaks, starts);
      // The peaks buffer is overwritten by the next call, so its contents are copied out first.
      all.insert(all.end(), peaks.begin(), peaks.end());
      offsets.push_back(static_cast<std::uint32_t>(all.size()));
      tally(v, 0) = static_cast<std::uint32_t>(scratch.climbs);
      tally(v, 1) = static_cast<std::uint32_t>(scratch.seeded);
      tally(v, 2) = static_cast<std::uint32_t>(scratch.skipped);
    }
    Ref found = peaks_to_tuple(offsets, all);
    // Without counts the result is the plain peaks 3-tuple. With counts it is (that tuple, tally
    // of shape V x 3).
    if (!counts) return found.release();
    Ref t = to_numpy(std::move(tally));
    return Ref(check(PyTuple_Pack(2, found.get(), t.get()))).release();
  });
}

PyObject* quadrature_weights(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<3>("quadrature_weights()"), args, kwargs);
    // These are the weights lobe_setup settled on, uniform ones included.
    const std::vector<float>& w = lobe_setup().weights;
    NdArray<float, 1> out({w.size()});
    for (std::size_t i = 0; i < w.size(); ++i) out(i) = w[i];
    return to_numpy(std::move(out)).release();
  });
}

// One list per ODF of (direction indices, peak direction, integral, peak,
// mean direction) tuples, largest integral first.
PyObject* fmls(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<4>("fmls(odf, integral_threshold=0.0, peak_threshold=0.0, merge_ratio=1.0)"), args, kwargs);
    const auto odf = hemisphere_rows(a, "odf");
    const LobeSetup& setup = lobe_setup();
    // Built per call from the caller's integral threshold, peak threshold and merge ratio, over
    // the shared adjacency and weights.
    tul::FmlsSegmenter segmenter(hemisphere_vertices(), setup.neighbours, setup.weights,
                                 {a.f32("integral_threshold", 0.0f), a.f32("peak_threshold", 0.0f),
                                  a.f32("merge_ratio", 1.0f)});
    const std::vector<float> rows = rows_of(odf);
    const std::size_t n = odf.shape(1);
    Ref result(check(PyList_New(0)));
    for (std::size_t v = 0; v < odf.shape(0); ++v) {
      Ref voxel(check(PyList_New(0)));
      for (const tul::FmlsLobe& lobe : segmenter.segment(std::span(rows).subspan(v * n, n))) {
        NdArray<std::uint32_t, 1> indices({lobe.direction_indices.size()});
        for (std::size_t k = 0; k < lobe.direction_indices.size(); ++k) {
          indices(k) = static_cast<std::uint32_t>(lobe.direction_indices[k]);
        }
        Ref idx = to_numpy(std::move(indices));
        // "O" adds a reference to the index array, "n" needs the Py_ssize_t cast, and the floats
        // reach "f" promoted to double. The item is (indices, peak vertex index, integral, peak,
        // (mean x, mean y, mean z)).
        Ref item(check(Py_BuildValue("(Onff(fff))", idx.get(), static_cast<Py_ssize_t>(lobe.peak_direction),
                                     lobe.integral, lobe.peak, lobe.mean_direction[0], lobe.mean_direction[1],
                                     lobe.mean_direction[2])));
        // A failed append leaves a Python error set, which PythonError carries out through
        // call_guarded.
        if (PyList_Append(voxel.get(), item.get()) != 0) throw PythonError();
      }
      if (PyList_Append(result.get(), voxel.get()) != 0) throw PythonError();
    }
    return result.release();
  });
}

// SH -> amplitudes on the hemisphere -> peaks (refined or not) -> FMLS
// lobes, voxel after voxel on the calling thread with per-worker scratch:
// the work of one export worker. `stages` stops after the amplitudes (1) or
// the peaks (2). Returns the best time per voxel over `repeat` passes and
// counts that let the caller check the work was done.
PyObject* pipeline(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<5>("pipeline(coefficients, lmax, refine=False, repeat=1, stages=3)"), args, kwargs);
    const auto coefficients = a.array<float, 2>("coefficients");
    const std::uint64_t lmax = a.usize("lmax", 0);
    const bool refine = a.boolean("refine", false);
    // Clamped to at least one pass so that best_ns never stays at infinity.
    const std::uint64_t repeat = std::max<std::uint64_t>(a.usize("repeat", 1), 1);
    // Below 2 stops after the amplitudes, 2 stops after the peaks, and 3 or more also runs FMLS.
    const std::uint64_t stages = a.usize("stages", 3);
    const std::size_t c = coefficients.shape(1);
    // pipeline checks the coefficient count against lmax before any per-voxel work.
    if (c != tul::tournier07_coefficient_count(lmax)) value_error_from_message("coefficient count does not match lmax");
    const std::vector<float> rows = rows_of(coefficients);
    const std::size_t n_voxels = coefficients.shape(0);
    const LobeSetup& setup = lobe_setup();
    const auto dirs = hemisphere_vertices();

    struct Outcome {
      double best_ns = 0.0;
      std::uint64_t peaks = 0, lobes = 0;
      double integral = 0.0;
    };
    const Outcome outcome = compute(std::nullopt, [&] {
      // The matrix, finder, segmenter and buffers are set up once, outside the timed loop, and
      // reused for every voxel and pass.
      const tul::ShAmplitudeMatrix matrix = tul::sh_amplitude_matrix(dirs, lmax);
      const tul::PeakFinder& finder = tul::default_peak_finder();
      tul::FmlsSegmenter segmenter(dirs, setup.neighbours, setup.weights, {0.0f, 0.0f, 1.0f});
      std::vector<float> amplitudes(dirs.size());
      tul::PeakScratch scratch;
      std::vector<tul::Peak> peaks;
      Outcome o;
      // Starting at infinity makes the first pass's time always win the min below.
      o.best_ns = std::numeric_limits<double>::infinity();
      for (std::uint64_t r = 0; r < repeat; ++r) {
        std::uint64_t n_peaks = 0, n_lobes = 0;
        double integral = 0.0;
        // Each pass times only the voxel loop, not the setup above it.
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t v = 0; v < n_voxels; ++v) {
          const std::span<const float> sh(rows.data() + v * c, c);
          tul::apply_sh_matrix(matrix, sh, amplitudes);
          if (stages < 2) {
            // Amplitudes-only passes fold one amplitude per voxel into integral so the result of
            // the work is observable. Voxel 5, for example, reads amplitudes[5].
            integral += amplitudes[v % amplitudes.size()];
            continue;
          }
          if (refine) {
            tul::find_refined_peaks(finder, amplitudes, sh, tournier(lmax), scratch, peaks);
          } else {
            tul::find_peaks(finder, amplitudes, scratch, peaks);
          }
          n_peaks += peaks.size();
          // Stage 2 stops after the peaks, before segmentation.
          if (stages < 3) continue;
          const std::span<const tul::FmlsLobe> lobes = segmenter.segment(amplitudes);
          n_lobes += lobes.size();
          for (const tul::FmlsLobe& lobe : lobes) integral += lobe.integral;
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        // Dividing by at least 1 keeps zero voxels from dividing by zero.
        o.best_ns = std::min(o.best_ns, elapsed.count() / static_cast<double>(std::max<std::size_t>(n_voxels, 1)));
        // The counts are overwritten on every pass, so the ones reported come from the last pass.
        o.peaks = n_peaks;
        o.lobes = n_lobes;
        o.integral = integral;
      }
      return o;
    });
    // Returns ns_per_voxel as the best pass time, along with that last pass's peak count, lobe
    // count and integral.
    Ref d = new_dict();
    set_item(d.get(), "ns_per_voxel", new_float(outcome.best_ns));
    set_item(d.get(), "peaks", new_uint(outcome.peaks));
    set_item(d.get(), "lobes", new_uint(outcome.lobes));
    set_item(d.get(), "integral", new_float(outcome.integral));
    return d.release();
  });
}

// The functions take keyword arguments, so they are cast to PyCFunction through void(*)().
// METH_KEYWORDS makes Python call them with (self, args, kwargs).
#define PEAKS_METHOD(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

// The table must end with the all-null entry, which Python uses to find its end.
PyMethodDef methods[] = {
    PEAKS_METHOD(hemisphere), PEAKS_METHOD(find_peaks), PEAKS_METHOD(find_refined_peaks),
    PEAKS_METHOD(quadrature_weights), PEAKS_METHOD(fmls), PEAKS_METHOD(pipeline), {nullptr, nullptr, 0, nullptr},
};

// m_size -1 means the module keeps no per-module state, and its docstring is empty.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_peaks", "", -1, methods,
                                 nullptr,               nullptr,              nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

// Python finds this initialiser by the name PyInit_ followed by the module name.
PyMODINIT_FUNC PyInit__orvane_test_peaks() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
