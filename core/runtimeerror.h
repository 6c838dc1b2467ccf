#pragma once

#include <QString>

namespace rill {

// Error numbers that handlers treat apart, and those the socket control raises.
namespace ErrorNumber {
constexpr int Overflow = 6;
constexpr int TypeMismatch = 13;
constexpr int InvalidPropertyValue = 380;
constexpr int InvalidArgument = 10022; // a host text that is no host (a malformed address)
constexpr int AddressFamilyNotSupported = 10047;
constexpr int AddressInUse = 10048;
constexpr int AddressNotAvailable = 10049;
constexpr int ConnectionAborted = 10053;
constexpr int ConnectionReset = 10054;
constexpr int NoBufferSpace = 10055;
constexpr int NotConnected = 10057;
constexpr int SendingShutDown = 10058; // a send after the sending side was shut down
constexpr int TimedOut = 10060;
constexpr int ConnectionRefused = 10061;
constexpr int HostUnreachable = 10065;
constexpr int AccessDenied = 10013;
constexpr int HostNotFound = 11001;
constexpr int WrongState = 40006;
constexpr int NoRemoteEnd = 40018;
} // namespace ErrorNumber

// A failed step: what went wrong (number and description) and who raised it (source).
struct RuntimeError
{
    int number = 0;
    QString description;
    QString source;
};

RuntimeError overflowError(const QString &source);
RuntimeError typeMismatchError(const QString &source);
RuntimeError invalidPropertyValueError(const QString &source);

// One step of a handler under the skip-and-go-on rule: an error ends the step, not the handler.
// Returns whether the step completed.
template <typename Step>
bool skipOnError(Step &&step)
{
    try {
        step();
        return true;
    } catch (const RuntimeError &) {
        return false;
    }
}

// One step of a handler that has an error handler of its own: a raised error goes to onError,
// which returns true when the handler carries on with its next step and false when it ends.
template <typename Step, typename OnError>
bool runStep(Step &&step, OnError &&onError)
{
    try {
        step();
        return true;
    } catch (const RuntimeError &error) {
        return onError(error);
    }
}

} // namespace rill
