// quarnet-bench: the same device/client workloads through quarnet, socat, the simplest
// relay and plain UDP on 127.0.0.1, printed as one table with the ratios that matter.
// Every relay is started fresh for a workload and stopped after it; a watchdog ends the
// whole run (and with it every child) if it ever overstays.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/Workloads.h"

using namespace quarnet::bench;

namespace {

// Holds the command-line choices; main fills it from the flags and then turns each program path
// into an absolute one.
struct Settings {
    bool quick = false;
    std::string only;   // one workload: d2c, c2d, rtt, many, registration
    // True for every workload when only is empty, otherwise only for an exact name match, so an
    // --only value outside the listed five skips every measurement.
    bool wants(const char* workload) const { return only.empty() || only == workload; }
    BenchPaths paths;
};

// Fields are filled by position in main's two brace lists, so the order here (five durations or
// caps in seconds, then three counts) must match them.
struct Plan {
    double sendSeconds, rttSeconds, manySeconds, probeSeconds, registerCap;
    int rttIterations, manyDevices, registrations;
};

// Sets the column order of the table and the order in which relays are tried in each workload;
// row() walks this array.
const RelayKind kAll[] = {RelayKind::Quarnet, RelayKind::Socat, RelayKind::Simple, RelayKind::PlainUdp};
// Every problem noted during the run, printed at the end; if it is not empty, main returns 1.
std::vector<std::string> gFailures;

// Returns null when the relay cannot start, after recording relay, workload and error; callers
// test the pointer and skip that measurement. Main passes -1 for cpu when it does not pin.
std::unique_ptr<Relay> startOrNote(RelayKind kind, const Settings& s, int cpu, bool echo, const char* workload) {
    std::string error;
    auto relay = Relay::start(kind, s.paths, cpu, echo, error);
    if (!relay) gFailures.push_back(std::string(relayName(kind)) + " (" + workload + "): " + error);
    return relay;
}

// An empty error records nothing; otherwise the relay's own diagnostics, if it has any, are
// appended after the error. The relay pointer may be null.
void note(RelayKind kind, const char* workload, const std::string& error, const Relay* relay) {
    if (error.empty()) return;
    std::string text = std::string(relayName(kind)) + " (" + workload + "): " + error;
    if (relay && !relay->diagnostics().empty()) text += " | stderr: " + relay->diagnostics();
    gFailures.push_back(text);
}

// Millions with two decimals from 1e6 up, else thousands with one: 1234567 gives "1.23M/s", 56700
// gives "56.7k/s".
std::string rate(double perSecond) {
    char b[32];
    if (perSecond >= 1e6) std::snprintf(b, sizeof b, "%.2fM/s", perSecond / 1e6);
    else std::snprintf(b, sizeof b, "%.1fk/s", perSecond / 1e3);
    return b;
}

// share is a fraction: 0.0123 prints as "1.2%".
std::string percent(double share) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f%%", share * 100);
    return b;
}

// The label is padded to 34 columns, then one 15-wide cell per relay in kAll order, with "-" for a
// relay that has no entry because it was skipped or failed to start.
void row(const char* label, const std::map<RelayKind, std::string>& cells) {
    std::printf("%-34s", label);
    for (RelayKind k : kAll) {
        const auto it = cells.find(k);
        std::printf(" %15s", it == cells.end() ? "-" : it->second.c_str());
    }
    std::printf("\n");
}

// Callers pass 0 when the denominator was never measured, which prints n/a; a null target marks a
// figure that is only shown, with no met/NOT met verdict.
void ratio(const char* what, double value, const char* target, bool met) {
    if (value <= 0) {
        std::printf("  %-52s      n/a   (target %s)\n", what, target);
    } else if (!target) {
        std::printf("  %-52s %7.2fx\n", what, value);
    } else {
        std::printf("  %-52s %7.2fx  (target %s: %s)\n", what, value, target, met ? "met" : "NOT met");
    }
}

}  // namespace

// Parses flags, makes the program paths absolute, starts the watchdog, runs each chosen workload
// with a fresh relay per measurement, then prints the table, the quarnet-only figures, the ratios
// and any problems. Exit status is 2 for bad usage, 1 if anything was noted, otherwise 0.
int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and advances i, so the outer loop does not read it as a flag; a
        // flag with nothing after it ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quarnet-bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--quick") s.quick = true;
        else if (a == "--quarnet") s.paths.quarnet = value();
        else if (a == "--socat") s.paths.socat = value();
        else if (a == "--simple-relay") s.paths.simpleRelay = value();
        else if (a == "--workdir") s.paths.workDir = value();
        else if (a == "--only") s.only = value();
        else {
            // Any argument not handled above, --help included, prints the usage and exits with 2.
            std::fprintf(stderr,
                         "usage: quarnet-bench [--quick] --simple-relay PATH [--quarnet PATH] [--socat PATH] "
                         "[--workdir DIR] [--only d2c|c2d|rtt|many|registration]\n"
                         "Traffic goes to 127.0.0.1 only.\n");
            return 2;
        }
    }
    // Only the simple relay is required; a missing quarnet or socat path just leaves that column
    // empty.
    if (s.paths.simpleRelay.empty()) {
        std::fprintf(stderr, "quarnet-bench: --simple-relay is needed\n");
        return 2;
    }
    if (s.paths.workDir.empty()) s.paths.workDir = "/tmp";
    // Relays start in folders of their own, so a relative program path would point nowhere.
    for (std::string* path : {&s.paths.quarnet, &s.paths.socat, &s.paths.simpleRelay}) {
        if (path->empty()) continue;
        // With a null buffer realpath allocates the result, which is copied into the string and
        // then freed; it fails for a path that does not exist.
        char* absolute = ::realpath(path->c_str(), nullptr);
        if (!absolute) {
            std::fprintf(stderr, "quarnet-bench: no program at %s\n", path->c_str());
            return 2;
        }
        *path = absolute;
        std::free(absolute);
    }

    // Quick run: 0.15 s of sending, 0.5 s of round trips, 0.3 s of many links, 0.3 s of probing, a
    // 5 s registration cap, 300 round trips, 20 devices and 500 registrations.
    const Plan plan = s.quick ? Plan{0.15, 0.5, 0.3, 0.3, 5.0, 300, 20, 500}
                              : Plan{1.0, 1.2, 2.0, 2.2, 25.0, 20000, 1000, 100000};
    // Detached, so it never blocks the end of main; it fires only if the run outlasts 90 s (quick)
    // or 300 s. _exit skips stdio flushing, hence the explicit fflush of stdout first.
    std::thread([quick = s.quick] {
        std::this_thread::sleep_for(std::chrono::seconds(quick ? 90 : 300));
        std::fprintf(stderr, "quarnet-bench: the run overstayed its time; stopping everything\n");
        std::fflush(stdout);
        ::_exit(3);   // the children get SIGKILL as their parent dies
    }).detach();
    const int cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    // Pinned runs use CPU 1 when at least two CPUs are online, else CPU 0.
    const int pinCpu = cpus > 1 ? 1 : 0;

    // Keyed by block size, then relay; a relay missing from the inner map shows up as "-".
    std::map<std::size_t, std::map<RelayKind, Throughput>> d2c, c2d;
    std::map<RelayKind, Latency> rtt, rttPinned;
    // The break only leaves the relay loop, so with d2c or c2d deselected the size loop still runs
    // but measures nothing.
    for (std::size_t size : {std::size_t{64}, std::size_t{512}}) {
        for (RelayKind k : kAll) {
            if (!s.wants("d2c")) break;
            std::fprintf(stderr, "device->client %zu B through %s\n", size, relayName(k));
            // The relay exists only inside this if, so each measurement gets its own instance,
            // separate from the one before.
            if (auto relay = startOrNote(k, s, -1, false, "device->client")) {
                d2c[size][k] = deviceToClient(relay->pair(), size, plan.sendSeconds);
                note(k, "device->client", d2c[size][k].error, relay.get());
            }
        }
        for (RelayKind k : kAll) {
            if (!s.wants("c2d")) break;
            std::fprintf(stderr, "client->device %zu B through %s\n", size, relayName(k));
            if (auto relay = startOrNote(k, s, -1, false, "client->device")) {
                c2d[size][k] = clientToDevice(relay->pair(), size, plan.sendSeconds);
                note(k, "client->device", c2d[size][k].error, relay.get());
            }
        }
    }
    // The first pass is unpinned; the second puts both the relay and this thread on pinCpu. Relays
    // start with echo on here, and plainEcho is true only for plain UDP.
    for (bool pinned : {false, true}) {
        for (RelayKind k : kAll) {
            if (!s.wants("rtt")) break;
            std::fprintf(stderr, "round trips through %s%s\n", relayName(k), pinned ? " (one CPU)" : "");
            if (auto relay = startOrNote(k, s, pinned ? pinCpu : -1, true, "round trip")) {
                // Pins the driver to the relay's CPU for the pinned pass and releases it with -1
                // afterwards, so later workloads are not confined to one CPU.
                pinThisThread(pinned ? pinCpu : -1);
                auto& out = pinned ? rttPinned : rtt;
                out[k] = roundTrips(relay->pair(), k == RelayKind::PlainUdp, plan.rttIterations, plan.rttSeconds);
                pinThisThread(-1);
                note(k, "round trip", out[k].error, relay.get());
            }
        }
    }
    ManyLinks many;
    Registration reg;
    // Many links and registration run only against quarnet. With no quarnet path a problem is
    // noted, so the run ends with status 1.
    if (!s.paths.quarnet.empty()) {
        std::fprintf(stderr, "%d linked devices at 100/s through quarnet\n", plan.manyDevices);
        // The empty branch skips the workload when --only names another one; the progress line
        // above is printed anyway.
        if (!s.wants("many")) {
        } else if (auto relay = startOrNote(RelayKind::Quarnet, s, -1, false, "many links")) {
            many = manyLinks(*relay, plan.manyDevices, 100, plan.manySeconds);
            note(RelayKind::Quarnet, "many links", many.error, relay.get());
        }
        std::fprintf(stderr, "registering %d devices with quarnet\n", plan.registrations);
        if (!s.wants("registration")) {
        } else if (auto relay = startOrNote(RelayKind::Quarnet, s, -1, false, "registration")) {
            reg = registerDevices(*relay, plan.registrations, plan.probeSeconds, plan.registerCap);
            note(RelayKind::Quarnet, "registration", reg.error, relay.get());
        }
    } else {
        gFailures.push_back("quarnet: not built, its columns are empty");
    }

    // The report goes to stdout, progress lines to stderr.
    std::printf("\nquarnet-bench%s on 127.0.0.1, %d CPUs\n\n", s.quick ? " --quick (smoke run, figures mean little)" : "",
                cpus);
    std::printf("%-34s", "workload");
    for (RelayKind k : kAll) std::printf(" %15s", relayName(k));
    std::printf("\n");
    for (std::size_t size : {std::size_t{64}, std::size_t{512}}) {
        std::map<RelayKind, std::string> delivered, loss, c2dRate, c2dLoss;
        // Only relays that actually ran appear in these maps; the others print "-" through row().
        for (auto& [k, t] : d2c[size]) {
            delivered[k] = rate(t.perSecond);
            loss[k] = percent(t.loss);
        }
        for (auto& [k, t] : c2d[size]) {
            c2dRate[k] = rate(t.perSecond);
            c2dLoss[k] = percent(t.loss);
        }
        const std::string n = std::to_string(size);
        row(("device->client " + n + " B delivered").c_str(), delivered);
        row(("device->client " + n + " B loss").c_str(), loss);
        row(("client->device " + n + " B blocks").c_str(), c2dRate);
        row(("client->device " + n + " B loss").c_str(), c2dLoss);
    }
    for (bool pinned : {false, true}) {
        std::map<RelayKind, std::string> p50, p99, p999;
        for (auto& [k, l] : pinned ? rttPinned : rtt) {
            char b[32];
            std::snprintf(b, sizeof b, "%.1f", l.p50Us);
            p50[k] = b;
            std::snprintf(b, sizeof b, "%.1f", l.p99Us);
            p99[k] = b;
            std::snprintf(b, sizeof b, "%.1f", l.p999Us);
            p999[k] = b;
        }
        const std::string where = pinned ? " one CPU" : "";
        row(("round trip p50 us" + where).c_str(), p50);
        row(("round trip p99 us" + where).c_str(), p99);
        row(("round trip p99.9 us" + where).c_str(), p999);
    }
    std::printf("\nquarnet alone\n");
    // If the workload was skipped, the default-constructed structs print zeros. The delivered rate
    // is guarded against zero sending time.
    std::printf("  %d devices x 100/s, each with its own client: %llu of %llu delivered (%s), %d devices lost some;"
                " sender reached %.0f/s, %.0f/s delivered, %llu sends refused\n",
                many.devices, static_cast<unsigned long long>(many.delivered),
                static_cast<unsigned long long>(many.sent), percent(many.share).c_str(), many.devicesWithLoss,
                many.achievedRate, many.seconds > 0 ? static_cast<double>(many.delivered) / many.seconds : 0.0,
                static_cast<unsigned long long>(many.sendFailures));
    std::printf("  registration: %d of %d devices, %.0f per second\n", reg.registered, reg.wanted, reg.perSecond);
    std::printf("  resident memory: %ld kB before, %ld kB after: %.0f bytes per channel\n", reg.rssBeforeKb,
                reg.rssAfterKb, reg.bytesPerChannel);
    std::printf("  longest round-trip stall over %.1f s (one-second tick): %.2f ms idle, %.2f ms with the channels\n",
                plan.probeSeconds, reg.stallIdleMs, reg.stallLoadedMs);
    std::printf("  full channel table (0x20): %u rows, %.1f ms to the last byte%s\n", reg.tableRows, reg.tableMs,
                reg.tableSizeRight ? "" : " (size or row count WRONG)");

    // The 64-byte device->client rate, or 0 if that relay was never measured.
    auto d2cOf = [&](RelayKind k) { return d2c[64].count(k) ? d2c[64][k].perSecond : 0.0; };
    const double q = d2cOf(RelayKind::Quarnet);
    std::printf("\nratios and targets (printed, not enforced)\n");
    // For example, quarnet at 2.4M/s and socat at 1.0M/s print 2.40x, which meets the 2x target.
    ratio("quarnet / socat, device->client 64 B", d2cOf(RelayKind::Socat) > 0 ? q / d2cOf(RelayKind::Socat) : 0,
          ">= 2x", q >= 2 * d2cOf(RelayKind::Socat));
    ratio("quarnet / simple relay, device->client 64 B",
          d2cOf(RelayKind::Simple) > 0 ? q / d2cOf(RelayKind::Simple) : 0, ">= 0.8x",
          q >= 0.8 * d2cOf(RelayKind::Simple));
    ratio("quarnet / plain UDP, device->client 64 B", d2cOf(RelayKind::PlainUdp) > 0 ? q / d2cOf(RelayKind::PlainUdp) : 0,
          nullptr, true);
    // p99 from the pinned pass only, 0 if that relay has no result.
    const double qp99 = rttPinned.count(RelayKind::Quarnet) ? rttPinned[RelayKind::Quarnet].p99Us : 0;
    const double sp99 = rttPinned.count(RelayKind::Simple) ? rttPinned[RelayKind::Simple].p99Us : 0;
    ratio("quarnet p99 / simple relay p99, round trip, one CPU", sp99 > 0 ? qp99 / sp99 : 0, "<= 1.5x",
          qp99 <= 1.5 * sp99);
    // n/a when the figure was never measured, so defaults of zero are not judged.
    auto verdict = [](bool measured, bool met) { return !measured ? "n/a" : met ? "met" : "NOT met"; };
    const std::string manyLabel = std::to_string(plan.manyDevices) + " devices x 100/s delivered";
    std::printf("  %-52s %8s  (target all: %s)\n", manyLabel.c_str(), percent(many.share).c_str(),
                verdict(many.sent > 0, many.delivered == many.sent));
    std::printf("  %-52s %8.0f  (target <= 400 B: %s)\n", "bytes of resident memory per channel", reg.bytesPerChannel,
                verdict(reg.registered > 0, reg.bytesPerChannel <= 400));
    std::printf("  %-52s %8.2f  (target < 20 ms: %s)\n", "tick stall with all channels, ms", reg.stallLoadedMs,
                verdict(reg.registered > 0 && reg.stallLoadedMs >= 0, reg.stallLoadedMs < 20));
    std::printf("  %-52s %8.1f  (target < 500 ms: %s)\n", "full channel table, ms", reg.tableMs,
                verdict(reg.tableRows > 0, reg.tableSizeRight && reg.tableMs < 500));

    // Problems are listed after all the figures and turn the exit status into 1.
    if (!gFailures.empty()) {
        std::printf("\nproblems during the run\n");
        for (const auto& f : gFailures) std::printf("  %s\n", f.c_str());
        return 1;
    }
    return 0;
}
