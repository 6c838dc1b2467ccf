#pragma once

#include <QString>
#include <functional>

class QObject;

namespace rill {

// The outcome of a lookup: error 0 and the text found, or an error code of getaddrinfo's
// (EAI_...), MalformedAddress or NoThread (the system could make no thread to run the lookup
// on), with a description.
struct Resolution
{
    static constexpr int MalformedAddress = -1000;
    static constexpr int NoThread = -1001;

    int error = 0;
    QString text;

    bool found() const { return error == 0; }
    bool notFound() const; // the name or address has no entry, as opposed to a failed lookup
};

// IPv4 name and address lookups. Each one runs without blocking the caller: its outcome comes
// later to done, on the context object's thread, and never once the context is destroyed.
class NameResolver
{
public:
    using Done = std::function<void(const Resolution &)>;

    virtual ~NameResolver() = default;
    // The first IPv4 address of a host name (or of a dotted address given as the name).
    virtual void addressOf(const QString &name, QObject *context, Done done) = 0;
    // The host name of a dotted IPv4 address; an address without a name is not found.
    virtual void nameOf(const QString &dottedAddress, QObject *context, Done done) = 0;
};

// Lookups through the system's resolver (getaddrinfo, getnameinfo), each on a thread of its own
// (callDetached); a lookup for which no thread can be made fails with NoThread, reported to done
// like any failure. A dotted address given as a name is answered without a thread.
class SystemResolver : public NameResolver
{
public:
    void addressOf(const QString &name, QObject *context, Done done) override;
    void nameOf(const QString &dottedAddress, QObject *context, Done done) override;
};

} // namespace rill
