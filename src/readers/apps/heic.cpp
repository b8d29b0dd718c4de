// HEIC pictures to JPEG: libheif decodes, libjpeg-turbo encodes.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <libheif/heif.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>

#include "readers/apps/homescreen.h"

namespace tovrax::readers::apps {

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void onJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

Result<Bytes> encodeJPEG(const uint8_t* rgb, int stride, int width, int height) {
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return fail(Error("jpeg: encoding failed"));
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

Error heifError(const heif_error& e) { return Error(std::string("heic: ") + (e.message ? e.message : "decoding failed")); }

}  // namespace

Result<Bytes> heicToJPEG(ByteView heic, int64_t maxPixels) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
  if (!ctx) return fail(Error("heic: no context"));
  // The decoder's own limit: a side of 8192 pixels squared, 64 megapixels.
  heif_context_set_maximum_image_size_limit(ctx.get(), 8192);
  if (auto e = heif_context_read_from_memory_without_copy(ctx.get(), heic.data(), heic.size(), nullptr); e.code != heif_error_Ok)
    return fail(heifError(e));
  heif_image_handle* rawHandle = nullptr;
  if (auto e = heif_context_get_primary_image_handle(ctx.get(), &rawHandle); e.code != heif_error_Ok) return fail(heifError(e));
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
  int64_t w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
  if (w <= 0 || h <= 0 || w * h > maxPixels) return fail(Error("heic: picture too large"));
  heif_image* rawImage = nullptr;
  if (auto e = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
      e.code != heif_error_Ok)
    return fail(heifError(e));
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane) return fail(Error("heic: no picture"));
  return encodeJPEG(plane, stride, heif_image_get_width(image.get(), heif_channel_interleaved),
                    heif_image_get_height(image.get(), heif_channel_interleaved));
}

}  // namespace tovrax::readers::apps
