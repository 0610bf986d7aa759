#include "tul/formats/mat_records.hpp"

#include <array>
#include <cmath>

#include "tul/little_endian.hpp"

namespace tul {
namespace {

constexpr int kMatGzipLevel = 6;
constexpr float kSlopeFloor = 1e-12f;

MatRecord scalar_f32_record(std::string name, float value) {
  const std::array<float, 1> one{value};
  return f32_mat_record(std::move(name), one, 1, 1);
}

}  // namespace

MatRecord f32_mat_record(std::string name, std::span<const float> values, std::uint64_t rows, std::uint64_t cols) {
  MatRecord r;
  r.name = std::move(name);
  r.data = to_le_bytes<float>(values);
  r.rows = rows;
  r.cols = cols;
  r.type_code = kMatFloat32;
  return r;
}

MatRecord int16_mat_record(std::string name, std::span<const std::int16_t> values, std::uint64_t cols) {
  MatRecord r;
  r.name = std::move(name);
  r.data = to_le_bytes<std::int16_t>(values);
  r.rows = 1;
  r.cols = cols;
  r.type_code = kMatInt16;
  return r;
}

MatRecord quantize_to_u8_record(std::string name, std::span<const float> values, std::uint64_t rows,
                                std::uint64_t cols) {
  // The range is taken over the finite values only, so that one infinite or
  // NaN value cannot spoil the scale of the whole block; a block without any
  // finite value keeps minimum 0 and the floor slope. Non-finite values are
  // coded 0.
  float min = 0.0f;
  float slope = kSlopeFloor;
  bool any_finite = false;
  float max = 0.0f;
  for (const float x : values) {
    if (!std::isfinite(x)) continue;
    if (!any_finite) {
      min = x;
      max = x;
      any_finite = true;
      continue;
    }
    if (x < min) min = x;
    if (x > max) max = x;
  }
  if (any_finite) {
    slope = (max - min) / 255.99f;
    if (!(slope > kSlopeFloor)) slope = kSlopeFloor;
  }
  const float inv = 1.0f / slope;
  std::vector<std::uint8_t> bytes(values.size(), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) continue;
    const float q = (values[i] - min) * inv;
    bytes[i] = std::isnan(q) ? 0 : static_cast<std::uint8_t>(std::fmin(std::fmax(q, 0.0f), 255.0f));
  }
  MatRecord r;
  r.name = std::move(name);
  r.data = std::move(bytes);
  r.rows = rows;
  r.cols = cols;
  r.type_code = kMatUInt8;
  r.children.push_back(scalar_f32_record(r.name + std::string(kMatSlopeSuffix), slope));
  r.children.push_back(scalar_f32_record(r.name + std::string(kMatInterSuffix), min));
  return r;
}

Result<Ok> write_mat_record(ByteSink& sink, const MatRecord& record) {
  std::vector<std::uint8_t> head;
  head.reserve(20 + record.name.size() + 1);
  append_le<std::int32_t>(head, static_cast<std::int32_t>(record.type_code));
  // The format holds 32-bit counts; the builders never make larger ones.
  append_le<std::uint32_t>(head, static_cast<std::uint32_t>(record.rows));
  append_le<std::uint32_t>(head, static_cast<std::uint32_t>(record.cols));
  append_le<std::uint32_t>(head, 0);  // imagf: no imaginary part
  append_le<std::uint32_t>(head, static_cast<std::uint32_t>(record.name.size() + 1));
  head.insert(head.end(), record.name.begin(), record.name.end());
  head.push_back(0);
  auto written = sink.write(head);
  if (!written) return written;
  written = sink.write(record.data);
  if (!written) return written;
  for (const MatRecord& child : record.children) {
    written = write_mat_record(sink, child);
    if (!written) return written;
  }
  return Ok{};
}

Result<std::unique_ptr<ByteSink>> open_gzip_record_stream(const std::string& path) {
  return open_gzip_sink(path, kMatGzipLevel);
}

Result<Ok> write_gzip_records(const std::string& path, std::span<const MatRecord> records) {
  auto sink = open_gzip_record_stream(path);
  if (!sink) return std::move(sink).error();
  for (const MatRecord& record : records) {
    auto written = write_mat_record(**sink, record);
    // Dropping the sink still completes the stream as far as it can.
    if (!written) return written;
  }
  return (*sink)->finish();
}

}  // namespace tul
