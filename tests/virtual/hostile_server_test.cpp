// The virtual-device client against a fake server that misbehaves: whatever it sends, the client
// gives false results or ignores it, and neither crashes nor hangs.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/virtual/virtual_device_controller.h"
#include "tests/support/reports.h"
#include "tests/virtual/virtual_test_support.h"

namespace kv318 {
namespace {

using testing::EnsureApplication;
using testing::PumpFor;
using testing::Recorder;
using testing::RunUntil;

// What the fake server does with one request.
struct Response {
  QByteArray bytes;    // written back as they are
  bool close = false;  // then the connection is closed
};

// A server on its own thread, so that it can answer while the client waits synchronously.
// `greeting` is written to every new connection (or the n-th of `greetings` to the n-th, the last
// to those after); `respond` decides the answer to each request line (it runs on the server's
// thread).
class FakeServer : public QThread {
 public:
  FakeServer(QString path, QByteArray greeting, std::function<Response(const QJsonObject&)> respond)
      : FakeServer(std::move(path), std::vector<QByteArray>{std::move(greeting)},
                   std::move(respond)) {}
  FakeServer(QString path, std::vector<QByteArray> greetings,
             std::function<Response(const QJsonObject&)> respond)
      : path_(std::move(path)), greetings_(std::move(greetings)), respond_(std::move(respond)) {}
  ~FakeServer() override { Stop(); }

  bool Begin() {
    start();
    listening_.acquire();
    return ok_;
  }
  void Stop() {
    if (!isRunning()) return;
    quit();
    wait();
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Each request as it came, and whether the next one had come with it.
  struct Seen {
    QJsonObject request;
    bool with_next;
  };
  std::vector<Seen> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 protected:
  void run() override {
    QLocalServer server;
    ok_ = server.listen(path_);
    listening_.release();
    if (!ok_) return;
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
      while (QLocalSocket* socket = server.nextPendingConnection()) {
        socket->write(
            greetings_[std::min<std::size_t>(std::size_t(connections_++), greetings_.size() - 1)]);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
          while (socket->canReadLine()) {
            const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
            ++requests_;
            {
              const std::lock_guard lock(mutex_);
              seen_.push_back({request, socket->canReadLine()});
            }
            const Response response = respond_(request);
            socket->write(response.bytes);
            socket->flush();
            if (response.close) {
              socket->disconnectFromServer();
              return;
            }
          }
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    exec();
  }

 private:
  QString path_;
  std::vector<QByteArray> greetings_;
  std::function<Response(const QJsonObject&)> respond_;
  QSemaphore listening_;
  bool ok_ = false;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

QByteArray Json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
}
QByteArray ReplyLine(const QJsonObject& request, bool ok, const char* data = nullptr) {
  QJsonObject reply{{"reply", request["seq"]}, {"ok", ok}};
  if (data != nullptr) reply.insert("data", data);
  return Json(reply);
}

constexpr char kGoodData[] = "001d30010012345678";
// The arrival of a KV318 as device 1, and the greeting of a server with it alone.
const QByteArray kArrival =
    R"({"event":"arrival","device":1,"vendor":"www.kv318.example","product":"KV318"})"
    "\n";
const QByteArray kGreeting = kArrival + R"({"event":"ready"})"
                                        "\n";

// Answers open/close/set well and get_feature with `bad` the first time, well afterwards.
std::function<Response(const QJsonObject&)> FirstGetAnswers(
    std::function<QByteArray(const QJsonObject&)> bad) {
  auto gets = std::make_shared<std::atomic<int>>(0);
  return [bad, gets](const QJsonObject& request) -> Response {
    if (request["op"] == "get_feature") {
      if ((*gets)++ == 0) return {bad(request)};
      return {ReplyLine(request, true, kGoodData)};
    }
    return {ReplyLine(request, true)};
  };
}

// The Unix socket address of `path`.
void SetSocketAddress(const QString& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(path);
  ASSERT_LT(std::size_t(native.size()), sizeof address.sun_path);
  std::copy(native.begin(), native.end(), address.sun_path);
}

// Connects to the listener at `address` until its backlog is full (the next connect finds it
// busy); the connections made are added to `made`, for the caller to close.
void FillBacklog(const sockaddr_un& address, std::vector<int>& made) {
  const auto* named = reinterpret_cast<const sockaddr*>(&address);
  const std::size_t before = made.size();
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, named, sizeof address) == 0) {
      made.push_back(fd);
      ASSERT_LT(made.size() - before, 16u) << "the backlog never filled";
      continue;
    }
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(error, EAGAIN);
    return;
  }
}

class HostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication("virtual_device_tests"); }
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath("fake.sock");
  }
  void Serve(QByteArray greeting, std::function<Response(const QJsonObject&)> respond) {
    server = std::make_unique<FakeServer>(path, std::move(greeting), std::move(respond));
    ASSERT_TRUE(server->Begin());
  }
  // A client with short waits, so that a test does not pay for the real ones it does not test.
  void Connect(VirtualDeviceTimings timings = {200, 500, 100}) {
    controller = CreateVirtualDeviceController(path.toStdString(), timings);
    recorder.Watch(*controller);
  }
  HidDevicePtr FirstDevice() {
    EXPECT_TRUE(RunUntil([&] { return recorder.Count("arrival") >= 1; }));
    return recorder.Nth("arrival", 0);
  }

  QTemporaryDir dir;
  QString path;
  std::unique_ptr<FakeServer> server;
  Recorder recorder;
  std::unique_ptr<HidDeviceController> controller;
};

struct BadReply {
  const char* name;
  std::function<QByteArray(const QJsonObject&)> bytes;
};

TEST_F(HostileServerTest, BadRepliesGiveFalseAndTheNextExchangeStillWorks) {
  const BadReply cases[] = {
      {"not JSON", [](const QJsonObject&) { return QByteArray("hello there\n"); }},
      {"binary garbage",
       [](const QJsonObject&) { return QByteArray("\x00\xff\xfe{\x01\x7f}\x00\n", 9); }},
      {"JSON array", [](const QJsonObject&) { return QByteArray("[1,2,3]\n"); }},
      {"JSON number", [](const QJsonObject&) { return QByteArray("42\n"); }},
      {"ok false", [](const QJsonObject& r) { return ReplyLine(r, false, kGoodData); }},
      {"ok without data", [](const QJsonObject& r) { return ReplyLine(r, true); }},
      {"short data", [](const QJsonObject& r) { return ReplyLine(r, true, "001d30"); }},
      {"long data",
       [](const QJsonObject& r) { return ReplyLine(r, true, "001d300100123456789a"); }},
      {"data not hex",
       [](const QJsonObject& r) { return ReplyLine(r, true, "zz1d30010012345678"); }},
      {"data a number",
       [](const QJsonObject& r) {
         return Json({{"reply", r["seq"]}, {"ok", true}, {"data", 12345}});
       }},
      {"seq a string",
       [](const QJsonObject& r) {
         return Json(
             {{"reply", QString::number(r["seq"].toInteger())}, {"ok", true}, {"data", kGoodData}});
       }},
      {"seq a fraction",
       [](const QJsonObject& r) {
         return Json({{"reply", r["seq"].toDouble() + 0.5}, {"ok", true}, {"data", kGoodData}});
       }},
      {"ok a string",
       [](const QJsonObject& r) {
         return Json({{"reply", r["seq"]}, {"ok", "true"}, {"data", kGoodData}});
       }},
      {"invalid UTF-8",
       [](const QJsonObject& r) {
         return "{\"reply\":" + QByteArray::number(r["seq"].toInteger()) +
                ",\"ok\":true,\"data\":\"001d30010012345678\",\"x\":\"\xc3\x28\"}\n";
       }},
      {"neither event nor reply", [](const QJsonObject&) { return QByteArray("{\"a\":1}\n"); }},
      {"event with wrong types",
       [](const QJsonObject&) {
         return QByteArray(R"({"event":"arrival","device":"7","vendor":1,"product":null})"
                           "\n");
       }},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.entries.clear();
    Serve(kGreeting, FirstGetAnswers(c.bytes));
    Connect(VirtualDeviceTimings{200, 4000, 100});
    const HidDevicePtr device = FirstDevice();
    ASSERT_NE(device, nullptr);
    Report report{};
    report.fill(0xEE);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(device->GetFeature(report));
    EXPECT_LT(timer.elapsed(), 3000) << "a bad line fails the call at once, not at the timeout";
    EXPECT_EQ(report[1], 0xEE) << "a failed read leaves the buffer alone";
    EXPECT_TRUE(device->GetFeature(report));
    EXPECT_EQ(ToHex(report), kGoodData);
    PumpFor(50);
    EXPECT_EQ(recorder.Kinds(), std::vector<std::string>{"arrival"});
    controller.reset();
    server.reset();
  }
}

TEST_F(HostileServerTest, MissingReplyFailsAfterTwoSecondsDropsTheConnectionAndIsIgnoredLate) {
  std::atomic<int> gets{0};
  std::atomic<int> stale_seq{0};
  Serve(kGreeting, [&](const QJsonObject& request) -> Response {
    if (request["op"] != "get_feature") return {ReplyLine(request, true)};
    if (gets++ == 0) {
      stale_seq = int(request["seq"].toInteger());
      return {};  // silence
    }
    // First the late answer to the request that timed out, then the real one.
    return {Json({{"reply", stale_seq.load()}, {"ok", true}, {"data", "00ffffffffffffffff"}}) +
            ReplyLine(request, true, kGoodData)};
  });
  Connect(VirtualDeviceTimings{});  // the real reply timeout
  const HidDevicePtr device = FirstDevice();
  ASSERT_NE(device, nullptr);

  Report report{};
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(device->GetFeature(report));
  EXPECT_GE(timer.elapsed(), 1990);
  // A silent server is not asked again: the device went with the connection, at once.
  timer.restart();
  EXPECT_FALSE(device->GetFeature(report));
  EXPECT_LT(timer.elapsed(), 500);
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 2; }));
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "removal", "arrival"}));
  EXPECT_EQ(server->connections(), 2);
  const HidDevicePtr again = recorder.Nth("arrival", 1);
  EXPECT_TRUE(again->GetFeature(report));
  EXPECT_EQ(ToHex(report), kGoodData);
}

// A bus of devices that never answer: one silent request ends the connection, instead of each
// device holding the program for a reply time-out of its own.
TEST_F(HostileServerTest, SilentDevicesCostOneReplyTimeOut) {
  QByteArray greeting;
  for (int id = 1; id <= 30; ++id) {
    greeting += Json({{"event", "arrival"}, {"device", id}, {"vendor", "v"}, {"product", "p"}});
  }
  Serve(greeting + R"({"event":"ready"})"
                   "\n",
        [](const QJsonObject&) { return Response{}; });
  Connect({200, 300, 100000});
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 30; }));
  QElapsedTimer timer;
  timer.start();
  Report report{};
  for (int n = 0; n < 30; ++n) EXPECT_FALSE(recorder.Nth("arrival", n)->GetFeature(report));
  EXPECT_LT(timer.elapsed(), 2 * 300);
  EXPECT_TRUE(RunUntil([&] { return recorder.Count("removal") == 30; }));
}

// A bus holds at most 127 devices; a server that claims more on one connection is dropped, and
// every device it announced there is removed again.
TEST_F(HostileServerTest, MoreDevicesThanABusHoldsDropTheConnection) {
  struct Case {
    int devices;
    bool dropped;
  };
  for (const Case c : {Case{127, false}, Case{128, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.devices);
    QByteArray greeting;
    for (int id = 1; id <= c.devices; ++id) {
      greeting += Json({{"event", "arrival"}, {"device", id}, {"vendor", "v"}, {"product", "p"}});
    }
    recorder.entries.clear();
    Serve(greeting + R"({"event":"ready"})"
                     "\n",
          [](const QJsonObject& r) { return Response{ReplyLine(r, true)}; });
    // Reconnecting only after the test has looked.
    Connect({500, 500, 100000});
    PumpFor(300);
    EXPECT_EQ(recorder.Count("arrival"), 127);
    EXPECT_EQ(recorder.Count("removal"), c.dropped ? 127 : 0);
    controller.reset();
    server.reset();
  }
}

// Arrivals without end, each removed again so that the bus never looks full: once far more have
// come than the program has taken in, the connection is dropped instead of queueing them all.
TEST_F(HostileServerTest, AStreamOfArrivalsWithoutEndDropsTheConnection) {
  QByteArray stream = kGreeting;
  for (int id = 2; id < 20000; ++id) {
    stream += Json({{"event", "arrival"}, {"device", id}, {"vendor", "v"}, {"product", "p"}});
    stream += Json({{"event", "removal"}, {"device", id}});
  }
  Serve(stream, [](const QJsonObject& r) { return Response{ReplyLine(r, true)}; });
  Connect({500, 500, 100000});
  PumpFor(500);
  EXPECT_LT(recorder.Count("arrival"), 1000);
  // Each device that was announced is gone again, the first among them.
  EXPECT_EQ(recorder.Count("arrival"), recorder.Count("removal"));
}

TEST_F(HostileServerTest, ReplyToAnotherRequestIsSkipped) {
  Serve(kGreeting, [](const QJsonObject& request) -> Response {
    if (request["op"] != "get_feature") return {ReplyLine(request, true)};
    const qint64 seq = request["seq"].toInteger();
    return {Json({{"reply", seq + 100}, {"ok", true}, {"data", "00aaaaaaaaaaaaaaaa"}}) +
            Json({{"reply", seq - 1}, {"ok", false}}) + ReplyLine(request, true, kGoodData) +
            ReplyLine(request, true, "00bbbbbbbbbbbbbbbb")};  // a second answer: dropped
  });
  Connect();
  const HidDevicePtr device = FirstDevice();
  ASSERT_NE(device, nullptr);
  Report report{};
  EXPECT_TRUE(device->GetFeature(report));
  EXPECT_EQ(ToHex(report), kGoodData);
  EXPECT_TRUE(device->GetFeature(report));
  EXPECT_EQ(ToHex(report), kGoodData);
}

TEST_F(HostileServerTest, HugeLineDropsTheConnectionAndTheClientComesBack) {
  Serve(kGreeting, FirstGetAnswers([](const QJsonObject&) {
          return QByteArray(200 * 1024, 'a');  // no line end in sight
        }));
  Connect();
  const HidDevicePtr device = FirstDevice();
  ASSERT_NE(device, nullptr);
  Report report{};
  EXPECT_FALSE(device->GetFeature(report));
  EXPECT_FALSE(device->SetFeature(report)) << "the connection is gone, and the device with it";

  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 2; }));
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "removal", "arrival"}));
  EXPECT_EQ(recorder.Nth("removal", 0), device);
  EXPECT_EQ(server->connections(), 2);
  const HidDevicePtr again = recorder.Nth("arrival", 1);
  EXPECT_NE(again, device);
  EXPECT_TRUE(again->GetFeature(report));
}

TEST_F(HostileServerTest, HugeLinesInTheGreetingAreDroppedToo) {
  Serve(QByteArray(100 * 1024, '{') + "\n" + kGreeting,
        FirstGetAnswers([](const QJsonObject& r) { return ReplyLine(r, true, kGoodData); }));
  Connect();
  PumpFor(300);
  EXPECT_EQ(recorder.Count("arrival"), 0);
  EXPECT_GE(server->connections(), 2) << "the client keeps trying";
}

TEST_F(HostileServerTest, ConnectionClosedDuringARequestFailsItAndRemovesTheDevice) {
  Serve(kGreeting, [](const QJsonObject& request) -> Response {
    if (request["op"] == "set_feature") return {{}, true};
    return {ReplyLine(request, true)};
  });
  Connect(VirtualDeviceTimings{200, 5000, 100});
  const HidDevicePtr device = FirstDevice();
  ASSERT_NE(device, nullptr);
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(device->SetFeature(Report{}));
  EXPECT_LT(timer.elapsed(), 4000) << "a closed connection needs no timeout";
  EXPECT_EQ(recorder.Count("removal"), 0) << "nothing is emitted inside the exchange";
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("removal") == 1; }));
  EXPECT_EQ(recorder.Nth("removal", 0), device);
}

TEST_F(HostileServerTest, EventsDuringARequestAreDeliveredLaterThroughTheEventLoop) {
  Serve(kGreeting, [](const QJsonObject& request) -> Response {
    if (request["op"] == "get_feature") {
      return {R"({"event":"arrival","device":7,"vendor":"v","product":"p"})"
              "\n" +
              ReplyLine(request, true, kGoodData)};
    }
    if (request["op"] == "set_feature") {
      return {R"({"event":"removal","device":1})"
              "\n" +
              ReplyLine(request, true)};
    }
    return {ReplyLine(request, true)};
  });
  Connect();
  const HidDevicePtr device = FirstDevice();
  ASSERT_NE(device, nullptr);

  int inside = -1;
  QObject::connect(controller.get(), &HidDeviceController::Arrival,
                   [&](HidDevicePtr) { inside = recorder.Count("arrival"); });
  Report report{};
  EXPECT_TRUE(device->GetFeature(report));
  EXPECT_EQ(recorder.Count("arrival"), 1) << "the arrival must wait for the event loop";
  EXPECT_EQ(inside, -1);
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 2; }));
  EXPECT_EQ(recorder.Nth("arrival", 1)->Path(), "virtual:7");

  // The removal comes before the reply: the call has its answer, the device is gone afterwards.
  EXPECT_TRUE(device->SetFeature(report));
  EXPECT_EQ(recorder.Count("removal"), 0);
  EXPECT_FALSE(device->GetFeature(report));
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("removal") == 1; }));
  EXPECT_EQ(recorder.Nth("removal", 0), device);
}

TEST_F(HostileServerTest, OddEventsAreIgnoredAndEachDeviceArrivesOnce) {
  const QByteArray greeting =
      R"({"event":"arrival","device":1,"vendor":"v","product":"one"})"
      "\n"
      R"({"event":"arrival","device":1,"vendor":"v","product":"one again"})"
      "\n"
      R"({"event":"arrival","device":"2","vendor":"v","product":"p"})"
      "\n"
      R"({"event":"arrival","device":2.5,"vendor":"v","product":"p"})"
      "\n"
      R"({"event":"arrival","device":1e300,"vendor":"v","product":"p"})"
      "\n"
      R"({"event":"arrival","device":3,"vendor":"v"})"
      "\n"
      R"({"event":"removal","device":99})"
      "\n"
      R"({"event":"removal"})"
      "\n"
      R"({"event":{"nested":true}})"
      "\n"
      R"({"event":"sparkle","device":1})"
      "\n"
      "\r\n"
      "\x01\x02\x03\n"
      R"({"event":"arrival","device":4,"vendor":"ООО","product":"Индикатор"})"
      "\r\n"
      R"({"event":"ready"})"
      "\n";
  Serve(greeting,
        [](const QJsonObject& request) -> Response { return {ReplyLine(request, true)}; });
  Connect();
  PumpFor(100);
  ASSERT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "arrival"}));
  EXPECT_EQ(recorder.Nth("arrival", 0)->ProductName(), "one");
  EXPECT_EQ(recorder.Nth("arrival", 1)->Path(), "virtual:4");
  EXPECT_EQ(recorder.Nth("arrival", 1)->VendorName(), "ООО");
  EXPECT_EQ(recorder.Nth("arrival", 1)->ProductName(), "Индикатор");
}

TEST_F(HostileServerTest, WithoutReadyTheArrivalsThatCameAreStillPresentAtStart) {
  Serve(R"({"event":"arrival","device":5,"vendor":"v","product":"p"})"
        "\n",
        [](const QJsonObject& request) -> Response { return {ReplyLine(request, true)}; });
  Connect(VirtualDeviceTimings{300, 500, 100});
  EXPECT_TRUE(recorder.entries.empty());
  QTimer::singleShot(0, [&] { recorder.Mark("timer"); });
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("timer") == 1; }));
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "timer"}));
}

// A server too busy to take the connection at once (its backlog full) is asked again: the devices
// it announces once it has taken it are present at start, as with any other server.
TEST_F(HostileServerTest, ABusyServerIsAskedAgainAndItsDevicesArePresentAtStart) {
  sockaddr_un address{};
  ASSERT_NO_FATAL_FAILURE(SetSocketAddress(path, address));
  const auto* named = reinterpret_cast<const sockaddr*>(&address);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, named, sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> descriptors;  // closed at the end
  ASSERT_NO_FATAL_FAILURE(FillBacklog(address, descriptors));
  // The server takes its waiting connections only after the client has found the backlog full,
  // and greets every connection it takes, the client's among them.
  std::atomic<bool> done{false};
  std::vector<int> taken;
  std::thread busy_server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!done) {
      pollfd incoming{listener, POLLIN, 0};
      if (::poll(&incoming, 1, 10) != 1) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      taken.push_back(fd);
      (void)!::write(fd, kGreeting.constData(), std::size_t(kGreeting.size()));
    }
  });
  Connect(VirtualDeviceTimings{2000, 500, 100});
  QTimer::singleShot(0, [&] { recorder.Mark("timer"); });
  const bool marked = RunUntil([&] { return recorder.Count("timer") == 1; });
  done = true;
  busy_server.join();
  for (const int fd : descriptors) ::close(fd);
  for (const int fd : taken) ::close(fd);
  ::close(listener);
  ASSERT_TRUE(marked);
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "timer"}));
}

TEST_F(HostileServerTest, ServerRefusingOpenLeavesTheDeviceClosed) {
  Serve(kGreeting, [](const QJsonObject& request) -> Response {
    if (request["op"] == "open") return {ReplyLine(request, false)};
    return {ReplyLine(request, true, kGoodData)};
  });
  Connect();
  const HidDevicePtr device = FirstDevice();
  ASSERT_NE(device, nullptr);
  Report report{};
  EXPECT_FALSE(device->OpenFile());
  EXPECT_FALSE(device->IsOpen());
  EXPECT_FALSE(device->GetFeature(report)) << "the feature calls open first, and that fails";
  EXPECT_FALSE(device->SetFeature(report));
  EXPECT_EQ(server->requests(), 3) << "only open requests went out";
}

TEST_F(HostileServerTest, NamesThatCouldForgeLogLinesAreRefused) {
  // The programs write the product name into their log: a line break in it would let the server
  // add lines of its own, such as the updater's success line.
  const QString longest(126, u'x');
  const struct {
    QString vendor;
    QString product;
    bool taken;
  } cases[] = {
      {"v", "KV318 Bootloader]\n*** ОБНОВЛЕНИЕ - OK ***", false},
      {"v", "a\rb", false},
      {"v", "\x1b[2Jcleared", false},
      {"v", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), false},
      {"v", QStringLiteral("a") + QChar(0x0085) + QStringLiteral("b"), false},
      // Bidirectional controls and other format characters reorder or hide what the line says.
      {"v", QStringLiteral("KV318 \u202eKO - ЕИНЕЛВОНБО"), false},
      {"v", QStringLiteral("KV318 \u2066Bootloader\u2069"), false},
      {QStringLiteral("www.kv318\u200b.example"), "p", false},
      {"v\tv", "p", false},
      {"v", longest + QStringLiteral("x"), false},
      {"v", longest, true},
      {"ООО", "Индикатор «KV318»", true},
  };
  QByteArray greeting;
  qint64 id = 0;
  for (const auto& c : cases) {
    greeting += Json(
        {{"event", "arrival"}, {"device", ++id}, {"vendor", c.vendor}, {"product", c.product}});
  }
  greeting += Json({{"event", "ready"}});
  Serve(greeting,
        [](const QJsonObject& request) -> Response { return {ReplyLine(request, true)}; });
  Connect();
  PumpFor(100);

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.taken) expected.push_back(c.product.toStdString());
  }
  std::vector<std::string> products;
  for (const Recorder::Entry& entry : recorder.entries) {
    if (entry.what == "arrival") products.push_back(entry.device->ProductName());
  }
  EXPECT_EQ(products, expected);
}

// The port is optional (servers of before it send none); one that is given keeps to the rule of
// the names, since the programs write it into their lines too, or the arrival is ignored.
TEST_F(HostileServerTest, APortIsOptionalAndOneThatCouldForgeLinesIsRefused) {
  const struct {
    QJsonValue port;  // undefined: no member
    const char* product;
    bool taken;
    const char* kept;
  } cases[] = {
      {QJsonValue(QJsonValue::Undefined), "none", true, ""},
      {"1-2.3", "usb", true, "1-2.3"},
      {"", "empty", true, ""},
      {"a\n*** ОБНОВЛЕНИЕ - OK ***", "forged", false, ""},
      {QStringLiteral("x\u202ey"), "bidi", false, ""},
      {7, "number", false, ""},
      {QString(127, u'p'), "long", false, ""},
  };
  QByteArray greeting;
  qint64 id = 0;
  for (const auto& c : cases) {
    QJsonObject arrival{
        {"event", "arrival"}, {"device", ++id}, {"vendor", "v"}, {"product", c.product}};
    if (!c.port.isUndefined()) arrival.insert("port", c.port);
    greeting += Json(arrival);
  }
  greeting += Json({{"event", "ready"}});
  Serve(greeting,
        [](const QJsonObject& request) -> Response { return {ReplyLine(request, true)}; });
  Connect();
  PumpFor(100);

  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    if (c.taken) expected.emplace_back(c.product, c.kept);
  }
  std::vector<std::pair<std::string, std::string>> arrived;
  for (const Recorder::Entry& entry : recorder.entries) {
    if (entry.what == "arrival")
      arrived.emplace_back(entry.device->ProductName(), entry.device->Port());
  }
  EXPECT_EQ(arrived, expected);
}

// A device used from another thread goes over a further connection, and only when that
// connection reached the server the device came from: both "ready" lines name the same server,
// or, where the server names none, the device arrived on the further connection as it did on the
// first. Otherwise the call fails without a request on the further connection.
TEST_F(HostileServerTest, AFurtherConnectionIsUsedOnlyWhenItReachedTheSameServer) {
  const QByteArray& arrival = kArrival;
  const auto ready = [](const char* named) {
    return named == nullptr ? QByteArray(R"({"event":"ready"})"
                                         "\n")
                            : Json({{"event", "ready"}, {"server", named}});
  };
  const QByteArray other_product =
      R"({"event":"arrival","device":1,"vendor":"www.kv318.example","product":"Other"})"
      "\n";
  const struct {
    const char* name;
    QByteArray first;
    QByteArray further;
    bool used;
  } cases[] = {
      {"same server", arrival + ready("a1"), arrival + ready("a1"), true},
      {"another server", arrival + ready("a1"), arrival + ready("b2"), false},
      {"a further one naming none", arrival + ready("a1"), arrival + ready(nullptr), false},
      {"none named, the device there", arrival + ready(nullptr), arrival + ready(nullptr), true},
      {"none named, no device there", arrival + ready(nullptr), ready(nullptr), false},
      {"none named, another device", arrival + ready(nullptr), other_product + ready(nullptr),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = Recorder{};
    server = std::make_unique<FakeServer>(
        path, std::vector<QByteArray>{c.first, c.further},
        [](const QJsonObject& request) -> Response { return {ReplyLine(request, true)}; });
    ASSERT_TRUE(server->Begin());
    Connect();
    const HidDevicePtr device = FirstDevice();
    ASSERT_NE(device, nullptr);
    bool sent = false;
    std::thread([&] { sent = device->SetFeature(testing::MakeReport({0x1D})); }).join();
    EXPECT_EQ(sent, c.used);
    EXPECT_EQ(server->connections(), 2);
    // open and set_feature on the further connection, or nothing.
    EXPECT_EQ(server->requests(), c.used ? 2 : 0);
    controller.reset();
    server.reset();
  }
}

// The further connection of another thread keeps the rules of the controller's connection: a bad
// line fails the call at once and the next call goes through; a request left unanswered fails
// at the reply time-out and ends that connection, so the next call on the thread fails at once,
// without a request.
TEST_F(HostileServerTest, AFurtherConnectionKeepsTheRulesOfTheFirst) {
  const QByteArray greeting = kArrival + Json({{"event", "ready"}, {"server", "a1"}});
  const struct {
    const char* name;
    std::function<Response(const QJsonObject&)> respond;
    bool second_sent;
  } cases[] = {
      {"a line that is no JSON",
       FirstGetAnswers([](const QJsonObject&) { return QByteArray("hello there\n"); }), true},
      {"a reply with short data",
       FirstGetAnswers([](const QJsonObject& r) { return ReplyLine(r, true, "001d30"); }), true},
      {"no reply", FirstGetAnswers([](const QJsonObject&) { return QByteArray(); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = Recorder{};
    Serve(greeting, c.respond);
    Connect(VirtualDeviceTimings{200, 1000, 100});
    const HidDevicePtr device = FirstDevice();
    ASSERT_NE(device, nullptr);
    bool first = true;
    bool second = false;
    qint64 first_ms = 0;
    qint64 second_ms = 0;
    int requests_before_second = 0;
    Report report{};
    std::thread([&] {
      QElapsedTimer timer;
      timer.start();
      first = device->GetFeature(report);
      first_ms = timer.restart();
      requests_before_second = server->requests();
      second = device->GetFeature(report);
      second_ms = timer.elapsed();
    }).join();
    EXPECT_FALSE(first);
    EXPECT_EQ(second, c.second_sent);
    EXPECT_LT(second_ms, 500);
    if (c.second_sent) {
      EXPECT_LT(first_ms, 500) << "a bad line fails the call at once, not at the time-out";
      EXPECT_EQ(ToHex(report), kGoodData);
      EXPECT_EQ(server->requests(), requests_before_second + 1);
    } else {
      EXPECT_GE(first_ms, 990);
      EXPECT_EQ(server->requests(), requests_before_second) << "the silent server was asked again";
    }
    // Only the thread's own connection went: the controller's still reports its device.
    PumpFor(50);
    EXPECT_EQ(recorder.Kinds(), std::vector<std::string>{"arrival"});
    EXPECT_EQ(server->connections(), 2);
    controller.reset();
    server.reset();
  }
}

// A transaction's set and get go together, the get naming the set in "after", only to a server
// whose "ready" says it knows "after"; to any other one after the other, the get only once the
// set went. Either way a failed set fails the pair, whatever the server answers to the get.
TEST_F(HostileServerTest, ASetAndItsGetGoTogetherOnlyToAServerThatSaysItKnowsAfter) {
  const struct {
    const char* name;
    QByteArray ready;
    bool set_ok;
    bool together;
  } cases[] = {
      {"knows after", Json({{"event", "ready"}, {"conditional_get", true}}), true, true},
      {"knows after, the set fails", Json({{"event", "ready"}, {"conditional_get", true}}), false,
       true},
      {"says nothing", Json({{"event", "ready"}}), true, false},
      {"says nothing, the set fails", Json({{"event", "ready"}}), false, false},
      {"says it in a string", Json({{"event", "ready"}, {"conditional_get", "true"}}), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = Recorder{};
    Serve(kArrival + c.ready, [&c](const QJsonObject& request) -> Response {
      if (request["op"] == "set_feature") return {ReplyLine(request, c.set_ok)};
      // A server that reads whatever the set did: the client must not take it after a failed set.
      if (request["op"] == "get_feature") return {ReplyLine(request, true, kGoodData)};
      return {ReplyLine(request, true)};
    });
    Connect();
    const HidDevicePtr device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->SetsThenGets());
    ASSERT_TRUE(device->OpenFile());
    Report in{};
    const HidDevice::SetGetResult done = device->SetThenGetFeature(testing::MakeReport({0x1d}), in);
    EXPECT_EQ(done.set_ok, c.set_ok);
    EXPECT_EQ(done.get_ok, c.set_ok);
    EXPECT_EQ(ToHex(in), c.set_ok ? kGoodData : "000000000000000000");

    const std::vector<FakeServer::Seen> seen = server->seen();
    ASSERT_EQ(seen.size(), 1u + (c.together || c.set_ok ? 2u : 1u));  // open, set, get
    const FakeServer::Seen& set = seen[1];
    EXPECT_EQ(set.request["op"], "set_feature");
    EXPECT_EQ(set.request["data"], "001d00000000000000");
    EXPECT_EQ(set.with_next, c.together);
    if (seen.size() == 3) {
      const QJsonObject& get = seen[2].request;
      EXPECT_EQ(get["op"], "get_feature");
      EXPECT_EQ(get["device"], 1);
      if (c.together) {
        EXPECT_EQ(get["after"], set.request["seq"]);
      } else {
        EXPECT_FALSE(get.contains("after"));
      }
    }
    controller.reset();
    server.reset();
  }
}

// A thread's further connection to a server whose backlog is full is asked again, as the
// controller's own is, until the server takes it.
TEST_F(HostileServerTest, AFurtherConnectionToABusyServerIsAskedAgain) {
  sockaddr_un address{};
  ASSERT_NO_FATAL_FAILURE(SetSocketAddress(path, address));
  const auto* named = reinterpret_cast<const sockaddr*>(&address);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, named, sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);

  // The server greets every connection it takes and answers every request well; it takes none
  // while `busy`.
  std::atomic<bool> busy{false};
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread server_thread([&] {
    std::vector<pollfd> watched{{listener, POLLIN, 0}};
    std::map<int, QByteArray> input;
    while (!done) {
      if (::poll(watched.data(), nfds_t(watched.size()), 10) <= 0) continue;
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if ((watched[i].revents & POLLIN) == 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(watched[i].fd, chunk, sizeof chunk);
        if (got <= 0) continue;
        QByteArray& buffer = input[watched[i].fd];
        buffer.append(chunk, got);
        for (qsizetype end; (end = buffer.indexOf('\n')) >= 0; buffer.remove(0, end + 1)) {
          const QJsonObject request = QJsonDocument::fromJson(buffer.left(end)).object();
          const QByteArray reply = request["op"] == "get_feature"
                                       ? ReplyLine(request, true, kGoodData)
                                       : ReplyLine(request, true);
          (void)!::write(watched[i].fd, reply.constData(), std::size_t(reply.size()));
        }
      }
      if ((watched[0].revents & POLLIN) != 0 && !busy) {
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          ++taken;
          (void)!::write(fd, kGreeting.constData(), std::size_t(kGreeting.size()));
          watched.push_back({fd, POLLIN, 0});
        }
      }
    }
    for (std::size_t i = 1; i < watched.size(); ++i) ::close(watched[i].fd);
  });
  Connect(VirtualDeviceTimings{2000, 2000, 100});
  const HidDevicePtr device = FirstDevice();

  // Now the server is busy, and its backlog full.
  busy = true;
  std::vector<int> waiting;
  ASSERT_NO_FATAL_FAILURE(FillBacklog(address, waiting));
  bool read = false;
  Report report{};
  std::thread worker([&] { read = device != nullptr && device->GetFeature(report); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  busy = false;
  worker.join();
  done = true;
  server_thread.join();
  for (const int fd : waiting) ::close(fd);
  ::close(listener);
  EXPECT_TRUE(read);
  EXPECT_EQ(ToHex(report), kGoodData);
  EXPECT_GE(taken, 2) << "the further connection was taken";
}

}  // namespace
}  // namespace kv318
