#include "widgets/application_style.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOption>
#include <memory>
#include <optional>

namespace kv318::widgets {

namespace {

// An icon of the base style, asked for the first time anything needs it. Whatever the engine is
// asked then goes to that icon. The icon is what the base style answers for a call without a
// widget and with the layout direction of the moment the icon was handed out, which is all the
// style uses for its standard icons.
class DeferredStandardIcon final : public QIconEngine {
 public:
  DeferredStandardIcon(const QStyle* base, QStyle::StandardPixmap which)
      : state_(std::make_shared<State>()) {
    state_->base = base;
    state_->which = which;
    state_->direction = QGuiApplication::layoutDirection();
  }

  // Each call reaches the icon as QIcon would have passed it to the icon's own engine, where the
  // public calls allow: exactly for its pixmaps and painting, at any device pixel ratio of 1 or
  // more; its actual size exactly where the application's ratio is 1 (above, QIcon scales the
  // size asked for once more).
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // As the icon's engine paints: its pixmap for the rectangle, in the device's pixels, drawn
    // into it (QIcon::paint has already sized and placed the rectangle).
    const QPaintDevice* device = painter->device();
    const qreal ratio = device != nullptr ? device->devicePixelRatio() : qApp->devicePixelRatio();
    painter->drawPixmap(rect, Icon().pixmap(rect.size(), ratio, mode, state));
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Icon().actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Icon().pixmap(size, 1.0, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    // QIcon asks for the size in device pixels and passes the ratio.
    return Icon().pixmap(scale > 1.0 ? size / scale : size, scale, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return Icon().availableSizes(mode, state);
  }
  QString iconName() override { return Icon().name(); }
  bool isNull() override { return Icon().isNull(); }
  void addPixmap(const QPixmap& pixmap, QIcon::Mode mode, QIcon::State state) override {
    Icon().addPixmap(pixmap, mode, state);
  }
  void addFile(const QString& file_name, const QSize& size, QIcon::Mode mode,
               QIcon::State state) override {
    Icon().addFile(file_name, size, mode, state);
  }
  QString key() const override { return QStringLiteral("KV318DeferredStandardIcon"); }
  // QIcon clones its engine before it changes a shared one: the copy has the icon of its own.
  QIconEngine* clone() const override {
    auto* copy = new DeferredStandardIcon(*this);
    copy->state_ = std::make_shared<State>(*state_);
    return copy;
  }

 private:
  struct State {
    QPointer<const QStyle> base;
    QStyle::StandardPixmap which = QStyle::SP_CustomBase;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    std::optional<QIcon> icon;
  };

  DeferredStandardIcon(const DeferredStandardIcon& other) = default;

  QIcon& Icon() {
    if (!state_->icon) {
      QStyleOption option;
      option.direction = state_->direction;
      // The style outlives the windows that show its icons; a style already gone gives none.
      state_->icon = state_->base ? state_->base->standardIcon(state_->which, &option) : QIcon();
    }
    return *state_->icon;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

ApplicationStyle::ApplicationStyle(QStyle* base)
    : QProxyStyle(base != nullptr ? base : QStyleFactory::create(QStringLiteral("Fusion"))) {}

QIcon ApplicationStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                                     const QWidget* widget) const {
  // Only the icon every menu bar asks for when it is made; an option given says the direction.
  if (icon == SP_ToolBarHorizontalExtensionButton && option == nullptr) {
    return QIcon(new DeferredStandardIcon(baseStyle(), icon));
  }
  return QProxyStyle::standardIcon(icon, option, widget);
}

}  // namespace kv318::widgets
