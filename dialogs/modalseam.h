#pragma once

#include <QFileDialog>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QString>

#include <optional>

class QWidget;

// The one way the window and the dialogs ask the user something modal: a
// message box, a text input, a file or folder chooser. The program shows
// the real Qt dialogs; a test installs an Answerer that answers at once, so
// no test ever waits on a nested event loop.
//
// GUI thread only.
class ModalSeam
{
public:
    // A button with a text of its own, placed after the standard buttons.
    struct Button
    {
        QString text;
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    };

    struct Question
    {
        QWidget* parent = nullptr;
        QMessageBox::Icon icon = QMessageBox::Question;
        QString title;
        QString text;
        QString informativeText;
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QList<Button> customButtons;
        int defaultCustom = -1; // index into customButtons; wins over defaultButton
    };

    // What the user pressed: a standard button, or the index of a custom
    // one (standard is then NoButton). Closing the box without a button
    // gives NoButton and -1.
    struct Answer
    {
        QMessageBox::StandardButton standard = QMessageBox::NoButton;
        int custom = -1;
    };

    enum class FileMode {
        OpenFile,
        SaveFile,
        ExistingDirectory, // shows directories only
    };

    struct FileRequest
    {
        QWidget* parent = nullptr;
        FileMode mode = FileMode::OpenFile;
        QString caption;
        QString directory;
        QString filter;
    };

    struct TextRequest
    {
        QWidget* parent = nullptr;
        QString title;
        QString label;
        QString text;
        QLineEdit::EchoMode echo = QLineEdit::Normal;
    };

    class Answerer
    {
    public:
        virtual ~Answerer() = default;
        virtual Answer ask(const Question& question) = 0;
        // The chosen path; empty when cancelled.
        virtual QString chooseFile(const FileRequest& request) = 0;
        // The text entered; nullopt when cancelled.
        virtual std::optional<QString> getText(const TextRequest& request) = 0;
    };

    static Answer ask(const Question& question);
    // The two common shapes: a Yes/No question (true for Yes) and a box
    // with only OK.
    static bool confirm(QWidget* parent, const QString& title, const QString& text);
    static void tell(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
    // A one-line text input; the entered text trimmed, empty when cancelled.
    static QString askLine(QWidget* parent, const QString& title, const QString& label,
                           const QString& text = QString());
    static QString chooseFile(const FileRequest& request);
    static std::optional<QString> getText(const TextRequest& request);

    // Installs the answerer for the whole process (not owned); null brings
    // back the real dialogs. Returns the one installed before.
    static Answerer* setAnswerer(Answerer* answerer);
    static Answerer* answerer();
};
