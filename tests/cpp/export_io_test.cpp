// Paths whose names are not valid UTF-8, as messages and temporary names
// show them (Python callers cannot pass such names).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "io/container_write.hpp"
#include "io/output_format.hpp"
#include "tul/stream.hpp"

namespace orvane {
namespace {

TEST(DisplayText, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(display_text("caf\xE9.tul"), "caf\xEF\xBF\xBD.tul");
  EXPECT_EQ(display_text("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(display_text("\xF0\x9F"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(QuotedText, InvalidBytesAreEscaped) {
  EXPECT_EQ(quoted_text("a\xE9z"), "\"a\\xe9z\"");
  EXPECT_EQ(quoted_text("\x01"), "\"\\u{1}\"");
}

TEST(AtomicTempPath, UndecodableNameIsShownAsText) {
  const std::filesystem::path temp = atomic_temp_path("dir/caf\xE9.tul");
  const std::string name = temp.filename().string();
  EXPECT_EQ(temp.parent_path(), std::filesystem::path("dir"));
  EXPECT_EQ(name.rfind(".caf\xEF\xBF\xBD.tmp.", 0), 0u);
  EXPECT_TRUE(name.ends_with(".tul"));
}

TEST(WriteContainerAtomic, RefusalNamesTheTargetInDisplayForm) {
  std::random_device device;
  const auto dir = std::filesystem::temp_directory_path() / ("export_io_test_" + std::to_string(device()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "caf\xE9.tul";
  std::ofstream(target) << "keep";
  auto container = tul::finish_stream(
      tul::new_stream_writer({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 1}, {0}));
  ASSERT_TRUE(container.has_value());
  const CoreResult<Ok> result = write_container_atomic(*container, target, OutputFormat::TulArchive, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "refusing to overwrite existing " + dir.string() +
                                          "/caf\xEF\xBF\xBD.tul \xE2\x80\x94 pass overwrite=True to replace");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane
