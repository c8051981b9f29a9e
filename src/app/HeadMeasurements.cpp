/*
 * Runs the Personalization panel: entry fields for head circumference and inter-aural arc, plus
 * the cm/inch switches. The constructor repairs the stored sizes, sends them to the sink and
 * builds the widgets. Each field passes typed keys, Return and pastes through vet to
 * textViewShouldChangeTextInRange, which admits only digits and a single dot within four
 * characters. Return calls confirm, which stores an in-range value and ends editing. Losing focus
 * calls textDidEndEditing, which stores values strictly inside the range or else shows the stored
 * one again. Sizes are stored in centimetres and converted only for display.
 */
#include "HeadMeasurements.h"

#include <QFrame>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>

#include <algorithm>
#include <cmath>

#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "HelpDocuments.h"
#include "JKControler.h"
#include "Palette.h"
#include "dispatch.h"

namespace {

// Setting keys; the bool under the Measurement key is true for inches.
const QString kCircumferenceKey = QStringLiteral("Circumference");
const QString kInterAuralKey = QStringLiteral("InterAural");
const QString kMeasurementKey = QStringLiteral("Measurement");

// Accepts only ASCII 0–9, and is true for an empty text; the caller handles empty replacements
// before calling it.
bool isDigitsOnly(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// A stored size the renderer can use: 0 (or garbage) means "never set";
// anything else is kept inside the accepted range.
float usableSize(float stored, float fallback, double lo, double hi) {
  // With the circumference range 35–75: a stored 0, NaN or infinity gives the fallback 55, 80
  // becomes 75 and 50 stays 50.
  if (!std::isfinite(stored) || stored == 0.0f) return fallback;
  return static_cast<float>(std::clamp(static_cast<double>(stored), lo, hi));
}

}  // namespace

// The lambdas capture nothing and look up the controller singleton each time they are called.
HeadSizeSink HeadSizeSink::engine() {
  HeadSizeSink sink;
  sink.circumference = [](float cm) { CJKControllerAndRCF::controller().jkController().setCircumferenceValue(cm); };
  sink.interAuralArc = [](float cm) { CJKControllerAndRCF::controller().jkController().setInterAuralArcValue(cm); };
  return sink;
}

// ------------------------------------------------------------ entry field

HeadMeasurementField::HeadMeasurementField(const QRect& frame, HeadMeasurments* owner, QWidget* parent)
    : XTextView(frame, parent), m_owner(owner) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::NoWrap);
  setContextMenuPolicy(Qt::NoContextMenu);
  setTabChangesFocus(true);
  document()->setDocumentMargin(0);
  // Both signals reapply font, colour and centring through the owner after every selection change
  // or cursor move.
  connect(this, &QTextEdit::selectionChanged, this, [this] { m_owner->textViewDidChangeSelection(this); });
  connect(this, &QTextEdit::cursorPositionChanged, this, [this] { m_owner->textViewDidChangeSelection(this); });
}

// Describes the pending edit as the current selection, with zero length for a plain caret, and
// asks the owner whether it may happen.
bool HeadMeasurementField::vet(const QString& replacement) {
  const QTextCursor cursor = textCursor();
  const int start = cursor.selectionStart();
  return m_owner->textViewShouldChangeTextInRange(this, start, cursor.selectionEnd() - start, replacement);
}

void HeadMeasurementField::keyPressEvent(QKeyEvent* event) {
  // Return never inserts a newline: the owner takes "\n" as a request to confirm and answers
  // false, so the result is ignored.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    vet(QStringLiteral("\n"));
    event->accept();
    return;
  }
  // Only printable keys without Control, Alt or Meta are vetted; Backspace, arrows and shortcuts
  // go to the base class, so a paste arrives through insertFromMimeData.
  const bool plainText = !event->text().isEmpty() && event->text().at(0).isPrint() &&
                         !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (plainText && !vet(event->text())) {
    event->accept();
    return;
  }
  XTextView::keyPressEvent(event);
}

// Pasted or dropped text is inserted whole or not at all; e.g. "12a" is refused because of the
// letter.
void HeadMeasurementField::insertFromMimeData(const QMimeData* source) {
  if (source == nullptr || !source->hasText()) return;
  const QString text = source->text();
  if (!vet(text)) return;
  textCursor().insertText(text);
}

void HeadMeasurementField::focusInEvent(QFocusEvent* event) {
  // Set on every focus gain, so any later focus loss ends the edit even if nothing was typed.
  m_editing = true;
  XTextView::focusInEvent(event);
}

void HeadMeasurementField::focusOutEvent(QFocusEvent* event) {
  XTextView::focusOutEvent(event);
  // textDidEndEditing clears the flag, so a second focus loss without a new focus gain does
  // nothing.
  if (m_editing) m_owner->textDidEndEditing(this);
}

// Ignoring the event passes it on to the parent, so the field shows no menu of its own.
void HeadMeasurementField::contextMenuEvent(QContextMenuEvent* event) { event->ignore(); }

// ------------------------------------------------------------ panel

HeadMeasurments::HeadMeasurments(const QRect& frame, QWidget* parent)
    : HeadMeasurments(frame, AppUserDefaults::standard(), HeadSizeSink::engine(), parent) {}

HeadMeasurments::HeadMeasurments(const QRect& frame, AppUserDefaults& defaults, HeadSizeSink sink, QWidget* parent)
    : QWidget(parent), m_defaults(defaults), m_sink(std::move(sink)) {
  setGeometry(frame);
  setFocusPolicy(Qt::ClickFocus);

  m_bIsInches = m_defaults.boolForKey(kMeasurementKey);
  const float storedCircumference = m_defaults.floatForKey(kCircumferenceKey);
  const float storedArc = m_defaults.floatForKey(kInterAuralKey);
  // Arc and circumference are repaired separately, and each is written back only if the repair
  // changed it: a stored 0 arc becomes 25 and is saved, while 30 is left alone.
  const float arc = usableSize(storedArc, kDefaultInterAural, kInterAuralMin, kInterAuralMax);
  if (arc != storedArc) m_defaults.setFloat(kInterAuralKey, arc);
  const float circumference =
      usableSize(storedCircumference, kDefaultCircumference, kCircumferenceMin, kCircumferenceMax);
  if (circumference != storedCircumference) m_defaults.setFloat(kCircumferenceKey, circumference);
  m_defaults.synchronize();

  // The engine gets the repaired sizes each time a panel is made, and build then reads the same
  // repaired values from the settings.
  if (m_sink.circumference) m_sink.circumference(circumference);
  if (m_sink.interAuralArc) m_sink.interAuralArc(arc);
  build();
}

void HeadMeasurments::build() {
  // Right-hand widgets are placed from the panel width, so setGeometry must come first; with width
  // 300 the help button is at x 261, cm at 249, in at 213.
  const int w = width();
  auto* title = new SimpleLabel(QRect(15, 5, 100, 20), this);
  title->setText(QStringLiteral("Personalization"));

  m_helpButton = new PushButton(QStringLiteral("settings_questionmark_idle"),
                                QStringLiteral("settings_questionmark_pushed"), QString(), this);
  m_helpButton->setGeometry(w - 39, 0, 24, 24);
  m_helpButton->setAction(this, &HeadMeasurments::openPdf);

  m_cmButton = new SwitchImageButton(QRect(w - 51, 30, 36, 23), QStringLiteral("cm-inactive"),
                                     QStringLiteral("cm-active"), QStringLiteral("cm-pushed"), this);
  m_cmButton->setAction(this, &HeadMeasurments::cantimetersPressed);
  m_inButton = new SwitchImageButton(QRect(w - 87, 30, 36, 23), QStringLiteral("in-inactive"),
                                     QStringLiteral("in-active"), QStringLiteral("in-pushed"), this);
  m_inButton->setAction(this, &HeadMeasurments::inchesPressed);
  // State 1 marks the active unit: in centimetres cm is 1 and in is 0.
  m_cmButton->setState(m_bIsInches ? 0 : 1);
  m_inButton->setState(m_bIsInches ? 1 : 0);

  auto makeBox = [this](const QRect& frame) {
    auto* box = new QFrame(this);
    box->setGeometry(frame);
    box->setStyleSheet(QStringLiteral("background-color: black; border: 1px solid gray;"));
  };
  auto* circumferenceLabel = new SimpleLabel(QRect(15, 72, 100, 25), this);
  circumferenceLabel->setText(QStringLiteral("Circumference"));
  makeBox(QRect(137, 67, 73, 23));
  // Each field sits over the black bordered box created just before it; raise() below keeps it
  // above the box.
  m_circumferenceField = new HeadMeasurementField(QRect(138, 73, w - 154, 16), this, this);
  makeBox(QRect(137, 102, 73, 23));
  m_interAuralArcField = new HeadMeasurementField(QRect(138, 108, w - 154, 16), this, this);

  for (HeadMeasurementField* field : {m_circumferenceField, m_interAuralArcField}) {
    QPalette pal = field->palette();
    pal.setColor(QPalette::Base, Qt::black);
    pal.setColor(QPalette::Text, additionalColors::lightGrayColor());
    field->setPalette(pal);
    field->raise();
    applyFieldStyle(field);
  }
  auto* arcLabel = new SimpleLabel(QRect(15, 107, 100, 25), this);
  arcLabel->setText(QStringLiteral("Inter-Aural Arc"));

  showStored(m_interAuralArcField);
  showStored(m_circumferenceField);
}

// One decimal, e.g. 55 gives "55.0" and 21.6535 gives "21.7".
QString HeadMeasurments::format(double value) const { return QString::asprintf("%.1f", value); }

float HeadMeasurments::toInchesiFneeded(float cm) const {
  // With inches on, 55 cm becomes 21.6535.
  return m_bIsInches ? static_cast<float>(static_cast<double>(cm) / kCmPerInch) : cm;
}

// Each property is set only where it differs; setTextColor and setAlignment act on the current
// cursor and block, so they are reapplied after the text is replaced.
void HeadMeasurments::applyFieldStyle(HeadMeasurementField* field) {
  const QFont font = customFont(QStringLiteral("Arial"), 12);
  if (field->font() != font) field->setFont(font);
  if (field->textColor() != additionalColors::lightGrayColor()) field->setTextColor(additionalColors::lightGrayColor());
  if (field->alignment() != Qt::AlignHCenter) field->setAlignment(Qt::AlignHCenter);
}

void HeadMeasurments::showStored(HeadMeasurementField* field) {
  const bool circumference = field == m_circumferenceField;
  // Reads the settings rather than the field, so any unsaved typing is replaced.
  const float cm = m_defaults.floatForKey(circumference ? kCircumferenceKey : kInterAuralKey);
  field->setPlainText(format(toInchesiFneeded(cm)));
  applyFieldStyle(field);
}

// Empty or unparsable text gives 0, which is below every range and so is rejected; e.g. "22" in
// inches gives 55.88 cm.
double HeadMeasurments::enteredCm(HeadMeasurementField* field) const {
  bool ok = false;
  float value = field->toPlainText().toFloat(&ok);
  if (!ok || !std::isfinite(value)) value = 0.0f;
  return m_bIsInches ? static_cast<double>(value) * kCmPerInch : static_cast<double>(value);
}

// The sink gets the value before it is written to the settings; a missing sink function skips only
// the engine.
void HeadMeasurments::store(bool circumference, float cm) {
  if (circumference) {
    if (m_sink.circumference) m_sink.circumference(cm);
  } else if (m_sink.interAuralArc) {
    m_sink.interAuralArc(cm);
  }
  m_defaults.setFloat(circumference ? kCircumferenceKey : kInterAuralKey, cm);
  m_defaults.synchronize();
}

bool HeadMeasurments::textViewShouldChangeTextInRange(HeadMeasurementField* field, int, int length,
                                                      const QString& replacement) {
  if (replacement == QStringLiteral("\n")) {
    confirm(field);
    return false;
  }
  const QString current = field->toPlainText();
  // Checks the length the text would have after the edit: with "55.0" and no selection, typing 1
  // gives 4 - 0 + 1 = 5 > 4 and is refused; with all four characters selected, 4 - 4 + 1 = 1
  // passes.
  if (current.length() - length + replacement.length() > kMaxChars) return false;
  // Deletions always pass. A dot is refused whenever the current text already holds one, even if
  // that dot is inside the selection being replaced.
  const bool allowed = replacement.isEmpty() || isDigitsOnly(replacement) ||
                       (replacement == QStringLiteral(".") && !current.contains(u'.'));
  // Marks the field as edited so that the end of editing follows later.
  if (allowed) field->setEditing(true);
  return allowed;
}

// Return accepts the bounds themselves; a wrong value stays, selected, to be fixed.
void HeadMeasurments::confirm(HeadMeasurementField* field) {
  const bool circumference = field == m_circumferenceField;
  const double c = enteredCm(field);
  const double lo = circumference ? kCircumferenceMin : kInterAuralMin;
  const double hi = circumference ? kCircumferenceMax : kInterAuralMax;
  // Unlike textDidEndEditing, which needs a value strictly inside the range, Return here accepts
  // 35 cm exactly.
  if (c > hi || c < lo) {
    field->selectAll();
    return;
  }
  store(circumference, static_cast<float>(c));
  // Setting the flag makes textDidEndEditing run once, either through focusOutEvent or through the
  // call below; for an exact 35 it then finds the value out of its strict range and shows the
  // stored 35 as "35.0".
  field->setEditing(true);
  field->clearFocus();
  // Without focus to lose (no active window) the end of editing still follows.
  if (field->isEditing()) textDidEndEditing(field);
}

void HeadMeasurments::textDidEndEditing(HeadMeasurementField* field) {
  // Cleared first, so that a later focus loss or endEditing does not end this edit a second time.
  field->setEditing(false);
  const bool circumference = field == m_circumferenceField;
  const double c = enteredCm(field);
  bool ok = false;
  const float typed = field->toPlainText().toFloat(&ok);
  if (circumference) {
    // Strict bounds: an exact 35 or 75 is not stored here, only shown again from the settings.
    if (c > kCircumferenceMin && c < kCircumferenceMax) {
      store(true, static_cast<float>(c));
      // The typed number is shown briefly, then showStored replaces it with the stored value; e.g.
      // 22 typed in inches is stored as 55.88 cm and ends as "22.0".
      field->setPlainText(format(typed));
    }
    showStored(field);
    return;
  }
  // For the arc the typed number stays, to one decimal: 10 typed in inches stores 25.4 cm and
  // shows "10.0".
  if (c > kInterAuralMin && c < kInterAuralMax) {
    store(false, static_cast<float>(c));
    field->setPlainText(format(typed));
    applyFieldStyle(field);
  } else {
    showStored(field);
  }
}

void HeadMeasurments::textViewDidChangeSelection(HeadMeasurementField* field) { applyFieldStyle(field); }

void HeadMeasurments::endEditing() {
  // Clearing focus ends a focused field through focusOutEvent; any field still flagged after that
  // is ended directly, and since the flag is cleared each field ends only once.
  QWidget* focused = window() ? window()->focusWidget() : nullptr;
  if (focused) focused->clearFocus();
  for (HeadMeasurementField* field : {m_circumferenceField, m_interAuralArcField}) {
    if (field->isEditing()) textDidEndEditing(field);
  }
}

void HeadMeasurments::cantimetersPressed() {
  // Only a real change of unit is saved and redisplayed.
  if (m_bIsInches) {
    m_bIsInches = false;
    saveDefaults();
  } else {
    m_cmButton->setState(1);  // the click flipped it; the unit stays
  }
}

void HeadMeasurments::inchesPressed() {
  if (!m_bIsInches) {
    m_bIsInches = true;
    saveDefaults();
  } else {
    m_inButton->setState(1);
  }
}

void HeadMeasurments::saveDefaults() {
  // The write holds the settings and a lock of its own, not the panel, so a
  // panel closed meanwhile is never touched.
  AppUserDefaults* defaults = &m_defaults;
  // Each panel has its own mutex, which orders only this panel's unit writes; copying the
  // shared_ptr keeps the mutex alive for queued tasks.
  std::shared_ptr<std::mutex> lock = m_storeLock;
  const bool inches = m_bIsInches;
  // Only the unit flag is written; the sizes stay in centimetres and need no conversion.
  kelto::host::dispatch::globalQueue(kelto::host::dispatch::Priority::background).async([defaults, lock, inches] {
    std::lock_guard<std::mutex> guard(*lock);
    defaults->setBool(kMeasurementKey, inches);
    defaults->synchronize();
  });
  // Buttons and fields update at once on the main thread, without waiting for the background
  // write.
  m_cmButton->setState(m_bIsInches ? 0 : 1);
  m_inButton->setState(m_bIsInches ? 1 : 0);
  showStored(m_interAuralArcField);
  showStored(m_circumferenceField);
}

void HeadMeasurments::openPdf() { helpdocuments::show(QStringLiteral("KeltoJkHeadMeasurementsInstructions"), this); }

void HeadMeasurments::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  // A press on the panel background goes to the delegate's cancelPopUpButtons(), found by
  // signature at run time. A destroyed delegate (null QPointer) or one without that method is
  // skipped.
  QObject* delegate = m_delegate.data();
  if (delegate && delegate->metaObject()->indexOfMethod("cancelPopUpButtons()") >= 0) {
    QMetaObject::invokeMethod(delegate, "cancelPopUpButtons", Qt::DirectConnection);
  }
}

// Leaves the release accepted, so it does not pass to the parent widget as the base handler would
// let it.
void HeadMeasurments::mouseReleaseEvent(QMouseEvent*) {}
