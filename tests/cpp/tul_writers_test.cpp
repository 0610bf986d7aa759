// The container's directory form: "header.json" text, the array files, the
// quantisation option, failures and refused names; and the archive's
// temporary-directory handling. The archive's contents are read back by
// Python's zipfile in tests/test_tul_writers.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tul/tul_file.hpp"
#include "tul_test_support.hpp"

namespace tul {
namespace {

namespace fs = std::filesystem;
using test::add_voxel;
using test::f32_rows;
using test::le_bytes;
using test::line_writer;

// A fresh directory under the system's temporary directory, removed afterwards.
class Scratch {
 public:
  // The process id and a per-process counter keep concurrent test processes and several scratches
  // in one process apart. remove_all clears anything left by an earlier run with the same id.
  Scratch() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("orvane_tul_writers_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Every file below `root`, as a relative path with "/" separators.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).generic_string());
  }
  return out;
}

// A header with only the fixed members set: a 2 mm scaling matrix with a translation, 2 x 3 x 4
// dimensions, 5 voxels and 7 peaks.
TulHeader fixed_header() {
  TulHeader header;
  header.voxel_to_rasmm = {2, 0, 0, -90, 0, 2, 0, -126, 0, 0, 2, -72, 0, 0, 0, 1};
  header.dimensions = {2, 3, 4};
  header.nb_voxels = 5;
  header.nb_peaks = 7;
  return header;
}

// On failure this records a non-fatal test failure and returns an empty string, so the calling
// test can carry on.
std::string json_of(const TulHeader& header) {
  Result<std::string> text = tul_header_json(header);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text ? *text : std::string();
}

TEST(TulHeaderJson, FixedFieldsOnlyGiveFourMembersInTheFixedLayout) {
  // Two-space indentation, the matrix as nested rows, and doubles always written with a fractional
  // part such as "2.0".
  const std::string expected = R"({
  "VOXEL_TO_RASMM": [
    [
      2.0,
      0.0,
      0.0,
      -90.0
    ],
    [
      0.0,
      2.0,
      0.0,
      -126.0
    ],
    [
      0.0,
      0.0,
      2.0,
      -72.0
    ],
    [
      0.0,
      0.0,
      0.0,
      1.0
    ]
  ],
  "DIMENSIONS": [
    2,
    3,
    4
  ],
  "NB_VOXELS": 5,
  "NB_PEAKS": 7
})";
  EXPECT_EQ(json_of(fixed_header()), expected);
}

TEST(TulHeaderJson, EveryFieldInTableOrderThenExtraKeys) {
  TulHeader header = fixed_header();
  header.nb_sphere_vertices = 642;
  header.nb_sphere_faces = 1280;
  header.sh_order = 8;
  header.sh_basis = "tournier07";
  header.sh_full_basis = false;
  header.canonical_dense_representation = DenseRepresentation::Sh;
  header.sphere_id = "odf8";
  header.odf_sample_domain = "hemisphere";
  header.array_quantization["dpv/gm"] = ArrayQuantization{2.0f / 255.99f, -1.0f, "uint8"};
  header.pam_metadata = PamMetadata{std::nullopt, 60.0, std::nullopt};
  nlohmann::json object = nlohmann::json::object();
  object["b"] = 1;
  object["a"] = nlohmann::json::array();
  header.extra["zz_record"] = object;
  // The extra map may repeat a fixed key; it is written again as held, after the fixed members.
  header.extra["NB_PEAKS"] = -3;  // written as held, beside the fixed member
  header.extra["empty"] = nlohmann::json::object();

  const std::string text = json_of(header);
  const std::string tail = text.substr(text.find("  \"NB_VOXELS\""));
  // Fixed members come first in their own order, then the extra keys in sorted order: "NB_PEAKS",
  // then "empty", then "zz_record". Keys inside an extra object are sorted as well, so "a"
  // precedes "b" although "b" was set first. Unset PAM fields are left out.
  const std::string expected = R"(  "NB_VOXELS": 5,
  "NB_PEAKS": 7,
  "NB_SPHERE_VERTICES": 642,
  "NB_SPHERE_FACES": 1280,
  "SH_ORDER": 8,
  "SH_BASIS": "tournier07",
  "SH_FULL_BASIS": false,
  "CANONICAL_DENSE_REPRESENTATION": "sh",
  "SPHERE_ID": "odf8",
  "ODF_SAMPLE_DOMAIN": "hemisphere",
  "ARRAY_QUANTIZATION": {
    "dpv/gm": {
      "slope": 0.0078128055,
      "intercept": -1.0,
      "stored_dtype": "uint8"
    }
  },
  "PAM_METADATA": {
    "ang_thr": 60.0
  },
  "NB_PEAKS": -3,
  "empty": {},
  "zz_record": {
    "a": [],
    "b": 1
  }
})";
  EXPECT_EQ(tail, expected);
  // SH_LEGACY is never written.
  EXPECT_EQ(text.find("SH_LEGACY"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(TulHeaderJson, PamMetadataWithoutFieldsIsAnEmptyObject) {
  TulHeader header = fixed_header();
  header.pam_metadata = PamMetadata{};
  // PAM metadata with no fields set still appears, as an empty object and as the last member.
  EXPECT_NE(json_of(header).find("\n  \"PAM_METADATA\": {}\n}"), std::string::npos);
  // Setting all three fields writes them in this order, with -0.0 keeping its sign.
  header.pam_metadata = PamMetadata{1.5, -0.0, std::string("descoteaux07")};
  EXPECT_NE(json_of(header).find(R"("PAM_METADATA": {
    "total_weight": 1.5,
    "ang_thr": -0.0,
    "basis_assumed": "descoteaux07"
  })"),
            std::string::npos);
}

// The first matrix entry's line.
std::string first_matrix_number(double value) {
  TulHeader header = fixed_header();
  header.voxel_to_rasmm[0] = value;
  const std::string text = json_of(header);
  // "    [\n      " is 12 characters and precedes the first entry of the first matrix row, so the
  // number runs from there to the next ",\n".
  const std::size_t start = text.find("    [\n      ") + 12;
  return text.substr(start, text.find(",\n", start) - start);
}

TEST(TulHeaderJson, DoublesUseShortestDigitsPositionalFromEMinus5To15) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-90.0, "-90.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {-2.5e100, "-2.5e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Positional form covers 1e-5 up to 1e15 and adds ".0" to whole numbers. 1e-6 and below, and
  // 1e16 and above, use an exponent with an explicit sign for large values. NaN and both
  // infinities become null.
  for (const auto& c : cases) EXPECT_EQ(first_matrix_number(c.value), c.text) << c.text;
}

std::string slope_text(float slope) {
  TulHeader header = fixed_header();
  header.array_quantization["sh/coefficients"] = ArrayQuantization{slope, 0.0f, "uint8"};
  const std::string text = json_of(header);
  // "\"slope\": " is 9 characters, so the value starts right after it.
  const std::size_t start = text.find("\"slope\": ") + 9;
  return text.substr(start, text.find(",\n", start) - start);
}

TEST(TulHeaderJson, FloatsUseShortestFloat32DigitsPositionalFromEMinus6To12) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {2.0f / 255.99f, "0.0078128055"},
      {0.1f, "0.1"},
      {-1.0f, "-1.0"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  // Floats print with the shortest digits that round back to the same float32, so 0.1f is "0.1",
  // not its double expansion. Positional form runs from 1e-6 to 1e12; 1e-7 and 1e13 switch to an
  // exponent.
  for (const auto& c : cases) EXPECT_EQ(slope_text(c.value), c.text) << c.text;
}

TEST(TulHeaderJson, StringsEscapeQuotesBackslashesAndControlCharacters) {
  TulHeader header = fixed_header();
  // The explicit length of 15 is the exact count of bytes in the literal.
  header.sh_basis = std::string("q\"b\\s\b\t\n\f\r\x01\x1f\xc3\xa9/", 15);
  EXPECT_NE(json_of(header).find(R"("SH_BASIS": "q\"b\\s\b\t\n\f\r\u0001\u001f)"
                                 "\xc3\xa9/\""),
            std::string::npos);
}

TEST(TulHeaderJson, TextThatIsNotUtf8IsAJsonError) {
  TulHeader header = fixed_header();
  // A key containing byte 0xFF is not valid UTF-8, so serialising fails with a Json error instead
  // of writing it.
  header.extra["bad\xff"] = 1;
  Result<std::string> text = tul_header_json(header);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), TulError::Kind::Json);
}

// Two masked voxels of a 3-voxel line, with 2 and 1 fixels, a float32 SH
// array, three per-voxel arrays and a per-fixel one, and an ODF sphere.
TulContainer sample_container() {
  // Mask 1, 0, 1: two masked voxels with 2 and 1 fixels, so 3 directions and 3 rows per fixel, and
  // 2 rows per voxel.
  TulStreamWriter writer = line_writer({1, 0, 1});
  add_voxel(writer, 2);
  add_voxel(writer, 1);
  writer.vertices = std::vector<Float3>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  writer.faces = std::vector<Face>{{0, 1, 2}};
  set_sh_basis(writer, 2, "tournier07");
  add_sh_array(writer, "coefficients", f32_rows(2, 6), 6, TulDtype::Float32);
  add_dpv_array(writer, "gm", le_bytes<float>({0.25f, 0.75f}), 1, TulDtype::Float32);
  add_dpv_array(writer, "rgb", f32_rows(2, 3), 3, TulDtype::Float32);
  add_dpv_array(writer, "label", le_bytes<std::int16_t>({-7, 9}), 1, TulDtype::Int16);
  add_dpf_array(writer, "afd", le_bytes<float>({1.0f, 2.0f, 3.0f}), 1, TulDtype::Float32);
  Result<TulContainer> container = finish_stream(std::move(writer));
  if (!container) ADD_FAILURE() << container.error().display();
  return std::move(container).value();
}

TulContainer empty_container() {
  // Three masked voxels of four, each with zero fixels, so no directions at all.
  TulStreamWriter writer = line_writer({1, 1, 0, 1});
  for (int i = 0; i < 3; ++i) add_voxel(writer, 0);
  return std::move(finish_stream(std::move(writer))).value();
}

TEST(TulDirectory, EmptyMapsGiveTheFourFixedFilesOnly) {
  Scratch scratch;
  // The nested parents do not exist yet; the writer must create them.
  const fs::path dir = scratch.path() / "nested" / "out.tuld";
  ASSERT_TRUE(write_tul_directory(empty_container(), dir, TulWriteOptions{}));
  EXPECT_EQ(files_below(dir),
            (std::set<std::string>{"directions.3.float32", "header.json", "mask.uint8", "offsets.uint32"}));
  EXPECT_EQ(fs::file_size(dir / "directions.3.float32"), 0u);
  // 16 zero bytes are four zero uint32 offsets: one more than the three masked voxels.
  EXPECT_EQ(read_bytes(dir / "offsets.uint32"), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(read_bytes(dir / "mask.uint8"), (std::vector<std::uint8_t>{1, 1, 0, 1}));
}

TEST(TulDirectory, ArrayFilesHoldTheBytesUnderNamesCarryingColumnsAndType) {
  Scratch scratch;
  TulContainer container = sample_container();
  // Single-column arrays omit the column count from the file name, but zero columns are written as
  // ".0.", as "none.0.int16" shows.
  container.dpv.insert_or_assign("none", StoredArray{{}, 0, TulDtype::Int16});
  container.dpg["bundle"].insert_or_assign("weight", StoredArray{le_bytes<double>({0.5}), 1, TulDtype::Float64});
  // An empty group writes no directory.
  container.dpg["unused"];
  ASSERT_TRUE(write_tul_directory(container, scratch.path(), TulWriteOptions{}));
  EXPECT_EQ(files_below(scratch.path()),
            (std::set<std::string>{"directions.3.float32", "header.json", "mask.uint8", "offsets.uint32",
                                   "sphere/vertices.3.float32", "sphere/faces.3.uint32", "sh/coefficients.6.float32",
                                   "dpv/gm.float32", "dpv/rgb.3.float32", "dpv/label.int16", "dpv/none.0.int16",
                                   "dpf/afd.float32", "dpg/bundle/weight.float64"}));
  EXPECT_FALSE(fs::exists(scratch.path() / "dpg" / "unused"));
  EXPECT_EQ(read_bytes(scratch.path() / "dpv/label.int16"), container.dpv.at("label").bytes);
  EXPECT_EQ(read_bytes(scratch.path() / "sh/coefficients.6.float32"), container.sh.at("coefficients").bytes);
  EXPECT_EQ(read_bytes(scratch.path() / "directions.3.float32"), container.directions);
  EXPECT_EQ(read_bytes(scratch.path() / "sphere/faces.3.uint32"), *container.faces);
  // The written header matches tul_header_json of the container's own header exactly.
  EXPECT_EQ(read_text(scratch.path() / "header.json"), json_of(container.header));
}

TEST(TulDirectory, FacesWithoutVerticesAreNotWritten) {
  Scratch scratch;
  TulContainer container = empty_container();
  // Faces with no vertices produce no sphere directory at all.
  container.faces = le_bytes<std::uint32_t>({0, 1, 2});
  ASSERT_TRUE(write_tul_directory(container, scratch.path(), TulWriteOptions{}));
  EXPECT_FALSE(fs::exists(scratch.path() / "sphere"));
}

TEST(TulDirectory, ArrayFileNames) {
  EXPECT_EQ(array_file_name("gm", 1, TulDtype::Float32), "gm.float32");
  EXPECT_EQ(array_file_name("rgb", 3, TulDtype::Uint8), "rgb.3.uint8");
  EXPECT_EQ(array_file_name("empty", 0, TulDtype::Int16), "empty.0.int16");
}

std::vector<std::uint8_t> ramp(std::size_t n, float lo, float hi) {
  std::vector<float> values(n);
  // Evenly spaced values from lo to hi. At i = n - 1 the factor is exactly 1.0f, so the last value
  // is exactly hi.
  for (std::size_t i = 0; i < n; ++i) values[i] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(n - 1);
  return test::le_bytes(values);
}

TEST(TulDirectory, QuantisationAppliesToLargeFloat32ArraysOfQuantisableMaps) {
  Scratch scratch;
  TulContainer container = empty_container();
  container.header.array_quantization["dpv/stale"] = ArrayQuantization{1.0f, 0.0f, "uint8"};
  // 4096 values in one column from -1 to 1: stored as uint8 codes with slope 2/255.99 and
  // intercept -1.
  container.dpv.insert_or_assign("big", StoredArray{ramp(4096, -1.0f, 1.0f), 1, TulDtype::Float32});
  // 4095 values, 1365 rows of three, stay float32, as do the constant "flat" array and the
  // per-fixel array; the per-group array of 4096 values is quantised.
  container.dpv.insert_or_assign("small", StoredArray{ramp(4095, -1.0f, 1.0f), 3, TulDtype::Float32});
  container.dpv.insert_or_assign("flat", StoredArray{std::vector<std::uint8_t>(4 * 5000, 0), 1, TulDtype::Float32});
  container.dpf.insert_or_assign("afd", StoredArray{ramp(5000, 0.0f, 1.0f), 1, TulDtype::Float32});
  container.dpg["g"].insert_or_assign("w", StoredArray{ramp(4096, 0.0f, 10.0f), 2, TulDtype::Float32});
  TulWriteOptions options;
  options.quantize_float32 = true;
  ASSERT_TRUE(write_tul_directory(container, scratch.path(), options));

  const std::set<std::string> files = files_below(scratch.path());
  for (const char* name : {"dpv/big.uint8", "dpv/small.3.float32", "dpv/flat.float32", "dpf/afd.float32",
                           "dpg/g/w.2.uint8"}) {
    EXPECT_TRUE(files.count(name)) << name;
  }
  const std::vector<std::uint8_t> codes = read_bytes(scratch.path() / "dpv/big.uint8");
  ASSERT_EQ(codes.size(), 4096u);
  EXPECT_EQ(codes.front(), 0);
  EXPECT_EQ(codes.back(), 255);
  // Code 2048 holds -1 + 2 * 2048/4095, about 0.000244. Subtracting the intercept and dividing by
  // the slope gives about 128.03, which becomes 128.
  EXPECT_EQ(codes[2048], 128);  // just above the midpoint

  const std::string header = read_text(scratch.path() / "header.json");
  // An entry already in the container's header for an array that was not quantised is dropped from
  // the written header.
  EXPECT_EQ(header.find("stale"), std::string::npos);
  EXPECT_NE(header.find(R"("dpv/big": {
      "slope": 0.0078128055,
      "intercept": -1.0,
      "stored_dtype": "uint8"
    })"),
            std::string::npos);
  EXPECT_NE(header.find("\"dpg/g/w\": {"), std::string::npos);
  // A constant array gets no quantisation entry.
  EXPECT_EQ(header.find("dpv/flat"), std::string::npos);
}

TEST(TulDirectory, WithoutQuantisationIncomingEntriesAreDropped) {
  Scratch scratch;
  TulContainer container = sample_container();
  container.header.array_quantization["sh/coefficients"] = ArrayQuantization{1.0f, 0.0f, "uint8"};
  ASSERT_TRUE(write_tul_directory(container, scratch.path(), TulWriteOptions{}));
  // With the option off, incoming quantisation entries are not written.
  EXPECT_EQ(read_text(scratch.path() / "header.json").find("ARRAY_QUANTIZATION"), std::string::npos);
  // The writer takes the container as const, and its header keeps the entry.
  EXPECT_FALSE(container.header.array_quantization.empty());  // the container is left as it was
}

TEST(TulDirectory, RewritingReplacesSameNamedFilesAndKeepsOthers) {
  Scratch scratch;
  const fs::path other = scratch.path() / "notes.txt";
  // A file the writer does not produce must survive.
  std::ofstream(other) << "kept";
  // The old mask file is longer than the new one; reading back exactly four bytes proves it was
  // truncated, not overwritten in place.
  std::ofstream(scratch.path() / "mask.uint8") << "old contents, longer than the mask";
  ASSERT_TRUE(write_tul_directory(empty_container(), scratch.path(), TulWriteOptions{}));
  EXPECT_EQ(read_text(other), "kept");
  EXPECT_EQ(read_bytes(scratch.path() / "mask.uint8"), (std::vector<std::uint8_t>{1, 1, 0, 1}));
}

TEST(TulDirectory, FailureInTheDpvGroupKeepsEarlierFilesAndWritesNoHeader) {
  Scratch scratch;
  // A regular file named "dpv" blocks the group directory, so the per-voxel group fails with an Io
  // error.
  std::ofstream(scratch.path() / "dpv") << "a file where the group directory belongs";
  TulContainer container = sample_container();
  container.odf.insert_or_assign("amplitudes", StoredArray{f32_rows(2, 3), 3, TulDtype::Float32});
  Result<Ok> written = write_tul_directory(container, scratch.path(), TulWriteOptions{});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), TulError::Kind::Io);
  EXPECT_EQ(written.error().display().rfind("I/O error: ", 0), 0u);
  const std::set<std::string> files = files_below(scratch.path());
  // Everything before the per-voxel group was written, including sphere, ODF and SH. The per-fixel
  // group and header.json are missing, so both come later in the write order, with the header
  // last.
  for (const char* name : {"mask.uint8", "offsets.uint32", "directions.3.float32", "sphere/vertices.3.float32",
                           "sphere/faces.3.uint32", "odf/amplitudes.3.float32", "sh/coefficients.6.float32"}) {
    EXPECT_TRUE(files.count(name)) << name;
  }
  EXPECT_FALSE(files.count("header.json"));
  EXPECT_FALSE(files.count("dpf/afd.float32"));
}

TEST(TulDirectory, NamesThatAreNotPlainFileNamesAreRefused) {
  // Empty, dot and dot-dot names, both slash kinds, an absolute path, a drive colon, an embedded
  // NUL, a newline, DEL and the C1 control U+0085. Each is tried as an array name and as a group
  // name.
  const std::string bad_names[] = {"", ".", "..", "../escape", "a/b", "/abs", "a\\b", "c:d",
                                   std::string("x\0y", 3), "x\nz", "del\x7f", "c1\xC2\x85"};
  for (const std::string& bad : bad_names) {
    for (const bool as_group : {false, true}) {
      Scratch scratch;
      const fs::path dir = scratch.path() / "out";
      TulContainer container = empty_container();
      if (as_group) {
        container.dpg[bad].insert_or_assign("w", StoredArray{le_bytes<float>({1, 2, 3}), 1, TulDtype::Float32});
      } else {
        container.dpv.insert_or_assign(bad, StoredArray{le_bytes<float>({1, 2, 3}), 1, TulDtype::Float32});
      }
      Result<Ok> written = write_tul_directory(container, dir, TulWriteOptions{});
      ASSERT_FALSE(written.has_value()) << bad;
      EXPECT_EQ(written.error().kind(), TulError::Kind::InvalidArgument) << bad;
      EXPECT_FALSE(fs::exists(dir / "header.json"));
      // Nothing landed beside or above the container.
      EXPECT_EQ(files_below(scratch.path()),
                (std::set<std::string>{"out/directions.3.float32", "out/mask.uint8", "out/offsets.uint32"}))
          << bad;
    }
  }
}

// Points TMPDIR at a private directory for the duration of a test, so that
// the archive's scratch directories can be counted.
class PrivateTmp {
 public:
  // scratch_ is declared before path_, so it is built first and path_ can be derived from it. The
  // constructor saves any previous TMPDIR before replacing it.
  PrivateTmp() : path_(scratch_.path() / "tmp") {
    fs::create_directories(path_);
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  // Restores the earlier TMPDIR, or removes it if there was none, before the scratch directory is
  // deleted.
  ~PrivateTmp() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const fs::path& path() const { return path_; }
  const fs::path& root() const { return scratch_.path(); }

 private:
  Scratch scratch_;
  fs::path path_;
  std::optional<std::string> old_;
};

TEST(TulArchive, TemporaryTreeIsRemovedAfterSuccessAndFailure) {
  PrivateTmp tmp;
  const fs::path archive = tmp.root() / "out.tul";
  ASSERT_TRUE(write_tul_archive(sample_container(), archive, ZipMethod::Deflated, TulWriteOptions{}));
  // Nothing is left in the private temporary directory after a successful write.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  const std::string bytes = read_text(archive);
  // "PK\x03\x04" is the ZIP local file header signature that opens the archive.
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));

  // The output's directory does not exist: the tree was built, then the
  // output could not be created.
  Result<Ok> missing = write_tul_archive(sample_container(), tmp.root() / "absent" / "out.tul",
                                         ZipMethod::Deflated, TulWriteOptions{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TulError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // The failed output creates no directory for itself.
  EXPECT_FALSE(fs::exists(tmp.root() / "absent"));

  // A refused name fails while building the tree: no output file at all.
  TulContainer bad = sample_container();
  bad.dpv.insert_or_assign("..", StoredArray{le_bytes<float>({1, 2}), 1, TulDtype::Float32});
  const fs::path refused = tmp.root() / "refused.tul";
  // The refused name gives InvalidArgument; neither an output file nor any temporary entry is left
  // behind.
  Result<Ok> written = write_tul_archive(bad, refused, ZipMethod::Deflated, TulWriteOptions{});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), TulError::Kind::InvalidArgument);
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(TulArchive, EqualContainersGiveEqualArchives) {
  Scratch scratch;
  ASSERT_TRUE(write_tul_archive(sample_container(), scratch.path() / "a.tul", ZipMethod::Deflated, {}));
  ASSERT_TRUE(write_tul_archive(sample_container(), scratch.path() / "b.tul", ZipMethod::Deflated, {}));
  // Two writes of equal containers produce identical bytes.
  EXPECT_EQ(read_bytes(scratch.path() / "a.tul"), read_bytes(scratch.path() / "b.tul"));
}

TEST(TulArchive, IsPackedWithoutAnyTemporaryDirectory) {
  Scratch scratch;
  ASSERT_TRUE(write_tul_archive(sample_container(), scratch.path() / "a.tul", ZipMethod::Deflated, {}));
  // With the temporary directory gone, nothing changes: the tree is never
  // put on disk.
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", (scratch.path() / "absent").c_str(), 1);
  Result<Ok> written = write_tul_archive(sample_container(), scratch.path() / "b.tul", ZipMethod::Deflated, {});
  // TMPDIR is restored before any assertion, so a failing ASSERT cannot leave it changed for later
  // tests.
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(read_bytes(scratch.path() / "a.tul"), read_bytes(scratch.path() / "b.tul"));
  EXPECT_FALSE(fs::exists(scratch.path() / "absent"));
}

TEST(TulArchive, FailureWhilePackingIsReportedWithoutPrinting) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  // An entry far larger than any output buffer, that deflate cannot shrink,
  // fails as it is written; finishing the partial archive fails as well.
  TulContainer big = sample_container();
  // One MiB of bytes from a linear congruential generator, keeping the top byte of each state;
  // seed 7 makes the data repeatable.
  std::vector<std::uint8_t> noise(1 << 20);
  std::uint32_t state = 7;
  for (std::uint8_t& b : noise) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  big.dpv.insert_or_assign("noise", StoredArray{std::move(noise), 1, TulDtype::Uint8});
  ::testing::internal::CaptureStderr();
  // Writes to /dev/full fail for lack of space, so both writing the large entry and finishing the
  // archive fail.
  Result<Ok> written = write_tul_archive(big, "/dev/full", ZipMethod::Deflated, {});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), TulError::Kind::Io);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace tul
