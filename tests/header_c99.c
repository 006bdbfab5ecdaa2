/* Catches C++-only constructs creeping into the public header. */
#include "packdiff.h"

/* Uses the public header from C: stub callbacks fill its two callback structs, and bsdiff and
   bspatch are assigned to pointers with their signatures spelled out, so a changed parameter type
   draws a compiler diagnostic. */
static int32_t null_write(struct bsdiff_sink *sink, const void *data, int32_t length) {
  (void)sink;
  (void)data;
  (void)length;
  return 0;
}

static int null_read(struct bspatch_source *source, void *buffer, int32_t length) {
  (void)source;
  (void)buffer;
  (void)length;
  return -1;
}

int packdiff_header_is_c99(void);
int packdiff_header_is_c99(void) {
  struct bsdiff_sink sink = {0, 0, 0, null_write};
  struct bspatch_source source = {0, null_read};
  int (*diff)(const uint8_t *, int64_t, const uint8_t *, int64_t, struct bsdiff_sink *) = bsdiff;
  int (*patch)(const uint8_t *, int64_t, uint8_t *, int64_t, struct bspatch_source *) = bspatch;
  /* Yields 1 when all four pointers are set. */
  return sink.write != 0 && source.read != 0 && diff != 0 && patch != 0;
}
