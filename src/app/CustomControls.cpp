/*
 * Implements the custom controls: each paints itself from named pictures through
 * CustomImages::draw, or from text layers and shapes, and reports clicks through a
 * CustomTargetAction. SwitchButton, PushButton and SwitchImageButton rely on QAbstractButton's
 * pressed, released and clicked signals, while AnimatedButton and CPButton read mouse events
 * themselves. PresetButton and UpMixButton each own an AnimatedButton child whose selector calls
 * their innerButtonPressed. A click on the child therefore first updates and reports the parent's
 * state, and then runs the film strip. Layout is recomputed from resizeEvent, so rectangles follow
 * the widget's current size.
 */
#include "CustomControls.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include <cmath>

#include "CustomImages.h"
#include "Palette.h"

using namespace additionalColors;

namespace {

// Example: (0.4, 1.6, 2.0, 1.0) has right 2.4 and bottom 2.6, which gives left 0, top 1, right 3
// and bottom 3, so the result is (0, 1, 3, 2).
QRectF integral(const QRectF& r) {
  // Outwards to whole points, so nothing drawn falls between pixels.
  const qreal l = std::floor(r.left()), t = std::floor(r.top());
  const qreal rr = std::ceil(r.right()), b = std::ceil(r.bottom());
  return QRectF(l, t, rr - l, b - t);
}

// The 21 frame names "<prefix>00000" .. "<prefix>00020".
QStringList frameNames(const QString& prefix) {
  QStringList out;
  // The arg call pads with zeros to five digits, so i = 7 gives prefix + "00007".
  for (int i = 0; i <= 20; ++i) out << prefix + QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0'));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- SwitchButton

SwitchButton::SwitchButton(const QRect& frame, QWidget* parent) : QAbstractButton(parent) {
  // Checkable, so QAbstractButton calls the overridden nextCheckState on each click before it
  // emits clicked.
  setCheckable(true);
  setText(QString());
  setFocusPolicy(Qt::NoFocus);
  m_onTextLayer.string = QStringLiteral("ON");
  m_onTextLayer.font = customFont(QStringLiteral("Arial"), 11);
  m_onTextLayer.foregroundColor = blueSelectedColor();
  m_offTextLayer.string = QStringLiteral("OFF");
  m_offTextLayer.font = customFont(QStringLiteral("Arial"), 11);
  m_offTextLayer.foregroundColor = grayColor();
  m_dotColor = lightGrayColor();
  m_bMouseButtonIsBussy = false;

  // Single shot: setState disables the button and starts the timer, and the timeout re-enables it.
  // Another setState during the lock restarts the timer, so the second runs from the latest
  // change.
  m_lockTimer.setSingleShot(true);
  m_lockTimer.setInterval(kClickLockMs);
  connect(&m_lockTimer, &QTimer::timeout, this, [this] { QAbstractButton::setEnabled(true); });
  connect(this, &QAbstractButton::pressed, this, [this] { highlight(true); });
  connect(this, &QAbstractButton::released, this, [this] { highlight(false); });
  // The target is called after nextCheckState has already switched the state, so it reads the new
  // state().
  connect(this, &QAbstractButton::clicked, this, [this] { m_action.send(this); });

  // A null frame leaves the size at zero, so layoutLayers returns early. setStateNoTimer(0) then
  // starts the switch off without locking clicks.
  if (!frame.isNull()) setGeometry(frame);
  layoutLayers();
  setStateNoTimer(0);
}

SwitchButton::~SwitchButton() = default;

void SwitchButton::layoutLayers() {
  const qreal w = width(), h = height();
  if (w <= 0 || h <= 0) return;  // the empty rectangle keeps the old layout
  // Example for a height of 42: the radius is 10, the white circle is (3.5, 3.5, 35, 35), and the
  // dot is 28 wide at (7, 7).
  m_cornerRadius = h / 4.2;
  // The knob keeps its x; setStateNoTimer below moves it to the side that matches the state.
  m_circleLayer = QRectF(m_circleLayer.x(), 0, h, h);
  m_innerCircleLayer = QRectF(3.5, 3.5, h - 7.0, h - 7.0);
  const qreal dot = m_innerCircleLayer.width() - 7.0;
  // The dot is centred on the knob's height. With h = 30, the inner circle is 23 wide, the dot 16,
  // placed at (7, 7, 16, 16).
  m_littleCircleLayer = integral(QRectF((h - dot) / 2.0, (h - dot) / 2.0, dot, dot));
  m_onTextLayer.frame = integral(QRectF(8, 5, 50, h));
  m_offTextLayer.frame = integral(QRectF(m_innerCircleLayer.width() + 4, 5, 50, h));
  // Repositions the knob for the new width. Without this, a switch that is on would keep its old x
  // after growing and no longer touch the right edge.
  setStateNoTimer(state());
}

void SwitchButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  layoutLayers();
}

void SwitchButton::setStateNoTimer(int s) {
  setChecked(s == 1);
  if (s == 1) {
    // On, the knob touches the right edge: for a width of 100 and a height of 30, its left is 70.
    m_circleLayer.moveLeft(width() - m_circleLayer.width());
    m_onTextLayer.hidden = false;
    m_offTextLayer.hidden = true;
    m_dotColor = blueSelectedColor();
  } else {
    m_circleLayer.moveLeft(0);
    m_onTextLayer.hidden = true;
    m_offTextLayer.hidden = false;
    m_dotColor = lightGrayColor();
  }
  update();
}

// Every state change made here, including one from a click, disables QAbstractButton for
// kClickLockMs. isLocked reports whether the timer is still running.
void SwitchButton::setState(int s) {
  m_lockTimer.start();
  QAbstractButton::setEnabled(false);
  setStateNoTimer(s);
}

// Called by QAbstractButton on a click, so user clicks also go through setState and lock further
// clicks.
void SwitchButton::nextCheckState() { setState(state() == 1 ? 0 : 1); }

void SwitchButton::highlight(bool on) {
  m_highlightLayer = on;
  update();
}

void SwitchButton::screenUpdate() { update(); }

void SwitchButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF bounds(rect());
  QPainterPath pill;
  pill.addRoundedRect(bounds, m_cornerRadius, m_cornerRadius);
  // Painting order: the black pill, both texts (hidden ones draw nothing), an optional gray wash
  // at 0.8 opacity, then the knob, then the border on top.
  p.fillPath(pill, Qt::black);
  m_onTextLayer.draw(p);
  m_offTextLayer.draw(p);
  if (m_highlightLayer) {
    p.save();
    p.setOpacity(0.8);
    p.fillPath(pill, grayColor());
    p.restore();
  }
  // The knob: a clear square holding the white circle and the dot.
  const QPointF knob = m_circleLayer.topLeft();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(m_innerCircleLayer.translated(knob));
  p.setBrush(m_dotColor);
  p.drawEllipse(m_littleCircleLayer.translated(knob));
  // The layer's border lies over its sublayers.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Qt::white, 1.5));
  // Inset by half the 1.5-point pen width, so the whole stroke falls inside the widget.
  p.drawRoundedRect(bounds.adjusted(0.75, 0.75, -0.75, -0.75), m_cornerRadius, m_cornerRadius);
}

// -------------------------------------------------------------- AnimatedButton

AnimatedButton::AnimatedButton(const QRect& frame, QWidget* parent) : QWidget(parent) {
  // Only the picture and title are painted; the rest of the widget stays transparent.
  setAttribute(Qt::WA_TranslucentBackground, true);
  if (!frame.isNull()) setGeometry(frame);
  m_animation.setEasingCurve(QEasingCurve::Linear);
  // The animation runs from 0 to 1. Multiplying by the frame count and clamping maps that onto
  // indices: with 21 frames, 0.5 gives frame 10, and 1.0 gives 21, which clamps to 20.
  connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    if (m_frames.isEmpty()) return;
    // Discrete key frames spread evenly over the duration.
    const int last = static_cast<int>(m_frames.size()) - 1;
    m_animationFrame = std::clamp(static_cast<int>(v.toDouble() * static_cast<double>(m_frames.size())), 0, last);
    update();
  });
  // Returns to the still picture and reopens clicks, since acceptsClicks rejects clicks while
  // m_bIsAnimating is set.
  connect(&m_animation, &QVariantAnimation::finished, this, [this] {
    m_bIsAnimating = false;
    m_animationFrame = -1;
    update();
  });
}

void AnimatedButton::setAnimationFrames(const QStringList& frames) {
  // An empty list leaves the previous frames. The first frame becomes both the idle and the
  // current picture, so later setOn, setEnabled and highlight calls return to it.
  if (frames.isEmpty()) return;
  m_frames = frames;
  m_imageLayer = m_frames.first();
  m_idleImage = m_frames.first();
  update();
}

void AnimatedButton::setImage(const QString& name) {
  m_imageLayer = name;
  update();
}
void AnimatedButton::setHighlightedimage(const QString& name) { m_pressedImage = name; }
void AnimatedButton::setDisabledImage(const QString& name) { m_disabledImage = name; }
void AnimatedButton::setOffImage(const QString& name) { m_offImage = name; }
void AnimatedButton::setAnimationDuration(double seconds) {
  // A negative or non-finite duration would never end the animating state.
  m_fAnimationDuration = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
}

void AnimatedButton::setOn(bool on) {
  m_bIsOn = on;
  // Off also closes clicks through acceptsClicks. Without an off picture, the current picture
  // stays.
  if (on) {
    m_imageLayer = m_idleImage;
  } else if (!m_offImage.isEmpty()) {
    m_imageLayer = m_offImage;
  }
  update();
}

// Hides QWidget::setEnabled: it only changes the picture and the acceptsClicks gate, so the widget
// still receives mouse events.
void AnimatedButton::setEnabled(bool enabled) {
  m_bIsEnabled = enabled;
  if (enabled) {
    m_imageLayer = m_idleImage;
  } else if (!m_disabledImage.isEmpty()) {
    m_imageLayer = m_disabledImage;
  }
  update();
}

void AnimatedButton::highlight(bool on) {
  m_imageLayer = on ? m_pressedImage : m_idleImage;
  update();
}

QString AnimatedButton::shownImage() const {
  // m_animationFrame is -1 outside an animation, so the still picture is shown then.
  if (m_animationFrame >= 0 && m_animationFrame < m_frames.size()) return m_frames.at(m_animationFrame);
  return m_imageLayer;
}

void AnimatedButton::animate() {
  // The flag is set first, so clicks are refused from the start. stop() makes a running strip
  // restart from frame 0.
  m_bIsAnimating = true;
  m_animation.stop();
  m_animation.setStartValue(0.0);
  m_animation.setEndValue(1.0);
  // Seconds to milliseconds: 0.5 gives 500.
  m_animation.setDuration(static_cast<int>(std::lround(m_fAnimationDuration * 1000.0)));
  m_animationFrame = m_frames.isEmpty() ? -1 : 0;
  m_animation.start();
  update();
}

void AnimatedButton::mousePressEvent(QMouseEvent* event) {
  // Accepted even when ignored, so the press does not propagate to the parent widget.
  event->accept();
  if (event->button() != Qt::LeftButton || !acceptsClicks()) return;
  m_imageLayer = m_pressedImage;
  update();
}

void AnimatedButton::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton || !acceptsClicks()) return;
  m_imageLayer = m_idleImage;
  update();
  // A release outside the button only restores the idle picture and reports nothing.
  if (!rect().contains(event->position().toPoint())) return;
  // The target's code may destroy this button; the guard runs animate only if it still exists.
  QPointer<AnimatedButton> self(this);
  m_action.send(this);
  if (self) animate();
}

void AnimatedButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  CustomImages::draw(p, shownImage(), QRectF(rect()));
  m_titleLayer.draw(p);
}

// ---------------------------------------------------------------- PresetButton

PresetButton::PresetButton(const QRect& frame, QWidget* parent) : QWidget(parent) {
  // Built with an empty rectangle; layoutLayers gives the child its place below the name.
  m_animatedBtn = new AnimatedButton(QRect(), this);
  m_animatedBtn->setAnimationFrames(frameNames(QStringLiteral("presetspng_")));
  m_animatedBtn->setHighlightedimage(QStringLiteral("presets_pushed"));
  m_animatedBtn->setDisabledImage(QStringLiteral("presets_disabled"));
  m_animatedBtn->setOffImage(QStringLiteral("presets_off"));
  // The child's click calls this widget's innerButtonPressed, held weakly like any target.
  m_animatedBtn->setSelector(&PresetButton::innerButtonPressed, this);
  SmoothCATextLayer& title = m_animatedBtn->titleLayer();
  title.string = QStringLiteral("Presets");
  title.font = customFont(QString(), 13);
  title.foregroundColor = Qt::white;
  title.alignmentMode = Qt::AlignHCenter;
  // Two name layers share one frame; innerButtonPressed makes each new name appear in whichever
  // one was hidden.
  for (SmoothCATextLayer* name : {&m_presetNameA, &m_presetNameB}) {
    name->font = customFont(QString(), 14);
    name->foregroundColor = blueSelectedColor();
    name->backgroundColor = backgroundColor();
    name->alignmentMode = Qt::AlignHCenter;
    name->hidden = true;
  }
  m_dotColor = blueSelectedColor();
  if (!frame.isNull()) setGeometry(frame);
  layoutLayers();
}

void PresetButton::resizeEvent(QResizeEvent*) { layoutLayers(); }

void PresetButton::layoutLayers() {
  const qreal w = width();
  // Example for a 120×80 widget: the child is (8, 29, 104, 51). The title is (0, 17.5, 104, 17),
  // which integral widens to (0, 17, 104, 18). The dot is (58, 22, 4, 4). It sits in this widget's
  // coordinates but takes its y from the title's height.
  m_animatedBtn->setGeometry(8, 29, std::max(0, width() - 16), std::max(0, height() - 29));
  const qreal innerW = m_animatedBtn->width(), innerH = m_animatedBtn->height();
  m_animatedBtn->titleLayer().frame = integral(QRectF(0, innerH / 2.0 - 8.0, innerW, 17));
  m_presetNameA.frame = integral(QRectF(0, 0, w, 16));
  m_presetNameB.frame = m_presetNameA.frame;
  m_dotLayer = integral(QRectF(w / 2.0 - 2.0, m_animatedBtn->titleLayer().frame.height() + 4.0, 4, 4));
}

void PresetButton::setPresets(const QStringList& presets) {
  m_presets = presets;
  // The index and the shown name are left as they were. innerButtonPressed wraps an index that is
  // not below the new count to 0.
  m_nPresetsCount = static_cast<quint64>(presets.size());
}

void PresetButton::setCurrentPreset(quint64 index) {
  if (m_nPresetsCount == 0 || index >= m_nPresetsCount) return;
  m_nPresetIndex = index;
  // A direct choice always uses layer A and hides B.
  m_presetNameA.string = m_presets.at(static_cast<qsizetype>(index));
  m_presetNameA.hidden = false;
  m_presetNameB.hidden = true;
  update();
}

void PresetButton::innerButtonPressed() {
  if (m_nPresetsCount == 0) return;
  // Wraps around: with 3 names, index 2 goes to 0.
  m_nPresetIndex = m_nPresetIndex + 1 >= m_nPresetsCount ? 0 : m_nPresetIndex + 1;
  const QString name = m_presets.at(static_cast<qsizetype>(m_nPresetIndex));
  // At first both layers are hidden, so A is shown first.
  SmoothCATextLayer& showing = m_presetNameA.hidden ? m_presetNameA : m_presetNameB;
  SmoothCATextLayer& hiding = m_presetNameA.hidden ? m_presetNameB : m_presetNameA;
  showing.string = name;
  showing.hidden = false;
  hiding.hidden = true;
  update();
  // Reported after the index changed, so the target reads the new selectedIndex.
  m_action.send(this);
}

QString PresetButton::shownName() const {
  if (!m_presetNameA.hidden) return m_presetNameA.string;
  if (!m_presetNameB.hidden) return m_presetNameB.string;
  return QString();
}

// The names and the dot share one colour. The title is white from the constructor until the first
// recolour.
void PresetButton::recolour(bool active) {
  const QColor names = active ? blueSelectedColor() : blueDisabledColor();
  m_presetNameA.foregroundColor = names;
  m_presetNameB.foregroundColor = names;
  m_dotColor = names;
  m_animatedBtn->titleLayer().foregroundColor = active ? grayIdleColor() : blueDisabledColor();
  m_animatedBtn->update();
  update();
}

// setOn and setEnabled both recolour from their own argument, so the later call decides the
// colours. The child's click gate still needs both on and enabled.
void PresetButton::setOn(bool on) {
  m_animatedBtn->setOn(on);
  recolour(on);
}

void PresetButton::setEnabled(bool enabled) {
  m_animatedBtn->setEnabled(enabled);
  recolour(enabled);
}

void PresetButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  m_presetNameA.draw(p);
  m_presetNameB.draw(p);
  // Antialiasing is turned on only after the text, for the rounded dot.
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(m_dotColor);
  p.drawRoundedRect(m_dotLayer, 2, 2);
}

// ----------------------------------------------------------------- UpMixButton

UpMixButton::UpMixButton(const QRect& frame, QWidget* parent) : QWidget(parent) {
  m_animatedBtn = new AnimatedButton(QRect(), this);
  m_animatedBtn->setAnimationFrames(frameNames(QStringLiteral("upmixpng_")));
  m_animatedBtn->setHighlightedimage(QStringLiteral("upmix_pushed"));
  m_animatedBtn->setDisabledImage(QStringLiteral("upmix_disabled"));
  m_animatedBtn->setOffImage(QStringLiteral("upmix_off"));
  m_animatedBtn->setSelector(&UpMixButton::innerButtonPressed, this);
  SmoothCATextLayer& title = m_animatedBtn->titleLayer();
  title.string = QStringLiteral("Upmix");
  title.font = customFont(QString(), 13);
  title.foregroundColor = Qt::white;
  title.alignmentMode = Qt::AlignHCenter;
  m_onText.string = QStringLiteral("ON");
  m_onText.foregroundColor = blueSelectedColor();
  m_offText.string = QStringLiteral("OFF");
  m_offText.foregroundColor = grayIdleColor();
  // Only "ON" starts visible, matching m_bState starting true.
  m_offText.hidden = true;
  for (SmoothCATextLayer* t : {&m_onText, &m_offText}) {
    t->font = customFont(QString(), 14);
    t->backgroundColor = backgroundColor();
    t->alignmentMode = Qt::AlignHCenter;
  }
  m_dotColor = blueSelectedColor();
  if (!frame.isNull()) setGeometry(frame);
  layoutLayers();
}

void UpMixButton::resizeEvent(QResizeEvent*) { layoutLayers(); }

void UpMixButton::layoutLayers() {
  const qreal w = width();
  m_animatedBtn->setGeometry(8, 29, std::max(0, width() - 16), std::max(0, height() - 29));
  const qreal innerW = m_animatedBtn->width(), innerH = m_animatedBtn->height();
  m_animatedBtn->titleLayer().frame = integral(QRectF(0, innerH / 2.0 - 8.0, innerW, 17));
  m_onText.frame = integral(QRectF(0, 0, w, 16));
  m_offText.frame = m_onText.frame;
  m_dotLayer = integral(QRectF(w / 2.0 - 2.0, m_animatedBtn->titleLayer().frame.height() + 4.0, 4, 4));
}

void UpMixButton::recolour(bool active) {
  m_onText.foregroundColor = active ? blueSelectedColor() : blueDisabledColor();
  m_offText.foregroundColor = active ? grayIdleColor() : blueDisabledColor();
  m_dotColor = active ? blueSelectedColor() : blueDisabledColor();
  m_animatedBtn->titleLayer().foregroundColor = active ? grayIdleColor() : blueDisabledColor();
  m_animatedBtn->update();
  update();
}

// Sets the child's on state, which controls its click gate and off picture, and the colours.
void UpMixButton::setActive(bool active) {
  m_animatedBtn->setOn(active);
  recolour(active);
}

// Only the colours and the stored flag change; the child's own gate is left as it is, so it still
// accepts clicks.
void UpMixButton::setEnabled(bool enabled) {
  m_bEnabled = enabled;
  recolour(enabled);
}

// Switches only the ON/OFF texts; the child and the colours are unchanged.
void UpMixButton::setOn(bool on) {
  m_bState = on;
  m_onText.hidden = !on;
  m_offText.hidden = on;
  update();
}

void UpMixButton::setTitle(const QString& title) {
  m_animatedBtn->titleLayer().string = title;
  m_animatedBtn->update();
}

void UpMixButton::innerButtonPressed() {
  // Flips first, so the target reads the new isOn.
  setOn(!m_bState);
  m_action.send(this);
}

void UpMixButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  m_onText.draw(p);
  m_offText.draw(p);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(m_dotColor);
  p.drawRoundedRect(m_dotLayer, 2, 2);
}

// -------------------------------------------------------------------- CPButton

CPButton::CPButton(const QRect& frame, QWidget* parent) : QWidget(parent) {
  if (!frame.isNull()) setGeometry(frame);
  // Starts off with the off picture. The hit rectangle stays null until setState or
  // setEnabled(true) runs.
  m_shownImage = m_offImage;
  // For a width of 100, the on rectangle is (0, 0, 25, 100) and the off one is (0, 0, 100, 25).
  m_onRect = QRectF(0, 0, 25, width());
  m_offRect = QRectF(0, 0, width(), 25);
}

void CPButton::resizeEvent(QResizeEvent*) {
  // Which rectangle was current is checked before both are rebuilt, so the hit area follows the
  // new size.
  const bool onCurrent = !m_currentRect.isNull() && m_currentRect == m_onRect;
  const bool offCurrent = !m_currentRect.isNull() && m_currentRect == m_offRect;
  m_onRect = QRectF(0, 0, 25, width());
  m_offRect = QRectF(0, 0, width(), 25);
  if (onCurrent) m_currentRect = m_onRect;
  if (offCurrent) m_currentRect = m_offRect;
}

void CPButton::setState(bool) {
  // Uses only m_bState, so callers change m_bState before calling this.
  m_shownImage = m_bState ? m_onImage : m_offImage;
  m_currentRect = m_bState ? m_onRect : m_offRect;
  update();
}

void CPButton::setEnabled(bool enabled) {
  m_bIsEnabled = enabled;
  if (enabled) {
    setState(m_bState);
  } else {
    // Disabling clears the state and shows the idle picture; enabling again shows the off picture.
    m_bState = false;
    m_shownImage = m_idleImage;
    update();
  }
}

void CPButton::mousePressEvent(QMouseEvent* event) { event->accept(); }

void CPButton::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton || !m_bIsEnabled) return;
  // Only a release inside the current strip counts; anywhere else nothing flips.
  if (!m_currentRect.contains(event->position())) return;
  // Flip, show, then report, so the target reads the new state().
  m_bState = !m_bState;
  setState(m_bState);
  m_action.send(this);
}

void CPButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  CustomImages::draw(p, m_shownImage, QRectF(rect()));
}

// ------------------------------------------------------------------ PushButton

PushButton::PushButton(const QString& image, const QString& highlightedImage, const QString& disabledImage,
                       QWidget* parent)
    : QAbstractButton(parent),
      m_disabledImage(disabledImage),
      m_normalImage(image),
      m_pressedImage(highlightedImage),
      m_image(image) {
  setFocusPolicy(Qt::NoFocus);
  connect(this, &QAbstractButton::clicked, this, [this] { m_action.send(this); });
}

// Delegates with empty picture names; the frame is applied afterwards.
PushButton::PushButton(const QRect& frame, QWidget* parent) : PushButton(QString(), QString(), QString(), parent) {
  if (!frame.isNull()) setGeometry(frame);
}

void PushButton::setOff(bool off) {
  // Without an off picture this does nothing, and the enabled state is left as it was.
  if (m_offImage.isEmpty()) return;
  // setEnabled sends EnabledChange to changeEvent before returning. The flag stops changeEvent
  // from replacing the picture, and the line after setEnabled then sets the off or normal picture.
  m_goingOff = off;
  QAbstractButton::setEnabled(!off);
  m_image = off ? m_offImage : m_normalImage;
  m_goingOff = false;
  update();
}

void PushButton::changeEvent(QEvent* event) {
  // Outside setOff, enabling and disabling switch between the normal and disabled pictures.
  if (event->type() == QEvent::EnabledChange && !m_goingOff) {
    m_image = isEnabled() ? m_normalImage : m_disabledImage;
    update();
  }
  QAbstractButton::changeEvent(event);
}

// The pressed picture is shown only while the button is held and enabled.
QString PushButton::shownImage() const { return isDown() && isEnabled() ? m_pressedImage : m_image; }

void PushButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  CustomImages::draw(p, shownImage(), QRectF(rect()));
}

// ----------------------------------------------------------- SwitchImageButton

SwitchImageButton::SwitchImageButton(const QRect& frame, const QString& inactiveImage, const QString& activeImage,
                                     const QString& pushedImage, QWidget* parent)
    : QAbstractButton(parent),
      m_activeImage(activeImage),
      m_inactiveImage(inactiveImage),
      m_pushedimage(pushedImage),
      m_layer(inactiveImage) {
  // Checkable, so a click flips isChecked and state(), but m_layer changes only through setState.
  setCheckable(true);
  setChecked(false);
  setFocusPolicy(Qt::NoFocus);
  if (!frame.isNull()) setGeometry(frame);
  connect(this, &QAbstractButton::pressed, this, [this] { highlight(true); });
  connect(this, &QAbstractButton::released, this, [this] { highlight(false); });
  // Emitted after QAbstractButton has flipped the checked state.
  connect(this, &QAbstractButton::clicked, this, [this] { m_action.send(this); });
}

void SwitchImageButton::setState(int s) {
  setChecked(s == 1);
  m_layer = s == 1 ? m_activeImage : m_inactiveImage;
  update();
}

void SwitchImageButton::highlight(bool on) {
  m_highlightLayer = on;
  update();
}

void SwitchImageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  CustomImages::draw(p, m_layer, QRectF(rect()));
  // The pushed picture is drawn only while it is highlighted and still down. Dragging off the
  // button while holding clears isDown and hides the pushed picture.
  if (m_highlightLayer && isDown()) CustomImages::draw(p, m_pushedimage, QRectF(rect()));
}
