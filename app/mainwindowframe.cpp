/*
 * Builds the main window's widget tree and keeps its layout and icons matched to the window's
 * width and palette. buildUi creates the widgets, nests them in two splitters above a transport
 * bar and a status row, and connects their signals to the window's slots. After that, resizeEvent
 * switches between the full and the compact layout through applyCompact, and changeEvent redraws
 * the icons through refreshThemedIcons. Both icon helpers end in tintedIcon, which takes only the
 * shape from its source and the colour from the palette.
 */
#include "app/mainwindowparts.h"

#include <QBoxLayout>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>

namespace {

// A tab page: a row of buttons, left-aligned, over a view that takes the rest.
QWidget* buttonsOverView(const QList<QPushButton*>& buttons, QWidget* view)
{
    // Made without a parent: the layouts hand the buttons and the view to the page, and addTab
    // then hands the page to the tab widget, which deletes them all.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(6, 6, 6, 0);
    for (QPushButton* button : buttons)
        row->addWidget(button);
    row->addStretch();
    layout->addLayout(row);
    layout->addWidget(view, 1);
    return page;
}

} // namespace

void MainWindow::buildUi()
{
    setWindowTitle(tr("Talven Player"));
    resize(960, 600);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // The window owns the model, because QTreeView::setModel does not take ownership of it.
    treeModel = new QStandardItemModel(this);
    treeView = new QTreeView;
    treeView->setObjectName(QStringLiteral("libraryTree"));
    treeView->setModel(treeModel);
    treeView->setHeaderHidden(true);
    treeView->setFrameShape(QFrame::NoFrame);
    treeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    treeView->setAnimated(true);
    // A double click goes to onTreeActivated; with this left on, it would also open or close the
    // branch.
    treeView->setExpandsOnDoubleClick(false);
    treeView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(treeView, &QTreeView::clicked, this, &MainWindow::onTreeClicked);
    connect(treeView, &QTreeView::doubleClicked, this, &MainWindow::onTreeActivated);
    connect(treeView, &QWidget::customContextMenuRequested, this, &MainWindow::onTreeContextMenu);
    connect(treeView, &QTreeView::expanded, this, &MainWindow::onTreeExpanded);

    leftTabs = new QTabWidget;
    leftTabs->setObjectName(QStringLiteral("leftTabs"));
    leftTabs->setDocumentMode(true);

    auto* addDirectory = new QPushButton(tr("Add Directory"));
    addDirectory->setObjectName(QStringLiteral("addDirectoryButton"));
    addDirectory->setToolTip(tr("Add a music folder (opens Settings)"));
    connect(addDirectory, &QPushButton::clicked, this, [this] { openSettings(true); });
    leftTabs->addTab(buttonsOverView({addDirectory}, treeView), tr("Library"));

    playlistList = new QListWidget;
    playlistList->setObjectName(QStringLiteral("playlistList"));
    playlistList->setFrameShape(QFrame::NoFrame);
    installPlaylistDelegate();
    playlistList->setContextMenuPolicy(Qt::CustomContextMenu);
    // The item's UserRole string names the playlist, not its shown text. The Edit button below
    // reads the same role.
    connect(playlistList, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { loadPlaylist(item->data(Qt::UserRole).toString()); });
    connect(playlistList, &QWidget::customContextMenuRequested, this, &MainWindow::onPlaylistContextMenu);
    auto* create = new QPushButton(tr("Create"));
    create->setObjectName(QStringLiteral("createPlaylistButton"));
    connect(create, &QPushButton::clicked, this, &MainWindow::createPlaylist);
    auto* import = new QPushButton(tr("Import"));
    import->setObjectName(QStringLiteral("importButton"));
    import->setToolTip(tr("Import a track or playlist from a URL (yt-dlp)"));
    connect(import, &QPushButton::clicked, this, &MainWindow::importFromUrl);
    auto* edit = new QPushButton(tr("Edit"));
    edit->setObjectName(QStringLiteral("editPlaylistButton"));
    edit->setToolTip(tr("Open the playlist editor"));
    connect(edit, &QPushButton::clicked, this, [this] {
        // The list may have no current item; the editor is then opened with an empty name.
        QListWidgetItem* item = playlistList->currentItem();
        openPlaylistEditor(item ? item->data(Qt::UserRole).toString() : QString());
    });
    leftTabs->addTab(buttonsOverView({create, import, edit}, playlistList), tr("Playlists"));
    refreshPlaylists();

    leftSplitter = new QSplitter(Qt::Vertical);
    leftSplitter->setObjectName(QStringLiteral("leftSplitter"));
    leftSplitter->addWidget(leftTabs);
    leftSplitter->addWidget(buildTrackInfoPanel());
    // Extra height goes to the tabs, and the info panel keeps its own. The sizes below act as
    // weights: 360 and 300 add up to more than the 600 pixel window, so the splitter scales them
    // down to what it has.
    leftSplitter->setStretchFactor(0, 1);
    leftSplitter->setStretchFactor(1, 0);
    leftSplitter->setSizes({360, 300});
    leftSplitter->setChildrenCollapsible(false);

    mainSplitter = new QSplitter(Qt::Horizontal);
    mainSplitter->setObjectName(QStringLiteral("mainSplitter"));
    mainSplitter->addWidget(leftSplitter);
    mainSplitter->addWidget(buildQueuePanel());
    // Widening the window widens the queue only; the left column keeps its width. 280 and 680 add
    // up to the starting width of 960.
    mainSplitter->setStretchFactor(0, 0);
    mainSplitter->setStretchFactor(1, 1);
    mainSplitter->setSizes({280, 680});
    mainSplitter->setChildrenCollapsible(false);
    root->addWidget(mainSplitter, 1);
    root->addWidget(buildTransportBar(), 0);

    statusStack = new StatusStack;
    statusStack->setObjectName(QStringLiteral("status"));
    statusStack->setContentsMargins(8, 0, 0, 0);
    statusStack->hide();
    cancelImportButton = new QToolButton;
    cancelImportButton->setObjectName(QStringLiteral("cancelImport"));
    cancelImportButton->setText(QStringLiteral("\u2715"));
    cancelImportButton->setAutoRaise(true);
    cancelImportButton->setToolTip(tr("Cancel import"));
    cancelImportButton->hide();
    connect(cancelImportButton, &QToolButton::clicked, this, &MainWindow::cancelActiveImport);
    // The row keeps its height while nothing shows in it: a status line
    // that comes and goes would otherwise move the transport bar above it
    // away from the pointer.
    for (QWidget* part : {static_cast<QWidget*>(statusStack), static_cast<QWidget*>(cancelImportButton)}) {
        QSizePolicy policy = part->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        part->setSizePolicy(policy);
    }
    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(0);
    statusRow->addWidget(statusStack, 1);
    statusRow->addWidget(cancelImportButton, 0);
    root->addLayout(statusRow);

    new ToastArea(this);
}

// Hides the left column and queue columns 1 to 5, which leaves column 0 as the one this method
// never hides. The flag it stores is what resizeEvent tests, so the layout is touched only when
// the mode really changes.
void MainWindow::applyCompact(bool on)
{
    compact = on;
    leftSplitter->setVisible(!on);
    for (int column = 1; column <= 5; ++column)
        queueView->setColumnHidden(column, on);
}

// Starting at 960, shrinking to 590 turns compact on, widening to 700 or 720 leaves it on, and 721
// turns it off. On the way down again, 600 still shows the full layout.
void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int w = event->size().width();
    // Between 600 and 720 pixels the current layout stays, so that a width
    // near one threshold does not flip it back and forth.
    if (!compact && w < 600)
        applyCompact(true);
    else if (compact && w > 720)
        applyCompact(false);
}

// The tint is painted into the pixmaps, so a new palette does not reach icons already set, and a
// new style may bring other standard icons. Both cases need the icons made again.
void MainWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange)
        refreshThemedIcons();
}

QIcon MainWindow::themedIcon(const QString& path) const
{
    return tintedIcon(QIcon(path));
}

// The style's own media and arrow icons are drawn black whatever the
// palette, which vanishes on a dark one: they take the text colour too.
QIcon MainWindow::themedStandardIcon(QStyle::StandardPixmap which) const
{
    return tintedIcon(style()->standardIcon(which));
}

QIcon MainWindow::tintedIcon(const QIcon& icon) const
{
    const QColor color = palette().color(QPalette::WindowText);
    // The result holds this one 64 pixel picture, which the buttons scale down to their own icon
    // sizes.
    const QPixmap source = icon.pixmap(QSize(64, 64), QIcon::Normal, QIcon::Off);
    // An icon that yields no picture is handed back as it is, since there is nothing to paint on.
    if (source.isNull())
        return icon;
    QPixmap tinted(source.size());
    // Set before painting, so that the source lands at its own size: at a ratio of 2, a pixmap 128
    // pixels wide counts as 64 units.
    tinted.setDevicePixelRatio(source.devicePixelRatio());
    // A new pixmap's content is undefined. The fill below colours by the alpha it finds, so
    // everything outside the shape must start out transparent.
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, source);
    // SourceIn keeps the alpha already painted and replaces the colour, so soft edges stay soft.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), color);
    // The painter has to let go of the pixmap before the icon takes a copy of it.
    painter.end();
    return QIcon(tinted);
}

void MainWindow::refreshThemedIcons()
{
    // Stands for the whole transport bar: a style or palette change can arrive before
    // buildTransportBar has made the buttons, and that method calls here itself once they all
    // exist.
    if (!shuffleButton)
        return;
    shuffleButton->setIcon(themedIcon(QStringLiteral(":/icons/shuffle.svg")));
    settingsButton->setIcon(themedIcon(QStringLiteral(":/icons/settings.svg")));
    previousButton->setIcon(themedStandardIcon(QStyle::SP_MediaSkipBackward));
    nextButton->setIcon(themedStandardIcon(QStyle::SP_MediaSkipForward));
    updatePlayIcon();
    // This button exists only once ensureVisualizer has run.
    if (popOutButton)
        popOutButton->setIcon(themedStandardIcon(QStyle::SP_TitleBarMaxButton));
    updateRepeatButton();
    updateVolumeIcon();
}
