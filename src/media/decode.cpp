// Image decoding: type detection, PNG and JPEG decoding within fixed limits,
// EXIF orientation and the RGBA PNG thumbnail.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "media/artwork.hpp"

namespace vexa::artwork {

namespace {

constexpr const char* kNotImage = "Choose a valid static JPEG or PNG";
constexpr const char* kOtherType = "Only static JPEG and PNG images are supported";
constexpr const char* kAnimated = "Animated PNG images are unsupported";
constexpr const char* kInvalidPng = "Invalid PNG";
constexpr const char* kLimits = "Image could not be decoded within its limits";
constexpr const char* kTooBig = "Image exceeds 24 megapixels or the decoded image limit";
constexpr const char* kDamaged = "Image is damaged or unsupported";

constexpr uint32_t kMaxSide = 8192;
constexpr long kMaxAllocation = 134'217'728;
// A progressive JPEG keeps every DCT coefficient until its last scan: two
// bytes per sample of each component, about 144 MB for a 6000 x 4000 4:4:4
// image and 196 MB for four full-size components (CMYK) at 24 megapixels
// with block padding. Every image within the pixel limits must decode, so
// the JPEG decoder's cap covers that on top of its working buffers.
constexpr long kMaxJpegAllocation = 268'435'456;
constexpr uint64_t kMaxPixels = 24'000'000;
constexpr uint64_t kMaxDecodedBytes = 100'663'296;
constexpr uint32_t kThumbBox = 512;
// Real encoders write a handful of progressive scans; hundreds of tiny scans
// would make an 8 MiB file re-walk a large image again and again.
constexpr int kMaxScans = 100;

enum class Kind { unknown, png, jpeg, other };

bool starts_with(std::string_view bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && bytes.compare(at, prefix.size(), prefix) == 0;
}

using namespace std::string_view_literals;

Kind sniff(std::string_view b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return Kind::png;
  if (starts_with(b, "\xff\xd8\xff"sv)) return Kind::jpeg;
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return Kind::other;
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return Kind::other;
  if (starts_with(b, "ftyp"sv, 4)) {
    for (auto brand : {"avif"sv, "avis"sv, "heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv})
      if (starts_with(b, brand, 8)) return Kind::other;
  }
  if (starts_with(b, "II*\0"sv) || starts_with(b, "MM\0*"sv)) return Kind::other;              // TIFF
  if (starts_with(b, "BM"sv) && b.size() >= 26) return Kind::other;                             // BMP
  if (starts_with(b, "\0\0\1\0"sv) || starts_with(b, "\0\0\2\0"sv)) return Kind::other;         // ICO, CUR
  if (starts_with(b, "\xff\x0a"sv) || starts_with(b, "\0\0\0\x0cJXL \r\n\x87\n"sv)) return Kind::other;
  if (starts_with(b, "\0\0\0\x0cjP  \r\n\x87\n"sv)) return Kind::other;                        // JPEG 2000
  if (starts_with(b, "qoif"sv) || starts_with(b, "8BPS"sv)) return Kind::other;
  return Kind::unknown;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---- EXIF orientation ----

// Orientation tag 0x0112 of the first IFD of a TIFF structure; anything
// malformed or out of range counts as upright (1).
int tiff_orientation(const unsigned char* p, std::size_t n) {
  if (n < 8) return 1;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') little = true;
  else if (p[0] == 'M' && p[1] == 'M') little = false;
  else return 1;
  auto u16 = [&](uint64_t at) -> int64_t {
    if (at + 2 > n) return -1;
    return little ? (p[at] | (p[at + 1] << 8)) : ((p[at] << 8) | p[at + 1]);
  };
  auto u32 = [&](uint64_t at) -> int64_t {
    if (at + 4 > n) return -1;
    uint32_t v = little ? (uint32_t{p[at]} | (uint32_t{p[at + 1]} << 8) | (uint32_t{p[at + 2]} << 16) |
                           (uint32_t{p[at + 3]} << 24))
                        : be32(p + at);
    return v;
  };
  if (u16(2) != 42) return 1;
  int64_t ifd = u32(4);
  if (ifd < 8) return 1;
  int64_t count = u16(static_cast<uint64_t>(ifd));
  if (count < 0) return 1;
  for (int64_t i = 0; i < count; ++i) {
    uint64_t entry = static_cast<uint64_t>(ifd) + 2 + 12 * static_cast<uint64_t>(i);
    if (entry + 12 > n) return 1;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, stored inline.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;
    int64_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

int exif_orientation(const unsigned char* p, std::size_t n) {
  static constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  if (n >= 6 && std::memcmp(p, kExifHeader, 6) == 0) return tiff_orientation(p + 6, n - 6);
  return tiff_orientation(p, n);
}

// ---- thumbnail ----
//
// Area averaging straight from the decoded rows: every stored pixel is
// mapped to its upright position and added to the thumbnail cell it falls
// in, so the upright full-size image is never materialised. Plain C memory,
// because the JPEG path fills it from code that may longjmp.
struct Thumb {
  uint32_t width = 0, height = 0;  // as stored
  uint32_t tw = 0, th = 0;         // thumbnail, upright
  uint32_t* col = nullptr;         // cell offset contributed by a stored column
  uint32_t* row = nullptr;         // cell offset contributed by a stored row
  uint64_t* acc = nullptr;         // per cell: red·alpha, green·alpha, blue·alpha, alpha, count
};

void thumb_free(Thumb* t) {
  std::free(t->col);
  std::free(t->row);
  std::free(t->acc);
  t->col = t->row = nullptr;
  t->acc = nullptr;
}

void upright_size(uint32_t w, uint32_t h, int orientation, uint32_t* uw, uint32_t* uh) {
  bool swap = orientation >= 5;
  *uw = swap ? h : w;
  *uh = swap ? w : h;
}

// Fits min(width, 512) × min(height, 512), keeping the aspect ratio and never enlarging.
void thumb_size(uint32_t uw, uint32_t uh, uint32_t* tw, uint32_t* th) {
  if (uw <= kThumbBox && uh <= kThumbBox) {
    *tw = uw;
    *th = uh;
  } else if (uw >= uh) {
    *tw = kThumbBox;
    *th = static_cast<uint32_t>((uint64_t{uh} * kThumbBox + uw / 2) / uw);
  } else {
    *th = kThumbBox;
    *tw = static_cast<uint32_t>((uint64_t{uw} * kThumbBox + uh / 2) / uh);
  }
  if (*tw == 0) *tw = 1;
  if (*th == 0) *th = 1;
}

bool thumb_init(Thumb* t, uint32_t w, uint32_t h, int orientation) {
  uint32_t uw, uh;
  upright_size(w, h, orientation, &uw, &uh);
  t->width = w;
  t->height = h;
  thumb_size(uw, uh, &t->tw, &t->th);
  t->col = static_cast<uint32_t*>(std::calloc(w, sizeof(uint32_t)));
  t->row = static_cast<uint32_t*>(std::calloc(h, sizeof(uint32_t)));
  t->acc = static_cast<uint64_t*>(std::calloc(std::size_t{t->tw} * t->th * 5, sizeof(uint64_t)));
  if (!t->col || !t->row || !t->acc) return false;
  const bool swap = orientation >= 5;
  for (uint32_t x = 0; x < w; ++x) {
    if (!swap) {
      uint32_t ux = (orientation == 2 || orientation == 3) ? w - 1 - x : x;
      t->col[x] = static_cast<uint32_t>(uint64_t{ux} * t->tw / uw);
    } else {
      uint32_t uy = (orientation == 7 || orientation == 8) ? w - 1 - x : x;
      t->col[x] = static_cast<uint32_t>(uint64_t{uy} * t->th / uh) * t->tw;
    }
  }
  for (uint32_t y = 0; y < h; ++y) {
    if (!swap) {
      uint32_t uy = (orientation == 3 || orientation == 4) ? h - 1 - y : y;
      t->row[y] = static_cast<uint32_t>(uint64_t{uy} * t->th / uh) * t->tw;
    } else {
      uint32_t ux = (orientation == 6 || orientation == 7) ? h - 1 - y : y;
      t->row[y] = static_cast<uint32_t>(uint64_t{ux} * t->tw / uw);
    }
  }
  return true;
}

// Adds one stored row of 1 (grey), 3 (RGB) or 4 (RGBA) channels.
void thumb_add_row(Thumb* t, uint32_t y, const unsigned char* px, int channels) {
  const uint32_t base = t->row[y];
  for (uint32_t x = 0; x < t->width; ++x, px += channels) {
    uint64_t* cell = t->acc + std::size_t{base + t->col[x]} * 5;
    uint32_t r = px[0], g = channels >= 3 ? px[1] : r, b = channels >= 3 ? px[2] : r;
    uint32_t a = channels == 4 ? px[3] : 255;
    cell[0] += r * a;
    cell[1] += g * a;
    cell[2] += b * a;
    cell[3] += a;
    cell[4] += 1;
  }
}

std::expected<std::string, std::string> thumb_png(const Thumb& t) {
  std::string rgba(std::size_t{t.tw} * t.th * 4, '\0');
  for (std::size_t i = 0; i < std::size_t{t.tw} * t.th; ++i) {
    const uint64_t* cell = t.acc + i * 5;
    uint64_t alpha = cell[3], count = cell[4];
    auto* out = reinterpret_cast<unsigned char*>(rgba.data()) + i * 4;
    // Colours are averaged weighted by alpha so transparent pixels do not darken edges.
    for (int c = 0; c < 3; ++c) out[c] = alpha ? static_cast<unsigned char>((cell[c] + alpha / 2) / alpha) : 0;
    out[3] = count ? static_cast<unsigned char>((alpha + count / 2) / count) : 0;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = t.tw;
  image.height = t.th;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(message);
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(message);
  }
  png.resize(size);
  return png;
}

// Shared header checks: pixels and decoded bytes, before anything is allocated.
bool within_decoded_limits(uint32_t w, uint32_t h, uint64_t bytes_per_pixel) {
  uint64_t pixels = uint64_t{w} * h;
  return w != 0 && h != 0 && pixels <= kMaxPixels && pixels * bytes_per_pixel <= kMaxDecodedBytes;
}

// ---- PNG ----

struct ChunkWalk {
  const unsigned char* exif = nullptr;
  std::size_t exif_size = 0;
};

std::expected<ChunkWalk, std::string> walk_png(std::string_view bytes) {
  ChunkWalk walk;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t offset = 8;
  while (offset <= bytes.size() && bytes.size() - offset >= 12) {
    uint32_t length = be32(p + offset);
    std::string_view type = bytes.substr(offset + 4, 4);
    if (type == "acTL") return fail(kAnimated);
    std::size_t next;
    if (__builtin_add_overflow(offset, std::size_t{length}, &next) || __builtin_add_overflow(next, 12, &next))
      return fail(kInvalidPng);
    if (type == "eXIf" && !walk.exif && next <= bytes.size()) {
      walk.exif = p + offset + 8;
      walk.exif_size = length;
    }
    offset = next;
  }
  return walk;
}

// The simplified libpng reader manages colour: it takes 16-bit samples
// without a gAMA chunk for linear light and re-encodes them, and converts
// 8-bit images by their gAMA chunk, which washes thumbnails out. The
// thumbnail wants the samples as stored, so the plain reader is used with
// no gamma step: palettes and low bit depths expanded, 16-bit samples
// scaled to 8 bits, grey widened to RGB, opaque alpha added.
//
// libpng reports fatal errors by longjmp from its error callback; as in the
// JPEG path below, the function that sets the jump point keeps nothing with
// a destructor and the caller frees what it allocated.

enum class PngOutcome { ok, header_failed, too_large_side, too_big, out_of_memory, damaged };

struct PngJob {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool decoding = false;  // past the header: failures are damage, not limits
  PngOutcome outcome = PngOutcome::ok;
  uint32_t width = 0, height = 0;
  int orientation = 1;
  unsigned char* pixels = nullptr;
  png_bytep* rows = nullptr;
  Thumb thumb;
};

void png_from_memory(png_structp png, png_bytep out, std::size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (length > job->size - job->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, job->data + job->offset, length);
  job->offset += length;
}

// Nothing goes to standard error: it carries only the server's own lines.
void png_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_on_warning(png_structp, png_const_charp) {}

void png_run(PngJob* job) {
  png_structp png = job->png;
  png_infop info = job->info;
  if (setjmp(png_jmpbuf(png))) {
    job->outcome = job->decoding ? PngOutcome::damaged : PngOutcome::header_failed;
    return;
  }
  png_set_read_fn(png, job, png_from_memory);
  png_read_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  if (job->width > kMaxSide || job->height > kMaxSide) {
    job->outcome = PngOutcome::too_large_side;
    return;
  }
  // The decoded size counts the samples as the file holds them, palette
  // images as one index per pixel.
  const int color_type = png_get_color_type(png, info);
  const bool palette = color_type == PNG_COLOR_TYPE_PALETTE;
  const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  const uint64_t channels = palette ? 1 : ((color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1) + (alpha ? 1 : 0);
  const uint64_t sample_bytes = !palette && png_get_bit_depth(png, info) == 16 ? 2 : 1;
  if (!within_decoded_limits(job->width, job->height, channels * sample_bytes)) {
    job->outcome = PngOutcome::too_big;
    return;
  }

  job->decoding = true;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t stride = std::size_t{job->width} * 4;
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");
  if (stride * job->height > static_cast<std::size_t>(kMaxAllocation)) {
    job->outcome = PngOutcome::out_of_memory;
    return;
  }
  job->pixels = static_cast<unsigned char*>(std::malloc(stride * job->height));
  job->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * job->height));
  if (!job->pixels || !job->rows) {
    job->outcome = PngOutcome::out_of_memory;
    return;
  }
  for (uint32_t y = 0; y < job->height; ++y) job->rows[y] = job->pixels + stride * y;
  png_read_image(png, job->rows);
  if (!thumb_init(&job->thumb, job->width, job->height, job->orientation)) {
    job->outcome = PngOutcome::out_of_memory;
    return;
  }
  for (uint32_t y = 0; y < job->height; ++y) thumb_add_row(&job->thumb, y, job->rows[y], 4);
}

// The size in the IHDR chunk, read before libpng, which refuses a zero
// width or height like any broken header; that size has its own answer.
bool png_declares_zero_size(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return be32(p + 16) == 0 || be32(p + 20) == 0;
}

std::expected<Decoded, std::string> decode_png(std::string_view bytes) {
  auto walk = walk_png(bytes);
  if (!walk) return fail(walk.error());
  if (png_declares_zero_size(bytes)) return fail(kTooBig);

  PngJob job;
  job.data = reinterpret_cast<const unsigned char*>(bytes.data());
  job.size = bytes.size();
  job.offset = 0;
  job.orientation = walk->exif ? exif_orientation(walk->exif, walk->exif_size) : 1;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
  if (job.png) job.info = png_create_info_struct(job.png);
  struct Release {
    PngJob* job;
    ~Release() {
      png_destroy_read_struct(job->png ? &job->png : nullptr, job->info ? &job->info : nullptr, nullptr);
      std::free(job->rows);
      std::free(job->pixels);
      thumb_free(&job->thumb);
    }
  } release{&job};
  if (!job.png || !job.info) return fail(kLimits);
  png_run(&job);
  std::free(job.pixels);
  job.pixels = nullptr;
  switch (job.outcome) {
    case PngOutcome::ok: break;
    case PngOutcome::header_failed:
    case PngOutcome::too_large_side:
    case PngOutcome::out_of_memory: return fail(kLimits);
    case PngOutcome::too_big: return fail(kTooBig);
    case PngOutcome::damaged: return fail(kDamaged);
  }
  auto png = thumb_png(job.thumb);
  if (!png) return fail(png.error());
  Decoded out;
  out.mime = "image/png";
  upright_size(job.width, job.height, job.orientation, &out.width, &out.height);
  out.thumbnail = std::move(*png);
  return out;
}

// ---- JPEG ----
//
// libjpeg reports fatal errors through error_exit, which must not return:
// it longjmps back into jpeg_run. Nothing with a destructor may live in that
// function's frame, so it works on plain structs and C allocations only, and
// the caller turns the outcome into messages and frees the thumbnail.

enum class JpegOutcome { ok, header_failed, too_large_side, too_many_pixels, out_of_memory, damaged };

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int warnings;
  bool scan_limit;
};

// Everything the decoder touches lives here, in the caller's frame, so no
// value that changes after setjmp sits in jpeg_run's own frame.
struct JpegJob {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  jpeg_decompress_struct cinfo;
  JpegError err;
  jpeg_progress_mgr progress;
  bool decoding = false;  // past the header: failures are damage, not limits
  JpegOutcome outcome = JpegOutcome::ok;
  uint32_t width = 0, height = 0;
  int orientation = 1;
  Thumb thumb;
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Truncated or corrupt data only raises warnings while libjpeg pads the image
// with grey; every such warning marks the image as damaged.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  int code = err->pub.msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC) return;  // harmless metadata oddities
  ++err->warnings;
}

void jpeg_on_output(j_common_ptr) {}

void jpeg_on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    reinterpret_cast<JpegError*>(cinfo->err)->scan_limit = true;
    cinfo->err->msg_code = JERR_NOT_COMPILED;
    cinfo->err->error_exit(cinfo);
  }
}

// CMYK as libjpeg hands it out; Adobe writers store it inverted.
void cmyk_to_rgb(const unsigned char* in, unsigned char* out, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    uint32_t c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[0] = static_cast<unsigned char>((c * k + 127) / 255);
    out[1] = static_cast<unsigned char>((m * k + 127) / 255);
    out[2] = static_cast<unsigned char>((y * k + 127) / 255);
  }
}

void jpeg_run(JpegJob* job) {
  jpeg_decompress_struct& cinfo = job->cinfo;
  JpegError& err = job->err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_on_error;
  err.pub.emit_message = jpeg_on_message;
  err.pub.output_message = jpeg_on_output;
  err.warnings = 0;
  err.scan_limit = false;
  if (setjmp(err.jump)) {
    int code = err.pub.msg_code;
    // A zero width or height is refused by the header reader itself.
    if (!job->decoding && code == JERR_EMPTY_IMAGE) job->outcome = JpegOutcome::too_many_pixels;
    else if (!job->decoding) job->outcome = JpegOutcome::header_failed;
    else if (!err.scan_limit && (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE))
      job->outcome = JpegOutcome::out_of_memory;
    else job->outcome = JpegOutcome::damaged;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxJpegAllocation;
  job->progress.progress_monitor = jpeg_on_progress;
  cinfo.progress = &job->progress;
  jpeg_mem_src(&cinfo, job->data, static_cast<unsigned long>(job->size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  job->width = cinfo.image_width;
  job->height = cinfo.image_height;
  if (job->width > kMaxSide || job->height > kMaxSide) {
    job->outcome = JpegOutcome::too_large_side;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  if (!within_decoded_limits(job->width, job->height, cinfo.num_components >= 3 ? 3 : 1)) {
    job->outcome = JpegOutcome::too_many_pixels;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      job->orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  }

  job->decoding = true;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (!thumb_init(&job->thumb, cinfo.output_width, cinfo.output_height, job->orientation)) {
    job->outcome = JpegOutcome::out_of_memory;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  const int channels = cinfo.output_components;
  JSAMPARRAY line =
      (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, cinfo.output_width * channels, 1);
  JSAMPARRAY rgb = cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                     cinfo.output_width * 3, 1)
                        : nullptr;
  while (cinfo.output_scanline < cinfo.output_height) {
    uint32_t y = cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, line, 1) != 1) break;
    if (cmyk) {
      cmyk_to_rgb(line[0], rgb[0], cinfo.output_width, cinfo.saw_Adobe_marker);
      thumb_add_row(&job->thumb, y, rgb[0], 3);
    } else {
      thumb_add_row(&job->thumb, y, line[0], channels);
    }
  }
  jpeg_finish_decompress(&cinfo);
  if (err.warnings > 0) job->outcome = JpegOutcome::damaged;
  jpeg_destroy_decompress(&cinfo);
}

std::expected<Decoded, std::string> decode_jpeg(std::string_view bytes) {
  JpegJob job;
  job.data = reinterpret_cast<const unsigned char*>(bytes.data());
  job.size = bytes.size();
  jpeg_run(&job);
  struct FreeThumb {
    Thumb* t;
    ~FreeThumb() { thumb_free(t); }
  } free_thumb{&job.thumb};
  switch (job.outcome) {
    case JpegOutcome::ok: break;
    case JpegOutcome::header_failed:
    case JpegOutcome::too_large_side:
    case JpegOutcome::out_of_memory: return fail(kLimits);
    case JpegOutcome::too_many_pixels: return fail(kTooBig);
    case JpegOutcome::damaged: return fail(kDamaged);
  }
  auto png = thumb_png(job.thumb);
  if (!png) return fail(png.error());
  Decoded out;
  out.mime = "image/jpeg";
  upright_size(job.width, job.height, job.orientation, &out.width, &out.height);
  out.thumbnail = std::move(*png);
  return out;
}

}  // namespace

std::expected<Decoded, std::string> decode(std::string_view bytes) {
  try {
    switch (sniff(bytes)) {
      case Kind::unknown: return fail(kNotImage);
      case Kind::other: return fail(kOtherType);
      case Kind::png: return decode_png(bytes);
      case Kind::jpeg: return decode_jpeg(bytes);
    }
  } catch (const std::bad_alloc&) {
    return fail(kLimits);
  }
  return fail(kNotImage);
}

}  // namespace vexa::artwork
