// Image intake: safe reading, decoding with limits, orientation, thumbnails
// and provenance. Every image is generated here with libpng or libjpeg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "media/artwork.hpp"
#include "e2e.hpp"

namespace vexa::artwork {
namespace {

using Bytes = std::string;
using Row = std::function<void(uint32_t y, unsigned char* row)>;

// ---- fixture makers ----

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

Bytes png_chunk(const std::string& type, const Bytes& data) {
  Bytes body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// Inserts a chunk right after IHDR (signature 8 bytes + IHDR 25 bytes).
Bytes with_chunk(const Bytes& png, const std::string& type, const Bytes& data) {
  return png.substr(0, 33) + png_chunk(type, data) + png.substr(33);
}

Bytes png_rgba(uint32_t w, uint32_t h, const std::vector<unsigned char>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  Bytes out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  out.resize(size);
  return out;
}

Bytes png_filled(uint32_t w, uint32_t h, const Row& fill) {
  std::vector<unsigned char> rgba(std::size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) fill(y, rgba.data() + std::size_t{w} * 4 * y);
  return png_rgba(w, h, rgba);
}

// A PNG whose header declares any size; its pixel data is a stub, so only a
// decoder that checks the header before decoding answers correctly.
Bytes png_header_only(uint32_t w, uint32_t h, int bit_depth, int color_type) {
  Bytes ihdr = be32(w) + be32(h) + Bytes{static_cast<char>(bit_depth), static_cast<char>(color_type), 0, 0, 0};
  return Bytes("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", Bytes("\x78\x9c", 2)) +
         png_chunk("IEND", "");
}

// A PNG written by hand, every pixel the same `pixel` bytes as stored (16-bit
// samples big-endian), with `extra` chunks before the image data.
Bytes png_raw(uint32_t w, uint32_t h, int bit_depth, int color_type, const Bytes& pixel, const Bytes& extra = "") {
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw += '\0';  // no filter
    for (uint32_t x = 0; x < w; ++x) raw += pixel;
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  packed.resize(size);
  Bytes ihdr = be32(w) + be32(h) + Bytes{static_cast<char>(bit_depth), static_cast<char>(color_type), 0, 0, 0};
  return Bytes("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + extra + png_chunk("IDAT", packed) +
         png_chunk("IEND", "");
}

// A JPEG whose frame header declares another height, as a damaged or
// hand-made file may.
Bytes with_jpeg_height(Bytes jpeg, uint16_t height) {
  std::size_t sof = jpeg.find("\xff\xc0");
  if (sof == Bytes::npos) throw std::runtime_error("no baseline frame header");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height);
  return jpeg;
}

// A TIFF structure whose first IFD holds the orientation tag.
Bytes tiff_orientation(int orientation, bool little) {
  auto u16 = [&](uint16_t v) {
    return little ? Bytes{static_cast<char>(v), static_cast<char>(v >> 8)}
                  : Bytes{static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto u32 = [&](uint32_t v) { return little ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF); };
  return Bytes(little ? "II" : "MM") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) + u32(1) +
         u16(static_cast<uint16_t>(orientation)) + u16(0) + u32(0);
}

struct JpegSpec {
  uint32_t width = 16, height = 16;
  J_COLOR_SPACE input = JCS_RGB;  // components supplied by `fill`
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for the input
  bool progressive = false;
  bool full_chroma = false;           // 4:4:4: every component at full size
  bool scan_per_coefficient = false;  // one scan per AC coefficient and component
  Bytes exif;                         // APP1 payload after "Exif\0\0"; empty: none
  Row fill;
};

Bytes jpeg(const JpegSpec& spec) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = spec.width;
  c.image_height = spec.height;
  c.in_color_space = spec.input;
  c.input_components = spec.input == JCS_GRAYSCALE ? 1 : spec.input == JCS_CMYK ? 4 : 3;
  jpeg_set_defaults(&c);
  if (spec.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, spec.stored);
  jpeg_set_quality(&c, 90, TRUE);
  if (spec.full_chroma)
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  std::vector<jpeg_scan_info> scans;
  if (spec.scan_per_coefficient) {
    jpeg_scan_info dc{};
    dc.comps_in_scan = c.num_components;
    for (int i = 0; i < c.num_components; ++i) dc.component_index[i] = i;
    scans.push_back(dc);
    for (int comp = 0; comp < c.num_components; ++comp)
      for (int k = 1; k < 64; ++k) {
        jpeg_scan_info ac{};
        ac.comps_in_scan = 1;
        ac.component_index[0] = comp;
        ac.Ss = ac.Se = k;
        scans.push_back(ac);
      }
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  } else if (spec.progressive) {
    jpeg_simple_progression(&c);
  }
  jpeg_start_compress(&c, TRUE);
  if (!spec.exif.empty()) {
    Bytes app1 = Bytes("Exif\0\0", 6) + spec.exif;
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  std::vector<unsigned char> row(std::size_t{spec.width} * c.input_components);
  while (c.next_scanline < c.image_height) {
    spec.fill(c.next_scanline, row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

Row grey(unsigned char value, int channels = 1, uint32_t width = 0) {
  return [=](uint32_t, unsigned char* row) { std::memset(row, value, std::size_t{width} * channels); };
}

// Detail that survives compression, so a cut or corrupted file lacks real data.
Row noise(uint32_t width, int channels) {
  return [=](uint32_t y, unsigned char* row) {
    uint32_t s = y * 2654435761u + 1;
    for (std::size_t i = 0; i < std::size_t{width} * channels; ++i) {
      s = s * 1664525u + 1013904223u;
      row[i] = static_cast<unsigned char>(s >> 24);
    }
  };
}

Bytes noise_jpeg(uint32_t w, uint32_t h) { return jpeg({.width = w, .height = h, .fill = noise(w, 3)}); }

struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
  const unsigned char* at(uint32_t x, uint32_t y) const { return rgba.data() + (std::size_t{y} * width + x) * 4; }
};

Pixels read_png(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) throw std::runtime_error(image.message);
  image.format = PNG_FORMAT_RGBA;
  Pixels p{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) throw std::runtime_error(image.message);
  return p;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- reading ----

TEST(ArtworkIntake, ReadFileTable) {
  testing::TempDir dir;
  const std::string root = dir.path();
  std::filesystem::create_directory(root + "/real");
  write_file(root + "/real/photo.png", "png bytes");
  std::filesystem::create_directory_symlink(root + "/real", root + "/linked");
  std::filesystem::create_symlink(root + "/real/photo.png", root + "/alias.png");
  write_file(root + "/max.jpg", Bytes(8'388'608, 'x'));
  write_file(root + "/over.jpg", Bytes(8'388'609, 'x'));
  write_file(root + "/empty.png", "");
  std::filesystem::create_directory(root + "/folder.png");
  ASSERT_EQ(::mkfifo((root + "/pipe.png").c_str(), 0600), 0);

  const std::string too_large = "Choose a static JPEG or PNG no larger than 8 MiB";
  struct Case {
    std::string name, path;
    std::size_t size;  // expected bytes when `message` is empty
    std::string message;
  } cases[] = {
      {"exactly 8 MiB", root + "/max.jpg", 8'388'608, ""},
      {"small file", root + "/real/photo.png", 9, ""},
      {"one byte over 8 MiB", root + "/over.jpg", 0, too_large},
      {"empty file", root + "/empty.png", 0, too_large},
      {"folder", root + "/folder.png", 0, too_large},
      {"FIFO without a writer", root + "/pipe.png", 0, too_large},
      {"relative path", "real/photo.png", 0, "Unsafe image input"},
      {"empty path", "", 0, "Unsafe image input"},
      {"parent component", "/a/../b", 0, "Unsafe image input"},
      {"parent component inside the folder", root + "/real/../real/photo.png", 0, "Unsafe image input"},
      {"file under a linked folder", root + "/linked/photo.png", 0, "Symbolic links are not accepted for images"},
      {"linked file", root + "/alias.png", 0, "Symbolic links are not accepted for images"},
      {"missing file", root + "/missing.png", 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = read_file(c.path);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), c.size) << c.name;
    } else {
      EXPECT_EQ(got ? std::string("(accepted)") : got.error(), c.message) << c.name;
    }
  }
  EXPECT_EQ(*read_file(root + "/real/photo.png"), "png bytes");

  // The same checks on a name in an open folder, the way a slot file is read;
  // a link at the name is refused, whatever it points to.
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct AtCase {
    std::string name;
    std::size_t size;
    std::string message;
  } at_cases[] = {
      {"max.jpg", 8'388'608, ""},
      {"over.jpg", 0, too_large},
      {"empty.png", 0, too_large},
      {"folder.png", 0, too_large},
      {"pipe.png", 0, too_large},
      {"alias.png", 0, "Symbolic links are not accepted for images"},
      {"linked", 0, "Symbolic links are not accepted for images"},
      {"missing.png", 0, "No such file or directory"},
  };
  for (const auto& c : at_cases) {
    auto got = read_file_at(folder, c.name);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), c.size) << c.name;
    } else {
      EXPECT_EQ(got ? std::string("(accepted)") : got.error(), c.message) << c.name;
    }
  }
  ::close(folder);
}

TEST(ArtworkIntake, ReadFileRefusesAFileChangedBeforeTheRecheck) {
  testing::TempDir dir;
  const std::string path = dir / "cover.png";
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"modification time moved", [&] {
         timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file", [&] {
         write_file(path + ".new", "other bytes");
         std::filesystem::rename(path + ".new", path);
       }},
      {"grew", [&] { std::ofstream(path, std::ios::app) << "more"; }},
      {"replaced by a link", [&] {
         write_file(dir / "elsewhere.png", "original bytes");
         std::filesystem::remove(path);
         std::filesystem::create_symlink(dir / "elsewhere.png", path);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    write_file(path, "original bytes");
    auto got = read_file(path, c.change);
    EXPECT_EQ(got ? std::string("(accepted)") : got.error(), "Image changed while being read") << c.name;
  }
  // Untouched, the same file reads.
  std::filesystem::remove(path);
  write_file(path, "original bytes");
  EXPECT_EQ(read_file(path, [] {}).value_or(""), "original bytes");
}

TEST(ArtworkIntake, HashIsLowerCaseSha256) {
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ArtworkIntake, ReadThenDecodeRefusesTextNamedPng) {
  testing::TempDir dir;
  write_file(dir / "notes.png", "just some notes\n");
  auto bytes = read_file(dir / "notes.png");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto decoded = decode(*bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "Choose a valid static JPEG or PNG");
}

// ---- decoding ----

TEST(ArtworkIntake, DecodeTable) {
  const Bytes small_png = png_filled(4, 2, [](uint32_t, unsigned char* row) { std::memset(row, 200, 16); });
  const Bytes detailed_png = png_filled(64, 64, [](uint32_t y, unsigned char* row) { noise(64, 4)(y, row); });
  const Bytes detailed_jpeg = noise_jpeg(64, 64);
  Bytes corrupt_jpeg = detailed_jpeg;
  for (std::size_t i = corrupt_jpeg.size() / 3; i < corrupt_jpeg.size() / 2; ++i) corrupt_jpeg[i] = 0x55;

  const std::string limits = "Image could not be decoded within its limits";
  const std::string too_big = "Image exceeds 24 megapixels or the decoded image limit";
  const std::string damaged = "Image is damaged or unsupported";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;  // empty: decodes
    std::string mime = "";
    uint32_t width = 0, height = 0, thumb_width = 0, thumb_height = 0;
  } cases[] = {
      {"plain text", "hello, not an image", "Choose a valid static JPEG or PNG"},
      {"empty", "", "Choose a valid static JPEG or PNG"},
      {"GIF", Bytes("GIF89a\x01\0\x01\0\0\0\0;", 13), "Only static JPEG and PNG images are supported"},
      {"WebP", Bytes("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0", 34),
       "Only static JPEG and PNG images are supported"},
      {"AVIF", Bytes("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28), "Only static JPEG and PNG images are supported"},
      {"animated PNG", with_chunk(small_png, "acTL", be32(2) + be32(0)), "Animated PNG images are unsupported"},
      {"PNG 9000 wide", png_header_only(9000, 10, 8, 6), limits},
      {"JPEG 9000 wide", jpeg({.width = 9000, .height = 10, .input = JCS_GRAYSCALE, .fill = grey(9, 1, 9000)}),
       limits},
      {"PNG 6000 x 4001", png_header_only(6000, 4001, 8, 0), too_big},
      {"JPEG 6000 x 4001", jpeg({.width = 6000, .height = 4001, .input = JCS_GRAYSCALE, .fill = grey(9, 1, 6000)}),
       too_big},
      {"JPEG 6000 x 4000", jpeg({.width = 6000, .height = 4000, .input = JCS_GRAYSCALE, .fill = grey(9, 1, 6000)}),
       "", "image/jpeg", 6000, 4000, 512, 341},
      {"16-bit RGBA PNG over the decoded limit", png_header_only(4096, 3100, 16, 6), too_big},
      {"PNG with zero width", png_header_only(0, 10, 8, 6), too_big},
      {"PNG with zero height", png_header_only(10, 0, 8, 2), too_big},
      {"JPEG with zero height", with_jpeg_height(noise_jpeg(16, 16), 0), too_big},
      {"PNG cut inside its header", small_png.substr(0, 20), limits},
      {"PNG cut inside its pixels", detailed_png.substr(0, detailed_png.size() * 2 / 3), damaged},
      {"JPEG cut inside its header", detailed_jpeg.substr(0, 40), limits},
      {"JPEG cut inside its pixels", detailed_jpeg.substr(0, detailed_jpeg.size() * 2 / 3), damaged},
      {"JPEG with corrupt pixel data", corrupt_jpeg, damaged},
      {"JPEG with one scan per coefficient",
       jpeg({.width = 64, .height = 64, .scan_per_coefficient = true, .fill = noise(64, 3)}), damaged},
      {"progressive JPEG", jpeg({.width = 64, .height = 48, .progressive = true, .fill = noise(64, 3)}), "",
       "image/jpeg", 64, 48, 64, 48},
      {"100 x 50 keeps its size", png_filled(100, 50, grey(7, 4, 100)), "", "image/png", 100, 50, 100, 50},
      {"JPEG 4000 x 3000 turned a quarter",
       jpeg({.width = 4000, .height = 3000, .exif = tiff_orientation(6, false), .fill = noise(4000, 3)}), "",
       "image/jpeg", 3000, 4000, 384, 512},
      {"PNG with orientation 8", with_chunk(small_png, "eXIf", tiff_orientation(8, true)), "", "image/png", 2, 4, 2,
       4},
      {"orientation 9 counts as upright", with_chunk(small_png, "eXIf", tiff_orientation(9, true)), "", "image/png",
       4, 2, 4, 2},
      {"truncated EXIF counts as upright", with_chunk(small_png, "eXIf", tiff_orientation(6, true).substr(0, 16)),
       "", "image/png", 4, 2, 4, 2},
      {"EXIF with a wild IFD offset counts as upright",
       jpeg({.width = 4, .height = 2, .exif = Bytes("MM\0*\xff\xff\xff\xf0", 8), .fill = grey(1, 3, 4)}), "",
       "image/jpeg", 4, 2, 4, 2},
  };
  for (const auto& c : cases) {
    auto got = decode(c.bytes);
    if (!c.message.empty()) {
      EXPECT_EQ(got ? std::string("(decoded)") : got.error(), c.message) << c.name;
      continue;
    }
    if (!got) {
      ADD_FAILURE() << c.name << ": " << got.error();
      continue;
    }
    EXPECT_EQ(got->mime, c.mime) << c.name;
    EXPECT_EQ(got->width, c.width) << c.name;
    EXPECT_EQ(got->height, c.height) << c.name;
    Pixels thumb = read_png(got->thumbnail);
    EXPECT_EQ(thumb.width, c.thumb_width) << c.name;
    EXPECT_EQ(thumb.height, c.thumb_height) << c.name;
    // Always 8-bit RGBA, whatever the source.
    EXPECT_EQ(got->thumbnail[24], 8) << c.name;
    EXPECT_EQ(got->thumbnail[25], 6) << c.name;
  }
}

TEST(ArtworkIntake, AllEightOrientationsComeOutUpright) {
  // Stored 3 x 2:  A B C / D E F, each a distinct colour.
  const unsigned char colours[6][4] = {{255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                                       {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 128}};
  std::vector<unsigned char> rgba;
  for (auto& c : colours) rgba.insert(rgba.end(), c, c + 4);
  const Bytes png = png_rgba(3, 2, rgba);
  struct Case {
    int orientation;
    uint32_t width, height;
    std::string upright;  // rows of letters, top to bottom
  } cases[] = {
      {1, 3, 2, "ABCDEF"}, {2, 3, 2, "CBAFED"}, {3, 3, 2, "FEDCBA"}, {4, 3, 2, "DEFABC"},
      {5, 2, 3, "ADBECF"}, {6, 2, 3, "DAEBFC"}, {7, 2, 3, "FCEBDA"}, {8, 2, 3, "CFBEAD"},
  };
  for (const auto& c : cases) {
    for (bool little : {true, false}) {
      std::string name = "orientation " + std::to_string(c.orientation) + (little ? " II" : " MM");
      auto got = decode(with_chunk(png, "eXIf", tiff_orientation(c.orientation, little)));
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
      EXPECT_EQ(got->width, c.width) << name;
      EXPECT_EQ(got->height, c.height) << name;
      Pixels thumb = read_png(got->thumbnail);
      ASSERT_EQ(thumb.width, c.width) << name;
      ASSERT_EQ(thumb.height, c.height) << name;
      for (uint32_t i = 0; i < c.width * c.height; ++i) {
        const unsigned char* want = colours[c.upright[i] - 'A'];
        const unsigned char* have = thumb.at(i % c.width, i / c.width);
        EXPECT_TRUE(std::equal(want, want + 4, have)) << name << " pixel " << i << " should be " << c.upright[i];
      }
    }
  }
}

TEST(ArtworkIntake, ThumbnailAveragesAreasAndConvertsColourSpaces) {
  // Left half red, right half blue, a 2:1 image reduced to 512 x 256.
  auto halves = [](uint32_t, unsigned char* row) {
    for (uint32_t x = 0; x < 1024; ++x) {
      unsigned char* p = row + x * 4;
      p[0] = x < 512 ? 255 : 0, p[1] = 0, p[2] = x < 512 ? 0 : 255, p[3] = 255;
    }
  };
  auto got = decode(png_filled(1024, 512, halves));
  ASSERT_TRUE(got.has_value()) << got.error();
  Pixels thumb = read_png(got->thumbnail);
  ASSERT_EQ(thumb.width, 512u);
  ASSERT_EQ(thumb.height, 256u);
  EXPECT_EQ(thumb.at(10, 100)[0], 255);
  EXPECT_EQ(thumb.at(500, 100)[2], 255);

  // Full cyan ink and nothing else, stored as CMYK and as YCCK (Adobe
  // writers store inverted values), must come out as cyan, and grey as grey.
  auto cyan_ink = [](uint32_t, unsigned char* row) {
    for (int x = 0; x < 32; ++x) row[x * 4] = 0, row[x * 4 + 1] = 255, row[x * 4 + 2] = 255, row[x * 4 + 3] = 255;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    unsigned char r, g, b;
  } cases[] = {
      {"CMYK", jpeg({.width = 32, .height = 32, .input = JCS_CMYK, .fill = cyan_ink}), 0, 255, 255},
      {"YCCK", jpeg({.width = 32, .height = 32, .input = JCS_CMYK, .stored = JCS_YCCK, .fill = cyan_ink}), 0, 255,
       255},
      {"grey", jpeg({.width = 32, .height = 32, .input = JCS_GRAYSCALE, .fill = grey(90, 1, 32)}), 90, 90, 90},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    auto thumbnail = read_png(decoded->thumbnail);
    const unsigned char* p = thumbnail.at(16, 16);
    EXPECT_NEAR(p[0], c.r, 3) << c.name;
    EXPECT_NEAR(p[1], c.g, 3) << c.name;
    EXPECT_NEAR(p[2], c.b, 3) << c.name;
    EXPECT_EQ(p[3], 255) << c.name;
  }
}

// The thumbnail takes samples as stored: 16-bit ones scaled to 8 bits, and
// no gamma conversion by a gAMA chunk or by the bit depth.
TEST(ArtworkIntake, ThumbnailKeepsPngSamplesAsStored) {
  const Bytes linear = png_chunk("gAMA", be32(100000));
  const Bytes usual = png_chunk("gAMA", be32(45455));
  struct Case {
    std::string name;
    Bytes bytes;
    unsigned char r, g, b, a;
  } cases[] = {
      {"16-bit grey", png_raw(4, 4, 16, 0, Bytes("\x80\x80", 2)), 128, 128, 128, 255},
      {"16-bit grey with gAMA", png_raw(4, 4, 16, 0, Bytes("\x80\x80", 2), usual), 128, 128, 128, 255},
      {"16-bit RGB", png_raw(4, 4, 16, 2, Bytes("\x80\x80\x40\x40\xff\xff", 6)), 128, 64, 255, 255},
      {"16-bit RGBA", png_raw(4, 4, 16, 6, Bytes("\x80\x80\x40\x40\x00\x00\x80\x80", 8)), 128, 64, 0, 128},
      {"8-bit RGB with a linear gAMA", png_raw(4, 4, 8, 2, Bytes("\x80\x40\xc0", 3), linear), 128, 64, 192, 255},
      {"8-bit grey and alpha with gAMA", png_raw(4, 4, 8, 4, Bytes("\x80\xff", 2), linear), 128, 128, 128, 255},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    Pixels thumb = read_png(decoded->thumbnail);
    ASSERT_EQ(thumb.width, 4u) << c.name;
    const unsigned char* p = thumb.at(2, 2);
    EXPECT_EQ(p[0], c.r) << c.name;
    EXPECT_EQ(p[1], c.g) << c.name;
    EXPECT_EQ(p[2], c.b) << c.name;
    EXPECT_EQ(p[3], c.a) << c.name;
  }
}

// A camera-sized progressive JPEG without chroma subsampling holds about
// 144 MB of coefficients while it decodes; being within the pixel limits,
// it must decode.
TEST(ArtworkIntake, DecodesA24MegapixelProgressiveJpegWithFullChroma) {
  auto gradient = [](uint32_t y, unsigned char* row) {
    for (uint32_t x = 0; x < 6000; ++x) {
      row[x * 3] = static_cast<unsigned char>(x / 24);
      row[x * 3 + 1] = static_cast<unsigned char>(y / 16);
      row[x * 3 + 2] = static_cast<unsigned char>((x + y) / 40);
    }
  };
  Bytes bytes = jpeg({.width = 6000, .height = 4000, .progressive = true, .full_chroma = true, .fill = gradient});
  ASSERT_LE(bytes.size(), 8'388'608u);
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 6000u);
  EXPECT_EQ(decoded->height, 4000u);
  Pixels thumb = read_png(decoded->thumbnail);
  EXPECT_EQ(thumb.width, 512u);
  EXPECT_EQ(thumb.height, 341u);
}

// ---- provenance ----

json base_provenance() { return {{"origin", "supplied"}, {"purpose", "artwork"}, {"rights", "owned"}}; }

json with(json p, const std::string& key, json value) {
  p[key] = std::move(value);
  return p;
}

json without(json p, const std::string& key) {
  p.erase(key);
  return p;
}

TEST(ArtworkIntake, ProvenanceTable) {
  const std::string invalid = "Invalid image provenance";
  const std::string generated = "Generated artwork must name its generator and cannot be an official flyer";
  const std::string flyer =
      "A supplied official flyer needs its source URL; this is user attribution, not issuer verification";
  const json ok = base_provenance();
  const json gen = with(ok, "origin", "generated");
  const json official = with(ok, "purpose", "official_flyer");
  struct Case {
    std::string name;
    json arguments;
    std::string message;  // empty: accepted
  } cases[] = {
      {"missing", json::object(), "Image provenance is required"},
      {"text", {{"provenance", "mine"}}, "Image provenance is required"},
      {"array", {{"provenance", json::array()}}, "Image provenance is required"},
      {"unknown key", {{"provenance", with(ok, "license", "CC-BY")}}, invalid},
      {"unknown key before a missing origin", {{"provenance", {{"note", "x"}}}}, invalid},
      {"over 5000 bytes before member lengths", {{"provenance", with(ok, "prompt", std::string(5000, 'p'))}}, invalid},
      {"origin missing", {{"provenance", without(ok, "origin")}}, "origin is required"},
      {"origin empty", {{"provenance", with(ok, "origin", "")}}, "origin is required"},
      {"origin a number", {{"provenance", with(ok, "origin", 1)}}, "origin is required"},
      {"purpose missing", {{"provenance", without(ok, "purpose")}}, "purpose is required"},
      {"purpose missing after a bad origin", {{"provenance", without(with(ok, "origin", "found"), "purpose")}},
       "purpose is required"},
      {"origin not allowed", {{"provenance", with(ok, "origin", "Supplied")}}, invalid},
      {"purpose not allowed", {{"provenance", with(ok, "purpose", "poster")}}, invalid},
      {"rights missing", {{"provenance", without(ok, "rights")}}, "rights is required"},
      {"rights not allowed", {{"provenance", with(ok, "rights", "stolen")}}, invalid},
      {"creator a number", {{"provenance", with(ok, "creator", 7)}}, "Provenance must contain text"},
      {"sourceUrl null", {{"provenance", with(ok, "sourceUrl", nullptr)}}, "Provenance must contain text"},
      {"prompt of 2000", {{"provenance", with(ok, "prompt", std::string(2000, 'p'))}}, ""},
      {"prompt of 2001", {{"provenance", with(ok, "prompt", std::string(2001, 'p'))}}, "Image provenance is too long"},
      {"creator of 1001", {{"provenance", with(ok, "creator", std::string(1001, 'c'))}},
       "Image provenance is too long"},
      {"creator of 1000 two-byte characters",
       {{"provenance", with(ok, "creator", [] {
          std::string s;
          for (int i = 0; i < 1000; ++i) s += "\u00e9";
          return s;
        }())}},
       ""},
      {"generated without generator", {{"provenance", gen}}, generated},
      {"generated with a blank generator", {{"provenance", with(gen, "generator", "  \u3000 ")}}, generated},
      {"generated official flyer", {{"provenance", with(with(gen, "generator", "Model"), "purpose", "official_flyer")}},
       generated},
      {"generated with a generator", {{"provenance", with(gen, "generator", "Model")}}, ""},
      {"official flyer without URL", {{"provenance", official}}, flyer},
      {"official flyer with an empty URL", {{"provenance", with(official, "sourceUrl", "")}}, flyer},
      {"official flyer with a bad URL", {{"provenance", with(official, "sourceUrl", "http://x.org")}},
       "Use an HTTPS attribution URL without credentials or fragments"},
      {"official flyer with its URL", {{"provenance", with(official, "sourceUrl", "https://venue.example/gig")}}, ""},
  };
  for (const auto& c : cases) {
    auto got = provenance(c.arguments);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_TRUE(json_equal(*got, c.arguments["provenance"])) << c.name;
    } else {
      EXPECT_EQ(got ? std::string("(accepted)") : got.error(), c.message) << c.name;
    }
  }
}

TEST(ArtworkIntake, AttributionUrlTable) {
  const std::string bad = "Invalid attribution URL";
  const std::string rule = "Use an HTTPS attribution URL without credentials or fragments";
  struct Case {
    std::string url, message;  // empty message: accepted
  } cases[] = {
      {"https://example.com/photos/1?size=large", ""},
      {"https://example.com:443/a", ""},
      {"https://x.org:0443/a", ""},
      {"HTTPS://Example.COM", ""},
      {"https:example.com", ""},
      {"  https://example.com/a b  ", ""},
      {"https://x.org:/", ""},
      {"https://b\u00fccher.example/", ""},
      {"https://1.2.3.4/", ""},
      {"https://[2001:db8::1]/", ""},
      {"http://example.com", rule},
      {"ftp://example.com/a.png", rule},
      {"javascript:alert(1)", rule},
      {"mailto:someone@example.com", rule},
      {"file:///etc/passwd", rule},
      {"https://user@example.com", rule},
      {"https://user:secret@example.com", rule},
      {"https://:secret@example.com", rule},
      {"https://example.com:8443/", rule},
      {"https://example.com/a#top", rule},
      {"https://example.com/#", rule},
      {"example.com", bad},
      {"//example.com/a", bad},
      {"https://", bad},
      {"https://exa mple.com", bad},
      {"https://999.1.1.1", bad},
      {"https://example.com:65536/", bad},
      {"https://example.com:44a/", bad},
      {"https://user@", bad},
      {"https://[2001:db8::1/", bad},
      {"https://ex%2Fample.com", bad},
      {"http://exa mple.com", bad},
  };
  for (const auto& c : cases) {
    auto got = provenance({{"provenance", with(base_provenance(), "sourceUrl", c.url)}});
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << ": " << got.error();
    } else {
      EXPECT_EQ(got ? std::string("(accepted)") : got.error(), c.message) << c.url;
    }
  }
}

}  // namespace
}  // namespace vexa::artwork
