#include "engine/ServerLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "socket/SysUtil.h"

namespace quarnet {

namespace {

// Device IDs and kind codes come from the network; a tab or line break inside them would
// forge columns or whole lines in a file that administrators read and parse, so control
// characters are shown as '?' in the log (the wire keeps the bytes as they came).
std::string logColumn(std::string_view ansi) {
    std::string utf8 = ansiToUtf8(ansi);
    for (char& c : utf8)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return utf8;
}

}  // namespace

ServerLog::ServerLog(std::string logFile, bool enableLog) : logFile_(std::move(logFile)), enableLog_(enableLog) {}

std::string ServerLog::composeLine(std::string_view date, std::string_view time, std::string_view kind,
                                   std::string_view who, std::string_view message, std::string_view details) {
    std::string line;
    line.reserve(date.size() + time.size() + kind.size() + who.size() + message.size() * 2 + details.size() * 2 + 8);
    line.append(date).append("\t").append(time).append("\t");
    line.append(logColumn(kind)).append("\t").append(logColumn(who)).append("\t");
    line.append(logColumn(message)).append("\t").append(logColumn(details));
    return line;
}

void ServerLog::WriteLog(std::string_view kind, std::string_view who, std::string_view message,
                         std::string_view details) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[64] = "";
    char time[64] = "";
    std::strftime(date, sizeof date, "%x", &local);
    std::strftime(time, sizeof time, "%X", &local);
    const std::string line = composeLine(date, time, kind, who, message, details);

    if (sink_) sink_(line);
    if (!enableLog_ || logFile_.empty()) return;

    // Failures cost only this line: the engine never stops for its log.
    const int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string withEnd = line + "\r\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, withEnd.data(), withEnd.size());
    ::close(fd);
}

}  // namespace quarnet
