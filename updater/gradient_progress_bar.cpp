/*
 * Draws a horizontal bar from a clamped position and remembers the last one painted, so forced
 * repaints can be skipped.
 */
#include "updater/gradient_progress_bar.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

namespace kv318::updater {

GradientProgressBar::GradientProgressBar(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(false);
}

void GradientProgressBar::setPosition(int position) {
  position = std::clamp(position, 0, 100);
  if (position == position_) return;
  position_ = position;
  // Only queues a paint; repaintIfChanged() is what draws without returning to the event loop.
  update();
}

void GradientProgressBar::repaintIfChanged() {
  if (painted_position_ != position_) repaint();
}

void GradientProgressBar::paintEvent(QPaintEvent* /*event*/) {
  painted_position_ = position_;
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  // Truncates: 50 pixels wide at position 1 gives 0, leaving just the background.
  const int filled = width() * position_ / 100;
  if (filled <= 0) return;
  // The gradient spans the whole bar; the filled part shows its share of it.
  QLinearGradient gradient(0, 0, width(), 0);
  gradient.setColorAt(0, from_);
  gradient.setColorAt(1, to_);
  painter.fillRect(QRect(0, 0, filled, height()), gradient);
}

}  // namespace kv318::updater
