/* The escaper a C programmer writes first, as the peer of rillhost's text and JSON forms: a
 * table of 256 entries (each byte value's escape, padded to seven bytes, and its length) built
 * once, then for each byte its entry copied whole and the output stepped on by its length. It
 * gives the same bytes as rillhost's forms (escapingbench checks this before it measures).
 *
 *   text  \r \n \t \0 \\, \xHH for the other C0 and C1 controls and DEL, bytes from 0xA0 up as
 *         two bytes of UTF-8, printable ASCII as it is;
 *   json  the inside of a JSON string of the bytes as characters U+0000 to U+00FF: \" \\ \n \r
 *         \t, \u00HH for the other controls, bytes from 0xA0 up in UTF-8, printable ASCII. */
#ifndef RILL_BENCH_TABLEESCAPER_H
#define RILL_BENCH_TABLEESCAPER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum TableStyle { TableText, TableJson };

/* The longest escape of a byte in the style: out needs room for that many bytes per byte, and 8. */
size_t tableLongest(enum TableStyle style);
/* Writes the escapes of in[0, size) to out; returns how many bytes it wrote. */
size_t tableEscape(enum TableStyle style, char *out, const unsigned char *in, size_t size);

#ifdef __cplusplus
}
#endif

#endif
