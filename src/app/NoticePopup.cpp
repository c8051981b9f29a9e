/*
 * Holds three pop-up views and the "don't show again" flags that two of them share in the user
 * defaults. HeadPhonesMessage is a two-page notice: the camera-usage page swaps in place to the
 * headphones page with its check box, and it paints a blurred copy of what lies beneath it.
 * DefaultDeviceChangePopupView asks whether to play through Kelto after the system device changed;
 * on yes it sends two orders to the service on a serial background queue and closes once both have
 * returned. PressButtonToastView is a plain coloured strip with one line of text.
 */
#include "NoticePopup.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

#include "AppUserDefaults.h"
#include "Backdrop.h"
#include "CustomControls.h"
#include "CustomImages.h"
#include "CustomViews.h"
#include "KeltoLoopAPI.h"
#include "Palette.h"
#include "dispatch.h"

using namespace additionalColors;

namespace {

constexpr const char* kCheckBoxOff = "headphones_message_checkbox_notchecked";
constexpr const char* kCheckBoxOn = "headphones_message_checkbox_checked";
constexpr const char* kPopupBackground = "popup_background";
// Radius handed to GaussianBlur for the headphones message's backdrop.
constexpr int kBlurRadius = 5;

// Labels made here only display text: they take no text interaction and no mouse events, so clicks
// reach the pop-up under them.
QLabel* makeTextField(const QRect& frame, QWidget* parent, const QFont& font, const QColor& colour,
                      Qt::Alignment alignment) {
  auto* field = new QLabel(parent);
  field->setGeometry(frame);
  field->setFont(font);
  field->setAlignment(alignment);
  field->setTextInteractionFlags(Qt::NoTextInteraction);
  field->setAutoFillBackground(false);
  field->setAttribute(Qt::WA_TranslucentBackground, true);
  field->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  QPalette pal = field->palette();
  pal.setColor(QPalette::WindowText, colour);
  field->setPalette(pal);
  return field;
}

QString bodyHtml(const QString& text) {
  // The text is escaped before newlines become <br/>, so its own markup characters show as typed;
  // for example "a<b\nc" becomes "a&lt;b<br/>c".
  const QString escaped = text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
  const QColor fg = grayIdleColor();
  return QStringLiteral("<p align=\"center\" style=\"margin:0; line-height:15px;\">"
                        "<span style=\"color:%1; background-color:#000000;\">%2</span></p>")
      .arg(fg.name(), escaped);
}

}  // namespace

void StoreDontShowAgain(const QString& key, int checkBoxState) {
  AppUserDefaults& defaults = AppUserDefaults::standard();
  // State 1 (checked) stores "YES"; any other state removes the key, and only when it exists.
  // Either way the defaults are synchronised afterwards.
  if (checkBoxState == 1) {
    defaults.setString(key, QStringLiteral("YES"));
  } else if (defaults.hasObject(key)) {
    defaults.removeObject(key);
  }
  defaults.synchronize();
}

bool IsDontShowAgainSet(const QString& key) {
  const auto value = AppUserDefaults::standard().stringForKey(key);
  // Only the exact string "YES" counts; a missing key or any other value reads as not set.
  return value && *value == QStringLiteral("YES");
}

// ------------------------------------------------------------ HeadPhonesMessage

HeadPhonesMessage::HeadPhonesMessage(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  setAttribute(Qt::WA_TranslucentBackground, true);
  const double bw = frame.width(), bh = frame.height();

  // The picture is 321x220, centred; a 600x400 frame gives x = lround(300 - 161) = 139 and y =
  // lround(200 - 110) = 90.
  const QRect picture(static_cast<int>(std::lround(bw * 0.5 - 161)), static_cast<int>(std::lround(bh * 0.5 - 110)), 321,
                      220);
  m_imageView = new CustomImageView(picture, this);
  m_imageView->setImage(QStringLiteral("camera_message"));

  // The next and got-it buttons share one rectangle, and only one shows at a time: got-it stays
  // hidden until nextPressed().
  m_nextButton = new PushButton(QStringLiteral("next_message_idle"), QStringLiteral("next_message_pushed"), QString(), this);
  m_nextButton->setGeometry(241, 300, 129, 24);
  m_nextButton->setAction(this, &HeadPhonesMessage::nextPressed);

  m_gotItButton = new PushButton(QStringLiteral("headphones_message_button_idle"),
                                 QStringLiteral("headphones_message_button_pushed"), QString(), this);
  m_gotItButton->setGeometry(241, 300, 129, 24);
  m_gotItButton->setAction(this, &HeadPhonesMessage::gotItButtonPressed);
  m_gotItButton->hide();

  m_switchButton = new SwitchImageButton(QRect(225, 280, 14, 11), QString::fromLatin1(kCheckBoxOff),
                                         QString::fromLatin1(kCheckBoxOn), QString::fromLatin1(kCheckBoxOff), this);
  m_switchButton->setAction(this, &HeadPhonesMessage::dontShowAgainPressed);
  // The check box belongs to the second page and is hidden on the first.
  m_switchButton->hide();

  // The body starts 82 points below the picture's top and has the picture's width.
  m_bodyText = makeTextField(QRect(picture.x(), picture.y() + 82, 321, 100), this,
                             customFont(QStringLiteral("Arial"), 13), grayIdleColor(), Qt::AlignHCenter | Qt::AlignTop);
  m_bodyText->setWordWrap(true);
  setBodyText(QStringLiteral("If camera tracking is selected - Kelto Jk will\nautomatically turn your camera on whenever "
                             "the\neffect is active and audio/video are playing."));

  m_Label = makeTextField(QRect(picture.x() + 181, picture.y() + 30, 200, 20), this,
                          customFont(QStringLiteral("Arial"), 13), grayIdleColor(), Qt::AlignLeft | Qt::AlignVCenter);
  m_Label->setText(QStringLiteral("Camera Usage"));
}

void HeadPhonesMessage::setBodyText(const QString& text) {
  // The plain text is kept separately, while the label shows its rich-text form from bodyHtml().
  m_plainBody = text;
  m_bodyText->setTextFormat(Qt::RichText);
  m_bodyText->setText(bodyHtml(text));
  m_bodyText->show();
}

void HeadPhonesMessage::nextPressed() {
  m_imageView->setImage(QStringLiteral("headphones_message"));
  setBodyText(QStringLiteral("Kelto Jk is intended for\nlistening over headphones.\n\nPlease make sure to connect your\n"
                             "headphones when turning the effect on."));
  m_switchButton->show();
  const QRect box = m_switchButton->geometry();
  m_Label->setGeometry(box.x() + 14, box.y() - 2, 200, 20);
  m_Label->setFont(customFont(QStringLiteral("Arial"), 10));
  m_Label->setText(QStringLiteral("Don't show this message again."));
  // The body ends above the check box and its label; when its text needs
  // more room it grows upwards, never over the controls.
  const int bottom = std::min(box.y(), m_Label->y()) - 4;
  QRect body = m_bodyText->geometry();
  const int needed = m_bodyText->heightForWidth(body.width());
  // With the box at y 280, the label sits at 278 (set above), so the body ends at min(280, 278) -
  // 4 = 274; if the text needs 120 points, the top moves to 274 - 120 + 1 = 155.
  body.setBottom(bottom);
  if (needed > body.height()) body.setTop(bottom - needed + 1);
  m_bodyText->setGeometry(body);
  // The pointer becomes null after the first call, so a later call skips the removal.
  if (m_nextButton) {
    // The button is still handling the click that led here.
    m_nextButton->hide();
    m_nextButton->deleteLater();
    m_nextButton = nullptr;
  }
  m_gotItButton->show();
}

void HeadPhonesMessage::dontShowAgainPressed(SwitchImageButton* sender) {
  if (sender == nullptr) return;
  sender->setState(sender->state());
  // The delegate is told only when it is a HeadPhonesMessageDelegate; otherwise the click has no
  // further effect.
  if (auto* d = dynamic_cast<HeadPhonesMessageDelegate*>(m_delegate.data())) d->dontShowThisAgainPressed(sender);
}

void HeadPhonesMessage::gotItButtonPressed() {
  if (auto* d = dynamic_cast<HeadPhonesMessageDelegate*>(m_delegate.data())) d->gotItButtonPressed();
}

void HeadPhonesMessage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Centres the image at its natural size, falling back to 321x220 when none is known.
  const QSize image = CustomImages::naturalSize(m_imageView->image(), QSize(321, 220));
  m_imageView->setGeometry(static_cast<int>(std::lround((width() - image.width()) / 2.0)),
                           static_cast<int>(std::lround((height() - image.height()) / 2.0)), image.width(),
                           image.height());
}

// Accepted here so that clicks on the message never reach the widgets behind it.
void HeadPhonesMessage::mousePressEvent(QMouseEvent* event) { event->accept(); }
void HeadPhonesMessage::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

QImage HeadPhonesMessage::blurredBackdrop() {
  // If rendering what lies beneath paints this widget again, the nested call gets a null image
  // instead of starting another render.
  if (m_renderingBackdrop) return QImage();
  m_renderingBackdrop = true;
  QImage image = RenderUnderneath(this, geometry());
  GaussianBlur(image, kBlurRadius);
  m_renderingBackdrop = false;
  return image;
}

void HeadPhonesMessage::paintEvent(QPaintEvent*) {
  const QImage backdrop = blurredBackdrop();
  // With no backdrop nothing is drawn; the translucent background leaves the area see-through.
  if (backdrop.isNull()) return;
  QPainter p(this);
  p.drawImage(0, 0, backdrop);
}

// ------------------------------------------------- DefaultDeviceChangePopupView

QString DefaultDeviceChangePopupView::messageFor(const QString& deviceName) {
  // The device name goes between quotes on the first line, and the question goes on the second.
  return QStringLiteral("The system's playback device has been changed to \"%1\".\nDo you want to use Kelto Jk for "
                        "Playback?")
      .arg(deviceName);
}

DefaultDeviceChangePopupView::DefaultDeviceChangePopupView(const QRect& frame, const QString& deviceName,
                                                           KeltoLoopAPI& serviceClient, QWidget* parent)
    : QWidget(parent), m_keltoLoopController(serviceClient), m_deviceName(deviceName) {
  setGeometry(frame);
  const int w = frame.width();
  const QFont arial14 = customFont(QStringLiteral("Arial"), 14);

  m_informativeTextField = makeTextField(QRect(0, 20, w, 60), this, arial14, blueGrayColor(), Qt::AlignCenter);
  m_informativeTextField->setWordWrap(true);
  // Plain text, so a device name containing markup characters shows as typed.
  m_informativeTextField->setTextFormat(Qt::PlainText);
  m_informativeTextField->setText(messageFor(deviceName));

  m_switchButton = new SwitchImageButton(QRect(17, 110, 14, 11), QString::fromLatin1(kCheckBoxOff),
                                         QString::fromLatin1(kCheckBoxOn), QString::fromLatin1(kCheckBoxOff), this);
  // Starts unchecked; prepareDlg() sets it from the stored flag.
  m_switchButton->setState(0);
  m_switchButton->setAction(this, &DefaultDeviceChangePopupView::dontShowAgainPressed);

  const QRect box = m_switchButton->geometry();
  m_Label = makeTextField(QRect(box.x() + 14, box.y() - 6, w, 20), this, arial14, blueGrayColor(),
                          Qt::AlignLeft | Qt::AlignVCenter);
  m_Label->setText(QStringLiteral("Don't show this message again."));

  m_yesButton = new PushButton(QStringLiteral("yes_idle"), QStringLiteral("yes_pushed"), QStringLiteral("yes_disabled"), this);
  m_yesButton->setGeometry(17, 140, 110, 30);
  m_yesButton->setAction(this, &DefaultDeviceChangePopupView::yesButtonClicked);
  m_noButton = new PushButton(QStringLiteral("no_idle"), QStringLiteral("no_pushed"), QStringLiteral("no_disabled"), this);
  m_noButton->setGeometry(170, 140, 110, 30);
  m_noButton->setAction(this, &DefaultDeviceChangePopupView::noButtonClicked);
}

void DefaultDeviceChangePopupView::prepareDlg(const QString& deviceName) {
  // A null name leaves the dialog as it was; an empty but non-null name is still applied.
  if (deviceName.isNull()) return;
  m_deviceName = deviceName;
  m_informativeTextField->setText(messageFor(deviceName));
  m_switchButton->setState(IsDontShowAgainSet(QString::fromLatin1(kDontShowPlaybackMsgAgainKey)) ? 1 : 0);
}

void DefaultDeviceChangePopupView::yesButtonClicked() {
  // Both orders go to the service off the main thread, in order; the window
  // closes once they were taken. The yes button waits meanwhile.
  static const std::shared_ptr<kelto::host::dispatch::Queue> orders =
      kelto::host::dispatch::makeSerialQueue("com.kelto.popup.orders");
  // Disabled until both orders have returned, so a second click cannot send them again meanwhile.
  m_yesButton->setEnabled(false);
  KeltoLoopAPI* service = &m_keltoLoopController;
  // The main-queue step goes through a QPointer and does nothing if the view has gone; the service
  // is captured by pointer and used after this method returns.
  QPointer<DefaultDeviceChangePopupView> self(this);
  orders->async([service, self, device = m_deviceName] {
    // Both calls run one after the other in the same block: the default device first, then the
    // render device.
    service->setKeltoDefaultDevice();
    service->setRenderDevice(device);
    kelto::host::dispatch::mainQueue().async([self] {
      DefaultDeviceChangePopupView* view = self.data();
      if (view == nullptr) return;
      view->m_yesButton->setEnabled(true);
      view->window()->close();
    });
  });
}

// Closes the window without sending the service anything.
void DefaultDeviceChangePopupView::noButtonClicked() { window()->close(); }

void DefaultDeviceChangePopupView::dontShowAgainPressed(SwitchImageButton* sender) {
  if (sender == nullptr) return;
  const int state = sender->state();
  // Mirrors the clicked box's state onto the view's own box, then stores it: 1 sets the flag and
  // any other state clears it.
  m_switchButton->setState(state);
  StoreDontShowAgain(QString::fromLatin1(kDontShowPlaybackMsgAgainKey), state);
}

void DefaultDeviceChangePopupView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The pop-up background image is stretched over the whole widget.
  CustomImages::draw(p, QString::fromLatin1(kPopupBackground), QRectF(rect()));
}

// --------------------------------------------------------- PressButtonToastView

PressButtonToastView::PressButtonToastView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, blueSelectedColor());
  setPalette(pal);
  // With auto-fill on, Qt paints the palette's Window colour, blueSelectedColor, behind the text.
  setAutoFillBackground(true);
  const double h = frame.height(), w = frame.width();
  // The 20-point-high text is centred vertically; a frame 40 high gives y = lround(20 - 10) = 10.
  m_text = makeTextField(QRect(0, static_cast<int>(std::lround(h * 0.5 - 10)), static_cast<int>(std::lround(w)), 20),
                         this, customFont(QStringLiteral("Arial"), 12), Qt::black, Qt::AlignCenter);
  m_text->setText(QStringLiteral("Press button on tracker to connect"));
}
