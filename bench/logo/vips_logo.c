/* The logo reference on libvips: decode, Lanczos-3 to WIDTH dots, BT.709 grey, threshold at 128,
 * pack 8 dots a byte; the same steps as the client's pipeline, single-threaded. Prints the median
 * CPU milliseconds of RUNS runs. Usage: vips_logo FILE WIDTH [RUNS [GAP]] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <vips/vips.h>

static double cpu_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int cmp(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* One whole run; returns the packed size, or -1. A gap of 0 makes the resize one Lanczos-3
 * reduction; libvips' default (2) box-shrinks by the integer part of the factor first. */
static long logo(const char* file, int width, double gap) {
  VipsImage* in = vips_image_new_from_file(file, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
  if (!in) return -1;
  VipsImage* t[6] = {0};
  const double scale = (double)width / in->Xsize;
  const double coeff[3] = {0.2126, 0.7152, 0.0722};
  VipsImage* matrix = vips_image_new_matrix_from_array(3, 1, coeff, 3);
  long size = -1;
  if (!vips_resize(in, &t[0], scale, "kernel", VIPS_KERNEL_LANCZOS3, "gap", gap, NULL) &&
      !vips_extract_band(t[0], &t[1], 0, "n", 3, NULL) && !vips_recomb(t[1], &t[2], matrix, NULL) &&
      !vips_cast(t[2], &t[3], VIPS_FORMAT_UCHAR, NULL) &&
      !vips_relational_const1(t[3], &t[4], VIPS_OPERATION_RELATIONAL_LESS, 128, NULL)) {
    size_t bytes = 0;
    unsigned char* mask = vips_image_write_to_memory(t[4], &bytes);
    if (mask) {
      const int w = t[4]->Xsize, h = t[4]->Ysize, row = (w + 7) / 8;
      unsigned char* packed = calloc((size_t)row * h, 1);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (mask[(size_t)y * w + x]) packed[(size_t)y * row + x / 8] |= 0x80 >> (x % 8);
      size = (long)row * h;
      free(packed);
      g_free(mask);
    }
  }
  for (int i = 0; i < 6; ++i)
    if (t[i]) g_object_unref(t[i]);
  g_object_unref(matrix);
  g_object_unref(in);
  return size;
}

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) || argc < 3) {
    fprintf(stderr, "usage: %s FILE WIDTH [RUNS]\n", argv[0]);
    return 2;
  }
  vips_concurrency_set(1);
  vips_cache_set_max(0); /* every run decodes again */
  const int width = atoi(argv[2]), runs = argc > 3 ? atoi(argv[3]) : 5;
  const double gap = argc > 4 ? atof(argv[4]) : 0.0;
  double ms[64];
  long size = 0;
  for (int i = 0; i < runs && i < 64; ++i) {
    const double start = cpu_ms();
    size = logo(argv[1], width, gap);
    ms[i] = cpu_ms() - start;
    if (size < 0) {
      fprintf(stderr, "%s\n", vips_error_buffer());
      return 1;
    }
  }
  qsort(ms, (size_t)(runs < 64 ? runs : 64), sizeof ms[0], cmp);
  printf("pipeline_ms %.1f\nlogo_bytes %ld\n", ms[(runs < 64 ? runs : 64) / 2], size);
  return 0;
}
