// Layout constants of the log file: the header, frames and their fields.
#pragma once

#include <cstdint>

namespace walscope {

constexpr int kLogHeaderSize = 32;
constexpr int kFrameHeaderSize = 24;
// The header checksum covers magic through salt-2.
constexpr int kHeaderChecksummedBytes = 24;
// Only page number and database size of a frame header enter the running sums.
constexpr int kFrameChecksummedBytes = 8;

// Log header field offsets.
constexpr int kHeaderMagic = 0;
constexpr int kHeaderFormat = 4;
constexpr int kHeaderPageSize = 8;
constexpr int kHeaderCheckpoint = 12;
constexpr int kHeaderSalt1 = 16;
constexpr int kHeaderSalt2 = 20;
constexpr int kHeaderChecksum1 = 24;
constexpr int kHeaderChecksum2 = 28;

// Frame header field offsets.
constexpr int kFramePageNumber = 0;
constexpr int kFrameDbSize = 4;
constexpr int kFrameSalt1 = 8;
constexpr int kFrameSalt2 = 12;
constexpr int kFrameChecksum1 = 16;
constexpr int kFrameChecksum2 = 20;

// The frame header's fields by the names JSON gives them.
struct FrameField {
  const char* name;
  int offset;
};
inline constexpr FrameField kFrameFields[] = {
    {"page", kFramePageNumber}, {"db_size", kFrameDbSize},      {"salt1", kFrameSalt1},
    {"salt2", kFrameSalt2},     {"checksum1", kFrameChecksum1}, {"checksum2", kFrameChecksum2}};

// The two magics of a log: the last bit selects big-endian checksum words.
constexpr uint32_t kLogMagicLittle = 0x377f0682;
constexpr uint32_t kLogMagicBig = 0x377f0683;

// The magic stored big-endian that selects little-endian checksum words.
constexpr uint8_t kNativeMagic[4] = {0x37, 0x7f, 0x06, 0x82};

constexpr int kDefaultPageSize = 1024;

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace walscope
