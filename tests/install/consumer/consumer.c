/* A program built against an installed packdiff: makes the record stream
   between two small images and applies it, through the installed header and
   library only. */
#include <packdiff.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Makes a record stream in memory with bsdiff and rebuilds the new image from it with bspatch. One
   growable buffer joins the two: append adds at size, take reads from read_at, and main frees the
   data. The exit status is 0 only if the rebuilt image matches. */
struct buffer {
  unsigned char *data;
  size_t size;
  size_t capacity;
  size_t read_at;
};

static int32_t append(struct bsdiff_sink *sink, const void *data, int32_t length) {
  struct buffer *out = sink->context;
  size_t need = out->size + (size_t)length;
  if (need > out->capacity) {
    size_t capacity = need * 2;
    /* Kept in a separate variable because a failed realloc leaves the old block allocated and
       still owned by the buffer. */
    unsigned char *grown = realloc(out->data, capacity);
    if (grown == NULL) return -1;
    out->data = grown;
    out->capacity = capacity;
  }
  memcpy(out->data + out->size, data, (size_t)length);
  out->size = need;
  return 0;
}

static int take(struct bspatch_source *source, void *buffer, int32_t length) {
  struct buffer *in = source->context;
  /* read_at never passes size, so this subtraction cannot wrap. */
  if ((size_t)length > in->size - in->read_at) return 1;
  memcpy(buffer, in->data + in->read_at, (size_t)length);
  in->read_at += (size_t)length;
  return 0;
}

int main(void) {
  enum { size = 4096 };
  static unsigned char old_data[size], new_data[size + 7], rebuilt[size + 7];
  for (int i = 0; i < size; i++) old_data[i] = (unsigned char)(i * 7 + i / 100);
  memcpy(new_data, old_data, 1000);
  memcpy(new_data + 1000, "changed", 7);
  /* 1007 + 3096 = 4103 bytes, exactly size + 7. */
  memcpy(new_data + 1007, old_data + 1000, size - 1000);

  struct buffer stream = {NULL, 0, 0, 0};
  struct bsdiff_sink sink = {&stream, malloc, free, append};
  if (bsdiff(old_data, size, new_data, size + 7, &sink) != 0) {
    fprintf(stderr, "consumer: bsdiff failed\n");
    return 1;
  }
  /* read_at is still 0, so reading starts at the first record. */
  struct bspatch_source source = {&stream, take};
  int applied = bspatch(old_data, size, rebuilt, size + 7, &source);
  free(stream.data);
  if (applied != 0 || memcmp(rebuilt, new_data, size + 7) != 0) {
    fprintf(stderr, "consumer: bspatch did not rebuild the new image\n");
    return 1;
  }
  printf("consumer: packdiff %s, %zu-byte record stream applied\n", PACKDIFF_VERSION_STRING,
         stream.size);
  return 0;
}
