// The engine's text log: one line per event, six tab-separated columns ended by CR LF,
// appended by opening and closing the file for each line so that other programs may read
// or clear the file at any time. Owned by the engine thread and called only there; it never
// reports a failure (a line that cannot be written is lost) and keeps no file open.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarnet {

class ServerLog {
public:
    using Sink = std::function<void(const std::string& utf8Line)>;

    ServerLog(std::string logFile, bool enableLog);

    // Every line (UTF-8, without CR LF) also goes here, whether or not the file is on.
    void setSink(Sink sink) { sink_ = std::move(sink); }

    // Columns 3 to 6 as Windows-1251 texts; the date and time columns are added here.
    void WriteLog(std::string_view kind, std::string_view who, std::string_view message, std::string_view details);

    // The UTF-8 line (without CR LF) for the given date and time texts; exposed for tests.
    static std::string composeLine(std::string_view date, std::string_view time, std::string_view kind,
                                   std::string_view who, std::string_view message, std::string_view details);

private:
    std::string logFile_;  // UTF-8 path as the settings hold it
    bool enableLog_;
    Sink sink_;
};

}  // namespace quarnet
