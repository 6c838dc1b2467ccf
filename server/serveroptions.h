#pragma once

#include "hostport.h"
#include "recordformat.h"
#include "serversession.h"

#include <optional>

namespace rill {

class CommandLine;

// Where lines from standard input and Hello lines go without a window (--send-to).
struct SendTarget
{
    enum class Kind { AllClients, Client, Outbound };
    Kind kind = Kind::AllClients;
    int client = 0; // Client: its number
};

// rillhost's command line, for the headless mode and the window's presets alike.
//
//   --headless                 run without a window (needs --tcp, --udp, --connect or
//                              --connect-udp)
//   --tcp PORT | --udp PORT    listen (0 with --headless: a free port, named on stderr)
//   --connect HOST:PORT        the outbound TCP connection
//   --connect-udp HOST:PORT    the outbound UDP socket
//   --local-port PORT          the outbound connection's local port
//   --echo                     every arrival on the listening side goes back to its sender
//   --raw | --json             arrivals as their bytes alone, or as JSON lines (and statistics)
//   --send-to N|all|outbound   where standard input's lines and Hello lines go
//   --hello-every SECONDS      a Hello line with date and time every SECONDS
//   --hello-burst N            N numbered Hello lines as soon as the target takes them
//   --interval SECONDS         a statistics line on stderr every SECONDS
//   --duration SECONDS         end after SECONDS (as on SIGTERM)
// Values and rules are read by the command line's kinds and rules (seconds, counts, ports; "only
// with", "not with", "needs"), in their words.
// Without --headless only --tcp/--udp, --connect/--connect-udp, --local-port and --echo are
// taken (they preset the window); the others are refused there, as they mean nothing to a window.
struct ServerOptions
{
    bool headless = false;
    std::optional<ServerSession::Protocol> listenProtocol;
    quint16 listenPort = 0;
    std::optional<HostPort> connect;
    ServerSession::Protocol connectProtocol = ServerSession::Protocol::Tcp;
    std::optional<quint16> localPort;
    bool echo = false;
    OutputFormat format = OutputFormat::Text;
    SendTarget sendTo;
    qint64 helloEveryMs = 0; // 0: no Timer-mode Hello lines
    qint64 helloBurst = 0;   // 0: no burst
    qint64 intervalMs = 0;   // 0: no statistics lines, only the summary
    qint64 durationMs = 0;   // 0: until a signal ends the run, or nothing is left to do
};

void addServerOptions(CommandLine &commandLine);
// The program's summary, the first lines of --help.
QString serverSummary();
// Reads the options; bad usage ends the program (exit 1) with one line naming the option and
// the value.
ServerOptions readServerOptions(const CommandLine &commandLine);

} // namespace rill
