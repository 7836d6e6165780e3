#pragma once

#include "dialogs/modalseam.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace testsupport {

// Answers the modal seam for as long as it lives: every request is
// recorded and answered at once from the queue the test filled. A request
// whose queue is empty is counted in `unanswered` and answered as a cancel,
// so a forgotten answer fails a comparison instead of hanging the test.
// Widget tests only (link tp_dialogs).
class ScriptedAnswers final : public ModalSeam::Answerer
{
public:
    ScriptedAnswers() { previous = ModalSeam::setAnswerer(this); }
    ~ScriptedAnswers() override { ModalSeam::setAnswerer(previous); }
    ScriptedAnswers(const ScriptedAnswers&) = delete;
    ScriptedAnswers& operator=(const ScriptedAnswers&) = delete;

    void answer(QMessageBox::StandardButton button) { answers.append(ModalSeam::Answer{button, -1}); }
    void answerCustom(int index) { answers.append(ModalSeam::Answer{QMessageBox::NoButton, index}); }
    void answerClosed() { answers.append(ModalSeam::Answer{}); }
    void answerFile(const QString& path) { files.append(path); }
    void answerText(const std::optional<QString>& text) { texts.append(text); }

    ModalSeam::Answer ask(const ModalSeam::Question& question) override
    {
        questions.append(question);
        if (answers.isEmpty()) {
            ++unanswered;
            return {};
        }
        return answers.takeFirst();
    }

    QString chooseFile(const ModalSeam::FileRequest& request) override
    {
        fileRequests.append(request);
        if (files.isEmpty()) {
            ++unanswered;
            return {};
        }
        return files.takeFirst();
    }

    std::optional<QString> getText(const ModalSeam::TextRequest& request) override
    {
        textRequests.append(request);
        if (texts.isEmpty()) {
            ++unanswered;
            return std::nullopt;
        }
        return texts.takeFirst();
    }

    QList<ModalSeam::Answer> answers;
    QStringList files;
    QList<std::optional<QString>> texts;

    QList<ModalSeam::Question> questions;
    QList<ModalSeam::FileRequest> fileRequests;
    QList<ModalSeam::TextRequest> textRequests;
    int unanswered = 0;

private:
    ModalSeam::Answerer* previous = nullptr;
};

} // namespace testsupport
