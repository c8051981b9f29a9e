/*
 * Implements a drop-down: PopUpButton shows the current choice in a TrackingButton on its top row,
 * with the other names as TrackingButton rows in a scroll area below. Opening grows the widget's
 * own height to reveal the rows. Clicking a row swaps its name and tag with the current row, tells
 * the delegate, emits didSelectContent and re-sorts. Sorting in natural order runs on a background
 * queue on a copy of the names. The result is posted back to the main thread, where a generation
 * counter drops stale results before rows move.
 */
#include "DropDown.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "CustomImages.h"
#include "CustomViews.h"
#include "Palette.h"
#include "dispatch.h"

using namespace additionalColors;

namespace {

// Border, the line under the current row and the gray cover of an inactive
// list: drawn over every row, never taking the mouse.
class PopUpCover : public QWidget {
 public:
  // m_rowHeight is the height of the top row; the line under it is drawn on that row's last pixel.
  explicit PopUpCover(QWidget* parent, double rowHeight) : QWidget(parent), m_rowHeight(rowHeight) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
  }
  void setCoverShown(bool on) {
    m_coverShown = on;
    update();
  }
  bool coverShown() const { return m_coverShown; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRectF(0, m_rowHeight - 1.0, width(), 1.0), lightGrayColor());
    p.setPen(QPen(lightGrayColor(), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // The cover is painted last, so it also dims the border and every row beneath.
    if (m_coverShown) {
      p.setOpacity(0.7);
      p.fillRect(rect(), grayColor());
    }
  }

 private:
  double m_rowHeight;
  bool m_coverShown = false;
};

int roundPt(double v) { return static_cast<int>(std::lround(v)); }

int sign(int v) { return (v > 0) - (v < 0); }

// Digits of a run without leading zeros, as values.
QList<int> digitValues(QStringView run) {
  QList<int> out;
  for (QChar c : run) {
    // Leading zeros are dropped, so "007" gives [7] and "000" gives an empty list, which is equal
    // to "0".
    if (out.isEmpty() && c.digitValue() == 0) continue;
    out.append(c.digitValue());
  }
  return out;
}

}  // namespace

// Compares run by run, where a run is a maximal stretch of digits or of non-digits. Two digit runs
// compare as numbers: fewer significant digits first, then digit by digit, so "preset9" sorts
// before "preset10". Any other pair of runs goes to the collator after case folding.
int PopUpButton::localizedStandardCompare(const QString& a, const QString& b, const QCollator& collator) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a.at(i).isDigit(), db = b.at(j).isDigit();
    qsizetype ei = i, ej = j;
    while (ei < a.size() && a.at(ei).isDigit() == da) ++ei;
    while (ej < b.size() && b.at(ej).isDigit() == db) ++ej;
    const QStringView ra = QStringView(a).mid(i, ei - i), rb = QStringView(b).mid(j, ej - j);
    if (da && db) {
      const QList<int> va = digitValues(ra), vb = digitValues(rb);
      if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
      for (qsizetype k = 0; k < va.size(); ++k) {
        if (va[k] != vb[k]) return va[k] < vb[k] ? -1 : 1;
      }
    } else {
      const int c = collator.compare(ra.toString().toCaseFolded(), rb.toString().toCaseFolded());
      if (c != 0) return sign(c);
    }
    i = ei;
    j = ej;
  }
  // One string has runs left over, so it is the greater: "preset" sorts before "preset2".
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  // Equal as a file browser sees them: any fixed order will do.
  const int c = collator.compare(a, b);
  // Strings that tie in the run pass, such as "a01" and "a1" or "Apple" and "apple", still get a
  // fixed order: the collator on the raw strings, then a plain code-unit compare.
  return c != 0 ? sign(c) : sign(QString::compare(a, b));
}

namespace {

}  // namespace

// -------------------------------------------------------------- TrackingButton

QFont TrackingButton::rowFont() { return customFont(QString(), 14); }

// The title starts 13 points in and leaves 7 on the right. The separator runs along the top, 13
// points in from each side. NoFocus keeps keyboard focus with the PopUpButton.
TrackingButton::TrackingButton(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  setFocusPolicy(Qt::NoFocus);
  m_font = rowFont();
  m_textColor = blueGrayColor();
  m_titleFrame = QRectF(13, 0, frame.width() - 20, frame.height());
  m_upperSeparatorLayer = QRectF(13, 0, frame.width() - 26, 1);
  m_hasSeparator = true;
}

// A null name keeps the title and its box, but the tag is still set. The box is the font height
// rounded up and centred: a 24-point row with a 17-point height gives y = round(12 - 8.5) = 4.
void TrackingButton::setName(const QString& name, qint64 tag) {
  if (!name.isNull()) {
    m_title = name;
    const double th = std::ceil(QFontMetricsF(m_font).height());
    m_titleFrame = QRectF(13, std::round(height() / 2.0 - th / 2.0), width() - 20, th);
    update();
  }
  m_nTag = tag;
}

void TrackingButton::setTextColor(const QColor& color) {
  m_textColor = color;
  update();
}

void TrackingButton::setHighlight(bool on) {
  m_bIsHighlighted = on;
  // Only switching on tells the delegate to highlight its triangle; switching off leaves that to
  // the caller.
  if (on) {
    m_background = buttontrackingColor();
    if (m_delegate) m_delegate->ShouldHighlightTriangle(true);
  } else {
    m_background = Qt::black;
  }
  update();
}

void TrackingButton::setSeparatorUnder() {
  m_upperSeparatorLayer = QRectF(0, height() - 1, width(), 1);
  update();
}

void TrackingButton::addSeparator() {
  m_hasSeparator = true;
  update();
}

void TrackingButton::removeSeparator() {
  m_hasSeparator = false;
  update();
}

// Sets the hover colour from where the pointer already is, rather than waiting for an enter or
// leave event. A hidden button is left as it is.
void TrackingButton::createTrackingArea() {
  if (!isVisible()) return;
  if (rect().contains(mapFromGlobal(QCursor::pos()))) {
    pointerEntered();
  } else {
    pointerLeft();
  }
}

void TrackingButton::pointerEntered() {
  if (!m_bIsTracking) return;
  m_background = buttontrackingColor();
  update();
}

void TrackingButton::pointerLeft() {
  if (!m_bIsTracking || m_bIsHighlighted) return;
  m_background = Qt::black;
  update();
}

void TrackingButton::enterEvent(QEnterEvent*) { pointerEntered(); }
void TrackingButton::leaveEvent(QEvent*) { pointerLeft(); }

void TrackingButton::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  setHighlight(true);
}

void TrackingButton::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  QPointer<TrackingButton> self(this);
  // The action fires only if the release is still inside, so dragging off cancels. The action can
  // end with this button deleted, hence the guard before the highlight is reset.
  if (rect().contains(event->position().toPoint())) m_action.send(this);
  if (self) setHighlight(false);
}

void TrackingButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), m_background);
  if (m_hasSeparator) p.fillRect(m_upperSeparatorLayer, grayColor());
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setFont(m_font);
  p.setPen(m_textColor);
  p.setClipRect(m_titleFrame);
  p.drawText(m_titleFrame, Qt::AlignLeft | Qt::AlignVCenter, m_title);
}

// ----------------------------------------------------------------- PopUpButton

PopUpButton::PopUpButton(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  setFocusPolicy(Qt::ClickFocus);
  // The flag keeps resizeEvent and moveEvent from taking this geometry as the origin;
  // m_originFrame is set from frame just below.
  m_settingFrame = true;
  setGeometry(frame);
  m_settingFrame = false;
  const int w = frame.width(), h = frame.height();
  m_fOriginalSizeHeight = h;
  m_fSize = 0.0;
  m_triangleLayer = QStringLiteral("dropdown_idle");
  m_originFrame = frame;
  createContentScrollview();
  m_bIsExpanded = false;

  // The current row leaves the right 14 points for the triangle, so clicks there reach this
  // widget's own mouse handlers.
  m_currentButton = new TrackingButton(QRect(0, 0, w - 14, h), this);
  m_currentButton->setName(QStringLiteral("Default"), 0);
  m_currentButton->setDelegate(this);
  m_currentButton->enableTracking(false);
  // Without content a click must still switch the highlight off again.
  m_currentButton->setSelector(&PopUpButton::buttonPressed, this);

  // The cover is kept above every other child. It must stay a PopUpCover, because isGrayedOut and
  // setActive cast to it.
  auto* cover = new PopUpCover(this, m_fOriginalSizeHeight);
  cover->setGeometry(rect());
  m_grayOuutLayer = cover;
  m_grayOuutLayer->raise();
  m_bIsActive = true;
}

PopUpButton::~PopUpButton() = default;

int PopUpButton::widthToShow(const QStringList& names) {
  // A row is the list's width less the triangle; its title keeps 13 points
  // on the left and 7 on the right.
  const QFontMetricsF metrics(TrackingButton::rowFont());
  double widest = 0.0;
  for (const QString& name : names) widest = std::max(widest, metrics.horizontalAdvance(name));
  // Triangle, plus the 13 and 7 point title margins, plus the widest name measured with the row
  // font: a widest name of 80.3 gives 14 + 20 + 81 = 115.
  return 14 + 20 + static_cast<int>(std::ceil(widest));
}

bool PopUpButton::isGrayedOut() const { return static_cast<PopUpCover*>(m_grayOuutLayer)->coverShown(); }

QString PopUpButton::currentName() const { return m_currentButton->getName(); }
qint64 PopUpButton::currentTag() const { return m_currentButton->getTag(); }

QList<TrackingButton*> PopUpButton::listRows() const {
  QList<TrackingButton*> rows;
  if (m_documentView == nullptr) return rows;
  rows = m_documentView->findChildren<TrackingButton*>(QString(), Qt::FindDirectChildrenOnly);
  // Sorting by y gives the order shown on screen; a stable sort keeps creation order for rows at
  // the same y.
  std::stable_sort(rows.begin(), rows.end(), [](TrackingButton* a, TrackingButton* b) { return a->y() < b->y(); });
  return rows;
}

QStringList PopUpButton::listNames() const {
  QStringList names;
  for (TrackingButton* row : listRows()) names << row->getName();
  return names;
}

void PopUpButton::createContentScrollview() {
  if (m_scrollView != nullptr) {
    // A row of the old list may be handling the click that led here.
    m_scrollView->hide();
    m_scrollView->setParent(nullptr);
    m_scrollView->deleteLater();
  }
  const int w = width(), h = roundPt(m_fOriginalSizeHeight);
  m_scrollView = new QScrollArea(this);
  // The list sits directly under the top row and is m_fSize high; the document view is at least 1
  // high.
  m_scrollView->setGeometry(0, h, w, roundPt(m_fSize));
  m_scrollView->setFrameShape(QFrame::NoFrame);
  m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_scrollView->setWidgetResizable(false);
  m_scrollView->setAutoFillBackground(false);
  m_scrollView->viewport()->setAutoFillBackground(false);
  m_scrollView->setFocusPolicy(Qt::NoFocus);
  m_documentView = new FlippedView(QRect(0, 0, w, std::max(1, roundPt(m_fSize))));
  m_documentView->setAutoFillBackground(false);
  m_scrollView->setWidget(m_documentView);
  m_scrollView->show();
  // A new child stacks above its siblings, so the current row and the cover are raised back over
  // it.
  if (m_currentButton != nullptr) m_currentButton->raise();
  if (m_grayOuutLayer != nullptr) m_grayOuutLayer->raise();
}

void PopUpButton::setContentArray(const QStringList& names) {
  if (names == m_contentArray) return;
  createContentScrollview();
  m_contentArray = names;
  const qsizetype n = names.size();
  const int h = roundPt(m_fOriginalSizeHeight);
  // names[0] becomes the current choice. Each later name gets a row with its index as tag, stacked
  // in the given order until arrangeViews sorts them.
  for (qsizetype i = 1; i < n; ++i) {
    auto* row = new TrackingButton(QRect(0, static_cast<int>(i - 1) * h, width(), h), m_documentView);
    row->setName(names.at(i), i);
    row->setDelegate(this);
    row->setSelector(&PopUpButton::buttonPressed, this);
    row->setTextColor(grayColor());
    row->show();
  }
  arrangeViews();
  // With an empty list the name is null, which setName ignores, so the old title stays while the
  // tag becomes 0.
  m_currentButton->setName(n > 0 ? names.at(0) : QString(), 0);
  m_currentButton->setSelector(&PopUpButton::buttonPressed, this);
  m_currentButton->setSeparatorUnder();
  // One row of height per remaining name: 5 names at 24 points give 96. The scroll area shows at
  // most kMaxListHeight of it and scrolls the rest.
  m_fSize = n > 1 ? static_cast<double>(n - 1) * m_fOriginalSizeHeight : 0.0;
  m_documentView->resize(width(), std::max(1, roundPt(m_fSize)));
  m_scrollView->resize(width(), roundPt(std::min(m_fSize, kMaxListHeight)));
}

void PopUpButton::arrangeViews() {
  // The names are read here, on the main thread; only the copy travels.
  QStringList names;
  for (TrackingButton* row : listRows()) names << row->getName();
  const quint64 generation = ++m_arrangeGeneration;
  QPointer<PopUpButton> self(this);
  // The worker may still be sorting while the process ends and Qt takes down
  // its default locale; a collator made here (made ready as it is built)
  // reads nothing of it there.
  const QCollator collator;
  kelto::host::dispatch::globalQueue(kelto::host::dispatch::Priority::normal)
      .async([self, generation, names, collator]() mutable {
        std::stable_sort(names.begin(), names.end(), [&collator](const QString& a, const QString& b) {
          return localizedStandardCompare(a, b, collator) < 0;
        });
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        // Posting to the application object runs the lambda on the main thread, where the QPointer
        // is checked before the widget is touched. Without an application nothing is posted.
        QMetaObject::invokeMethod(
            app,
            [self, generation, names] {
              if (self) self->placeRows(generation, names);
            },
            Qt::QueuedConnection);
      });
}

void PopUpButton::placeRows(quint64 generation, const QStringList& sortedNames) {
  // A newer arrangement is under way and will place the rows itself.
  if (generation != m_arrangeGeneration || m_documentView == nullptr) return;
  QList<TrackingButton*> rows =
      m_documentView->findChildren<TrackingButton*>(QString(), Qt::FindDirectChildrenOnly);
  const int h = roundPt(m_fOriginalSizeHeight);
  int k = 0;
  for (const QString& name : sortedNames) {
    // Rows are matched by name, and each matched row leaves the pool, so duplicate names take one
    // row each. A name with no row left is skipped.
    auto it = std::find_if(rows.begin(), rows.end(), [&name](TrackingButton* r) { return r->getName() == name; });
    if (it == rows.end()) continue;
    TrackingButton* row = *it;
    rows.erase(it);
    // Row k goes k rows down, 14 points narrower than the list; only the top row lacks a
    // separator.
    row->setGeometry(0, k * h, width() - 14, h);
    if (k == 0) {
      row->removeSeparator();
    } else {
      row->addSeparator();
    }
    ++k;
  }
  m_placedGeneration = generation;
  emit arranged();
}

void PopUpButton::setFrameAnimated(const QRect& frame) {
  m_settingFrame = true;
  setGeometry(frame);
  m_settingFrame = false;
}

void PopUpButton::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The cover follows every size change. The origin is recorded only for outside changes made
  // while the list is closed.
  if (!m_settingFrame && !m_bIsExpanded) m_originFrame = geometry();
  if (m_grayOuutLayer != nullptr) m_grayOuutLayer->setGeometry(rect());
}

void PopUpButton::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // The owner may place the closed list anew; the open list keeps its origin.
  if (!m_settingFrame && !m_bIsExpanded) m_originFrame = geometry();
}

void PopUpButton::expand() {
  // With fewer than two names there is no row to show, so the click only clears the highlight.
  if (m_contentArray.size() < 2) {
    highlight(false);
    return;
  }
  m_bIsExpanded = true;
  QRect open = geometry();
  // One row plus the list capped at kMaxListHeight: a 24-point row with 96 points of list opens to
  // 120 when the cap is at least 96.
  open.setHeight(roundPt(m_fOriginalSizeHeight + std::min(m_fSize, kMaxListHeight)));
  setFrameAnimated(open);
  enableTracking();
  highlight(true);
  m_currentButton->raise();
  m_grayOuutLayer->raise();
}

void PopUpButton::shrink() {
  highlight(false);
  setFrameAnimated(m_originFrame);
  m_bIsExpanded = false;
  disableTracking();
}

// Same steps as shrink in another order, plus a repaint; Escape uses it, and nothing is selected.
void PopUpButton::cancelSelection() {
  setFrameAnimated(m_originFrame);
  m_bIsExpanded = false;
  disableTracking();
  highlight(false);
  update();
}

void PopUpButton::highlight(bool on) {
  m_highlighted = on;
  m_triangleLayer = on ? QStringLiteral("dropdown_pushed") : QStringLiteral("dropdown_idle");
  update();
}

void PopUpButton::enableTracking() {
  for (TrackingButton* row : findChildren<TrackingButton*>(QString(), Qt::FindDirectChildrenOnly)) {
    row->enableTracking(true);
  }
}

void PopUpButton::disableTracking() {
  for (TrackingButton* row : findChildren<TrackingButton*>(QString(), Qt::FindDirectChildrenOnly)) {
    row->enableTracking(false);
  }
}

// Only names and tags move; the rows stay in place until arrangeViews re-sorts them.
void PopUpButton::exchange(TrackingButton* a, TrackingButton* b) {
  if (a == b) return;
  const QString nameA = a->getName();
  const qint64 tagA = a->getTag();
  a->setName(b->getName(), b->getTag());
  b->setName(nameA, tagA);
}

// A click on the current row of a closed list opens it. In an open list the clicked entry becomes
// current. The delegate is told, then the signal is emitted, and after each one the guard checks
// that this widget still exists. The highlight ends up matching whether the list is open.
void PopUpButton::buttonPressed(TrackingButton* row) {
  if (!m_bIsActive || row == nullptr) return;
  QPointer<PopUpButton> self(this);
  if (m_bIsExpanded) {
    setFrameAnimated(m_originFrame);
    m_bIsExpanded = false;
    exchange(m_currentButton, row);
    disableTracking();
    const qint64 tag = m_currentButton->getTag();
    const QString name = m_currentButton->getName();
    if (auto* d = dynamic_cast<PopUpButtonDelegate*>(m_delegate.data())) d->popUpButton(this, tag, name);
    if (!self) return;
    emit didSelectContent(tag, name);
    if (!self) return;
    arrangeViews();
  } else {
    expand();
  }
  highlight(m_bIsExpanded);
  update();
}

void PopUpButton::ShouldHighlightTriangle(bool on) { highlight(m_bIsActive ? on : false); }

// Selects without telling the delegate and without emitting didSelectContent. An unknown name, or
// the current one, changes nothing.
void PopUpButton::setCurrentContentByName(const QString& name) {
  if (m_currentButton->getName() == name) return;
  for (TrackingButton* row : listRows()) {
    if (row->getName() == name) {
      exchange(m_currentButton, row);
      arrangeViews();
      return;
    }
  }
}

// Deactivating closes the list and shows the gray cover on top. While inactive, the widget's own
// clicks and buttonPressed do nothing.
void PopUpButton::setActive(bool active) {
  m_bIsActive = active;
  auto* cover = static_cast<PopUpCover*>(m_grayOuutLayer);
  if (active) {
    cover->setCoverShown(false);
  } else {
    shrink();
    highlight(false);
    cover->setCoverShown(true);
    cover->raise();
  }
}

void PopUpButton::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (!m_bIsActive || event->button() != Qt::LeftButton) return;
  m_currentButton->setHighlight(true);
  highlight(true);
}

void PopUpButton::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!m_bIsActive || event->button() != Qt::LeftButton) return;
  // Reached by clicks on parts no child covers, such as the triangle. A release inside a closed
  // list opens it; any other release closes it.
  if (!m_bIsExpanded && rect().contains(event->position().toPoint())) {
    expand();
  } else {
    shrink();
  }
  m_currentButton->setHighlight(false);
}

void PopUpButton::keyPressEvent(QKeyEvent* event) {
  // With ClickFocus, keys arrive only after a click. Escape closes an open list without a
  // selection.
  if (event->key() == Qt::Key_Escape && m_bIsExpanded) {
    cancelSelection();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PopUpButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The triangle fills the right 14 points of the top row only.
  p.fillRect(rect(), m_highlighted ? lightGrayColor() : QColor(Qt::black));
  CustomImages::draw(p, m_triangleLayer, QRectF(width() - 14.0, 0, 14.0, m_fOriginalSizeHeight));
}
