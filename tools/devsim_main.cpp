// quarnet-devsim: simulated GPRS devices for manual runs, load and the benchmark.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <chrono>

#include "tools/DeviceSimulator.h"

namespace {

// Set only between a successful open() and the return of run(), so the handler reaches the
// simulator only while it exists and is running.
quarnet::devsim::DeviceSimulator* gSimulator = nullptr;

void onSignal(int) {
    if (gSimulator) gSimulator->stop();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quarnet::devsim;
    // argv + 1 skips the program name. Exit codes are 0 for help or a finished run, 2 for a bad
    // command line and 1 when open() fails.
    const ParseResult parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::fputs(parsed.message.c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "quarnet-devsim: %s\nTry 'quarnet-devsim --help'.\n", parsed.message.c_str());
        return 2;
    }
    DeviceSimulator simulator(*parsed.options);
    std::string error;
    if (!simulator.open(error)) {
        std::fprintf(stderr, "quarnet-devsim: %s\n", error.c_str());
        return 1;
    }
    // Until the handler is installed here, after open() succeeds, SIGINT and SIGTERM keep their
    // default action and end the process.
    gSimulator = &simulator;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const auto start = std::chrono::steady_clock::now();
    simulator.run();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gSimulator = nullptr;
    std::fputs(simulator.summary(elapsed).c_str(), stdout);
    return 0;
}
