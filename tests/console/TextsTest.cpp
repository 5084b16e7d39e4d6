// Column, status bar and caption texts.
#include <gtest/gtest.h>

#include "ConsoleTestSupport.h"
#include "console/ConsoleTexts.h"
#include "console/VersionText.h"

using namespace quview;
namespace lp = quarnet::link;

// Values up to 600 show as bytes, up to 600000 as кб (value / 1024) and above that as Mб (value /
// 1048576), with three decimals. So 601 / 1024 = 0.587, 600001 / 1048576 = 0.572, and the largest
// 32-bit value gives 4096.000.
TEST(ConsoleTexts, TrafficAndTimeOnLine) {
    const struct { std::uint32_t bytes; const char* text; } traffic[] = {
        {0, "0 б"}, {600, "600 б"}, {601, "0.587 кб"}, {600000, "585.938 кб"},
        {600001, "0.572 Mб"}, {4294967295u, "4096.000 Mб"},
    };
    for (const auto& t : traffic) EXPECT_EQ(FormatTraffic(t.bytes), QString::fromUtf8(t.text)) << t.bytes;
    EXPECT_EQ(TrafficText(600, 601), "600 б / 0.587 кб");

    // Hours are not wrapped at 24: 93784 s is 26 h 3 min 4 s, and 360000 s shows three hour
    // digits.
    const struct { std::uint32_t seconds; const char* text; } times[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"}, {360000, "100:00:00"}, {93784, "26:03:04"},
    };
    for (const auto& t : times) EXPECT_EQ(OnlineTimeText(t.seconds), QString::fromUtf8(t.text)) << t.seconds;
}

TEST(ConsoleTexts, DeviceColumns) {
    lp::DeviceRecord d;
    // The zero byte ends the model code, so the code shows as "XY" when the index has no name.
    d.modelCode = {'X', 'Y', 0, 'Z'};
    const struct {
        const char* why;
        std::uint8_t index;
        std::int8_t s0, s1;
        std::uint8_t options;
        const char* type;
        const char* events;
    } cases[] = {
        {"P41", 4, 1, 0, 0x00, "ЛТВ-П41.1.0 ver2.3", ""},
        {"RK-21 bits 0 and 4", 0, 0, 0, 0x11, "RK-21.0.0 ver2.3", "Входящий звонок, Команда SMS"},
        {"RK-21 bits 0 and 5", 0, 0, 0, 0x21, "RK-21.0.0 ver2.3", "Входящий звонок, "},
        {"P45 all bits", 6, -1, 5, 0xFF, "ЛТВ-П45.-1.5 ver2.3",
         "Входящий звонок, Расписание, Команда SMS, Аппаратные НС, Флаги внешних событий, Флаги канальных НС, "
         "Флаги НС ТС, "},
        {"model without names", 1, 0, 0, 0xFF, "ЛВ-32.0.0 ver2.3", ""},
        {"LV-36", 9, 0, 0, 0x20, "ЛВ-36.0.0 ver2.3", "Флаги НС"},
        {"unknown index shows the code", 10, 0, 0, 0x01, "XY.0.0 ver2.3", ""},
        {"index 255", 255, 0, 0, 0x01, "XY.0.0 ver2.3", ""},
    };
    // The type text is the model name, the two signed suffix numbers, then "ver" and the version,
    // so suffix -1 prints as "-1". Which option bits give event names depends on the model, and
    // some models give none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        d.modelIndex = c.index;
        d.modelSuffix = {c.s0, c.s1};
        d.version = {2, 3};
        d.options = c.options;
        EXPECT_EQ(ChanelTypeText(d), QString::fromUtf8(c.type));
        EXPECT_EQ(EventBitsText(d), QString::fromUtf8(c.events));
    }
    // A Windows-1251 ID field is converted back for display, "№" included.
    EXPECT_EQ(DeviceIdText(lp::deviceIdField(quarnet::utf8ToAnsi("Прибор №5"))), "Прибор №5");
    EXPECT_EQ(AddressText(ip(10, 0, 0, 2), 5000), "10.0.0.2:5000");
}

TEST(ConsoleTexts, ClientCaptionsStatesAndStatusBar) {
    const struct { lp::KindCode kind; const char* text; } kinds[] = {
        {lp::kindCode("QUVIEW"), "Quview 1.1.5.11"},
        {lp::kindCode("ZELTAR"), "Зелтар 1.1.5.11"},
        {lp::kindCode("MORVEX"), "Морвекс 1.1.5.11"},
        {lp::kindCode("QUVIEX"), "QUVIEX 1.1.5.11"},
        {lp::kindCode("AB"), "AB 1.1.5.11"},
        {lp::KindCode{}, "Неизвестный клиент 1.1.5.11"},
    };
    // Three kind codes have captions. Any other nonempty code shows as its own text and an empty
    // code as the unknown-client caption, each followed by the dotted version.
    for (const auto& k : kinds) EXPECT_EQ(ClientCaption(k.kind, {1, 1, 5, 11}), QString::fromUtf8(k.text));

    const lp::ClientRow client = clientRow(9, "ZELTAR", ip(10, 1, 1, 1), 4000);
    const lp::ChannelRow channel = channelRow(7, "D7", ip(10, 0, 0, 7), 5000);
    EXPECT_EQ(ChanelStateText(0, &client), "Прибор свободен");
    // Device state 1 adds the linked client's address when its record is given; state 2 has no
    // text.
    EXPECT_EQ(ChanelStateText(1, &client), "Связан с клиентом 10.1.1.1:4000");
    EXPECT_EQ(ChanelStateText(1, nullptr), "Связан с клиентом");
    EXPECT_EQ(ChanelStateText(2, &client), "");
    EXPECT_EQ(ClientStateText(0, nullptr), "Клиент свободен");
    EXPECT_EQ(ClientStateText(1, &channel), "Связан с прибором D7");
    // Client state 1 without a device record keeps the trailing space after the fixed words.
    EXPECT_EQ(ClientStateText(1, nullptr), "Связан с прибором ");
    EXPECT_EQ(ClientStateText(2, nullptr), "Режим трансляции событий");
    EXPECT_EQ(ClientStateText(3, nullptr), "");

    // The count comes first, then the received and sent totals formatted as FormatTraffic does.
    EXPECT_EQ(ChanelStatusBarText(3, 601, 0), "Приборы (Количество - 3 RX : 0.587 кб TX : 0 б)");
    EXPECT_EQ(ClientStatusBarText(0, 0, 600001), "Клиенты (Количество - 0 RX : 0 б TX : 0.572 Mб)");
}

TEST(ConsoleTexts, CompareTextFoldsOnlyLatinLetters) {
    EXPECT_EQ(CompareText("abc", "ABC"), 0);
    EXPECT_LT(CompareText("ab", "abc"), 0);
    // Latin letters compare case-insensitively, and a shorter prefix sorts first.
    EXPECT_GT(CompareText("b", "A"), 0);
    // Cyrillic compares by its Windows-1251 code: no case folding, and 'Ё' (0xA8) before 'А' (0xC0).
    EXPECT_NE(CompareText(quarnet::utf8ToAnsi("я"), quarnet::utf8ToAnsi("Я")), 0);
    EXPECT_LT(CompareText(quarnet::utf8ToAnsi("Ё"), quarnet::utf8ToAnsi("А")), 0);
    EXPECT_LT(CompareText("Z", quarnet::utf8ToAnsi("А")), 0);
}

TEST(VersionText, CaptionAndIdentifyVersion) {
    // v starts as all 9s, so each check shows which bytes GetVersionText overwrote.
    lp::VersionBytes v{9, 9, 9, 9};
    // The caption wraps the given text, and the same text is parsed into v.
    EXPECT_EQ(GetVersionText("1.2.0.1", v), "(Версия : 1.2.0.1)");
    EXPECT_EQ(v, (lp::VersionBytes{1, 2, 0, 1}));
    // Without a text, the caption lacks the closing bracket and v becomes all zeros.
    EXPECT_EQ(GetVersionText(nullptr, v), "(Версия : ");
    EXPECT_EQ(v, (lp::VersionBytes{0, 0, 0, 0}));
    // A leading space before the first number is accepted.
    GetVersionText(" 1.1.5.11", v);
    EXPECT_EQ(v, (lp::VersionBytes{1, 1, 5, 11}));
    GetVersionText("2.3", v);  // fewer numbers: the rest stay 0
    EXPECT_EQ(v, (lp::VersionBytes{2, 3, 0, 0}));
}
