// The application's own buttons: the pill-shaped effect switch, picture
// buttons, the frame-animated button and the selectors built on it, and the
// camera-preview toggle.
//
// Pictures are named resources (see CustomImages.h). Clicks reach a weakly
// held target (CustomAction.h); a control whose target is gone sends nothing.
// Rectangles are (x, y, width, height) in points from the top left.
//
// Thread contract: every control is created, used and destroyed on the main
// thread.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include "CustomAction.h"
#include "CustomViews.h"

// Pill-shaped on/off switch: "ON"/"OFF" text and a sliding knob. After every
// change of state, by a click or by code, it ignores clicks for one second.
class SwitchButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kClickLockMs = 1000;

  // The switch of the given type reporting its clicks to target.
  template <typename T, typename M>
  SwitchButton(int type, T* target, M action, QWidget* parent = nullptr) : SwitchButton(QRect(), parent) {
    m_eType = type;
    m_action.set(target, action);
  }
  explicit SwitchButton(const QRect& frame = QRect(), QWidget* parent = nullptr);
  ~SwitchButton() override;

  int state() const { return isChecked() ? 1 : 0; }
  // Sets the state and locks clicks for a second.
  void setState(int state);
  // Sets the state alone (look and knob position).
  void setStateNoTimer(int state);
  void highlight(bool on);
  // The layer's scale follows the window's screen; only a redraw is needed.
  void screenUpdate();
  int type() const { return m_eType; }
  bool isLocked() const { return m_lockTimer.isActive(); }
  template <typename T, typename M>
  void setAction(T* target, M action) {
    m_action.set(target, action);
  }

  // Geometry of the drawn parts, for the window code and the tests.
  QRectF knobRect() const { return m_circleLayer; }
  QRectF dotRect() const { return m_littleCircleLayer; }
  bool isOnTextShown() const { return !m_onTextLayer.hidden; }
  bool isOffTextShown() const { return !m_offTextLayer.hidden; }
  qreal cornerRadius() const { return m_cornerRadius; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void nextCheckState() override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  void layoutLayers();

  QRectF m_circleLayer;        // the knob
  QRectF m_innerCircleLayer;   // white circle inside the knob (knob coordinates)
  QRectF m_littleCircleLayer;  // the dot (knob coordinates)
  bool m_highlightLayer = false;
  SmoothCATextLayer m_onTextLayer;
  SmoothCATextLayer m_offTextLayer;
  int m_eType = 0;
  bool m_bMouseButtonIsBussy = false;
  qreal m_cornerRadius = 11.0;
  QColor m_dotColor;
  QTimer m_lockTimer;
  CustomTargetAction m_action;
};

// A button drawn from a film strip; a click runs the strip through one time.
class AnimatedButton : public QWidget {
  Q_OBJECT
 public:
  explicit AnimatedButton(const QRect& frame = QRect(), QWidget* parent = nullptr);

  void setAnimationFrames(const QStringList& frames);
  void setImage(const QString& name);
  void setHighlightedimage(const QString& name);
  void setDisabledImage(const QString& name);
  void setOffImage(const QString& name);
  void setAnimationDuration(double seconds);
  template <typename T, typename M>
  void setSelector(M action, T* target) {
    m_action.set(target, action);
  }
  void setOn(bool on);
  void setEnabled(bool enabled);  // the button's own gate; the widget stays live
  void highlight(bool on);
  void animate();

  bool isOn() const { return m_bIsOn; }
  bool isButtonEnabled() const { return m_bIsEnabled; }
  bool isAnimating() const { return m_bIsAnimating; }
  double animationDuration() const { return m_fAnimationDuration; }
  const QStringList& frames() const { return m_frames; }
  // The picture the button shows now (a frame while animating).
  QString shownImage() const;
  // Text drawn over the picture (the selectors' titles).
  SmoothCATextLayer& titleLayer() { return m_titleLayer; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool acceptsClicks() const { return m_bIsEnabled && m_bIsOn && !m_bIsAnimating; }

  QString m_imageLayer;  // the picture shown when not animating
  QStringList m_frames;
  CustomTargetAction m_action;
  QString m_pressedImage, m_idleImage, m_disabledImage, m_offImage;
  double m_fAnimationDuration = 0.5;
  bool m_bIsEnabled = true;
  bool m_bIsAnimating = false;
  bool m_bIsOn = true;
  int m_animationFrame = -1;
  QVariantAnimation m_animation;
  SmoothCATextLayer m_titleLayer;
};

// Listening-mode selector: an animated "Presets" button with the mode's name
// and a dot over it; every click moves on to the following mode.
class PresetButton : public QWidget {
  Q_OBJECT
 public:
  explicit PresetButton(const QRect& frame = QRect(), QWidget* parent = nullptr);

  void setPresets(const QStringList& presets);
  // Ignored without names or for an index that is not below their count.
  void setCurrentPreset(quint64 index);
  quint64 selectedIndex() const { return m_nPresetIndex; }
  template <typename T, typename M>
  void setAction(M action, T* target) {
    m_action.set(target, action);
  }
  void setOn(bool on);
  void setEnabled(bool enabled);
  void innerButtonPressed();

  AnimatedButton* animatedButton() const { return m_animatedBtn; }
  // The name shown now (empty when none).
  QString shownName() const;
  QColor nameColor() const { return m_presetNameA.foregroundColor; }
  QColor titleColor() const { return m_animatedBtn->titleLayer().foregroundColor; }
  QRectF dotRect() const { return m_dotLayer; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void recolour(bool active);
  void layoutLayers();

  AnimatedButton* m_animatedBtn;
  SmoothCATextLayer m_presetNameA;
  SmoothCATextLayer m_presetNameB;
  QRectF m_dotLayer;
  QColor m_dotColor;
  CustomTargetAction m_action;
  QStringList m_presets;
  quint64 m_nPresetsCount = 0;
  quint64 m_nPresetIndex = 0;
};

// Upmix on/off control built like the preset selector.
class UpMixButton : public QWidget {
  Q_OBJECT
 public:
  explicit UpMixButton(const QRect& frame = QRect(), QWidget* parent = nullptr);

  void setActive(bool active);
  void setEnabled(bool enabled);
  void setOn(bool on);
  bool isOn() const { return m_bState; }
  void setTitle(const QString& title);
  template <typename T, typename M>
  void setAction(M action, T* target) {
    m_action.set(target, action);
  }
  void animate() { m_animatedBtn->animate(); }
  void innerButtonPressed();

  AnimatedButton* animatedButton() const { return m_animatedBtn; }
  bool isOnTextShown() const { return !m_onText.hidden; }
  bool isOffTextShown() const { return !m_offText.hidden; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void recolour(bool active);
  void layoutLayers();

  AnimatedButton* m_animatedBtn;
  SmoothCATextLayer m_onText;
  SmoothCATextLayer m_offText;
  QRectF m_dotLayer;
  QColor m_dotColor;
  CustomTargetAction m_action;
  bool m_bState = true;
  bool m_bEnabled = true;
};

// Camera-preview toggle made of three pictures. On, it answers clicks in its
// left 25-point strip only; off, in its top 25-point strip only.
class CPButton : public QWidget {
  Q_OBJECT
 public:
  explicit CPButton(const QRect& frame = QRect(), QWidget* parent = nullptr);

  template <typename T, typename M>
  void setSelector(M action, T* target) {
    m_action.set(target, action);
  }
  bool state() const { return m_bState; }
  // Shows the stored state (the argument does not change it).
  void setState(bool ignored = false);
  void setEnabled(bool enabled);

  bool isButtonEnabled() const { return m_bIsEnabled; }
  const QString& shownImage() const { return m_shownImage; }
  QRectF currentHitRect() const { return m_currentRect; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  const QString m_idleImage = QStringLiteral("camera_monitor_off");
  const QString m_onImage = QStringLiteral("camera_monitor_active");
  const QString m_offImage = QStringLiteral("camera_monitor_idle");
  QString m_shownImage;
  QRectF m_onRect, m_offRect, m_currentRect;
  CustomTargetAction m_action;
  bool m_bIsEnabled = true;
  bool m_bState = false;
};

// Momentary picture button: normal picture, the pressed one while held, a
// disabled one and an optional off one. Pictures are not dimmed.
class PushButton : public QAbstractButton {
  Q_OBJECT
 public:
  PushButton(const QString& image, const QString& highlightedImage, const QString& disabledImage,
             QWidget* parent = nullptr);
  explicit PushButton(const QRect& frame = QRect(), QWidget* parent = nullptr);

  template <typename T, typename M>
  void setAction(T* target, M action) {
    m_action.set(target, action);
  }
  // QWidget::setEnabled also switches the picture: normal or disabled.
  void setOffImage(const QString& name) { m_offImage = name; }
  // Only with an off picture: off disables and shows it, not off enables.
  void setOff(bool off);

  // The picture shown now (the pressed one while held).
  QString shownImage() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString m_disabledImage;
  QString m_normalImage;
  QString m_offImage;
  QString m_pressedImage;
  QString m_image;
  bool m_goingOff = false;
  CustomTargetAction m_action;
};

// Two-state picture toggle with a pressed picture. A click flips the state
// and reports; the picture follows setState().
class SwitchImageButton : public QAbstractButton {
  Q_OBJECT
 public:
  SwitchImageButton(const QRect& frame, const QString& inactiveImage, const QString& activeImage,
                    const QString& pushedImage, QWidget* parent = nullptr);

  template <typename T, typename M>
  void setAction(T* target, M action) {
    m_action.set(target, action);
  }
  int state() const { return isChecked() ? 1 : 0; }
  void setState(int state);
  void highlight(bool on);

  const QString& shownImage() const { return m_layer; }
  bool isPushedShown() const { return m_highlightLayer; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_activeImage, m_inactiveImage, m_pushedimage;
  bool m_highlightLayer = false;
  QString m_layer;
  CustomTargetAction m_action;
};
