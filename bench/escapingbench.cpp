// Measures the escaping loops alone, in memory: the text and JSON forms of the lines (each form
// of the loop this processor runs) beside the plain C table loop of tableescaper.c, on items of
// 64 KiB (about what a TCP read brings) taken in turn from 8 MiB of input, so they come from
// memory as arrivals do rather than from a cache the last item warmed:
//   ASCII         printable text, no byte to escape;
//   lines         text lines of 20 to 100 bytes, each ending in CR LF, now and then a Latin-1
//                 letter;
//   random bytes  every byte value alike (a quarter of them controls).
// First it checks that the C loop gives the same bytes as every form. Figures: processor seconds
// per gigabyte of input, and how many times faster than the C loop of the same round (above 1:
// faster), medians and ranges over the rounds.
//
//   escapingbench [rounds [megabytes per run]]   (default 3 rounds of 256 MB)
#include "escapingforms.h"
#include "tableescaper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace rill;

namespace {

constexpr qsizetype ItemSize = 64 * 1024;
constexpr qsizetype PoolSize = 8 << 20;

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QByteArray inputOf(const std::string &kind)
{
    std::mt19937 random(3);
    QByteArray pool;
    pool.reserve(PoolSize);
    if (kind == "ASCII") {
        QByteArray plain; // printable ASCII but the backslash and the quote
        for (char c = ' '; c <= '~'; ++c) {
            if (c != '\\' && c != '"')
                plain += c;
        }
        while (pool.size() < PoolSize)
            pool += plain[random() % plain.size()];
    } else if (kind == "lines") {
        while (pool.size() < PoolSize) {
            const int length = 20 + int(random() % 80);
            for (int i = 0; i < length; ++i)
                pool += char('a' + random() % 26);
            if (random() % 8 == 0)
                pool += "\xe9";
            pool += "\r\n";
        }
    } else {
        while (pool.size() < PoolSize)
            pool += char(random());
    }
    pool.truncate(PoolSize);
    return pool;
}

struct Candidate
{
    std::string name;
    bool isC = false;
    escaping::Form form = escaping::Form::Words;
};

// Processor seconds per gigabyte of input for `megabytes` of the pool, item by item.
double secondsPerGigabyte(const Candidate &candidate, escaping::Style style, const QByteArray &pool,
                          int megabytes)
{
    const qsizetype items = qsizetype(megabytes) * 1000000 / ItemSize;
    const TableStyle tableStyle = style == escaping::Style::Text ? TableText : TableJson;
    std::vector<char> cOut(size_t(ItemSize) * tableLongest(tableStyle) + 8);
    QByteArray out;
    out.reserve(ItemSize * escaping::longestOf(style) + escaping::Slack);
    unsigned long long written = 0; // used, so no loop is left out
    const double start = threadSeconds();
    for (qsizetype item = 0; item < items; ++item) {
        const qsizetype at = (item * ItemSize) % PoolSize;
        if (candidate.isC) {
            written += tableEscape(tableStyle, cOut.data(),
                                   reinterpret_cast<const unsigned char *>(pool.constData() + at), ItemSize);
        } else {
            out.truncate(0);
            escaping::append(out, QByteArrayView(pool.constData() + at, ItemSize), style, candidate.form);
            written += out.size();
        }
    }
    const double seconds = threadSeconds() - start;
    if (written == 0)
        std::printf("(nothing written)\n");
    return seconds / (double(items) * ItemSize / 1e9);
}

// The C loop's bytes and each form's for the whole pool, compared.
bool sameBytes(const std::vector<Candidate> &candidates, escaping::Style style, const QByteArray &pool)
{
    const TableStyle tableStyle = style == escaping::Style::Text ? TableText : TableJson;
    std::vector<char> cOut(size_t(pool.size()) * tableLongest(tableStyle) + 8);
    const size_t size = tableEscape(tableStyle, cOut.data(),
                                    reinterpret_cast<const unsigned char *>(pool.constData()), size_t(pool.size()));
    const QByteArray wanted(cOut.data(), qsizetype(size));
    for (const Candidate &candidate : candidates) {
        if (candidate.isC)
            continue;
        QByteArray out;
        escaping::append(out, pool, style, candidate.form);
        if (out != wanted) {
            std::printf("the %s form gives other bytes than the C loop\n", candidate.name.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 256;
    std::vector<Candidate> candidates{{"C table loop", true}};
    for (const escaping::Form form : escaping::formsHere())
        candidates.push_back({nameOf(form), false, form});
    const std::vector<std::string> inputs{"ASCII", "lines", "random bytes"};
    const std::vector<escaping::Style> styles{escaping::Style::Text, escaping::Style::Json};
    std::vector<QByteArray> pools;
    for (const std::string &input : inputs) {
        pools.push_back(inputOf(input));
        for (const escaping::Style style : styles) {
            if (!sameBytes(candidates, style, pools.back()))
                return 1;
        }
    }
    std::printf("Escaping in memory, items of %lld KiB from %lld MiB, %d MB a run, %d rounds; the forms "
                "give the C loop's bytes\n",
                ItemSize / 1024, PoolSize >> 20, megabytes, rounds);
    // [input][style][candidate] over the rounds
    std::vector<std::vector<std::vector<std::vector<double>>>> costs(
            inputs.size(), std::vector(styles.size(), std::vector(candidates.size(), std::vector<double>())));
    auto ratios = costs;
    for (int round = 1; round <= rounds; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            for (size_t s = 0; s < styles.size(); ++s) {
                for (size_t c = 0; c < candidates.size(); ++c) {
                    costs[i][s][c].push_back(secondsPerGigabyte(candidates[c], styles[s], pools[i], megabytes));
                    ratios[i][s][c].push_back(costs[i][s][0].back() / costs[i][s][c].back());
                }
            }
        }
        std::printf("  round %d done\n", round);
        std::fflush(stdout);
    }
    std::printf("  %-13s %-5s %-13s %s\n", "input", "style", "loop", "CPU s/GB (range); times as fast as the C loop (range)");
    for (size_t i = 0; i < inputs.size(); ++i) {
        for (size_t s = 0; s < styles.size(); ++s) {
            for (size_t c = 0; c < candidates.size(); ++c) {
                const std::vector<double> &cost = costs[i][s][c];
                const std::vector<double> &ratio = ratios[i][s][c];
                std::printf("  %-13s %-5s %-13s %.3f (%.3f-%.3f)", inputs[i].c_str(),
                            styles[s] == escaping::Style::Text ? "text" : "JSON", candidates[c].name.c_str(),
                            median(cost), *std::min_element(cost.begin(), cost.end()),
                            *std::max_element(cost.begin(), cost.end()));
                if (c > 0)
                    std::printf("; %.2f x (%.2f-%.2f)", median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                                *std::max_element(ratio.begin(), ratio.end()));
                std::printf("\n");
            }
        }
    }
    return 0;
}
