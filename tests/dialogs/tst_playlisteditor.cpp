/*
 * Drives a real playlist editor dialog over real playlist files and checks three things against
 * each other: what the widgets show, what the dialog reports, and which bytes end up on disk. A
 * test usually writes playlists through a store, queues the replies to the coming prompts, opens
 * an Editor over a six-track library, and then clicks buttons or sends keys. Replies must be
 * queued before the action that raises the prompt, since the prompt is answered while that action
 * runs. File checks read the raw file instead of asking the store again, so the stored form itself
 * is under test. The total times and row numbers expected throughout follow from the order and
 * durations in library(), so a change there shifts many expectations.
 */
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <memory>

#include "core/format.h"
#include "core/playliststore.h"
#include "dialogs/playlisteditordialog.h"
#include "dialogs/tracklistmodel.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/testsupport.h"

using testsupport::ScriptedAnswers;

namespace {

Track track(const QString& url, const QString& title, const QString& artist, const QString& album, qint64 ms)
{
    Track t;
    // A leading slash marks a local path, which becomes a file URL; other text is parsed as a URL.
    // fromLocalFile takes the path literally, so the space in "/m/b1 copy.flac" needs no escaping.
    t.url = url.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(url) : QUrl(url);
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.durationMs = ms;
    return t;
}

// Library order is what the Tracks mode shows: rows 0..5.
QList<Track> library()
{
    // Rows 2 and 3 differ in URL but match in artist and title once case and outer blanks are
    // ignored. Rows 4 and 5 are both blank in those fields. The deduplication test relies on
    // exactly these two pairs. The durations add up to 244000 ms, shown as 4:04.
    return {
        track("/m/a1.flac", "One", "Alpha", "First", 60000),
        track("/m/a2.flac", "Two", "Alpha", "First", 120000),
        track("/m/b1.flac", "Three", "Beta", "Second", 30000),
        track("/m/b1 copy.flac", " three ", "BETA ", "Copies", 31000),
        track("/m/n1.flac", "", "", "", 1000),
        track("/m/n2.flac", "  ", " ", "", 2000),
    };
}

QString dataDir()
{
    // The location depends on the organization and application names, so it is only meaningful
    // once initTestCase() has set them.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString playlistFile(const QString& storedName)
{
    // Takes the name as stored, not as typed: for "AC/DC: Live" the caller has to pass "AC_DC_
    // Live".
    return dataDir() + QStringLiteral("/playlists/") + storedName + QStringLiteral(".m3u8");
}

using testsupport::readRaw;

// The file's lines as stored, each followed by a line feed.
QByteArray lines(const QStringList& keys)
{
    // The last key gets its line feed too, and an empty list gives an empty array, so the result
    // can be compared with a whole file.
    QByteArray out;
    for (const QString& k : keys)
        out += k.toUtf8() + '\n';
    return out;
}

// Stands in as the dialog's lookup from stored keys to tracks. It returns one track per key in the
// same order, repeated keys included, so dropping repeats is left to the dialog.
QList<Track> resolve(const QList<QString>& keys)
{
    const QList<Track> lib = library();
    QList<Track> out;
    for (const QString& key : keys) {
        const QUrl url = urlFromStoredKey(key);
        Track found;
        for (const Track& t : lib) {
            if (t.url == url)
                found = t;
        }
        if (found.url.isEmpty()) {
            found.url = url;
            found.title = url.fileName();
        }
        out.append(found);
    }
    return out;
}

QStringList comboTexts(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

QStringList rowTexts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Bundles a dialog with the child widgets the tests touch. The widget pointers belong to the
// dialog and are valid only as long as this object. Tests declare the store before the Editor, so
// the store is destroyed after the dialog that was given a pointer to it.
struct Editor
{
    explicit Editor(PlaylistStore* store, const QString& initial = QString())
        : dialog(library(), store, resolve, initial)
        , spy(&dialog, &PlaylistEditorDialog::playlistsChanged)
    {
        // Children are found by object name and type, so renaming a widget in the dialog, or
        // changing its class, breaks the lookup at run time and not at compile time.
        combo = dialog.findChild<QComboBox*>("playlistCombo");
        mode = dialog.findChild<QComboBox*>("modeCombo");
        rows = dialog.findChild<QListWidget*>("playlistList");
        libraryView = dialog.findChild<QListView*>("libraryView");
        rightFooter = dialog.findChild<QLabel*>("rightFooter");
        leftFooter = dialog.findChild<QLabel*>("leftFooter");
        add = dialog.findChild<QToolButton*>("addButton");
        remove = dialog.findChild<QToolButton*>("removeButton");
        dedupe = dialog.findChild<QPushButton*>("dedupeButton");
    }

    // Selects library rows (in the current mode) and presses "▶".
    void addRows(const QList<int>& libraryRows)
    {
        // Select adds to the current selection, so rows left from an earlier call would be added
        // again without this clearing. Row numbers refer to what the view lists at the moment: a
        // group in Albums mode, or a match while a search text is set.
        libraryView->clearSelection();
        for (int r : libraryRows)
            libraryView->selectionModel()->select(libraryView->model()->index(r, 0), QItemSelectionModel::Select);
        add->click();
    }

    // Looks the mode up by its item data, so the tests do not depend on the order or the wording
    // of the entries.
    void setMode(int m) { mode->setCurrentIndex(mode->findData(m)); }

    void clickSave()
    {
        // Takes the user's path through the Save button, which returns no result. Tests that need
        // to know whether saving succeeded call dialog.save() instead.
        auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
        box->button(QDialogButtonBox::Save)->click();
    }

    // Must stay declared before spy: members are initialized in declaration order, and the spy
    // connects to this object in the initializer list. Signals sent during the dialog's
    // construction are therefore not counted.
    PlaylistEditorDialog dialog;
    QSignalSpy spy;
    QComboBox* combo = nullptr;
    QComboBox* mode = nullptr;
    QListWidget* rows = nullptr;
    QListView* libraryView = nullptr;
    QLabel* rightFooter = nullptr;
    QLabel* leftFooter = nullptr;
    QToolButton* add = nullptr;
    QToolButton* remove = nullptr;
    QPushButton* dedupe = nullptr;
};

} // namespace

// QtTest runs the private slots as tests in the order they are declared. A slot whose name ends in
// _data fills the table for the test of the same name, which then runs once per row.
class TestPlaylistEditor : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots. The two names set here become part of the path that
    // dataDir() returns.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        registerTrackMetaTypes();
    }

    void init() { QDir(dataDir()).removeRecursively(); }

    void construction_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QStringList>("chooser");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("shown");

        // In the rows below the chooser lists the stored names in alphabetical order and ends with
        // the entry for a new playlist.
        const QStringList two{"Evening", "Morning"};
        QTest::newRow("no name opens the first stored playlist")
            << two << "" << QStringList{"Evening", "Morning", "New playlist…"} << "Evening"
            << QStringList{"Alpha — One"};
        QTest::newRow("an unknown name opens the first stored one, starts no playlist of that name")
            << two << "Nope" << QStringList{"Evening", "Morning", "New playlist…"} << "Evening"
            << QStringList{"Alpha — One"};
        QTest::newRow("a stored name opens that playlist")
            << two << "Morning" << QStringList{"Evening", "Morning", "New playlist…"} << "Morning"
            << QStringList{"Beta — Three", "Alpha — Two"};
        // The requested name is not taken over when nothing is stored: the edited name stays
        // empty, which is how the dialog reports a playlist that has no name yet.
        QTest::newRow("nothing stored starts on a new playlist")
            << QStringList{} << "Morning" << QStringList{"New playlist…"} << "" << QStringList{};
    }
    void construction()
    {
        QFETCH(QStringList, stored);
        QFETCH(QString, initial);
        QFETCH(QStringList, chooser);
        QFETCH(QString, selected);
        QFETCH(QStringList, shown);

        PlaylistStore store;
        if (stored.contains("Evening"))
            QVERIFY(store.write("Evening", {"/m/a1.flac"}));
        // The keys are deliberately not in library order, so the expected rows "Beta — Three",
        // "Alpha — Two" show that the playlist's own order is kept.
        if (stored.contains("Morning"))
            QVERIFY(store.write("Morning", {"/m/b1.flac", "/m/a2.flac"}));

        ScriptedAnswers answers;
        Editor e(&store, initial);
        QCOMPARE(comboTexts(e.combo), chooser);
        QCOMPARE(e.dialog.editedName(), selected);
        QCOMPARE(e.combo->currentText(), selected.isEmpty() ? QStringLiteral("New playlist…") : selected);
        QCOMPARE(rowTexts(e.rows), shown);
        QVERIFY(!e.dialog.isDirty());
        // The entry for a new playlist is recognized by its data, -1. An entry without data would
        // read as 0 here, so the check also notices when the data is missing.
        QCOMPARE(e.combo->itemData(e.combo->count() - 1).toInt(), -1);
        // 60 + 120 + 30 + 31 + 1 + 2 seconds make 244, which is 4:04.
        QCOMPARE(e.leftFooter->text(), QStringLiteral("6 tracks · 4:04"));
        QCOMPARE(e.dialog.windowTitle(), QStringLiteral("Playlist Editor"));

        // Closing a clean dialog asks nothing.
        e.dialog.show();
        // QDialog turns Escape into reject(), the same path that asks about unsaved changes when
        // the dialog is dirty.
        QTest::keyClick(&e.dialog, Qt::Key_Escape);
        QVERIFY(!e.dialog.isVisible());
        QCOMPARE(answers.questions.size(), 0);
        QCOMPARE(e.dialog.result(), int(QDialog::Rejected));
    }

    void addRemoveAndDuplicates()
    {
        PlaylistStore store;
        ScriptedAnswers answers;
        Editor e(&store);
        QCOMPARE(e.rightFooter->text(), QStringLiteral("0 tracks · 0:00"));

        // The album "First" (two tracks), then in track mode one of its tracks again
        // and a new one: the repeated URL gives no second row.
        e.setMode(TrackListModel::Albums);
        // Picks the second word of the footer, the unit, so the check does not depend on how many
        // albums the library is grouped into.
        QCOMPARE(e.leftFooter->text().section(' ', 1, 1), QStringLiteral("albums"));
        // Searches for the group by its text, so the test makes no assumption about the order of
        // albums. The result is -1 if no row mentions "First", and the check that follows ends the
        // test before that value is used as a row.
        const int firstAlbum = [&] {
            for (int r = 0; r < e.libraryView->model()->rowCount(); ++r) {
                if (e.libraryView->model()->index(r, 0).data().toString().contains("First"))
                    return r;
            }
            return -1;
        }();
        QVERIFY(firstAlbum >= 0);
        e.addRows({firstAlbum});
        QCOMPARE(rowTexts(e.rows), (QStringList{"Alpha — One", "Alpha — Two"}));
        QVERIFY(e.dialog.isDirty());

        e.setMode(TrackListModel::Tracks);
        // Row 1 is "Two", already added with its album, and row 2 is "Three". Only the latter
        // becomes a new row.
        e.addRows({1, 2});
        QCOMPARE(rowTexts(e.rows), (QStringList{"Alpha — One", "Alpha — Two", "Beta — Three"}));
        // 60 + 120 + 30 seconds make 210, which is 3:30. A second copy of "Two" would have raised
        // it to 5:30.
        QCOMPARE(e.rightFooter->text(), QStringLiteral("3 tracks · 3:30"));

        // Everything selected already there: no row, still the same footer.
        e.dialog.markDirty(false);
        // All three URLs are already held. Clearing the flag beforehand lets the check below show
        // that an addition without effect does not count as a change.
        e.addRows({0, 1, 2});
        QCOMPARE(e.rows->count(), 3);
        QVERIFY(!e.dialog.isDirty());

        // A double-click adds what it selected.
        const QModelIndex title = e.libraryView->model()->index(4, 0);
        e.libraryView->clearSelection();
        e.libraryView->selectionModel()->select(title, QItemSelectionModel::Select);
        // Emitting the signal does not select anything by itself, unlike a real double-click, so
        // the row had to be selected first.
        emit e.libraryView->doubleClicked(title);
        QCOMPARE(e.rows->count(), 4);
        QCOMPARE(e.rows->item(3)->text(), QString()); // no artist, no title
        QVERIFY(e.dialog.isDirty());

        // Removing two rows of a selection.
        e.dialog.markDirty(false);
        e.rows->clearSelection();
        e.rows->item(0)->setSelected(true);
        // Rows 0 and 2 are "One" and "Three". Removing row 0 first and then whatever is at index 2
        // would take the blank row instead of "Three", and the expected texts below would show it.
        e.rows->item(2)->setSelected(true);
        e.remove->click();
        QCOMPARE(rowTexts(e.rows), (QStringList{"Alpha — Two", QString()}));
        QVERIFY(e.dialog.isDirty());
        // "Two" with 120 seconds and the untitled track with 1 second make 2:01.
        QCOMPARE(e.rightFooter->text(), QStringLiteral("2 tracks · 2:01"));

        // Reordering (as a drag does) marks the playlist changed.
        e.dialog.markDirty(false);
        // The last argument is the row to insert before, so this puts row 1 ahead of row 0.
        QVERIFY(e.rows->model()->moveRow(QModelIndex(), 1, QModelIndex(), 0));
        QCOMPARE(rowTexts(e.rows), (QStringList{QString(), "Alpha — Two"}));
        QVERIFY(e.dialog.isDirty());
        QCOMPARE(answers.unanswered, 0);
    }

    void deduplicate()
    {
        PlaylistStore store;
        QVERIFY(store.write("Mix", {"/m/a1.flac", "/m/b1.flac", "/m/n1.flac", "/m/a2.flac"}));
        ScriptedAnswers answers;
        Editor e(&store, "Mix");
        QCOMPARE(e.rows->count(), 4);

        // Nothing repeated: nothing removed, still clean.
        e.dedupe->click();
        QCOMPARE(e.rows->count(), 4);
        QVERIFY(!e.dialog.isDirty());

        // Same artist and title up to case and blanks, other URL; and two rows
        // whose artist and title are both blank.
        e.addRows({3, 5});
        QCOMPARE(e.rows->count(), 6);
        e.dialog.markDirty(false);
        e.dedupe->click();
        QCOMPARE(rowTexts(e.rows), (QStringList{"Alpha — One", "Beta — Three", QString(), "Alpha — Two"}));
        // Checks by URL that the survivor is the original and not "/m/b1 copy.flac". Each row
        // carries its whole Track under Qt::UserRole.
        QCOMPARE(e.rows->item(1)->data(Qt::UserRole).value<Track>().url, QUrl::fromLocalFile("/m/b1.flac"));
        QVERIFY(e.dialog.isDirty());

        // The first of each pair stays, and that is what is saved.
        e.clickSave();
        QCOMPARE(readRaw(playlistFile("Mix")), lines({"/m/a1.flac", "/m/b1.flac", "/m/n1.flac", "/m/a2.flac"}));
        QCOMPARE(answers.unanswered, 0);
    }

    void repeatedKeyShowsOnceAndSavesOnce()
    {
        PlaylistStore store;
        QVERIFY(store.write("Twice", {"/m/a1.flac", "https://example.invalid/watch?v=1&t=2", "/m/a1.flac"}));
        ScriptedAnswers answers;
        Editor e(&store, "Twice");
        // Three keys open as two rows. Dropping the repeat while loading does not make the dialog
        // dirty, so merely opening such a playlist asks nothing on closing.
        QCOMPARE(e.rows->count(), 2);
        QVERIFY(!e.dialog.isDirty());

        // A saved playlist that has a name is written without questions,
        // keys in stored form: local paths as paths, web tracks as URLs.
        e.addRows({2});
        e.clickSave();
        QCOMPARE(answers.questions.size(), 0);
        QCOMPARE(answers.textRequests.size(), 0);
        QCOMPARE(readRaw(playlistFile("Twice")),
                 lines({"/m/a1.flac", "https://example.invalid/watch?v=1&t=2", "/m/b1.flac"}));
        QVERIFY(!e.dialog.isDirty());
        // One successful save sends playlistsChanged once; opening the playlist and adding rows
        // send nothing.
        QCOMPARE(e.spy.size(), 1);
    }

    void saveNewAsksBeforeOverwriting()
    {
        PlaylistStore store;
        QVERIFY(store.write("Taken", {"/m/b1.flac"}));
        ScriptedAnswers answers;
        Editor e(&store, "Taken");

        e.combo->setCurrentIndex(e.combo->count() - 1);
        // setCurrentIndex() does not emit activated(), which QComboBox sends only for a user's
        // choice, so the test sends it as well. The signal arriving when the new playlist is
        // already open must do no harm: no question is asked.
        emit e.combo->activated(e.combo->count() - 1);
        QCOMPARE(e.dialog.editedName(), QString());
        QCOMPARE(e.rows->count(), 0);
        e.addRows({0, 1});

        // A cancelled name and a blank one end quietly.
        answers.answerText(std::nullopt);
        // The two replies are used up in order, one for each save() below: first a cancelled
        // prompt, then a name made only of blanks. Both make save() return false without a further
        // message.
        answers.answerText(QStringLiteral("   "));
        QVERIFY(!e.dialog.save());
        QVERIFY(!e.dialog.save());
        QCOMPARE(answers.questions.size(), 0);
        QCOMPARE(answers.textRequests.at(0).title, QStringLiteral("Save Playlist"));
        QCOMPARE(answers.textRequests.at(0).label, QStringLiteral("Playlist name:"));
        QCOMPARE(answers.textRequests.at(0).text, QString());

        // The name of a stored playlist: No leaves everything as it was.
        answers.answerText(QStringLiteral(" Taken "));
        answers.answer(QMessageBox::No);
        e.clickSave();
        QCOMPARE(answers.questions.size(), 1);
        QCOMPARE(answers.questions.at(0).title, QStringLiteral("Playlist Editor"));
        QCOMPARE(answers.questions.at(0).text, QStringLiteral("A playlist named “Taken” already exists. Overwrite it?"));
        QCOMPARE(answers.questions.at(0).buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(readRaw(playlistFile("Taken")), lines({"/m/b1.flac"}));
        // After No the rows are still unsaved, the playlist still has no name and no change is
        // announced, so the user can try again with another name.
        QVERIFY(e.dialog.isDirty());
        QCOMPARE(e.dialog.editedName(), QString());
        QCOMPARE(e.spy.size(), 0);

        // Yes replaces the whole file.
        answers.answerText(QStringLiteral("Taken"));
        answers.answer(QMessageBox::Yes);
        QVERIFY(e.dialog.save());
        QCOMPARE(readRaw(playlistFile("Taken")), lines({"/m/a1.flac", "/m/a2.flac"}));
        QVERIFY(!e.dialog.isDirty());
        QCOMPARE(e.dialog.editedName(), QStringLiteral("Taken"));
        // Overwriting takes over the existing entry, so the chooser does not list the name a
        // second time.
        QCOMPARE(comboTexts(e.combo), (QStringList{"Taken", "New playlist…"}));
        QCOMPARE(e.combo->currentText(), QStringLiteral("Taken"));
        QCOMPARE(e.spy.size(), 1);

        // A fresh name needs no overwrite question.
        e.combo->setCurrentIndex(1);
        emit e.combo->activated(1);
        e.addRows({4});
        answers.answerText(QStringLiteral("Fresh"));
        QVERIFY(e.dialog.save());
        // Still the No and the Yes from above; saving as "Fresh" added no question.
        QCOMPARE(answers.questions.size(), 2);
        QCOMPARE(readRaw(playlistFile("Fresh")), lines({"/m/n1.flac"}));
        QCOMPARE(comboTexts(e.combo), (QStringList{"Fresh", "Taken", "New playlist…"}));
        QCOMPARE(e.spy.size(), 2);
        QCOMPARE(answers.unanswered, 0);
    }

    // Each row gives the typed name, the name the file gets, the name the dialog goes on with, the
    // resulting chooser entries and a phrase the notice must contain.
    void storedNameDiffersFromTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QStringList>("chooser");
        QTest::addColumn<QString>("told");
        // Slash and colon each become an underscore, giving "AC_DC_ Live". The dialog keeps the
        // name as typed, so the chooser lists both that and the stored one.
        QTest::newRow("slash and colon replaced")
            << "AC/DC: Live" << "AC_DC_ Live" << "AC/DC: Live"
            << QStringList{"AC_DC_ Live", "AC/DC: Live", "New playlist…"} << "cannot hold some of the characters";
        QTest::newRow("leading dot, a hidden file")
            << ".quiet" << ".quiet" << ".quiet" << QStringList{".quiet", "New playlist…"} << "hidden file";
        // Known by the stored name from then on: no second entry for the
        // name as typed, and no word of characters that were never replaced.
        const QString words = QStringLiteral("Evening ").repeated(40).left(300);
        // 300 characters are 37 repeats of the eight-character "Evening " plus "Even"; 243 are 30
        // repeats plus "Eve". The cut therefore falls inside a word and trimmed() has nothing to
        // remove here.
        const QString storedWords = words.left(243).trimmed();
        QTest::newRow("300 characters, shortened")
            << words << storedWords << storedWords << QStringList{shortName(storedWords), "New playlist…"}
            << "was shortened";
    }
    void storedNameDiffersFromTyped()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(QString, edited);
        QFETCH(QStringList, chooser);
        QFETCH(QString, told);

        PlaylistStore store;
        ScriptedAnswers answers;
        Editor e(&store);
        e.addRows({0});
        answers.answerText(typed);
        // Answers the notice about the changed file name, which appears after the name prompt.
        answers.answer(QMessageBox::Ok);
        QVERIFY(e.dialog.save());
        QCOMPARE(readRaw(playlistFile(stored)), lines({"/m/a1.flac"}));
        QCOMPARE(comboTexts(e.combo), chooser);
        QCOMPARE(e.combo->currentText(), shortName(edited));
        QCOMPARE(e.dialog.editedName(), edited);

        // The user is told the name the file really has, and why.
        QCOMPARE(answers.questions.size(), 1);
        QCOMPARE(answers.questions.at(0).icon, QMessageBox::Information);
        const QString notice = answers.questions.at(0).text;
        QVERIFY2(notice.contains(shortName(stored)), qPrintable(notice));
        QVERIFY2(notice.contains(told), qPrintable(notice));

        // Saving again under the typed name writes the same file, silently.
        e.addRows({1});
        // No further reply is queued: the playlist has a name by now, so neither the prompt nor
        // the notice may come back.
        QVERIFY(e.dialog.save());
        QCOMPARE(readRaw(playlistFile(stored)), lines({"/m/a1.flac", "/m/a2.flac"}));
        QCOMPARE(answers.questions.size(), 1);
        // Hidden files are included so that ".quiet.m3u8" is counted. Exactly one file means the
        // second save did not create another under a different name.
        QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files | QDir::Hidden).size(), 1);
        QCOMPARE(answers.unanswered, 0);
    }

    // A long name shows cut in the chooser, its list and the questions; the
    // window's size is the same as with a short one, before and after a
    // search.
    void longNameNeverWidensTheEditor()
    {
        const QString longName = QStringLiteral("Evening ").repeated(40).left(243);
        PlaylistStore store;
        QVERIFY(store.write(QStringLiteral("Short"), {"/m/a1.flac"}));
        QVERIFY(store.write(longName, {"/m/a2.flac"}));
        // Minimum and wished widths, as opened and after a search (whose
        // clear button widens the field a little).
        const auto widths = [](Editor& e) {
            e.dialog.show();
            QList<int> out{e.dialog.minimumSizeHint().width(), e.dialog.sizeHint().width(), e.dialog.width()};
            e.dialog.findChild<QLineEdit*>("searchEdit")->setText(QStringLiteral("Alpha"));
            QCoreApplication::processEvents();
            out << e.dialog.minimumSizeHint().width() << e.dialog.sizeHint().width() << e.dialog.width();
            return out;
        };
        // The first editor lives in its own block, so it is gone before the one with the long name
        // opens and both are measured alone.
        QList<int> shortWidths;
        {
            Editor e(&store, QStringLiteral("Short"));
            shortWidths = widths(e);
        }
        // Position 2 holds the actual width as opened.
        QCOMPARE(shortWidths.at(2), 820);

        ScriptedAnswers answers;
        Editor e(&store, longName);
        QCOMPARE(e.dialog.editedName(), longName);
        QCOMPARE(rowTexts(e.rows), QStringList{"Alpha — Two"});
        QCOMPARE(widths(e), shortWidths);
        for (const QString& text : comboTexts(e.combo))
            QVERIFY2(text.size() <= maxNameChars, qPrintable(text));
        const int longIndex = e.combo->currentIndex();
        QCOMPARE(e.combo->itemText(longIndex), shortName(longName));
        // The tooltip is read as rich text and turned back into plain text, so the comparison with
        // the full name does not depend on markup or escaping in it.
        QTextDocument tip;
        tip.setHtml(e.combo->itemData(longIndex, Qt::ToolTipRole).toString());
        QCOMPARE(tip.toPlainText(), longName);

        // Its list opens no wider than the window.
        e.combo->showPopup();
        // The view sits inside a separate top-level container while the list is open; window()
        // returns that container, whose width is what appears on screen.
        QWidget* popup = e.combo->view()->window();
        QTRY_VERIFY(popup->isVisible());
        QVERIFY2(popup->width() <= e.dialog.width(), qPrintable(QString::number(popup->width())));
        e.combo->hidePopup();

        // The unsaved-changes question names it cut.
        e.addRows({0});
        answers.answer(QMessageBox::Cancel);
        e.dialog.reject();
        QCOMPARE(answers.questions.size(), 1);
        QCOMPARE(answers.questions.at(0).text, QStringLiteral("Save changes to “%1”?").arg(shortName(longName)));
        QCOMPARE(answers.unanswered, 0);
    }

    void unsavedChangesOnEscape_data()
    {
        // The button travels through the table as an int and is cast back to StandardButton when
        // the reply is queued.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QByteArray>("file");
        const QByteArray before = lines({"/m/a1.flac"});
        const QByteArray after = lines({"/m/a1.flac", "/m/b1.flac"});
        QTest::newRow("Cancel keeps the dialog open") << int(QMessageBox::Cancel) << false << before;
        // NoButton has to count as Cancel: taking it for Discard would lose the changes without
        // the user having chosen that.
        QTest::newRow("box closed without a button keeps it open") << int(QMessageBox::NoButton) << false << before;
        QTest::newRow("Discard closes and loses the changes") << int(QMessageBox::Discard) << true << before;
        QTest::newRow("Save writes and closes") << int(QMessageBox::Save) << true << after;
    }
    void unsavedChangesOnEscape()
    {
        QFETCH(int, answer);
        QFETCH(bool, closed);
        QFETCH(QByteArray, file);

        PlaylistStore store;
        QVERIFY(store.write("Road", {"/m/a1.flac"}));
        ScriptedAnswers answers;
        Editor e(&store, "Road");
        e.dialog.show();
        e.addRows({2});
        answers.answer(QMessageBox::StandardButton(answer));
        QTest::keyClick(&e.dialog, Qt::Key_Escape);
        QCOMPARE(answers.questions.size(), 1);
        const ModalSeam::Question& q = answers.questions.at(0);
        QCOMPARE(q.title, QStringLiteral("Unsaved Changes"));
        QCOMPARE(q.text, QStringLiteral("Save changes to “Road”?"));
        QCOMPARE(q.buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        QCOMPARE(q.defaultButton, QMessageBox::NoButton);
        QCOMPARE(e.dialog.isVisible(), !closed);
        // Only Save may alter the file; it then holds the added library row 2 after the original
        // key.
        QCOMPARE(readRaw(playlistFile("Road")), file);
        QCOMPARE(answers.unanswered, 0);
    }

    void returnInTheSearchFieldOnlyFilters_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("key");
        // Return and the keypad's Enter are different key codes, and QDialog reacts to both by
        // clicking its default button. Either one pressed in the search field could therefore save
        // the playlist by accident.
        QTest::newRow("a stored playlist, Return") << "Kept" << int(Qt::Key_Return);
        QTest::newRow("a stored playlist, Enter") << "Kept" << int(Qt::Key_Enter);
        QTest::newRow("a new playlist, Return") << "" << int(Qt::Key_Return);
    }

    void returnInTheSearchFieldOnlyFilters()
    {
        QFETCH(QString, stored);
        QFETCH(int, key);
        PlaylistStore store;
        if (!stored.isEmpty())
            QVERIFY(store.write(stored, {"/m/a1.flac"}));
        const QByteArray before = stored.isEmpty() ? QByteArray() : readRaw(playlistFile(stored));
        ScriptedAnswers answers;
        Editor e(&store, stored);
        e.dialog.show();
        // A widget gets keyboard focus only in the active window, so the test waits for that
        // before it focuses the search field.
        QVERIFY(QTest::qWaitForWindowActive(&e.dialog));
        // Added before a search text is typed, so row 1 is still "Two" of the full library.
        e.addRows({1});
        QVERIFY(e.dialog.isDirty());
        auto* search = e.dialog.findChild<QLineEdit*>("searchEdit");
        QVERIFY(search);
        search->setFocus();
        QTest::keyClicks(search, QStringLiteral("b"));
        // Counted after typing and compared again after the key press, to show that the key leaves
        // the filtered list as it is.
        const int shown = e.libraryView->model()->rowCount();
        QTest::keyClick(search, Qt::Key(key));

        QVERIFY(e.dialog.isVisible());
        QVERIFY(e.dialog.isDirty());
        QCOMPARE(answers.questions.size() + answers.textRequests.size(), 0);
        QCOMPARE(e.spy.size(), 0);
        QCOMPARE(e.libraryView->model()->rowCount(), shown);
        // With nothing stored, not even the playlists directory may exist, which shows that
        // opening the editor and pressing the key wrote nothing.
        if (stored.isEmpty())
            QVERIFY(!QFileInfo::exists(dataDir() + "/playlists"));
        else
            QCOMPARE(readRaw(playlistFile(stored)), before);
        // The dialog is still dirty, and reject() would ask about that with no reply queued.
        e.dialog.done(QDialog::Rejected);
    }

    void newPlaylistQuestionAndCancelledName()
    {
        PlaylistStore store;
        ScriptedAnswers answers;
        Editor e(&store);
        e.dialog.show();
        e.addRows({0});
        // Save chosen, then the name prompt cancelled: closing is abandoned.
        answers.answer(QMessageBox::Save);
        // The reply to the question leads on to the name prompt, so both must be queued before
        // reject() is called. A save that does not happen must also stop the closing, or the new
        // rows would be lost.
        answers.answerText(std::nullopt);
        e.dialog.reject();
        QCOMPARE(answers.questions.at(0).text, QStringLiteral("Save changes to the new playlist?"));
        QVERIFY(e.dialog.isVisible());
        QVERIFY(e.dialog.isDirty());
        QVERIFY(!QFileInfo::exists(dataDir() + "/playlists"));
    }

    void choosingAnotherPlaylistWhileChanged()
    {
        PlaylistStore store;
        QVERIFY(store.write("A", {"/m/a1.flac"}));
        QVERIFY(store.write("B", {"/m/b1.flac"}));
        ScriptedAnswers answers;
        Editor e(&store, "A");
        e.addRows({1});

        // Cancel: the chooser goes back to A, the pane keeps the changes.
        answers.answer(QMessageBox::Cancel);
        // The chooser holds A at 0, B at 1 and the new playlist at 2. Here the index change alone,
        // without activated(), is enough to start the switch.
        e.combo->setCurrentIndex(1);
        QCOMPARE(e.combo->currentText(), QStringLiteral("A"));
        QCOMPARE(e.rows->count(), 2);
        QVERIFY(e.dialog.isDirty());

        // Save: A is written, then B opens, clean, and the chooser names it.
        answers.answer(QMessageBox::Save);
        // This works as a second attempt only because Cancel put the chooser back to index 0;
        // setting an index that is already current sends no signal.
        e.combo->setCurrentIndex(1);
        QCOMPARE(readRaw(playlistFile("A")), lines({"/m/a1.flac", "/m/a2.flac"}));
        QCOMPARE(e.dialog.editedName(), QStringLiteral("B"));
        QCOMPARE(e.combo->currentText(), QStringLiteral("B"));
        QCOMPARE(rowTexts(e.rows), QStringList{"Beta — Three"});
        QVERIFY(!e.dialog.isDirty());

        // A changed new playlist whose save is refused stays behind
        // "New playlist…", not behind the first stored name.
        emit e.combo->activated(e.combo->count() - 1);
        QCOMPARE(e.dialog.editedName(), QString());
        e.addRows({4});
        answers.answer(QMessageBox::Save);
        answers.answerText(std::nullopt);
        e.combo->setCurrentIndex(0);
        QCOMPARE(e.combo->currentIndex(), e.combo->count() - 1);
        QCOMPARE(e.rows->count(), 1);
        QVERIFY(e.dialog.isDirty());

        // Discard opens the chosen one and loses the new rows.
        answers.answer(QMessageBox::Discard);
        e.combo->setCurrentIndex(0);
        QCOMPARE(e.dialog.editedName(), QStringLiteral("A"));
        // A opens with two rows because the Save above wrote its added track.
        QCOMPARE(e.rows->count(), 2);
        QCOMPARE(answers.unanswered, 0);
    }

    void writeFailureTellsAndKeepsTheFile()
    {
        PlaylistStore store;
        const QStringList old{"/m/a1.flac", "/m/a2.flac", "/m/b1.flac"};
        QVERIFY(store.write("Big", old));
        ScriptedAnswers answers;
        Editor e(&store, "Big");
        e.addRows({4, 5});
        answers.answer(QMessageBox::Ok);
        // Starts as true so that the check below passes only if save() itself returned false.
        bool saved = true;
        {
            // The limit ends with this block, so the file checks and the later save run without
            // it.
            testsupport::FileSizeLimit limit(8);
            QVERIFY(limit.ok);
            saved = e.dialog.save();
        }
        QVERIFY(!saved);
        QCOMPARE(answers.questions.size(), 1);
        QCOMPARE(answers.questions.at(0).icon, QMessageBox::Warning);
        QCOMPARE(answers.questions.at(0).text, QStringLiteral("Could not save “Big”."));
        // The failed save must leave the earlier content complete, not cut off or empty.
        QCOMPARE(readRaw(playlistFile("Big")), lines(old));
        QVERIFY(e.dialog.isDirty());
        QCOMPARE(e.dialog.editedName(), QStringLiteral("Big"));
        QCOMPARE(e.spy.size(), 0);
        // Hidden files are listed too, so a partly written file left beside the playlist would be
        // noticed.
        QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files | QDir::Hidden), QStringList{"Big.m3u8"});

        // Once there is room again the same changes save.
        QVERIFY(e.dialog.save());
        // The two added tracks survived the failure in the pane and follow the old keys in the
        // file.
        QCOMPARE(readRaw(playlistFile("Big")), lines(old + QStringList{"/m/n1.flac", "/m/n2.flac"}));
    }

    // A drag packs the rows into its payload and the drop unpacks them; the
    // rows must come out carrying their tracks, every field of them.
    // A tag from outside may be any length: both lists show its beginning,
    // cut, and neither the rows nor the dialog grow with it. The playlist
    // keeps the track whole.
    void hugeTagIsCutInBothLists_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<QString>("album");
        // One million characters, far beyond what a row can show, placed in turn in each field
        // that can begin a row or name a group.
        const QString huge(1000000, QLatin1Char('h'));
        QTest::newRow("title, no artist") << int(TrackListModel::Tracks) << huge << "" << "Album";
        QTest::newRow("artist before a title") << int(TrackListModel::Tracks) << "Title" << huge << "Album";
        QTest::newRow("title after an artist") << int(TrackListModel::Tracks) << huge << "Band" << "Album";
        QTest::newRow("album as a group") << int(TrackListModel::Albums) << "Title" << "Band" << huge;
        QTest::newRow("artist as a group") << int(TrackListModel::Artists) << "Title" << huge << "Album";
    }
    void hugeTagIsCutInBothLists()
    {
        QFETCH(int, mode);
        QFETCH(QString, title);
        QFETCH(QString, artist);
        QFETCH(QString, album);
        const QList<Track> lib{track("/m/huge.flac", title, artist, album, 60000)};
        PlaylistStore store;
        ScriptedAnswers answers;
        // Built directly because Editor is tied to library(). The lookup ignores the keys and
        // returns lib, which it holds by reference; lib is declared first and so outlives the
        // dialog.
        PlaylistEditorDialog dialog(lib, &store, [&](const QList<QString>&) { return lib; }, QString());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Measured before the track is added and the mode is changed, so growth caused by either
        // one shows up in the comparison below.
        const int width = dialog.width();
        const int minimumWidth = dialog.minimumSizeHint().width();

        auto* modeCombo = dialog.findChild<QComboBox*>("modeCombo");
        modeCombo->setCurrentIndex(modeCombo->findData(mode));
        auto* view = dialog.findChild<QListView*>("libraryView");
        QCOMPARE(view->model()->rowCount(), 1);
        view->selectionModel()->select(view->model()->index(0, 0), QItemSelectionModel::Select);
        dialog.findChild<QToolButton*>("addButton")->click();
        auto* rows = dialog.findChild<QListWidget*>("playlistList");
        QCOMPARE(rows->count(), 1);
        QCoreApplication::processEvents();

        const QString left = view->model()->index(0, 0).data().toString();
        const QString right = rows->item(0)->text();
        // A group row starts with its group's name, and a track row with its artist, or its title
        // if there is no artist. For "title after an artist" this is just "Band", so there the
        // size check is what shows that the long title was cut.
        const QString leftStart = (mode == TrackListModel::Albums    ? album
                                   : mode == TrackListModel::Artists ? artist
                                   : artist.isEmpty()                ? title
                                                                     : artist)
                                      .left(100);
        const QString rightStart = (artist.isEmpty() ? title : artist).left(100);
        // One character more than maxShownChars is allowed.
        QVERIFY2(left.size() <= maxShownChars + 1, qPrintable(QString::number(left.size())));
        QVERIFY2(right.size() <= maxShownChars + 1, qPrintable(QString::number(right.size())));
        QVERIFY(left.startsWith(leftStart));
        QVERIFY(right.startsWith(rightStart));
        QCOMPARE(dialog.minimumSizeHint().width(), minimumWidth);
        QCOMPARE(dialog.width(), width);

        // The cut applies to the displayed text only: the track behind the row must still have its
        // million-character field, or saving and comparing would work on damaged data.
        const QList<Track> kept = dialog.rightTracks();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.at(0).title, title);
        QCOMPARE(kept.at(0).artist, artist);
        QCOMPARE(kept.at(0).album, album);
    }

    void dragReorderCarriesTheTracks()
    {
        PlaylistStore store;
        QVERIFY(store.write("Mix", {"/m/a1.flac", "/m/a2.flac", "/m/b1.flac"}));
        ScriptedAnswers answers;
        Editor e(&store, "Mix");
        QCOMPARE(e.rows->count(), 3);
        QAbstractItemModel* model = e.rows->model();
        // A copy, because the row it came from is removed further down.
        const Track moved = e.dialog.rightTracks().at(0);

        // From here on a warning that mentions QVariant fails the test. Row data is streamed into
        // and out of the payload as QVariants, and Qt reports a type it cannot stream only by such
        // a warning.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QVariant")));
        // mimeData() hands the payload over to the caller, so the test has to delete it.
        std::unique_ptr<QMimeData> payload(model->mimeData({model->index(0, 0)}));
        QVERIFY(payload);
        // Goes through the steps of a move by hand: the drop inserts a copy at row 3, behind the
        // last row, and then the source row is removed. Between the two calls the list has four
        // rows and the same URL twice.
        QVERIFY(model->dropMimeData(payload.get(), Qt::MoveAction, 3, 0, QModelIndex()));
        QVERIFY(model->removeRow(0));

        QCOMPARE(rowTexts(e.rows), (QStringList{"Alpha — Two", "Beta — Three", "Alpha — One"}));
        const QList<Track> after = e.dialog.rightTracks();
        QCOMPARE(after.size(), 3);
        const Track& dropped = after.at(2);
        QCOMPARE(dropped.url, moved.url);
        QCOMPARE(dropped.title, moved.title);
        QCOMPARE(dropped.artist, moved.artist);
        QCOMPARE(dropped.album, moved.album);
        QCOMPARE(dropped.durationMs, moved.durationMs);
        // The total is unchanged by the move: 120 + 30 + 60 seconds.
        QCOMPARE(e.rightFooter->text(), QStringLiteral("3 tracks · 3:30"));
        QVERIFY(e.dialog.isDirty());
        QVERIFY(e.dialog.save());
        QCOMPARE(readRaw(playlistFile("Mix")), lines({"/m/a2.flac", "/m/b1.flac", "/m/a1.flac"}));

        // The moved row is still known as held: adding the whole library
        // adds only the three tracks not yet in the playlist.
        QList<int> all;
        for (int r = 0; r < e.libraryView->model()->rowCount(); ++r)
            all.append(r);
        e.addRows(all);
        // Three held tracks and three new ones make six. If the move had made the dialog forget
        // the URL of "One", that track would be added again and the count would be seven.
        QCOMPARE(e.dialog.rightTracks().size(), library().size());
    }
};

// Generates main() with an application object and runs the class. The moc output is included below
// because a class with Q_OBJECT declared in a source file needs its generated code in the same
// unit.
QTEST_MAIN(TestPlaylistEditor)
#include "tst_playlisteditor.moc"
