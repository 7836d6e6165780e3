/*
 * Checks the settings catalogue against three backings: the platform settings file, the shared
 * Settings::app() object and a MemoryStore. The table-driven tests prepare the file as raw text
 * through rawconf, or leave it missing, then read one key by name with getByName() and compare it
 * with the row's expected value. The file is the state these tests share, so init() deletes it
 * before each case and no case sees what an earlier one stored. The round-trip and app() tests
 * write through Settings and check what reaches the file or a second reader.
 */
#include <QSettings>
#include <QTest>

#include <functional>

#include "core/keys.h"
#include "core/settings.h"
#include "core/settingsstore.h"
#include "tests/core/rawconf.h"

namespace {

// Reads a catalogue key by its catalogue name through a fresh Settings over
// the platform settings file, as the program does.
QVariant getByName(const Settings& s, const QString& name)
{
    using Getter = std::function<QVariant(const Settings&)>;
    // The keys have different value types, so each lambda wraps its typed result in a QVariant and
    // a table row can choose a key at run time by text. The table is static and built on the first
    // call. A key needs an entry here before a row can name it.
    static const QHash<QString, Getter> getters = {
        {QStringLiteral("preferHq"), [](const Settings& s) { return QVariant(s.get(keys::preferHq)); }},
        {QStringLiteral("ignoreTitles"), [](const Settings& s) { return QVariant(s.get(keys::ignoreTitles)); }},
        {QStringLiteral("volume"), [](const Settings& s) { return QVariant(s.get(keys::volume)); }},
        {QStringLiteral("shuffle"), [](const Settings& s) { return QVariant(s.get(keys::shuffle)); }},
        {QStringLiteral("repeatMode"), [](const Settings& s) { return QVariant(s.get(keys::repeatMode)); }},
        {QStringLiteral("ytDlpPath"), [](const Settings& s) { return QVariant(s.get(keys::ytDlpPath)); }},
        {QStringLiteral("ytUseManaged"), [](const Settings& s) { return QVariant(s.get(keys::ytUseManaged)); }},
        {QStringLiteral("theme"), [](const Settings& s) { return QVariant(s.get(keys::theme)); }},
        {QStringLiteral("themeFile"), [](const Settings& s) { return QVariant(s.get(keys::themeFile)); }},
        {QStringLiteral("visualizer"), [](const Settings& s) { return QVariant(s.get(keys::visualizer)); }},
        {QStringLiteral("visualizerShader"), [](const Settings& s) { return QVariant(s.get(keys::visualizerShader)); }},
        {QStringLiteral("restoreQueue"), [](const Settings& s) { return QVariant(s.get(keys::restoreQueue)); }},
        {QStringLiteral("autoPlay"), [](const Settings& s) { return QVariant(s.get(keys::autoPlay)); }},
        {QStringLiteral("autoSync"), [](const Settings& s) { return QVariant(s.get(keys::autoSync)); }},
        {QStringLiteral("audioDevice"), [](const Settings& s) { return QVariant(s.get(keys::audioDevice)); }},
        {QStringLiteral("discordEnabled"), [](const Settings& s) { return QVariant(s.get(keys::discordEnabled)); }},
        {QStringLiteral("discordAppId"), [](const Settings& s) { return QVariant(s.get(keys::discordAppId)); }},
    };
    // A name without an entry gives an invalid QVariant. That is unequal to the valid values in
    // the tables, so a misspelt row name fails its test instead of passing unnoticed.
    const auto it = getters.constFind(name);
    return it == getters.constEnd() ? QVariant() : (*it)(s);
}

// Each call makes a new Settings that owns its own store, so a value set through one call and read
// through another has to pass through the store and not through a member of the same object.
Settings fileSettings()
{
    return Settings(std::make_unique<QSettingsStore>());
}

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once for each row.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init() asks for rawconf::path().
    void initTestCase() { rawconf::setNames(); }

    // Runs before each test function and again before each data row. A file that is already
    // missing makes remove() return false, which does no harm here.
    void init() { QFile::remove(rawconf::path()); }

    // Holds one row for each entry in getters. The defaults of volume, theme and restoreQueue are
    // the telling ones, as 80, "system" and true cannot be confused with the 0, empty text or
    // false of an unset value.
    void defaults_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("preferHq") << "preferHq" << QVariant(0);
        QTest::newRow("ignoreTitles") << "ignoreTitles" << QVariant(QStringList());
        QTest::newRow("volume") << "volume" << QVariant(80);
        QTest::newRow("shuffle") << "shuffle" << QVariant(false);
        QTest::newRow("repeatMode") << "repeatMode" << QVariant(0);
        QTest::newRow("ytDlpPath") << "ytDlpPath" << QVariant(QString());
        QTest::newRow("ytUseManaged") << "ytUseManaged" << QVariant(false);
        QTest::newRow("theme") << "theme" << QVariant(QStringLiteral("system"));
        QTest::newRow("themeFile") << "themeFile" << QVariant(QString());
        QTest::newRow("visualizer") << "visualizer" << QVariant(false);
        QTest::newRow("visualizerShader") << "visualizerShader" << QVariant(QString());
        QTest::newRow("restoreQueue") << "restoreQueue" << QVariant(true);
        QTest::newRow("autoPlay") << "autoPlay" << QVariant(false);
        QTest::newRow("autoSync") << "autoSync" << QVariant(false);
        QTest::newRow("audioDevice") << "audioDevice" << QVariant(QByteArray());
        QTest::newRow("discordEnabled") << "discordEnabled" << QVariant(false);
        QTest::newRow("discordAppId") << "discordAppId" << QVariant(QString());
    }
    void defaults()
    {
        QFETCH(QString, name);
        QFETCH(QVariant, expected);
        // Missing file, then an existing but empty one.
        QCOMPARE(getByName(fileSettings(), name), expected);
        rawconf::write("");
        QCOMPARE(getByName(fileSettings(), name), expected);
        // The same default must come from a store that has no file behind it, so the defaults do
        // not depend on QSettingsStore.
        QCOMPARE(getByName(Settings(std::make_unique<MemoryStore>()), name), expected);
    }

    // Each row is a whole file, a catalogue name and the typed result. The group and key in the
    // file can differ from the catalogue name: repeatMode is stored as playback/repeat,
    // audioDevice as audio/outputDevice and ytUseManaged as ytdlp/useManaged.
    void rawFile_data()
    {
        QTest::addColumn<QByteArray>("conf");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("number text") << QByteArray("[playback]\nvolume=55\n") << "volume" << QVariant(55);
        // The default stands in for a missing key, not for a bad value. Without a volume line the
        // result is 80, but "loud" is present, fails to convert and gives 0.
        QTest::newRow("not a number gives 0, not the default")
            << QByteArray("[playback]\nvolume=loud\n") << "volume" << QVariant(0);
        QTest::newRow("empty number gives 0") << QByteArray("[playback]\nvolume=\n") << "volume" << QVariant(0);
        // The text 1.5 is neither rounded to 2 nor cut to 1; it fails as an integer and gives 0.
        QTest::newRow("fraction is no integer") << QByteArray("[playback]\nvolume=1.5\n") << "volume" << QVariant(0);
        QTest::newRow("preferHq") << QByteArray("[playback]\npreferHq=2\n") << "preferHq" << QVariant(2);
        QTest::newRow("repeat") << QByteArray("[playback]\nrepeat=1\n") << "repeatMode" << QVariant(1);

        QTest::newRow("bool true") << QByteArray("[playback]\nshuffle=true\n") << "shuffle" << QVariant(true);
        // Text becomes a bool by QVariant's rule: empty text, "0" and "false" in any case are
        // false, and other text is true. So "yes" is true, and "no" would be as well.
        QTest::newRow("bool any other text is true") << QByteArray("[playback]\nshuffle=yes\n") << "shuffle"
                                                     << QVariant(true);
        QTest::newRow("bool 1") << QByteArray("[ytdlp]\nuseManaged=1\n") << "ytUseManaged" << QVariant(true);
        // The rows that expect false use restoreQueue because its default is true, so false can
        // only have come from the stored text.
        QTest::newRow("bool FALSE in capitals") << QByteArray("[ui]\nrestoreQueue=FALSE\n") << "restoreQueue"
                                                << QVariant(false);
        QTest::newRow("bool 0") << QByteArray("[ui]\nrestoreQueue=0\n") << "restoreQueue" << QVariant(false);
        QTest::newRow("bool empty text is false, not the default")
            << QByteArray("[ui]\nrestoreQueue=\n") << "restoreQueue" << QVariant(false);
        QTest::newRow("visualizer") << QByteArray("[ui]\nvisualizer=true\n") << "visualizer" << QVariant(true);
        QTest::newRow("autoPlay") << QByteArray("[ui]\nautoPlay=true\n") << "autoPlay" << QVariant(true);
        QTest::newRow("autoSync") << QByteArray("[library]\nautoSync=true\n") << "autoSync" << QVariant(true);
        QTest::newRow("discord enabled") << QByteArray("[discord]\nenabled=true\n") << "discordEnabled"
                                         << QVariant(true);

        QTest::newRow("theme") << QByteArray("[ui]\ntheme=dark\n") << "theme" << QVariant(QStringLiteral("dark"));
        // A stored empty theme does not turn into "system", so code that reads this key has to
        // cope with empty text.
        QTest::newRow("empty theme text stays empty") << QByteArray("[ui]\ntheme=\n") << "theme"
                                                      << QVariant(QString(""));
        QTest::newRow("theme file") << QByteArray("[ui]\nthemeFile=/home/u/look.qss\n") << "themeFile"
                                    << QVariant(QStringLiteral("/home/u/look.qss"));
        QTest::newRow("shader") << QByteArray("[ui]\nvisualizerShader=plasma\n") << "visualizerShader"
                                << QVariant(QStringLiteral("plasma"));
        QTest::newRow("yt-dlp path") << QByteArray("[ytdlp]\npath=/opt/bin/yt-dlp\n") << "ytDlpPath"
                                     << QVariant(QStringLiteral("/opt/bin/yt-dlp"));
        // The value looks like a number but must arrive as a QString; rawFile() compares the types
        // as well as the values.
        QTest::newRow("digits stay text") << QByteArray("[discord]\nappId=1234\n") << "discordAppId"
                                          << QVariant(QStringLiteral("1234"));

        // QSettings marks a byte array in the file as @ByteArray(...), while unmarked text is read
        // as a string. Both forms must reach the caller as a QByteArray.
        QTest::newRow("device as byte array") << QByteArray("[audio]\noutputDevice=@ByteArray(alsa:hw1)\n")
                                              << "audioDevice" << QVariant(QByteArray("alsa:hw1"));
        QTest::newRow("device as plain text") << QByteArray("[audio]\noutputDevice=pulse-sink\n") << "audioDevice"
                                              << QVariant(QByteArray("pulse-sink"));

        // An unquoted comma splits the value into a list, and the blank after it is not part of
        // the second element.
        QTest::newRow("list") << QByteArray("[playback]\nignoreTitles=live, demo\n") << "ignoreTitles"
                              << QVariant(QStringList{QStringLiteral("live"), QStringLiteral("demo")});
        // Two layers of escaping apply. The C++ literal puts two backslashes before each bracket
        // in the file, and the INI reader turns each pair into one. The quotes keep the comma
        // inside the first element, so the result has two elements and not three.
        QTest::newRow("list with a quoted comma and a backslash")
            << QByteArray("[playback]\nignoreTitles=\"demo, take 2\", \\\\(remix\\\\)\n") << "ignoreTitles"
            << QVariant(QStringList{QStringLiteral("demo, take 2"), QStringLiteral("\\(remix\\)")});
        // Without a comma QSettings returns a plain string, which the getter must still deliver as
        // a list of one.
        QTest::newRow("one element") << QByteArray("[playback]\nignoreTitles=(?i)karaoke\n") << "ignoreTitles"
                                     << QVariant(QStringList{QStringLiteral("(?i)karaoke")});
    }
    void rawFile()
    {
        QFETCH(QByteArray, conf);
        QFETCH(QString, name);
        QFETCH(QVariant, expected);
        rawconf::write(conf);
        const QVariant got = getByName(fileSettings(), name);
        // Qt 6 compares numeric variants by value, so QVariant(false) equals QVariant(0). Checking
        // the type first catches a getter that returns the right number in the wrong type.
        QCOMPARE(got.metaType(), expected.metaType());
        QCOMPARE(got, expected);
    }

    // These lists are hard to keep in INI text: commas separate elements, quotes and backslashes
    // are escapes, outer blanks can be dropped, and a leading @ marks a typed value.
    void ignoreTitlesRoundTrip_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::newRow("empty") << QStringList();
        QTest::newRow("one element") << QStringList{QStringLiteral("^intro$")};
        QTest::newRow("one element with a comma") << QStringList{QStringLiteral("demo, take 2")};
        // One empty string must not come back as a list with no elements.
        QTest::newRow("one empty element") << QStringList{QString()};
        QTest::newRow("backslashes") << QStringList{QStringLiteral("\\(live\\)"), QStringLiteral("a\\\\b")};
        QTest::newRow("commas, quotes, semicolons and blanks")
            << QStringList{QStringLiteral(" lead"), QStringLiteral("trail "), QStringLiteral("a,b,c"),
                           QStringLiteral("say \"hi\""), QStringLiteral("x;y"), QStringLiteral("=eq")};
        QTest::newRow("non-ASCII and an @ in front")
            << QStringList{QStringLiteral("@Variant(x)"), QStringLiteral("\u00fcber"), QStringLiteral("\u266b")};
    }
    void ignoreTitlesRoundTrip()
    {
        QFETCH(QStringList, list);
        fileSettings().set(keys::ignoreTitles, list);
        // The empty list equals the default of this key, so without this check that row would pass
        // even if set() had written nothing.
        QVERIFY(!rawconf::read().isEmpty());
        QCOMPARE(fileSettings().get(keys::ignoreTitles), list);
    }

    void writesAreOnDiskAtOnce()
    {
        Settings& app = Settings::app();
        // Repeated calls must give the same object, not equal copies.
        QCOMPARE(&Settings::app(), &app);
        app.set(keys::shuffle, true);
        QCOMPARE(app.get(keys::shuffle), true);
        QCOMPARE(fileSettings().get(keys::shuffle), true);
        app.set(keys::volume, 33);
        // Looks at the file text, so a value still waiting in memory for a later sync does not
        // pass.
        QVERIFY(rawconf::read().contains("volume=33"));

        // A value written directly through the settings file is seen next.
        QSettings().setValue(QStringLiteral("ui/theme"), QStringLiteral("custom"));
        QCOMPARE(app.get(keys::theme), QStringLiteral("custom"));

        // A cleared file reads as the defaults again.
        app.set(keys::restoreQueue, false);
        // Storing false, the opposite of the default, makes the later true proof that the default
        // is back. Likewise volume goes from 33 to 80. Both reads use the same app object, so it
        // must not hold on to values it has returned before.
        QCOMPARE(app.get(keys::restoreQueue), false);
        QSettings().clear();
        QCOMPARE(app.get(keys::restoreQueue), true);
        QCOMPARE(app.get(keys::volume), 80);
    }

    void memoryStore()
    {
        MemoryStore store;
        // A missing key returns the fallback passed by the caller. The two writes after this show
        // that a later value replaces an earlier one along with its type, here an int by a string.
        QCOMPARE(store.value(QStringLiteral("a/b"), 7), QVariant(7));
        store.setValue(QStringLiteral("a/b"), 1);
        store.setValue(QStringLiteral("a/b"), QStringLiteral("two"));
        QCOMPARE(store.value(QStringLiteral("a/b"), 7), QVariant(QStringLiteral("two")));

        // init() has removed the settings file, so its absence at the end shows that these writes
        // stayed in memory.
        Settings s(std::make_unique<MemoryStore>());
        s.set(keys::audioDevice, QByteArray("dev"));
        QCOMPARE(s.get(keys::audioDevice), QByteArray("dev"));
        s.set(keys::ignoreTitles, {QStringLiteral("x")});
        QCOMPARE(s.get(keys::ignoreTitles), QStringList{QStringLiteral("x")});
        // Nothing reached the settings file.
        QVERIFY(!QFileInfo::exists(rawconf::path()));
    }
};

// No windows are needed, so a QCoreApplication is enough. The moc output is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
