// A PAM5 write on a file system that fails part way: the write fails with
// the system's reason (it used to succeed with a truncated file), and every
// HDF5 object of the file is released (they used to stay open, with about
// half a megabyte each, for the life of the process). The process's file
// size limit stands in for a full disk; it holds in any user's process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>

#include "tul/formats/pam5.hpp"
#include "tul_test_support.hpp"

namespace tul {
namespace {

TulContainer small_container() {
  TulStreamWriter writer = test::line_writer({1, 1, 1, 1});
  for (std::uint32_t count : {2u, 1u, 3u, 0u}) test::add_voxel(writer, count);
  add_dpf_array(writer, "amplitude", test::f32_rows(6, 1), 1, TulDtype::Float32);
  add_dpf_array(writer, "qa", test::f32_rows(6, 1), 1, TulDtype::Float32);
  add_dpv_array(writer, "gfa", test::f32_rows(4, 1), 1, TulDtype::Float32);
  set_sh_basis(writer, 4, "tournier07");
  add_sh_array(writer, "coefficients", test::f32_rows(4, 15), 15, TulDtype::Float32);
  Result<TulContainer> finished = finish_stream(std::move(writer));
  EXPECT_TRUE(finished.has_value());
  return std::move(*finished);
}

// The process may write files of at most `bytes` while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST(Pam5Write, AFailingDiskFailsTheWriteAndReleasesEverything) {
  const TulContainer container = small_container();
  std::random_device device;
  const auto dir = std::filesystem::temp_directory_path() / ("pam5_failure_test_" + std::to_string(device()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write_pam5(container, dir / "whole.pam5", Pam5Options{}).has_value());
  const auto whole = std::filesystem::file_size(dir / "whole.pam5");
  EXPECT_EQ(open_hdf5_object_count(), 0u);
  // Limits that stop the write at its first dataset and towards its end.
  for (const rlim_t limit : {rlim_t{3000}, static_cast<rlim_t>(whole - 600)}) {
    const FileSizeLimit limited(limit);
    for (int call = 0; call < 3; ++call) {
      const Result<Ok> written = write_pam5(container, dir / "cut.pam5", Pam5Options{});
      ASSERT_FALSE(written.has_value()) << "limit " << limit;
      // One line: the file and the system's reason, not HDF5's trace.
      EXPECT_EQ(written.error().display(), "HDF5 error: " + (dir / "cut.pam5").string() + ": File too large");
      EXPECT_EQ(open_hdf5_object_count(), 0u) << "limit " << limit;
    }
  }
  std::filesystem::remove_all(dir);
}

// A device that refuses every write for want of space, as a full disk does.
TEST(Pam5Write, AFullDeviceFailsInOneLine) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const Result<Ok> written = write_pam5(small_container(), "/dev/full", Pam5Options{});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "HDF5 error: /dev/full: No space left on device");
  EXPECT_EQ(open_hdf5_object_count(), 0u);
}

}  // namespace
}  // namespace tul
