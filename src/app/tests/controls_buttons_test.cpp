// The palette and the application's buttons: sizes, states, pictures, colours
// drawn, and clicks reaching (or safely missing) their targets.
#include <gtest/gtest.h>

#include <QPointer>

#include <memory>

#include "CustomControls.h"
#include "Palette.h"
#include "controls_qapp.h"

using namespace additionalColors;

namespace {

// Receives the actions the controls send. Each call adds one to clicks, and hitFrom also keeps the
// sender, so a test can check which control reported.
class Target : public QObject {
 public:
  int clicks = 0;
  // Stays null until hitFrom runs, because hit leaves it unchanged.
  QObject* lastSender = nullptr;
  void hit() { ++clicks; }
  void hitFrom(QObject* sender) {
    ++clicks;
    lastSender = sender;
  }
};

// Controls are declared inside each test body, so they are destroyed before the fixture's host
// widget they are parented to.
class CustomControls : public ::testing::Test {
 protected:
  // testqt::app builds the QApplication only on its first call, so every suite in the program
  // shares one instance.
  static void SetUpTestSuite() { testqt::app(); }
  void SetUp() override {
    // A new host per test keeps the geometry and shown state of one test from reaching the next.
    host = std::make_unique<QWidget>();
    host->resize(640, 480);
  }
  std::unique_ptr<QWidget> host;
};

// Each row pairs a palette function with its expected red, green and blue components. Every colour
// must also be fully opaque, with alpha 255.
TEST(Palette, ComponentsAreTheNamedValuesAndOpaque) {
  struct Row {
    // A plain function pointer, so each palette entry is called afresh for its row.
    QColor (*fn)();
    int r, g, b;
  } rows[] = {
      {popupBackgroundColor, 10, 18, 23},   {buttontrackingColor, 38, 38, 38}, {trackingColor, 73, 146, 255},
      {blueSelectedColor, 0, 163, 235},     {grayIdleColor, 239, 239, 239},    {blueGrayColor, 166, 171, 173},
      {grayDarkColor, 131, 131, 131},       {blueDisabledColor, 70, 115, 135}, {backgroundColor, 13, 32, 41},
  };
  for (const Row& row : rows) {
    const QColor c = row.fn();
    EXPECT_EQ(c.red(), row.r);
    EXPECT_EQ(c.green(), row.g);
    EXPECT_EQ(c.blue(), row.b);
    EXPECT_EQ(c.alpha(), 255);
  }
}

// ---------------------------------------------------------------- SwitchButton

TEST_F(CustomControls, SwitchLayoutFollowsItsHeight) {
  Target t;
  SwitchButton sw(0, &t, &Target::hit, host.get());
  sw.setGeometry(540, 17, 47, 23);
  testqt::showWindow(host.get());
  // The switch lays out from its height. For 23 points the corner radius is 23 / 4.2, and when off
  // the knob is a 23 by 23 square at the left end.
  EXPECT_DOUBLE_EQ(sw.cornerRadius(), 23 / 4.2);
  EXPECT_EQ(sw.knobRect(), QRectF(0, 0, 23, 23));
  // Inner circle 16 points: the dot is 9 points, centred in the knob.
  EXPECT_EQ(sw.dotRect(), QRectF(7, 7, 9, 9));
  // setStateNoTimer changes the state without starting the lock, so the switch stays usable for
  // the checks that follow.
  sw.setStateNoTimer(1);
  // When on, the knob sits at the right end: 47 - 23 = 24.
  EXPECT_EQ(sw.knobRect(), QRectF(24, 0, 23, 23));
  EXPECT_TRUE(sw.isOnTextShown());
  EXPECT_FALSE(sw.isOffTextShown());
  // An empty frame keeps the layout.
  sw.setGeometry(540, 17, 0, 0);
  EXPECT_EQ(sw.dotRect(), QRectF(7, 7, 9, 9));
}

TEST_F(CustomControls, SwitchDrawsTheDotInTheStateColour) {
  SwitchButton sw(QRect(0, 0, 47, 23), host.get());
  testqt::showWindow(host.get());
  sw.setStateNoTimer(1);
  QImage on = testqt::render(&sw);
  // Pixel (35, 11) is the centre of the knob when on: knob x 24 plus 11, and row 11 of 23. On
  // failure, the message prints the colour actually drawn.
  EXPECT_TRUE(testqt::near(on.pixelColor(24 + 11, 11), blueSelectedColor())) << on.pixelColor(35, 11).name().toStdString();
  // x = 29 lies about 6.5 points from the knob centre at 35.5. That is outside the dot's 4.5-point
  // radius but inside the 8-point radius of the inner circle.
  EXPECT_TRUE(testqt::near(on.pixelColor(24 + 5, 11), Qt::white));  // the inner circle around the dot
  // The wider tolerance of 60 accepts a blended pixel at the very edge.
  EXPECT_TRUE(testqt::near(on.pixelColor(0, 11), Qt::white, 60));   // the white border
  sw.setStateNoTimer(0);
  QImage off = testqt::render(&sw);
  // When off, the knob starts at x 0, so (11, 11) is its centre and the dot is drawn in the off
  // colour.
  EXPECT_TRUE(testqt::near(off.pixelColor(11, 11), lightGrayColor()));
  EXPECT_FALSE(testqt::near(off.pixelColor(24 + 11, 11), blueSelectedColor()));  // the knob left the right end
}

TEST_F(CustomControls, SwitchClickTogglesReportsAndLocksForASecond) {
  Target t;
  SwitchButton sw(0, &t, &Target::hitFrom, host.get());
  sw.setGeometry(10, 10, 47, 23);
  testqt::showWindow(host.get());
  // Without a point, click presses and releases at the centre of the widget.
  testqt::click(&sw);
  EXPECT_EQ(sw.state(), 1);
  EXPECT_EQ(t.clicks, 1);
  EXPECT_EQ(t.lastSender, &sw);
  // The lock is seen through isLocked here. Below, it is seen again as the switch becoming
  // enabled, which the test waits up to 30 seconds for.
  EXPECT_TRUE(sw.isLocked());
  testqt::click(&sw);  // within the second: ignored
  EXPECT_EQ(sw.state(), 1);
  EXPECT_EQ(t.clicks, 1);
  // waitFor keeps processing events, so the switch's own timer can fire. A blocking sleep would
  // stop it from ever unlocking.
  ASSERT_TRUE(testqt::waitFor([&] { return sw.isEnabled(); }, 30000));
  testqt::click(&sw);
  // The second accepted click flips 1 back to 0 and reports again.
  EXPECT_EQ(sw.state(), 0);
  EXPECT_EQ(t.clicks, 2);
}

// No window is shown here, because only the state and enabled flags are checked and no input is
// sent.
TEST_F(CustomControls, SwitchChangedByCodeAlsoLocksButNoTimerVariantDoesNot) {
  SwitchButton sw(QRect(10, 10, 47, 23), host.get());
  sw.setStateNoTimer(1);
  EXPECT_TRUE(sw.isEnabled());
  // setState starts the same lock a click does, so the switch is disabled right after, while
  // setStateNoTimer above left it enabled.
  sw.setState(0);
  EXPECT_FALSE(sw.isEnabled());
  EXPECT_EQ(sw.state(), 0);
}

// The target is destroyed after being wired to three controls, and then each control is clicked.
// The test passes if nothing crashes and the controls still change their own state.
TEST_F(CustomControls, ClicksAfterTheTargetIsGoneSendNothingAndDoNotCrash) {
  auto target = std::make_unique<Target>();
  SwitchButton sw(0, target.get(), &Target::hit, host.get());
  sw.setGeometry(10, 10, 47, 23);
  PushButton push(QStringLiteral("a_idle"), QStringLiteral("a_pushed"), QStringLiteral("a_disabled"), host.get());
  push.setGeometry(100, 10, 110, 30);
  push.setAction(target.get(), &Target::hit);
  CPButton cp(QRect(300, 10, 33, 33), host.get());
  cp.setSelector(&Target::hit, target.get());
  // Calling setState with no argument gives the CP button its hit strip. Without it, the click
  // below would land outside any hit area.
  cp.setState();
  testqt::showWindow(host.get());
  // reset deletes the Target while the three controls still hold its address.
  target.reset();
  testqt::click(&sw);
  testqt::click(&push);
  // (5, 5) lies in the top-left corner, inside the top strip that the off state answers to.
  testqt::click(&cp, QPoint(5, 5));
  EXPECT_EQ(sw.state(), 1);  // the control itself still works
  EXPECT_TRUE(cp.state());
}

// ------------------------------------------------------------------ PushButton

TEST_F(CustomControls, PushButtonPicturesFollowEnabledOffAndPress) {
  Target t;
  // Three picture names are given, for idle, pushed and disabled. shownImage reports which name is
  // current.
  PushButton b(QStringLiteral("sweetspot_idle"), QStringLiteral("sweetspot_pushed"), QStringLiteral("sweetspot_disabled"),
               host.get());
  b.setGeometry(10, 10, 111, 23);
  b.setAction(&t, &Target::hit);
  testqt::showWindow(host.get());
  EXPECT_EQ(b.shownImage(), "sweetspot_idle");
  // The pushed picture shows while the button is held, and the action runs on release, not on
  // press.
  testqt::press(&b, QPoint(5, 5));
  EXPECT_EQ(b.shownImage(), "sweetspot_pushed");
  testqt::release(&b, QPoint(5, 5));
  EXPECT_EQ(t.clicks, 1);
  // Disabling switches to the disabled picture, and enabling returns to idle.
  b.setEnabled(false);
  EXPECT_EQ(b.shownImage(), "sweetspot_disabled");
  b.setEnabled(true);
  EXPECT_EQ(b.shownImage(), "sweetspot_idle");

  b.setOff(true);  // no off picture yet: nothing changes
  EXPECT_TRUE(b.isEnabled());
  EXPECT_EQ(b.shownImage(), "sweetspot_idle");

  // Once an off picture exists, setOff also disables the button. The click that follows is
  // therefore swallowed, and clicks stays at 1.
  b.setOffImage(QStringLiteral("sweetspot_off"));
  b.setOff(true);
  EXPECT_FALSE(b.isEnabled());
  EXPECT_EQ(b.shownImage(), "sweetspot_off");
  testqt::click(&b);
  EXPECT_EQ(t.clicks, 1);
  b.setOff(false);
  EXPECT_TRUE(b.isEnabled());
  EXPECT_EQ(b.shownImage(), "sweetspot_idle");
}

// ----------------------------------------------------------- SwitchImageButton

TEST_F(CustomControls, SwitchImageButtonShowsStatePicturesAndPushedWhileHeld) {
  Target t;
  SwitchImageButton b(QRect(10, 10, 36, 23), QStringLiteral("cm-inactive"), QStringLiteral("cm-active"),
                      QStringLiteral("cm-pushed"), host.get());
  // hitFrom records the sender, so the test can confirm that the button passes itself.
  b.setAction(&t, &Target::hitFrom);
  testqt::showWindow(host.get());
  EXPECT_EQ(b.state(), 0);
  EXPECT_EQ(b.shownImage(), "cm-inactive");
  testqt::press(&b, QPoint(3, 3));
  EXPECT_TRUE(b.isPushedShown());
  testqt::release(&b, QPoint(3, 3));
  EXPECT_FALSE(b.isPushedShown());
  EXPECT_EQ(b.state(), 1);  // the click flips the state ...
  EXPECT_EQ(t.clicks, 1);
  EXPECT_EQ(t.lastSender, &b);
  EXPECT_EQ(b.shownImage(), "cm-inactive");  // ... and the owner applies it
  // Passing the button's own state back through setState is what brings the picture in line with
  // it.
  b.setState(b.state());
  EXPECT_EQ(b.shownImage(), "cm-active");
  b.setState(0);
  EXPECT_EQ(b.shownImage(), "cm-inactive");
}

// -------------------------------------------------------------- AnimatedButton

TEST_F(CustomControls, AnimatedButtonClickSendsThenPlaysItsFramesOnce) {
  Target t;
  AnimatedButton b(QRect(10, 10, 83, 84), host.get());
  // The first frame is the resting picture, and the highlighted image replaces it while the button
  // is pressed.
  b.setAnimationFrames({"f0", "f1", "f2", "f3"});
  b.setHighlightedimage(QStringLiteral("pressed"));
  // A duration of 0.2 seconds keeps the wait below short, and the default 30-second limit of
  // waitFor bounds it.
  b.setAnimationDuration(0.2);
  b.setSelector(&Target::hit, &t);
  testqt::showWindow(host.get());
  EXPECT_EQ(b.shownImage(), "f0");
  testqt::press(&b, QPoint(5, 5));
  EXPECT_EQ(b.shownImage(), "pressed");
  testqt::release(&b, QPoint(5, 5));
  EXPECT_EQ(t.clicks, 1);
  // The action is sent on release, before the frames play.
  EXPECT_TRUE(b.isAnimating());
  testqt::click(&b, QPoint(5, 5));  // ignored while animating
  EXPECT_EQ(t.clicks, 1);
  // After playing its frames once, the button returns to the first frame.
  ASSERT_TRUE(testqt::waitFor([&] { return !b.isAnimating(); }));
  EXPECT_EQ(b.shownImage(), "f0");
}

TEST_F(CustomControls, AnimatedButtonReleasedOutsideOrGatedSendsNothing) {
  // Each case blocks the click a different way: the release lands outside, the button is switched
  // off, or it is disabled.
  struct Case {
    const char* what;
    bool on, enabled, releaseInside;
  } cases[] = {{"released outside", true, true, false}, {"off", false, true, true}, {"disabled", true, false, true}};
  for (const Case& c : cases) {
    Target t;
    // A new button per case, destroyed at the end of each pass, so no state carries from one case
    // to the next.
    AnimatedButton b(QRect(10, 10, 50, 50), host.get());
    b.setAnimationFrames({"f0", "f1"});
    b.setHighlightedimage(QStringLiteral("pressed"));
    b.setOffImage(QStringLiteral("off"));
    b.setDisabledImage(QStringLiteral("disabled"));
    b.setSelector(&Target::hit, &t);
    b.setOn(c.on);
    b.setEnabled(c.enabled);
    testqt::showWindow(host.get());
    const QString before = b.shownImage();
    testqt::press(&b, QPoint(5, 5));
    // Only when off or disabled must the press keep the picture it had before. In the
    // release-outside case the press itself is not checked.
    if (!c.on || !c.enabled) {
      EXPECT_EQ(b.shownImage(), before) << c.what;
    }
    // (80, 80) lies outside the 50 by 50 button.
    testqt::release(&b, c.releaseInside ? QPoint(5, 5) : QPoint(80, 80));
    EXPECT_EQ(t.clicks, 0) << c.what;
    EXPECT_FALSE(b.isAnimating()) << c.what;
  }
}

// ---------------------------------------------------------------- PresetButton

TEST_F(CustomControls, PresetButtonStepsCyclicallyAndReportsTheIndex) {
  Target t;
  PresetButton p(QRect(483, 317, 99, 113), host.get());
  p.setPresets({"Movie Theater", "Multimedia", "Voice"});
  p.setCurrentPreset(0);
  p.setAction(&Target::hit, &t);
  // Zero duration keeps the waits inside the loop short.
  p.animatedButton()->setAnimationDuration(0.0);
  testqt::showWindow(host.get());
  // The animated button sits at (8, 29) inside the 99 by 113 preset button: 29 + 84 = 113, so it
  // reaches the bottom edge.
  EXPECT_EQ(p.animatedButton()->geometry(), QRect(8, 29, 83, 84));
  EXPECT_EQ(p.dotRect(), QRectF(47, 21, 5, 4));  // (47.5, 21, 4, 4) rounded outwards
  EXPECT_EQ(p.shownName(), "Movie Theater");
  // Starting at index 0 with three names, four clicks step to 1 and 2, wrap to 0, then go to 1.
  // The final name is therefore the second one, Multimedia.
  const quint64 expected[] = {1, 2, 0, 1};
  for (quint64 want : expected) {
    // Each click first waits for the previous animation to end, because the animated button
    // ignores clicks while animating.
    ASSERT_TRUE(testqt::waitFor([&] { return !p.animatedButton()->isAnimating(); }));
    testqt::click(p.animatedButton(), QPoint(10, 10));
    EXPECT_EQ(p.selectedIndex(), want);
  }
  EXPECT_EQ(t.clicks, 4);
  EXPECT_EQ(p.shownName(), "Multimedia");
}

TEST_F(CustomControls, PresetButtonWhileOffShowsNoPressedPictureAndStaysPut) {
  Target t;
  PresetButton p(QRect(10, 10, 99, 113), host.get());
  p.setPresets({"a", "b", "c"});
  p.setCurrentPreset(1);
  p.setAction(&Target::hit, &t);
  // Switched off before showing, the off picture replaces the frames, and both texts take the
  // disabled colour.
  p.setOn(false);
  testqt::showWindow(host.get());
  EXPECT_EQ(p.animatedButton()->shownImage(), "presets_off");
  EXPECT_EQ(p.nameColor(), blueDisabledColor());
  EXPECT_EQ(p.titleColor(), blueDisabledColor());
  testqt::press(p.animatedButton(), QPoint(10, 10));
  EXPECT_EQ(p.animatedButton()->shownImage(), "presets_off");
  testqt::release(p.animatedButton(), QPoint(10, 10));
  // The index stays at 1 and no action is sent.
  EXPECT_EQ(p.selectedIndex(), 1u);
  EXPECT_EQ(t.clicks, 0);
  // Once back on, the first frame returns, and the name and title take the selected and idle
  // colours.
  p.setOn(true);
  EXPECT_EQ(p.animatedButton()->shownImage(), "presetspng_00000");
  EXPECT_EQ(p.nameColor(), blueSelectedColor());
  EXPECT_EQ(p.titleColor(), grayIdleColor());
}

TEST_F(CustomControls, PresetButtonFramesAndOutOfRangeIndex) {
  PresetButton p(QRect(10, 10, 99, 113), host.get());
  const QStringList& frames = p.animatedButton()->frames();
  // A preset button comes with 21 frames, numbered 00000 to 00020 with zero padding to five
  // digits. Frames 9 and 10 are checked to catch the padding where the digit count changes.
  ASSERT_EQ(frames.size(), 21);
  EXPECT_EQ(frames.first(), "presetspng_00000");
  EXPECT_EQ(frames.at(9), "presetspng_00009");
  EXPECT_EQ(frames.at(10), "presetspng_00010");
  EXPECT_EQ(frames.last(), "presetspng_00020");
  p.setCurrentPreset(0);  // no names: nothing
  EXPECT_EQ(p.shownName(), "");
  p.setPresets({"a", "b"});
  p.setCurrentPreset(1);
  p.setCurrentPreset(7);  // beyond the names: ignored
  EXPECT_EQ(p.selectedIndex(), 1u);
  EXPECT_EQ(p.shownName(), "b");
}

// An up-mix button starts on. One click turns it off, swaps which text shows and sends one action.
// Its frames end at number 20, like the preset button's.
TEST_F(CustomControls, UpMixButtonFlipsItsStateOnClick) {
  Target t;
  UpMixButton u(QRect(10, 10, 99, 113), host.get());
  u.setAction(&Target::hit, &t);
  u.animatedButton()->setAnimationDuration(0.0);
  testqt::showWindow(host.get());
  EXPECT_TRUE(u.isOn());
  EXPECT_TRUE(u.isOnTextShown());
  testqt::click(u.animatedButton(), QPoint(5, 5));
  EXPECT_FALSE(u.isOn());
  EXPECT_TRUE(u.isOffTextShown());
  EXPECT_EQ(t.clicks, 1);
  EXPECT_EQ(u.animatedButton()->frames().last(), "upmixpng_00020");
}

// -------------------------------------------------------------------- CPButton

TEST_F(CustomControls, CPButtonAnswersOnlyInTheHitStripOfItsState) {
  Target t;
  CPButton cp(QRect(419, 15, 33, 33), host.get());
  cp.setSelector(&Target::hit, &t);
  testqt::showWindow(host.get());
  EXPECT_EQ(cp.shownImage(), "camera_monitor_idle");
  testqt::click(&cp, QPoint(5, 5));  // no hit area before the first setState
  EXPECT_EQ(t.clicks, 0);
  // setState with no argument sets up the hit area for the current state.
  cp.setState();
  // Off: only the top 25-point strip.
  testqt::click(&cp, QPoint(30, 28));
  // At (30, 28), y 28 is below the 25-point strip, so nothing happens. At (30, 20), the point is
  // inside the strip and turns the button on.
  EXPECT_FALSE(cp.state());
  testqt::click(&cp, QPoint(30, 20));
  EXPECT_TRUE(cp.state());
  EXPECT_EQ(cp.shownImage(), "camera_monitor_active");
  // On: only the left 25-point strip.
  testqt::click(&cp, QPoint(30, 5));
  // At (30, 5), x 30 is right of the left strip, so the on state holds. At (20, 30), x 20 is below
  // 25, which turns the button off.
  EXPECT_TRUE(cp.state());
  testqt::click(&cp, QPoint(20, 30));
  EXPECT_FALSE(cp.state());
  // Only the two accepted clicks reached the target.
  EXPECT_EQ(t.clicks, 2);
}

TEST_F(CustomControls, CPButtonKeepsAToggledStateUntilDisabled) {
  CPButton cp(QRect(10, 10, 33, 33), host.get());
  testqt::showWindow(host.get());
  cp.setState();
  testqt::click(&cp, QPoint(5, 5));
  ASSERT_TRUE(cp.state());
  cp.setState(false);  // the argument does not change the state
  EXPECT_TRUE(cp.state());
  // Disabling clears the state and shows the off picture, and clicks do nothing after that.
  cp.setEnabled(false);
  EXPECT_FALSE(cp.state());
  EXPECT_EQ(cp.shownImage(), "camera_monitor_off");
  testqt::click(&cp, QPoint(5, 5));
  EXPECT_FALSE(cp.state());
  cp.setEnabled(true);
  // Re-enabling shows the idle picture rather than the active one, because disabling cleared the
  // state.
  EXPECT_EQ(cp.shownImage(), "camera_monitor_idle");
}

}  // namespace
