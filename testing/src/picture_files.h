// Picture files written by the tests and benchmarks themselves: BMP and GIF byte by byte, PNG
// chunk by chunk or through libpng's encoder, JPEG through libjpeg's encoder. Built to be broken
// on purpose too: headers that claim any size, cut data, patched dimensions.
//
// Header only: its users link libpng, libjpeg, giflib and zlib (the UI framework links them).
#pragma once
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

inline void put_le16(Bytes &b, size_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
inline void put_le32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// --- BMP -------------------------------------------------------------------------------------

// A BMP with the given header values and pixel rows (each already padded as the file stores
// it).
inline Bytes bmp_file(int32_t width, int32_t height, int bits, const Bytes &pixel_data,
                      uint32_t data_offset = 54) {
  Bytes b(54, 0);
  b[0] = 'B';
  b[1] = 'M';
  put_le32(b, 2, static_cast<uint32_t>(54 + pixel_data.size()));
  put_le32(b, 10, data_offset);
  put_le32(b, 14, 40);
  put_le32(b, 18, static_cast<uint32_t>(width));
  put_le32(b, 22, static_cast<uint32_t>(height));
  put_le16(b, 26, 1);
  put_le16(b, 28, static_cast<uint32_t>(bits));
  b.insert(b.end(), pixel_data.begin(), pixel_data.end());
  return b;
}

// --- PNG -------------------------------------------------------------------------------------

inline void append_be32(Bytes &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data and the CRC over type and data.
inline void append_png_chunk(Bytes &out, const char type[4], const Bytes &data) {
  append_be32(out, static_cast<uint32_t>(data.size()));
  size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(4 + data.size()));
  append_be32(out, static_cast<uint32_t>(crc));
}

// A PNG whose header claims width x height (8-bit, the colour type given) followed by one IDAT
// chunk holding idat as it stands (zlib data or not) and, when `end`, an IEND chunk.
inline Bytes png_claiming(uint32_t width, uint32_t height, int color_type, const Bytes &idat,
                          bool end = true) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  append_be32(ihdr, width);
  append_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(color_type), 0, 0, 0});
  append_png_chunk(out, "IHDR", ihdr);
  if (!idat.empty()) append_png_chunk(out, "IDAT", idat);
  if (end) append_png_chunk(out, "IEND", {});
  return out;
}

// zlib's compression of n zero bytes: what a picture of n - height filter bytes and black rows
// would hold.
inline Bytes zlib_zeros(size_t n) {
  Bytes raw(n, 0);
  uLongf size = compressBound(static_cast<uLong>(n));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(n), 9);
  out.resize(size);
  return out;
}

struct PngShape {
  PngShape(uint32_t w, uint32_t h, int depth, int type)
      : width(w), height(h), bit_depth(depth), color_type(type) {}
  uint32_t width, height;
  int bit_depth, color_type;
  int interlace = PNG_INTERLACE_NONE;
  std::vector<png_color> palette;
  Bytes trns;
};

inline void png_append_to(png_structp png, png_bytep data, size_t length) {
  auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Encodes rows (each of the colour type's own byte layout) with libpng; empty on an error.
inline Bytes png_file(const PngShape &shape, const std::vector<Bytes> &rows) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, png_append_to, nullptr);
  png_set_IHDR(png, info, shape.width, shape.height, shape.bit_depth, shape.color_type,
               shape.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!shape.palette.empty()) {
    png_set_PLTE(png, info, shape.palette.data(), static_cast<int>(shape.palette.size()));
  }
  if (!shape.trns.empty()) {
    png_set_tRNS(png, info, shape.trns.data(), static_cast<int>(shape.trns.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> pointers;
  for (const Bytes &r : rows) pointers.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// --- JPEG ------------------------------------------------------------------------------------

// Encodes a picture with libjpeg at the given quality; pixel(x, y, out) writes one pixel of
// `components` samples.
inline Bytes jpeg_encode(int width, int height, J_COLOR_SPACE space, int components,
                         const std::function<void(int, int, uint8_t *)> &pixel,
                         bool progressive = false, int quality = 100) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char *mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  Bytes row(static_cast<size_t>(width) * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) pixel(x, y, row.data() + static_cast<size_t>(x) * components);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  return out;
}

// A picture of one colour.
inline Bytes jpeg_file(int width, int height, J_COLOR_SPACE space, int components,
                       const Bytes &pixel, bool progressive = false) {
  return jpeg_encode(
      width, height, space, components,
      [&](int, int, uint8_t *out) {
        for (int c = 0; c < components; ++c) out[c] = pixel[static_cast<size_t>(c)];
      },
      progressive);
}

// The same file with the frame header's (SOFn) height and width replaced: the data stays that
// of the real, smaller picture. Unchanged when there is no frame header.
inline Bytes jpeg_claiming(Bytes jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC2) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

// --- GIF -------------------------------------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};

inline std::string le16(int v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// Signature, logical screen and a global colour table of 2^table_bits entries (none for 0).
inline std::string raw_header(int width, int height, int table_bits, int background,
                              const std::vector<Rgb> &table) {
  std::string s = "GIF89a" + le16(width) + le16(height);
  s += static_cast<char>(table_bits > 0 ? 0x80 | 0x70 | (table_bits - 1) : 0x70);
  s += static_cast<char>(background);
  s += '\0';
  if (table_bits > 0) {
    for (int i = 0; i < (1 << table_bits); ++i) {
      Rgb c = i < static_cast<int>(table.size()) ? table[static_cast<size_t>(i)] : Rgb{0, 0, 0};
      s += static_cast<char>(c.r);
      s += static_cast<char>(c.g);
      s += static_cast<char>(c.b);
    }
  }
  return s;
}

// LZW data that never grows its code width: a clear code before every 2^n - 2 indices.
inline std::string raw_lzw(int min_code_size, const std::vector<uint8_t> &indices) {
  const int clear = 1 << min_code_size;
  const int width = min_code_size + 1;
  std::vector<int> codes;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i % static_cast<size_t>(clear - 2) == 0) codes.push_back(clear);
    codes.push_back(indices[i]);
  }
  codes.push_back(clear + 1);
  std::string bytes;
  uint32_t bits = 0;
  int used = 0;
  for (int code : codes) {
    bits |= static_cast<uint32_t>(code) << used;
    used += width;
    while (used >= 8) {
      bytes += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      used -= 8;
    }
  }
  if (used > 0) bytes += static_cast<char>(bits & 0xFF);
  std::string s(1, static_cast<char>(min_code_size));
  for (size_t at = 0; at < bytes.size(); at += 255) {
    std::string block = bytes.substr(at, 255);
    s += static_cast<char>(block.size());
    s += block;
  }
  s += '\0';
  return s;
}

inline std::string raw_image(int left, int top, int width, int height, int min_code_size,
                             const std::vector<uint8_t> &indices) {
  return "," + le16(left) + le16(top) + le16(width) + le16(height) + '\0' +
         raw_lzw(min_code_size, indices);
}

inline std::string raw_gce(int delay_cs, int transparent, int disposal) {
  std::string s = "!\xF9\x04";
  s += static_cast<char>((disposal & 7) << 2 | (transparent >= 0 ? 1 : 0));
  s += le16(delay_cs);
  s += static_cast<char>(transparent >= 0 ? transparent : 0);
  s += '\0';
  return s;
}

// The looping extension with a repeat count (0: without end).
inline std::string raw_netscape(int count) {
  return std::string("!\xFF\x0bNETSCAPE2.0\x03\x01", 16) + le16(count) + '\0';
}

// One image of an animation written by giflib's encoder.
struct GifImage {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x height colour indices, rows top to bottom
  int delay_cs = 10;
  int disposal = 1;
};

inline int gif_append(GifFileType *file, const GifByteType *data, int length) {
  static_cast<std::string *>(file->UserData)
      ->append(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
  return length;
}

// An animation encoded by giflib (LZW as real encoders write it), with a global table of
// 2^table_bits entries and the looping extension (repeat count; 0 without end).
inline std::string gif_encode(int width, int height, int table_bits, const std::vector<Rgb> &table,
                              int loop_count, const std::vector<GifImage> &images) {
  std::string out;
  int error = 0;
  GifFileType *file = EGifOpen(&out, gif_append, &error);
  if (file == nullptr) return {};
  EGifSetGifVersion(file, true);
  std::vector<GifColorType> colors(static_cast<size_t>(1) << table_bits, GifColorType{0, 0, 0});
  for (size_t i = 0; i < table.size() && i < colors.size(); ++i)
    colors[i] = {table[i].r, table[i].g, table[i].b};
  ColorMapObject *map = GifMakeMapObject(static_cast<int>(colors.size()), colors.data());
  EGifPutScreenDesc(file, width, height, table_bits, 0, map);
  GifFreeMapObject(map);
  uint8_t count[3] = {1, static_cast<uint8_t>(loop_count), static_cast<uint8_t>(loop_count >> 8)};
  EGifPutExtensionLeader(file, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(file, 11, "NETSCAPE2.0");
  EGifPutExtensionBlock(file, 3, count);
  EGifPutExtensionTrailer(file);
  for (const GifImage &im : images) {
    uint8_t gce[4] = {static_cast<uint8_t>((im.disposal & 7) << 2),
                      static_cast<uint8_t>(im.delay_cs), static_cast<uint8_t>(im.delay_cs >> 8), 0};
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(file, im.left, im.top, im.width, im.height, false, nullptr);
    std::vector<uint8_t> row(static_cast<size_t>(im.width));
    for (int y = 0; y < im.height; ++y) {
      std::copy(im.pixels.begin() + y * im.width, im.pixels.begin() + (y + 1) * im.width,
                row.begin());
      EGifPutLine(file, row.data(), im.width);
    }
  }
  EGifCloseFile(file, &error);
  return out;
}

inline Bytes to_bytes(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace qvtest
