/*
 * Builds a tabbed settings dialog from the stored values and writes most of them back only when OK
 * runs accept(). Theme, output device, visualizer and Discord status changes are also announced by
 * signals at once, before anything is stored. Folder rows leave through folders(), not through
 * accept(). Subsonic entries are edited in the working list servers, whose order must match the
 * rows of serverList; syncing one saves the whole list at once. Passwords and yt-dlp results can
 * arrive later, so callbacks look up the current state again before they touch the controls.
 */
#include "dialogs/settingsdialog.h"

#include "core/format.h"
#include "core/keys.h"
#include "core/logger.h"
#include "core/settings.h"
#include "dialogs/modalseam.h"
#include "integration/discordpresence.h"
#include "remote/subsonicclient.h"
#include "remote/ytdlp.h"
#include "remote/ytdlpmanager.h"

#include "playback/shaderart.h"

#include <QApplication>
#include <QAudioDevice>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMediaDevices>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

constexpr int formSpacing = 8;
constexpr int buttonHeight = 34;

// A smaller, wrapped note under a control.
QLabel* makeHint(const QString& text, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont f = label->font();
    // A font sized in pixels reports a point size of -1 and keeps its size. Otherwise the note is
    // one point smaller but not below 1, because setPointSizeF() refuses zero and less: 9.0
    // becomes 8.0, and 1.5 becomes 1.0 instead of 0.5.
    if (f.pointSizeF() > 0)
        f.setPointSizeF(std::max(1.0, f.pointSizeF() - 1.0));
    label->setFont(f);
    return label;
}

// The pages scroll with the wheel: a box under the pointer takes the wheel
// only once the user has given it the focus, so that scrolling past it
// cannot change a setting on the way.
class PageComboBox final : public QComboBox
{
public:
    explicit PageComboBox(QWidget* parent = nullptr)
        : QComboBox(parent)
    {
        // StrongFocus takes focus by Tab or click but not by the wheel. With WheelFocus, the usual
        // policy of a combo box, turning the wheel would itself give the box the focus, and the
        // hasFocus() test in wheelEvent() would then let the event change the value.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        if (!hasFocus()) {
            // An ignored wheel event is passed on to the parent widgets and so reaches the scroll
            // area round the page. If it were accepted here, scrolling would stop whenever the
            // pointer came over a box.
            event->ignore();
            return;
        }
        QComboBox::wheelEvent(event);
    }
};

// By default a QLabel guesses whether its text is markup. Plain text is forced so that a "<" in
// the text shows as written, which matters for the status labels: they later show messages that
// come from yt-dlp or from a server.
QLabel* makePlainLabel(const QString& text, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The text is rendered as markup and its links open outside the application, so pass only fixed,
// translated markup here. Text from users, files or servers belongs in makePlainLabel() or
// makeHint().
QLabel* makeRichBlock(const QString& html, QWidget* parent = nullptr)
{
    auto* label = new QLabel(html, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    return label;
}

QLabel* makeHeading(const QString& text, QWidget* parent = nullptr)
{
    QLabel* label = makePlainLabel(text, parent);
    QFont f = label->font();
    f.setWeight(QFont::Bold);
    label->setFont(f);
    return label;
}

// Passing the group to the layout's constructor installs the form on it, so rows added to the
// returned form become children of the group without any further call.
QFormLayout* makeForm(QGroupBox* group)
{
    auto* form = new QFormLayout(group);
    form->setSpacing(formSpacing);
    return form;
}

// The layout is returned without a parent: the caller must add it to another layout, which then
// owns it and gives its widgets their parent. The margins are zero so that the row lines up with
// the controls above and below it. Stretch factors go by position, so index 0 is the first widget
// in the list.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets)
{
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : widgets)
        layout->addWidget(w);
    return layout;
}

QPushButton* makeButton(const QString& text, const QString& objectName, QWidget* parent = nullptr)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    return button;
}

} // namespace

// The order of the steps matters. The controls that buildGeneralTab() places are created and given
// their values first, signals are connected after the values are set, and the folder rows come
// after the table that holds them. manager may be null: the yt-dlp controls are then shown but
// disabled.
SettingsDialog::SettingsDialog(Settings& s, YtDlpManager* manager, QWidget* parent)
    : QDialog(parent)
    , settings(s)
    , ytDlpManager(manager)
{
    setWindowTitle(tr("Settings"));
    setModal(true);
    setMinimumWidth(420);
    resize(620, 520);
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("settingsTabs"));
    layout->addWidget(tabs);

    // Controls that the General tab places later, given their values first.
    themeSelector = new PageComboBox(this);
    themeSelector->setObjectName(QStringLiteral("themeSelector"));
    // The item data are the integer values of Theme::Mode; onThemeRowChanged() and accept() cast
    // them straight back. A new entry needs the matching number, while the order of the rows is
    // free.
    themeSelector->addItem(tr("System (native)"), 0);
    themeSelector->addItem(tr("Dark"), 1);
    themeSelector->addItem(tr("Custom stylesheet…"), 2);
    // findData() gives -1 for a mode that has no entry, and max() turns that into row 0, the
    // system theme, so the selector is never without a choice.
    themeSelector->setCurrentIndex(
        std::max(0, themeSelector->findData(int(Theme::modeFromString(settings.get(keys::theme))))));
    stylesheetEdit = new QLineEdit(settings.get(keys::themeFile), this);
    stylesheetEdit->setObjectName(QStringLiteral("stylesheetPathEdit"));
    browseButton = makeButton(tr("Browse…"), QStringLiteral("stylesheetBrowseButton"), this);
    restoreQueueCheck = new QCheckBox(tr("Restore last queue"), this);
    restoreQueueCheck->setObjectName(QStringLiteral("restoreQueueCheck"));
    restoreQueueCheck->setChecked(settings.get(keys::restoreQueue));
    autoPlayCheck = new QCheckBox(tr("Auto-play"), this);
    autoPlayCheck->setObjectName(QStringLiteral("autoPlayCheck"));
    autoPlayCheck->setChecked(settings.get(keys::autoPlay));
    // An empty override means that no path of the user's own is set; updateYtPathField() then
    // shows the system path instead. The field gets its text there, not here, because it also
    // depends on the managed option.
    ytPathOverride = settings.get(keys::ytDlpPath).trimmed();
    ytPathEdit = new QLineEdit(this);
    ytPathEdit->setObjectName(QStringLiteral("ytDlpPathEdit"));
    deviceSelector = new PageComboBox(this);
    deviceSelector->setObjectName(QStringLiteral("outputDeviceSelector"));
    // Row 0 carries an empty id for the system default; the other rows carry the id of their
    // device. The id is compared and stored, while the description is only shown, so two devices
    // with the same description are still told apart.
    deviceSelector->addItem(tr("System default"), QByteArray());
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    for (const QAudioDevice& device : outputs)
        deviceSelector->addItem(device.description(), device.id());
    const QByteArray storedDevice = settings.get(keys::audioDevice);
    // For a stored id that no present device has, findData() returns -1: row 0 is selected and the
    // id goes into absentDevice. If the id belongs to the second listed device, it is found at row
    // 2 and absentDevice stays empty.
    const int deviceRow = deviceSelector->findData(storedDevice);
    deviceSelector->setCurrentIndex(std::max(0, deviceRow));
    // A device that is not plugged in now is still the user's choice: the
    // selector shows what plays, and OK keeps the choice until the user
    // picks another entry.
    if (deviceRow < 0)
        absentDevice = storedDevice;

    // buildGeneralTab() uses the theme, stylesheet, startup, yt-dlp path and device controls
    // without checking them for null, so they must all exist by now. Adding them to its layouts
    // moves them from the dialog into the page.
    tabs->addTab(scrolled(buildGeneralTab()), tr("General"));

    // Connected only after the stored mode is selected, so that filling the selector does not
    // count as a change by the user.
    connect(themeSelector, &QComboBox::currentIndexChanged, this, &SettingsDialog::onThemeRowChanged);
    // Leaving the field previews the file again even when its text did not
    // change (the file itself may have), which editingFinished no longer
    // reports; Return is handled here too.
    connect(stylesheetEdit, &QLineEdit::returnPressed, this, &SettingsDialog::onThemeRowChanged);
    stylesheetEdit->installEventFilter(this);
    connect(browseButton, &QPushButton::clicked, this, &SettingsDialog::chooseStylesheet);
    // Sets the enabled state of the stylesheet controls and the problem note for the stored theme.
    // The opener cannot have connected to themeChanged() before the constructor returns, so this
    // first emission previews nothing there.
    onThemeRowChanged();

    // libraryPage keeps the scroll area, not the page inside it, because that is the widget the
    // tab holds. The rows can be added only now, since buildLibraryTab() creates folderTable.
    libraryPage = scrolled(buildLibraryTab(settings.get(keys::autoSync)));
    const QList<LibraryFolder> stored = loadLibraryFolders();
    for (const LibraryFolder& folder : stored)
        addFolderRow(folder);
    tabs->addTab(libraryPage, tr("Library"));

    auto* subsonicPage = new QWidget;
    auto* subsonicLayout = new QVBoxLayout(subsonicPage);
    subsonicLayout->addWidget(buildSubsonicGroup());
    subsonicLayout->addStretch(1);
    tabs->addTab(scrolled(subsonicPage), tr("Subsonic"));

    tabs->addTab(scrolled(buildLogTab()), tr("Log"));
    tabs->addTab(scrolled(buildAboutTab()), tr("About"));

    tabs->setCurrentIndex(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
}

// The children, stylesheetEdit among them, are deleted later by the QWidget destructor. Taking the
// filter off here, while this class is still whole, keeps a focus change during that teardown from
// being routed to the dialog.
SettingsDialog::~SettingsDialog()
{
    stylesheetEdit->removeEventFilter(this);
}

// The scroll area takes ownership of the page and, being resizable, stretches it to the width of
// the view, so that wrapped notes follow the window's size. The area itself has no parent until
// addTab() takes it.
QScrollArea* SettingsDialog::scrolled(QWidget* page)
{
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(page);
    return area;
}

// setCurrentWidget() accepts only a widget that was added as a tab, which is why the scroll area
// is passed and not the page within it.
void SettingsDialog::selectLibraryTab()
{
    if (tabs && libraryPage)
        tabs->setCurrentWidget(libraryPage);
}

// ---- General tab ----

QWidget* SettingsDialog::buildGeneralTab()
{
    // Most controls here are only read again in accept(). Those whose effect can be tried at once,
    // such as the device and the visualizer, are also connected to signals, after their stored
    // values are in place so that opening the dialog announces nothing.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(12);

    auto* startup = new QGroupBox(tr("Startup"), page);
    QFormLayout* startupForm = makeForm(startup);
    restoreQueueCheck->setToolTip(
        tr("Reload the play queue from your last session on startup, including the playing track and position."));
    autoPlayCheck->setToolTip(tr("Start playback automatically when the app launches (respects the shuffle setting)."));
    startupForm->addRow(restoreQueueCheck);
    startupForm->addRow(autoPlayCheck);
    layout->addWidget(startup);

    auto* theme = new QGroupBox(tr("Theme"), page);
    QFormLayout* themeForm = makeForm(theme);
    themeSelector->setToolTip(tr("\"System\" follows your desktop's light/dark setting; \"Dark\" forces the built-in "
                                 "dark theme; \"Custom\" loads your own Qt stylesheet."));
    themeForm->addRow(tr("Theme:"), themeSelector);
    stylesheetEdit->setPlaceholderText(tr("Path to a .qss stylesheet"));
    stylesheetEdit->setToolTip(tr("A Qt Style Sheet (.qss/.css) applied on top of the base theme. Used only when the "
                                  "theme is \"Custom\"."));
    browseButton->setMinimumHeight(buttonHeight);
    browseButton->setToolTip(tr("Choose a .qss/.css stylesheet file."));
    QHBoxLayout* stylesheetRow = row({stylesheetEdit, browseButton});
    stylesheetRow->setStretch(0, 1);
    themeForm->addRow(tr("Stylesheet:"), stylesheetRow);
    stylesheetProblemLabel = makeHint(QString(), theme);
    stylesheetProblemLabel->setObjectName(QStringLiteral("stylesheetProblemLabel"));
    // Hidden until onThemeRowChanged() finds a problem with a custom stylesheet; an empty visible
    // label would leave a gap in the form.
    stylesheetProblemLabel->hide();
    themeForm->addRow(stylesheetProblemLabel);
    layout->addWidget(theme);

    auto* playback = new QGroupBox(tr("Playback"), page);
    QFormLayout* playbackForm = makeForm(playback);
    deviceSelector->setToolTip(tr("Where to send audio. \"System default\" follows the OS's current output device."));
    playbackForm->addRow(tr("Output device:"), deviceSelector);
    qualitySelector = new PageComboBox(playback);
    qualitySelector->setObjectName(QStringLiteral("preferHqSelector"));
    qualitySelector->addItem(tr("No"), 0);
    qualitySelector->addItem(tr("Naive (lossless over lossy)"), 1);
    qualitySelector->addItem(tr("Yes (also higher bitrate)"), 2);
    const int preferHq = settings.get(keys::preferHq);
    // Data and row number are the same here, so the stored value serves as the row. A value
    // outside 0 to 2, say 5, selects no row; currentData() is then invalid and reads as 0, which
    // is what OK stores unless the user picks an entry.
    qualitySelector->setCurrentIndex(preferHq >= 0 && preferHq < qualitySelector->count() ? preferHq : -1);
    qualitySelector->setToolTip(tr("When duplicates of the same song are queued, keep only the best copy. \"Naive\" "
                                   "prefers lossless over lossy; \"Yes\" also prefers the higher bitrate. Applies to "
                                   "local tracks."));
    playbackForm->addRow(tr("Prefer higher quality:"), qualitySelector);
    playbackForm->addRow(makeHint(tr("When the same song exists in several files, play the better one — lossless "
                                     "over lossy, then higher bitrate."),
                                  playback));
    ignoreTitlesEdit = new QPlainTextEdit(playback);
    ignoreTitlesEdit->setObjectName(QStringLiteral("ignoreTitlesEdit"));
    ignoreTitlesEdit->setMaximumHeight(96);
    // Each pattern gets one line, and accept() splits the text at the same character. A pattern
    // can therefore not contain a line break.
    ignoreTitlesEdit->setPlainText(settings.get(keys::ignoreTitles).join(QLatin1Char('\n')));
    ignoreTitlesEdit->setPlaceholderText(tr("One pattern per line, e.g.") + QLatin1Char('\n') + tr("^intro$")
                                         + QLatin1Char('\n') + tr("\\[skit\\]") + QLatin1Char('\n')
                                         + tr("hidden track"));
    ignoreTitlesEdit->setToolTip(tr("One regular expression per line. A local track whose title matches any of them "
                                    "is skipped when building the play queue."));
    playbackForm->addRow(tr("Ignore titles:"), ignoreTitlesEdit);
    playbackForm->addRow(makeHint(
        tr("Keep local tracks out of the play queue when their title matches one of these regular expressions (one "
           "per line). Applies to your local library only — streamed sources such as Subsonic and yt-dlp are never "
           "filtered. Matched case-insensitively; invalid patterns are ignored."),
        playback));
    // The stored row was selected before this connection was made, so opening the dialog neither
    // announces a device nor clears absentDevice. A change made by the user does both, and OK then
    // stores the row that is shown.
    connect(deviceSelector, &QComboBox::currentIndexChanged, this, [this] {
        absentDevice.clear();
        emit audioDeviceChanged(deviceSelector->currentData().toByteArray());
    });
    // Picking "System default" while it stands in for the absent device is
    // a choice too, though the row does not change.
    connect(deviceSelector, &QComboBox::activated, this, [this] { absentDevice.clear(); });
    layout->addWidget(playback);

    auto* visualizer = new QGroupBox(tr("Visualizer"), page);
    QFormLayout* visualizerForm = makeForm(visualizer);
    visualizerCheck = new QCheckBox(tr("Show audio visualizer instead of album art"), visualizer);
    visualizerCheck->setObjectName(QStringLiteral("visualizerCheck"));
    visualizerCheck->setChecked(settings.get(keys::visualizer));
    visualizerCheck->setToolTip(tr("Replace the album-art panel with a live shader that reacts to the audio. Off "
                                   "keeps the cover image and leaves the audio analysis disabled."));
    visualizerForm->addRow(visualizerCheck);
    shaderSelector = new PageComboBox(visualizer);
    shaderSelector->setObjectName(QStringLiteral("shaderSelector"));
    const QStringList shaders = ShaderArt::availableShaders();
    for (const QString& name : shaders)
        shaderSelector->addItem(name, name);
    // With no shaders the selector stays empty and its data read as an empty name. Otherwise a
    // stored name that is not in the list falls back to the first row, and OK stores whatever row
    // is shown.
    if (!shaders.isEmpty()) {
        // Nothing stored means the visualizer's own default is drawn.
        QString stored = settings.get(keys::visualizerShader);
        if (stored.isEmpty())
            stored = ShaderArt::defaultShader();
        shaderSelector->setCurrentIndex(std::max(0, shaderSelector->findData(stored)));
    }
    shaderSelector->setEnabled(visualizerCheck->isChecked());
    shaderSelector->setToolTip(tr("Which visualizer shader to display. Only used while the visualizer is shown."));
    visualizerForm->addRow(tr("Shader:"), shaderSelector);
    // Both connections send the full pair of on/off and shader name, so that a receiver needs no
    // memory of the other half. The selector is disabled while the visualizer is off, but it keeps
    // its row, and that name is still sent and stored.
    connect(visualizerCheck, &QCheckBox::toggled, this, [this](bool on) {
        shaderSelector->setEnabled(on);
        emit visualizerChanged(on, shaderSelector->currentData().toString());
    });
    connect(shaderSelector, &QComboBox::currentIndexChanged, this, [this] {
        emit visualizerChanged(visualizerCheck->isChecked(), shaderSelector->currentData().toString());
    });
    layout->addWidget(visualizer);

    layout->addWidget(buildImportGroup());

    auto* discord = new QGroupBox(tr("Discord"), page);
    QFormLayout* discordForm = makeForm(discord);
    discordCheck = new QCheckBox(tr("Show now-playing as a Discord status"), discord);
    discordCheck->setObjectName(QStringLiteral("discordCheck"));
    discordCheck->setChecked(settings.get(keys::discordEnabled));
    discordCheck->setToolTip(tr("Display the current track as your Discord Rich Presence while the app is running "
                                "and Discord is open."));
    discordForm->addRow(discordCheck);
    discordAppIdEdit = new QLineEdit(settings.get(keys::discordAppId), discord);
    discordAppIdEdit->setObjectName(QStringLiteral("discordAppIdEdit"));
    // The same built-in ID the presence falls back to.
    const QString builtIn = QString(discordDefaultAppId).trimmed();
    // The built-in ID appears only as placeholder text, so text() stays empty until the user types
    // an override. That is how accept() stores an empty string for the default, and why the Reset
    // button only has to clear the field.
    discordAppIdEdit->setPlaceholderText(builtIn.isEmpty() ? tr("Discord application ID") : builtIn);
    discordAppIdEdit->setToolTip(
        tr("Override the built-in Discord application ID. Blank uses the default. Applies on next launch."));
    QPushButton* appIdReset = makeButton(tr("Reset"), QStringLiteral("discordAppIdResetButton"), discord);
    appIdReset->setToolTip(tr("Clear the override and use the built-in application ID."));
    connect(appIdReset, &QPushButton::clicked, discordAppIdEdit, &QLineEdit::clear);
    QHBoxLayout* appIdRow = row({discordAppIdEdit, appIdReset});
    appIdRow->setStretch(0, 1);
    discordForm->addRow(tr("Application ID:"), appIdRow);
    connect(discordCheck, &QCheckBox::toggled, this, &SettingsDialog::discordEnabledChanged);
    layout->addWidget(discord);

    auto* reset = new QGroupBox(tr("Reset"), page);
    auto* resetLayout = new QVBoxLayout(reset);
    QLabel* resetText = makePlainLabel(tr("Erase the library database, playlists, cached art, and all settings — a "
                                          "clean slate. This cannot be undone."),
                                       reset);
    resetText->setWordWrap(true);
    resetLayout->addWidget(resetText);
    QPushButton* resetButton = makeButton(tr("Reset application…"), QStringLiteral("resetApplicationButton"), reset);
    resetLayout->addWidget(resetButton, 0, Qt::AlignLeft);
    // The button only asks; confirmReset() decides and closes the dialog.
    connect(resetButton, &QPushButton::clicked, this, &SettingsDialog::confirmReset);
    layout->addWidget(reset);

    layout->addStretch(1);
    return page;
}

// Runs for a new theme row, for Return or loss of focus in the path field, and after a file is
// chosen. It brings the controls in line with the mode, then emits the preview. Mode and path are
// always sent together; the path is sent even when the mode is not Custom, and nothing is stored
// before OK.
void SettingsDialog::onThemeRowChanged()
{
    const int mode = themeSelector->currentData().toInt();
    const bool custom = mode == int(Theme::Mode::Custom);
    stylesheetEdit->setEnabled(custom);
    browseButton->setEnabled(custom);
    // The file is judged without reading it; the preview then refuses it.
    const QString problem = custom ? Theme::styleSheetFileProblem(stylesheetEdit->text()) : QString();
    if (stylesheetProblemLabel) {
        stylesheetProblemLabel->setText(problem);
        stylesheetProblemLabel->setVisible(!problem.isEmpty());
    }
    emit themeChanged(Theme::Mode(mode), stylesheetEdit->text());
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == stylesheetEdit && event->type() == QEvent::FocusOut) {
        // Focus moving within the dialog; not a popup or another window
        // taking it, nor the dialog closing.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason && isVisible())
            onThemeRowChanged();
    }
    // The event is observed, not consumed. Returning true here would keep the line edit from
    // handling its own loss of focus, and its cursor would stay drawn as if it were still active.
    return QDialog::eventFilter(watched, event);
}

// The chooser starts at the path now in the field, or in the home folder when the field is empty.
// Cancelling gives an empty name and leaves field and preview alone. setText() triggers neither of
// the signals used for previews, so onThemeRowChanged() is called by hand.
void SettingsDialog::chooseStylesheet()
{
    const QString current = stylesheetEdit->text();
    ModalSeam::FileRequest request;
    request.parent = this;
    request.mode = ModalSeam::FileMode::OpenFile;
    request.caption = tr("Choose a Qt stylesheet");
    request.directory = current.isEmpty() ? QDir::homePath() : current;
    request.filter = tr("Qt stylesheets (*.qss *.css);;All files (*)");
    const QString file = ModalSeam::chooseFile(request);
    if (file.isEmpty())
        return;
    stylesheetEdit->setText(file);
    onThemeRowChanged();
}

// Nothing is erased here: the answer is only noted in resetRequested. Cancel is the default
// button, and any answer other than Reset leaves the settings dialog open and unchanged.
void SettingsDialog::confirmReset()
{
    ModalSeam::Question question;
    question.parent = this;
    question.icon = QMessageBox::Warning;
    question.title = tr("Reset application");
    question.text = tr("Permanently erase the library database, playlists, cached cover art, and all settings, then "
                       "quit?")
                    + QStringLiteral("\n\n") + tr("This cannot be undone.");
    question.buttons = QMessageBox::Reset | QMessageBox::Cancel;
    question.defaultButton = QMessageBox::Cancel;
    if (ModalSeam::ask(question).standard != QMessageBox::Reset)
        return;
    // The flag must be set before accept(), because accept() calls ssSaveServers(), which copies
    // it to decide whether a password that could not be stored is worth a message.
    resetRequested = true;
    accept();
}

// ---- Import group ----

QGroupBox* SettingsDialog::buildImportGroup()
{
    // The group joins what the user chose (managed copy or own path) with what the manager
    // reports. Status text and the two buttons change only through refreshYtStatus(), apart from
    // the moment after a click, and the path field only through updateYtPathField().
    auto* group = new QGroupBox(tr("Import"));
    QFormLayout* form = makeForm(group);

    useManagedCheck = new QCheckBox(tr("Use managed yt-dlp"), group);
    useManagedCheck->setObjectName(QStringLiteral("useManagedYtDlpCheck"));
    useManagedCheck->setChecked(settings.get(keys::ytUseManaged));
    useManagedCheck->setToolTip(tr("Let the app download and update its own private copy of yt-dlp, instead of the "
                                   "one on your system PATH. The managed copy takes precedence when enabled."));
    form->addRow(useManagedCheck);
    form->addRow(makeHint(
        tr("Download and keep yt-dlp updated automatically instead of using the copy on your system PATH."), group));
    ytStatusLabel = makePlainLabel(QString(), group);
    ytStatusLabel->setObjectName(QStringLiteral("ytDlpStatusLabel"));
    form->addRow(tr("Managed:"), ytStatusLabel);
    ytFetchButton = makeButton(tr("Download"), QStringLiteral("ytDlpFetchButton"), group);
    ytFetchButton->setToolTip(tr("Fetch the latest yt-dlp release from GitHub into the app's private copy."));
    ytRemoveButton = makeButton(tr("Remove"), QStringLiteral("ytDlpRemoveButton"), group);
    ytRemoveButton->setToolTip(tr("Delete the managed binary and use the system PATH copy."));
    QHBoxLayout* buttons = row({ytFetchButton, ytRemoveButton});
    buttons->addStretch(1);
    form->addRow(buttons);

    if (ytDlpManager) {
        // Switching the option needs both refreshes: the first drops a passing message from the
        // status line, the second swaps the path field between the managed path and the user's
        // own.
        connect(useManagedCheck, &QCheckBox::toggled, this, [this] {
            refreshYtStatus(QString());
            updateYtPathField();
        });
        // Both buttons go off before the download starts, so that a second click cannot start
        // another one or remove the file meanwhile. The manager's signals bring them back through
        // refreshYtStatus().
        connect(ytFetchButton, &QPushButton::clicked, this, [this] {
            ytFetchButton->setEnabled(false);
            ytRemoveButton->setEnabled(false);
            ytDlpManager->downloadLatest();
        });
        connect(ytRemoveButton, &QPushButton::clicked, this, [this] {
            ytDlpManager->remove();
            refreshYtStatus(QString());
        });
        connect(ytDlpManager, &YtDlpManager::latestVersion, this, &SettingsDialog::onYtLatestVersion);
        // A failed check for a newer release is not shown as an error: the line falls back to
        // whether a copy is installed, which needs no network.
        connect(ytDlpManager, &YtDlpManager::checkFailed, this, [this] { refreshYtStatus(QString()); });
        connect(ytDlpManager, &YtDlpManager::downloadProgress, this, [this](qlonglong received, qlonglong total) {
            // A total of zero or less means that the size is not known; the percentage is left
            // out, which also avoids a division by zero. The product is computed in 64 bits: 512
            // of 2048 bytes gives 51200 / 2048, shown as 25%.
            if (total <= 0)
                refreshYtStatus(tr("Downloading…"));
            else
                refreshYtStatus(tr("Downloading… %1%").arg(qint64(received) * 100 / qint64(total)));
        });
        connect(ytDlpManager, &YtDlpManager::installed, this, [this] { refreshYtStatus(QString()); });
        connect(ytDlpManager, &YtDlpManager::removed, this, [this] { refreshYtStatus(QString()); });
        connect(ytDlpManager, &YtDlpManager::failed, this,
                [this](const QString& message) { refreshYtStatus(tr("Error: %1").arg(message)); });
        // Asked only after all connections are made, so that an answer finds its receivers however
        // soon it comes.
        ytDlpManager->checkLatest();
    } else {
        useManagedCheck->setEnabled(false);
        ytFetchButton->setEnabled(false);
        ytRemoveButton->setEnabled(false);
    }
    // Needed with and without a manager: it fills the status line before any signal has arrived
    // and sets the button label to Download or Update.
    refreshYtStatus(QString());

    ytPathEdit->setParent(group);
    ytPathEdit->setPlaceholderText(tr("Path to yt-dlp"));
    ytPathEdit->setToolTip(tr("Used to import and stream remote tracks. Defaults to the yt-dlp found on $PATH."));
    ytPathResetButton = makeButton(tr("Reset"), QStringLiteral("ytDlpPathResetButton"), group);
    ytPathResetButton->setToolTip(tr("Clear this override (use managed yt-dlp or $PATH)."));
    // Reset forgets the override and lets updateYtPathField() fill in the path found on the
    // system, so the field is not simply left blank.
    connect(ytPathResetButton, &QPushButton::clicked, this, [this] {
        ytPathOverride.clear();
        updateYtPathField();
    });
    QHBoxLayout* pathRow = row({ytPathEdit, ytPathResetButton});
    pathRow->setStretch(0, 1);
    form->addRow(tr("yt-dlp path:"), pathRow);
    updateYtPathField();

    const QStringList sources = {QStringLiteral("YouTube"),  QStringLiteral("SoundCloud"), QStringLiteral("Bandcamp"),
                                 QStringLiteral("Mixcloud"), QStringLiteral("HearThis"),   QStringLiteral("ReverbNation")};
    form->addRow(makeHint(tr("Supported sources: %1").arg(sources.join(QStringLiteral(", "))), group));
    form->addRow(makeHint(tr("Best effort: everything yt-dlp supports."), group));
    return group;
}

// An empty text means "show the lasting state"; any other text, such as progress or an error,
// replaces it until the next call. The buttons are worked out afresh from the manager and the
// installed copy each time, whatever the text says, so every caller leaves them consistent.
// Without a manager both stay disabled.
void SettingsDialog::refreshYtStatus(const QString& text)
{
    if (!ytStatusLabel)
        return;
    const bool installed = YtDlpManager::isManagedInstalled();
    const QString version = YtDlpManager::installedVersion();
    const bool available = !YtDlpManager::assetName().isEmpty();
    const bool busy = ytDlpManager && ytDlpManager->isBusy();

    QString shown;
    if (!text.isEmpty())
        shown = text;
    else if (!available)
        shown = tr("Not available for this platform");
    else if (installed)
        shown = version.isEmpty() ? tr("Installed") : tr("Installed (%1)").arg(version);
    else
        shown = tr("Not installed");
    ytStatusLabel->setText(shown);
    ytFetchButton->setText(installed ? tr("Update") : tr("Download"));
    ytFetchButton->setEnabled(ytDlpManager && !busy && available);
    ytRemoveButton->setEnabled(ytDlpManager && !busy && installed);
}

// The tag matters only when there is a managed copy to compare with. Without one, the line keeps
// saying that nothing is installed, and the button offers a download instead of an update.
void SettingsDialog::onYtLatestVersion(const QString& tag, bool updateAvailable)
{
    if (!YtDlpManager::isManagedInstalled()) {
        refreshYtStatus(QString());
        return;
    }
    const QString version = YtDlpManager::installedVersion();
    const QString base = version.isEmpty() ? tr("Installed") : tr("Installed (%1)").arg(version);
    // Both values go into one arg() call, which replaces the markers in a single pass. With two
    // chained calls, a "%2" inside the version text would be taken for the second marker.
    if (updateAvailable)
        refreshYtStatus(tr("%1 — update available: %2").arg(base, tag));
    else
        refreshYtStatus(tr("%1 — up to date").arg(base));
}

// In managed mode the field only displays the managed path and cannot be edited; ytPathOverride is
// left as it is, so switching the option off brings it back. With an empty override the system
// path is shown as if typed, and accept() recognises it and stores nothing.
void SettingsDialog::updateYtPathField()
{
    if (useManagedCheck && useManagedCheck->isChecked()) {
        ytPathEdit->setText(YtDlpManager::managedPath());
        ytPathEdit->setEnabled(false);
        ytPathResetButton->setEnabled(false);
        return;
    }
    ytPathEdit->setEnabled(true);
    ytPathEdit->setText(ytPathOverride.isEmpty() ? YtDlp::systemPath() : ytPathOverride);
    ytPathResetButton->setEnabled(true);
}

// ---- Library tab ----

QWidget* SettingsDialog::buildLibraryTab(bool autoSync)
{
    // No control of its own: carried through so that OK writes it back.
    autoSyncCheck = new QCheckBox(this);
    autoSyncCheck->setObjectName(QStringLiteral("autoSyncFlag"));
    autoSyncCheck->setChecked(autoSync);
    autoSyncCheck->hide();

    // The table is the only record of the folders while the dialog is open. Adding and removing
    // change rows alone, without touching files or settings.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(makePlainLabel(tr("Library folders:"), page));
    folderTable = new QTableWidget(0, 2, page);
    folderTable->setObjectName(QStringLiteral("folderTable"));
    folderTable->setHorizontalHeaderLabels({tr("Label"), tr("Path")});
    folderTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    folderTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    folderTable->verticalHeader()->hide();
    folderTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    folderTable->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(folderTable, 1);

    QPushButton* add = makeButton(tr("Add folder…"), QStringLiteral("addFolderButton"), page);
    add->setMinimumHeight(buttonHeight);
    add->setToolTip(tr("Add a folder to scan for music. It and its subfolders are indexed into your library."));
    QPushButton* remove = makeButton(tr("Remove"), QStringLiteral("removeFolderButton"), page);
    remove->setMinimumHeight(buttonHeight);
    remove->setToolTip(tr("Stop scanning the selected folder. Its tracks are dropped from the library on the next "
                          "sync."));
    QHBoxLayout* editRow = row({add, remove});
    editRow->addStretch(1);
    layout->addLayout(editRow);
    connect(add, &QPushButton::clicked, this, &SettingsDialog::addFolder);
    connect(remove, &QPushButton::clicked, this, &SettingsDialog::removeFolder);

    QPushButton* sync = makeButton(tr("Sync now"), QStringLiteral("librarySyncButton"), page);
    sync->setMinimumHeight(buttonHeight);
    sync->setToolTip(tr("Scan the library folders for new, changed, and removed files."));
    QLabel* syncHint = makeHint(tr("Checks for new/changed/removed files."), page);
    // Wrapping is turned off because the note shares a row with the button and should stay on one
    // line there.
    syncHint->setWordWrap(false);
    QHBoxLayout* syncRow = row({sync, syncHint});
    syncRow->setStretch(1, 1);
    layout->addLayout(syncRow);
    connect(sync, &QPushButton::clicked, this, &SettingsDialog::syncRequested);
    return page;
}

// Appends one row and accepts any folder, including one already listed. Only the label can be
// edited; a path is changed by removing the row and adding the folder again, so a path in the
// table comes from the stored list or from the folder chooser.
void SettingsDialog::addFolderRow(const LibraryFolder& folder)
{
    const int r = folderTable->rowCount();
    folderTable->insertRow(r);
    auto* label = new QTableWidgetItem(folder.label);
    label->setFlags(label->flags() | Qt::ItemIsEditable);
    folderTable->setItem(r, 0, label);
    auto* path = new QTableWidgetItem(folder.path);
    path->setFlags(path->flags() & ~Qt::ItemIsEditable);
    path->setToolTip(toolTipText(folder.path));
    folderTable->setItem(r, 1, path);
}

void SettingsDialog::addFolder()
{
    ModalSeam::FileRequest request;
    request.parent = this;
    request.mode = ModalSeam::FileMode::ExistingDirectory;
    request.caption = tr("Choose a music folder");
    request.directory = QDir::homePath();
    const QString path = ModalSeam::chooseFile(request);
    if (path.isEmpty())
        return;
    // A root folder such as "/" has no directory name, so its label becomes the path itself. For
    // "/data/Music" the label starts as "Music".
    const QString name = QDir(path).dirName();
    addFolderRow({name.isEmpty() ? path : name, path});
    // The new row is the last one, hence the count less one. Its label opens for editing at once,
    // so the user can replace the suggested name without looking for the row.
    const int r = folderTable->rowCount() - 1;
    folderTable->setCurrentCell(r, 0);
    folderTable->editItem(folderTable->item(r, 0));
}

// currentRow() is -1 when nothing is selected or the table is empty, and the click then does
// nothing.
void SettingsDialog::removeFolder()
{
    const int r = folderTable->currentRow();
    if (r < 0)
        return;
    folderTable->removeRow(r);
}

// Reads the rows in their order on screen and leaves out those without a path. The label is
// trimmed; if nothing is left, the directory name is used, and failing that the path: a blank
// label for "/data/Music" gives "Music", and one for "/" gives "/". The same folder listed twice
// comes back twice.
QList<LibraryFolder> SettingsDialog::folders() const
{
    QList<LibraryFolder> out;
    for (int r = 0; r < folderTable->rowCount(); ++r) {
        const QTableWidgetItem* pathItem = folderTable->item(r, 1);
        const QString path = pathItem ? pathItem->text() : QString();
        if (path.isEmpty())
            continue;
        const QTableWidgetItem* labelItem = folderTable->item(r, 0);
        QString label = labelItem ? labelItem->text().trimmed() : QString();
        if (label.isEmpty())
            label = QDir(path).dirName();
        if (label.isEmpty())
            label = path;
        out.append({label, path});
    }
    return out;
}

// ---- Subsonic tab ----

namespace {

QString ssLabel(const SubsonicServer& server)
{
    if (!server.name.isEmpty())
        return server.name;
    const QString host = QUrl(server.url, QUrl::TolerantMode).host(QUrl::FullyDecoded);
    if (!host.isEmpty())
        return host;
    return SettingsDialog::tr("New server");
}

bool ssUrlValid(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    const QString scheme = url.scheme();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace

QGroupBox* SettingsDialog::buildSubsonicGroup()
{
    // A working copy: the fields edit this list, and the stored servers change only through
    // ssSaveServers(). Row r of serverList always stands for servers[r], so any code that adds,
    // removes or reorders entries must do it in both.
    servers = SubsonicClient::servers();
    auto* group = new QGroupBox(tr("Subsonic servers"));
    group->setObjectName(QStringLiteral("subsonicGroup"));
    auto* layout = new QVBoxLayout(group);
    layout->setSpacing(formSpacing);
    layout->addWidget(makeHint(tr("Stream from Subsonic / OpenSubsonic servers (Navidrome, Airsonic, …); their "
                                  "libraries sync into yours."),
                               group));

    serverList = new QListWidget(group);
    serverList->setObjectName(QStringLiteral("serverList"));
    serverList->setMaximumHeight(110);
    layout->addWidget(serverList);

    QPushButton* add = makeButton(tr("Add"), QStringLiteral("addServerButton"), group);
    add->setToolTip(tr("Add a new Subsonic/OpenSubsonic server entry to configure below."));
    ssRemoveButton = makeButton(tr("Remove"), QStringLiteral("removeServerButton"), group);
    // Only the entry goes: tracks already synced from it stay in the library.
    ssRemoveButton->setToolTip(tr("Remove the selected server from this list. Tracks already synced from it stay in "
                                  "your library."));
    auto* listButtons = row({add, ssRemoveButton});
    listButtons->addStretch(1);
    layout->addLayout(listButtons);

    auto* form = new QFormLayout;
    form->setSpacing(formSpacing);
    ssNameEdit = new QLineEdit(group);
    ssNameEdit->setObjectName(QStringLiteral("serverNameEdit"));
    ssNameEdit->setPlaceholderText(tr("My server"));
    ssUrlEdit = new QLineEdit(group);
    ssUrlEdit->setObjectName(QStringLiteral("serverUrlEdit"));
    ssUrlEdit->setPlaceholderText(QStringLiteral("https://music.example.com"));
    ssUserEdit = new QLineEdit(group);
    ssUserEdit->setObjectName(QStringLiteral("serverUserEdit"));
    ssPasswordEdit = new QLineEdit(group);
    ssPasswordEdit->setObjectName(QStringLiteral("serverPasswordEdit"));
    ssPasswordEdit->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Name:"), ssNameEdit);
    form->addRow(tr("URL:"), ssUrlEdit);
    form->addRow(tr("Username:"), ssUserEdit);
    form->addRow(tr("Password:"), ssPasswordEdit);
    layout->addLayout(form);

    ssTestButton = makeButton(tr("Test"), QStringLiteral("testServerButton"), group);
    ssTestButton->setToolTip(tr("Check that the URL and credentials can reach the server, without syncing anything."));
    QPushButton* sync = makeButton(tr("Sync now"), QStringLiteral("syncServerButton"), group);
    sync->setToolTip(
        tr("Save and sync this server's library into yours (runs in the background; you can close Settings)."));
    ssStatusLabel = makePlainLabel(QString(), group);
    ssStatusLabel->setObjectName(QStringLiteral("serverStatusLabel"));
    ssStatusLabel->setWordWrap(true);
    auto* actions = row({ssTestButton, sync});
    actions->addWidget(ssStatusLabel, 1);
    layout->addLayout(actions);

    // By now the fields and buttons that ssLoadSelected() uses all exist, which the first row
    // selected below relies on.
    connect(serverList, &QListWidget::currentRowChanged, this, &SettingsDialog::ssLoadSelected);
    // textEdited fires for typing only, not for setText(). With textChanged, loading another
    // server would commit after its first field was set, and so write the former server's URL,
    // user and password into the newly selected entry.
    for (QLineEdit* edit : {ssNameEdit, ssUrlEdit, ssUserEdit, ssPasswordEdit})
        connect(edit, &QLineEdit::textEdited, this, &SettingsDialog::ssCommitFields);
    connect(add, &QPushButton::clicked, this, &SettingsDialog::ssAddServer);
    connect(ssRemoveButton, &QPushButton::clicked, this, &SettingsDialog::ssRemoveServer);
    connect(ssTestButton, &QPushButton::clicked, this, &SettingsDialog::ssTestSelected);
    connect(sync, &QPushButton::clicked, this, &SettingsDialog::ssSyncNow);

    for (const SubsonicServer& server : std::as_const(servers)) {
        serverList->addItem(ssLabel(server));
        // Read in the background: an entry that kept the empty password
        // meanwhile would clear the stored one when the list is saved.
        if (server.password.isEmpty()
            && SubsonicClient::passwordState(server.id) == SubsonicClient::PasswordState::Loading) {
            // The id is copied, since the loop variable refers into the list and may be gone when
            // the callback runs. It is also the only lasting handle: rows can shift or vanish
            // while the password is being read.
            const QString id = server.id;
            SubsonicClient::whenPasswordSettled(id, this, [this, id] { ssTakeReadPassword(id); });
        }
    }
    // Selecting the first row loads its fields through currentRowChanged. With no servers no row
    // changes and no signal comes, so the fields are emptied and disabled by a direct call.
    if (!servers.isEmpty())
        serverList->setCurrentRow(0);
    else
        ssLoadSelected();
    return group;
}

// The list reports -1 when nothing is selected. The upper bound matters too, because the list
// widget and servers are changed one after the other and can differ in length for a moment.
bool SettingsDialog::ssValidRow() const
{
    const int r = serverList->currentRow();
    return r >= 0 && r < servers.size();
}

// Copies the selected entry into the fields; without a selection a default entry empties them. The
// status text is cleared because it spoke of the entry that was selected before. The sync button
// is not switched here, since ssSyncNow() checks the row itself.
void SettingsDialog::ssLoadSelected()
{
    const bool valid = ssValidRow();
    for (QWidget* w : std::initializer_list<QWidget*>{ssNameEdit, ssUrlEdit, ssUserEdit, ssPasswordEdit,
                                                      ssRemoveButton, ssTestButton})
        w->setEnabled(valid);
    ssStatusLabel->clear();
    const SubsonicServer server = valid ? servers.at(serverList->currentRow()) : SubsonicServer();
    ssNameEdit->setText(server.name);
    ssUrlEdit->setText(server.url);
    ssUserEdit->setText(server.user);
    ssPasswordEdit->setText(server.password);
}

// Runs at each keystroke and once more before a test, a sync or OK. The trimmed values go to the
// entry but not back into the fields, because rewriting those would move the cursor and swallow a
// space while the user types.
void SettingsDialog::ssCommitFields()
{
    if (!ssValidRow())
        return;
    const int r = serverList->currentRow();
    SubsonicServer& server = servers[r];
    server.name = ssNameEdit->text().trimmed();
    server.url = ssUrlEdit->text().trimmed();
    server.user = ssUserEdit->text().trimmed();
    // Blanks can be part of a password.
    server.password = ssPasswordEdit->text();
    // The list label can depend on the name or the URL, so it is renewed at each commit. Row and
    // index match by the rule that both lists stay in step.
    serverList->item(r)->setText(ssLabel(server));
}

// The entry goes into servers before its row is selected, because selecting it runs
// ssLoadSelected(), which reads servers at that row. With two servers, the third is appended and
// row 2 is selected. In the reverse order the row would count as invalid and the fields would stay
// disabled.
void SettingsDialog::ssAddServer()
{
    SubsonicServer server;
    server.id = SubsonicClient::newId();
    server.name = tr("New server");
    servers.append(server);
    serverList->addItem(ssLabel(server));
    serverList->setCurrentRow(int(servers.size()) - 1);
    // The focus comes after the selection has enabled the field, since a disabled field cannot
    // take it. Selecting the text lets the first key replace the suggested name.
    ssNameEdit->setFocus(Qt::OtherFocusReason);
    ssNameEdit->selectAll();
}

void SettingsDialog::ssRemoveServer()
{
    if (!ssValidRow())
        return;
    const int r = serverList->currentRow();
    servers.removeAt(r);
    {
        // While the item goes the view reports rows that count it still;
        // the fields follow once it has gone.
        const QSignalBlocker quiet(serverList);
        // takeItem() hands the item over to the caller, so it must be deleted here. The blocked
        // signals also mean that nothing has reloaded the fields, hence the direct
        // ssLoadSelected() call after the block.
        delete serverList->takeItem(r);
    }
    ssLoadSelected();
}

// Requires a valid row, which callers test first, and checks the entry in servers rather than the
// fields, so ssCommitFields() must have run. The first problem found is shown and ends the check.
bool SettingsDialog::ssValidate()
{
    const SubsonicServer& server = servers.at(serverList->currentRow());
    // Empty because the store would not give it: typing it again helps,
    // filling in anything else does not.
    if (server.password.isEmpty()
        && SubsonicClient::passwordState(server.id) == SubsonicClient::PasswordState::Unreadable) {
        ssStatusLabel->setText(SubsonicClient::passwordUnreadableText());
        return false;
    }
    if (server.url.isEmpty() || server.user.isEmpty() || server.password.isEmpty()) {
        ssStatusLabel->setText(tr("Fill in URL, username and password first."));
        return false;
    }
    if (!ssUrlValid(server.url)) {
        ssStatusLabel->setText(tr("Enter a full URL including http:// or https:// (e.g. http://host:4533)."));
        return false;
    }
    return true;
}

// A user name and password written into the URL move into their fields:
// the URL is stored in the settings file as it stands, the password is not.
void SettingsDialog::ssTakeUrlCredentials()
{
    if (!ssValidRow())
        return;
    SubsonicServer& server = servers[serverList->currentRow()];
    const SubsonicServer taken = SubsonicClient::withoutUrlCredentials(server);
    // An unchanged URL means there was nothing to move, and the fields stay exactly as typed.
    // Otherwise the fields are set with setText(), which commits nothing, so the entry is replaced
    // first.
    if (taken.url == server.url)
        return;
    server = taken;
    ssUrlEdit->setText(server.url);
    ssUserEdit->setText(server.user);
    ssPasswordEdit->setText(server.password);
}

void SettingsDialog::ssTakeReadPassword(const QString& id)
{
    // Only a password the store gave: asking for an unreadable one would
    // start reading it again.
    if (SubsonicClient::passwordState(id) != SubsonicClient::PasswordState::Known)
        return;
    const QString password = SubsonicClient::server(id).password;
    for (int i = 0; i < servers.size(); ++i) {
        SubsonicServer& server = servers[i];
        // A password the user typed while the store was still being read is kept; only an empty
        // one is filled in. If the entry has been removed meanwhile, no id matches and nothing
        // happens.
        if (server.id != id || !server.password.isEmpty())
            continue;
        server.password = password;
        if (i == serverList->currentRow())
            ssPasswordEdit->setText(password);
    }
}

// True when the entry's password is still being read: `retry` runs again
// once it is there or could not be had.
bool SettingsDialog::ssAwaitPassword(void (SettingsDialog::*retry)())
{
    if (!ssValidRow())
        return false;
    const SubsonicServer& server = servers.at(serverList->currentRow());
    // A typed password makes waiting pointless, and a state other than Loading is final enough to
    // go on: the caller continues, and ssValidate() reports a password that is missing or
    // unreadable.
    if (!server.password.isEmpty()
        || SubsonicClient::passwordState(server.id) != SubsonicClient::PasswordState::Loading)
        return false;
    const QString id = server.id;
    SubsonicClient::whenPasswordSettled(id, this, [this, id, retry] {
        ssTakeReadPassword(id);
        // The user may have chosen or removed an entry while waiting, so the action is repeated
        // only if the same server is still selected. The password is filled in before that, so the
        // retry, which starts again from the top, finds it.
        if (ssValidRow() && servers.at(serverList->currentRow()).id == id
            && SubsonicClient::passwordState(id) != SubsonicClient::PasswordState::Loading)
            (this->*retry)();
    });
    return true;
}

// The order of the steps is fixed: the fields go into the entry, credentials leave its URL, a
// password still being read is waited for, and only then is the entry checked. Checking earlier
// would report a missing password that is about to arrive.
void SettingsDialog::ssTestSelected()
{
    ssCommitFields();
    ssTakeUrlCredentials();
    if (ssAwaitPassword(&SettingsDialog::ssTestSelected))
        return;
    if (!ssValidRow() || !ssValidate())
        return;
    ssStatusLabel->setText(tr("Testing…"));
    ssTestButton->setEnabled(false);
    // The client deletes itself through deleteLater() because the handler runs inside its own
    // signal. As a child of the dialog it also goes when the dialog does, and then no answer
    // arrives for labels that no longer exist.
    auto* client = new SubsonicClient(servers.at(serverList->currentRow()), this);
    connect(client, &SubsonicClient::pinged, this, [this, client](bool ok, const QString& message) {
        ssStatusLabel->setText((ok ? tr("✓ %1") : tr("✗ %1")).arg(message));
        // The entry may have been removed during the test, so the button comes back only if there
        // is still a valid selection.
        ssTestButton->setEnabled(ssValidRow());
        client->deleteLater();
    });
    client->ping();
}

// Prepares the entry with the same steps as ssTestSelected(), then saves the whole server list
// before asking for the sync, so that the receiver can find the server by its id. A later Cancel
// does not take this save back.
void SettingsDialog::ssSyncNow()
{
    ssCommitFields();
    ssTakeUrlCredentials();
    if (ssAwaitPassword(&SettingsDialog::ssSyncNow))
        return;
    if (!ssValidRow() || !ssValidate())
        return;
    // The sync has the password at once, whatever the store makes of it.
    ssSaveServers();
    ssStatusLabel->setText(tr("Syncing in the background…"));
    emit subsonicSyncRequested(servers.at(serverList->currentRow()).id);
}

// The answer can come long after the request, so it is matched by server id and not by row. An
// outcome for an entry that is not selected is dropped.
void SettingsDialog::showSubsonicSyncOutcome(const QString& serverId, bool ok, const QString& message)
{
    // Only the entry being looked at: the label of another one was cleared.
    if (!ssValidRow() || servers.at(serverList->currentRow()).id != serverId)
        return;
    ssStatusLabel->setText((ok ? tr("✓ %1") : tr("✗ %1")).arg(message));
}

// ---- Log tab ----

QWidget* SettingsDialog::buildLogTab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    logView = new QPlainTextEdit(page);
    logView->setObjectName(QStringLiteral("logView"));
    logView->setReadOnly(true);
    logView->setLineWrapMode(QPlainTextEdit::NoWrap);
    logView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    Logger* logger = Logger::instance();
    logView->setPlainText(logger->text());
    // Lines logged on other threads arrive queued, in each thread's order.
    connect(logger, &Logger::lineAppended, this, &SettingsDialog::onLogLine);
    layout->addWidget(logView, 1);

    QPushButton* open = makeButton(tr("Open log file"), QStringLiteral("openLogFileButton"), page);
    open->setToolTip(Logger::logFilePath());
    QPushButton* copy = makeButton(tr("Copy"), QStringLiteral("copyLogButton"), page);
    QPushButton* clear = makeButton(tr("Clear"), QStringLiteral("clearLogButton"), page);
    for (QPushButton* b : {open, copy, clear})
        b->setMinimumHeight(buttonHeight);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(open);
    buttons->addStretch(1);
    buttons->addWidget(copy);
    buttons->addWidget(clear);
    layout->addLayout(buttons);
    connect(open, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl::fromLocalFile(Logger::logFilePath())); });
    connect(copy, &QPushButton::clicked, this, &SettingsDialog::copyLog);
    connect(clear, &QPushButton::clicked, this, &SettingsDialog::clearLog);

    // Starts the view at the newest lines, and onLogLine() keeps it there as long as the user does
    // not scroll up.
    logView->moveCursor(QTextCursor::End);
    return page;
}

void SettingsDialog::onLogLine(const QString& line)
{
    QScrollBar* bar = logView->verticalScrollBar();
    // Must be read before the line is added, because adding raises the maximum. At 40 of 40 the
    // view follows to the new end; at 10 of 40 it stays at 10, so that the user can read older
    // lines while new ones arrive.
    const bool atBottom = bar->value() == bar->maximum();
    logView->appendPlainText(line);
    if (atBottom)
        bar->setValue(bar->maximum());
}

void SettingsDialog::copyLog()
{
    logView->selectAll();
    logView->copy();
    // An empty view copies nothing by itself; the clipboard should still
    // end up holding what the view shows.
    if (logView->document()->isEmpty())
        QApplication::clipboard()->setText(QString());
    // Drops the selection that was needed for copying and returns to the end of the log.
    logView->moveCursor(QTextCursor::End);
}

// The view holds its own copy of the text, so logger and view are both emptied; clearing only the
// view would bring the old lines back the next time the dialog opens.
void SettingsDialog::clearLog()
{
    Logger::instance()->clear();
    logView->clear();
}

// ---- About tab ----

QWidget* SettingsDialog::buildAboutTab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(10);

    QLabel* title = makePlainLabel(QStringLiteral("Talven Player"), page);
    title->setObjectName(QStringLiteral("aboutTitle"));
    QFont f = title->font();
    // The size is relative to the label's font, so the title grows with the user's font: 10 points
    // become 13.
    f.setPointSizeF(f.pointSizeF() * 1.3);
    f.setWeight(QFont::Bold);
    title->setFont(f);
    layout->addWidget(title);
    layout->addWidget(makePlainLabel(tr("A lightweight, power-conscious music player."), page));
    QLabel* licence = makePlainLabel(tr("Free software: you may redistribute and modify it under the terms of the "
                                        "GNU General Public License, version 3 or later."),
                                     page);
    licence->setWordWrap(true);
    layout->addWidget(licence);

    layout->addSpacing(6);
    layout->addWidget(makeHeading(tr("Built with"), page));
    QLabel* libraries = makeRichBlock(
        tr("<a href=\"https://www.qt.io/\">Qt 6</a> — LGPL v3<br>"
           "<a href=\"https://taglib.org/\">TagLib</a> — LGPL v2.1 / MPL v1.1<br>"
           "<a href=\"https://ffmpeg.org/\">FFmpeg</a>, the Qt Multimedia backend — LGPL v2.1 or later"),
        page);
    libraries->setObjectName(QStringLiteral("aboutLibraries"));
    layout->addWidget(libraries);

    layout->addSpacing(6);
    layout->addWidget(makeHeading(tr("Attribution"), page));
    QLabel* credits = makeRichBlock(
        tr("Album placeholder icon (album_icon.svg): drawn for Talven Player, "
           "<a href=\"https://www.gnu.org/licenses/gpl-3.0.html\">GPL v3 or later</a><br>"
           "Sizing of the in-window toasts: written for Talven Player, "
           "<a href=\"https://www.gnu.org/licenses/gpl-3.0.html\">GPL v3 or later</a>"),
        page);
    credits->setObjectName(QStringLiteral("aboutCredits"));
    layout->addWidget(credits);
    layout->addStretch(1);
    return page;
}

// ---- OK ----

void SettingsDialog::accept()
{
    // OK stores every control whether or not it was changed. The dialog is closed last, so whoever
    // reacts to its acceptance finds the new values already stored.
    settings.set(keys::theme, Theme::modeToString(Theme::Mode(themeSelector->currentData().toInt())));
    settings.set(keys::themeFile, stylesheetEdit->text());
    settings.set(keys::restoreQueue, restoreQueueCheck->isChecked());
    settings.set(keys::autoPlay, autoPlayCheck->isChecked());
    settings.set(keys::autoSync, autoSyncCheck->isChecked());
    settings.set(keys::audioDevice, absentDevice.isEmpty() ? deviceSelector->currentData().toByteArray() : absentDevice);
    QString ytPath;
    if (!useManagedCheck->isChecked()) {
        ytPath = ytPathEdit->text().trimmed();
        // An empty path stands for "no override". It is stored in managed mode, and also when the
        // field shows just the path found on the system, so that a system copy that moves later is
        // still found. Any other path is stored as typed, without the blanks around it.
        if (ytPath == YtDlp::systemPath())
            ytPath.clear();
    }
    settings.set(keys::ytDlpPath, ytPath);
    settings.set(keys::ytUseManaged, useManagedCheck->isChecked());
    settings.set(keys::preferHq, qualitySelector->currentData().toInt());
    QStringList patterns;
    // Each line is trimmed, and lines of blanks alone are dropped, which SkipEmptyParts would let
    // through. "^intro$", an empty line and "  hidden track " give the two patterns "^intro$" and
    // "hidden track".
    const QStringList lines = ignoreTitlesEdit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QString pattern = line.trimmed();
        if (!pattern.isEmpty())
            patterns.append(pattern);
    }
    settings.set(keys::ignoreTitles, patterns);
    settings.set(keys::visualizer, visualizerCheck->isChecked());
    settings.set(keys::visualizerShader, shaderSelector->currentData().toString());
    settings.set(keys::discordEnabled, discordCheck->isChecked());
    settings.set(keys::discordAppId, discordAppIdEdit->text().trimmed());
    // Typing has already been committed through textEdited, but text set by code has not, so the
    // fields are taken once more before the list is saved. The entries are not validated here;
    // only the test and the sync do that.
    ssCommitFields();
    ssSaveServers();
    QDialog::accept();
}

// The callback belongs to qApp rather than to the dialog, so it still runs after the dialog has
// been deleted. It captures no this for the same reason: both windows are held by QPointer, which
// turns null when they go, and the reset flag is copied. The two functions it calls need no object
// and must stay static.
void SettingsDialog::ssSaveServers()
{
    // The store may answer after the dialog has closed: the user is told
    // over the window that opened it then.
    const QPointer<SettingsDialog> self(this);
    const QPointer<QWidget> owner(parentWidget());
    // A reset that follows removes the passwords anyway, and says so itself
    // when the store is not there.
    const bool resetFollows = resetRequested;
    SubsonicClient::saveServers(
        servers, qApp, [self, owner, resetFollows](const QStringList& notStored, const QStringList& notRemoved) {
            // While the dialog is open the message belongs above it; once it is hidden or gone,
            // the window that opened it takes over.
            QWidget* parent = self && self->isVisible() ? self.data() : owner.data();
            if (!resetFollows)
                tellPasswordsNotStored(parent, notStored);
            tellPasswordsNotRemoved(parent, notRemoved);
        });
}

// Called after every save, so an empty list is the normal case and stays silent. Otherwise one
// message names all the servers together, separated by commas, instead of one box for each.
void SettingsDialog::tellPasswordsNotStored(QWidget* parent, const QStringList& names)
{
    if (names.isEmpty())
        return;
    ModalSeam::tell(parent, QMessageBox::Warning, tr("Password not saved"),
                    tr("The secret store did not take the password of %1, so it is kept only until Talven Player "
                       "quits. Save the server again once the secret store is available.")
                        .arg(names.join(QStringLiteral(", "))));
}

// Shown even when a reset follows, unlike the message about passwords that were not stored. The
// entry is already gone from the server list, so the message is what tells the user that its
// password remains.
void SettingsDialog::tellPasswordsNotRemoved(QWidget* parent, const QStringList& names)
{
    if (names.isEmpty())
        return;
    ModalSeam::tell(parent, QMessageBox::Warning, tr("Password not removed"),
                    tr("The secret store did not remove the stored password of %1, which is no longer in the "
                       "server list. It stays in the secret store until it is removed there.")
                        .arg(names.join(QStringLiteral(", "))));
}
