// Byte strings through text and back: nothing lost, valid UTF-8 shown as its characters.

#include "app/bytetext.h"

#include <QtTest>
#include <string>

using namespace morlaken;

// Checks that textFromBytes() and bytesFromText() are inverse on any byte string. Each table row
// gives the bytes and the exact text expected, and the test compares the text first, then the way
// back. Valid UTF-8 becomes its characters, while a byte b that is not part of a valid sequence
// becomes the single unit U+DC00 + b, so 0xE9 shows as U+DCE9.
class TestByteText : public QObject {
    Q_OBJECT

private slots:
    void roundTripKeepsEveryByte_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        const QChar e9(0xDCE9);
        QTest::newRow("ascii path")
            << QByteArray("/home/anna/Bilder/") << QStringLiteral("/home/anna/Bilder/");
        QTest::newRow("utf-8 umlaut") << QByteArray("/B\xc3\xa4r/") << QStringLiteral("/Bär/");
        QTest::newRow("latin-1 byte") << QByteArray("caf\xe9") << (QStringLiteral("caf") + e9);
        QTest::newRow("four-byte character")
            << QByteArray("\xf0\x9f\x93\xb7") << QString::fromUtf8("\xf0\x9f\x93\xb7");
        QTest::newRow("overlong slash")
            << QByteArray("\xc0\xaf") << (QString(QChar(0xDCC0)) + QChar(0xDCAF));
        // These three bytes would decode to U+DCE9, the very unit that stands for a lone byte
        // 0xE9. Decoded as one character they would come back as one byte, so each byte is escaped
        // by itself.
        QTest::newRow("encoded surrogate")
            << QByteArray("\xed\xb3\xa9")
            << (QString(QChar(0xDCED)) + QChar(0xDCB3) + QChar(0xDCA9));
        QTest::newRow("cut sequence")
            << QByteArray("\xe2\x82") << (QString(QChar(0xDCE2)) + QChar(0xDC82));
        QTest::newRow("beyond U+10FFFF")
            << QByteArray("\xf4\x90\x80\x80")
            << (QString(QChar(0xDCF4)) + QChar(0xDC90) + QChar(0xDC80) + QChar(0xDC80));
        QTest::newRow("lone continuation")
            << QByteArray("a\x80z") << (QStringLiteral("a") + QChar(0xDC80) + QStringLiteral("z"));
    }
    void roundTripKeepsEveryByte() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        const std::string original(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const QString text = textFromBytes(original);
        QCOMPARE(text, shown);
        QCOMPARE(bytesFromText(text), original);
    }

    void everyByteValueSurvives() {
        std::string all;
        for (int b = 0; b < 256; ++b)
            all.push_back(static_cast<char>(b));
        QVERIFY(bytesFromText(textFromBytes(all)) == all);
    }

    // U+D800 stands for no byte, so the way back writes U+FFFD in UTF-8.
    void loneSurrogateOfAnotherOriginBecomesAReplacementCharacter() {
        QCOMPARE(bytesFromText(QString(QChar(0xD800))), std::string("\xef\xbf\xbd"));
    }
};

QTEST_APPLESS_MAIN(TestByteText)
#include "tst_bytetext.moc"
