#pragma once
// A thin layer over the HDF5 C library for the PAM5 writer. The HDF5 build
// is not thread-safe, so every HDF5 call in the process goes through
// `hdf5_lock()`; the layer takes it around each call or short group of calls.
// Failures become TulError::hdf5 with the text of HDF5's own error stack.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <hdf5.h>

#include "tul/result.hpp"

namespace tul::hdf5 {

// The process-wide reentrant lock held around every HDF5 call.
std::unique_lock<std::recursive_mutex> hdf5_lock();

// One-time library set-up for the process, and silencing of HDF5's automatic
// error printing for the calling thread; call before a thread's first use.
void prepare_thread();

// "{api function}(): {description}", followed by ": {innermost description}"
// when the stack has more frames; or, when the file driver records that the
// system refused a read or write (a full disk), "{file name}: {the system's
// reason}" alone, in one line. Taken from (and clearing) the current error
// stack. Call with the lock held, right after the failed call.
std::string current_error_text();

// An owned identifier of any kind (file, group, dataset, attribute, property
// list, datatype, dataspace), released under the lock when dropped.
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  Handle(Handle&& other) noexcept : id_(other.id_) { other.id_ = H5I_INVALID_HID; }
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  hid_t get() const { return id_; }
  void reset();

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// Takes ownership of the result of an HDF5 creation call: a negative id is
// the error-stack failure, otherwise the id must be valid and of `type`
// (named `type_name` in the message).
Result<Handle> adopt(hid_t id, H5I_type_t type, std::string_view type_name);

// Fails with the error-stack text when a status is negative.
Result<Ok> check_status(herr_t status);

// A write that failed on its way to the disk (a full file system, a file
// size limit, an I/O error) leaves data in HDF5's caches that can never be
// flushed, and HDF5 then cannot close the objects of that file: they would
// stay open, with their memory, for the life of the process. This points the
// file's descriptor (the file of `object`, any identifier in it) at an
// anonymous memory file instead, so that what remains is flushed there and
// every object closes; the partial file on disk is left as it was, for the
// caller to remove. Only the default (POSIX) file driver is detached.
void detach_from_disk(hid_t object);

// The status of a call that writes to the file of `object`: on failure the
// error-stack text, after the file has been detached from the disk.
Result<Ok> check_write_status(herr_t status, hid_t object);

// Pushes everything HDF5 holds for the file to the disk, so that releasing
// its objects afterwards writes nothing; a failure detaches the file.
Result<Ok> flush_file(hid_t file);

// Element types of the datasets written.
enum class ElementType { Float32, Float64, Int32 };

// Creates a contiguous, unfiltered dataset `name` in `group` with the given
// shape (maximum extent = extent, intermediate groups created, no object time
// tracking), writes `count` elements from `data` whole, flushes it to the
// disk and releases it, so that a failing disk is reported by this call
// rather than lost in a later release. The element count must equal the
// shape's, else the length-mismatch failure.
Result<Ok> write_dataset(hid_t group, std::string_view name, ElementType type, std::span<const hsize_t> shape,
                         const void* data, std::uint64_t count);

}  // namespace tul::hdf5
