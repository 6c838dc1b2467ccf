// Measures what counting stamped messages costs, beside the least the same work could cost, in
// the same run, in rounds taking turns (medians and ranges):
//   recording a round trip: LatencyHistogram::record, beside incrementing a counter of a flat
//     array chosen by the value's bits (the least any histogram does) and appending the value to
//     a vector reserved in advance (what keeping every value for exact percentiles costs, before
//     sorting them); the values log-uniform from 1 us to 10 ms, as loopback and LAN round trips;
//   an interval's end: the summary of a histogram with values across its whole range, merging
//     it into the run's and clearing it;
//   reading stamps out of a stream: 64-byte and 1400-byte stamped messages in 64 KiB reads
//     through ArrivalCounter::stream (finding each header, checking it, counting its sequence
//     and jitter), beside memcpy of the same reads;
//   datagrams: ArrivalCounter::datagram per 64-byte stamped datagram, beside memcpy of each;
//   the sender's side: EchoMatcher::stamp, encodeStamp and the echo's match, per message.
//
//   measurebench [rounds]   (default 3)
#include "arrivalcounter.h"
#include "echomatcher.h"
#include "latencyhistogram.h"
#include "stampheader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()> &work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figure
{
    std::string name;
    std::string unit;
    std::vector<double> rounds;
};

void print(const std::vector<Figure> &figures, size_t peer)
{
    for (const Figure &f : figures) {
        const auto [low, high] = std::minmax_element(f.rounds.begin(), f.rounds.end());
        std::printf("  %-44s %9.2f %s (range %.2f-%.2f)", f.name.c_str(), median(f.rounds), f.unit.c_str(), *low, *high);
        if (&f != &figures[peer])
            std::printf("  %.2f x %s", median(f.rounds) / median(figures[peer].rounds), figures[peer].name.c_str());
        std::printf("\n");
    }
}

// Keeps the compiler from dropping work whose result is not used.
volatile quint64 sink;

std::vector<char> stampedStream(int messageSize, size_t bytes)
{
    std::vector<char> stream;
    stream.reserve(bytes + size_t(messageSize));
    const quint32 payload = quint32(messageSize - rill::StampHeader::Size);
    for (quint32 sequence = 0; stream.size() < bytes; ++sequence) {
        char header[rill::StampHeader::Size];
        rill::encodeStamp({sequence, payload, qint64(sequence) * 1000}, header);
        stream.insert(stream.end(), header, header + sizeof header);
        stream.insert(stream.end(), payload, char(sequence));
    }
    stream.resize(bytes / size_t(messageSize) * size_t(messageSize));
    return stream;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("Measuring the path: %d rounds in turns; medians and ranges. Figures taken while\n"
                "other work runs on the machine are indicative only: compare the ratios.\n\n", rounds);

    // Recording.
    std::mt19937_64 random(27);
    std::vector<qint64> values(1 << 20);
    for (qint64 &v : values)
        v = qint64(std::exp(std::uniform_real_distribution<double>(std::log(1e3), std::log(1e7))(random)));
    constexpr int passes = 64;
    const double recorded = double(values.size()) * passes;
    std::vector<Figure> record = {{"flat array counter (the least)", "ns/value", {}},
                                  {"LatencyHistogram::record", "ns/value", {}},
                                  {"vector::push_back, reserved", "ns/value", {}}};
    for (int round = 0; round < rounds; ++round) {
        std::vector<quint64> flat(4096);
        record[0].rounds.push_back(secondsOf([&] {
            for (int pass = 0; pass < passes; ++pass)
                for (qint64 v : values)
                    ++flat[size_t(v >> 8) & 4095];
        }) * 1e9 / recorded);
        sink = flat[7];
        rill::LatencyHistogram histogram;
        record[1].rounds.push_back(secondsOf([&] {
            for (int pass = 0; pass < passes; ++pass)
                for (qint64 v : values)
                    histogram.record(v);
        }) * 1e9 / recorded);
        sink = quint64(histogram.count());
        std::vector<qint64> kept;
        kept.reserve(values.size() * passes);
        record[2].rounds.push_back(secondsOf([&] {
            for (int pass = 0; pass < passes; ++pass)
                for (qint64 v : values)
                    kept.push_back(v);
        }) * 1e9 / recorded);
        sink = quint64(kept.size());
    }
    std::printf("Recording a round trip (%.0f million values, 1 us to 10 ms)\n", recorded / 1e6);
    print(record, 0);

    // An interval's end, with values over the whole range (the most it walks).
    std::vector<Figure> interval = {{"summary + merge + clear, whole range", "us", {}}};
    for (int round = 0; round < rounds; ++round) {
        rill::LatencyHistogram run;
        rill::LatencyHistogram current;
        constexpr int intervals = 200;
        double seconds = 0;
        for (int i = 0; i < intervals; ++i) {
            current.record(0);
            current.record(rill::LatencyHistogram::HighestValue);
            for (int k = 0; k < 1000; ++k)
                current.record(values[size_t(i * 1000 + k)]);
            seconds += secondsOf([&] {
                sink = quint64(current.summary().p999);
                run.merge(current);
                current.clear();
            });
        }
        interval[0].rounds.push_back(seconds * 1e6 / intervals);
    }
    std::printf("\nAn interval's end, once a second\n");
    print(interval, 0);

    // Streams.
    constexpr size_t streamBytes = size_t(256) << 20;
    constexpr size_t readSize = 64 << 10;
    for (const int messageSize : {64, 1400}) {
        const std::vector<char> stream = stampedStream(messageSize, streamBytes);
        std::vector<char> buffer(readSize);
        std::vector<Figure> figures = {{"memcpy of each read", "GB/s", {}},
                                       {"ArrivalCounter::stream", "GB/s", {}}};
        for (int round = 0; round < rounds; ++round) {
            figures[0].rounds.push_back(double(stream.size()) / 1e9 / secondsOf([&] {
                for (size_t at = 0; at < stream.size(); at += readSize)
                    std::memcpy(buffer.data(), stream.data() + at, std::min(readSize, stream.size() - at));
            }));
            sink = quint64(buffer[5]);
            rill::ArrivalCounter counter;
            figures[1].rounds.push_back(double(stream.size()) / 1e9 / secondsOf([&] {
                for (size_t at = 0; at < stream.size(); at += readSize)
                    counter.stream(stream.data() + at, qsizetype(std::min(readSize, stream.size() - at)), qint64(at));
            }));
            const rill::ArrivalCounts counts = counter.counts();
            if (counts.received != qint64(stream.size()) / messageSize || counts.lost || counts.unstampedBytes) {
                std::fprintf(stderr, "measurebench: the stream was miscounted\n");
                return 2;
            }
        }
        std::printf("\nReading a stream of %d-byte stamped messages in 64 KiB reads (%zu MiB)\n", messageSize,
                    stream.size() >> 20);
        print(figures, 0);
    }

    // Datagrams.
    {
        const std::vector<char> datagrams = stampedStream(64, size_t(64) << 20);
        const size_t count = datagrams.size() / 64;
        char buffer[64];
        std::vector<Figure> figures = {{"memcpy of each datagram", "ns/datagram", {}},
                                       {"ArrivalCounter::datagram", "ns/datagram", {}}};
        for (int round = 0; round < rounds; ++round) {
            figures[0].rounds.push_back(secondsOf([&] {
                for (size_t i = 0; i < count; ++i) {
                    std::memcpy(buffer, datagrams.data() + i * 64, 64);
                    sink = quint64(buffer[i % 64]);
                }
            }) * 1e9 / double(count));
            rill::ArrivalCounter counter;
            figures[1].rounds.push_back(secondsOf([&] {
                for (size_t i = 0; i < count; ++i)
                    counter.datagram(datagrams.data() + i * 64, 64, qint64(i));
            }) * 1e9 / double(count));
            sink = quint64(counter.counts().received);
        }
        std::printf("\n64-byte stamped datagrams, one at a time (%zu)\n", count);
        print(figures, 0);
    }

    // The sender: a stamp, its header, its echo matched.
    {
        constexpr int messages = 10000000;
        std::vector<Figure> figures = {{"encodeStamp alone", "ns/message", {}},
                                       {"stamp + encode + echo matched", "ns/message", {}}};
        for (int round = 0; round < rounds; ++round) {
            char message[64] = {};
            figures[0].rounds.push_back(secondsOf([&] {
                for (int i = 0; i < messages; ++i) {
                    rill::encodeStamp({quint32(i), 40, i}, message);
                    sink = quint64(message[9]);
                }
            }) * 1e9 / messages);
            rill::LatencyHistogram roundTrips;
            rill::EchoMatcher matcher(roundTrips);
            figures[1].rounds.push_back(secondsOf([&] {
                for (int i = 0; i < messages; ++i) {
                    rill::encodeStamp(matcher.stamp(40, qint64(i) * 1000), message);
                    matcher.datagramEcho(message, sizeof message, qint64(i) * 1000 + 20000);
                }
            }) * 1e9 / messages);
            sink = quint64(roundTrips.count());
        }
        std::printf("\nThe sender's side, per message (%d)\n", messages);
        print(figures, 0);
    }
    return 0;
}
