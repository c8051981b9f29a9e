#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <ostream>
#include <vector>

#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "HeadMeasurements.h"
#include "controls_qapp.h"

namespace {

// The three AppUserDefaults keys the panel reads and writes: the two sizes in centimetres, and the
// unit as a bool that is true for inches.
const QString kCirc = QStringLiteral("Circumference");
const QString kArc = QStringLiteral("InterAural");
const QString kUnit = QStringLiteral("Measurement");

class MeasurementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testqt::app();
    clear();
  }
  void TearDown() override { clear(); }
  // Removing the keys leaves the panel no stored values, so it writes its own starting values, as
  // FreshDefaultsAreWrittenShownAndSent records; TearDown repeats this so no later test inherits a
  // size.
  void clear() {
    for (const QString& k : {kCirc, kArc, kUnit}) defaults().removeObject(k);
  }
  static AppUserDefaults& defaults() { return AppUserDefaults::standard(); }
  // The panel sends its starting sizes while it is built, so both vectors are emptied after
  // construction and showing; a test then sees only the sends its own input causes.
  std::unique_ptr<HeadMeasurments> make() {
    HeadSizeSink sink;
    sink.circumference = [this](float cm) { sentCirc.push_back(cm); };
    sink.interAuralArc = [this](float cm) { sentArc.push_back(cm); };
    auto panel = std::make_unique<HeadMeasurments>(QRect(0, 0, 224, 170), defaults(), sink);
    testqt::showWindow(panel.get());
    sentCirc.clear();
    sentArc.clear();
    return panel;
  }
  std::vector<float> sentCirc, sentArc;
};

// Builds the panel directly instead of through make(), so the start-up sends are kept: exactly one
// 55 and one 25, also stored, shown with one decimal, and the cm button on.
TEST_F(MeasurementsTest, FreshDefaultsAreWrittenShownAndSent) {
  HeadSizeSink sink;
  sink.circumference = [this](float cm) { sentCirc.push_back(cm); };
  sink.interAuralArc = [this](float cm) { sentArc.push_back(cm); };
  HeadMeasurments panel(QRect(0, 0, 224, 170), defaults(), sink);
  EXPECT_EQ(sentCirc, std::vector<float>{55.0f});
  EXPECT_EQ(sentArc, std::vector<float>{25.0f});
  EXPECT_FLOAT_EQ(defaults().floatForKey(kCirc), 55.0f);
  EXPECT_FLOAT_EQ(defaults().floatForKey(kArc), 25.0f);
  EXPECT_EQ(panel.circumferenceField()->toPlainText(), QStringLiteral("55.0"));
  EXPECT_EQ(panel.interAuralArcField()->toPlainText(), QStringLiteral("25.0"));
  EXPECT_EQ(panel.cmButton()->state(), 1);
  EXPECT_EQ(panel.inButton()->state(), 0);
}

// 1e30 is pulled down to the circumference's upper end, 75, and -3 up to the arc's lower end, 15;
// the new values are written back over the stored ones, not just shown.
TEST_F(MeasurementsTest, StoredSizesOutsideRangeAreClamped) {
  defaults().setFloat(kCirc, 1e30f);
  defaults().setFloat(kArc, -3.0f);
  auto panel = make();
  EXPECT_FLOAT_EQ(defaults().floatForKey(kCirc), 75.0f);
  EXPECT_FLOAT_EQ(defaults().floatForKey(kArc), 15.0f);
  EXPECT_EQ(panel->circumferenceField()->toPlainText(), QStringLiteral("75.0"));
}

struct Entry {
  bool circumference;
  bool inches;
  const char* text;
  bool withReturn;  // else the editing ends elsewhere
  float storedCm;   // after the entry (the start values are 55 and 25)
  const char* shown;
  bool selected;  // the wrong text stays, selected
};

// What a case's name shows: the field, the unit, the text and how the editing ends
// (never the record's raw bytes, whose padding differs from build to build).
void PrintTo(const Entry& e, std::ostream* os) {
  *os << (e.circumference ? "circumference" : "arc") << (e.inches ? " in" : " cm") << " \"" << e.text << "\""
      << (e.withReturn ? " return" : " elsewhere");
}

// Runs MeasurementsTest's set-up and tear-down once for each Entry in the table below.
class EntryTest : public MeasurementsTest, public ::testing::WithParamInterface<Entry> {};

TEST_P(EntryTest, EndsAsExpected) {
  const Entry& e = GetParam();
  // The unit is stored before make(), so the panel starts in inches when the case asks for them.
  defaults().setBool(kUnit, e.inches);
  auto panel = make();
  HeadMeasurementField* field = e.circumference ? panel->circumferenceField() : panel->interAuralArcField();
  field->clear();
  // Each character is sent as a key event carrying the character as its text; only the period gets
  // its own key code, and every digit is sent as Key_0 with its real text.
  for (QChar c : QString::fromUtf8(e.text)) testqt::key(field, c == u'.' ? Qt::Key_Period : Qt::Key_0, {}, QString(c));
  ASSERT_EQ(field->toPlainText(), QString::fromUtf8(e.text));
  if (e.withReturn) {
    testqt::key(field, Qt::Key_Return, {}, QStringLiteral("\r"));
  } else {
    panel->endEditing();
  }
  const QString key = e.circumference ? kCirc : kArc;
  const float start = e.circumference ? 55.0f : 25.0f;
  EXPECT_FLOAT_EQ(defaults().floatForKey(key), e.storedCm);
  EXPECT_EQ(field->toPlainText(), QString::fromUtf8(e.shown));
  EXPECT_FALSE(field->toPlainText().contains(u'\n'));
  if (e.selected) {
    EXPECT_EQ(field->textCursor().selectedText(), field->toPlainText());
  }
  const std::vector<float>& sent = e.circumference ? sentCirc : sentArc;
  // An unchanged stored value must cause no send; a changed one must be sent once, with the stored
  // centimetres.
  if (e.storedCm == start) {
    EXPECT_TRUE(sent.empty());
  } else {
    ASSERT_FALSE(sent.empty());
    EXPECT_FLOAT_EQ(sent.front(), e.storedCm);
  }
}

// Worked rows: 22 in is 22 × 2.54 = 55.88 cm and is shown as "22.0". 30 in is 76.2 cm, above 75,
// so Return leaves "30" selected and stores nothing, while ending elsewhere puts back 55 / 2.54 ≈
// 21.65, shown as "21.7". 34.9, 75.1 and an empty field with Return also stay selected, and "."
// ending elsewhere puts back "55.0".
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryTest,
    ::testing::Values(Entry{true, false, "35", true, 35.0f, "35.0", false},
                      Entry{true, false, "35", false, 55.0f, "55.0", false},
                      Entry{true, false, "75", true, 75.0f, "75.0", false},
                      Entry{true, false, "75", false, 55.0f, "55.0", false},
                      Entry{false, false, "15", true, 15.0f, "15.0", false},
                      Entry{false, false, "15", false, 25.0f, "25.0", false},
                      Entry{false, false, "40", true, 40.0f, "40.0", false},
                      Entry{false, false, "40", false, 25.0f, "25.0", false},
                      Entry{false, false, "32.5", false, 32.5f, "32.5", false},
                      Entry{true, false, "34.9", true, 55.0f, "34.9", true},
                      Entry{true, false, "75.1", true, 55.0f, "75.1", true},
                      Entry{true, false, "", true, 55.0f, "", true},
                      Entry{true, false, ".", false, 55.0f, "55.0", false},
                      Entry{true, true, "22", true, 55.88f, "22.0", false},
                      Entry{true, true, "22", false, 55.88f, "22.0", false},
                      Entry{true, true, "30", true, 55.0f, "30", true},
                      Entry{true, true, "30", false, 55.0f, "21.7", false}));

// The range always starts at 0, and replaced is its length, so "55.0" with one character replaced
// by "1" stays at four characters and is allowed. Inserting "1" before it would make five
// characters and is refused, and so is "12345" into an empty field.
TEST_F(MeasurementsTest, TypingFilter) {
  auto panel = make();
  HeadMeasurementField* f = panel->circumferenceField();
  struct Case {
    const char* current;
    int replaced;
    const char* replacement;
    bool allowed;
  } cases[] = {
      {"55.0", 0, "1", false},   // fifth character
      {"55.0", 1, "1", true},    // replaces one
      {"55", 0, "a", false},     {"5.", 0, ".", false},  {"55", 0, ".", true},
      {"5", 0, "1a", false},     {"5", 0, "12", true},   {"5", 0, "1.", false},
      {"55.0", 4, "", true},     {"", 0, "-1", false},   {"", 0, "12345", false},
  };
  for (const Case& c : cases) {
    f->setPlainText(QString::fromUtf8(c.current));
    EXPECT_EQ(panel->textViewShouldChangeTextInRange(f, 0, c.replaced, QString::fromUtf8(c.replacement)), c.allowed)
        << c.current << " <- " << c.replacement;
  }
  // Pasting goes through the same filter.
  f->clear();
  // "4x" is refused as a whole, and the field stays empty instead of keeping the "4"; "48" then
  // passes.
  QGuiApplication::clipboard()->setText(QStringLiteral("4x"));
  f->paste();
  EXPECT_EQ(f->toPlainText(), QString());
  QGuiApplication::clipboard()->setText(QStringLiteral("48"));
  f->paste();
  EXPECT_EQ(f->toPlainText(), QStringLiteral("48"));
}

// 55 cm / 2.54 = 21.65, shown as "21.7", and 25 / 2.54 = 9.84, shown as "9.8". The unit key is
// checked with waitFor because it may be written after the click returns. Going back to cm shows
// "55.0" again and leaves 55 stored, so the rounded inch text is never written back as
// centimetres.
TEST_F(MeasurementsTest, SwitchingUnitRewritesBothFields) {
  auto panel = make();
  testqt::click(panel->inButton());
  EXPECT_TRUE(panel->isInches());
  EXPECT_EQ(panel->circumferenceField()->toPlainText(), QStringLiteral("21.7"));
  EXPECT_EQ(panel->interAuralArcField()->toPlainText(), QStringLiteral("9.8"));
  EXPECT_EQ(panel->inButton()->state(), 1);
  EXPECT_EQ(panel->cmButton()->state(), 0);
  EXPECT_TRUE(testqt::waitFor([] { return defaults().boolForKey(kUnit); }));
  testqt::click(panel->inButton());  // the active unit: nothing changes
  EXPECT_TRUE(panel->isInches());
  EXPECT_EQ(panel->inButton()->state(), 1);
  testqt::click(panel->cmButton());
  EXPECT_EQ(panel->circumferenceField()->toPlainText(), QStringLiteral("55.0"));
  EXPECT_TRUE(testqt::waitFor([] { return !defaults().boolForKey(kUnit); }));
  EXPECT_FLOAT_EQ(defaults().floatForKey(kCirc), 55.0f);
}

}  // namespace
