// The notices and the popup window: pages and layout, the "don't show again"
// settings written and honoured, the device question's orders to the
// service, the toast, and the floating popup window.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPalette>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppUserDefaults.h"
#include "GenericPopUp.h"
#include "I_KeltoLoop.h"
#include "KeltoLoopAPI.h"
#include "NoticePopup.h"
#include "dispatch.h"
#include "Palette.h"
#include "controls_qapp.h"

using namespace additionalColors;

namespace {

// The service as the device question sees it: records the orders it gets.
struct ServiceLog {
  // Both add() and the fixture's calls() take this mutex, so the list is never copied while an
  // order is being appended from another thread.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

// Only SetRenderDevice and SetKeltoDefaultDevice record anything; every other call returns a fixed
// answer: one device, "Built-in Output", a 512 buffer, the jack inserted and no playback.
class FakeService : public I_KeltoLoop {
 public:
  explicit FakeService(std::shared_ptr<ServiceLog> log) : m_log(std::move(log)) {}
  std::vector<std::string> GetListOfRenderDevices() override { return {"Built-in Output"}; }
  std::int32_t SetRenderDevice(std::string name) override {
    m_log->add("SetRenderDevice:" + name);
    return 0;
  }
  KeltoVirtualDriverSettings GetCurrentSettings() override { return {"Built-in Output", 512, false, false}; }
  std::int32_t SetBufferSize(std::uint16_t) override { return 0; }
  std::int32_t SetMute(bool) override { return 0; }
  std::int32_t SetRecordToFile(bool) override { return 0; }
  bool IsJackInserted() override { return true; }
  bool IsPlaybackStarted() override { return false; }
  std::int32_t SetBypassAPOProcessing(bool) override { return 0; }
  std::string GetDefaultDevice() override { return "Built-in Output"; }
  std::string SetKeltoDefaultDevice() override {
    m_log->add("SetKeltoDefaultDevice");
    return "Built-in Output";
  }
  std::int32_t GetAudioCycleCPUUsage() override { return 0; }

 private:
  std::shared_ptr<ServiceLog> m_log;
};

// The main view's side of the first-run message.
class MessageOwner : public QObject, public HeadPhonesMessageDelegate {
 public:
  int gotIt = 0;
  void gotItButtonPressed() override { ++gotIt; }
  // Stores the checkbox's state under the first-run key, the way the main view's handler would;
  // the page-two test depends on this to see the key change.
  void dontShowThisAgainPressed(SwitchImageButton* sender) override {
    StoreDontShowAgain(QString::fromLatin1(kDontShowAgainKey4), sender->state());
  }
};

// Stands in for the main view behind a message and counts the mouse presses that reach it.
class ClickCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  // Accepting ends the event here, so a count of zero means the message took the click.
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    e->accept();
  }
};

class NoticePopups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testqt::app(); }
  // Both don't-show keys are removed before each test, so a key that is present can only come from
  // the test itself; an unticked box is seen as a missing key (hasKey false).
  void SetUp() override {
    AppUserDefaults::standard().removeObject(QString::fromLatin1(kDontShowAgainKey4));
    AppUserDefaults::standard().removeObject(QString::fromLatin1(kDontShowPlaybackMsgAgainKey));
  }
  static bool hasKey(const char* key) { return AppUserDefaults::standard().hasObject(QString::fromLatin1(key)); }
};

TEST_F(NoticePopups, FirstRunMessagePageOneShowsOnlyTheNextButton) {
  ClickCounter mainView;
  mainView.resize(607, 446);
  auto* message = new HeadPhonesMessage(QRect(0, 0, 607, 446), &mainView);
  testqt::showWindow(&mainView);
  EXPECT_EQ(message->page(), 1);
  EXPECT_EQ(message->imageView()->image(), "camera_message");
  EXPECT_EQ(message->imageView()->geometry(), QRect(143, 113, 321, 220));
  PushButton* next = message->nextButton();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->isVisible());
  EXPECT_EQ(next->geometry(), QRect(241, 300, 129, 24));
  EXPECT_FALSE(message->gotItButton()->isVisible());
  EXPECT_FALSE(message->checkBox()->isVisible());
  EXPECT_EQ(message->label()->text(), "Camera Usage");
  EXPECT_EQ(message->label()->geometry(), QRect(324, 143, 200, 20));
  EXPECT_EQ(message->bodyTextField()->geometry(), QRect(143, 195, 321, 100));
  EXPECT_TRUE(message->bodyText().startsWith("If camera tracking is selected - Kelto Jk will\n"));
  // Clicks stop at the message.
  testqt::click(message, QPoint(20, 20));
  EXPECT_EQ(mainView.presses, 0);
}

TEST_F(NoticePopups, FirstRunMessagePageTwoAndItsCheckBoxKey) {
  QWidget mainView;
  mainView.resize(607, 446);
  auto* message = new HeadPhonesMessage(QRect(0, 0, 607, 446), &mainView);
  MessageOwner owner;
  message->setDelegate(&owner);
  testqt::showWindow(&mainView);
  testqt::click(message->nextButton());
  ASSERT_TRUE(testqt::waitFor([&] { return message->page() == 2; }));
  EXPECT_EQ(message->imageView()->image(), "headphones_message");
  EXPECT_TRUE(message->bodyText().startsWith("Kelto Jk is intended for\nlistening over headphones."));
  EXPECT_TRUE(message->gotItButton()->isVisible());
  EXPECT_TRUE(message->checkBox()->isVisible());
  EXPECT_EQ(message->checkBox()->geometry(), QRect(225, 280, 14, 11));
  EXPECT_EQ(message->label()->geometry(), QRect(239, 278, 200, 20));
  EXPECT_EQ(message->label()->text(), "Don't show this message again.");
  EXPECT_EQ(message->label()->font().pixelSize(), 10);

  // Ticking writes the key through the delegate. Unticking removes it outright rather than storing
  // a negative value. Ticking again and pressing Got it leaves "YES" and calls the delegate
  // exactly once.
  testqt::click(message->checkBox());
  EXPECT_EQ(message->checkBox()->shownImage(), "headphones_message_checkbox_checked");
  EXPECT_TRUE(IsDontShowAgainSet(QString::fromLatin1(kDontShowAgainKey4)));
  testqt::click(message->checkBox());
  EXPECT_EQ(message->checkBox()->shownImage(), "headphones_message_checkbox_notchecked");
  EXPECT_FALSE(hasKey(kDontShowAgainKey4));
  testqt::click(message->checkBox());
  testqt::click(message->gotItButton());
  EXPECT_EQ(owner.gotIt, 1);
  EXPECT_EQ(AppUserDefaults::standard().stringForKey(QString::fromLatin1(kDontShowAgainKey4)).value_or(""), "YES");
}

// The delegate is destroyed before any click; the message must go on working without it and write
// no key, because the key is only written by a delegate that still exists.
TEST_F(NoticePopups, FirstRunMessageWithoutDelegateOrAfterItIsGone) {
  QWidget mainView;
  mainView.resize(607, 446);
  auto* message = new HeadPhonesMessage(QRect(0, 0, 607, 446), &mainView);
  auto owner = std::make_unique<MessageOwner>();
  message->setDelegate(owner.get());
  testqt::showWindow(&mainView);
  owner.reset();
  testqt::click(message->nextButton());
  ASSERT_TRUE(testqt::waitFor([&] { return message->page() == 2; }));
  testqt::click(message->checkBox());
  testqt::click(message->gotItButton());
  EXPECT_FALSE(hasKey(kDontShowAgainKey4));
}

// A black 300×200 view holds a white box covering x 100–199, y 50–149, and the message's own parts
// are hidden so only the blurred backdrop is rendered. The box centre (150, 100) stays white and
// (20, 20) stays black. At the box edge x = 100 the red value falls between 40 and 215, and three
// pixels further out at x = 97 it is still above 5, so the blur spreads past the box.
TEST_F(NoticePopups, FirstRunMessageBlursWhatLiesUnderIt) {
  QWidget mainView;
  mainView.resize(300, 200);
  QPalette pal = mainView.palette();
  pal.setColor(QPalette::Window, Qt::black);
  mainView.setPalette(pal);
  mainView.setAutoFillBackground(true);
  auto* box = new QWidget(&mainView);
  box->setGeometry(100, 50, 100, 100);
  QPalette boxPal = box->palette();
  boxPal.setColor(QPalette::Window, Qt::white);
  box->setPalette(boxPal);
  box->setAutoFillBackground(true);
  auto* message = new HeadPhonesMessage(QRect(0, 0, 300, 200), &mainView);
  message->imageView()->hide();
  message->bodyTextField()->hide();
  message->label()->hide();
  message->nextButton()->hide();
  testqt::showWindow(&mainView);
  const QImage image = testqt::render(message);
  EXPECT_GT(image.pixelColor(150, 100).red(), 250);  // inside: white
  EXPECT_LT(image.pixelColor(20, 20).red(), 5);      // far outside: black
  const int edge = image.pixelColor(100, 100).red();  // the edge is soft
  EXPECT_GT(edge, 40);
  EXPECT_LT(edge, 215);
  EXPECT_GT(image.pixelColor(97, 100).red(), 5);
}

// Builds a KeltoLoopAPI whose clients are FakeServices sharing one log and which launches no
// agent, then shows a titled, closable popup window holding the device question for "USB Audio".
class DefaultDevicePopup : public NoticePopups {
 protected:
  void SetUp() override {
    NoticePopups::SetUp();
    log = std::make_shared<ServiceLog>();
    KeltoLoopAPI::Options options;
    // The lambda keeps its own copy of the shared_ptr, so every client it makes writes to the same
    // log, which stays alive as long as the API needs it.
    options.makeClient = [l = log] { return std::make_unique<FakeService>(l); };
    options.launchAgent = [] {};
    api = std::make_unique<KeltoLoopAPI>(options);
    window.reset(CreateGenericPopUpWindow());
    window->setStyleMask(GenericPopUpWindow::Titled | GenericPopUpWindow::Closable);
    view = new DefaultDeviceChangePopupView(window->contentFrame(), QStringLiteral("USB Audio"), *api);
    window->setContentView(view);
    testqt::showWindow(window.get());
  }
  // Returns a copy taken under the lock, so assertions never read the list while it is being
  // changed.
  std::vector<std::string> calls() {
    std::lock_guard lock(log->mutex);
    return log->calls;
  }

  std::shared_ptr<ServiceLog> log;
  std::unique_ptr<KeltoLoopAPI> api;
  std::unique_ptr<GenericPopUpWindow> window;
  DefaultDeviceChangePopupView* view = nullptr;
};

TEST_F(DefaultDevicePopup, LayoutAndMessage) {
  EXPECT_EQ(view->geometry(), QRect(0, 0, 300, 185));
  EXPECT_EQ(view->informativeTextField()->text(),
            "The system's playback device has been changed to \"USB Audio\".\nDo you want to use Kelto Jk for Playback?");
  EXPECT_EQ(view->informativeTextField()->geometry(), QRect(0, 20, 300, 60));
  EXPECT_EQ(view->informativeTextField()->palette().color(QPalette::WindowText), blueGrayColor());
  EXPECT_EQ(view->checkBox()->geometry(), QRect(17, 110, 14, 11));
  EXPECT_EQ(view->label()->geometry(), QRect(31, 104, 300, 20));
  EXPECT_EQ(view->yesButton()->geometry(), QRect(17, 140, 110, 30));
  EXPECT_EQ(view->noButton()->geometry(), QRect(170, 140, 110, 30));
  EXPECT_EQ(view->yesButton()->shownImage(), "yes_idle");
  EXPECT_EQ(view->noButton()->shownImage(), "no_idle");
}

// Events and the main queue together: the yes button's answer comes back
// through the main queue.
bool waitWithMainQueue(const std::function<bool()>& cond) {
  // Each poll runs the main queue for up to 5 ms with a stop test that never ends it early, so
  // queued work such as the yes button's answer gets to run before cond is checked.
  return testqt::waitFor([&] {
    kelto::host::dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(5));
    return cond();
  });
}

TEST_F(DefaultDevicePopup, YesMakesJkTheDefaultThenPlaysToTheChosenDeviceAndCloses) {
  testqt::click(view->yesButton());
  ASSERT_TRUE(waitWithMainQueue([&] { return !window->isVisible(); }));
  // The order matters: Kelto Jk is made the default device first, and only then is playback sent
  // to the device named in the question.
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetKeltoDefaultDevice", "SetRenderDevice:USB Audio"}));
  // The kept window comes back for the next change, with the new name.
  view->prepareDlg(QStringLiteral("HDMI"));
  window->makeKeyAndOrderFront();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(view->informativeTextField()->text().contains("\"HDMI\""));
  testqt::click(view->yesButton());
  ASSERT_TRUE(waitWithMainQueue([&] { return !window->isVisible(); }));
  EXPECT_EQ(calls().back(), "SetRenderDevice:HDMI");
}

// No sends nothing to the service and hides the window at once, with no wait on the main queue.
TEST_F(DefaultDevicePopup, NoOnlyCloses) {
  testqt::click(view->noButton());
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(window->isVisible());
}

// Ticking writes the playback key and unticking removes it. prepareDlg then reads the key again on
// each showing: "YES" ticks the box, "NO" leaves it unticked.
TEST_F(DefaultDevicePopup, CheckBoxWritesTheKeyAndMirrorsItOnLaterShowings) {
  testqt::click(view->checkBox());
  EXPECT_EQ(view->checkBox()->state(), 1);
  EXPECT_EQ(view->checkBox()->shownImage(), "headphones_message_checkbox_checked");
  EXPECT_TRUE(IsDontShowAgainSet(QString::fromLatin1(kDontShowPlaybackMsgAgainKey)));
  testqt::click(view->checkBox());
  EXPECT_FALSE(hasKey(kDontShowPlaybackMsgAgainKey));

  AppUserDefaults::standard().setString(QString::fromLatin1(kDontShowPlaybackMsgAgainKey), QStringLiteral("YES"));
  view->prepareDlg(QStringLiteral("HDMI"));
  EXPECT_EQ(view->checkBox()->state(), 1);
  AppUserDefaults::standard().setString(QString::fromLatin1(kDontShowPlaybackMsgAgainKey), QStringLiteral("NO"));
  view->prepareDlg(QStringLiteral("HDMI"));
  EXPECT_EQ(view->checkBox()->state(), 0);
}

// The constructor does not read the key: a stored "YES" still gives state 0 until prepareDlg is
// called.
TEST_F(DefaultDevicePopup, ANewPopupStartsUntickedWhateverTheKeySays) {
  AppUserDefaults::standard().setString(QString::fromLatin1(kDontShowPlaybackMsgAgainKey), QStringLiteral("YES"));
  DefaultDeviceChangePopupView fresh(QRect(0, 0, 300, 185), QStringLiteral("X"), *api);
  EXPECT_EQ(fresh.checkBox()->state(), 0);
}

TEST_F(NoticePopups, ToastIsBlueWithCentredBlackText) {
  QWidget host;
  host.resize(224, 56);
  auto* toast = new PressButtonToastView(QRect(0, 28, 224, 28), &host);
  testqt::showWindow(&host);
  EXPECT_EQ(toast->textField()->geometry(), QRect(0, 4, 224, 20));
  EXPECT_EQ(toast->textField()->text(), "Press button on tracker to connect");
  EXPECT_EQ(toast->textField()->palette().color(QPalette::WindowText), QColor(Qt::black));
  EXPECT_EQ(toast->textField()->font().pixelSize(), 12);
  // Pixel (2, 2) lies inside the toast but outside its text field, which starts 4 pixels down, so
  // it shows the toast's own fill.
  const QImage image = testqt::render(toast);
  EXPECT_EQ(image.pixelColor(2, 2), blueSelectedColor());
}

// On creation the window is already visible, 300×185 and fixed in size, floating, and kept after
// closing. Its top sits half its height, 92.5, above the screen's vertical middle, so it is
// centred. It has a title but gets a close button only once setStyleMask adds Closable. close()
// only hides it, and makeKeyAndOrderFront shows it again.
TEST_F(NoticePopups, GenericWindowIsAFixedFloatingKeptWindow) {
  std::unique_ptr<GenericPopUpWindow> window(CreateGenericPopUpWindow());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->size(), QSize(300, 185));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_TRUE(window->isFloating());
  EXPECT_FALSE(window->isReleasedWhenClosed());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowTitleHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(window->geometry().center().x(), screen.center().x());
  EXPECT_NEAR(window->geometry().top(), screen.height() / 2.0 - 92.5, 1.0);
  ASSERT_NE(window->contentView(), nullptr);
  EXPECT_EQ(window->contentView()->geometry(), QRect(0, 0, 300, 185));

  window->setStyleMask(GenericPopUpWindow::Titled | GenericPopUpWindow::Closable);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(window->isVisible());
  window->close();
  EXPECT_FALSE(window->isVisible());
  window->makeKeyAndOrderFront();
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
