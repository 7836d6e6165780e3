#pragma once

#include <QByteArray>
#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>

#include "remote/importjson.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class NameComboBox;
class YtDlp;

// "Import from URL": the user pastes a track or playlist URL, checks it
// with yt-dlp (the same listing run the importer does), sees how many
// entries it holds and picks the playlist the import creates or extends.
// The opener reads the results once the dialog was accepted; the dialog
// itself writes no settings and touches no library data. GUI thread only.
class ImportDialog : public QDialog
{
    Q_OBJECT

public:
    ImportDialog(const QStringList& playlists, bool createPlaylist, const QString& appendTo,
                 QWidget* parent = nullptr);
    ~ImportDialog() override;

    // The URL field's text, trimmed.
    QString url() const;
    // True only when the check found a playlist and "create" is ticked.
    bool createPlaylist() const;
    // The playlist chosen to append to; empty when creating, when none was
    // chosen or when the check found a single track.
    QString appendPlaylist() const;
    // The entries of the last check; empty once the URL was edited after it.
    QStringList entryUrls() const { return checkedEntries; }
    QString sourceTitle() const { return checkedTitle; }
    // What the last check said of each entry (title, length, picture), by entry URL.
    QHash<QString, importjson::EntryHint> entryHints() const { return checkedHints; }

    void done(int result) override;

private:
    void runCheck();
    void onCheckDone(int exitCode, const QByteArray& out, const QByteArray& err);
    void onCheckStartFailed(const QString& error);
    void setPlaylistOptionsEnabled(bool on);
    void setImportEnabled(bool on);

    QLineEdit* urlEdit = nullptr;
    QPushButton* checkButton = nullptr;
    QLabel* noYtDlpLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QPlainTextEdit* errorBox = nullptr;
    QCheckBox* createCheck = nullptr;
    NameComboBox* appendCombo = nullptr;
    QDialogButtonBox* buttonBox = nullptr;
    YtDlp* ytDlp = nullptr;
    QStringList checkedEntries;
    QString checkedTitle;
    QHash<QString, importjson::EntryHint> checkedHints;
    bool optionsEnabled = false;
    // The URL the running check lists; its result is dropped when the field
    // no longer holds it.
    QString checkingUrl;
};
