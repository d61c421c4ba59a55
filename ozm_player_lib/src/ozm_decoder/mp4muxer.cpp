/*
 * Writes an MP4 file with a single H.264 track, sample by sample. Creation puts down a fixed
 * 48-byte head whose mdat size is still zero; each push appends the sample's bytes and records its
 * size, offset, times and key flag in tables held in memory. Finishing turns those tables into the
 * moov box behind the samples, then goes back to fill in the mdat size. A failed write sets a flag
 * that lasts until the end, so such a file gets no moov. Finishing also frees the writer, so it
 * must be the last call.
 */
#include "ozm_decoder/mp4muxer.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "ozm_decoder/h264_nal.h"

namespace {

// These must match the head written at creation: ftyp takes 32 bytes and free 8, so mdat starts at
// 40, and its own 8-byte header puts the first sample at 48.
const uint32_t kMdatOffset = 40;
const uint32_t kFirstSampleOffset = 48;
// Seconds from 1 January 1904 to 1 January 1970.
const uint32_t kMacEpochOffset = 2082844800u;
// The largest time scale accepted: the tables hold that many entries each.
const uint32_t kMaxTimeScale = 1u << 16;

// A run-length entry for the time tables: count neighbouring samples that share one value.
struct Run {
  uint32_t count;
  uint32_t value;
};

}  // namespace

struct mp4muxer {
  int fd = -1;
  bool write_failed = false;
  uint64_t bytes_written = 0;
  uint64_t mdat_offset = kMdatOffset;
  uint64_t data_offset = kFirstSampleOffset;
  uint64_t moov_offset = 0, moov_size = 0;
  // Zero also means that no sample has been pushed yet.
  uint32_t last_dts = 0;
  uint32_t time_scale = 1000;
  // The most samples the file may hold; creation sets it to the time scale.
  uint32_t capacity = 1000;
  uint32_t media_duration = 0;
  uint32_t creation_time = 0;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> config;
  std::vector<Run> stts, ctts;
  std::vector<uint32_t> stss, stsz, stco;
};

// The write helpers store big-endian, as MP4 requires, and return the position after the value so
// that calls can be chained.
uint8_t *write_24(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
  return p + 3;
}

uint8_t *write_32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  return p + 4;
}

uint8_t *write_64(uint8_t *p, uint64_t v) {
  return write_32(write_32(p, uint32_t(v >> 32)), uint32_t(v));
}

uint32_t read_32(const uint8_t *p) {
  // The casts come before the shifts because a byte promotes to signed int, where a top byte of
  // 0x80 or more would not fit after shifting by 24.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

namespace {

// Writes all of data at the file's current position; false on any failure.
bool write_all(mp4muxer *m, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(m->fd, data, size);
    // An interrupted call is repeated and a short write carries on with the remainder; a return of
    // zero counts as failure, which keeps the loop from spinning.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m->write_failed = true;
      return false;
    }
    data += n;
    size -= size_t(n);
    m->bytes_written += uint64_t(n);
  }
  return true;
}

// A box under construction in a byte vector: the size is filled in when it ends.
class Boxes {
 public:
  std::vector<uint8_t> bytes;

  // Returns an index rather than a pointer, since the vector may move as it grows. Every begin
  // needs its end, inner boxes first, because the size counts all bytes added since, header
  // included: vmhd gives 8 + 4 + 2 + 6 = 20.
  size_t begin(const char *type) {
    size_t at = bytes.size();
    u32(0);
    raw(type, 4);
    return at;
  }
  void end(size_t at) { write_32(&bytes[at], uint32_t(bytes.size() - at)); }
  void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(uint32_t v) {
    uint8_t b[3];
    write_24(b, v);
    raw(b, 3);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    write_32(b, v);
    raw(b, 4);
  }
  void raw(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  void full_box(uint32_t version, uint32_t flags) {
    u8(version);
    u24(flags);
  }
  void matrix() {
    // The identity matrix: the first two ones are 16.16 fixed point, the last one is 2.30.
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) u32(v);
  }
};

void mvhd_write(Boxes &b, const mp4muxer *m, uint32_t duration) {
  size_t at = b.begin("mvhd");
  b.full_box(0, 0);
  b.u32(m->creation_time);
  b.u32(m->creation_time);
  // The movie header counts in milliseconds whatever the track's time scale, so the duration
  // passed in must already be converted.
  b.u32(1000);
  b.u32(duration);
  b.u32(0x00010000);
  b.u16(0x0100);
  b.u16(0);
  b.zeros(8);
  b.matrix();
  b.zeros(24);
  // The next free track id; the only track has id 1.
  b.u32(2);
  b.end(at);
}

void tkhd_write(Boxes &b, const mp4muxer *m, uint32_t duration) {
  size_t at = b.begin("tkhd");
  b.full_box(0, 7);
  b.u32(m->creation_time);
  b.u32(m->creation_time);
  b.u32(1);
  b.u32(0);
  b.u32(duration);
  b.zeros(8);
  b.u16(0);
  b.u16(0);
  b.u16(0x0100);
  b.u16(0);
  b.matrix();
  // Sizes here are 16.16 fixed point: a width of 1280 is stored as 0x05000000.
  b.u32(uint32_t(m->width) << 16);
  b.u32(uint32_t(m->height) << 16);
  b.end(at);
}

void mdhd_write(Boxes &b, const mp4muxer *m) {
  size_t at = b.begin("mdhd");
  b.full_box(0, 0);
  b.u32(m->creation_time);
  b.u32(m->creation_time);
  b.u32(m->time_scale);
  b.u32(m->media_duration);
  b.u16(0x7FFF);
  b.u16(0);
  b.end(at);
}

void hdlr_write(Boxes &b) {
  size_t at = b.begin("hdlr");
  b.full_box(0, 0);
  b.u32(0);
  b.raw("vide", 4);
  b.zeros(12);
  // The length of 13 takes in the string's closing zero byte.
  b.raw("VideoHandler", 13);
  b.end(at);
}

void vmhd_write(Boxes &b) {
  size_t at = b.begin("vmhd");
  b.full_box(0, 1);
  b.u16(0);
  b.zeros(6);
  b.end(at);
}

void dinf_write(Boxes &b) {
  size_t dinf = b.begin("dinf");
  size_t dref = b.begin("dref");
  b.full_box(0, 0);
  b.u32(1);
  size_t url = b.begin("url ");
  // Flag 1 says that the media data lies in this same file, so no location follows.
  b.full_box(0, 1);
  b.end(url);
  b.end(dref);
  b.end(dinf);
}

void stsd_write(Boxes &b, const mp4muxer *m) {
  size_t stsd = b.begin("stsd");
  b.full_box(0, 0);
  b.u32(1);
  size_t avc1 = b.begin("avc1");
  b.zeros(6);
  b.u16(1);
  b.u16(0);
  b.u16(0);
  b.zeros(12);
  b.u16(uint32_t(m->width));
  b.u16(uint32_t(m->height));
  b.u32(0x00480000);
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);
  b.zeros(32);
  b.u16(0x0018);
  b.u16(0xFFFF);
  size_t avcc = b.begin("avcC");
  // Copied as it stands, so the caller must supply a complete avcC record.
  if (!m->config.empty()) b.raw(m->config.data(), m->config.size());
  b.end(avcc);
  b.end(avc1);
  b.end(stsd);
}

void runs_write(Boxes &b, const char *type, const std::vector<Run> &runs) {
  size_t at = b.begin(type);
  b.full_box(0, 0);
  b.u32(uint32_t(runs.size()));
  for (const Run &r : runs) {
    b.u32(r.count);
    b.u32(r.value);
  }
  b.end(at);
}

// A full box of a count and that many 32-bit entries: the key pictures (stss) and the chunk
// offsets (stco).
void list_write(Boxes &b, const char *type, const std::vector<uint32_t> &entries) {
  size_t at = b.begin(type);
  b.full_box(0, 0);
  b.u32(uint32_t(entries.size()));
  for (uint32_t n : entries) b.u32(n);
  b.end(at);
}

void stsc_write(Boxes &b) {
  size_t at = b.begin("stsc");
  b.full_box(0, 0);
  // One entry covers the whole file: from chunk 1 on, each chunk holds one sample of description
  // 1. This is why stco needs an offset for every sample.
  b.u32(1);
  b.u32(1);
  b.u32(1);
  b.u32(1);
  b.end(at);
}

void stsz_write(Boxes &b, const mp4muxer *m) {
  size_t at = b.begin("stsz");
  b.full_box(0, 0);
  b.u32(0);
  b.u32(uint32_t(m->stsz.size()));
  for (uint32_t s : m->stsz) b.u32(s);
  b.end(at);
}

void moov_write(Boxes &b, const mp4muxer *m, uint32_t duration) {
  size_t moov = b.begin("moov");
  mvhd_write(b, m, duration);
  size_t trak = b.begin("trak");
  tkhd_write(b, m, duration);
  size_t mdia = b.begin("mdia");
  mdhd_write(b, m);
  hdlr_write(b);
  size_t minf = b.begin("minf");
  vmhd_write(b);
  dinf_write(b);
  size_t stbl = b.begin("stbl");
  stsd_write(b, m);
  runs_write(b, "stts", m->stts);
  list_write(b, "stss", m->stss);
  runs_write(b, "ctts", m->ctts);
  stsc_write(b);
  stsz_write(b, m);
  list_write(b, "stco", m->stco);
  b.end(stbl);
  b.end(minf);
  b.end(mdia);
  b.end(trak);
  b.end(moov);
}

void free_writer(mp4muxer *m) {
  if (m->fd >= 0) ::close(m->fd);
  delete m;
}

}  // namespace

int32_t mp4muxer_create_mp4_h264(mp4muxer **out, const char *path, uint32_t time_scale,
                                 int32_t width, int32_t height, const uint8_t *config,
                                 int32_t config_length) {
  if (out == nullptr || path == nullptr || config_length < 0 || width < 0 || height < 0 ||
      width > 0xFFFF || height > 0xFFFF)
    return MP4MUXER_CREATE_FAILED;
  if (time_scale == 0) time_scale = 1000;
  // The time scale doubles as the table size, so this bounds the memory reserved below.
  if (time_scale > kMaxTimeScale) return MP4MUXER_NO_MEMORY;
  auto *m = new (std::nothrow) mp4muxer;
  if (m == nullptr) return MP4MUXER_NO_MEMORY;
  try {
    // Reserving up front confines running out of table memory to creation: a push refuses samples
    // beyond the capacity, so its appends stay within the reserved space.
    m->stts.reserve(time_scale + 1);
    m->ctts.reserve(time_scale);
    m->stss.reserve(time_scale);
    m->stsz.reserve(time_scale);
    m->stco.reserve(time_scale);
    if (config != nullptr && config_length > 0) m->config.assign(config, config + config_length);
  } catch (const std::bad_alloc &) {
    delete m;
    return MP4MUXER_NO_MEMORY;
  }
  m->time_scale = m->capacity = time_scale;
  m->width = width;
  m->height = height;
  m->creation_time = uint32_t(uint64_t(time(nullptr)) + kMacEpochOffset);
  // An existing file is emptied and reused, but a symbolic link as the last part of the path is
  // refused.
  m->fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m->fd < 0) {
    delete m;
    return MP4MUXER_CREATE_FAILED;
  }
  uint8_t head[48] = {};
  uint8_t *p = write_32(head, 32);
  std::memcpy(p, "ftypisom", 8);
  p = write_32(p + 8, 0x00000200);
  std::memcpy(p, "isomiso2avc1mp41", 16);
  p = write_32(p + 16, 8);
  std::memcpy(p, "free", 4);
  p = write_32(p + 4, 0);
  std::memcpy(p, "mdat", 4);
  if (!write_all(m, head, sizeof head)) {
    free_writer(m);
    return MP4MUXER_CREATE_FAILED;
  }
  *out = m;
  return 0;
}

int32_t mp4muxer_push_h264_sample(mp4muxer *m, uint8_t *data, int32_t size, int32_t key,
                                  int64_t dts_ms, int64_t pts_ms) {
  if (m == nullptr || size < 0 || (data == nullptr && size > 0)) return MP4MUXER_WRITE_FAILED;
  // The chunk offsets are 32-bit: a section never comes near that, but a sample that would pass it
  // is refused like one beyond the tables.
  if (m->stsz.size() >= m->capacity || m->data_offset + uint64_t(size) > 0xFFFFFFFFu)
    return MP4MUXER_TABLES_FULL;
  const uint32_t dts = uint32_t(dts_ms);
  // With no earlier time to subtract, 40 is assumed. Pushes at 1000, 1040 and 1080 give 40 each,
  // so the media duration reaches 120.
  const uint32_t delta = m->last_dts == 0 ? 40 : dts - m->last_dts;
  // How much later the picture is shown than decoded: pts 1080 with dts 1000 gives 80.
  const uint32_t offset = pts_ms > 0 ? uint32_t(pts_ms - dts_ms) : 0;

  m->stsz.push_back(uint32_t(size));
  m->stco.push_back(uint32_t(m->data_offset));
  // Taken after the append, so sample numbers start at 1, as stss requires.
  const uint32_t n = uint32_t(m->stsz.size());

  // The last entry is an open run standing for the newest sample, whose duration is not known.
  if (m->stts.empty()) {
    // For samples at 1000, 1040 and 1080 the table goes from {0,0} to {1,40},{0,0} and then
    // {2,40},{0,0}: a new sample settles the duration of the one before it.
    m->stts.push_back({0, 0});
  } else if (m->stts.size() >= 2 && m->stts[m->stts.size() - 2].value == delta) {
    ++m->stts[m->stts.size() - 2].count;
  } else {
    m->stts.back() = {1, delta};
    m->stts.push_back({0, 0});
  }
  m->media_duration += delta;
  m->last_dts = dts;

  if (!m->ctts.empty() && m->ctts.back().value == offset)
    ++m->ctts.back().count;
  else
    m->ctts.push_back({1, offset});
  if (key) m->stss.push_back(n);

  // Changes the caller's buffer in place. The size is recorded before and written unchanged after,
  // so the conversion must not alter the length.
  h264_annexb_to_length_prefixed(data, size_t(size));
  bool ok = size == 0 || write_all(m, data, size_t(size));
  m->data_offset += uint64_t(size);
  return ok ? 0 : MP4MUXER_WRITE_FAILED;
}

// Frees the writer on success, failure and discard alike. Discarding skips the moov and ignores a
// close error, but an earlier write failure is still returned; the file itself is not deleted.
int32_t mp4muxer_write2file(mp4muxer *m, int32_t discard) {
  if (m == nullptr) return MP4MUXER_WRITE_FAILED;
  if (!discard && !m->write_failed) {
    // Multiplied in 64 bits, as a duration above about 4.29 million would overflow 32 bits once
    // multiplied by 1000.
    const uint32_t duration =
        uint32_t(uint64_t(m->media_duration) * 1000 / (m->time_scale ? m->time_scale : 1000));
    Boxes b;
    // An estimate, not a limit: per sample 4 bytes of size, 4 of offset and 8 for a ctts run of
    // its own.
    b.bytes.reserve(1024 + m->config.size() + 16 * m->stsz.size());
    moov_write(b, m, duration);
    m->moov_offset = m->data_offset;
    m->moov_size = b.bytes.size();
    if (write_all(m, b.bytes.data(), b.bytes.size())) {
      uint8_t size[4];
      // Counts the mdat header too: 1000 bytes of samples end at offset 1048, which gives 1048 -
      // 40 = 1008.
      uint64_t mdat = m->data_offset - m->mdat_offset;
      write_32(size, mdat > 0xFFFFFFFFu ? 0 : uint32_t(mdat));
      if (::pwrite(m->fd, size, 4, off_t(m->mdat_offset)) != 4) m->write_failed = true;
    }
  }
  int32_t result = m->write_failed ? MP4MUXER_WRITE_FAILED : 0;
  if (::close(m->fd) != 0 && !discard) result = MP4MUXER_WRITE_FAILED;
  // Keeps free_writer from closing the descriptor a second time.
  m->fd = -1;
  free_writer(m);
  return result;
}

// Counts accepted samples, including one whose bytes then failed to reach the file.
int32_t mp4muxer_sample_count(const mp4muxer *m) {
  return m != nullptr ? int32_t(m->stsz.size()) : 0;
}

uint32_t mp4muxer_media_duration(const mp4muxer *m) {
  return m != nullptr ? m->media_duration : 0;
}
