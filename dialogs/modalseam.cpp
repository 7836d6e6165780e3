/*
 * Puts every question, notice, file choice and text prompt of this class behind one replaceable
 * pointer. confirm(), tell() and askLine() fill a request and pass it to ask() or getText(); those
 * two and chooseFile() hand it to the installed answerer, or open the real Qt dialog when there is
 * none. The pointer is shared by the whole process and has no lock.
 */
#include "dialogs/modalseam.h"

#include <QAbstractButton>
#include <QInputDialog>
#include <QPushButton>

namespace {

// Not owned: nothing here deletes it, so an answerer must outlive its installation. Null selects
// the real dialogs.
ModalSeam::Answerer* installed = nullptr;

} // namespace

// Returns the previous answerer so that a caller can put it back afterwards, which also lets
// installations nest.
ModalSeam::Answerer* ModalSeam::setAnswerer(Answerer* answerer)
{
    Answerer* before = installed;
    installed = answerer;
    return before;
}

ModalSeam::Answerer* ModalSeam::answerer()
{
    return installed;
}

bool ModalSeam::confirm(QWidget* parent, const QString& title, const QString& text)
{
    Question question;
    question.parent = parent;
    question.title = title;
    question.text = text;
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    // Anything other than Yes counts as a refusal, including closing the box.
    return ask(question).standard == QMessageBox::Yes;
}

void ModalSeam::tell(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    Question box;
    box.parent = parent;
    box.icon = icon;
    box.title = title;
    box.text = text;
    box.buttons = QMessageBox::Ok;
    ask(box);
}

// Cancelling, an empty line and a line of spaces all give an empty string; callers that must tell
// them apart need getText().
QString ModalSeam::askLine(QWidget* parent, const QString& title, const QString& label, const QString& text)
{
    TextRequest request;
    request.parent = parent;
    request.title = title;
    request.label = label;
    request.text = text;
    return getText(request).value_or(QString()).trimmed();
}

ModalSeam::Answer ModalSeam::ask(const Question& question)
{
    if (installed)
        return installed->ask(question);

    QMessageBox box(question.icon, question.title, question.text, question.buttons, question.parent);
    if (!question.informativeText.isEmpty())
        box.setInformativeText(question.informativeText);
    // After the informative text, so that it is plain text too.
    box.setTextFormat(Qt::PlainText);
    QList<QPushButton*> custom;
    for (const Button& b : question.customButtons)
        custom.append(box.addButton(b.text, b.role));
    // A custom default wins over a standard one. The index is range-checked: with two custom
    // buttons, 2 or -1 falls through to defaultButton.
    if (question.defaultCustom >= 0 && question.defaultCustom < custom.size())
        box.setDefaultButton(custom.at(question.defaultCustom));
    else if (question.defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(question.defaultButton);
    box.exec();

    Answer answer;
    // Null when the box ended without a button; the untouched Answer is then returned.
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked)
        return answer;
    // Standard buttons are not in the custom list and give -1, so one of the two answer fields is
    // set, not both.
    const int index = custom.indexOf(qobject_cast<QPushButton*>(clicked));
    if (index >= 0)
        answer.custom = index;
    else
        answer.standard = box.standardButton(clicked);
    return answer;
}

QString ModalSeam::chooseFile(const FileRequest& request)
{
    if (installed)
        return installed->chooseFile(request);
    // Each of these Qt calls returns an empty string when the user cancels.
    switch (request.mode) {
    case FileMode::OpenFile:
        return QFileDialog::getOpenFileName(request.parent, request.caption, request.directory, request.filter);
    case FileMode::SaveFile:
        return QFileDialog::getSaveFileName(request.parent, request.caption, request.directory, request.filter);
    case FileMode::ExistingDirectory:
        return QFileDialog::getExistingDirectory(request.parent, request.caption, request.directory,
                                                 QFileDialog::ShowDirsOnly);
    }
    return {};
}

std::optional<QString> ModalSeam::getText(const TextRequest& request)
{
    if (installed)
        return installed->getText(request);
    bool ok = false;
    const QString text =
        QInputDialog::getText(request.parent, request.title, request.label, request.echo, request.text, &ok);
    // A cancelled prompt gives no value, while OK on an empty field gives an empty string.
    if (!ok)
        return std::nullopt;
    return text;
}
