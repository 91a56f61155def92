// The shared attachment, under each program's rule: the updater's (bootloader, group '2',
// version 2) and the configurator's (application firmware, group '0').
#include "link/attachment.h"

#include <gtest/gtest.h>

#include "configurator/application_attachment.h"
#include "tests/support/fake_clock.h"
#include "tests/support/link_rig.h"
#include "tests/support/recording_log.h"
#include "tests/support/scripted_device.h"
#include "tests/updater/bootloader_script.h"
#include "updater/bootloader_attachment.h"

namespace kv318 {
namespace {

using updater::BootloaderAttachmentRule;
using updater::BootloaderCommands;

using kv318::testing::FakeClock;
using kv318::testing::MakeReport;
using kv318::testing::RecordingLog;
using kv318::testing::ScriptedDevice;
using updater::testing::Bootloader;
using Lines = std::vector<std::string>;

constexpr const char* kVendor = "www.kv318.example";
// A version refusal ends its log lines with this address, so the expected lines are built from the
// same constant that the rule is given.
constexpr const char* kSite = "www.kv318.example/support";

// The updater's attachment. Its window sets the Controller menu to the attachment's state at
// every change it is told of; `menu` records those states.
struct Fixture : kv318::testing::LinkRig {
  // The rig starts with a null device, so whatever link.AttachedDevice holds later was put there
  // by Arrive. Keep `commands` declared before `attachment`: members are built in declaration
  // order, and the rule passed to the attachment is made from `commands`.
  explicit Fixture(bool run_application = false)
      : LinkRig(nullptr),
        commands(link),
        attachment(link,
                   BootloaderAttachmentRule(link, commands, {kVendor, kSite, run_application})) {
    // The state is read back at the moment of the call, so an attachment that told of a change
    // before updating Attached() would record the wrong value. The lambda holds `this`, so a
    // Fixture must not be copied or moved.
    attachment.changed = [this](AttachmentEvent) { menu.push_back(attachment.Attached()); };
  }
  BootloaderCommands commands;
  Attachment attachment;
  std::vector<bool> menu;  // the attachment's state at every change told
};

TEST(UpdaterAttachment, AcceptsGroupTwoVersionTwo) {
  Fixture f;
  const auto device = Bootloader();
  f.attachment.Arrive(device);
  EXPECT_TRUE(f.attachment.Attached());
  EXPECT_EQ(f.link.AttachedDevice, device);
  EXPECT_TRUE(device->IsOpen());
  EXPECT_EQ(f.log.lines, (Lines{"Найдено [KV318 Bootloader]", "Номер версии прошивки - 2"}));
  // One entry means one notification for the whole arrival; a further call after the open or after
  // the group code would add another.
  EXPECT_EQ(f.menu, std::vector<bool>{true});
  // Two separate identify requests, nothing else.
  EXPECT_EQ(device->sent.size(), 2u);
}

// Arrivals that are not accepted: what is logged, and what is kept of the device.
struct RejectCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  // A factory rather than a ready device, because a scripted device uses up its replies and counts
  // its calls; the test makes a fresh one for itself.
  std::function<std::shared_ptr<ScriptedDevice>()> make;
  Lines lines;
  bool held;       // remains the link's device
  bool left_open;  // not closed again
};

class UpdaterRejections : public ::testing::TestWithParam<RejectCase> {};

// Held and open are checked apart because rejections differ in them: a wrong version leaves the
// device held and open, a failed open or a foreign group code leaves it held but closed, and
// another vendor's device is neither.
TEST_P(UpdaterRejections, LogAndState) {
  const RejectCase& c = GetParam();
  Fixture f;
  const auto device = c.make();
  f.attachment.Arrive(device);
  EXPECT_FALSE(f.attachment.Attached());
  EXPECT_EQ(f.log.lines, c.lines);
  EXPECT_EQ(f.link.AttachedDevice == device, c.held);
  EXPECT_EQ(device->IsOpen(), c.left_open);
  // A rejection is told as well, exactly once and with the state false, although nothing was
  // attached before it.
  EXPECT_EQ(f.menu, std::vector<bool>{false});
}

// The version is a two-byte number compared as a whole. 0x0200 has low byte 0 and high byte 2 and
// is logged as 512; a check that looked at the high byte alone, or swapped the two, would take it
// for the accepted version 2. A foreign group code, unlike a foreign version, is refused without a
// line.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, UpdaterRejections,
    ::testing::Values(
        RejectCase{
            "VersionThree",
            [] { return Bootloader('2', 3); },
            {"Найдено [KV318 Bootloader]", "Номер версии прошивки : 3",
             "Требуется обновление программы KV318BOOT.exe", std::string("Посетите сайт ") + kSite},
            true,
            true},
        RejectCase{
            "VersionHighByte",
            [] { return Bootloader('2', 0x0200); },
            {"Найдено [KV318 Bootloader]", "Номер версии прошивки : 512",
             "Требуется обновление программы KV318BOOT.exe", std::string("Посетите сайт ") + kSite},
            true,
            true},
        RejectCase{"ApplicationFirmware", [] { return Bootloader('0', 1); }, {}, true, false},
        RejectCase{"VendorDiffersInCase",
                   [] {
                     // Only the case of the first three letters differs from kVendor, so a
                     // comparison that ignored case would open this device.
                     auto d = std::make_shared<ScriptedDevice>("WWW.kv318.example", "KV318");
                     return d;
                   },
                   {},
                   false,
                   false},
        RejectCase{"OtherHidDevice",
                   [] { return std::make_shared<ScriptedDevice>("Logitech", "Mouse"); },
                   {},
                   false,
                   false},
        RejectCase{"OpenFails",
                   [] {
                     auto d = Bootloader();
                     // The single line shows the order of the steps: the line that the bootloader
                     // was found comes only after the group code has been read, which a failed
                     // open never reaches.
                     d->open_result = false;
                     return d;
                   },
                   {"Ошибка подключения к [KV318 Bootloader]"},
                   true,
                   false},
        RejectCase{"OpenRefusedForLackOfRights",
                   [] {
                     auto d = Bootloader();
                     d->open_result = false;
                     // The flag matters together with the failed open: it adds the line about
                     // access rights after the ordinary failure line.
                     d->access_denied = true;
                     return d;
                   },
                   {"Ошибка подключения к [KV318 Bootloader]",
                    "Нет доступа к scripted: установите правило udev 70-kv318.rules (README, "
                    "«Права доступа»)"},
                   true,
                   false},
        RejectCase{"GroupCodeUnreadable",
                   [] {
                     auto d = Bootloader();
                     // With no replies queued the first identify request fails in all its tries.
                     // The device is closed again but stays the link's device.
                     d->replies.clear();
                     return d;
                   },
                   {"Ошибка чтения группового кода"},
                   true,
                   false},
        RejectCase{"VersionUnreadable",
                   [] {
                     auto d = Bootloader();
                     // One reply serves the group code and leaves nothing for the second identify
                     // request. That reply already carries version 2, yet the version counts as 0,
                     // since it is taken from the second request alone. The 0 then goes the way of
                     // any wrong version, with the device left open.
                     d->replies = {MakeReport({0x1D, '2', 2, 0})};
                     return d;
                   },
                   {"Найдено [KV318 Bootloader]", "Ошибка чтения номера версии прошивки",
                    "Номер версии прошивки : 0", "Требуется обновление программы KV318BOOT.exe",
                    std::string("Посетите сайт ") + kSite},
                   true,
                   true}),
    [](const ::testing::TestParamInfo<RejectCase>& row) { return std::string(row.param.name); });

TEST(UpdaterAttachment, OtherVendorIsNotOpenedNorRemembered) {
  Fixture f;
  const auto mouse = std::make_shared<ScriptedDevice>("Logitech", "Mouse");
  f.attachment.Arrive(mouse);
  // The vendor name is judged before the open, so a foreign device is neither opened nor sent a
  // request.
  EXPECT_EQ(mouse->open_calls, 0);
  EXPECT_TRUE(mouse->sent.empty());
  EXPECT_EQ(f.link.AttachedDevice, nullptr);
}

TEST(UpdaterAttachment, RunAppStartsTheApplicationAfterTheVersionLine) {
  Fixture f(/*run_application=*/true);
  const auto device = Bootloader();
  // Queued behind the replies that the two identify requests use up, so it answers the third
  // request, 0xA0.
  device->replies.push_back(MakeReport({0xA0, 1}));
  f.attachment.Arrive(device);
  // An assertion that stops the test, because the next line indexes the third request and would
  // read past the end if it were missing.
  ASSERT_EQ(device->sent.size(), 3u);
  EXPECT_EQ(device->sent[2], MakeReport({0xA0}));
  EXPECT_EQ(f.log.lines, (Lines{"Найдено [KV318 Bootloader]", "Номер версии прошивки - 2"}));
  // Its failure is not reported and the device stays attached.
  Fixture g(true);
  // Its script ends after identification, so the run request gets no reply.
  const auto silent = Bootloader();
  g.attachment.Arrive(silent);
  // Two identify requests plus three tries of the run request make five.
  EXPECT_EQ(silent->sent.size(), 5u);
  EXPECT_TRUE(g.attachment.Attached());
  EXPECT_EQ(g.log.lines.size(), 2u);
}

TEST(UpdaterAttachment, OneDeviceAtATime) {
  Fixture f;
  const auto first = Bootloader();
  const auto second = Bootloader();
  f.attachment.Arrive(first);
  f.attachment.Arrive(second);
  // While a device is attached a further arrival stops before the open, even though this one would
  // be accepted on its own.
  EXPECT_EQ(second->open_calls, 0);
  EXPECT_TRUE(second->sent.empty());
  EXPECT_EQ(f.link.AttachedDevice, first);
  EXPECT_EQ(f.menu, std::vector<bool>{true});  // the ignored arrival does not touch the menu
  EXPECT_EQ(f.log.lines.size(), 2u);
  // Removing the first does not take the second over.
  f.attachment.Remove(first);
  // The ignored arrival was not put aside for later: after the removal the link is empty, although
  // the second device was never removed.
  EXPECT_FALSE(f.attachment.Attached());
  EXPECT_EQ(f.link.AttachedDevice, nullptr);
  EXPECT_EQ(f.log.lines.back(), "Извлечено [KV318 Bootloader]");
  EXPECT_TRUE(second->sent.empty());
}

// Each block has its own fixture, so no state passes between them, and SCOPED_TRACE names the
// block in a failure.
TEST(UpdaterAttachment, Removals) {
  {
    SCOPED_TRACE("the attached device");
    Fixture f;
    const auto device = Bootloader();
    f.attachment.Arrive(device);
    f.attachment.Remove(device);
    EXPECT_FALSE(f.attachment.Attached());
    EXPECT_EQ(device->close_calls, 1);
    EXPECT_EQ(f.menu, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.log.lines.back(), "Извлечено [KV318 Bootloader]");
  }
  {
    SCOPED_TRACE("closing fails");
    Fixture f;
    const auto device = Bootloader();
    // Affects only the close; the arrival before it succeeds as usual.
    device->close_result = false;
    f.attachment.Arrive(device);
    f.attachment.Remove(device);
    EXPECT_FALSE(f.attachment.Attached());
    EXPECT_EQ(f.menu, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.log.lines.back(), "Ошибка извлечения [KV318 Bootloader]");
    // Two lines from the arrival and one from the removal: the failure line replaces the removal
    // line and is not added to it.
    EXPECT_EQ(f.log.lines.size(), 3u);
  }
  {
    SCOPED_TRACE("another HID device");
    Fixture f;
    const auto device = Bootloader();
    f.attachment.Arrive(device);
    // A removal counts only for the device the link holds; for another one the state, the link and
    // the log stay as they were.
    f.attachment.Remove(std::make_shared<ScriptedDevice>("Logitech", "Mouse"));
    EXPECT_TRUE(f.attachment.Attached());
    EXPECT_EQ(f.link.AttachedDevice, device);
    EXPECT_EQ(f.log.lines.size(), 2u);
  }
  {
    SCOPED_TRACE("a rejected device held");
    Fixture f;
    const auto device = Bootloader('2', 3);
    f.attachment.Arrive(device);
    // Counted after the arrival, which has logged its version lines, so the comparison below sees
    // only what the removal adds.
    const std::size_t lines = f.log.lines.size();
    f.attachment.Remove(device);
    EXPECT_EQ(f.link.AttachedDevice, nullptr);
    EXPECT_EQ(f.log.lines.size(), lines);
    // This device was held and open but never attached. Its removal just clears the link, with no
    // line and no CloseFile call.
    EXPECT_EQ(device->close_calls, 0);
  }
}

TEST(UpdaterAttachment, RemovalDuringIdentificationFailsTheRestQuietly) {
  // The device leaves during the 10 ms wait after a bad identify reply.
  Fixture f;
  const auto device = Bootloader();
  // The reply does not echo the identify code 0x1D, so the try counts as a bad reply and takes the
  // wait in which the hook below runs.
  device->replies = {MakeReport({0x00})};
  // Remove runs here inside Arrive, as it would from an event loop pumped during the wait. The
  // hook must be set before Arrive, and the references it captures outlive the call.
  f.clock.on_pump = [&](std::uint32_t) { f.attachment.Remove(device); };
  f.attachment.Arrive(device);
  EXPECT_FALSE(f.attachment.Attached());
  EXPECT_EQ(f.link.AttachedDevice, nullptr);
  // The tries that remain find no device and add nothing of their own. There is no removal line
  // either, since the device was never attached.
  EXPECT_EQ(f.log.lines, Lines{"Ошибка чтения группового кода"});
  // The removal and the failed arrival both meet the same open device, and together they close it
  // once.
  EXPECT_EQ(device->close_calls, 1);
}

// The configurator's attachment. Its window shows the state in the log's colour: aqua once a
// device is attached, yellow after a failed open and after the attached device has gone.
struct AppFixture : kv318::testing::LinkRig {
  // As in the updater's fixture, `commands` must be declared before `attachment`, whose rule is
  // made from it.
  AppFixture()
      : LinkRig(nullptr),
        commands(link),
        attachment(link, configurator::ApplicationAttachmentRule(commands, kVendor)) {
    // Records the event itself and not the state, because several events share the state false and
    // differ only in their kind.
    attachment.changed = [this](AttachmentEvent event) { events.push_back(event); };
  }
  configurator::ConfiguratorCommands commands;
  Attachment attachment;
  std::vector<AttachmentEvent> events;
};

// The application firmware of that group code, answering one identification.
std::shared_ptr<ScriptedDevice> Application(std::uint8_t group = '0') {
  auto device = std::make_shared<ScriptedDevice>(kVendor, "KV318");
  // One reply is enough, because this rule takes all it needs from a single identify request,
  // where the updater's sends two.
  device->replies = {MakeReport({0x1D, group, 1, 0})};
  return device;
}

// The three flags are independent: a device whose open failed is held but neither attached nor
// open.
struct AppCase {
  const char* name;
  std::function<std::shared_ptr<ScriptedDevice>()> make;
  Lines lines;
  bool attached;
  bool held;  // remains the link's device
  bool open;
  AttachmentEvent event;
  std::size_t requests;  // identify requests sent
};

class ConfiguratorArrivals : public ::testing::TestWithParam<AppCase> {};

// Each arrival must tell exactly one event, whatever its outcome.
TEST_P(ConfiguratorArrivals, LogStateAndEvent) {
  const AppCase& c = GetParam();
  AppFixture f;
  const auto device = c.make();
  f.attachment.Arrive(device);
  EXPECT_EQ(f.attachment.Attached(), c.attached);
  EXPECT_EQ(f.log.lines, c.lines);
  EXPECT_EQ(f.link.AttachedDevice == device, c.held);
  EXPECT_EQ(device->IsOpen(), c.open);
  EXPECT_EQ(f.events, std::vector<AttachmentEvent>{c.event});
  // Compares the contents and not just the count: every request must be a bare 0x1D with zeros
  // after it, and a count of 0 means an empty list.
  EXPECT_EQ(device->sent, std::vector<Report>(c.requests, MakeReport({0x1D})));
  // The configurator never waits between its tries.
  EXPECT_TRUE(f.clock.waits.empty());
}

// Two rows end in kPassedOver and differ in the log: a device that does not identify itself leaves
// a line after three tries, while one with group '2' answers the first request and is dropped
// silently. Both are closed again but stay held.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, ConfiguratorArrivals,
    ::testing::Values(
        AppCase{"Accepted",
                [] { return Application(); },
                {"USB-устройство KV318 подключено"},
                true,
                true,
                true,
                AttachmentEvent::kAttached,
                1},
        AppCase{"WrongVendor",
                [] { return std::make_shared<ScriptedDevice>("WWW.kv318.example", "KV318"); },
                {},
                false,
                false,
                false,
                AttachmentEvent::kOtherDevice,
                0},
        AppCase{"OpenFails",
                [] {
                  auto d = Application();
                  d->open_result = false;
                  return d;
                },
                {"Ошибка подключения к USB-устройству"},
                false,
                true,
                false,
                AttachmentEvent::kOpenFailed,
                0},
        AppCase{"OpenRefusedForLackOfRights",
                [] {
                  auto d = Application();
                  d->open_result = false;
                  d->access_denied = true;
                  return d;
                },
                {"Ошибка подключения к USB-устройству",
                 "Нет доступа к scripted: установите правило udev 70-kv318.rules (README, "
                 "«Права доступа»)"},
                false,
                true,
                false,
                AttachmentEvent::kOpenFailed,
                0},
        AppCase{"IdentifyFails",
                [] {
                  auto d = Application();
                  d->replies.clear();
                  return d;
                },
                {"Ошибка чтения группового кода"},
                false,
                true,
                false,
                AttachmentEvent::kPassedOver,
                3},
        AppCase{"BootloaderIsPassedOverSilently",
                [] { return Application('2'); },
                {},
                false,
                true,
                false,
                AttachmentEvent::kPassedOver,
                1}),
    [](const ::testing::TestParamInfo<AppCase>& row) { return std::string(row.param.name); });

TEST(ConfiguratorAttachment, Removals) {
  {
    SCOPED_TRACE("the attached device");
    AppFixture f;
    const auto device = Application();
    f.attachment.Arrive(device);
    f.attachment.Remove(device);
    EXPECT_FALSE(f.attachment.Attached());
    EXPECT_EQ(f.link.AttachedDevice, nullptr);
    EXPECT_EQ(device->close_calls, 1);
    EXPECT_EQ(f.log.lines.back(), "USB-устройство KV318 извлечено");
    EXPECT_EQ(f.events, (std::vector{AttachmentEvent::kAttached, AttachmentEvent::kRemoved}));
  }
  {
    SCOPED_TRACE("closing fails");
    AppFixture f;
    const auto device = Application();
    device->close_result = false;
    f.attachment.Arrive(device);
    f.attachment.Remove(device);
    EXPECT_FALSE(f.attachment.Attached());
    EXPECT_EQ(f.log.lines,
              (Lines{"USB-устройство KV318 подключено", "Ошибка извлечения USB-устройства"}));
    // A failed close has its own event, yet the device is detached just as after a good one.
    EXPECT_EQ(f.events, (std::vector{AttachmentEvent::kAttached, AttachmentEvent::kRemoveFailed}));
  }
  {
    SCOPED_TRACE("a second device is neither opened nor remembered, nor its removal seen");
    AppFixture f;
    const auto first = Application();
    const auto second = Application();
    f.attachment.Arrive(first);
    f.attachment.Arrive(second);
    // The link never held this device, so its removal must not detach the first one or tell an
    // event.
    f.attachment.Remove(second);
    EXPECT_EQ(second->open_calls, 0);
    EXPECT_TRUE(f.attachment.Attached());
    EXPECT_EQ(f.link.AttachedDevice, first);
    EXPECT_EQ(f.events, std::vector{AttachmentEvent::kAttached});
  }
  {
    SCOPED_TRACE("a passed-over device is forgotten without a word");
    AppFixture f;
    const auto device = Application('2');
    f.attachment.Arrive(device);
    f.attachment.Remove(device);
    EXPECT_EQ(f.link.AttachedDevice, nullptr);
    EXPECT_TRUE(f.log.lines.empty());
    // Only the arrival's event is there: removing a device that was held but not attached clears
    // the link and tells nothing.
    EXPECT_EQ(f.events, std::vector{AttachmentEvent::kPassedOver});
  }
}

TEST(ConfiguratorAttachment, ReleaseLetsGoWithoutAWord) {
  AppFixture f;
  const auto device = Application();
  device->close_result = false;  // an error from closing is ignored
  f.attachment.Arrive(device);
  // Detaches from the program's side: the device is closed and the link cleared, but neither an
  // event nor a removal line follows.
  f.attachment.Release();
  EXPECT_FALSE(f.attachment.Attached());
  EXPECT_EQ(f.link.AttachedDevice, nullptr);
  EXPECT_EQ(device->close_calls, 1);
  EXPECT_EQ(f.log.lines, Lines{"USB-устройство KV318 подключено"});
  EXPECT_EQ(f.events, std::vector{AttachmentEvent::kAttached});
  // Its removal is then no concern of the attachment's.
  f.attachment.Remove(device);
  EXPECT_EQ(f.log.lines.size(), 1u);
}

// Who the attached device said it was stays with the attachment while it is attached, so that
// nobody need ask again.
TEST(ConfiguratorAttachment, KeepsTheIdentityOfTheAttachedDevice) {
  AppFixture f;
  const auto device = std::make_shared<ScriptedDevice>(kVendor, "KV318");
  // After the code and the group, the version comes low byte first, 0x03 0x01 giving 0x0103, and
  // the last four bytes come high byte first, 0x80 0x00 0x00 0x2A giving 0x8000002A. The differing
  // orders make a mix-up of either field visible.
  device->replies = {MakeReport({0x1D, '0', 0x03, 0x01, 0x80, 0x00, 0x00, 0x2A})};
  f.attachment.Arrive(device);
  ASSERT_TRUE(f.attachment.Attached());
  EXPECT_EQ(f.attachment.AttachedIdentity(), (Identity{'0', 0x0103, 0x8000002Au}));
  EXPECT_EQ(device->sent.size(), 1u);
  f.attachment.Remove(device);
  // The identity goes with the device, so a later reader gets the default value and not the last
  // unit's.
  EXPECT_EQ(f.attachment.AttachedIdentity(), Identity{});
}

}  // namespace
}  // namespace kv318
