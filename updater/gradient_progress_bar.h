#pragma once

#include <QColor>
#include <QWidget>

namespace kv318::updater {

// A smooth progress bar filled with a left-to-right colour gradient (blue to lime), on the
// parent's colour. Range 0..100.
class GradientProgressBar final : public QWidget {
  Q_OBJECT

 public:
  explicit GradientProgressBar(QWidget* parent = nullptr);

  int position() const { return position_; }
  // Kept inside 0..100.
  void setPosition(int position);
  // Paints at once, unless what is on screen already shows the current position.
  void repaintIfChanged();
  QColor barColorFrom() const { return from_; }
  QColor barColorTo() const { return to_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int position_ = 0;
  int painted_position_ = -1;
  QColor from_{Qt::blue};
  QColor to_{Qt::green};  // Qt::green is pure (0, 255, 0): lime
};

}  // namespace kv318::updater
