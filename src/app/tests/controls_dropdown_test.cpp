// The drop-down list: content, sorting, opening and closing by mouse and key,
// choices reaching the delegate, pointer highlight, inactive state.
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>

#include <memory>

#include "DropDown.h"
#include "Palette.h"
#include "controls_qapp.h"

using namespace additionalColors;

namespace {

// A delegate that logs every choice the list reports, in order, with its tag index and name. The
// PopUpButton argument is ignored.
class Chooser : public QObject, public PopUpButtonDelegate {
 public:
  struct Choice {
    qint64 index;
    QString name;
  };
  QList<Choice> choices;
  void popUpButton(PopUpButton*, qint64 index, const QString& name) override { choices.append({index, name}); }
};

// Each test builds a 194 by 21 list at (15, 40) in a shown 300 by 300 host, with the chooser as
// delegate. The list is a child of host, so deleting host frees it.
class DropDown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testqt::app(); }
  void SetUp() override {
    host = std::make_unique<QWidget>();
    host->resize(300, 300);
    list = new PopUpButton(QRect(15, 40, 194, 21), host.get());
    list->setDelegate(&chooser);
    testqt::showWindow(host.get());
  }
  // The names are sorted by a worker, as the at-exit test shows, so fill waits until the list
  // reports it is arranged. An ASSERT inside this void helper returns from the helper only, not
  // from the test.
  void fill(const QStringList& names) {
    list->setContentArray(names);
    ASSERT_TRUE(testqt::waitFor([&] { return list->isArranged(); }));
  }
  // Finds a row by its name and returns null when no row has it. Callers that dereference the
  // result rely on the name being among the rows.
  TrackingButton* row(const QString& name) {
    for (TrackingButton* r : list->listRows()) {
      if (r->getName() == name) return r;
    }
    return nullptr;
  }
  // Clicking the current row opens a closed list that holds two or more items.
  void open() {
    testqt::click(list->currentButton());
    ASSERT_TRUE(list->isExpanded());
  }

  std::unique_ptr<QWidget> host;
  PopUpButton* list = nullptr;
  Chooser chooser;
};

TEST_F(DropDown, NewListShowsDefaultClosed) {
  EXPECT_EQ(list->currentName(), "Default");
  EXPECT_EQ(list->currentTag(), 0);
  // Before any content, the current row is 180 wide, which leaves 14 points on the right where the
  // triangle is clicked in a later test.
  EXPECT_EQ(list->currentButton()->geometry(), QRect(0, 0, 180, 21));
  EXPECT_FALSE(list->currentButton()->isTracking());
  EXPECT_FALSE(list->isExpanded());
  EXPECT_TRUE(list->isActive());
  EXPECT_EQ(list->triangleImage(), "dropdown_idle");
  EXPECT_EQ(list->listHeight(), 0.0);
}

TEST_F(DropDown, ChoosingAnItemSwapsItWithTheCurrentOneAndKeepsTags) {
  fill({"64", "128", "256"});
  EXPECT_EQ(list->currentName(), "64");
  // The current item is left out of the rows. With three names, two rows of 21 points give a
  // 42-point list.
  EXPECT_EQ(list->listNames(), (QStringList{"128", "256"}));
  EXPECT_EQ(list->listHeight(), 42.0);
  open();
  // Opening grows the widget by the list height: 21 + 42.
  EXPECT_EQ(list->geometry(), QRect(15, 40, 194, 21 + 42));
  EXPECT_TRUE(list->currentButton()->isTracking());
  EXPECT_EQ(list->triangleImage(), "dropdown_pushed");

  testqt::click(row("256"));
  EXPECT_FALSE(list->isExpanded());
  EXPECT_EQ(list->geometry(), QRect(15, 40, 194, 21));
  ASSERT_EQ(chooser.choices.size(), 1);
  // The reported index is the item's tag, its position in the content given, which is 2 for 256.
  EXPECT_EQ(chooser.choices[0].index, 2);
  EXPECT_EQ(chooser.choices[0].name, "256");
  EXPECT_EQ(list->currentName(), "256");
  EXPECT_EQ(list->currentTag(), 2);
  // The rows are rebuilt after the swap, so the test waits for arranging to finish again and for
  // the former current item, 64, to be back among the rows.
  ASSERT_TRUE(testqt::waitFor([&] { return list->isArranged() && list->listNames() == QStringList{"64", "128"}; }));
  // Tags follow the order of the content, not the positions of the rows.
  EXPECT_EQ(row("64")->getTag(), 0);
  EXPECT_EQ(row("128")->getTag(), 1);
  EXPECT_FALSE(row("64")->hasSeparator());  // the first row has none
  EXPECT_TRUE(row("128")->hasSeparator());
  EXPECT_EQ(list->triangleImage(), "dropdown_idle");
}

TEST_F(DropDown, NamesSortAsAFileBrowserSortsThem) {
  // Case is ignored and numbers compare by value, so 2 comes before 10. The first name, No Camera,
  // becomes current and is not among the sorted rows.
  fill({"No Camera", "Camera 10", "camera 2", "Camera 1"});
  EXPECT_EQ(list->listNames(), (QStringList{"Camera 1", "camera 2", "Camera 10"}));
  const QList<TrackingButton*> rows = list->listRows();
  // Rows stack 21 points apart from the top, and each is 180 wide.
  for (int k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k]->geometry(), QRect(0, k * 21, 180, 21));
}

// Clicking the current row of an open list closes it and reports that item as a choice, with index
// 0.
TEST_F(DropDown, ClickingTheCurrentRowOfAnOpenListChoosesItAgain) {
  fill({"Built-in Output", "USB Audio"});
  open();
  testqt::click(list->currentButton());
  EXPECT_FALSE(list->isExpanded());
  ASSERT_EQ(chooser.choices.size(), 1);
  EXPECT_EQ(chooser.choices[0].index, 0);
  EXPECT_EQ(chooser.choices[0].name, "Built-in Output");
}

TEST_F(DropDown, ListsOfFewerThanTwoItemsDoNotOpen) {
  // With one name, that name becomes current and there are no rows; with none, the list keeps
  // Default. In both cases a click neither opens nor highlights it, and the height stays at 21.
  struct Case {
    QStringList names;
    QString current;
  } cases[] = {{{"Only"}, "Only"}, {{}, "Default"}};
  for (const Case& c : cases) {
    // A separate list per case, deleted at the end of each pass, leaves the fixture's list
    // untouched.
    PopUpButton* fresh = new PopUpButton(QRect(15, 100, 194, 21), host.get());
    fresh->show();
    fresh->setContentArray(c.names);
    EXPECT_EQ(fresh->currentName(), c.current);
    EXPECT_TRUE(fresh->listRows().isEmpty());
    testqt::click(fresh->currentButton());
    EXPECT_FALSE(fresh->isExpanded());
    EXPECT_FALSE(fresh->isHighlighted());
    EXPECT_EQ(fresh->height(), 21);
    delete fresh;
  }
}

TEST_F(DropDown, FiveItemsOpenToSixtyFivePointsAndScroll) {
  fill({"64", "128", "256", "512", "1024"});
  open();
  // Five names leave four rows, 84 points in all. The open list is capped at 65 points, so the
  // scroll bar appears.
  EXPECT_EQ(list->height(), 21 + 65);
  EXPECT_EQ(list->scrollView()->geometry(), QRect(0, 21, 194, 65));
  EXPECT_EQ(list->scrollView()->widget()->height(), 84);
  EXPECT_TRUE(list->scrollView()->verticalScrollBar()->isVisible());
  EXPECT_GT(list->scrollView()->verticalScrollBar()->maximum(), 0);
  // Three whole rows and part of a fourth.
  const QList<TrackingButton*> rows = list->listRows();
  ASSERT_EQ(rows.size(), 4);
  // Here 65 = 3 × 21 + 2: rows 0 to 2 fit, while row 3 starts at 63 and ends past 65.
  EXPECT_LE(rows[2]->geometry().bottom(), 65);
  EXPECT_LT(rows[3]->geometry().top(), 65);
  EXPECT_GT(rows[3]->geometry().bottom(), 65);
}

TEST_F(DropDown, SettingTheSameNamesRebuildsNothing) {
  fill({"64", "128", "256"});
  list->setCurrentContentByName(QStringLiteral("256"));
  ASSERT_TRUE(testqt::waitFor([&] { return list->isArranged(); }));
  // Setting the same names again must keep the existing scroll view, checked by pointer, and the
  // chosen current item.
  QScrollArea* before = list->scrollView();
  list->setContentArray({"64", "128", "256"});
  EXPECT_EQ(list->scrollView(), before);
  EXPECT_EQ(list->currentName(), "256");
  EXPECT_EQ(list->currentTag(), 2);
}

TEST_F(DropDown, CurrentByNameSwitchesOnlyToItems) {
  fill({"64", "128", "256"});
  // Unknown and empty names are ignored. A known name becomes current with its tag, and the rows
  // are rebuilt without it.
  list->setCurrentContentByName(QStringLiteral("1024"));
  list->setCurrentContentByName(QString());
  EXPECT_EQ(list->currentName(), "64");
  list->setCurrentContentByName(QStringLiteral("128"));
  EXPECT_EQ(list->currentName(), "128");
  EXPECT_EQ(list->currentTag(), 1);
  ASSERT_TRUE(testqt::waitFor([&] { return list->isArranged(); }));
  EXPECT_EQ(list->listNames(), (QStringList{"64", "256"}));
  EXPECT_TRUE(chooser.choices.isEmpty());  // only a user's choice is reported
}

TEST_F(DropDown, TheTriangleOpensAndClosesTheList) {
  fill({"a", "b", "c"});
  // The triangle point lies 7 points in from the right edge, outside the 180-wide current row.
  const QPoint triangle(194 - 7, 10);
  testqt::press(list, triangle);
  // The press highlights both the list and its current row. The release opens the list and clears
  // the row's highlight.
  EXPECT_TRUE(list->isHighlighted());
  EXPECT_TRUE(list->currentButton()->isHighlighted());
  testqt::release(list, triangle);
  EXPECT_TRUE(list->isExpanded());
  EXPECT_FALSE(list->currentButton()->isHighlighted());
  // A second click on the triangle closes the list without reporting a choice.
  testqt::click(list, triangle);
  EXPECT_FALSE(list->isExpanded());
  EXPECT_FALSE(list->isHighlighted());
  EXPECT_TRUE(chooser.choices.isEmpty());
}

TEST_F(DropDown, EscapeAndCancelCloseWithoutChoosing) {
  fill({"a", "b", "c"});
  open();
  // The test expects opening to give the list keyboard focus.
  EXPECT_EQ(QApplication::focusWidget(), list);
  testqt::key(list, Qt::Key_Escape);
  EXPECT_FALSE(list->isExpanded());
  EXPECT_EQ(list->height(), 21);
  open();
  // cancelSelection closes the list from code with the same result as Escape, and nothing is
  // reported.
  list->cancelSelection();
  EXPECT_FALSE(list->isExpanded());
  EXPECT_FALSE(list->isHighlighted());
  EXPECT_FALSE(list->currentButton()->isTracking());
  EXPECT_TRUE(chooser.choices.isEmpty());
  EXPECT_EQ(list->currentName(), "a");
}

TEST_F(DropDown, RowsLightUpUnderThePointer) {
  fill({"a", "b", "c"});
  open();
  TrackingButton* b = row("b");
  // A move onto a row gives it the tracking colour, both as its property and in what is drawn.
  // Moving to another row restores black.
  testqt::move(b, QPoint(20, 10));
  EXPECT_EQ(b->backgroundColor(), buttontrackingColor());
  const QImage lit = testqt::render(b);
  EXPECT_TRUE(testqt::near(lit.pixelColor(3, 10), buttontrackingColor()));
  testqt::move(list->currentButton(), QPoint(20, 10));  // leaves b, enters the current row
  EXPECT_EQ(b->backgroundColor(), QColor(Qt::black));
  EXPECT_TRUE(testqt::near(testqt::render(b).pixelColor(3, 10), Qt::black));
  EXPECT_EQ(list->currentButton()->backgroundColor(), buttontrackingColor());
}

TEST_F(DropDown, TheClosedListsCurrentRowIgnoresThePointer) {
  fill({"a", "b"});
  // While the list is closed, hovering over the current row leaves it black.
  testqt::move(list->currentButton(), QPoint(20, 10));
  EXPECT_EQ(list->currentButton()->backgroundColor(), QColor(Qt::black));
}

TEST_F(DropDown, AnInactiveListIsGrayedAndIgnoresClicks) {
  fill({"a", "b", "c"});
  open();
  // setActive(false) also closes an open list. Clicks on the row or the triangle then do nothing.
  list->setActive(false);
  EXPECT_FALSE(list->isExpanded());
  EXPECT_TRUE(list->isGrayedOut());
  EXPECT_FALSE(list->isHighlighted());
  testqt::click(list->currentButton());
  testqt::click(list, QPoint(190, 10));
  EXPECT_FALSE(list->isExpanded());
  EXPECT_FALSE(list->isHighlighted());
  // The cover: gray at 70 % over the black row.
  const QColor covered = testqt::render(list).pixelColor(5, 10);
  EXPECT_TRUE(testqt::near(covered, QColor(90, 90, 90), 3)) << covered.name().toStdString();
  list->setActive(true);
  EXPECT_FALSE(list->isGrayedOut());
  // Once active again, the list opens; open() asserts that it did.
  open();
}

TEST_F(DropDown, AChoiceWithTheDelegateGoneIsStillMade) {
  // The delegate is deleted while the list still holds it. Clicking a row must still switch the
  // current item and close the list.
  auto gone = std::make_unique<Chooser>();
  list->setDelegate(gone.get());
  fill({"a", "b"});
  open();
  gone.reset();
  testqt::click(row("b"));
  EXPECT_EQ(list->currentName(), "b");
  EXPECT_FALSE(list->isExpanded());
}

TEST_F(DropDown, NewContentReplacesTheRowsAndTheListHeight) {
  // A second fill replaces everything: x becomes current, y is the only row, and both the list and
  // the scroll view shrink to one row of 21.
  fill({"a", "b", "c"});
  fill({"x", "y"});
  EXPECT_EQ(list->currentName(), "x");
  EXPECT_EQ(list->listNames(), (QStringList{"y"}));
  EXPECT_EQ(list->listHeight(), 21.0);
  EXPECT_EQ(list->scrollView()->height(), 21);
}

// A quit right after a list was filled ends the process while a worker is
// still sorting its names, as Qt takes its globals down.
TEST(DropDownAtExit, AListStillSortingWhenTheProcessEndsDoesNotCrashIt) {
  // The threadsafe style makes the death test run the test binary again for its child, rather than
  // forking a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. 3000 names in descending order leave the worker still
  // sorting when std::exit is called, and the child must end with exit code 0.
  EXPECT_EXIT(
      {
        testqt::app();
        auto* host = new QWidget;
        auto* list = new PopUpButton(QRect(0, 0, 194, 21), host);
        QStringList names;
        for (int i = 3000; i > 0; --i) names << QStringLiteral("Camera %1 (USB)").arg(i);
        list->setContentArray(names);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
