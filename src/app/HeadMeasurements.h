// The "Personalization" section of the settings panel: head circumference
// and inter-aural arc, typed in centimetres or inches, checked against fixed
// ranges, kept in the settings in centimetres ("Circumference",
// "InterAural"; display unit under "Measurement") and sent to the engine.
//
// Thread contract: created, used and destroyed on the main thread. Only the
// storing of the display unit runs on a background queue; it holds its own
// shared lock and the settings object, never the panel, so it may outlive it.
#pragma once

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>

#include "CustomViews.h"

class AppUserDefaults;
class PushButton;
class SimpleLabel;
class SwitchImageButton;
class HeadMeasurments;

// Where the panel sends the accepted sizes (centimetres). The default sends
// them to the application's engine controller.
struct HeadSizeSink {
  std::function<void(float)> circumference;
  std::function<void(float)> interAuralArc;
  static HeadSizeSink engine();
};

// An entry field whose edits the panel vets before they happen (typed keys,
// Return and pasted text alike) and whose end of editing it hears.
class HeadMeasurementField : public XTextView {
  Q_OBJECT
 public:
  HeadMeasurementField(const QRect& frame, HeadMeasurments* owner, QWidget* parent);
  bool isEditing() const { return m_editing; }
  void setEditing(bool on) { m_editing = on; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool vet(const QString& replacement);

  HeadMeasurments* m_owner;
  bool m_editing = false;
};

class HeadMeasurments : public QWidget {
  Q_OBJECT
 public:
  static constexpr float kDefaultCircumference = 55.0f;
  static constexpr float kDefaultInterAural = 25.0f;
  static constexpr double kCircumferenceMin = 35.0, kCircumferenceMax = 75.0;
  static constexpr double kInterAuralMin = 15.0, kInterAuralMax = 40.0;
  static constexpr double kCmPerInch = 2.54;
  static constexpr int kMaxChars = 4;

  explicit HeadMeasurments(const QRect& frame, QWidget* parent = nullptr);
  HeadMeasurments(const QRect& frame, AppUserDefaults& defaults, HeadSizeSink sink, QWidget* parent = nullptr);

  void cantimetersPressed();
  void inchesPressed();
  void openPdf();
  void saveDefaults();
  float toInchesiFneeded(float cm) const;
  void endEditing();

  // The fields' delegate methods. `start`/`length` give the replaced range.
  bool textViewShouldChangeTextInRange(HeadMeasurementField* field, int start, int length,
                                       const QString& replacement);
  void textDidEndEditing(HeadMeasurementField* field);
  void textViewDidChangeSelection(HeadMeasurementField* field);

  // A QObject with a cancelPopUpButtons() slot or invokable; held weakly.
  void setDelegate(QObject* delegate) { m_delegate = delegate; }

  bool isInches() const { return m_bIsInches; }
  HeadMeasurementField* circumferenceField() const { return m_circumferenceField; }
  HeadMeasurementField* interAuralArcField() const { return m_interAuralArcField; }
  SwitchImageButton* cmButton() const { return m_cmButton; }
  SwitchImageButton* inButton() const { return m_inButton; }
  PushButton* helpButton() const { return m_helpButton; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void build();
  void confirm(HeadMeasurementField* field);
  double enteredCm(HeadMeasurementField* field) const;
  void showStored(HeadMeasurementField* field);
  void applyFieldStyle(HeadMeasurementField* field);
  void store(bool circumference, float cm);
  QString format(double value) const;

  AppUserDefaults& m_defaults;
  HeadSizeSink m_sink;
  std::shared_ptr<std::mutex> m_storeLock = std::make_shared<std::mutex>();
  HeadMeasurementField* m_circumferenceField = nullptr;
  HeadMeasurementField* m_interAuralArcField = nullptr;
  SwitchImageButton* m_cmButton = nullptr;
  SwitchImageButton* m_inButton = nullptr;
  PushButton* m_helpButton = nullptr;
  bool m_bIsInches = false;
  QPointer<QObject> m_delegate;
};
