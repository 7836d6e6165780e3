#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QString>

#include "core/libraryfolder.h"
#include "core/subsonicserver.h"
#include "core/theme.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QTableWidget;
class Settings;
class YtDlpManager;

// The modal settings dialog. It reads the settings while it is built,
// previews theme, output device, visualizer and Discord presence through
// signals while it is open, and writes the settings only on OK. The opener
// owns it for one exec() and then reads resetRequested and folders().
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    // The manager belongs to the opener and may be null: the managed yt-dlp
    // controls are then disabled.
    SettingsDialog(Settings& settings, YtDlpManager* manager, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    void selectLibraryTab();
    QList<LibraryFolder> folders() const;

    // True when the dialog was closed by a confirmed factory reset.
    bool resetRequested = false;

public slots:
    void accept() override;
    // The end of a sync that "Sync now" started, told by the opener; the
    // result toast would be hidden behind this dialog.
    void showSubsonicSyncOutcome(const QString& serverId, bool ok, const QString& message);

signals:
    void themeChanged(Theme::Mode mode, QString file);
    void audioDeviceChanged(QByteArray id);
    void visualizerChanged(bool on, QString shader);
    void discordEnabledChanged(bool on);
    void syncRequested();
    void subsonicSyncRequested(QString serverId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void addFolder();
    void removeFolder();

private:
    QWidget* buildGeneralTab();
    QGroupBox* buildImportGroup();
    QWidget* buildLibraryTab(bool autoSync);
    QGroupBox* buildSubsonicGroup();
    QWidget* buildLogTab();
    QWidget* buildAboutTab();
    QScrollArea* scrolled(QWidget* page);

    void onThemeRowChanged();
    void chooseStylesheet();
    void confirmReset();
    void refreshYtStatus(const QString& text);
    void updateYtPathField();
    void onYtLatestVersion(const QString& tag, bool updateAvailable);
    void addFolderRow(const LibraryFolder& folder);
    void onLogLine(const QString& line);
    void copyLog();
    void clearLog();
    void ssLoadSelected();
    void ssCommitFields();
    void ssAddServer();
    void ssRemoveServer();
    void ssTestSelected();
    void ssSyncNow();
    // Saves the server list; the secret store's answers come later.
    void ssSaveServers();
    // Tells the user which servers' passwords live only in memory now, and
    // which removed servers' passwords the store still holds.
    static void tellPasswordsNotStored(QWidget* parent, const QStringList& names);
    static void tellPasswordsNotRemoved(QWidget* parent, const QStringList& names);
    bool ssValidRow() const;
    bool ssValidate();
    void ssTakeUrlCredentials();
    bool ssAwaitPassword(void (SettingsDialog::*retry)());
    void ssTakeReadPassword(const QString& id);

    Settings& settings;
    YtDlpManager* ytDlpManager = nullptr;
    QList<SubsonicServer> servers;
    QString ytPathOverride;

    QTabWidget* tabs = nullptr;
    QScrollArea* libraryPage = nullptr;

    // General tab.
    QComboBox* themeSelector = nullptr;
    QLineEdit* stylesheetEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QLabel* stylesheetProblemLabel = nullptr;
    QCheckBox* restoreQueueCheck = nullptr;
    QCheckBox* autoPlayCheck = nullptr;
    QComboBox* deviceSelector = nullptr;
    // The stored device when it is not plugged in and the user has not
    // picked another entry.
    QByteArray absentDevice;
    QComboBox* qualitySelector = nullptr;
    QPlainTextEdit* ignoreTitlesEdit = nullptr;
    QCheckBox* visualizerCheck = nullptr;
    QComboBox* shaderSelector = nullptr;
    QCheckBox* discordCheck = nullptr;
    QLineEdit* discordAppIdEdit = nullptr;

    // Import group.
    QCheckBox* useManagedCheck = nullptr;
    QLabel* ytStatusLabel = nullptr;
    QPushButton* ytFetchButton = nullptr;
    QPushButton* ytRemoveButton = nullptr;
    QLineEdit* ytPathEdit = nullptr;
    QPushButton* ytPathResetButton = nullptr;

    // Library tab.
    QCheckBox* autoSyncCheck = nullptr;
    QTableWidget* folderTable = nullptr;

    // Subsonic tab.
    QListWidget* serverList = nullptr;
    QLineEdit* ssNameEdit = nullptr;
    QLineEdit* ssUrlEdit = nullptr;
    QLineEdit* ssUserEdit = nullptr;
    QLineEdit* ssPasswordEdit = nullptr;
    QPushButton* ssRemoveButton = nullptr;
    QPushButton* ssTestButton = nullptr;
    QLabel* ssStatusLabel = nullptr;

    // Log tab.
    QPlainTextEdit* logView = nullptr;
};
