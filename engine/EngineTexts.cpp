/*
 * Builds every engine text once, converting the UTF-8 literals to ANSI on the first call to
 * engineTexts and returning the same object afterwards. formatText fills those formats, and
 * ByteCountText renders traffic counts with the unit texts from the same table.
 */
#include "engine/EngineTexts.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "socket/SysUtil.h"

namespace quarnet {

const EngineTexts& engineTexts() {
    // The lambda fills a local copy, so the static is complete before any caller sees it; C++ runs
    // this initializer only once, even when threads race to it.
    static const EngineTexts texts = [] {
        EngineTexts t;
        t.serverStarted = utf8ToAnsi("Сервер запущен");
        t.serverStartedDetails = utf8ToAnsi("Адрес UDP сокета - %s:%d, Адрес TCP сокета - %s:%d");
        t.serverStopped = utf8ToAnsi("Сервер остановлен");
        t.deviceRegistered = utf8ToAnsi("Подключен прибор");
        t.deviceAddressDetails = utf8ToAnsi("Адрес прибора - %s:%d");
        t.deviceMoved = utf8ToAnsi("Изменение адреса прибора");
        t.deviceMovedDetails = utf8ToAnsi("Новый адрес - %s:%d");
        t.deviceStandby = utf8ToAnsi("Прибор перешел в режим ожидания");
        t.clientAccepted = utf8ToAnsi("Клиент подключен");
        t.clientAddressDetails = utf8ToAnsi("Адрес клиента - %s:%d");
        t.clientIdentified = utf8ToAnsi("Клиент идентифицирован");
        t.deviceLinked = utf8ToAnsi("Прибор связан с клиентом");
        t.clientClosed = utf8ToAnsi("Клиент отключен");
        t.clientClosedDetails = utf8ToAnsi("Адрес клиента - %s:%d  Передано - %s / Принято - %s");
        t.event[0] = utf8ToAnsi("Подключен прибор. Прибор - %s, ID прибора - %s Адрес - %s:%d");
        t.event[1] = utf8ToAnsi("Изменение адреса прибора. ID прибора - %s Новый адрес - %s:%d");
        t.event[2] = utf8ToAnsi("Отключен прибор - %s, ID прибора - %s");
        t.event[3] = utf8ToAnsi("Подключен клиент. Адрес - %s:%d");
        t.event[4] = utf8ToAnsi("Отключен клиент. Адрес - %s:%d  Передано - %s / Принято - %s");
        t.event[5] = utf8ToAnsi("Прибор - %s ID - %s адрес - %s:%d связан с клиентом %s:%d ");
        t.event[6] = utf8ToAnsi("Прибор - %s перешел в режим ожидания. ID прибора - %s");
        t.bytesUnit = utf8ToAnsi(" б");
        t.kilobytesUnit = utf8ToAnsi(" кб");
        t.megabytesUnit = utf8ToAnsi(" Mб");
        return t;
    }();
    return texts;
}

std::string formatText(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // vsnprintf consumes a va_list, so the second pass, which writes the text, needs its own copy.
    va_copy(again, args);
    // A null buffer of size 0 makes vsnprintf only measure the output; it returns the length
    // without the terminator, or a negative value on error, which leaves the text empty.
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        // Passing size()+1 lets vsnprintf put its terminator in the byte std::string keeps past
        // the end.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string ByteCountText(std::uint32_t count) {
    const EngineTexts& t = engineTexts();
    if (count <= 600) return std::to_string(count) + t.bytesUnit;
    // Example: 2048 takes the kilobyte branch, 2048/1024 = 2.000; 700000 takes the megabyte
    // branch, 700000/1048576 ≈ 0.668.
    const bool mega = count >= 600001;
    const float quotient = static_cast<float>(count) / (mega ? 1048576.0f : 1024.0f);
    char digits[32];
    // to_chars never looks at the locale, so the separator stays a point.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, quotient, std::chars_format::fixed, 3);
    // If to_chars fails, the number part is empty and only the unit remains.
    std::string text(digits, ec == std::errc() ? end : digits);
    return text + (mega ? t.megabytesUnit : t.kilobytesUnit);
}

}  // namespace quarnet
