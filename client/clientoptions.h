#pragma once

#include "commandline.h"
#include "headlessclient.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace rill {

// rillsend's command line: the options of the run without a window (--headless) and the same
// options as presets of the window. Read before any application object exists (CommandLine), so
// --help and bad usage are answered without a display. Checks that go beyond one option's value
// (the command line's rules, in their words):
//   --headless needs --connect or --udp; --udp is not with --connect, --file not with --text, nor
//   --json with --raw; --rate, --bitrate and --every go one at a time; --count and --duration
//   only with --every, --rate, --bitrate or --stamp; --ramp only with --connections; --randomize
//   and --half-close not with a paced run's options (--udp, --stamp, --rate, --bitrate,
//   --connections); the options that only a run without a window uses (--count, --duration,
//   --raw, --json, --interval, --linger, --idle, --half-close, --rate, --bitrate, --connections,
//   --ramp) only with --headless.
// Each refusal is one line naming the option (and its value), and exit 1.
class ClientOptions
{
public:
    ClientOptions();

    void read(int argc, char **argv);
    const CommandLine &commandLine() const { return m_line; }

    bool headless() const { return m_line.isSet(QStringLiteral("headless")); }
    HeadlessRun headlessRun() const { return m_run; }

    // The same options as the window's presets (windowmain.cpp): the payload's text or file
    // (PayloadSource::StandardInput: none), the interval (everyMs, 0: none), the random token,
    // and the server (host, empty: none).
    const HeadlessRun &windowPresets() const { return m_run; }

private:
    CommandLine m_line;
    HeadlessRun m_run;
};

} // namespace rill
