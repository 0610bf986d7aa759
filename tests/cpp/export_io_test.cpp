// Paths whose names are not valid UTF-8, as messages and temporary names
// show them (Python callers cannot pass such names).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "export/container_write.hpp"
#include "export/export_request.hpp"
#include "export/output_format.hpp"
#include "export/previous_export.hpp"
#include "export/target_replace.hpp"
#include "tul/message.hpp"
#include "tul/stream.hpp"
#include "tul/text.hpp"

namespace orvane {
namespace {

// Paths are shown with one replacement character per ill-formed byte.
TEST(DisplayText, InvalidSequencesBecomeReplacementCharacters) {
  // The byte policy replaces each ill-formed byte on its own, so a run of several bad bytes yields
  // as many replacement characters as it has bytes.
  const auto shown = [](std::string_view text) { return tul::utf8_lossy(text, tul::Utf8Replacement::byte); };
  EXPECT_EQ(shown("caf\xE9.tul"), "caf\xEF\xBF\xBD.tul");
  // Well-formed multi-byte text passes through unchanged.
  EXPECT_EQ(shown("ok \xC3\xA9"), "ok \xC3\xA9");
  // A two-byte start of a longer sequence, cut short, gives two replacements, one per byte, not
  // one for the run.
  EXPECT_EQ(shown("\xF0\x9F"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Export messages quote a caller's text in the style that also escapes
// invisible characters and spells ill-formed bytes in lower-case hex.
TEST(QuotedText, InvalidBytesAreEscaped) {
  EXPECT_EQ(tul::quoted_text("a\xE9z", tul::QuoteStyle::invisible), "\"a\\xe9z\"");
  EXPECT_EQ(tul::quoted_text("\x01", tul::QuoteStyle::invisible), "\"\\u{1}\"");
}

// The temporary name lies beside the target and keeps nothing of the
// target's name, undecodable bytes included.
TEST(AtomicTempPath, IsAShortSiblingWhateverTheName) {
  // The undecodable byte sits in the file name, so the test can tell whether any of that name
  // leaks into the temporary one.
  const std::filesystem::path temp = atomic_temp_path("dir/caf\xE9.tul");
  EXPECT_EQ(temp.parent_path(), std::filesystem::path("dir"));
  EXPECT_EQ(temp.filename().string().rfind(".orvane-tmp-", 0), 0u);
  EXPECT_EQ(temp.filename().string().find('\xE9'), std::string::npos);
  // A second call for the same target gives a different name, so the name is not a function of the
  // target alone.
  EXPECT_NE(atomic_temp_path("dir/caf\xE9.tul"), temp);
}

TEST(WriteContainerAtomic, RefusalNamesTheTargetInDisplayForm) {
  std::random_device device;
  // The random suffix keeps separate runs from sharing a scratch directory.
  const auto dir = std::filesystem::temp_directory_path() / ("export_io_test_" + std::to_string(device()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "caf\xE9.tul";
  // An existing file at the target is what makes the write with overwrite off refuse.
  std::ofstream(target) << "keep";
  auto container = tul::finish_stream(
      tul::new_stream_writer({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 1}, {0}));
  ASSERT_TRUE(container.has_value());
  // The fourth argument is false, so the existing target must be kept and an error returned.
  const CoreResult<Placed> result = write_container_atomic(*container, target, OutputFormat::TulArchive, false);
  ASSERT_FALSE(result.has_value());
  // The directory part appears as the filesystem gives it; only the undecodable file name is shown
  // in replacement form.
  EXPECT_EQ(result.error().display(), "refusing to overwrite existing " + dir.string() +
                                          "/caf\xEF\xBF\xBD.tul \xE2\x80\x94 pass overwrite=True to replace");
  std::filesystem::remove_all(dir);
}

// The 3x3 part carries the voxel sizes x, y and z on its diagonal, the translation is zero and the
// last row is 0 0 0 1; entries are indexed [row][column].
tul::Affine diagonal(double x, double y, double z) {
  return {{{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}, {0, 0, 0, 1}}};
}

TEST(CheckExportAffine, AcceptsTinyButRegularVoxelAxes) {
  EXPECT_TRUE(check_export_affine(diagonal(1, 1, 1)).has_value());
  // Sizes twelve orders of magnitude apart and a negative axis pass, so any size floor in the
  // check lies below 1e-6.
  EXPECT_TRUE(check_export_affine(diagonal(1e-6, -2.0, 1e6)).has_value());
  // Nearly but not exactly parallel axes (about 1e-6 rad apart) still span space.
  tul::Affine skewed = diagonal(1, 1, 1);
  // Columns 0 and 1 become (1, 1, 0) and (1, 1+1e-6, 0), so the 3x3 determinant is 1·(1+1e-6) −
  // 1·1 = 1e-6: small but not zero.
  skewed[1][0] = 1.0;
  skewed[1][1] = 1.0 + 1e-6;
  skewed[0][1] = 1.0;
  EXPECT_TRUE(check_export_affine(skewed).has_value());
}

TEST(CheckExportAffine, RefusesZeroDependentAndNonFiniteParts) {
  const auto message = [](const tul::Affine& a) {
    const CoreResult<Ok> checked = check_export_affine(a);
    // An empty string stands for acceptance, so each case is checked with one equality.
    return checked ? std::string() : checked.error().display();
  };
  // Column 1 is the middle column; the message counts columns from zero.
  EXPECT_EQ(message(diagonal(2, 0, 2)),
            "affine is singular: column 1 of its 3x3 part is zero, so voxel axis 1 would have size 0");
  tul::Affine dependent = diagonal(1, 1, 1);
  // Column 2 becomes (2, 0, 0), twice column 0, so no column is zero yet the columns are
  // dependent, which picks the second message.
  dependent[0][2] = 2.0;
  dependent[2][2] = 0.0;
  EXPECT_EQ(message(dependent),
            "affine is singular: the columns of its 3x3 part are linearly dependent, so the voxel axes do not span "
            "space");
  tul::Affine shifted = diagonal(1, 1, 1);
  // The infinity sits in the translation column, outside the 3x3 part, and is still refused
  // because the finiteness check covers all of the first three rows.
  shifted[2][3] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message(shifted), "affine has a NaN or infinite value in its first three rows");
  // The fourth row plays no part in the geometry of the exports.
  tul::Affine last_row = diagonal(1, 1, 1);
  last_row[3][0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message(last_row), "");
}

TEST(CheckFixelCount, OnlyFixelDirectoriesNeedFixels) {
  // Both fixel-directory formats refuse zero fixels and accept one.
  for (const OutputFormat format : {OutputFormat::MrtrixFixelDirNifti, OutputFormat::MrtrixFixelDirMif}) {
    EXPECT_FALSE(check_fixel_count(format, 0).has_value());
    EXPECT_TRUE(check_fixel_count(format, 1).has_value());
  }
  for (const OutputFormat format : {OutputFormat::TulArchive, OutputFormat::TulDirectory, OutputFormat::DsiStudioFz,
                                    OutputFormat::DsiStudioFibGz, OutputFormat::DipyPam5,
                                    OutputFormat::MrtrixShImage}) {
    // Every other format accepts a container with no fixels.
    EXPECT_TRUE(check_fixel_count(format, 0).has_value());
  }
}

TEST(CheckShoreExportRequest, AnUnknownMaskIsLeftToTheWrite) {
  // With the mask's effect left unknown by default, the request passes and the fixel count is
  // judged at write time; only a mask known to select no voxel is refused up front.
  ShoreExportRequestFacts facts;
  facts.format = OutputFormat::MrtrixFixelDirMif;
  EXPECT_TRUE(check_shore_export_request(facts).has_value());
  facts.mask_selects_voxels = true;
  EXPECT_TRUE(check_shore_export_request(facts).has_value());
  facts.mask_selects_voxels = false;
  EXPECT_FALSE(check_shore_export_request(facts).has_value());
}

TEST(WriteContainerAtomic, FixelDirectoryWithoutFixelsCreatesNothing) {
  std::random_device device;
  const auto dir = std::filesystem::temp_directory_path() / ("export_io_test_" + std::to_string(device()));
  // The target lies two levels under a directory that does not exist yet, so the test can check
  // that a refused write creates no parents.
  const auto target = dir / "sub" / "fixels";
  auto container = tul::finish_stream(
      tul::new_stream_writer({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 1}, {0}));
  ASSERT_TRUE(container.has_value());
  // Overwrite is on, and the write is refused all the same: the fixel check stands before anything
  // touches the disk.
  const CoreResult<Placed> result = write_container_atomic(*container, target, OutputFormat::MrtrixFixelDirNifti, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "mrtrix-fixel-dir needs at least one fixel, but no masked voxel has a peak: MRtrix cannot read a fixel "
            "directory without fixels");
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Any other format writes the empty container.
  ASSERT_TRUE(write_container_atomic(*container, target, OutputFormat::TulDirectory, false).has_value());
  EXPECT_TRUE(std::filesystem::exists(target / "header.json"));
  std::filesystem::remove_all(dir);
}

// A FIFO put at the target after the checks, right before the output is
// moved in: the rename that would replace a file refuses it instead, for a
// file and a directory output, and the FIFO stays with nothing beside it.
TEST(MoveIntoPlace, AFifoFoundAtTheLastStepIsRefused) {
  std::random_device device;
  const auto dir = std::filesystem::temp_directory_path() / ("export_io_test_" + std::to_string(device()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "out";
  // The FIFO takes the target's place before the output exists, standing in for one that appears
  // after the earlier checks.
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  struct stat before {};
  // The inode recorded here shows later that the FIFO was neither replaced nor recreated.
  ASSERT_EQ(::lstat(target.c_str(), &before), 0);
  for (const OutputFormat format : {OutputFormat::TulArchive, OutputFormat::TulDirectory}) {
    // A fresh sibling name for each format, since the earlier output must already be gone.
    const auto output = atomic_temp_path(target);
    // The output is built as the kind the format writes, a folder or a file, because the refusal
    // message names that kind.
    if (is_directory_output(format)) {
      std::filesystem::create_directory(output);
    } else {
      std::ofstream(output) << "new";
    }
    // Called directly with overwrite on, so only move_into_place's own check at the rename stands
    // between the output and the FIFO.
    const CoreResult<Placed> placed = move_into_place(output, target, true, target_rule(format, {}));
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().display(),
              "refusing to overwrite " + target.string() + ": it is a FIFO, and the " +
                  std::string(output_format_name(format)) + " format writes " +
                  (is_directory_output(format) ? "a folder" : "a file") +
                  "; remove it yourself or choose another path");
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Exactly one entry is left, the FIFO, so the refused temporary output has been removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane
