// The windows' style: Fusion's icons as Fusion gives them, the menu bar's overflow icon read only
// once something needs it, and a menu bar drawn alike either way, its overflow button included.
#include "widgets/application_style.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenuBar>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <memory>

#include "tests/support/qt_app.h"

namespace kv318::widgets {
namespace {

// Fusion, counting how often it is asked for the menu bar's overflow icon.
class CountingFusion final : public QProxyStyle {
 public:
  // QProxyStyle takes ownership of the Fusion instance made here, so nothing else has to delete
  // it.
  CountingFusion() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                     const QWidget* widget) const override {
    // Requests for other icons pass through uncounted, so `asked` says nothing about them.
    if (icon == SP_ToolBarHorizontalExtensionButton) ++asked;
    return QProxyStyle::standardIcon(icon, option, widget);
  }
  // Mutable because standardIcon() is const in QStyle.
  mutable int asked = 0;
};

class ApplicationStyleTest : public ::testing::Test {
 protected:
  // The application has to exist before any pixmap is made, and each test starts from plain
  // Fusion.
  void SetUp() override {
    testing::EnsureApplication<QApplication>("application_style_tests");
    QApplication::setStyle(QStringLiteral("Fusion"));
  }
  // Replaces the style a test may have installed; QApplication deletes the old one, so its
  // pointers must not be used after this.
  void TearDown() override { QApplication::setStyle(QStringLiteral("Fusion")); }
};

// Goes through QIcon::paint() rather than pixmap(), off the origin so that a wrong position shows
// too. Side 64 runs past the 40-pixel image and is clipped there.
QImage Painted(const QIcon& icon, QSize size, QIcon::Mode mode) {
  QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels; without the fill two equal drawings could compare
  // unequal.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  icon.paint(&painter, QRect(QPoint(3, 2), size), Qt::AlignCenter, mode);
  return image;
}

TEST_F(ApplicationStyleTest, TheOverflowIconIsFusionsReadOnFirstUse) {
  auto* counting = new CountingFusion;
  ApplicationStyle style(counting);
  // A separate Fusion supplies the expected icon, so asking it leaves `counting->asked` alone.
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  const QIcon expected = fusion->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton);

  const QIcon icon = style.standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton);
  // Copied before the first read, so the final count of 1 also proves that the copy shares that
  // read.
  const QIcon copy = icon;
  // Has to come before isNull(), the first query of the icon, after which the count is 1.
  EXPECT_EQ(counting->asked, 0);

  EXPECT_FALSE(icon.isNull());
  EXPECT_EQ(counting->asked, 1);
  EXPECT_EQ(icon.availableSizes(), expected.availableSizes());
  for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
    for (const int side : {6, 8, 16, 20, 32, 64}) {
      const QSize size(side, side);
      EXPECT_EQ(icon.actualSize(size, mode), expected.actualSize(size, mode)) << side;
      EXPECT_EQ(icon.pixmap(size, mode).toImage(), expected.pixmap(size, mode).toImage())
          << "mode " << mode << ", " << side << " px";
      EXPECT_EQ(Painted(copy, size, mode), Painted(expected, size, mode))
          << "mode " << mode << ", " << side << " px";
    }
  }
  // Read once, for the icon and its copies.
  EXPECT_EQ(counting->asked, 1);
}

TEST_F(ApplicationStyleTest, OtherIconsAndCallsWithAnOptionGoToFusionAtOnce) {
  auto* counting = new CountingFusion;
  ApplicationStyle style(counting);
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  QStyleOption right_to_left;
  right_to_left.direction = Qt::RightToLeft;
  const QIcon with_option =
      style.standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, &right_to_left);
  // Checked before with_option is drawn or queried: the call itself reached Fusion.
  EXPECT_EQ(counting->asked, 1);
  EXPECT_EQ(with_option.pixmap(16).toImage(),
            fusion->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, &right_to_left)
                .pixmap(16)
                .toImage());
  // Only the pixels are compared, as CountingFusion does not count this icon.
  const QIcon other = style.standardIcon(QStyle::SP_TitleBarCloseButton);
  EXPECT_EQ(other.pixmap(16).toImage(),
            fusion->standardIcon(QStyle::SP_TitleBarCloseButton).pixmap(16).toImage());
}

// A window whose menus do not fit shows the overflow button: the same pixels as with Fusion.
QImage Overflowing(int* asked_before_shown = nullptr, const CountingFusion* counting = nullptr) {
  // Built under whatever application style is current. `counting` is dereferenced only when
  // `asked_before_shown` is given, so pass both or neither.
  QMainWindow window;
  QMenuBar* bar = window.menuBar();
  if (asked_before_shown != nullptr) *asked_before_shown = counting->asked;
  for (const char* title : {"Файл", "Контроллер", "Правка", "Вид", "Справка", "Ещё одно меню"}) {
    bar->addMenu(QString::fromUtf8(title))->addAction(QStringLiteral("item"));
  }
  window.setCentralWidget(new QWidget);
  // Six titles cannot fit in 150 pixels, which forces the overflow button.
  window.setFixedSize(150, 60);
  window.show();
  QApplication::processEvents();
  return window.grab().toImage();
}

TEST_F(ApplicationStyleTest, AMenuBarReadsTheIconOnlyToShowItsOverflowButtonAndLooksAlike) {
  // Taken first, while the plain Fusion from SetUp is still in force.
  const QImage with_fusion = Overflowing();
  auto* counting = new CountingFusion;
  QApplication::setStyle(new ApplicationStyle(counting));
  // Starts at -1 so that a value never written fails the check for 0.
  int asked_when_made = -1;
  const QImage with_application_style = Overflowing(&asked_when_made, counting);
  EXPECT_EQ(asked_when_made, 0);
  EXPECT_EQ(counting->asked, 1);
  // Two null images compare equal, so without this the last check could pass on nothing.
  EXPECT_FALSE(with_fusion.isNull());
  EXPECT_EQ(with_application_style, with_fusion);
}

}  // namespace
}  // namespace kv318::widgets
