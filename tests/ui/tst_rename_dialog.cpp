/*
 * Tests the peer rename dialog against the application state of a test harness. A fixture can give
 * PEER01 an alias first, then shows a host window and opens the dialog over it. It exposes the
 * dialog, its input field and its length counter. The tests check focus and the counter on
 * opening, and a 32-character limit counted in graphemes. They also check three ways of closing
 * without saving, that clicks on the card and Enter leave the dialog open, and that Save writes
 * the alias to the state and to contacts.json.
 */
#include "app_state/app_state_harness.h"
#include "screen_support.h"

#include "core/text.h"
#include "ui/common/input_field.h"
#include "ui/chat/rename_dialog.h"

#include <QDialog>
#include <QPushButton>
#include <QTest>

using namespace halvern;
using namespace halvern::testing;

namespace {

// One grapheme made of several joined code points. Its QString size is more than one, so
// limitCountsCharacters inserts it with insert() rather than key clicks, and the limit counts it
// as a single character.
const QString family = QStringLiteral("👩‍👩‍👧");

struct DialogFixture {
    Harness h;
    QWidget window;

    // With an empty alias no rename runs and PEER01 has no alias. Otherwise the rename is awaited
    // before the dialog opens, so the field starts filled.
    explicit DialogFixture(const QString &alias = QString())
    {
        if (!alias.isEmpty())
            await(h.state.renamePeer("PEER01", alias));
        window.resize(800, 600);
        window.show();
        showRenameDialog(&window, h.state, "PEER01");
        redrawn();
    }
    // Returns null once the dialog has been deleted, so every accessor after a close depends on
    // closed() having accepted that case.
    QDialog *dialog() const { return window.findChild<QDialog *>("rename-dialog"); }
    InputField *field() const { return element<InputField>(dialog(), "rename-field"); }
    // The counter is found by its "/32" suffix, not by object name. An empty string means no such
    // label was found.
    QString counter() const
    {
        for (QLabel *label : dialog()->findChildren<QLabel *>()) {
            if (label->text().endsWith("/32"))
                return label->text();
        }
        return {};
    }
    // A deleted dialog and a hidden one both count as closed, waiting up to 2000 ms for either.
    bool closed() const
    {
        return waitUntil([&] { return !dialog() || !dialog()->isVisible(); }, 2000);
    }
};

} // namespace

class RenameDialogTest : public QObject {
    Q_OBJECT

private slots:
    void opensWithTheAliasFocused()
    {
        DialogFixture f("Bo");
        QVERIFY(f.dialog()->isVisible());
        QCOMPARE(f.dialog()->accessibleName(), QString("Rename peer"));
        QCOMPARE(f.field()->text(), QString("Bo"));
        QVERIFY(f.field()->hasFocus());
        // Two graphemes in "Bo" give "2/32". The second fixture in the same test has no alias, so
        // it shows an empty field and "0/32".
        QCOMPARE(f.counter(), QString("2/32"));
        DialogFixture none;
        QCOMPARE(none.field()->text(), QString());
        QCOMPARE(none.counter(), QString("0/32"));
    }

    void limitCountsCharacters_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("inserted");
        QTest::addColumn<QString>("after");
        const QString a31 = QString(31, 'a');
        const QString a32 = QString(32, 'a');
        // Each row starts from a full or nearly full field. A 33rd character, typed or pasted, is
        // dropped whole. A paste of two families after 31 letters keeps only the first, so the cut
        // never splits a grapheme.
        QTest::newRow("33rd typed") << a32 << "b" << a32;
        QTest::newRow("33rd emoji") << a32 << family << a32;
        QTest::newRow("32nd emoji fits") << a31 << family << a31 + family;
        QTest::newRow("paste cut between emoji") << a31 << family + family << a31 + family;
        // 33 families shrink to 32, which shows the limit counts graphemes rather than UTF-16
        // units.
        QTest::newRow("32 emoji") << QString() << family.repeated(33) << family.repeated(32);
    }
    void limitCountsCharacters()
    {
        QFETCH(QString, before);
        QFETCH(QString, inserted);
        QFETCH(QString, after);
        DialogFixture f;
        f.field()->setText(before);
        // Moves the cursor to the end without selecting, so the insertion appends rather than
        // replacing text.
        f.field()->end(false);
        if (inserted.size() == 1)
            QTest::keyClicks(f.field(), inserted);
        else
            f.field()->insert(inserted);
        QCOMPARE(f.field()->text(), after);
        // The expected counter is derived from the result. For example, 31 letters plus one family
        // gives graphemeCount 32 and "32/32".
        QCOMPARE(f.counter(), QString::number(graphemeCount(after)) + "/32");
    }

    void closingWithoutSaving_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("Escape") << "escape";
        // The outside click lands at (5, 5) in the dialog's own coordinates.
        // clickOnTheCardKeepsItOpen shows that a click at the centre does not close it.
        QTest::newRow("click outside") << "outside";
    }
    void closingWithoutSaving()
    {
        QFETCH(QString, how);
        DialogFixture f("Bo");
        // The edit is never saved, so after any of the three closes the stored alias must still be
        // "Bo".
        f.field()->setText("Changed");
        if (how == "cancel")
            QTest::mouseClick(element<QPushButton>(f.dialog(), "rename-cancel"), Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(f.field(), Qt::Key_Escape);
        else
            QTest::mouseClick(f.dialog(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(f.closed());
        redrawn();
        // Reading the alias after a redraw gives queued work from the close a chance to run before
        // the check.
        QCOMPARE(f.h.state.aliasOf("PEER01"), QString("Bo"));
    }

    void clickOnTheCardKeepsItOpen()
    {
        DialogFixture f("Bo");
        QTest::mouseClick(f.dialog(), Qt::LeftButton, {}, f.dialog()->rect().center());
        redrawn();
        QVERIFY(f.dialog()->isVisible());
    }

    void enterDoesNotSave()
    {
        DialogFixture f("Bo");
        f.field()->setText("Other");
        // Return in the field must neither close the dialog nor store "Other".
        QTest::keyClick(f.field(), Qt::Key_Return);
        redrawn();
        QVERIFY(f.dialog()->isVisible());
        QCOMPARE(f.h.state.aliasOf("PEER01"), QString("Bo"));
    }

    void saveStoresTheTextUnchanged_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("alias");
        // Save passes the field text unchanged. The store trims spaces, removes the alias when the
        // text is empty, and keeps markup as literal text.
        QTest::newRow("new alias, trimmed by the store") << "  Bob  "
                                                         << "Bob";
        QTest::newRow("empty removes the alias") << ""
                                                 << "";
        QTest::newRow("markup stays text") << "<b>x</b>"
                                           << "<b>x</b>";
    }
    void saveStoresTheTextUnchanged()
    {
        QFETCH(QString, typed);
        QFETCH(QString, alias);
        DialogFixture f("Bo");
        f.field()->setText(typed);
        QTest::mouseClick(element<QPushButton>(f.dialog(), "rename-save"), Qt::LeftButton);
        QVERIFY(f.closed());
        // aliasOf returns an optional. value_or turns a removed alias into an empty string, so the
        // empty row compares equal.
        QVERIFY(waitUntil([&] { return f.h.state.aliasOf("PEER01").value_or(QString()) == alias; }));
        QVERIFY(waitUntil([&] {
            const QString stored = f.h.file("contacts.json");
            // PEER01 must appear in contacts.json exactly when an alias is kept. For the empty
            // row, contains of an empty string is true, so only the absence of PEER01 is checked.
            return stored.contains("PEER01") == !alias.isEmpty() && stored.contains(alias);
        }));
    }
};

QTEST_MAIN(RenameDialogTest)
#include "tst_rename_dialog.moc"
