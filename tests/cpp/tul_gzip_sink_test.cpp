// The gzip sink against an independent framing of the same deflate data: a
// member header written byte for byte (RFC 1952: no name, comment or extra
// field, modification time 0, extra flags 4 at level 1 and 2 at level 9,
// operating system 255), the raw deflate stream, then CRC-32 and length.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tul/formats/byte_sink.hpp"
#include "tul/little_endian.hpp"

namespace tul {
namespace {

namespace fs = std::filesystem;

fs::path scratch_file(const std::string& name) {
  static std::atomic<int> counter{0};
  return fs::temp_directory_path() /
         ("orvane_gzip_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + name);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The member built by hand over raw deflate, the input fed in `chunks`.
std::vector<std::uint8_t> framed_by_hand(const std::vector<std::vector<std::uint8_t>>& chunks, int level) {
  const std::uint8_t xfl = level == 1 ? 4 : (level == 9 ? 2 : 0);
  std::vector<std::uint8_t> out{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 0xff};
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  uLong crc = crc32_z(0, nullptr, 0);
  std::uint64_t size = 0;
  std::array<std::uint8_t, 4096> buffer{};
  const auto pump = [&](const std::vector<std::uint8_t>* input, int flush) {
    z.next_in = input ? const_cast<Bytef*>(input->data()) : nullptr;
    z.avail_in = input ? static_cast<uInt>(input->size()) : 0;
    for (;;) {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      const int rc = deflate(&z, flush);
      out.insert(out.end(), buffer.begin(), buffer.begin() + (buffer.size() - z.avail_out));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
  };
  for (const auto& chunk : chunks) {
    // A null buffer would restart the CRC: an empty chunk adds nothing.
    if (!chunk.empty()) crc = crc32_z(crc, chunk.data(), chunk.size());
    size += chunk.size();
    pump(&chunk, Z_NO_FLUSH);
  }
  pump(nullptr, Z_FINISH);
  deflateEnd(&z);
  std::array<std::uint8_t, 8> trailer{};
  store_le(trailer.data(), static_cast<std::uint32_t>(crc));
  store_le(trailer.data() + 4, static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Text, a long run of zeros and pseudo-random float-like bytes: stored,
// matched and literal blocks all occur.
std::vector<std::vector<std::uint8_t>> sample_chunks() {
  std::vector<std::vector<std::uint8_t>> chunks;
  const std::string text = "mrtrix image\ndim: 4,3,2,15\nlayout: +3,+2,+1,+0\n";
  chunks.emplace_back(text.begin(), text.end());
  chunks.emplace_back(200000, 0);
  std::vector<std::uint8_t> noise(300001);
  std::uint32_t state = 12345;
  for (std::uint8_t& b : noise) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  chunks.push_back(std::move(noise));
  chunks.emplace_back();  // an empty write changes nothing
  chunks.push_back(chunks[0]);
  return chunks;
}

class GzipSinkLevels : public ::testing::TestWithParam<int> {};

TEST_P(GzipSinkLevels, MemberEqualsTheHandFramedMember) {
  const int level = GetParam();
  for (const bool empty : {false, true}) {
    const auto chunks = empty ? std::vector<std::vector<std::uint8_t>>{} : sample_chunks();
    const fs::path path = scratch_file("member.gz");
    auto sink = open_gzip_sink(path.string(), level);
    ASSERT_TRUE(sink.has_value());
    for (const auto& chunk : chunks) ASSERT_TRUE((*sink)->write(chunk).has_value());
    ASSERT_TRUE((*sink)->finish().has_value());
    const std::vector<std::uint8_t> written = read_bytes(path);
    fs::remove(path);
    const std::vector<std::uint8_t> expected = framed_by_hand(chunks, level);
    std::size_t first = 0;
    while (first < std::min(written.size(), expected.size()) && written[first] == expected[first]) ++first;
    EXPECT_EQ(written, expected) << "level " << level << (empty ? ", empty" : "") << ": sizes " << written.size()
                                 << " and " << expected.size() << ", first difference at byte " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, GzipSinkLevels, ::testing::Values(1, 6, 9));

}  // namespace
}  // namespace tul
