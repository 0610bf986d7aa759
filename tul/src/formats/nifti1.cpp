// The NIfTI-1 form of the SH image. Its affine is stated by the quaternion
// form (qform code 1); the srow rows hold it too, as float32, but with sform
// code 0 readers take the quaternion.
#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tul/formats/byte_sink.hpp"
#include "tul/formats/nifti.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"

namespace tul {
namespace {

// Fixed NIfTI-1 header length. The data offset below adds the four extension bytes written after
// it: 348 + 4 = 352.
constexpr std::size_t kNifti1HeaderSize = 348;
// vox_offset is a float field in NIfTI-1, hence the float constant.
constexpr float kNifti1DataOffset = 352.0f;
constexpr std::int64_t kNifti1MaxAxis = 32767;  // dim fields are int16
// Fastest deflate level, used for .gz output.
constexpr int kImageGzipLevel = 1;

// Quaternion parameters as stored in the header. The scalar part a is not stored, because readers
// derive it from b, c and d; this is why it is kept non-negative below.
struct QuaternionForm {
  double qfac = 1.0;
  std::array<double, 3> pixdim{};
  double b = 0.0, c = 0.0, d = 0.0;
};

// The standard's quaternion form of the upper 3x3 block: column lengths,
// handedness (qfac) and the rotation of the unit columns, the third column
// negated when the block is left-handed. A block that is not exactly
// orthogonal after scaling is replaced by its nearest rotation.
QuaternionForm quaternion_form(const RowMajorAffine& affine) {
  QuaternionForm q;
  Eigen::Matrix3d m;
  for (std::size_t j = 0; j < 3; ++j) {
    q.pixdim[j] = affine_column_norm(affine, j);
    // A zero-length column keeps scale 1 so the division stays finite; that column of m then stays
    // zero.
    const double scale = q.pixdim[j] > 0.0 ? q.pixdim[j] : 1.0;
    for (std::size_t r = 0; r < 3; ++r) m(r, j) = affine_entry(affine, r, j) / scale;
  }
  // A zero determinant also counts as left-handed here, giving qfac -1.
  q.qfac = m.determinant() > 0.0 ? 1.0 : -1.0;
  if (q.qfac < 0.0) m.col(2) = -m.col(2);
  // U V^T is orthogonal but can still have determinant -1 when m is singular or near it. The check
  // below turns it into a proper rotation.
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  Eigen::Matrix3d rot = u * svd.matrixV().transpose();
  if (rot.determinant() < 0.0) {
    u.col(2) = -u.col(2);  // the direction of the smallest singular value
    rot = u * svd.matrixV().transpose();
  }
  const double r11 = rot(0, 0), r12 = rot(0, 1), r13 = rot(0, 2);
  const double r21 = rot(1, 0), r22 = rot(1, 1), r23 = rot(1, 2);
  const double r31 = rot(2, 0), r32 = rot(2, 1), r33 = rot(2, 2);
  // At this point a holds 4 times the squared scalar part. For the identity, a is 4, which gives a
  // = 1 and b = c = d = 0.
  double a = r11 + r22 + r33 + 1.0;
  double b, c, d;
  // Below 0.5 the scalar part is small and dividing by it loses precision. So the largest of the
  // other parts is taken from the diagonal, and the rest follow from it. A half-turn about z,
  // diag(-1, -1, 1), gives xd = yd = 0 and zd = 4, so d = 1 and a = b = c = 0.
  if (a > 0.5) {
    a = 0.5 * std::sqrt(a);
    b = 0.25 * (r32 - r23) / a;
    c = 0.25 * (r13 - r31) / a;
    d = 0.25 * (r21 - r12) / a;
  } else {
    const double xd = 1.0 + r11 - (r22 + r33);
    const double yd = 1.0 + r22 - (r11 + r33);
    const double zd = 1.0 + r33 - (r11 + r22);
    if (xd > 1.0) {
      b = 0.5 * std::sqrt(xd);
      c = 0.25 * (r12 + r21) / b;
      d = 0.25 * (r13 + r31) / b;
      a = 0.25 * (r32 - r23) / b;
    } else if (yd > 1.0) {
      c = 0.5 * std::sqrt(yd);
      b = 0.25 * (r12 + r21) / c;
      d = 0.25 * (r23 + r32) / c;
      a = 0.25 * (r13 - r31) / c;
    } else {
      d = 0.5 * std::sqrt(zd);
      b = 0.25 * (r13 + r31) / d;
      c = 0.25 * (r23 + r32) / d;
      a = 0.25 * (r21 - r12) / d;
    }
    // Negating all four parts gives the same rotation; this keeps a non-negative, as readers
    // assume.
    if (a < 0.0) {
      b = -b;
      c = -c;
      d = -d;
    }
  }
  q.b = b;
  q.c = c;
  q.d = d;
  return q;
}

// Offsets are those of the NIfTI-1 header: dim at 40, datatype and bitpix at 70 and 72, pixdim at
// 76, vox_offset at 108, qform fields from 252, srow rows at 280 and the magic at 344. Fields that
// are never written, sform_code among them, stay zero from the value-initialised array.
std::array<std::uint8_t, kNifti1HeaderSize> nifti1_header(const std::array<std::uint64_t, 4>& dims,
                                                          const RowMajorAffine& affine) {
  std::array<std::uint8_t, kNifti1HeaderSize> h{};
  std::uint8_t* p = h.data();
  store_le<std::int32_t>(p + 0, static_cast<std::int32_t>(kNifti1HeaderSize));
  store_le<std::int16_t>(p + 40, 4);
  // Each size is cast to int16; the caller refuses sizes above 32767, so the cast does not wrap.
  for (std::size_t i = 0; i < 4; ++i) store_le<std::int16_t>(p + 42 + 2 * i, static_cast<std::int16_t>(dims[i]));
  // Unused dim[5] to dim[7] are set to 1.
  for (std::size_t i = 5; i < 8; ++i) store_le<std::int16_t>(p + 40 + 2 * i, 1);
  store_le<std::int16_t>(p + 70, 16);  // datatype float32
  store_le<std::int16_t>(p + 72, 32);  // bitpix
  const QuaternionForm q = quaternion_form(affine);
  // pixdim[0] carries qfac, the sign readers apply to the third column.
  store_le<float>(p + 76, static_cast<float>(q.qfac));
  for (std::size_t j = 0; j < 3; ++j) store_le<float>(p + 80 + 4 * j, static_cast<float>(q.pixdim[j]));
  store_le<float>(p + 108, kNifti1DataOffset);
  store_le<float>(p + 112, 1.0f);  // scl_slope
  p[123] = 2;                      // xyzt_units: millimetres
  store_le<std::int16_t>(p + 252, 1);  // qform_code: scanner-anatomical
  store_le<float>(p + 256, static_cast<float>(q.b));
  store_le<float>(p + 260, static_cast<float>(q.c));
  store_le<float>(p + 264, static_cast<float>(q.d));
  // qoffset takes the affine's translation column unchanged.
  for (std::size_t r = 0; r < 3; ++r) store_le<float>(p + 268 + 4 * r, static_cast<float>(affine_entry(affine, r, 3)));
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      store_le<float>(p + 280 + 16 * r + 4 * c, static_cast<float>(affine_entry(affine, r, c)));
    }
  }
  const std::array<std::uint8_t, 4> magic{0x6E, 0x2B, 0x31, 0x00};
  std::copy(magic.begin(), magic.end(), p + 344);
  return h;
}

TulError nifti1_failure(const std::string& path, const std::string& cause) {
  return TulError::format(format_message("failed to write NIfTI-1 '{}': {}", {path, cause}));
}

}  // namespace

Result<Ok> write_nifti1_sh_image(const std::string& path, const std::array<std::uint64_t, 4>& dims,
                                 const RowMajorAffine& affine, std::span<const float> values) {
  // The value count must equal the product of all four sizes before a source is built over the
  // values; an overflowing product is reported as the same shape error.
  std::uint64_t total = 1;
  bool overflow = false;
  for (std::uint64_t d : dims) overflow = overflow || __builtin_mul_overflow(total, d, &total);
  if (overflow || total != values.size()) {
    const std::string shape = format_message(
        "[{}, {}, {}, {}]", {decimal(dims[0]), decimal(dims[1]), decimal(dims[2]), decimal(dims[3])});
    return TulError::format(format_message(
        "failed to shape NIfTI-1 data: {}",
        {format_message("cannot shape {} values as {}", {decimal(values.size()), shape})}));
  }
  return write_nifti1_sh_image(path, dims, affine, dense_voxel_source(values, dims[3]));
}

Result<Ok> write_nifti1_sh_image(const std::string& path, const std::array<std::uint64_t, 4>& dims,
                                 const RowMajorAffine& affine, const VoxelSource& source) {
  // A zero-sized axis, or one beyond the int16 range, is refused before any header or data is
  // built.
  for (std::size_t i = 0; i < 4; ++i) {
    if (dims[i] == 0) {
      return nifti1_failure(path, format_message("axis {} has size 0", {decimal(i)}));
    }
    if (dims[i] > static_cast<std::uint64_t>(kNifti1MaxAxis)) {
      return nifti1_failure(path, format_message("axis {} has {} voxels, more than the format's 32767",
                                                 {decimal(i), decimal(dims[i])}));
    }
  }

  // The data are stored with x and y reversed, so the affine is moved to keep each voxel at its
  // world point.
  const RowMajorAffine moved = dims[0] > 1 || dims[1] > 1 ? affine_with_flipped_xy(affine, dims[0], dims[1]) : affine;
  const auto header = nifti1_header(dims, moved);

  // Values first axis fastest, the channel axis slowest.
  const std::vector<std::uint8_t> bytes = flipped_fortran_f32_bytes(dims, 4, source);

  // Compression follows the ".gz" ending alone; the caller has already added that ending when gzip
  // was requested.
  const bool compressed = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  auto sink = compressed ? open_gzip_sink(path, kImageGzipLevel) : open_plain_sink(path);
  if (!sink) return nifti1_failure(path, sink.error().display());
  ByteSink& out = **sink;
  // Four zero bytes state that no extensions follow, and they bring the data to offset 352.
  const std::array<std::uint8_t, 4> no_extension{};
  for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(header),
                                             std::span<const std::uint8_t>(no_extension),
                                             std::span<const std::uint8_t>(bytes)}) {
    auto written = out.write(part);
    if (!written) return nifti1_failure(path, written.error().display());
  }
  // A failure of finish is reported in the same way as a failed write.
  auto finished = out.finish();
  if (!finished) return nifti1_failure(path, finished.error().display());
  return Ok{};
}

}  // namespace tul
