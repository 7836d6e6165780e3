/*
 * Asks yt-dlp what a pasted URL holds and lets the user import it once that listing has found
 * entries. A check starts in runCheck, which drops the earlier results and launches the process;
 * its end comes back by signal to onCheckDone or onCheckStartFailed. The checked… members carry
 * the listing to the opener's getters, and editing the URL empties the entries and hints again.
 * optionsEnabled is the shared switch for the playlist choices: it is on after a listing of two or
 * more entries, and both playlist getters depend on it.
 */
#include "dialogs/importdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/elidedlabel.h"
#include "core/format.h"
#include "dialogs/namecombobox.h"
#include "remote/importjson.h"
#include "remote/ytdlp.h"

namespace {

// Sites whose pages yt-dlp reads one track at a time, so a listing of
// them finds nothing even when the track itself imports.
const QLatin1StringView singleTrackDomains[] = {QLatin1StringView("hearthis.at"),
                                                QLatin1StringView("reverbnation.com")};

bool isSingleTrackSite(const QString& url)
{
    // Text without a scheme parses as a path and leaves the host empty, so it matches no domain.
    const QString host = QUrl(url, QUrl::TolerantMode).host();
    for (QLatin1StringView domain : singleTrackDomains) {
        if (host.contains(domain, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Return in the URL field checks the URL; it must not also reach the
// dialog's default button and import whatever the last check found.
class ReturnChecks : public QObject
{
public:
    // The parent is the field being watched, so the filter is deleted along with it.
    ReturnChecks(QObject* parent, std::function<void()> check)
        : QObject(parent)
        , check(std::move(check))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Key_Return is the main key and Key_Enter the one on the keypad; both have to be
            // caught.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                check();
                // Returning true ends the event here: neither the line edit nor the dialog behind
                // it sees the key.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> check;
};

} // namespace

// createPlaylist and appendTo only preset the playlist choices. They stay disabled, and the
// getters ignore them, until a check finds more than one entry.
ImportDialog::ImportDialog(const QStringList& playlists, bool createPlaylist, const QString& appendTo,
                           QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Import from URL"));
    setModal(true);
    setMinimumWidth(460);
    resize(460, 340);

    auto* layout = new QVBoxLayout(this);

    noYtDlpLabel = new QLabel(tr("yt-dlp is required to import. Enable managed yt-dlp in Settings, or install it "
                                 "on your PATH."));
    noYtDlpLabel->setObjectName(QStringLiteral("noYtDlpLabel"));
    noYtDlpLabel->setWordWrap(true);
    noYtDlpLabel->hide();
    layout->addWidget(noYtDlpLabel);

    auto* urlRow = new QHBoxLayout;
    urlEdit = new QLineEdit;
    urlEdit->setObjectName(QStringLiteral("urlEdit"));
    urlEdit->setPlaceholderText(tr("Paste a track or playlist URL"));
    checkButton = new QPushButton(tr("Check"));
    checkButton->setObjectName(QStringLiteral("checkButton"));
    // Push buttons in a dialog are auto-default, so a focused Check button would otherwise take
    // over the role of default button from Import.
    checkButton->setAutoDefault(false);
    urlRow->addWidget(urlEdit, 1);
    urlRow->addWidget(checkButton, 0);
    layout->addLayout(urlRow);

    // Page titles, URLs and yt-dlp's own messages end up here: never markup,
    // and wrapped within the dialog's width however long they run.
    auto* status = new ElidedLabel;
    status->setMaximumLines(4);
    status->setText(tr("Check a URL to see what it contains."));
    statusLabel = status;
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    layout->addWidget(statusLabel);

    errorBox = new QPlainTextEdit;
    errorBox->setObjectName(QStringLiteral("errorBox"));
    errorBox->setReadOnly(true);
    errorBox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    errorBox->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    errorBox->setMinimumHeight(120);
    errorBox->hide();
    layout->addWidget(errorBox);

    auto* group = new QGroupBox(tr("Playlist"));
    group->setObjectName(QStringLiteral("playlistGroup"));
    auto* form = new QFormLayout(group);
    createCheck = new QCheckBox(tr("Create a new playlist from this URL"));
    createCheck->setObjectName(QStringLiteral("createCheck"));
    createCheck->setChecked(createPlaylist);
    form->addRow(createCheck);
    appendCombo = new NameComboBox;
    appendCombo->setObjectName(QStringLiteral("appendCombo"));
    appendCombo->setToolTip(tr("Add entries to an existing playlist"));
    // Row 0 names no playlist. appendPlaylist relies on this place and reads an index below 1 as
    // no choice.
    appendCombo->addItem(tr("(none)"));
    for (const QString& name : playlists)
        appendCombo->addName(name);
    if (!appendTo.isEmpty()) {
        // A name that is no longer among the playlists gives -1 and leaves "(none)" selected.
        const int row = appendCombo->findName(appendTo);
        if (row > 0)
            appendCombo->setCurrentIndex(row);
    }
    form->addRow(tr("Append to:"), appendCombo);
    layout->addWidget(group);

    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Import"));
    layout->addWidget(buttonBox);

    ytDlp = new YtDlp(this);

    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(checkButton, &QPushButton::clicked, this, &ImportDialog::runCheck);
    urlEdit->installEventFilter(new ReturnChecks(urlEdit, [this] { runCheck(); }));
    // textEdited reports the user's typing but not setText. Once the text differs from what was
    // checked, the old entries must not be importable under the new URL.
    connect(urlEdit, &QLineEdit::textEdited, this, [this] {
        checkedEntries.clear();
        checkedHints.clear();
        setImportEnabled(false);
    });
    // Creating and appending exclude each other. optionsEnabled is tested too, so that unticking
    // the box cannot wake the chooser while the playlist options are off.
    connect(createCheck, &QCheckBox::toggled, this,
            [this](bool checked) { appendCombo->setEnabled(!checked && optionsEnabled); });
    connect(ytDlp, &YtDlp::finished, this, &ImportDialog::onCheckDone);
    connect(ytDlp, &YtDlp::startFailed, this, &ImportDialog::onCheckStartFailed);

    setPlaylistOptionsEnabled(false);
    setImportEnabled(false);
    // Without yt-dlp no check can run, so the input is locked and the notice takes the place of
    // the status line. Import was disabled just above and stays so.
    if (YtDlp::path().isEmpty()) {
        noYtDlpLabel->show();
        urlEdit->setEnabled(false);
        checkButton->setEnabled(false);
        statusLabel->hide();
    }
}

ImportDialog::~ImportDialog() = default;

QString ImportDialog::url() const
{
    return urlEdit->text().trimmed();
}

bool ImportDialog::createPlaylist() const
{
    // The box keeps its tick while disabled. With it ticked and a listing of one entry,
    // optionsEnabled is false and the answer is false.
    return optionsEnabled && createCheck->isChecked();
}

QString ImportDialog::appendPlaylist() const
{
    if (!optionsEnabled || createCheck->isChecked() || appendCombo->currentIndex() < 1)
        return {};
    return appendCombo->nameAt(appendCombo->currentIndex());
}

// Accepting and rejecting both end in done, so this one override covers either way out.
void ImportDialog::done(int result)
{
    // A check still listing ends with the dialog; nothing of it is shown.
    ytDlp->cancel();
    QDialog::done(result);
}

// Starts a check and returns at once; the outcome arrives through the signals connected in the
// constructor. The early returns above the clearing leave the previous results as they were, while
// a URL refused further down has already lost them.
void ImportDialog::runCheck()
{
    const QString text = url();
    if (text.isEmpty())
        return;
    // Looked up again for this check, not remembered from when the dialog opened.
    if (YtDlp::path().isEmpty()) {
        statusLabel->setText(tr("yt-dlp not found — set its path in Settings."));
        return;
    }
    // The button is disabled during a run, but Return in the field still gets here; a second
    // request is ignored, not queued.
    if (ytDlp->isRunning())
        return;

    checkedEntries.clear();
    checkedHints.clear();
    checkedTitle.clear();
    // Import stays off until onCheckDone has entries to offer, so the refusal below and a failed
    // start need not switch it off themselves.
    setImportEnabled(false);

    // The text goes on yt-dlp's command line: it must not read as an option.
    const QString problem = YtDlp::pageUrlProblem(text);
    if (!problem.isEmpty()) {
        statusLabel->setText(shownText(problem));
        return;
    }

    // Both end handlers, onCheckDone and onCheckStartFailed, must enable the button again.
    checkButton->setEnabled(false);
    statusLabel->setText(tr("Checking…"));
    // Set before the run starts, because onCheckDone compares the field with it to tell whether
    // the answer still fits.
    checkingUrl = text;
    // --flat-playlist lists a playlist's entries without opening the page of each, and --dump-json
    // prints them as JSON for parseListing. The "--" ends the options, so the text after it is
    // taken as a URL.
    ytDlp->run({QStringLiteral("--flat-playlist"), QStringLiteral("--dump-json"), QStringLiteral("--no-warnings"),
                QStringLiteral("--ignore-errors"), QStringLiteral("--"), text},
               QByteArray());
}

// The exit code is not read: with --ignore-errors whatever was listed counts.
void ImportDialog::onCheckDone(int /*exitCode*/, const QByteArray& out, const QByteArray& err)
{
    checkButton->setEnabled(true);

    // The field was edited while yt-dlp listed: these entries answer a URL
    // that Import would no longer send.
    if (url() != checkingUrl) {
        // Import was disabled when the check began and remains so. Both compared texts are
        // trimmed, so a blank typed at the end during the run does not discard the listing.
        statusLabel->setText(tr("Check a URL to see what it contains."));
        return;
    }

    importjson::Listing listing = importjson::parseListing(out);
    checkedEntries = listing.entryUrls;
    checkedTitle = listing.title;
    checkedHints = std::move(listing.hints);

    const qsizetype n = checkedEntries.size();
    // Nothing listed counts as failure, whatever the exit code was. What yt-dlp wrote to its error
    // output is then shown as the detail.
    if (n == 0) {
        statusLabel->setText(isSingleTrackSite(url()) ? tr("This source only supports single tracks.")
                                                      : tr("Couldn't read that URL."));
        const QString message = QString::fromUtf8(err).trimmed();
        errorBox->setPlainText(message);
        // With no message the box is hidden, which also removes the text of an earlier failure
        // from view.
        errorBox->setVisible(!message.isEmpty());
        setImportEnabled(false);
        return;
    }

    errorBox->clear();
    errorBox->hide();
    // One entry needs no playlist: turning the options off makes createPlaylist false and
    // appendPlaylist empty, whatever the widgets show.
    if (n == 1) {
        statusLabel->setText(tr("Single track."));
        setPlaylistOptionsEnabled(false);
    } else {
        statusLabel->setText(tr("Found %n track(s).", nullptr, int(n)));
        setPlaylistOptionsEnabled(true);
    }
    setImportEnabled(true);
}

// The results were emptied and Import disabled before the start, so only the message and the Check
// button are left to restore.
void ImportDialog::onCheckStartFailed(const QString& error)
{
    statusLabel->setText(shownText(error));
    checkButton->setEnabled(true);
}

// The flag is kept besides the widgets' own state because the tick handler and both getters read
// it. The append chooser also needs the create box unticked.
void ImportDialog::setPlaylistOptionsEnabled(bool on)
{
    optionsEnabled = on;
    createCheck->setEnabled(on);
    appendCombo->setEnabled(on && !createCheck->isChecked());
}

void ImportDialog::setImportEnabled(bool on)
{
    buttonBox->button(QDialogButtonBox::Ok)->setEnabled(on);
}
