/* The SquashFS library is built with every codec; this runtime links only the
   zstd and gzip decoders, which the build step uses. Images made with the others
   are refused before any of these is reached, and should one be reached anyway,
   it reports a failed decompression. */
#include <stddef.h>

int LZ4_decompress_safe(const char* source, char* dest, int compressed_size, int capacity)
{
    (void)source;
    (void)dest;
    (void)compressed_size;
    (void)capacity;
    return -1;
}

int lzo1x_decompress_safe(const unsigned char* source, unsigned long source_size, unsigned char* dest,
                          unsigned long* dest_size, void* work)
{
    (void)source;
    (void)source_size;
    (void)dest;
    (void)dest_size;
    (void)work;
    return -1; /* LZO_E_ERROR */
}

int lzma_stream_buffer_decode(unsigned long* memlimit, unsigned int flags, const void* allocator,
                              const unsigned char* in, size_t* in_pos, size_t in_size, unsigned char* out,
                              size_t* out_pos, size_t out_size)
{
    (void)memlimit;
    (void)flags;
    (void)allocator;
    (void)in;
    (void)in_pos;
    (void)in_size;
    (void)out;
    (void)out_pos;
    (void)out_size;
    return 11; /* LZMA_PROG_ERROR */
}
