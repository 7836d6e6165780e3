/*
 * Turns a theme mode into the application's palette and stylesheet, and can log what look Qt ended
 * up with. The apply function does the switching: dark builds both palette and sheet from one set
 * of tokens, custom pairs the desktop's palette with a sheet read from the user's file, and system
 * goes back to the desktop's palette with no sheet. A user's file can be judged by path
 * beforehand, but it is judged again on the opened descriptor when it is read, since it may change
 * in between. The one thing remembered between calls is the desktop palette, so apply must first
 * run before anything else replaces that palette.
 */
#include "core/theme.h"

#include <QApplication>
#include <QColor>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QStyle>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Colours take %1..%7, sizes %9..%19 (there is no %8). The lines between
// groups hold the indentation only.
const char styleSheetTemplate[] =
    "        /* Elevated surfaces (distinct from the window background). */\n"
    "        QWidget#infoPanel, QFrame#transportBar { background: %2; }\n"
    "        QFrame#transportBar { border-top: 1px solid %7; }\n"
    "        QLabel#coverArt { background: %3; border-radius: %11px; }\n"
    "        QLabel#status { color: %5; font-size: %10px; background: %2; border-top: 1px solid %7; padding: 4px 12px; }\n"
    "        \n"
    "        /* Typography accents. */\n"
    "        QLabel#infoTitle, QLabel#queueTitle { font-size: %9px; font-weight: 700; }\n"
    "        QLabel#infoArtist { color: %6; }\n"
    "        QLabel#infoAlbum { color: %5; font-size: %10px; }\n"
    "        \n"
    "        /* Tabs: flat pane, no rounding, accent underline on the active tab. */\n"
    "        QTabWidget::pane { border: 0; }\n"
    "        QTabBar { background: transparent; }\n"
    "        QTabBar::tab { background: transparent; color: %5; padding: 7px 14px; border: 0; border-radius: 0; }\n"
    "        QTabBar::tab:selected { color: %4; border-bottom: 2px solid %6; }\n"
    "        \n"
    "        /* Lists: flat (no frame/rounding); colours come from the palette. */\n"
    "        QTreeView, QTableView { border: 0; border-radius: 0; }\n"
    "        QHeaderView::section { background: %3; color: %5; padding: 5px 8px; border: 0; border-right: 1px solid %1; }\n"
    "        QSplitter::handle { background: %7; }\n"
    "        \n"
    "        /* Inputs: rounded, accent focus ring. */\n"
    "        QLineEdit, QComboBox { border: 1px solid %7; border-radius: %11px; padding: 5px 8px; }\n"
    "        QLineEdit:focus { border: 1px solid %6; }\n"
    "        \n"
    "        /* Flat round transport buttons; accent fill when toggled on. */\n"
    "        QToolButton { background: transparent; border-radius: %12px; }\n"
    "        QToolButton:checked { background: %6; }\n"
    "        \n"
    "        /* Check boxes: a frame in the muted text colour, accent fill when checked (the style's own frame\n"
    "           is drawn from the window colour and all but vanishes on it). */\n"
    "        QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %5; border-radius: 3px; background: %2; }\n"
    "        QCheckBox::indicator:checked { background: %6; border: 1px solid %6; }\n"
    "        QCheckBox::indicator:disabled { border: 1px solid %7; }\n"
    "        \n"
    "        /* Slider + scrollbar shapes (dimensions from tokens; radii/margin derived). */\n"
    "        QScrollBar:vertical { background: transparent; width: %13px; margin: 0; }\n"
    "        QScrollBar::handle:vertical { background: %7; border-radius: %14px; min-height: 24px; }\n"
    "        QScrollBar::add-line, QScrollBar::sub-line { height: 0; }\n"
    "        QSlider::groove:horizontal { height: %15px; background: %7; border-radius: %16px; }\n"
    "        QSlider::sub-page:horizontal { background: %6; border-radius: %16px; }\n"
    "        QSlider::handle:horizontal { background: %4; width: %17px; margin: %18px 0; border-radius: %19px; }";

// Tells a variable that is not set from one set to nothing: the first gives "<unset>", the second
// an empty text.
QByteArray envText(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return QByteArrayLiteral("<unset>");
    return qEnvironmentVariable(name).toLocal8Bit();
}

// Free functions have no class to name their translation context, so it is fixed here.
// Translations are looked up under this exact context string, and under another one the texts
// would come out untranslated.
QString tr(const char* text)
{
    return QCoreApplication::translate("Theme", text);
}

QString sizeProblem(const QString& path)
{
    return tr("%1 is too large for a stylesheet (more than %2 KiB).").arg(path).arg(Theme::maxStyleSheetBytes / 1024);
}

QString notRegularProblem(const QString& path)
{
    return tr("%1 is not a regular file.").arg(path);
}

// Only a QApplication carries a stylesheet. With a plain QGuiApplication, or no application object
// yet, the cast gives null and the call does nothing.
void setStyleSheet(const QString& sheet)
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        app->setStyleSheet(sheet);
}

} // namespace

namespace Theme {

QString modeToString(Mode mode)
{
    switch (mode) {
    case Mode::Dark:
        return QStringLiteral("dark");
    case Mode::Custom:
        return QStringLiteral("custom");
    // System leaves the switch and shares the final return, which also covers a value outside the
    // enumerators. With no default label, a compiler can warn here when a mode is added.
    case Mode::System:
        break;
    }
    return QStringLiteral("system");
}

// Reads back what modeToString writes. The match is exact and case-sensitive, so "Dark", an empty
// text or an unknown word all give System.
Mode modeFromString(const QString& text)
{
    if (text == QLatin1String("dark"))
        return Mode::Dark;
    if (text == QLatin1String("custom"))
        return Mode::Custom;
    return Mode::System;
}

// The palette in apply and the stylesheet both take their colours from here, so a colour changed
// here changes in both. Sizes are whole pixels, and some are halved later with integer division.
Tokens darkTokens()
{
    Tokens t;
    t.window = QStringLiteral("#15171c");
    t.surface = QStringLiteral("#1b1e25");
    t.surfaceAlt = QStringLiteral("#23272f");
    t.text = QStringLiteral("#e8eaed");
    t.textMuted = QStringLiteral("#8a93a3");
    t.accent = QStringLiteral("#2f6df0");
    t.border = QStringLiteral("#2a2f3a");
    t.fontPx = 14;
    t.titlePx = 15;
    t.smallPx = 12;
    t.radius = 6;
    t.buttonRadius = 24;
    t.scrollbarWidth = 10;
    t.grooveHeight = 5;
    t.handleSize = 16;
    return t;
}

// The order of the size calls alone decides which size lands where: titlePx takes %9, smallPx %10,
// and so on to %19, so a placeholder added or dropped in the template shifts every later size.
// With the dark tokens the groove is 5 and the handle 16: the groove radius is 5 / 2 = 2, the
// handle radius 8, and the margin (5 - 16) / 2 = -5, rounded toward zero. The negative margin lets
// the handle stand out above and below the groove.
QString buildStyleSheet(const Tokens& t)
{
    // One pass for the colours, so no colour text is scanned again; then
    // each size fills the lowest placeholder left (%9 up to %19).
    return QString::fromUtf8(styleSheetTemplate)
        .arg(t.window, t.surface, t.surfaceAlt, t.text, t.textMuted, t.accent, t.border)
        .arg(t.titlePx)
        .arg(t.smallPx)
        .arg(t.radius)
        .arg(t.buttonRadius)
        .arg(t.scrollbarWidth)
        .arg(t.scrollbarWidth / 2)
        .arg(t.grooveHeight)
        .arg(t.grooveHeight / 2)
        .arg(t.handleSize)
        .arg((t.grooveHeight - t.handleSize) / 2)
        .arg(t.handleSize / 2);
}

// An empty path counts as no problem here, while readStyleSheetFile reports it as one. The first
// failing check gives the text, and a file of exactly maxStyleSheetBytes passes. QFileInfo follows
// symbolic links, so a link is judged by its target and a dangling one does not exist. The answer
// holds only for the moment of the call.
QString styleSheetFileProblem(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    if (!info.exists())
        return tr("%1 does not exist.").arg(path);
    if (!info.isFile())
        return notRegularProblem(path);
    if (info.size() > maxStyleSheetBytes)
        return sizeProblem(path);
    if (!info.isReadable())
        return tr("%1 cannot be read.").arg(path);
    return {};
}

// An empty file and a failure both give an empty text, so only the problem text tells them apart:
// it is set on failure and cleared on success. Callers that don't need it may pass null.
QString readStyleSheetFile(const QString& path, QString* problem)
{
    const auto fail = [problem](const QString& why) {
        if (problem)
            *problem = why;
        return QString();
    };
    if (path.isEmpty())
        return fail(tr("No stylesheet file given."));
    // Opened without blocking and judged by what was opened, so that a
    // FIFO put in the file's place after a look at it cannot hang us.
    const QByteArray native = QFile::encodeName(path);
    // O_NOCTTY keeps a terminal device opened by this path from becoming the process's controlling
    // terminal, and O_CLOEXEC keeps the descriptor from leaking into programs started meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(tr("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // From here on the descriptor is open, and each early return has to close it first.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(notRegularProblem(path));
    }
    // Refuses a file that admits its size before the buffer is allocated.
    if (st.st_size > maxStyleSheetBytes) {
        ::close(fd);
        return fail(sizeProblem(path));
    }
    // Files that claim a small size and keep giving (as under /proc) stop
    // at the limit too.
    QByteArray bytes(maxStyleSheetBytes + 1, Qt::Uninitialized);
    qint64 got = 0;
    // A read may return less than asked for, so each one continues at got until the file ends or
    // the buffer is full. The buffer's one extra byte tells a file of exactly the limit, which is
    // accepted, from a longer one.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            return fail(tr("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > maxStyleSheetBytes)
        return fail(sizeProblem(path));
    // Drops the part of the buffer that was never filled; its bytes are uninitialised and must not
    // reach the decoding.
    bytes.truncate(got);
    // Read as text: line ends as on any other system.
    bytes.replace("\r\n", "\n");
    if (problem)
        problem->clear();
    return QString::fromUtf8(bytes);
}

// Each mode sets both palette and stylesheet, so nothing of the previous mode stays behind
// whichever way the switch goes. The file argument matters in custom mode only.
void apply(Mode mode, const QString& styleSheetFile)
{
    // The desktop's palette, kept from the first call so that the system and
    // custom looks can always return to it.
    static const QPalette nativePalette = QGuiApplication::palette();

    switch (mode) {
    case Mode::System:
        setStyleSheet(QString());
        QGuiApplication::setPalette(nativePalette);
        return;
    case Mode::Dark: {
        const Tokens t = darkTokens();
        const QColor window(t.window), surface(t.surface), surfaceAlt(t.surfaceAlt), text(t.text),
            muted(t.textMuted), accent(t.accent);
        QPalette p;
        p.setBrush(QPalette::All, QPalette::Window, window);
        p.setBrush(QPalette::All, QPalette::WindowText, text);
        p.setBrush(QPalette::All, QPalette::Base, surface);
        p.setBrush(QPalette::All, QPalette::AlternateBase, surfaceAlt);
        p.setBrush(QPalette::All, QPalette::Text, text);
        p.setBrush(QPalette::All, QPalette::Button, surface);
        p.setBrush(QPalette::All, QPalette::ButtonText, text);
        p.setBrush(QPalette::All, QPalette::Highlight, accent);
        p.setBrush(QPalette::All, QPalette::HighlightedText, QColor(Qt::white));
        p.setBrush(QPalette::All, QPalette::PlaceholderText, muted);
        p.setBrush(QPalette::All, QPalette::ToolTipBase, surfaceAlt);
        p.setBrush(QPalette::All, QPalette::ToolTipText, text);
        // These must follow the settings for all groups above, which would otherwise overwrite the
        // muted disabled colours with the normal text colour.
        p.setBrush(QPalette::Disabled, QPalette::Text, muted);
        p.setBrush(QPalette::Disabled, QPalette::WindowText, muted);
        p.setBrush(QPalette::Disabled, QPalette::ButtonText, muted);
        QGuiApplication::setPalette(p);
        setStyleSheet(buildStyleSheet(t));
        return;
    }
    case Mode::Custom: {
        QGuiApplication::setPalette(nativePalette);
        QString problem;
        // Having no file chosen is a normal state, so the reader is skipped and its "No stylesheet
        // file given." is not logged. When reading fails, the sheet is empty too: the warning is
        // logged and the desktop's look remains, without the sheet set earlier.
        const QString sheet = styleSheetFile.isEmpty() ? QString() : readStyleSheetFile(styleSheetFile, &problem);
        if (!problem.isEmpty())
            qWarning().noquote() << QStringLiteral("[theme] stylesheet not used: %1").arg(problem);
        setStyleSheet(sheet);
        return;
    }
    }
}

// Reports and changes nothing. Without a QApplication there is no widget style to ask for, and the
// style is logged as "?".
void logPlatformTheme(Mode mode)
{
    QByteArray styleName = QByteArrayLiteral("?");
    QStyle* style = qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::style()
                                                                                : nullptr;
    if (style)
        styleName = style->objectName().toLocal8Bit();

    QByteArray hint;
    // The hint is a guess from the style's name alone, with "Breeze" and "breeze" treated alike; a
    // missing style gets the non-KDE text. Other modes leave it empty.
    if (mode == Mode::System) {
        hint = style && style->objectName().compare(QLatin1String("breeze"), Qt::CaseInsensitive) == 0
                   ? QByteArrayLiteral(" -> KDE platform theme active")
                   : QByteArrayLiteral(" -> non-KDE style (plasma-integration missing?)");
    }

    // The temporary byte arrays live until the whole call ends, so their constData pointers stay
    // valid while the line is formatted.
    qInfo("[theme] mode=%s style=%s platform=%s iconTheme=%s | QT_QPA_PLATFORMTHEME=%s "
          "XDG_CURRENT_DESKTOP=%s%s",
          modeToString(mode).toLocal8Bit().constData(), styleName.constData(),
          QGuiApplication::platformName().toLocal8Bit().constData(),
          QIcon::themeName().toLocal8Bit().constData(), envText("QT_QPA_PLATFORMTHEME").constData(),
          envText("XDG_CURRENT_DESKTOP").constData(), hint.constData());
}

} // namespace Theme
