#include "app/mainwindowparts.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "core/format.h"

// The "Track info" dialog and opening a track's location.
void MainWindow::showTrackDetails(const Track& track)
{
    // Collected before any text is made, since the padding depends on the longest translated label
    // that is present.
    QList<QPair<QString, QString>> rows;
    auto add = [&rows](const QString& label, const QString& value) {
        if (!value.isEmpty())
            rows.append({label, value});
    };
    add(tr("Title"), track.title);
    add(tr("Artist"), track.artist);
    add(tr("Album"), track.album);
    // Zero or less counts as unknown for year, track number and duration, and the row is left out.
    if (track.year > 0)
        add(tr("Year"), QString::number(track.year));
    if (track.trackNo > 0)
        add(tr("Track"), QString::number(track.trackNo));
    if (track.durationMs > 0)
        add(tr("Duration"), formatTime(track.durationMs));
    if (isLocalTrack(track))
        add(tr("File"), track.url.toLocalFile());
    else
        add(tr("URL"), track.url.toString());
    // A cover reference that is no file URL (a Subsonic cover) has no path.
    if (!track.artUrl.isEmpty())
        add(tr("Artwork"), QUrl(track.artUrl).toLocalFile());

    qsizetype width = 0;
    for (const auto& row : std::as_const(rows))
        width = std::max(width, row.first.size());
    QString text;
    for (const auto& row : std::as_const(rows)) {
        // A negative field width pads on the right. If "Duration" is the longest label at 8
        // characters, the width is 9 with its colon, so "Title:" gets 3 spaces more and the values
        // line up.
        text += QStringLiteral("%1  %2\n")
                    .arg(QString(row.first + QLatin1Char(':')), -int(width + 1))
                    .arg(row.second);
    }
    text = text.trimmed();

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("trackInfoDialog"));
    dialog.setWindowTitle(tr("Track info"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* edit = new QPlainTextEdit(&dialog);
    edit->setObjectName(QStringLiteral("trackInfoText"));
    edit->setReadOnly(true);
    // Wrapping would break the two columns, and so would a proportional font.
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setPlainText(text);
    layout->addWidget(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // The Close button has the reject role, so it raises rejected and not accepted.
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(560, 320);
    dialog.exec();
}

void MainWindow::openTrackLocation(const Track& track)
{
    if (!track.url.isLocalFile()) {
        // Imported pages name their own URLs: only web pages and our own
        // Subsonic URIs go to the desktop, never a file, script or other
        // handler's scheme.
        const QString scheme = track.url.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https")
            || scheme == QLatin1String("subsonic")) {
            QDesktopServices::openUrl(track.url);
        } else {
            qWarning().noquote() << QStringLiteral("[ui] not opening '%1' — only http and https pages are handed to the desktop")
                                          .arg(track.url.toString());
        }
        return;
    }
    const QString folder = QFileInfo(track.url.toLocalFile()).absolutePath();
    if (!folder.isEmpty())
        openDirectory(folder);
}

void MainWindow::openDirectory(const QString& path)
{
    const QUrl url = QUrl::fromLocalFile(path);
    const QString failed = tr("Could not open %1: no file manager answered.").arg(path);
    // The desktop's opener is run here rather than through QDesktopServices,
    // which starts it detached and so reports success whatever it finds.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (!QDesktopServices::openUrl(url))
            ToastArea::post(failed);
        return;
    }
    // Without a parent: an opener that runs the file manager in the
    // foreground is left running when the program quits, instead of being
    // killed with the file manager it started.
    auto* process = new QProcess;
    process->setProgram(opener);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::errorOccurred, this, [process, failed](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        ToastArea::post(failed);
        process->deleteLater();
    });
    connect(process, &QProcess::finished, this, [process, failed](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0) {
            qWarning().noquote() << QStringLiteral("[window] xdg-open could not open a folder (exit %1)").arg(code);
            ToastArea::post(failed);
        }
        process->deleteLater();
    });
    process->start();
}
