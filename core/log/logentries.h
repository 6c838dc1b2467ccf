#pragma once

#include "itemsource.h"

#include <QtGlobal>

namespace rill {

// How a log store lays out its files (internal to core/log): an item's entry in the index file,
// and a source's entry in the sources file, where the source numbered n is the entry n - 1.

struct IndexEntry
{
    quint64 end;    // where the item ends in the byte file
    qint64 wallUs;  // when it arrived
    quint32 source; // its source's number, 0 for none
    quint32 reserved;
};
static_assert(sizeof(IndexEntry) == 24);

struct SourceEntry
{
    quint8 kind;
    quint8 family; // 0 no address, 4 IPv4, 6 IPv6
    quint16 port;
    qint32 client;
    quint8 address[16];
    quint32 scope; // the interface of a scoped IPv6 address, 0 for none
    quint32 reserved;
};
constexpr qsizetype SourceEntrySize = sizeof(SourceEntry);
static_assert(SourceEntrySize == 32);

SourceEntry sourceEntry(const ItemSource &source);
ItemSource itemSource(const SourceEntry &entry);

} // namespace rill
