// Decoding and thumbnailing a 24-megapixel camera-sized JPEG, the largest
// image the intake accepts, with the process's peak resident memory. The
// progressive ones keep every coefficient until the last scan, so their peak
// grows with the components kept at full size (4:2:0, 4:4:4, CMYK).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include "media/artwork.hpp"

namespace {

// Peak resident size of a forked child doing one decode, so the fixture's
// own encoding (a progressive encoder buffers the whole image) does not hide
// the decoder's peak.
double peak_decode_rss_mib(const std::string& jpeg) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto decoded = vexa::artwork::decode(jpeg);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    long report = decoded ? usage.ru_maxrss : -1;
    (void)!write(fds[1], &report, sizeof report);
    _exit(0);
  }
  close(fds[1]);
  long report = -1;
  (void)!read(fds[0], &report, sizeof report);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return report / 1024.0;
}

enum class Layout { subsampled, full_chroma, cmyk };

// 6000 x 4000 with gradients and fine texture, so the entropy decoder has
// real work (a flat image would decode unrealistically fast).
std::string make_jpeg(bool progressive, Layout layout = Layout::subsampled) {
  constexpr uint32_t kWidth = 6000, kHeight = 4000;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  const int channels = layout == Layout::cmyk ? 4 : 3;
  c.in_color_space = layout == Layout::cmyk ? JCS_CMYK : JCS_RGB;
  c.input_components = channels;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  if (layout != Layout::subsampled)
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(kWidth * channels);
  uint32_t seed = 12345;
  while (c.next_scanline < kHeight) {
    uint32_t y = c.next_scanline;
    for (uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // Finer grain with four full-size components keeps the file within 8 MiB.
      unsigned char grain = static_cast<unsigned char>((seed >> 24) & (channels == 4 ? 0x03 : 0x1F));
      unsigned char* p = row.data() + x * channels;
      p[0] = static_cast<unsigned char>(x * 255 / kWidth) ^ grain;
      p[1] = static_cast<unsigned char>(y * 255 / kHeight) ^ grain;
      p[2] = static_cast<unsigned char>(((x / 64) ^ (y / 64)) & 1 ? 200 : 40) ^ grain;
      if (channels == 4) p[3] = static_cast<unsigned char>(x * 255 / kWidth);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

void run(benchmark::State& state, const std::string& jpeg) {
  if (jpeg.size() > 8'388'608) {
    state.SkipWithError("fixture larger than the 8 MiB intake limit");
    return;
  }
  for (auto _ : state) {
    auto decoded = vexa::artwork::decode(jpeg);
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->thumbnail.data());
  }
  state.counters["file_MiB"] = static_cast<double>(jpeg.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_decode_rss_mib(jpeg);
  state.counters["megapixels_per_s"] =
      benchmark::Counter(24.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Decode24MegapixelBaselineJpeg(benchmark::State& state) {
  static const std::string jpeg = make_jpeg(false);
  run(state, jpeg);
}

void BM_Decode24MegapixelProgressiveJpeg(benchmark::State& state) {
  static const std::string jpeg = make_jpeg(true);
  run(state, jpeg);
}

// The common camera and editor export without chroma subsampling: about
// 144 MB of coefficients.
void BM_Decode24MegapixelProgressive444Jpeg(benchmark::State& state) {
  static const std::string jpeg = make_jpeg(true, Layout::full_chroma);
  run(state, jpeg);
}

// The most a 24-megapixel image can hold: four full-size components.
void BM_Decode24MegapixelProgressiveCmykJpeg(benchmark::State& state) {
  static const std::string jpeg = make_jpeg(true, Layout::cmyk);
  run(state, jpeg);
}

BENCHMARK(BM_Decode24MegapixelBaselineJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode24MegapixelProgressiveJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode24MegapixelProgressive444Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode24MegapixelProgressiveCmykJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
