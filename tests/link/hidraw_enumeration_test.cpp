// How the hidraw backend turns two looks at the nodes into arrivals and removals.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <map>
#include <string>
#include <vector>

#include "link/hidraw/enumeration.h"
#include "link/hidraw/hidraw_controller.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"

namespace kv318 {
namespace {

// The default names are presentable ones, so a test that is not about names only has to give the
// path and the identity.
HidrawNode Node(const std::string& node, const std::string& identity,
                const QString& vendor = "www.kv318.example", const QString& product = "KV318") {
  return HidrawNode{node, identity, vendor, product, {}};
}

// Reduces the nodes to their paths but keeps their order, so that comparing the result also checks
// the order of arrival.
std::vector<std::string> Nodes(const std::vector<HidrawNode>& nodes) {
  std::vector<std::string> names;
  for (const HidrawNode& node : nodes) names.push_back(node.node);
  return names;
}

// One comparison: what was known before, what the new look finds, and the paths that must be
// reported as gone and as new.
struct Case {
  const char* name;
  std::map<std::string, std::string> known;  // identity by node
  std::vector<HidrawNode> present;
  std::vector<std::string> removed;
  std::vector<std::string> arrived;
};

TEST(HidrawEnumeration, ComparesALookWithWhatIsKnown) {
  // A device is its path and identity together. When hidraw0 goes from "a 1:5" to "b 1:6", the
  // path is both removed and arrived, though the node was there in both looks. A node whose vendor
  // or product name holds a control character counts as absent: it does not arrive, and if it was
  // known it is removed. Empty names are no reason to pass it over.
  const std::vector<Case> cases = {
      {"nothing before, nothing now", {}, {}, {}, {}},
      {"the same device on the same node",
       {{"/dev/hidraw0", "a 1:5"}},
       {Node("/dev/hidraw0", "a 1:5")},
       {},
       {}},
      {"a device plugged in", {}, {Node("/dev/hidraw0", "a 1:5")}, {}, {"/dev/hidraw0"}},
      {"a device pulled out", {{"/dev/hidraw0", "a 1:5"}}, {}, {"/dev/hidraw0"}, {}},
      // The kernel hands a returning device the lowest free node: often the one it had.
      {"a device back on its own node",
       {{"/dev/hidraw0", "a 1:5"}},
       {Node("/dev/hidraw0", "b 1:6")},
       {"/dev/hidraw0"},
       {"/dev/hidraw0"}},
      {"a device back on another node",
       {{"/dev/hidraw0", "a 1:5"}},
       {Node("/dev/hidraw1", "b 1:6")},
       {"/dev/hidraw0"},
       {"/dev/hidraw1"}},
      {"one of two pulled out",
       {{"/dev/hidraw0", "a 1:5"}, {"/dev/hidraw1", "c 1:7"}},
       {Node("/dev/hidraw1", "c 1:7")},
       {"/dev/hidraw0"},
       {}},
      {"arrivals come in node order",
       {},
       {Node("/dev/hidraw2", "z"), Node("/dev/hidraw0", "x"), Node("/dev/hidraw1", "y")},
       {},
       {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"}},
      {"a product name that could forge a log line is passed over",
       {},
       {Node("/dev/hidraw0", "a", "www.kv318.example", "KV318\nПодключено [X]")},
       {},
       {}},
      {"a vendor name with a control character is passed over",
       {},
       {Node("/dev/hidraw0", "a", QString("www\x1b[2Jkv318"), "KV318")},
       {},
       {}},
      {"a known device whose names turn unpresentable leaves",
       {{"/dev/hidraw0", "a"}},
       {Node("/dev/hidraw0", "a", "www.kv318.example", QString("KV\r318"))},
       {"/dev/hidraw0"},
       {}},
      {"a device without names is still a device",
       {},
       {Node("/dev/hidraw3", "d", "", "")},
       {},
       {"/dev/hidraw3"}},
  };
  for (const Case& c : cases) {
    const EnumerationChanges changes = CompareEnumeration(c.known, c.present);
    EXPECT_EQ(changes.removed, c.removed) << c.name;
    // The vectors are compared in order, so nodes found as 2, 0, 1 must be reported as 0, 1, 2.
    EXPECT_EQ(Nodes(changes.arrived), c.arrived) << c.name;
  }
}

// The controller over an enumeration the test controls: the devices of the first look arrive once
// the event loop runs; a device that comes back on its node between two polls is one removal of
// the old object and one arrival of a new one.
TEST(HidrawEnumeration, TheControllerReportsWhatTheLooksSay) {
  // The controller reports from the event loop, which needs an application object to exist first.
  testing::EnsureApplication("hidraw_enumeration_tests");
  std::vector<HidrawNode> present = {Node("/dev/hidraw0", "a 1:5"), Node("/dev/hidraw1", "c 1:7")};
  // The lambda reads the vector by reference, so each later edit of present is what the next poll
  // finds.
  auto controller = CreateHidrawController(nullptr, [&] { return present; });
  std::vector<HidDevicePtr> arrived;
  std::vector<HidDevicePtr> removed;
  // Connecting after the controller is created loses nothing, since the first arrivals wait for
  // the event loop and that first runs in PumpUntil below.
  QObject::connect(controller.get(), &HidDeviceController::Arrival,
                   [&](HidDevicePtr device) { arrived.push_back(device); });
  QObject::connect(controller.get(), &HidDeviceController::Removal,
                   [&](HidDevicePtr device) { removed.push_back(device); });
  // Stops the test on a timeout, because the lines below index into arrived.
  ASSERT_TRUE(testing::PumpUntil([&] { return arrived.size() == 2; }));
  EXPECT_EQ(arrived[0]->Path(), "/dev/hidraw0");
  EXPECT_EQ(arrived[0]->VendorName(), "www.kv318.example");
  EXPECT_EQ(arrived[0]->ProductName(), "KV318");
  EXPECT_EQ(arrived[1]->Path(), "/dev/hidraw1");
  EXPECT_TRUE(removed.empty());

  const HidDevicePtr first = arrived[0];
  // Only the identity changes and the path stays, as when a device is unplugged and plugged in
  // again between two polls.
  present[0].identity = "b 1:6";
  ASSERT_TRUE(testing::PumpUntil([&] { return arrived.size() == 3; }));
  // The wait above was for the arrival alone, so finding the removal here shows that it was
  // reported no later than the new device.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], first);
  // The returning device must be a new object even though its path is the same; whoever still has
  // the old one holds a device that is gone.
  EXPECT_NE(arrived[2], first);
  EXPECT_EQ(arrived[2]->Path(), "/dev/hidraw0");

  // Takes out hidraw1 and leaves hidraw0 with its new identity, so exactly one more removal is due
  // and no arrival.
  present.erase(present.begin() + 1);
  ASSERT_TRUE(testing::PumpUntil([&] { return removed.size() == 2; }));
  // The removal carries the very object that was announced on arrival, so a listener can find its
  // device by comparing pointers.
  EXPECT_EQ(removed[1], arrived[1]);
  testing::PumpFor(300);  // a further poll or two changes nothing
  EXPECT_EQ(arrived.size(), 3u);
  EXPECT_EQ(removed.size(), 2u);
}

}  // namespace
}  // namespace kv318
