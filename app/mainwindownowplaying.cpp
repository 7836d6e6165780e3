/*
 * Builds the track info panel and the transport bar, and keeps both in step with the player.
 * Buttons and sliders act on the PlayerController, while track, state, duration and position
 * changes come in through the slots and are written to the widgets. The seeking flag keeps the two
 * directions apart: while the user holds the seek handle, position reports leave it alone. Covers
 * arrive later than they are asked for, so coverUrl remembers which track the panel wants, and
 * answers for another are dropped. Play, repeat and volume icons are drawn from stored state, so
 * refreshThemedIcons can redraw them at any time after the bar is built.
 */
#include "app/mainwindowparts.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>

#include <algorithm>

#include "core/elidedlabel.h"
#include "core/format.h"
#include "core/keys.h"
#include "core/settings.h"

namespace {

// A left click on the groove puts the handle under the pointer and grabs
// it, as a drag would have: the release seeks there. Left to the style,
// such a click only steps the handle by a page of a few milliseconds, which
// the next position report takes back.
class SeekSlider final : public QSlider
{
public:
    SeekSlider()
        : QSlider(Qt::Horizontal)
    {
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // Taken only when the left button alone is down and there is a range to seek in; before a
        // duration is known the range is 0 to 0.
        if (event->button() == Qt::LeftButton && event->buttons() == Qt::LeftButton && maximum() > minimum()) {
            QStyleOptionSlider opt;
            initStyleOption(&opt);
            const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
            const QPoint at = event->position().toPoint();
            // A press on the handle itself is an ordinary drag and must not make the handle jump.
            if (!handle.contains(at)) {
                const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
                // The handle's left edge travels over the groove's width less its own, and half a
                // handle is taken off so that its middle lands under the pointer. With a groove of
                // 200 at x 0 and a handle of 20, a click at 100 gives 90 of 180, the middle of the
                // range.
                const int span = groove.width() - handle.width();
                const int x = at.x() - groove.x() - handle.width() / 2;
                // Quietly: the move is not a seek of its own, the release is.
                const QSignalBlocker quiet(this);
                setSliderPosition(QStyle::sliderValueFromPosition(minimum(), maximum(), x, std::max(1, span),
                                                                  opt.upsideDown));
            }
        }
        // The handle now lies under the pointer, so the base class takes this as a press on it and
        // starts a drag. The signal blocker's scope has ended, so sliderPressed gets out and sets
        // the seeking flag.
        QSlider::mousePressEvent(event);
    }
};

QLabel* infoLabel(const char* objectName, int lines)
{
    // Tags come from outside: plain text, wrapped into the panel's width and
    // cut after a few lines, so no tag can widen or stretch the window.
    auto* label = new ElidedLabel;
    label->setObjectName(QLatin1String(objectName));
    label->setAlignment(Qt::AlignCenter);
    label->setMaximumLines(lines);
    return label;
}

QToolButton* transportButton(int iconSide, int minimumSide)
{
    auto* button = new QToolButton;
    button->setIconSize(QSize(iconSide, iconSide));
    button->setMinimumSize(minimumSide, minimumSide);
    button->setAutoRaise(true);
    return button;
}

} // namespace

QWidget* MainWindow::buildTrackInfoPanel()
{
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("infoPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(6);

    // Must exist before ensureVisualizer runs, which adds the visualizer as a page beside the
    // cover.
    artStack = new QStackedWidget;
    artStack->setObjectName(QStringLiteral("artStack"));
    artStack->setMinimumHeight(80);
    // With the size hint ignored, the picture takes whatever height the labels leave, and a large
    // cover cannot push the panel wider or taller.
    artStack->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    coverLabel = new CoverLabel;
    coverLabel->setObjectName(QStringLiteral("coverArt"));
    coverLabel->setAlignment(Qt::AlignCenter);
    coverLabel->setMinimumHeight(80);
    coverLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    artStack->addWidget(coverLabel);

    titleLabel = infoLabel("infoTitle", 3);
    artistLabel = infoLabel("infoArtist", 2);
    albumLabel = infoLabel("infoAlbum", 2);
    layout->addWidget(artStack, 1);
    layout->addWidget(titleLabel, 0);
    layout->addWidget(artistLabel, 0);
    layout->addWidget(albumLabel, 0);

    applyVisualizerSettings();
    return panel;
}

// The visualizer is made when it is first needed: a GPU widget anywhere in
// the window moves the whole window to GPU composition, which costs tens of
// megabytes (the GL driver) in every run that never shows it.
void MainWindow::ensureVisualizer()
{
    // Later calls end here, so the widget, its connections and the event filter are set up once.
    if (visualizer)
        return;
    visualizer = new ShaderArt;
    visualizer->setObjectName(QStringLiteral("visualizer"));
    visualizer->setMinimumHeight(80);
    visualizer->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    artStack->addWidget(visualizer);
    if (player) {
        connect(player, &PlayerController::amplitudeChanged, visualizer, &ShaderArt::setAmplitude);
        connect(player, &PlayerController::spectrumChanged, visualizer, &ShaderArt::setSpectrum);
    }
    // A child of the visualizer, so it goes wherever the visualizer is moved. Its icon is set here
    // because refreshThemedIcons passes over the button until it exists.
    popOutButton = new QToolButton(visualizer);
    popOutButton->setObjectName(QStringLiteral("popOutButton"));
    popOutButton->setIcon(themedStandardIcon(QStyle::SP_TitleBarMaxButton));
    popOutButton->setToolTip(tr("Open in a window (double-click or F11 for fullscreen)"));
    popOutButton->setAutoRaise(true);
    popOutButton->setCursor(Qt::PointingHandCursor);
    connect(popOutButton, &QToolButton::clicked, this, &MainWindow::toggleVisualizerPopOut);
    // The window's eventFilter now sees the visualizer's events before the visualizer does.
    visualizer->installEventFilter(this);
}

// The player has to exist by now, since the buttons are connected to it directly. The bar is
// returned without a parent, and the layout it is added to adopts it.
QWidget* MainWindow::buildTransportBar()
{
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("transportBar"));

    shuffleButton = transportButton(22, 44);
    shuffleButton->setObjectName(QStringLiteral("shuffleButton"));
    shuffleButton->setCheckable(true);
    shuffleButton->setToolTip(tr("Shuffle"));
    auto* previous = previousButton = transportButton(22, 44);
    previous->setObjectName(QStringLiteral("previousButton"));
    playButton = transportButton(28, 52);
    playButton->setObjectName(QStringLiteral("playButton"));
    auto* next = nextButton = transportButton(22, 44);
    next->setObjectName(QStringLiteral("nextButton"));
    repeatButton = transportButton(22, 44);
    repeatButton->setObjectName(QStringLiteral("repeatButton"));
    repeatButton->setCheckable(true);
    muteButton = transportButton(18, 36);
    muteButton->setObjectName(QStringLiteral("muteButton"));
    volumeSlider = new QSlider(Qt::Horizontal);
    volumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    volumeSlider->setFixedWidth(110);
    volumeSlider->setRange(0, 100);
    // Set before valueChanged is connected, so this starting value is not sent to the player.
    volumeSlider->setValue(80);
    settingsButton = transportButton(20, 40);
    settingsButton->setObjectName(QStringLiteral("settingsButton"));
    settingsButton->setToolTip(tr("Settings"));
    positionLabel = new QLabel(QStringLiteral("0:00"));
    positionLabel->setObjectName(QStringLiteral("positionLabel"));
    durationLabel = new QLabel(QStringLiteral("0:00"));
    durationLabel->setObjectName(QStringLiteral("durationLabel"));
    seekSlider = new SeekSlider;
    seekSlider->setObjectName(QStringLiteral("seekSlider"));
    // An empty range until onDurationChanged supplies the length; the slider works in
    // milliseconds.
    seekSlider->setRange(0, 0);

    // toggled rather than clicked, so that checking the button from code reaches the player as
    // well.
    connect(shuffleButton, &QToolButton::toggled, player, &PlayerController::setShuffle);
    connect(previous, &QToolButton::clicked, player, &PlayerController::previous);
    // Without a current track there is nothing to pause or resume, so the player is asked to start
    // playing instead.
    connect(playButton, &QToolButton::clicked, this, [this] {
        if (player->currentTrack().url.isEmpty())
            player->play();
        else
            player->togglePlayPause();
    });
    connect(next, &QToolButton::clicked, player, &PlayerController::next);
    // The flag is cleared before the seek, so a position report that follows from it may move the
    // handle again.
    connect(seekSlider, &QSlider::sliderReleased, this, [this] {
        seeking = false;
        player->setPosition(seekSlider->value());
    });
    // clicked rather than toggled: updateRepeatButton calls setChecked, which emits toggled and
    // would move the mode on again.
    connect(repeatButton, &QToolButton::clicked, this, &MainWindow::cycleRepeat);
    connect(muteButton, &QToolButton::clicked, this, &MainWindow::toggleMute);
    connect(volumeSlider, &QSlider::valueChanged, this, &MainWindow::onVolumeSliderChanged);
    // The volume follows each step of a drag, but it is stored once, when the handle is let go.
    connect(volumeSlider, &QSlider::sliderReleased, this,
            [this] { Settings::app().set(keys::volume, volumeSlider->value()); });
    connect(settingsButton, &QToolButton::clicked, this, [this] { openSettings(false); });
    connect(seekSlider, &QSlider::sliderPressed, this, [this] { seeking = true; });
    // Keys and the wheel move the handle without pressing it: such a step
    // is a seek too, or the next position report would take the handle back.
    connect(seekSlider, &QSlider::actionTriggered, this, [this](int action) {
        // Dragging triggers slider actions too; those are left to the release, or every step of
        // the drag would seek.
        if (action == QAbstractSlider::SliderNoAction || seekSlider->isSliderDown())
            return;
        // Qt emits actionTriggered when the slider position has been set but the value has not, so
        // value() would still give the old place.
        player->setPosition(seekSlider->sliderPosition());
        positionLabel->setText(formatTime(seekSlider->sliderPosition()));
    });
    connect(seekSlider, &QSlider::sliderMoved, this,
            [this](int value) { positionLabel->setText(formatTime(value)); });

    auto* controls = new QHBoxLayout;
    controls->setSpacing(4);
    controls->addWidget(shuffleButton);
    controls->addWidget(previous);
    controls->addWidget(playButton);
    controls->addWidget(next);
    controls->addWidget(repeatButton);
    auto* right = new QHBoxLayout;
    right->setSpacing(6);
    right->addStretch();
    right->addWidget(muteButton);
    right->addWidget(volumeSlider);
    right->addSpacing(8);
    right->addWidget(settingsButton);
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    // This empty stretch has the same factor as the volume group on the right, which keeps the
    // playback buttons near the middle as the window widens.
    top->addStretch(1);
    top->addLayout(controls, 0);
    top->addLayout(right, 1);
    auto* seekRow = new QHBoxLayout;
    seekRow->setSpacing(8);
    seekRow->addWidget(positionLabel);
    seekRow->addWidget(seekSlider, 1);
    seekRow->addWidget(durationLabel);
    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(14, 6, 14, 8);
    layout->setSpacing(2);
    layout->addLayout(top);
    layout->addLayout(seekRow);

    // Comes after all the buttons and the volume slider are made: only shuffleButton is tested
    // there, and the others are used on the strength of it. It also gives the play, repeat and
    // mute buttons their first icons.
    refreshThemedIcons();
    return bar;
}

void MainWindow::updateWindowTitle(const Track& track)
{
    if (track.url.isEmpty())
        setWindowTitle(tr("Talven Player"));
    else if (!track.artist.isEmpty())
        setWindowTitle(windowTitleText(track.artist) + QStringLiteral(" — ") + windowTitleText(track.title));
    else
        setWindowTitle(windowTitleText(track.title));
}

void MainWindow::onCurrentTrackChanged(const Track& track)
{
    if (track.url.isEmpty()) {
        updateWindowTitle(track);
        showTrackInfo(track);
        // Has to follow showTrackInfo, which clears this label for an empty track.
        titleLabel->setText(tr("Nothing playing"));
        return;
    }
    updateWindowTitle(track);
    showTrackInfo(track);
    // The same track reported again, perhaps with better tags: the texts above are refreshed, but
    // the second counter is not reset and the art is not requested again.
    if (track.url == lastPlayingUrl) {
        highlightPlaying(track.url, false);
        return;
    }
    lastPlayingUrl = track.url;
    // No position gives second -1, so the next report writes the time label even when it is at 0.
    lastShownSecond = -1;
    highlightPlaying(track.url, true);
    if (track.url.isLocalFile())
        emit requestArt(track.url.toLocalFile());
}

void MainWindow::showTrackInfo(const Track& track)
{
    if (track.url.isEmpty()) {
        titleLabel->clear();
        artistLabel->clear();
        albumLabel->clear();
        loadCover(track);
        return;
    }
    titleLabel->setText(shownText(track.title));
    artistLabel->setText(shownText(track.artist));
    // Album and year share one label: "Blue" with 1999 shows "Blue · 1999", a year without an
    // album stands alone, and a year of 0 is left out.
    QString album = track.album;
    if (track.year > 0)
        album = album.isEmpty() ? QString::number(track.year) : album + QStringLiteral(" · %1").arg(track.year);
    albumLabel->setText(shownText(album));
    loadCover(track);
}

// Empties the picture at once, so the last track's cover does not stand beside the new title, and
// then asks for the new one. coverUrl is set before the request, so even an immediate answer
// passes the check in onCoverResolved.
void MainWindow::loadCover(const Track& track)
{
    coverUrl = track.url;
    coverLabel->setCover(QPixmap());
    if (!track.url.isEmpty())
        sources->resolveArt(track);
}

void MainWindow::onCoverResolved(const Track& track, const QUrl& coverPath)
{
    // An answer for a track the panel has since left would put the wrong cover up.
    if (track.url != coverUrl)
        return;
    coverLabel->setCover(coverPath.isEmpty() ? QPixmap() : QPixmap(coverPath.toLocalFile()));
}

// Hands the art of one local file to each queue row that shows it, to the player, and to the panel
// if that file is the current track. An empty artUrl clears the cover.
void MainWindow::onArtResolved(const QString& path, const QString& artUrl)
{
    const QUrl url = QUrl::fromLocalFile(path);
    for (const int row : rowsShowing(url))
        queueModel->setArtUrl(row, artUrl);
    player->setCurrentArt(url, artUrl);
    const Track current = player->currentTrack();
    const bool isCurrent = current.url.isLocalFile() && current.url.toLocalFile() == path;
    // The current track alone is not enough: the panel must also have been switched to it, which
    // coverUrl tells.
    if (isCurrent && coverUrl == current.url) {
        coverLabel->setCover(artUrl.isEmpty() ? QPixmap() : QPixmap(QUrl(artUrl).toLocalFile()));
    }
    // Comes after setCurrentArt, so that the session is refreshed when the player has already been
    // given the new art.
    if (mediaSession && isCurrent)
        mediaSession->refreshMetadata();
}

// Spreads newly read tags to the queue rows, the panel and, for local files, through enrichTrack.
// The panel is redrawn only for tags that come from the player and belong to the current track.
void MainWindow::applyResolvedMetadata(const QUrl& url, const QString& title, const QString& artist,
                                       const QString& album, int trackNo, qlonglong durationMs, bool fromPlayer)
{
    for (const int row : rowsShowing(url))
        queueModel->updateTrack(row, title, artist, album, durationMs, trackNo);
    if (fromPlayer && url == player->currentTrack().url) {
        // Read back from the player rather than built from the arguments, which carry no year.
        // showTrackInfo also clears the cover and requests it again.
        const Track current = player->currentTrack();
        updateWindowTitle(current);
        showTrackInfo(current);
    }
    if (url.isLocalFile())
        emit enrichTrack(url.toLocalFile(), title, artist, album, trackNo, durationMs);
}

void MainWindow::onPlaybackStateChanged(bool playing)
{
    // The button shows what a click will do, so it carries the pause sign while playing. The state
    // is kept for updatePlayIcon to use after a theme change.
    showingPause = playing;
    updatePlayIcon();
}

void MainWindow::updatePlayIcon()
{
    if (playButton)
        playButton->setIcon(themedStandardIcon(showingPause ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
}

void MainWindow::onDurationChanged(qint64 ms)
{
    // QSlider counts in int, which holds about 24 days of milliseconds.
    seekSlider->setRange(0, static_cast<int>(ms));
    durationLabel->setText(formatTime(ms));
}

void MainWindow::onPositionChanged(qint64 ms)
{
    // setValue does not emit actionTriggered, so following the player does not cause a seek.
    if (!seeking)
        seekSlider->setValue(static_cast<int>(ms));
    // Reports come more often than the text changes: 61200 and 61900 are both second 61 and write
    // the label once, and 62000 writes it again.
    const qint64 second = ms / 1000;
    if (second != lastShownSecond) {
        lastShownSecond = second;
        positionLabel->setText(formatTime(ms));
    }
}

void MainWindow::onVolumeSliderChanged(int value)
{
    // The slider's 0 to 100 becomes 0.0 to 1.0, so 45 is sent as 0.45.
    player->setVolume(float(value) / 100.0f);
    // Zero is not recorded, so that after muting there is still a level to return to.
    if (value > 0)
        lastVolume = value;
    updateVolumeIcon();
}

// Works through the slider alone: setValue emits valueChanged, and onVolumeSliderChanged then sets
// the player's volume and the icon. From 45 the first call goes to 0 and the second back to 45.
void MainWindow::toggleMute()
{
    if (volumeSlider->value() > 0) {
        lastVolume = volumeSlider->value();
        volumeSlider->setValue(0);
    } else {
        // 80, the slider's starting value, serves when no level above zero has been recorded.
        volumeSlider->setValue(lastVolume > 0 ? lastVolume : 80);
    }
}

void MainWindow::updateVolumeIcon()
{
    if (!muteButton)
        return;
    const int value = volumeSlider->value();
    // 0 is muted, 1 to 33 low, 34 to 66 medium, and anything above that high.
    const char* name = value <= 0 ? "audio-volume-muted"
                       : value <= 33 ? "audio-volume-low"
                       : value <= 66 ? "audio-volume-medium"
                                     : "audio-volume-high";
    QIcon icon = QIcon::fromTheme(QLatin1String(name));
    // Where the icon theme lacks the name, the style's own icons stand in; they tell only muted
    // from not muted.
    if (icon.isNull())
        icon = style()->standardIcon(value <= 0 ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume);
    muteButton->setIcon(tintedIcon(icon));
    muteButton->setToolTip(value <= 0 ? tr("Unmute") : tr("Mute"));
}

// Mode 1 repeats all and 2 repeats one; any other value is shown as off.
void MainWindow::updateRepeatButton()
{
    if (!repeatButton)
        return;
    QString icon = QStringLiteral(":/icons/repeat.svg");
    QString tip = tr("Repeat: off");
    bool checked = false;
    if (repeatMode == 1) {
        tip = tr("Repeat: all");
        checked = true;
    } else if (repeatMode == 2) {
        icon = QStringLiteral(":/icons/repeat-one.svg");
        tip = tr("Repeat: one");
        checked = true;
    }
    repeatButton->setIcon(themedIcon(icon));
    repeatButton->setToolTip(tip);
    // A click has already flipped the checkable button, so the state is set outright. Going from
    // all to one, the click unchecks it and this checks it again.
    repeatButton->setChecked(checked);
}

void MainWindow::cycleRepeat()
{
    // Steps through 0, 1, 2 and back to 0. Only the player is told; repeatMode and the button are
    // not changed here.
    player->setRepeatMode(static_cast<RepeatMode>((repeatMode + 1) % 3));
}
