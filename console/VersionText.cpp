#include "VersionText.h"

#include <cctype>
#include <cstdlib>

QString GetVersionText(const char* fileVersion, quarnet::link::VersionBytes& version) {
    version = {};
    QString text = QStringLiteral("(Версия : ");
    if (fileVersion == nullptr || *fileVersion == '\0') return text;
    text += QString::fromUtf8(fileVersion) + QLatin1Char(')');
    // Each number: leading blanks and a sign allowed, up to the first non-digit; then the
    // separator after it is skipped.
    const char* p = fileVersion;
    for (auto& part : version) {
        while (*p == ' ' || *p == '\t') ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        long value = 0;
        while (std::isdigit(static_cast<unsigned char>(*p)) && value < 1000000) value = value * 10 + (*p++ - '0');
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (negative) value = -value;
        part = static_cast<std::uint8_t>(value & 0xFF);
        if (*p == '\0') break;
        ++p;
    }
    return text;
}
