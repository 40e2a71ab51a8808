/*
 * Streams a ZIP archive into a Spool. Each add deflates one entry into a temporary Spool while it
 * counts the size and CRC, then appends the local header followed by the compressed data and keeps
 * the entry's metadata. Because sizes and CRC are known before the header is written, the archive
 * needs no data descriptors. finish builds the central directory and end record from the kept
 * entries and appends them, so it must come after the last add. Zip64 fields are written only
 * where a size, offset or count does not fit the classic fields, and a single deflate stream is
 * reset for each entry.
 */
#include "executor/internal/zip.h"

#include <algorithm>
#include <stdexcept>

namespace tolvan::executor::detail {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
// Both the largest classic field values and the markers that tell readers to look in the zip64
// records instead.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint64_t kMax16 = 0xFFFFu;
constexpr std::uint16_t kVersion = 20;       // deflate
constexpr std::uint16_t kVersionZip64 = 45;  // zip64 records
// The high byte of "version made by" names the host system; 3 (Unix) lets readers take permission
// bits from the upper half of the external attributes.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
// General-purpose bit 11: the entry name is UTF-8.
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;

// Little-endian writers that take the low bytes of `v`: put16(out, 0x1234) appends 0x34 then 0x12.
void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & kMax32);
  put32(out, v >> 32);
}

// Only names with a byte of 0x80 or above get the UTF-8 flag.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// DOS date and time of a local time; out-of-range years are clamped to what the format holds.
void dos_time(std::time_t t, std::uint16_t& time_out, std::uint16_t& date_out) {
  std::tm tm{};
  // A failed conversion or a year before 1980 becomes the format's earliest value; a year after
  // 2107 becomes its last value, with seconds 58 because only even seconds are stored.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    tm = std::tm{};
    tm.tm_year = 80, tm.tm_mon = 0, tm.tm_mday = 1;
  } else if (tm.tm_year > 207) {
    tm.tm_year = 207, tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59,
    tm.tm_sec = 58;
  }
  // Hours go in bits 11–15, minutes in 5–10 and seconds halved in 0–4; a leap second 60 is cut to
  // 59 and stored as 29. For 13:45:31 this gives (13<<11)|(45<<5)|15 = 28079.
  time_out = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) |
                                        (std::min(tm.tm_sec, 59) / 2));
  // Years since 1980 go in bits 9–15, month 1–12 in bits 5–8 and day in bits 0–4.
  date_out =
      static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

// Negative window bits select raw deflate; a failed set-up throws, so no writer exists without a
// stream.
ZipWriter::ZipWriter(Spool& out) : out_(out) {
  // Raw deflate (no zlib header), default level, as zip writers store it.
  if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zip: cannot initialise deflate");
  }
}

ZipWriter::~ZipWriter() {
  deflateEnd(&stream_);
}

// Wraps the string in a Reader that hands out successive slices and returns 0 once all is copied,
// which ends the deflate loop.
void ZipWriter::add(std::string_view name, std::string_view data, std::time_t mtime, mode_t mode) {
  std::size_t pos = 0;
  add(
      name,
      [&](char* buf, std::size_t size) {
        const std::size_t n = std::min(size, data.size() - pos);
        data.copy(buf, n, pos);
        pos += n;
        return n;
      },
      mtime, mode);
}

void ZipWriter::add(std::string_view name, const Reader& read, std::time_t mtime, mode_t mode) {
  // The name length has to fit its 16-bit header field.
  if (name.size() > kMax16) throw std::runtime_error("zip: entry name too long");
  Entry e;
  e.name = std::string(name);
  // Where the local header will start, taken before anything of this entry is appended; the
  // central directory points here.
  e.offset = out_.size();
  // The Unix mode goes in the upper 16 bits of the external attributes.
  e.external_attr = static_cast<std::uint32_t>(mode & 0xFFFF) << 16;
  dos_time(mtime, e.dos_time, e.dos_date);

  constexpr std::size_t kChunk = 64 * 1024;
  std::string in(kChunk, '\0');
  std::string buffer(kChunk, '\0');
  // The local header needs the CRC and compressed size first, so the compressed data waits in a
  // Spool of its own in the same directory.
  Spool compressed(out_.dir());
  uLong crc = crc32(0L, Z_NULL, 0);
  // Each entry must be an independent deflate stream on the shared state.
  if (deflateReset(&stream_) != Z_OK) throw std::runtime_error("zip: deflate reset failed");
  int rc = Z_OK;
  bool end = false;
  while (!end) {
    const std::size_t n = read(in.data(), in.size());
    // A read of 0 is the end: that last pass feeds no input and flushes with Z_FINISH.
    end = n == 0;
    e.size += n;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(in.data()), n);
    stream_.next_in = reinterpret_cast<Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(n);
    const int flush = end ? Z_FINISH : Z_NO_FLUSH;
    // deflate is called again while it filled the whole output buffer, since more output may be
    // pending, and under Z_FINISH until it reports Z_STREAM_END.
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream_.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
      compressed.append(std::string_view(buffer.data(), buffer.size() - stream_.avail_out));
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  e.crc = static_cast<std::uint32_t>(crc);
  e.compressed = compressed.size();

  // The comparison is >= because the maximum value itself is the marker.
  const bool zip64 = e.size >= kMax32 || e.compressed >= kMax32;
  std::string header;
  put32(header, kLocalHeader);
  put16(header, zip64 ? kVersionZip64 : kVersion);
  put16(header, is_ascii(e.name) ? 0 : kFlagUtf8);
  put16(header, kMethodDeflate);
  put16(header, e.dos_time);
  put16(header, e.dos_date);
  put32(header, e.crc);
  // With zip64 both classic size fields hold the marker and the real sizes go in a 20-byte extra
  // field: a 4-byte header, then the uncompressed and compressed sizes.
  put32(header, zip64 ? kMax32 : e.compressed);
  put32(header, zip64 ? kMax32 : e.size);
  put16(header, e.name.size());
  put16(header, zip64 ? 20 : 0);
  header += e.name;
  if (zip64) {
    put16(header, kZip64Extra);
    put16(header, 16);
    put64(header, e.size);
    put64(header, e.compressed);
  }
  out_.append(header);
  // Copies the staged data in buffer-sized pieces; a read of 0 ends the copy early.
  for (std::uint64_t at = 0; at < compressed.size();) {
    const std::size_t got = compressed.read_at(at, buffer.data(), buffer.size());
    if (got == 0) break;
    out_.append(std::string_view(buffer.data(), got));
    at += got;
  }
  entries_.push_back(std::move(e));
}

// Builds the whole central directory in memory and appends it in one go, after the last entry's
// data.
void ZipWriter::finish() {
  const std::uint64_t cd_offset = out_.size();
  std::string cd;
  for (const Entry& e : entries_) {
    std::string extra;
    // The central extra field lists only what overflowed, in the order size, compressed size,
    // offset; e.g. only an offset past 4 GiB gives an 8-byte extra field, while min below writes
    // the marker in that classic field.
    if (e.size >= kMax32) put64(extra, e.size);
    if (e.compressed >= kMax32) put64(extra, e.compressed);
    if (e.offset >= kMax32) put64(extra, e.offset);
    const bool zip64 = !extra.empty();
    put32(cd, kCentralHeader);
    put16(cd, kMadeByUnix | (zip64 ? kVersionZip64 : kVersion));
    put16(cd, zip64 ? kVersionZip64 : kVersion);
    put16(cd, is_ascii(e.name) ? 0 : kFlagUtf8);
    put16(cd, kMethodDeflate);
    put16(cd, e.dos_time);
    put16(cd, e.dos_date);
    put32(cd, e.crc);
    put32(cd, std::min(e.compressed, kMax32));
    put32(cd, std::min(e.size, kMax32));
    put16(cd, e.name.size());
    // The extra field length counts 4 more bytes for its own ID and size.
    put16(cd, zip64 ? extra.size() + 4 : 0);
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, e.external_attr);
    put32(cd, std::min(e.offset, kMax32));
    cd += e.name;
    if (zip64) {
      put16(cd, kZip64Extra);
      put16(cd, extra.size());
      cd += extra;
    }
  }
  const std::uint64_t cd_size = cd.size();
  const std::uint64_t count = entries_.size();
  // The zip64 end record and its locator are added only when the entry count, the directory size
  // or its offset overflows a classic field.
  if (count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32) {
    // The zip64 end record starts right after the directory entries, so its offset is taken before
    // it is appended.
    const std::uint64_t record_offset = cd_offset + cd.size();
    put32(cd, kZip64EndRecord);
    // The record's fixed length after this field: 2+2+4+4+8+8+8+8 = 44.
    put64(cd, 44);  // size of the rest of this record
    put16(cd, kMadeByUnix | kVersionZip64);
    put16(cd, kVersionZip64);
    put32(cd, 0);  // this disk
    put32(cd, 0);  // disk with the central directory
    put64(cd, count);
    put64(cd, count);
    put64(cd, cd_size);
    put64(cd, cd_offset);
    put32(cd, kZip64Locator);
    put32(cd, 0);
    put64(cd, record_offset);
    put32(cd, 1);  // total disks
  }
  put32(cd, kEndRecord);
  put16(cd, 0);
  put16(cd, 0);
  // The classic end record is always written; capped values act as markers that send readers to
  // the zip64 record.
  put16(cd, std::min(count, kMax16));
  put16(cd, std::min(count, kMax16));
  put32(cd, std::min(cd_size, kMax32));
  put32(cd, std::min(cd_offset, kMax32));
  put16(cd, 0);  // comment
  // Entries are dropped once the directory is built; the directory goes to the output last.
  entries_.clear();
  out_.append(cd);
}

}  // namespace tolvan::executor::detail
