/*
 * Drives ImportDialog through its real widgets and compares what it shows and returns with what a
 * scripted yt-dlp printed. StubYtDlp writes that script and makes it the configured program, View
 * finds the widgets, and init() resets PATH and the setting before each test. Most tests follow
 * one path: prepare the stub's files, build and show the dialog, type a URL, start the check, then
 * wait for the Check button to come back on before looking at results. The stub has to exist
 * before the dialog is built, since the dialog looks for yt-dlp when it opens. The last test uses
 * the installed yt-dlp on a feed served from this machine.
 */
#include "dialogs/importdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTextDocument>

#include <csignal>
#include <sys/types.h>

#include "core/format.h"
#include "core/keys.h"
#include "core/settings.h"
#include "remote/ytdlp.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

// A yt-dlp stand-in set as the configured path: writes its arguments one
// per line and its pid, prints check.out and check.err from its folder,
// holds while check.hold exists and exits with check.code.
class StubYtDlp
{
public:
    StubYtDlp()
    {
        // Counts the stubs of this process, so two of them do not share a folder. Folders from an
        // earlier run can have the same number, hence the removal below: an old "runs" file would
        // spoil the count.
        static int serial = 0;
        dir = testsupport::testTmp() + QStringLiteral("/stub-%1").arg(++serial);
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        // The pid is written before the line in "runs", so a test that has seen runs() reach 1 can
        // read the pid. The arguments go to a temporary file that is then renamed, so a reader
        // finds a whole list and not half of one. Without check.code the script exits with 0.
        testsupport::writeScript(program(), R"(d=$(dirname "$0")
echo $$ > "$d/pid"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args.tmp"
echo run >> "$d/runs"
mv "$d/args.tmp" "$d/args"
while [ -f "$d/check.hold" ]; do sleep 0.02; done
[ -f "$d/check.out" ] && cat "$d/check.out"
[ -f "$d/check.err" ] && cat "$d/check.err" >&2
exit $(cat "$d/check.code" 2>/dev/null || echo 0)
)");
        // This setting leads the dialog to the script. It stays set when the stub goes out of
        // scope; init() clears it before the next test.
        Settings::app().set(keys::ytDlpPath, program());
    }

    QString program() const { return dir + QStringLiteral("/yt-dlp"); }
    void put(const QString& name, const QByteArray& data) const
    {
        QFile f(dir + QLatin1Char('/') + name);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(data);
    }
    void remove(const QString& name) const { QFile::remove(dir + QLatin1Char('/') + name); }
    QByteArray read(const QString& name) const
    {
        QFile f(dir + QLatin1Char('/') + name);
        // A missing file reads as empty, so before the first start runs() is 0 and args() is an
        // empty list.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList args() const { return QString::fromUtf8(read(QStringLiteral("args"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    int runs() const { return int(read(QStringLiteral("runs")).count("run")); }

    QString dir;
};

bool processGone(qint64 pid)
{
    // Signal 0 delivers nothing and just asks whether the pid exists. A process that has ended but
    // has not been waited for still counts as present, so callers poll this.
    return ::kill(pid_t(pid), 0) != 0;
}

// The dialog's widgets, found as a test or a user would see them.
struct View
{
    // Widgets are looked up by object name; a renamed one gives a null pointer, which complete()
    // reports. The Import button is reached through buttonBox, which therefore has to exist
    // already here.
    explicit View(ImportDialog* d)
        : url(d->findChild<QLineEdit*>(QStringLiteral("urlEdit")))
        , check(d->findChild<QPushButton*>(QStringLiteral("checkButton")))
        , noYtDlp(d->findChild<QLabel*>(QStringLiteral("noYtDlpLabel")))
        , status(d->findChild<QLabel*>(QStringLiteral("statusLabel")))
        , errors(d->findChild<QPlainTextEdit*>(QStringLiteral("errorBox")))
        , create(d->findChild<QCheckBox*>(QStringLiteral("createCheck")))
        , append(d->findChild<QComboBox*>(QStringLiteral("appendCombo")))
        , import(d->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok))
    {
    }

    bool complete() const { return url && check && noYtDlp && status && errors && create && append && import; }

    // As typed by the user, so that the edit handlers run.
    void type(const QString& text) const
    {
        // With everything selected, the first key replaces the old text. Given an empty string no
        // key is sent and the old text stays.
        url->selectAll();
        QTest::keyClicks(url, text);
    }

    QLineEdit* url;
    QPushButton* check;
    QLabel* noYtDlp;
    QLabel* status;
    QPlainTextEdit* errors;
    QCheckBox* create;
    QComboBox* append;
    QPushButton* import;
};

// The listing is read line by line, one JSON value on each, so joined entries need the line break.
QByteArray line(const QByteArray& json)
{
    return json + '\n';
}

} // namespace

class TestImportDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void layoutAndPreselection_data();
    void layoutAndPreselection();
    void checkResults_data();
    void checkResults();
    void playlistOptions();
    void refusedUrlRunsNothing_data();
    void refusedUrlRunsNothing();
    void blankUrlDoesNothing();
    void secondCheckIgnoredWhileRunning();
    void closingKillsTheCheck();
    void staleResultAfterEditIsDropped();
    void editAfterResultDisablesImport();
    void startFailureShown();
    void withoutYtDlp();
    void hugeUrlIsCutInTheStatus();
    void longPlaylistNameNeverWidensTheDialog();
    void realYtDlpListsLoopbackFeed();

private:
    // Read when the test object is built, before any test runs, so that init() can undo the PATH
    // that withoutYtDlp() sets.
    QByteArray originalPath = qgetenv("PATH");
};

void TestImportDialog::init()
{
    // Runs before every row as well as every plain test, so a test that stops halfway leaves
    // neither its PATH nor its stub to the next one.
    qputenv("PATH", originalPath);
    Settings::app().set(keys::ytDlpPath, QString());
}

void TestImportDialog::layoutAndPreselection_data()
{
    QTest::addColumn<QString>("appendTo");
    QTest::addColumn<QString>("current");
    QTest::newRow("existing playlist preselected") << "Road" << "Road";
    QTest::newRow("vanished playlist leaves (none)") << "Gone" << "(none)";
    QTest::newRow("no preselection") << "" << "(none)";
    // "road" differs from "Road" in case alone and must not select it.
    QTest::newRow("match is exact") << "road" << "(none)";
}

void TestImportDialog::layoutAndPreselection()
{
    QFETCH(QString, appendTo);
    QFETCH(QString, current);
    StubYtDlp stub;
    ImportDialog dialog({QStringLiteral("Mix"), QStringLiteral("Road")}, true, appendTo);
    // isVisible() is true just for widgets whose window is shown, so the visibility checks below
    // need this call first.
    dialog.show();
    View v(&dialog);
    QVERIFY(v.complete());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Import from URL"));
    QVERIFY(dialog.isModal());
    QCOMPARE(v.import->text(), QStringLiteral("Import"));
    // The two playlists plus the leading "(none)".
    QCOMPARE(v.append->count(), 3);
    QCOMPARE(v.append->itemText(0), QStringLiteral("(none)"));
    QCOMPARE(v.append->currentText(), current);
    // The tick comes from the constructor's second argument and shows even while the box is
    // disabled.
    QVERIFY(v.create->isChecked());
    QCOMPARE(v.status->text(), QStringLiteral("Check a URL to see what it contains."));
    QCOMPARE(v.status->textFormat(), Qt::PlainText);
    QVERIFY(v.status->isVisible());
    QVERIFY(v.noYtDlp->isHidden());
    QVERIFY(v.errors->isHidden());
    // Nothing to import and no playlist choice before a check.
    QVERIFY(!v.import->isEnabled());
    QVERIFY(!v.create->isEnabled());
    QVERIFY(!v.append->isEnabled());
    QVERIFY(v.url->isEnabled() && v.check->isEnabled());
    QCOMPARE(stub.runs(), 0);
}

void TestImportDialog::checkResults_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("options");

    const QString page = QStringLiteral("https://music.example/list");
    QTest::newRow("one entry is a single track")
        << page << line(R"({"url":"https://music.example/t/1","title":"Only"})") << QByteArray() << 0
        << QStringList{"https://music.example/t/1"} << "Only" << "Single track." << false;
    // Four lines give three entries: t/1 comes twice and keeps its first place. The title is the
    // trimmed "Night Mix" of the first line, ahead of that line's own "One" and of the later
    // "Other".
    QTest::newRow("three entries, repeats counted once, playlist title first")
        << page
        << line(R"({"url":"https://music.example/t/1","playlist_title":"  Night Mix ","title":"One"})")
               + line(R"({"url":"https://music.example/t/2","title":"Two"})")
               + line(R"({"url":"https://music.example/t/1","title":"One again"})")
               + line(R"({"url":"https://music.example/t/3","playlist_title":"Other"})")
        << QByteArray() << 0
        << QStringList{"https://music.example/t/1", "https://music.example/t/2", "https://music.example/t/3"}
        << "Night Mix" << "Found 3 track(s)." << true;
    // A url of blanks, or one that is not a string, counts as missing. The first line therefore
    // falls back to webpage_url, and the second, whose url is the number 7, to original_url.
    QTest::newRow("empty url falls back to webpage_url, then original_url")
        << page
        << line(R"({"url":"  ","webpage_url":"https://music.example/w/1","playlist":"Pl"})")
               + line(R"({"url":7,"original_url":"https://music.example/o/2"})")
        << QByteArray() << 0 << QStringList{"https://music.example/w/1", "https://music.example/o/2"} << "Pl"
        << "Found 2 track(s)." << true;
    // Plain text, an array and blank lines are passed over, which leaves two entries. Exit code 1
    // and the error text do not discard them, as one private entry should not cost the user the
    // rest.
    QTest::newRow("failing exit still counts what was listed, junk lines skipped")
        << page
        << line("not json") + line(R"(["an","array"])") + line(R"({"url":"https://music.example/t/1"})") + "\n  \n"
               + line(R"({"url":"https://music.example/t/2"})")
        << QByteArray("ERROR: one entry is private\n") << 1
        << QStringList{"https://music.example/t/1", "https://music.example/t/2"} << "" << "Found 2 track(s)."
        << true;
    // A line without a usable URL still supplies the title. The tags in the error have to appear
    // as typed, so the box must not treat them as markup.
    QTest::newRow("nothing listed shows the error output")
        << page << line(R"({"title":"no url here"})") << QByteArray("ERROR: <b>Unsupported URL</b>\n") << 1
        << QStringList{} << "no url here" << "Couldn't read that URL." << false;
    // The host is recognised whatever its case. There is no error output here, so the error box
    // stays hidden.
    QTest::newRow("hearthis lists nothing: single tracks only")
        << "https://HearThis.at/someone/set/" << QByteArray() << QByteArray() << 1 << QStringList{} << ""
        << "This source only supports single tracks." << false;
    // The message about single tracks wins over the general one, and the error text is shown next
    // to it.
    QTest::newRow("reverbnation lists nothing: single tracks only")
        << "https://www.reverbnation.com/artist" << QByteArray() << QByteArray("ERROR: nope") << 1 << QStringList{}
        << "" << "This source only supports single tracks." << false;
}

void TestImportDialog::checkResults()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, exitCode);
    QFETCH(QStringList, entries);
    QFETCH(QString, title);
    QFETCH(QString, status);
    QFETCH(bool, options);

    StubYtDlp stub;
    stub.put(QStringLiteral("check.out"), out);
    stub.put(QStringLiteral("check.err"), err);
    stub.put(QStringLiteral("check.code"), QByteArray::number(exitCode));
    ImportDialog dialog({QStringLiteral("Mix")}, false, QString());
    dialog.show();
    View v(&dialog);
    v.type(QStringLiteral("  ") + url + QStringLiteral(" "));
    QTest::keyClick(v.url, Qt::Key_Return);
    // Both are compared straight after the key press, before the event loop has run again, so the
    // dialog has to switch to its busy state at once and not when the process reports back.
    QVERIFY(!v.check->isEnabled());
    QCOMPARE(v.status->text(), QStringLiteral("Checking…"));
    // The button coming back on marks the end of the check; the results below are not there
    // earlier.
    QTRY_VERIFY(v.check->isEnabled());

    // The URL goes last, trimmed, after "--" so it can never read as an option.
    QCOMPARE(stub.args(), (QStringList{"--flat-playlist", "--dump-json", "--no-warnings", "--ignore-errors", "--", url}));
    QCOMPARE(stub.runs(), 1);
    QCOMPARE(dialog.url(), url);
    QCOMPARE(dialog.entryUrls(), entries);
    QCOMPARE(dialog.sourceTitle(), title);
    QCOMPARE(v.status->text(), status);
    // Import depends on the entries and not on the exit code, while the playlist choice needs more
    // than one entry.
    QCOMPARE(v.import->isEnabled(), !entries.isEmpty());
    QCOMPARE(v.create->isEnabled(), options);
    const QString shownError = QString::fromUtf8(err).trimmed();
    // The error box belongs to a check that found nothing and said why. Errors printed beside a
    // usable listing are not shown.
    if (entries.isEmpty() && !shownError.isEmpty()) {
        QVERIFY(v.errors->isVisible());
        QCOMPARE(v.errors->toPlainText(), shownError);
    } else {
        QVERIFY(v.errors->isHidden());
    }
}

void TestImportDialog::playlistOptions()
{
    StubYtDlp stub;
    const QByteArray three = line(R"({"url":"https://m.example/1"})") + line(R"({"url":"https://m.example/2"})")
        + line(R"({"url":"https://m.example/3"})");
    const QByteArray one = line(R"({"url":"https://m.example/1"})");
    ImportDialog dialog({QStringLiteral("Mix"), QStringLiteral("Road")}, true, QStringLiteral("Road"));
    dialog.show();
    View v(&dialog);
    // Both checks run in the same dialog, so the second also shows that the state of the first is
    // replaced. The output has to be in place before the click, as the script reads it while
    // running.
    const auto checkWith = [&](const QByteArray& out) {
        stub.put(QStringLiteral("check.out"), out);
        v.type(QStringLiteral("https://m.example/list"));
        v.check->click();
        QTRY_VERIFY(v.check->isEnabled());
    };

    checkWith(three);
    QVERIFY(v.create->isEnabled());
    // Creating wins: the append target is greyed out and not returned.
    QVERIFY(!v.append->isEnabled());
    QVERIFY(dialog.createPlaylist());
    QCOMPARE(dialog.appendPlaylist(), QString());

    v.create->setChecked(false);
    QVERIFY(v.append->isEnabled());
    QVERIFY(!dialog.createPlaylist());
    QCOMPARE(dialog.appendPlaylist(), QStringLiteral("Road"));
    // Index 0 is "(none)" and is returned as an empty name; the playlists follow in the order
    // given, so Mix is 1 and Road 2.
    v.append->setCurrentIndex(0);
    QCOMPARE(dialog.appendPlaylist(), QString());
    v.append->setCurrentIndex(1);
    QCOMPARE(dialog.appendPlaylist(), QStringLiteral("Mix"));

    // A single track offers no playlist, whatever the widgets still show.
    v.create->setChecked(true);
    checkWith(one);
    QCOMPARE(v.status->text(), QStringLiteral("Single track."));
    QVERIFY(!v.create->isEnabled() && !v.append->isEnabled());
    QVERIFY(v.create->isChecked());
    QVERIFY(!dialog.createPlaylist());
    // After a listing of three, clearing this box released the append list. With a single track it
    // must stay disabled.
    v.create->setChecked(false);
    QVERIFY(!v.append->isEnabled());
    QCOMPARE(dialog.appendPlaylist(), QString());
    QVERIFY(v.import->isEnabled());
}

void TestImportDialog::refusedUrlRunsNothing_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("option-like text") << "--exec=touch /tmp/pwned";
    QTest::newRow("single dash") << "-o/tmp/x";
    QTest::newRow("relative path") << "some/page";
}

void TestImportDialog::refusedUrlRunsNothing()
{
    QFETCH(QString, url);
    StubYtDlp stub;
    // A valid entry is ready, so a check started by mistake would have something to import.
    stub.put(QStringLiteral("check.out"), line(R"({"url":"https://m.example/1"})"));
    ImportDialog dialog({}, false, QString());
    dialog.show();
    View v(&dialog);
    v.type(url);
    v.check->click();
    // The refusal is made before any process starts, so its text can be compared without waiting.
    QCOMPARE(v.status->text(), YtDlp::pageUrlProblem(url));
    QVERIFY(v.check->isEnabled());
    QVERIFY(!v.import->isEnabled());
    QVERIFY(dialog.entryUrls().isEmpty());
    // Gives queued events a turn before the runs are counted.
    QTest::qWait(0);
    QCOMPARE(stub.runs(), 0);
}

void TestImportDialog::blankUrlDoesNothing()
{
    StubYtDlp stub;
    ImportDialog dialog({}, false, QString());
    dialog.show();
    View v(&dialog);
    // Return is tried on an empty field, then Return and the button on blanks; none of them may
    // change the status text.
    QTest::keyClick(v.url, Qt::Key_Return);
    v.type(QStringLiteral("   "));
    QTest::keyClick(v.url, Qt::Key_Return);
    v.check->click();
    QCOMPARE(v.status->text(), QStringLiteral("Check a URL to see what it contains."));
    QVERIFY(v.check->isEnabled());
    // Return in a line edit can press a dialog's default button, so the window still being open
    // shows that the dialog was not accepted or closed.
    QVERIFY(dialog.isVisible());
    QCOMPARE(stub.runs(), 0);
}

void TestImportDialog::secondCheckIgnoredWhileRunning()
{
    StubYtDlp stub;
    // Has to be there before the click: it keeps the script waiting, so the check is sure to be
    // running when the second one is tried.
    stub.put(QStringLiteral("check.hold"), "");
    stub.put(QStringLiteral("check.out"), line(R"({"url":"https://m.example/1"})") + line(R"({"url":"https://m.example/2"})"));
    ImportDialog dialog({}, false, QString());
    dialog.show();
    View v(&dialog);
    v.type(QStringLiteral("https://m.example/list"));
    v.check->click();
    // Waits for the script itself to have started and not just for the dialog to say so.
    QTRY_COMPARE(stub.runs(), 1);
    QVERIFY(!v.check->isEnabled());
    // click() does nothing on a disabled button, but Return still reaches the field, so the dialog
    // has to refuse a second check on that path by itself.
    QTest::keyClick(v.url, Qt::Key_Return);
    v.check->click();
    stub.remove(QStringLiteral("check.hold"));
    QTRY_VERIFY(v.check->isEnabled());
    QCOMPARE(v.status->text(), QStringLiteral("Found 2 track(s)."));
    QCOMPARE(stub.runs(), 1);
    // After the result Return checks again; it does not import.
    QVERIFY(v.import->isEnabled());
    QTest::keyClick(v.url, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    // Rejected is also the value a dialog has before it is closed, so this rules out an accept and
    // the line above rules out a close.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QTRY_COMPARE(stub.runs(), 2);
    // Lets the second check finish, so the dialog is not destroyed with a process still running.
    QTRY_VERIFY(v.check->isEnabled());
}

void TestImportDialog::closingKillsTheCheck()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("check.hold"), "");
    qint64 pid = 0;
    {
        ImportDialog dialog({}, false, QString());
        dialog.show();
        View v(&dialog);
        v.type(QStringLiteral("https://m.example/list"));
        v.check->click();
        QTRY_COMPARE(stub.runs(), 1);
        pid = stub.read(QStringLiteral("pid")).trimmed().toLongLong();
        // An unreadable pid would give 0, and kill() with 0 addresses the caller's own process
        // group, which would make the next check pass for the wrong process.
        QVERIFY(pid > 0);
        QVERIFY(!processGone(pid));
        dialog.reject();
        // check.hold is still in place, so the script cannot end by itself and its disappearance
        // is the work of reject().
        QTRY_VERIFY(processGone(pid));
        QVERIFY(!dialog.isVisible());
        // The end of the killed process must not be taken for a result, which would have replaced
        // this text with an error.
        QCOMPARE(v.status->text(), QStringLiteral("Checking…"));
    }
    stub.remove(QStringLiteral("check.hold"));
}

void TestImportDialog::staleResultAfterEditIsDropped()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("check.hold"), "");
    stub.put(QStringLiteral("check.out"), line(R"({"url":"https://a.example/1"})") + line(R"({"url":"https://a.example/2"})"));
    ImportDialog dialog({QStringLiteral("Mix")}, false, QString());
    dialog.show();
    View v(&dialog);
    v.type(QStringLiteral("https://a.example/list"));
    v.check->click();
    QTRY_COMPARE(stub.runs(), 1);
    // The edit comes while the script is held, so the listing of the first URL arrives after the
    // field has changed.
    v.type(QStringLiteral("https://b.example/other"));
    stub.remove(QStringLiteral("check.hold"));
    QTRY_VERIFY(v.check->isEnabled());
    // The listing of a.example must not let b.example be imported with it.
    QVERIFY(!v.import->isEnabled());
    QVERIFY(dialog.entryUrls().isEmpty());
    QVERIFY(!v.create->isEnabled());
    QCOMPARE(dialog.url(), QStringLiteral("https://b.example/other"));
    QCOMPARE(v.status->text(), QStringLiteral("Check a URL to see what it contains."));

    // Checking the edited URL gives its own result.
    v.check->click();
    QTRY_VERIFY(v.check->isEnabled());
    QVERIFY(v.import->isEnabled());
    // The script prints the same listing for any URL, so the two entries only show that a result
    // was accepted. The last argument below tells which URL was checked.
    QCOMPARE(dialog.entryUrls().size(), 2);
    QCOMPARE(stub.args().constLast(), QStringLiteral("https://b.example/other"));
}

void TestImportDialog::editAfterResultDisablesImport()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("check.out"), line(R"({"url":"https://a.example/1","playlist_title":"T"})")
                                              + line(R"({"url":"https://a.example/2"})"));
    ImportDialog dialog({QStringLiteral("Mix")}, true, QString());
    dialog.show();
    View v(&dialog);
    v.type(QStringLiteral("https://a.example/list"));
    v.check->click();
    QTRY_VERIFY(v.import->isEnabled());
    // One key is enough: "list" becomes "lis", which is no longer the URL that was checked.
    QTest::keyClick(v.url, Qt::Key_Backspace);
    QVERIFY(!v.import->isEnabled());
    QVERIFY(dialog.entryUrls().isEmpty());
    // What the check said stays in view until the next one.
    QCOMPARE(v.status->text(), QStringLiteral("Found 2 track(s)."));
    QCOMPARE(dialog.sourceTitle(), QStringLiteral("T"));
    // The edit takes away the entries and the Import button, while the playlist options stay as
    // the check left them.
    QVERIFY(v.create->isEnabled());
    QCOMPARE(stub.runs(), 1);
}

void TestImportDialog::startFailureShown()
{
    StubYtDlp stub;
    // Present but not executable: the process fails to start.
    QFile::setPermissions(stub.program(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ImportDialog dialog({}, false, QString());
    dialog.show();
    View v(&dialog);
    v.type(QStringLiteral("https://m.example/list"));
    v.check->click();
    QTRY_VERIFY(v.check->isEnabled());
    // The wording of the failure is left open; what counts is that some message replaces the busy
    // text.
    QVERIFY(v.status->text() != QStringLiteral("Checking…"));
    QVERIFY(!v.status->text().isEmpty());
    QVERIFY(!v.import->isEnabled());
    QCOMPARE(stub.runs(), 0);
}

// A pasted URL may be any length (the field takes up to 32767 characters):
// the status line that names it shows its beginning, cut.
void TestImportDialog::hugeUrlIsCutInTheStatus()
{
    StubYtDlp stub;
    ImportDialog dialog({}, false, QString());
    dialog.show();
    // The widths are measured on a window that is really on screen, so later differences come from
    // the status text and not from the first layout.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    View v(&dialog);
    const int minimumWidth = dialog.minimumSizeHint().width();
    const int width = dialog.width();
    // The leading dash gets the text refused, so no process is needed to put it in the status.
    // setText() also keeps to the field's length limit, so what stays is shorter than the million
    // characters passed in.
    v.url->setText(QStringLiteral("-") + QString(1000000, QLatin1Char('u')));
    v.check->click();
    // A text without break points wraps inside the dialog, never widens it.
    QCoreApplication::processEvents();
    QCOMPARE(dialog.minimumSizeHint().width(), minimumWidth);
    QCOMPARE(dialog.width(), width);
    const QString shown = v.status->text();
    QVERIFY2(shown.size() <= maxShownChars + 1, qPrintable(QString::number(shown.size())));
    // Compares the beginning alone, since the rest may be cut. The expected text is built from
    // what the field kept and not from the string passed in.
    QVERIFY(shown.startsWith(YtDlp::pageUrlProblem(v.url->text()).left(100)));
    QCOMPARE(stub.runs(), 0);
}

// Playlist names of hundreds of characters show cut in "Append to:", whole
// in the entry's tool tip: the dialog is as wide as with short names, and
// the chosen playlist is still the whole stored name.
void TestImportDialog::longPlaylistNameNeverWidensTheDialog()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("check.out"),
             line(R"({"url":"https://m.example/1"})") + line(R"({"url":"https://m.example/2"})"));
    // Two names alike for far longer than an entry shows of them.
    const QString prefix = QStringLiteral("Evening mix for the long drive ").repeated(8).left(240);
    const QString first = prefix + QStringLiteral("one");
    const QString second = prefix + QStringLiteral("two");
    QCOMPARE(first.size(), 243);
    const auto widths = [](ImportDialog& d) {
        d.show();
        // The layout settles while events are processed; without this the sizes could be those
        // from before it.
        QCoreApplication::processEvents();
        return QList<int>{d.minimumSizeHint().width(), d.sizeHint().width(), d.width()};
    };
    QList<int> shortWidths;
    {
        // Lives in its own scope, so the reference dialog is gone before the one with long names
        // opens.
        ImportDialog d({QStringLiteral("Mix"), QStringLiteral("Road")}, false, QStringLiteral("Road"));
        shortWidths = widths(d);
    }
    QCOMPARE(shortWidths.at(2), 460);

    ImportDialog dialog({QStringLiteral("Mix"), first, second}, false, second);
    QCOMPARE(widths(dialog), shortWidths);
    View v(&dialog);
    QCOMPARE(v.append->count(), 4);
    QCOMPARE(v.append->itemText(0), QStringLiteral("(none)"));
    QCOMPARE(v.append->itemText(1), QStringLiteral("Mix"));
    for (int i = 0; i < v.append->count(); ++i)
        QVERIFY2(v.append->itemText(i).size() <= maxNameChars, qPrintable(v.append->itemText(i)));
    QCOMPARE(v.append->itemText(2), shortName(first));
    QVERIFY(v.append->itemText(2).endsWith(QChar(0x2026)));
    QTextDocument tip;
    // The tool tip is read as HTML and compared as plain text, so escaping and markup around the
    // name do not matter, but a shortened name would fail.
    tip.setHtml(v.append->itemData(2, Qt::ToolTipRole).toString());
    QCOMPARE(tip.toPlainText(), first);
    // Preselected by the whole name, though both entries read the same.
    QCOMPARE(v.append->currentIndex(), 3);

    // Its list opens no wider than the dialog.
    v.append->showPopup();
    // The list sits in a popup window of its own, so its width is not bound by the dialog's layout
    // and has to be checked apart.
    QWidget* popup = v.append->view()->window();
    QTRY_VERIFY(popup->isVisible());
    QVERIFY2(popup->width() <= dialog.width(), qPrintable(QString::number(popup->width())));
    v.append->hidePopup();

    v.type(QStringLiteral("https://m.example/list"));
    v.check->click();
    QTRY_VERIFY(v.import->isEnabled());
    // Measured again after a check, because the new status text and the enabled options must not
    // widen the dialog either.
    QCOMPARE(widths(dialog), shortWidths);
    // The whole name has to come back, since the short text would fit both playlists.
    QCOMPARE(dialog.appendPlaylist(), second);
    v.append->setCurrentIndex(2);
    QCOMPARE(dialog.appendPlaylist(), first);
    v.append->setCurrentIndex(1);
    QCOMPARE(dialog.appendPlaylist(), QStringLiteral("Mix"));
}

void TestImportDialog::withoutYtDlp()
{
    const QString empty = testsupport::testTmp() + QStringLiteral("/emptybin");
    QDir().mkpath(empty);
    qputenv("PATH", empty.toLocal8Bit());
    // systemPath() can find a program in folders that PATH does not control. There the missing
    // state cannot be produced, so the test is skipped.
    if (!YtDlp::systemPath().isEmpty())
        QSKIP("a yt-dlp outside PATH is installed in a usual folder");
    {
        ImportDialog dialog({}, false, QString());
        dialog.show();
        View v(&dialog);
        QVERIFY(v.noYtDlp->isVisible());
        QCOMPARE(v.noYtDlp->text(),
                 QStringLiteral("yt-dlp is required to import. Enable managed yt-dlp in Settings, or install it on your PATH."));
        // With no program found on opening, the field and the button are off from the start and
        // the notice takes the place of the status line.
        QVERIFY(!v.url->isEnabled());
        QVERIFY(!v.check->isEnabled());
        QVERIFY(v.status->isHidden());
        QVERIFY(!v.import->isEnabled());
    }

    // Removed after the dialog opened.
    StubYtDlp stub;
    ImportDialog dialog({}, false, QString());
    dialog.show();
    View v(&dialog);
    // The dialog opened with a stub in place, so its field is enabled. Clearing the setting now
    // shows that the program is looked up again when a check starts, and not just remembered from
    // opening.
    Settings::app().set(keys::ytDlpPath, QString());
    v.type(QStringLiteral("https://m.example/list"));
    v.check->click();
    QCOMPARE(v.status->text(), QStringLiteral("yt-dlp not found — set its path in Settings."));
    // The button stays on, so the user can try again once the path is set.
    QVERIFY(v.check->isEnabled());
    QCOMPARE(stub.runs(), 0);
}

void TestImportDialog::realYtDlpListsLoopbackFeed()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    QVERIFY2(!program.isEmpty(), "yt-dlp is not installed");
    // Goes through the same setting as the stub, so the dialog takes its usual path with the real
    // program behind it.
    Settings::app().set(keys::ytDlpPath, program);

    HttpServer site;
    QVERIFY(site.listen());
    const QByteArray base = site.baseUrl().toString().toUtf8();
    QByteArray items;
    // Each item carries an absolute address on the local server as its enclosure; those three
    // addresses are the entries expected below, in feed order.
    for (const char* name : {"first", "second", "third"}) {
        items += QByteArray("<item><title>") + name + "</title><guid>/ep/" + name + "</guid><enclosure url=\"" + base
            + "/audio/" + name + ".mp3\" type=\"audio/mpeg\" length=\"1000\"/></item>\n";
    }
    HttpResponse feed;
    feed.contentType = "application/rss+xml";
    feed.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Loopback Cast</title><link>"
        + base + "/</link><description>d</description>\n" + items + "</channel></rss>\n";
    // The route has to be in place before the check, as yt-dlp asks for the feed soon after it
    // starts.
    site.route("/feed.xml", feed);

    ImportDialog dialog({}, true, QString());
    dialog.show();
    View v(&dialog);
    v.type(site.url(QStringLiteral("/feed.xml")).toString());
    v.check->click();
    // The real program can need much longer than the five seconds QTRY_VERIFY allows by default,
    // so the limit here is two minutes.
    QTRY_VERIFY_WITH_TIMEOUT(v.check->isEnabled(), 120000);
    QCOMPARE(v.status->text(), QStringLiteral("Found 3 track(s)."));
    QCOMPARE(dialog.sourceTitle(), QStringLiteral("Loopback Cast"));
    // yt-dlp may add a fragment of its own to an entry URL.
    QStringList pages;
    // section() keeps the text before the first '#', so "/audio/first.mp3#x" becomes
    // "/audio/first.mp3"; an entry without a fragment stays as it is.
    for (const QString& entry : dialog.entryUrls())
        pages << entry.section(QLatin1Char('#'), 0, 0);
    QCOMPARE(pages, (QStringList{QString::fromUtf8(base + "/audio/first.mp3"), QString::fromUtf8(base + "/audio/second.mp3"),
                                 QString::fromUtf8(base + "/audio/third.mp3")}));
    QVERIFY(v.import->isEnabled());
    QVERIFY(dialog.createPlaylist());
    // A second request would mean that the feed was fetched again for the same check.
    QCOMPARE(site.requestCount("/feed.xml"), 1);
}

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(TestImportDialog)
#include "tst_importdialog.moc"
