// The application's drop-down list. Folded, a single row holds the chosen
// item and a little triangle; unfolded, the widget extends below itself with
// the remaining items, sorted as a file browser sorts names ("Camera 2" before
// "Camera 10"), in a scrolling area at most 65 points high. A choice goes to
// the delegate with the item's tag (its position in the names given to
// setContentArray) and name.
//
// Rectangles are (x, y, width, height) in points from the top left; W and H
// are the list's size at creation, and H is also every row's height.
//
// Keys: Escape closes an open list without choosing (the list takes the focus
// when clicked).
//
// Thread contract: main thread only. The one exception is internal: the
// sorting of arrangeViews() runs on a global background queue over a copy of
// the names and hands the placement back to the main thread; placements that
// a newer arrangement has overtaken are dropped.
#pragma once

#include <QCollator>
#include <QColor>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <memory>

#include "CustomAction.h"

class FlippedView;
class PopUpButton;
class QScrollArea;

// What a drop-down list tells its delegate (a QObject implementing this).
class PopUpButtonDelegate {
 public:
  virtual ~PopUpButtonDelegate() = default;
  // popUpButton:didSelectContentAtIndex:andName:
  virtual void popUpButton(PopUpButton* list, qint64 didSelectContentAtIndex, const QString& andName) = 0;
};

// One row of a drop-down list; lights up under the pointer.
class TrackingButton : public QWidget {
  Q_OBJECT
 public:
  explicit TrackingButton(const QRect& frame, QWidget* parent = nullptr);

  // A null name keeps the text; the tag is stored in any case.
  void setName(const QString& name, qint64 tag);
  QString getName() const { return m_title; }
  qint64 getTag() const { return m_nTag; }
  void setTextColor(const QColor& color);
  template <typename T, typename M>
  void setSelector(M action, T* target) {
    m_action.set(target, action);
  }
  void enableTracking(bool on) { m_bIsTracking = on; }
  void setHighlight(bool on);
  void setSeparatorUnder();
  void addSeparator();
  void removeSeparator();
  // Decides from the pointer's current position whether it is over the row.
  void createTrackingArea();
  PopUpButton* delegate() const { return m_delegate; }
  void setDelegate(PopUpButton* list) { m_delegate = list; }

  bool isTracking() const { return m_bIsTracking; }
  bool isHighlighted() const { return m_bIsHighlighted; }
  QColor backgroundColor() const { return m_background; }
  QColor textColor() const { return m_textColor; }
  bool hasSeparator() const { return m_hasSeparator; }
  QRectF separatorRect() const { return m_upperSeparatorLayer; }
  QRectF titleRect() const { return m_titleFrame; }
  QFont titleFont() const { return m_font; }
  // The titles' font, the same on every row.
  static QFont rowFont();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void pointerEntered();
  void pointerLeft();

  QString m_title;
  QRectF m_titleFrame;
  QColor m_textColor;
  QFont m_font;
  QRectF m_upperSeparatorLayer;
  bool m_hasSeparator = true;
  CustomTargetAction m_action;
  qint64 m_nTag = 0;
  bool m_bIsTracking = true;
  bool m_bIsHighlighted = false;
  QColor m_background = Qt::black;
  QPointer<PopUpButton> m_delegate;
};

class PopUpButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kMaxListHeight = 65.0;

  explicit PopUpButton(const QRect& frame, QWidget* parent = nullptr);
  ~PopUpButton() override;

  void setContentArray(const QStringList& names);
  void setCurrentContentByName(const QString& name);
  void cancelSelection();
  void setActive(bool active);
  QObject* delegate() const { return m_delegate; }
  // A QObject that implements PopUpButtonDelegate; held weakly.
  void setDelegate(QObject* delegate) { m_delegate = delegate; }

  void expand();
  void shrink();
  void highlight(bool on);
  void enableTracking();
  void disableTracking();
  void arrangeViews();
  void createContentScrollview();
  void buttonPressed(TrackingButton* row);
  void ShouldHighlightTriangle(bool on);

  // The width at which a list shows each of the names whole, in its current
  // row and in the open list.
  static int widthToShow(const QStringList& names);

  // Order of names as file browsers sort them: case-insensitive, runs of
  // digits compared by value, the rest by `collator`. Safe on any thread
  // that has a collator of its own (a copy will do).
  static int localizedStandardCompare(const QString& a, const QString& b, const QCollator& collator);

  // State, for the panel and the tests.
  bool isExpanded() const { return m_bIsExpanded; }
  bool isActive() const { return m_bIsActive; }
  bool isHighlighted() const { return m_highlighted; }
  QString currentName() const;
  qint64 currentTag() const;
  TrackingButton* currentButton() const { return m_currentButton; }
  // The list's rows from top to bottom as placed now.
  QList<TrackingButton*> listRows() const;
  QStringList listNames() const;
  QScrollArea* scrollView() const { return m_scrollView; }
  double listHeight() const { return m_fSize; }
  double rowHeight() const { return m_fOriginalSizeHeight; }
  QRect closedFrame() const { return m_originFrame; }
  const QString& triangleImage() const { return m_triangleLayer; }
  bool isGrayedOut() const;
  // True once the latest arrangement has been placed.
  bool isArranged() const { return m_placedGeneration == m_arrangeGeneration; }

 signals:
  void didSelectContent(qint64 index, const QString& name);
  void arranged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void setFrameAnimated(const QRect& frame);
  void placeRows(quint64 generation, const QStringList& sortedNames);
  static void exchange(TrackingButton* a, TrackingButton* b);

  TrackingButton* m_currentButton = nullptr;
  QScrollArea* m_scrollView = nullptr;
  FlippedView* m_documentView = nullptr;
  QString m_triangleLayer;
  QWidget* m_grayOuutLayer = nullptr;  // also draws the border and the line
  QStringList m_contentArray;
  QRect m_originFrame;
  double m_fSize = 0.0;
  double m_fOriginalSizeHeight = 0.0;
  bool m_bIsExpanded = false;
  bool m_bIsActive = true;
  bool m_highlighted = false;
  bool m_settingFrame = false;
  quint64 m_arrangeGeneration = 0;
  quint64 m_placedGeneration = 0;
  QPointer<QObject> m_delegate;
};
