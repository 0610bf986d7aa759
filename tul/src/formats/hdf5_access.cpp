// HDF5 access for the PAM5 writer: the process-wide lock, set-up, owned
// identifiers, error-stack texts and whole-dataset writes.
#include "formats/hdf5_access.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tul/message.hpp"

namespace tul::hdf5 {
namespace {

std::recursive_mutex& mutex() {
  static std::recursive_mutex instance;
  return instance;
}

struct Frame {
  std::string function;
  std::string description;
};

herr_t collect_frame(unsigned, const H5E_error2_t* error, void* out) {
  auto* frames = static_cast<std::vector<Frame>*>(out);
  frames->push_back(Frame{error->func_name ? error->func_name : "", error->desc ? error->desc : ""});
  return 0;
}

hid_t native_type(ElementType type) {
  switch (type) {
    case ElementType::Float32:
      return H5T_NATIVE_FLOAT;
    case ElementType::Float64:
      return H5T_NATIVE_DOUBLE;
    case ElementType::Int32:
      return H5T_NATIVE_INT;
  }
  fail("unknown HDF5 element type");
}

// Dataset link and creation properties: missing parent groups are created,
// and no modification times are stored, so equal content gives equal files.
Result<Handle> link_properties() {
  auto lock = hdf5_lock();
  Result<Handle> lcpl = adopt(H5Pcreate(H5P_LINK_CREATE), H5I_GENPROP_LST, "property list");
  if (!lcpl) return lcpl;
  if (Result<Ok> s = check_status(H5Pset_create_intermediate_group(lcpl->get(), 1)); !s) return s.error();
  return lcpl;
}

Result<Handle> dataset_properties() {
  auto lock = hdf5_lock();
  Result<Handle> dcpl = adopt(H5Pcreate(H5P_DATASET_CREATE), H5I_GENPROP_LST, "property list");
  if (!dcpl) return dcpl;
  if (Result<Ok> s = check_status(H5Pset_obj_track_times(dcpl->get(), 0)); !s) return s.error();
  return dcpl;
}

// Where a detached file's remaining writes go: an anonymous memory file,
// which reads back and truncates like the file it stands in for; or, when
// the process has a file size limit (which a memory file obeys too, so that
// the writes could fail again), the null device, which takes any write.
int discard_descriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
    const int memory = ::memfd_create("detached-hdf5-file", MFD_CLOEXEC);
    if (memory >= 0) return memory;
  }
  return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

}  // namespace

std::unique_lock<std::recursive_mutex> hdf5_lock() { return std::unique_lock<std::recursive_mutex>(mutex()); }

void prepare_thread() {
  static bool library_ready = false;
  thread_local bool thread_ready = false;
  if (thread_ready) return;
  auto lock = hdf5_lock();
  if (!library_ready) {
    // The library stays open until the process ends; nothing here closes it
    // from an exit handler while another thread may still write.
    H5dont_atexit();
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    library_ready = true;
  }
  // Errors reach callers as failures only; HDF5 prints nothing.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  thread_ready = true;
}

namespace {

// The frames of the current error stack, outermost first, taken from (and
// clearing) it; none when it cannot be read.
std::optional<std::vector<Frame>> current_frames() {
  const hid_t stack = H5Eget_current_stack();
  if (stack < 0) return std::nullopt;
  std::vector<Frame> frames;
  const herr_t walked = H5Ewalk2(stack, H5E_WALK_DOWNWARD, collect_frame, &frames);
  H5Eclose_stack(stack);
  if (walked < 0) return std::nullopt;
  return frames;
}

// A read or write the system refused, as the file driver records it in its
// failure text ("..., filename = '{name}', file descriptor = 3, errno = 28,
// ..."): "{name}: {the system's reason}", from the innermost frame that
// gives one. The driver's own text spans two lines and carries a time and a
// buffer address; the reason is what a caller can act on.
std::optional<std::string> system_refusal(const std::vector<Frame>& frames) {
  constexpr std::string_view kErrno = "errno = ";
  constexpr std::string_view kNameStart = "filename = '";
  constexpr std::string_view kNameEnd = "', file descriptor = ";
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    const std::string& text = frame->description;
    const std::size_t at = text.find(kErrno);
    if (at == std::string::npos) continue;
    int value = 0;
    const char* first = text.data() + at + kErrno.size();
    const auto [end, code] = std::from_chars(first, text.data() + text.size(), value);
    if (code != std::errc() || end == first || value <= 0) continue;
    // Only the text of a read or write names the file so; a file that cannot
    // be opened keeps HDF5's own account.
    const std::size_t start = text.find(kNameStart);
    const std::size_t stop = start == std::string::npos ? start : text.find(kNameEnd, start + kNameStart.size());
    if (stop == std::string::npos) continue;
    return text.substr(start + kNameStart.size(), stop - start - kNameStart.size()) + ": " +
           std::generic_category().message(value);
  }
  return std::nullopt;
}

std::string stack_text(const std::optional<std::vector<Frame>>& frames) {
  if (!frames) return "Could not get error stack";
  if (frames->empty()) return "unknown library error";
  if (std::optional<std::string> refused = system_refusal(*frames)) return *refused;
  std::string text = frames->front().function + "(): " + frames->front().description;
  if (frames->size() > 1) text += ": " + frames->back().description;
  return text;
}

}  // namespace

std::string current_error_text() {
  auto lock = hdf5_lock();
  return stack_text(current_frames());
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

void Handle::reset() {
  if (id_ < 0) return;
  auto lock = hdf5_lock();
  if (H5Iis_valid(id_) > 0) H5Idec_ref(id_);
  id_ = H5I_INVALID_HID;
}

Result<Handle> adopt(hid_t id, H5I_type_t type, std::string_view type_name) {
  auto lock = hdf5_lock();
  if (id < 0) return TulError::hdf5(current_error_text());
  if (H5Iis_valid(id) <= 0) return TulError::hdf5(format_message("Invalid handle id: {}", {std::to_string(id)}));
  Handle handle(id);
  if (H5Iget_type(id) != type) {
    return TulError::hdf5(format_message("Invalid {} id: {}", {type_name, std::to_string(id)}));
  }
  return handle;
}

Result<Ok> check_status(herr_t status) {
  if (status >= 0) return Ok{};
  auto lock = hdf5_lock();
  return TulError::hdf5(current_error_text());
}

void detach_from_disk(hid_t object) {
  auto lock = hdf5_lock();
  const Handle file(H5Iget_file_id(object));
  if (file.get() < 0) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  const Handle access(H5Fget_access_plist(file.get()));
  if (access.get() < 0 || H5Pget_driver(access.get()) != H5FD_SEC2) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file.get(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  const int descriptor = *static_cast<int*>(handle);
  const int sink = discard_descriptor();
  if (sink < 0) return;
  // The driver reads and writes at explicit positions only, so the
  // replacement needs no offset of its own.
  if (::dup2(sink, descriptor) >= 0) ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  ::close(sink);
}

Result<Ok> check_write_status(herr_t status, hid_t object) {
  if (status >= 0) return Ok{};
  auto lock = hdf5_lock();
  std::string text = current_error_text();
  detach_from_disk(object);
  return TulError::hdf5(std::move(text));
}

Result<Ok> flush_file(hid_t file) {
  auto lock = hdf5_lock();
  return check_write_status(H5Fflush(file, H5F_SCOPE_GLOBAL), file);
}

Result<Ok> write_dataset(hid_t group, std::string_view name, ElementType type, std::span<const hsize_t> shape,
                         const void* data, std::uint64_t count) {
  std::uint64_t expected = 1;
  for (hsize_t extent : shape) expected *= extent;  // the callers' shapes are checked counts
  const std::string link_name(name);
  auto lock = hdf5_lock();
  Result<Handle> space = adopt(H5Screate_simple(static_cast<int>(shape.size()), shape.data(), shape.data()),
                               H5I_DATASPACE, "dataspace");
  if (!space) return space.error();
  Result<Handle> lcpl = link_properties();
  if (!lcpl) return lcpl.error();
  Result<Handle> dcpl = dataset_properties();
  if (!dcpl) return dcpl.error();
  const hid_t element = native_type(type);
  Result<Handle> dataset = adopt(
      H5Dcreate2(group, link_name.c_str(), element, space->get(), lcpl->get(), dcpl->get(), H5P_DEFAULT),
      H5I_DATASET, "dataset");
  if (!dataset) return dataset.error();
  if (count != expected) {
    return TulError::hdf5(format_message("length mismatch when writing: memory = {}, destination = {}",
                                         {decimal(count), decimal(expected)}));
  }
  // HDF5 wants a buffer pointer even for a dataset without elements.
  static const std::array<std::uint8_t, 8> no_elements{};
  const void* buffer = data ? data : no_elements.data();
  if (Result<Ok> s = check_write_status(H5Dwrite(dataset->get(), element, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer),
                                       dataset->get());
      !s) {
    return s;
  }
  return check_write_status(H5Dflush(dataset->get()), dataset->get());
}

}  // namespace tul::hdf5
