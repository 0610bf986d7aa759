#pragma once
// MATLAB level-4 matrix records, written back to back into one gzip stream:
// the body of the DSI Studio fibre files.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tul/formats/byte_sink.hpp"
#include "tul/result.hpp"

namespace tul {

// The level-4 type field: little-endian IEEE, full numeric matrix, with the
// element type in the tens digit.
enum MatTypeCode : std::uint32_t {
  kMatFloat32 = 10,
  kMatInt32 = 20,
  kMatInt16 = 30,
  kMatUInt8 = 50,
};

// One matrix. `data` holds the element bytes little-endian, in the order a
// MATLAB reader takes column by column (element (r, c) at c * rows + r);
// `children` are written directly after it.
struct MatRecord {
  std::string name;
  std::vector<std::uint8_t> data;
  std::vector<MatRecord> children;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint32_t type_code = kMatFloat32;
};

// The suffixes of the two scale records a quantised record carries as
// children ("{name}.slope", "{name}.inter").
inline constexpr std::string_view kMatSlopeSuffix = ".slope";
inline constexpr std::string_view kMatInterSuffix = ".inter";

// A float32 record; the name is taken over (move it in) or copied.
MatRecord f32_mat_record(std::string name, std::span<const float> values, std::uint64_t rows, std::uint64_t cols);
// A 1 x cols int16 record.
MatRecord int16_mat_record(std::string name, std::span<const std::int16_t> values, std::uint64_t cols);
// Values quantised to bytes, with the children "{name}.slope" and
// "{name}.inter" from which a reader restores q * slope + inter.
MatRecord quantize_to_u8_record(std::string name, std::span<const float> values, std::uint64_t rows,
                                std::uint64_t cols);

// Writes the record's 20-byte header, its name with a closing zero byte, its
// data, then its children the same way.
Result<Ok> write_mat_record(ByteSink& sink, const MatRecord& record);

// The records, in order, as one gzip stream at deflate level 6.
Result<Ok> write_gzip_records(const std::string& path, std::span<const MatRecord> records);

// The gzip stream at `path` that `write_gzip_records` writes, for records
// written one at a time.
Result<std::unique_ptr<ByteSink>> open_gzip_record_stream(const std::string& path);

}  // namespace tul
