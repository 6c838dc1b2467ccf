// Runs a program with one system call made to fail, as the system would fail it:
//
//   failsyscall SYSCALL ERRNO [INDEX=VALUE]... -- PROGRAM [ARGUMENT]...
//
// SYSCALL is one of the names below; ERRNO the error number it then returns; each INDEX=VALUE
// narrows the failure to calls whose argument INDEX (0 to 5, its low 32 bits) equals VALUE, so
// "setsockopt 92 1=0 2=11" fails setsockopt(fd, SOL_IP, IP_RECVERR, ...) with ENOPROTOOPT and
// lets every other option through. Several SYSCALL ERRNO groups may come before "--", each
// with its own conditions. A seccomp filter does it (inherited by the program and its threads),
// so the program under test runs unchanged: the tests use it to show that a failed call is
// reported, not ignored, and that no failure aborts the program.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NativeArch = AUDIT_ARCH_AARCH64;
#else
#error "failsyscall knows the seccomp architecture of x86_64 and aarch64 only"
#endif

struct Named
{
    const char *name;
    long number;
};

const Named Syscalls[] = {
    {"bind", SYS_bind},         {"setsockopt", SYS_setsockopt}, {"capset", SYS_capset},
    {"clone", SYS_clone},       {"clone3", SYS_clone3},         {"socket", SYS_socket},
    {"sendto", SYS_sendto},
};

struct Rule
{
    long number = -1;
    unsigned error = 0;
    std::vector<std::pair<unsigned, unsigned>> arguments; // index, value
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "failsyscall: %s\nusage: failsyscall SYSCALL ERRNO [INDEX=VALUE]... -- PROGRAM [ARGUMENT]...\n", why);
    std::exit(125);
}

sock_filter statement(unsigned short code, unsigned k)
{
    return BPF_STMT(code, k);
}

sock_filter jump(unsigned short code, unsigned k, unsigned char whenTrue, unsigned char whenFalse)
{
    return BPF_JUMP(code, k, whenTrue, whenFalse);
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<Rule> rules;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string word = argv[i];
        const auto equals = word.find('=');
        if (equals != std::string::npos) {
            if (rules.empty())
                usage("a condition before any system call");
            const unsigned index = unsigned(std::stoul(word.substr(0, equals)));
            if (index > 5)
                usage("an argument index above 5");
            rules.back().arguments.emplace_back(index, unsigned(std::stoul(word.substr(equals + 1), nullptr, 0)));
            continue;
        }
        Rule rule;
        for (const Named &known : Syscalls) {
            if (word == known.name)
                rule.number = known.number;
        }
        if (rule.number < 0 || i + 1 >= argc)
            usage("unknown system call, or no error number");
        rule.error = unsigned(std::atoi(argv[++i]));
        rules.push_back(rule);
    }
    if (rules.empty() || i + 1 >= argc)
        usage("nothing to fail, or no program");

    // One block per rule: the number, then each condition; a mismatch goes on with the next
    // block, a full match returns the error. Anything else is allowed.
    std::vector<sock_filter> filter;
    filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0));
    filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const Rule &rule : rules) {
        const unsigned char length = static_cast<unsigned char>(2 + 2 * rule.arguments.size() + 1);
        unsigned char left = length;
        filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        left -= 1;
        filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, unsigned(rule.number), 0, left - 1));
        left -= 1;
        for (const auto &[index, value] : rule.arguments) {
            filter.push_back(statement(BPF_LD | BPF_W | BPF_ABS,
                                       unsigned(offsetof(seccomp_data, args) + 8 * index)));
            left -= 1;
            filter.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, left - 1));
            left -= 1;
        }
        filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (rule.error & SECCOMP_RET_DATA)));
    }
    filter.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

    // Root may install it without no_new_privs, which would keep a program's file capabilities
    // from being granted at exec; anyone else needs it.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        if (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            std::perror("failsyscall: seccomp");
            return 125;
        }
    }
    execvp(argv[i + 1], argv + i + 1);
    std::perror("failsyscall: exec");
    return 127;
}
