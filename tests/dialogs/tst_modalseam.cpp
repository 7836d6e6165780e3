/*
 * Tests the calls through which dialogs put questions, choose files and ask for text, with real Qt
 * boxes as well as with scripted answers. A real box blocks its caller in an event loop of its
 * own, so those tests first arm whenModalShows(), whose timer then fires inside that loop and acts
 * as the user. It has to be armed before the call, because nothing after the call runs until the
 * box is closed. The callbacks record what they saw in local variables, and the tests compare
 * these once the call has returned. The last test installs ScriptedAnswers, so that no box opens
 * at all.
 */
#include "dialogs/modalseam.h"

#include "tests/support/scriptedanswers.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Runs `act` on the first modal widget that shows up, from the event loop
// the modal call itself spins.
void whenModalShows(std::function<void(QWidget*)> act)
{
    // Owned by the application, since it has to outlive this function, which returns before any
    // box exists.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, act] {
        QWidget* w = QApplication::activeModalWidget();
        // A box may not be up yet at the first 10 ms tick; the timer keeps running and looks
        // again.
        if (!w || !w->isVisible())
            return;
        // Stopped before act runs, because act may handle events itself and a further tick would
        // then run it a second time. The timer is inside its own signal here, so it is deleted
        // later and not at once.
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}

// Labels can carry an '&' that marks the shortcut key, so "&No" has to match "No". The text is a
// copy and the button keeps its label. Gives null when no button matches.
QPushButton* buttonWithText(QWidget* box, const QString& text)
{
    const auto buttons = box->findChildren<QPushButton*>();
    for (QPushButton* b : buttons) {
        if (b->text().remove(QLatin1Char('&')) == text)
            return b;
    }
    return nullptr;
}

} // namespace

class TestModalSeam : public QObject
{
    Q_OBJECT

private slots:
    void realBox_data();
    void realBox();
    void realBoxDefaultButton();
    void realTextInput_data();
    void realTextInput();
    void installedAnswererTakesOver();
};

// An answer names either a standard button or the index of a custom one. The unused half is -1 for
// custom and NoButton for standard.
void TestModalSeam::realBox_data()
{
    QTest::addColumn<QString>("press");
    QTest::addColumn<int>("standard");
    QTest::addColumn<int>("custom");
    QTest::newRow("standard button") << "No" << int(QMessageBox::No) << -1;
    QTest::newRow("first custom button") << "Keep" << int(QMessageBox::NoButton) << 0;
    QTest::newRow("second custom button") << "Remove" << int(QMessageBox::NoButton) << 1;
}

void TestModalSeam::realBox()
{
    QFETCH(QString, press);
    QFETCH(int, standard);
    QFETCH(int, custom);
    ModalSeam::Question q;
    q.title = QStringLiteral("Cancel import");
    q.text = QStringLiteral("<b>not markup</b>");
    q.informativeText = QStringLiteral("<i>nor this</i>");
    q.buttons = QMessageBox::Yes | QMessageBox::No;
    q.customButtons = {{QStringLiteral("Keep"), QMessageBox::AcceptRole},
                       {QStringLiteral("Remove"), QMessageBox::DestructiveRole}};
    QString shownText;
    bool plain = false;
    bool found = false;
    // Captures locals by reference, which works because ask() doesn't return before the box is
    // closed and the locals are still alive then.
    whenModalShows([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            // Closing whatever else turned up lets ask() return; otherwise the test would hang.
            // The found flag stays false and reports the failure.
            w->close();
            return;
        }
        shownText = box->text();
        plain = box->textFormat() == Qt::PlainText;
        // The informative text sits in a label inside the box. It is found by its exact text, tags
        // included, and must not be in a mode that could render them.
        for (const QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text() == QLatin1String("<i>nor this</i>") && label->textFormat() != Qt::PlainText)
                plain = false;
        }
        QPushButton* b = buttonWithText(box, press);
        found = b != nullptr;
        if (b)
            b->click();
        else
            box->reject();
    });
    const ModalSeam::Answer a = ModalSeam::ask(q);
    QVERIFY(found);
    QCOMPARE(shownText, q.text);
    QVERIFY(plain);
    QCOMPARE(int(a.standard), standard);
    QCOMPARE(a.custom, custom);
}

void TestModalSeam::realBoxDefaultButton()
{
    ModalSeam::Question q;
    q.buttons = QMessageBox::Reset | QMessageBox::Cancel;
    // Cancel is set as the default explicitly, and the test then reads it back from the box and
    // triggers it with Enter.
    q.defaultButton = QMessageBox::Cancel;
    QString defaultText;
    whenModalShows([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            w->close();
            return;
        }
        if (QPushButton* d = box->defaultButton())
            defaultText = d->text();
        // Enter presses the default button.
        QTest::keyClick(box, Qt::Key_Return);
    });
    const ModalSeam::Answer a = ModalSeam::ask(q);
    QCOMPARE(defaultText.remove(QLatin1Char('&')), QStringLiteral("Cancel"));
    QCOMPARE(a.standard, QMessageBox::Cancel);
}

void TestModalSeam::realTextInput_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("OK gives the text") << true;
    QTest::newRow("Cancel gives nothing") << false;
}

void TestModalSeam::realTextInput()
{
    QFETCH(bool, accept);
    QString shown;
    whenModalShows([&](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        if (!input) {
            w->close();
            return;
        }
        shown = input->textValue();
        // The new text is entered before both accepting and rejecting, so the Cancel row shows
        // that text already typed is thrown away.
        input->setTextValue(QStringLiteral("new name"));
        accept ? input->accept() : input->reject();
    });
    ModalSeam::TextRequest r;
    r.title = QStringLiteral("Rename playlist");
    r.label = QStringLiteral("New name:");
    r.text = QStringLiteral("old");
    const std::optional<QString> got = ModalSeam::getText(r);
    QCOMPARE(shown, QStringLiteral("old"));
    QCOMPARE(got.has_value(), accept);
    if (accept)
        QCOMPARE(*got, QStringLiteral("new name"));
}

// The three kinds of request each take from their own prepared answers. A first round uses these
// up, and a second round finds none left.
void TestModalSeam::installedAnswererTakesOver()
{
    QWidget parent;
    {
        testsupport::ScriptedAnswers answers;
        answers.answer(QMessageBox::Yes);
        answers.answerFile(QStringLiteral("/tmp/a.qss"));
        answers.answerText(QStringLiteral("Mix"));

        ModalSeam::Question q;
        q.parent = &parent;
        q.title = QStringLiteral("Delete playlist");
        QCOMPARE(ModalSeam::ask(q).standard, QMessageBox::Yes);
        QCOMPARE(ModalSeam::chooseFile({&parent, ModalSeam::FileMode::OpenFile, {}, {}, {}}),
                 QStringLiteral("/tmp/a.qss"));
        QCOMPARE(ModalSeam::getText({}), std::optional<QString>(QStringLiteral("Mix")));
        // Nothing left to answer with: cancelled, and counted.
        QCOMPARE(ModalSeam::ask(q).standard, QMessageBox::NoButton);
        QCOMPARE(ModalSeam::chooseFile({}), QString());
        QCOMPARE(ModalSeam::getText({}), std::nullopt);
        QCOMPARE(answers.unanswered, 3);
        // Two of each kind are recorded: requests that found no answer are kept as well as those
        // that did.
        QCOMPARE(answers.questions.size(), 2);
        QCOMPARE(answers.questions.at(0).parent, &parent);
        QCOMPARE(answers.questions.at(0).title, QStringLiteral("Delete playlist"));
        QCOMPARE(answers.fileRequests.size(), 2);
        QCOMPARE(answers.textRequests.size(), 2);
    }
    // Leaving the scope destroys the scripted answers, and this must also uninstall them, or later
    // calls would reach a dead object.
    QCOMPARE(ModalSeam::answerer(), nullptr);
}

QTEST_MAIN(TestModalSeam)
#include "tst_modalseam.moc"
