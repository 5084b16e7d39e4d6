// quview_bench: how long the console takes to apply the replies of a large server
// (10,000 devices, 1,000 clients) to its tables. Prints figures; asserts nothing.
#include <QApplication>
#include <QHeaderView>
#include <QTableView>

#include <chrono>
#include <cstdio>

#include "ConsoleTestSupport.h"

namespace lp = quarnet::link;

namespace {

// Runs the callable once and returns its wall time in milliseconds, measured with steady_clock so
// that a change of the system clock during the run cannot distort the figure.
template <typename F>
double millis(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // If no platform is chosen, the offscreen one is set, so the bench runs on a machine with no
    // display. An explicit QT_QPA_PLATFORM is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    constexpr std::uint32_t kDevices = 10000, kClients = 1000;
    std::vector<lp::ChannelRow> channels;
    std::vector<lp::ClientRow> clients;
    std::vector<lp::ChannelStatusRow> channelStatus;
    std::vector<lp::ClientStatusRow> clientStatus;
    for (std::uint32_t i = 0; i < kDevices; ++i) {
        // The ID is 100000 plus i*7919 modulo 100000, so IDs do not rise with the handle: i = 0
        // gives DEV100000, i = 1 gives DEV107919 and i = 13 gives DEV102947. Since 7919 shares no
        // factor with 100000, all 10,000 IDs differ.
        const std::string id = "DEV" + std::to_string(100000 + i * 7919 % 100000);
        // Only the first 1,000 devices are linked, each to client 50000 + i, which the client loop
        // below creates linked back to handle 1 + i. The rest carry 0.
        const std::uint32_t client = i < kClients ? 50000 + i : 0;
        // The address spreads i over the last three octets; for example, i = 9999 gives
        // 10.0.39.15.
        lp::ChannelRow r = channelRow(1 + i, id.c_str(), ip(10, (i >> 16) & 255, (i >> 8) & 255, i & 255),
                                      static_cast<std::uint16_t>(4000 + i % 1000), client);
        r.device.options = static_cast<std::uint8_t>(i);
        r.device.modelIndex = static_cast<std::uint8_t>(i % 11);
        channels.push_back(r);
        // Each status row moves seconds, received and sent on from the full row. Applying the
        // status replies therefore changes the shown text of every device row instead of finding
        // nothing to update.
        channelStatus.push_back({r.device.linkFlag, r.seconds + 1, r.received + 100, r.sent + 100, r.handle, client});
    }
    for (std::uint32_t i = 0; i < kClients; ++i) {
        // Client i gets handle 50000 + i and alternates between two kinds by parity. Its last two
        // arguments are 1 and 1 + i, which pair it with device handle 1 + i.
        lp::ClientRow r = clientRow(50000 + i, i % 2 ? "ZELTAR" : "MORVEX", ip(192, 168, (i >> 8) & 255, i & 255),
                                    static_cast<std::uint16_t>(30000 + i), 1, 1 + i);
        clients.push_back(r);
        clientStatus.push_back({1, r.seconds + 1, r.received + 5, r.sent + 5, r.handle, 1 + i});
    }
    // Both tables are concatenated into one buffer, so a single feed delivers the channel table
    // followed by the client table.
    const Bytes fullTables = cat({tableReply<lp::ChannelRow>(0x20, channels), tableReply<lp::ClientRow>(0x30, clients)});
    const Bytes statusReplies =
        cat({tableReply<lp::ChannelStatusRow>(0x21, channelStatus), tableReply<lp::ClientStatusRow>(0x31, clientStatus)});

    Console con;
    con.establish();
    std::printf("quview_bench: %u devices, %u clients; full tables %zu bytes, status replies %zu bytes\n", kDevices,
                kClients, fullTables.size(), statusReplies.size());
    // The first feed creates all rows; the second applies identical tables to rows that already
    // exist, so the two figures separate row creation from row update.
    const double first = millis([&] { con.feed(fullTables); });
    const double again = millis([&] { con.feed(fullTables); });
    const double status = millis([&] { con.feed(statusReplies); });
    // The same replies arriving in 64 KiB reads, as a socket delivers them.
    const double chunked = millis([&] {
        // This runs after the other feeds, so it also measures updating existing rows. min makes
        // the last read shorter, taking whatever remains after the final full 64 KiB step.
        for (std::size_t at = 0; at < fullTables.size(); at += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, fullTables.size() - at);
            // Received is called directly rather than feed, so replies split at arbitrary byte
            // positions, often inside a row, reach the session one piece at a time.
            con.session.Received(fullTables.data() + at, n);
        }
    });
    // Each click re-sorts all 10,000 device rows of the console that has no view attached.
    const double sortAddress = millis([&] { con.session.ChanelListViewColumnClick(2); });
    const double sortId = millis([&] { con.session.ChanelListViewColumnClick(0); });
    std::printf("  full tables, rows created:      %8.1f ms\n", first);
    std::printf("  full tables, rows updated:      %8.1f ms\n", again);
    std::printf("  full tables in 64 KiB reads:    %8.1f ms\n", chunked);
    std::printf("  status replies (both tables):   %8.1f ms\n", status);
    std::printf("  sort devices by address:        %8.1f ms\n", sortAddress);
    std::printf("  sort devices by ID (text):      %8.1f ms\n", sortId);

    // The same with the two views attached and painted, as in the window.
    Console shown;
    shown.establish();
    QTableView deviceView, clientView;
    for (QTableView* v : {&deviceView, &clientView}) {
        // Both views get fixed-height rows and the same 900 by 500 size, so each timed run paints
        // a comparable visible area.
        v->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        v->resize(900, 500);
    }
    deviceView.setModel(&shown.session.ChanelModel());
    clientView.setModel(&shown.session.ClientModel());
    deviceView.show();
    clientView.show();
    // Lets the show and the first paint finish before timing, so the first measured run does not
    // pay for them.
    QApplication::processEvents();
    // Calling processEvents inside the timed lambda makes the figure include the layout and paint
    // work that the model's signals queue in the views.
    const double viewFirst = millis([&] { shown.feed(fullTables); QApplication::processEvents(); });
    const double viewAgain = millis([&] { shown.feed(fullTables); QApplication::processEvents(); });
    const double viewStatus = millis([&] { shown.feed(statusReplies); QApplication::processEvents(); });
    std::printf("  with views: full tables, created %8.1f ms\n", viewFirst);
    std::printf("  with views: full tables, updated %8.1f ms\n", viewAgain);
    std::printf("  with views: status replies       %8.1f ms\n", viewStatus);
    // These are the row counts of the console without views. Counts of 10,000 and 1,000 confirm
    // that every generated handle produced a row.
    std::printf("  rows: %d devices, %d clients\n", con.session.ChanelModel().rowCount(),
                con.session.ClientModel().rowCount());
    return 0;
}
