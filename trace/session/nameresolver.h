#pragma once

#include <QHostAddress>
#include <QString>
#include <functional>

class QObject;

namespace rill {

// The outcome of a lookup: error 0 and the text found, or an error code of getaddrinfo's
// (EAI_...), InvalidHost (a text that is no host, with readRemoteHost's words) or NoThread (the
// system could make no thread to run the lookup on), with a description.
struct Resolution
{
    static constexpr int InvalidHost = -1000;
    static constexpr int NoThread = -1001;

    int error = 0;
    QString text;

    bool found() const { return error == 0; }
    bool notFound() const; // the name or address has no entry, as opposed to a failed lookup
};

// Which addresses of a name are wanted: Any takes its IPv4 address when it has one, else its
// IPv6 address; IPv4 and IPv6 take only that family's.
enum class AddressFamily { Any, IPv4, IPv6 };

// trace's name and address lookups, IPv4 and IPv6, over what readRemoteHost has read (the
// texts are read before they come here: HostToAddressText, IPDNSLookUp). Each one runs without
// blocking the caller: its outcome comes later to done, on the context object's thread, and
// never once the context is destroyed.
class NameResolver
{
public:
    using Done = std::function<void(const Resolution &)>;

    virtual ~NameResolver() = default;
    // The first address of the family asked for of a host name (ASCII, as readRemoteHost's
    // lookupName), as text (ipAddressText).
    virtual void addressOf(const QString &name, AddressFamily family, QObject *context, Done done) = 0;
    // The host name of an IPv4 or IPv6 address as it is shown (shownHostName); an address
    // without a name is not found.
    virtual void nameOf(const QHostAddress &address, QObject *context, Done done) = 0;
};

// Lookups through the system's resolver (lookUpAddresses, lookUpName), each on a thread of its
// own (callDetached); a lookup for which no thread can be made fails with NoThread, reported to
// done like any failure.
class SystemResolver : public NameResolver
{
public:
    void addressOf(const QString &name, AddressFamily family, QObject *context, Done done) override;
    void nameOf(const QHostAddress &address, QObject *context, Done done) override;
};

} // namespace rill
