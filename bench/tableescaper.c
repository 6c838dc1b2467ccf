/*
 * Escapes bytes through two 256-entry tables, one per TableStyle, that build() fills on the first
 * tableEscape call and marks with built. Each byte's entry is copied whole and the output pointer
 * steps on by its length, so the next escape overwrites the padding.
 */
#include "tableescaper.h"

#include <stdio.h>
#include <string.h>

/* Seven bytes of zero-padded escape text plus its length make eight bytes, so one memcpy moves a
   whole entry. */
struct Entry
{
    char text[7];
    unsigned char length;
};

static struct Entry tables[2][256];
static int built = 0;

static void build(void)
{
    for (int style = 0; style < 2; ++style) {
        for (int b = 0; b < 256; ++b) {
            struct Entry *e = &tables[style][b];
            const char *shortForm = NULL;
            switch (b) {
            case '\\': shortForm = "\\\\"; break;
            case '\n': shortForm = "\\n"; break;
            case '\r': shortForm = "\\r"; break;
            case '\t': shortForm = "\\t"; break;
            case '\0': shortForm = style == TableText ? "\\0" : NULL; break;
            case '"': shortForm = style == TableJson ? "\\\"" : NULL; break;
            }
            memset(e->text, 0, sizeof e->text);
            if (shortForm) {
                memcpy(e->text, shortForm, 2);
                e->length = 2;
            } else if (b < 0x20 || (b >= 0x7f && b < 0xa0)) {
                char text[8];
                snprintf(text, sizeof text, style == TableText ? "\\x%02x" : "\\u00%02x", b);
                e->length = (unsigned char)strlen(text);
                memcpy(e->text, text, e->length);
            } else if (b >= 0x80) {
                /* Two-byte UTF-8 of U+0080 to U+00FF: 0xe9 gives 0xc3 0xa9. */
                e->text[0] = (char)(0xc0 | (b >> 6));
                e->text[1] = (char)(0x80 | (b & 0x3f));
                e->length = 2;
            } else {
                e->text[0] = (char)b;
                e->length = 1;
            }
        }
    }
    built = 1;
}

size_t tableLongest(enum TableStyle style)
{
    return style == TableText ? 4 : 6;
}

size_t tableEscape(enum TableStyle style, char *out, const unsigned char *in, size_t size)
{
    if (!built)
        build();
    const struct Entry *table = tables[style];
    char *to = out;
    for (size_t i = 0; i < size; ++i) {
        const struct Entry *e = &table[in[i]];
        /* Eight bytes are written even when the length is 1, so out needs eight bytes of room past
           the last escape. */
        memcpy(to, e, sizeof *e); /* the whole entry: one 8-byte move */
        to += e->length;
    }
    return (size_t)(to - out);
}
