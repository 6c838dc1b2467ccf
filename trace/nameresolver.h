#pragma once

#include <QString>

namespace rill {

// The outcome of a lookup: error 0 and the text found, or an error code of getaddrinfo's
// (EAI_...) or MalformedAddress, with a description.
struct Resolution
{
    static constexpr int MalformedAddress = -1000;

    int error = 0;
    QString text;

    bool found() const { return error == 0; }
    bool notFound() const; // the name or address has no entry, as opposed to a failed lookup
};

// IPv4 name and address lookups.
class NameResolver
{
public:
    virtual ~NameResolver() = default;
    // The first IPv4 address of a host name (or of a dotted address given as the name).
    virtual Resolution addressOf(const QString &name) = 0;
    // The host name of a dotted IPv4 address; an address without a name is not found.
    virtual Resolution nameOf(const QString &dottedAddress) = 0;
};

// Lookups through the system's resolver (getaddrinfo, getnameinfo), run off the window's thread
// while the window keeps handling events.
class SystemResolver : public NameResolver
{
public:
    Resolution addressOf(const QString &name) override;
    Resolution nameOf(const QString &dottedAddress) override;
};

} // namespace rill
