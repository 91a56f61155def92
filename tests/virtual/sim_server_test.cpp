// kv318-sim as a program: the protocol seen from a raw socket, its options and stdin commands.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>

#include "sim/virtual_kv318.h"
#include "tests/support/program_output.h"
#include "tests/virtual/sim_process.h"
#include "tests/virtual/virtual_test_support.h"

namespace kv318 {
namespace {

using testing::Count;
using testing::EnsureApplication;
using testing::SimProcess;

// A client that speaks the protocol line by line, synchronously.
class RawClient {
 public:
  bool Connect(const QString& path) {
    socket_.connectToServer(path);
    return socket_.waitForConnected(2000);
  }
  void Send(const QByteArray& line) {
    socket_.write(line + "\n");
    socket_.flush();
  }
  // The next line as JSON; nothing when none came within the time.
  std::optional<QJsonObject> Next(int timeout_ms = 2000) {
    const QDeadlineTimer deadline(timeout_ms);
    while (!socket_.canReadLine()) {
      if (deadline.hasExpired()) return std::nullopt;
      socket_.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return QJsonDocument::fromJson(socket_.readLine()).object();
  }
  // Reads up to "ready"; returns the arrivals' device ids.
  std::vector<qint64> Greeting() {
    std::vector<qint64> arrivals;
    while (auto line = Next()) {
      if ((*line)["event"] == "ready") break;
      if ((*line)["event"] == "arrival") arrivals.push_back((*line)["device"].toInteger());
    }
    return arrivals;
  }

 private:
  QLocalSocket socket_;
};

// A connection made with the plain socket calls, for clients that misbehave on purpose: -1 when
// it cannot be made at once.
int ConnectNow(const QString& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(path);
  if (std::size_t(native.size()) >= sizeof address.sun_path) return -1;
  std::copy(native.begin(), native.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

QByteArray Exchange(RawClient& client, const QByteArray& request) {
  client.Send(request);
  const auto reply = client.Next();
  return reply ? QJsonDocument(*reply).toJson(QJsonDocument::Compact) : "(none)";
}

class SimServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication("virtual_device_tests"); }
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    socket_path = dir.filePath("sim.sock");
  }
  bool StartSim(const QStringList& args = {}) {
    sim = std::make_unique<SimProcess>(socket_path);
    const bool started = sim->Start(args);
    if (!started) ADD_FAILURE() << sim->output() << sim->errors();
    return started;
  }
  // Runs kv318-sim to its end with these arguments; returns the exit code.
  int RunToEnd(const QStringList& args, std::string* output = nullptr) {
    QProcess process;
    process.start(KV318_SIM_PROGRAM, args);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
      process.kill();
      return -1;
    }
    if (output != nullptr) {
      *output = (process.readAllStandardOutput() + process.readAllStandardError()).toStdString();
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  QTemporaryDir dir;
  QString socket_path;
  std::unique_ptr<SimProcess> sim;
};

TEST_F(SimServerTest, AnswersEveryRequestOnceAndOnlyForDevicesTheClientOpened) {
  ASSERT_TRUE(StartSim({"--app-version", "5", "--unique", "1"}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});

  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"seq":1,"op":"set_feature","device":1,"data":"001d00000000000000"})",
       R"({"ok":false,"reply":1})"},  // not opened yet
      {R"({"seq":2,"op":"get_feature","device":1})", R"({"ok":false,"reply":2})"},
      {R"({"seq":3,"op":"open","device":2})", R"({"ok":false,"reply":3})"},   // no such device
      {R"({"seq":4,"op":"close","device":1})", R"({"ok":false,"reply":4})"},  // not open
      {R"({"seq":5,"op":"open","device":1})", R"({"ok":true,"reply":5})"},
      {R"({"seq":6,"op":"set_feature","device":1,"data":"001d"})", R"({"ok":false,"reply":6})"},
      {R"({"seq":7,"op":"set_feature","device":1})", R"({"ok":false,"reply":7})"},
      {R"({"seq":8,"op":"fly","device":1})", R"({"ok":false,"reply":8})"},
      {R"({"seq":9,"op":"open","device":"1"})", R"({"ok":false,"reply":9})"},
      {R"({"seq":10,"op":"get_feature","device":1})", R"({"ok":false,"reply":10})"},  // no ask
      {R"({"seq":11,"op":"set_feature","device":1,"data":"001D00000000000000"})",
       R"({"ok":true,"reply":11})"},
      {R"({"seq":12,"op":"get_feature","device":1})",
       R"({"data":"001d30050000000001","ok":true,"reply":12})"},
      {R"({"seq":13,"op":"open","device":1})", R"({"ok":true,"reply":13})"},  // already open
      {R"({"seq":14,"op":"close","device":1})", R"({"ok":true,"reply":14})"},
      {R"({"seq":15,"op":"get_feature","device":1})", R"({"ok":false,"reply":15})"},  // closed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(client, c.request), QByteArray(c.reply)) << c.request;
  }

  // Lines without a usable seq cannot be answered and are skipped; the next request is answered.
  client.Send("garbage");
  client.Send(R"({"op":"open","device":1})");
  client.Send(QByteArray("\xff\xfe\x00\x01", 4));
  EXPECT_EQ(Exchange(client, R"({"seq":16,"op":"open","device":1})"),
            QByteArray(R"({"ok":true,"reply":16})"));
}

// Sequence numbers are whole JSON numbers up to 2^53; each is answered with exactly its value.
// One beyond cannot be told apart from its neighbours as a double, so it is skipped.
TEST_F(SimServerTest, SequenceNumbersUpToTwoToThe53AreAnswered) {
  ASSERT_TRUE(StartSim());
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
  struct Case {
    const char* seq;
    const char* reply;  // nullptr: skipped
  };
  const Case cases[] = {
      {"9000000000000001", R"({"ok":true,"reply":9000000000000001})"},
      {"9007199254740991", R"({"ok":true,"reply":9007199254740991})"},
      {"9007199254740992", R"({"ok":true,"reply":9007199254740992})"},
      {"9007199254740993", nullptr},
      {"1e300", nullptr},
  };
  for (const Case& c : cases) {
    client.Send(QByteArray(R"({"op":"open","device":1,"seq":)") + c.seq + "}");
    if (c.reply == nullptr) {
      EXPECT_EQ(Exchange(client, R"({"seq":5,"op":"open","device":1})"), R"({"ok":true,"reply":5})")
          << c.seq;
    } else {
      const auto reply = client.Next();
      ASSERT_TRUE(reply) << c.seq;
      EXPECT_EQ(QJsonDocument(*reply).toJson(QJsonDocument::Compact), c.reply);
    }
  }
}

TEST_F(SimServerTest, EveryClientSeesArrivalsAndRemovalsAndOpensForItself) {
  ASSERT_TRUE(StartSim());
  RawClient first, second;
  ASSERT_TRUE(first.Connect(socket_path));
  ASSERT_TRUE(second.Connect(socket_path));
  ASSERT_EQ(first.Greeting(), std::vector<qint64>{1});
  ASSERT_EQ(second.Greeting(), std::vector<qint64>{1});
  ASSERT_EQ(Exchange(first, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  EXPECT_EQ(Exchange(second, R"({"seq":1,"op":"get_feature","device":1})"),
            R"({"ok":false,"reply":1})");

  sim->Command("unplug");
  for (RawClient* client : {&first, &second}) {
    const auto removal = client->Next();
    ASSERT_TRUE(removal);
    EXPECT_EQ((*removal)["event"], "removal");
    EXPECT_EQ((*removal)["device"], 1);
  }
  sim->Command("plug");
  for (RawClient* client : {&first, &second}) {
    const auto arrival = client->Next();
    ASSERT_TRUE(arrival);
    EXPECT_EQ((*arrival)["event"], "arrival");
    EXPECT_EQ((*arrival)["device"], 2);
    EXPECT_EQ((*arrival)["product"], "KV318");
  }
  // The old id is gone for good; closing its handle is still fine.
  EXPECT_EQ(Exchange(first, R"({"seq":2,"op":"open","device":1})"), R"({"ok":false,"reply":2})");
  EXPECT_EQ(Exchange(first, R"({"seq":3,"op":"close","device":1})"), R"({"ok":true,"reply":3})");
}

// A device's lock: one client at a time holds it, until it unlocks, disconnects or the device
// leaves; it is advisory, so a client that never asks for it exchanges as before.
TEST_F(SimServerTest, ADevicesLockIsOneClientsUntilUnlockDisconnectOrRemoval) {
  ASSERT_TRUE(StartSim());
  RawClient first;
  auto second_client = std::make_unique<RawClient>();
  RawClient& second = *second_client;
  ASSERT_TRUE(first.Connect(socket_path));
  ASSERT_TRUE(second.Connect(socket_path));
  ASSERT_EQ(first.Greeting(), std::vector<qint64>{1});
  ASSERT_EQ(second.Greeting(), std::vector<qint64>{1});

  struct Step {
    RawClient* client;
    const char* request;
    const char* reply;
  };
  const Step steps[] = {
      {&first, R"({"seq":1,"op":"lock","device":1})", R"({"held":true,"ok":true,"reply":1})"},
      {&first, R"({"seq":2,"op":"lock","device":1})", R"({"held":true,"ok":true,"reply":2})"},
      {&second, R"({"seq":1,"op":"lock","device":1})", R"({"held":false,"ok":true,"reply":1})"},
      {&second, R"({"seq":2,"op":"unlock","device":1})", R"({"ok":false,"reply":2})"},
      // Advisory: the other client's exchanges are not refused.
      {&second, R"({"seq":3,"op":"open","device":1})", R"({"ok":true,"reply":3})"},
      {&second, R"({"seq":4,"op":"set_feature","device":1,"data":"001d00000000000000"})",
       R"({"ok":true,"reply":4})"},
      // Closing the device leaves the lock held.
      {&first, R"({"seq":3,"op":"open","device":1})", R"({"ok":true,"reply":3})"},
      {&first, R"({"seq":4,"op":"close","device":1})", R"({"ok":true,"reply":4})"},
      {&second, R"({"seq":5,"op":"lock","device":1})", R"({"held":false,"ok":true,"reply":5})"},
      {&first, R"({"seq":5,"op":"unlock","device":1})", R"({"ok":true,"reply":5})"},
      {&second, R"({"seq":6,"op":"lock","device":1})", R"({"held":true,"ok":true,"reply":6})"},
      {&first, R"({"seq":6,"op":"lock","device":1})", R"({"held":false,"ok":true,"reply":6})"},
      {&first, R"({"seq":7,"op":"lock","device":9})", R"({"ok":false,"reply":7})"},
      {&first, R"({"seq":8,"op":"lock","device":"1"})", R"({"ok":false,"reply":8})"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Exchange(*step.client, step.request), step.reply) << step.request;
  }

  // The holder's connection ends: the lock is free.
  RawClient third;
  ASSERT_TRUE(third.Connect(socket_path));
  ASSERT_EQ(third.Greeting(), std::vector<qint64>{1});
  EXPECT_EQ(Exchange(third, R"({"seq":1,"op":"lock","device":1})"),
            R"({"held":false,"ok":true,"reply":1})");
  second_client.reset();
  // The server notices the disconnection on its own time: asked again until it has.
  QByteArray reply;
  for (int i = 0; i < 100; ++i) {
    reply = Exchange(third, R"({"seq":2,"op":"lock","device":1})");
    if (reply != R"({"held":false,"ok":true,"reply":2})") break;
    QThread::msleep(20);
  }
  EXPECT_EQ(reply, R"({"held":true,"ok":true,"reply":2})");

  // The device leaves the bus: its lock goes with it, and it comes back under a new id, free.
  sim->Command("unplug");
  ASSERT_EQ((*third.Next())["event"], "removal");
  sim->Command("plug");
  ASSERT_EQ((*third.Next())["device"], 2);
  ASSERT_EQ((*first.Next())["event"], "removal");
  ASSERT_EQ((*first.Next())["device"], 2);
  EXPECT_EQ(Exchange(third, R"({"seq":3,"op":"unlock","device":1})"), R"({"ok":false,"reply":3})");
  EXPECT_EQ(Exchange(first, R"({"seq":9,"op":"lock","device":2})"),
            R"({"held":true,"ok":true,"reply":9})");
}

// With a latency, a board carries out one transfer at a time, whichever client sends it: the
// others' wait their turn and each client's replies keep the order of its requests (here the
// first sends two at once). A client that leaves while its transfer waits is skipped, and a board
// unplugged while a transfer is held fails it.
TEST_F(SimServerTest, ABoardWithALatencyTakesOneTransferAtATimeFromAnyClient) {
  const QString trace = dir.filePath("trace.txt");
  ASSERT_TRUE(StartSim({"--latency-ms", "200", "--trace", trace}));
  RawClient first, second;
  ASSERT_TRUE(first.Connect(socket_path));
  ASSERT_TRUE(second.Connect(socket_path));
  ASSERT_EQ(first.Greeting(), std::vector<qint64>{1});
  ASSERT_EQ(second.Greeting(), std::vector<qint64>{1});
  const int third = ConnectNow(socket_path);
  ASSERT_GE(third, 0);
  for (RawClient* client : {&first, &second}) {
    ASSERT_EQ(Exchange(*client, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  }
  const QByteArray open_and_read =
      R"({"seq":1,"op":"open","device":1})"
      "\n"
      R"({"seq":2,"op":"set_feature","device":1,"data":"00e005000000000000"})"
      "\n";
  ASSERT_EQ(::write(third, open_and_read.constData(), std::size_t(open_and_read.size())),
            open_and_read.size());

  first.Send(R"({"seq":2,"op":"set_feature","device":1,"data":"000e05070000000000"})"
             "\n"
             R"({"seq":3,"op":"get_feature","device":1})");
  second.Send(R"({"seq":2,"op":"set_feature","device":1,"data":"001d00000000000000"})");
  ::close(third);
  std::vector<QByteArray> replies;
  for (RawClient* client : {&first, &first, &second}) {
    const auto reply = client->Next(5000);
    ASSERT_TRUE(reply);
    replies.push_back(QJsonDocument(*reply).toJson(QJsonDocument::Compact));
  }
  EXPECT_EQ(replies[0], R"({"ok":true,"reply":2})");
  EXPECT_TRUE(replies[1].startsWith(R"({"data":")") &&
              replies[1].endsWith(R"(","ok":true,"reply":3})"))
      << replies[1].toStdString();
  EXPECT_EQ(replies[2], R"({"ok":true,"reply":2})");

  // Held again, and the board leaves meanwhile: the removal, then the failed reply.
  second.Send(R"({"seq":3,"op":"set_feature","device":1,"data":"001d00000000000000"})");
  sim->Command("unplug");
  const auto removal = second.Next();
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)["event"], "removal");
  const auto failed = second.Next();
  ASSERT_TRUE(failed);
  EXPECT_EQ(QJsonDocument(*failed).toJson(QJsonDocument::Compact), R"({"ok":false,"reply":3})");

  // The board's record: three transfers (the third client's never came to it), one after the
  // other. Each holds the board for the latency, less the time by which the one before it ended
  // late (kv318-sim keeps the board's pace over a run, and a loaded machine wakes its timer late):
  // so a transfer ends a latency after the one before, give or take that lateness, and never
  // together with it, as two transfers on the board at once would.
  sim->Stop();
  QFile file(trace);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  std::vector<double> times;
  std::vector<QByteArray> transfers;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> words = line.split(' ');
    if (words.size() < 4 || (words[1] != "set" && words[1] != "get")) continue;
    times.push_back(words[0].toDouble());
    transfers.push_back(words[1] == "get" ? QByteArray("get") : "set " + words[2].left(4));
  }
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(std::count(transfers.begin(), transfers.end(), "set 000e"), 1);
  EXPECT_EQ(std::count(transfers.begin(), transfers.end(), "set 001d"), 1);
  EXPECT_LT(std::find(transfers.begin(), transfers.end(), "set 000e"),
            std::find(transfers.begin(), transfers.end(), "get"))
      << "the first client's get came to the board after its set";
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 50.0) << i;
}

// A client that sends requests and never reads their replies would have the server keep every
// reply in memory; past about 1 MiB of unread replies it is dropped, and the others are served.
TEST_F(SimServerTest, ClientThatNeverReadsItsRepliesIsDropped) {
  ASSERT_TRUE(StartSim());
  const int fd = ConnectNow(socket_path);
  ASSERT_GE(fd, 0);
  // Each request of 10 bytes is answered with 23.
  QByteArray requests;
  while (requests.size() < 64 * 1024) requests += "{\"seq\":1}\n";
  constexpr qint64 kGiveUpAfter = 64 * 1024 * 1024;
  qint64 sent = 0;
  bool dropped = false;
  const QDeadlineTimer deadline(30000);
  while (!dropped && sent < kGiveUpAfter && !deadline.hasExpired()) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::send(fd, requests.constData(), std::size_t(requests.size()), MSG_NOSIGNAL);
    if (n > 0) sent += n;
    dropped = (n < 0 && errno != EAGAIN) || (ready.revents & (POLLHUP | POLLERR)) != 0;
  }
  ::close(fd);
  EXPECT_TRUE(dropped) << "still connected after " << sent << " bytes of requests";
  EXPECT_TRUE(sim->WaitForOutput("reads no replies")) << sim->output();

  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
  EXPECT_EQ(Exchange(client, R"({"seq":7,"op":"open","device":1})"), R"({"ok":true,"reply":7})");
}

// Each client costs the server a file descriptor. Past the limit the listener could take no more
// and Qt would close it (and remove the socket file) without a word: the server raises its limit
// as far as it may and refuses clients beyond what it can hold, and keeps listening.
TEST_F(SimServerTest, ManyClientsNeverStopTheServerListening) {
  struct Case {
    rlim_t soft, hard;
    bool all_served;
  };
  for (const Case c : {Case{64, 64, false}, Case{64, 1024, true}}) {
    SCOPED_TRACE("limit " + std::to_string(c.soft) + "/" + std::to_string(c.hard));
    sim = std::make_unique<SimProcess>(socket_path);
    sim->process().setChildProcessModifier([c] {
      const rlimit limit{c.soft, c.hard};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(sim->Start()) << sim->output() << sim->errors();

    constexpr int kClients = 100;
    std::vector<int> clients;
    const QDeadlineTimer deadline(10000);
    while (int(clients.size()) < kClients && !deadline.hasExpired()) {
      const int fd = ConnectNow(socket_path);
      if (fd >= 0) clients.push_back(fd);
      if (fd < 0) QThread::yieldCurrentThread();
    }
    EXPECT_EQ(int(clients.size()), kClients);
    // Each connection is either served (its greeting ends with "ready") or refused (closed).
    int served = 0, refused = 0;
    for (const int fd : clients) {
      QByteArray got;
      for (;;) {
        pollfd ready{fd, POLLIN, 0};
        char chunk[256];
        const int remaining = int(std::max<qint64>(0, deadline.remainingTime()));
        const ssize_t n = ::poll(&ready, 1, remaining) == 1 ? ::read(fd, chunk, sizeof chunk) : -1;
        if (n > 0) got.append(chunk, n);
        if (n == 0) ++refused;
        if (got.contains("\"ready\"")) ++served;
        if (n <= 0 || got.contains("\"ready\"")) break;
      }
    }
    EXPECT_EQ(served + refused, kClients) << "connections neither served nor refused";
    EXPECT_EQ(served == kClients, c.all_served) << served << " served";
    ASSERT_NE(sim->Status(), "");  // every line logged before it has been read
    EXPECT_EQ(sim->output().find("refused a client") == std::string::npos, c.all_served);
    for (const int fd : clients) ::close(fd);
    const QDeadlineTimer gone(5000);
    while (sim->Status().find("clients=0") == std::string::npos && !gone.hasExpired()) {
    }

    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(socket_path).constData(), &info), 0);
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_path));
    EXPECT_EQ(client.Greeting(), std::vector<qint64>{1});
    sim->Stop();
    EXPECT_EQ(sim->process().exitCode(), 0);
  }
}

// Lines that cannot be answered are told in the log once per client, not once per line: a client
// could otherwise fill the log with a stream of empty lines.
TEST_F(SimServerTest, IgnoredLinesAreToldOncePerClient) {
  ASSERT_TRUE(StartSim());
  RawClient first, second;
  ASSERT_TRUE(first.Connect(socket_path));
  ASSERT_EQ(first.Greeting(), std::vector<qint64>{1});
  for (int i = 0; i < 500; ++i) first.Send(i % 2 == 0 ? "" : "garbage");
  EXPECT_EQ(Exchange(first, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  ASSERT_TRUE(second.Connect(socket_path));
  ASSERT_EQ(second.Greeting(), std::vector<qint64>{1});
  second.Send("");
  second.Send("[]");
  EXPECT_EQ(Exchange(second, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  ASSERT_NE(sim->Status(), "");
  EXPECT_EQ(Count(sim->output(), "ignored a line"), 2u) << sim->output().substr(0, 2000);
}

TEST_F(SimServerTest, StartingTheApplicationAnswersFirstThenLeavesAndReturns) {
  ASSERT_TRUE(StartSim({"--mode", "bootloader", "--replug-delay-ms", "50"}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
  ASSERT_EQ(Exchange(client, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  ASSERT_EQ(
      Exchange(client, R"({"seq":2,"op":"set_feature","device":1,"data":"00a0000000000000000"})"),
      R"({"ok":false,"reply":2})");  // 19 digits
  ASSERT_EQ(
      Exchange(client, R"({"seq":3,"op":"set_feature","device":1,"data":"00a000000000000000"})"),
      R"({"ok":true,"reply":3})");
  // The bootloader answers the start request; only then does it leave.
  EXPECT_EQ(Exchange(client, R"({"seq":4,"op":"get_feature","device":1})"),
            R"({"data":"00a001000000000000","ok":true,"reply":4})");
  const auto removal = client.Next();
  ASSERT_TRUE(removal);
  EXPECT_EQ(QJsonDocument(*removal).toJson(QJsonDocument::Compact),
            R"({"device":1,"event":"removal"})");
  const auto arrival = client.Next();
  ASSERT_TRUE(arrival);
  EXPECT_EQ((*arrival)["device"], 2);
  EXPECT_EQ((*arrival)["product"], "KV318");
  EXPECT_EQ(Exchange(client, R"({"seq":5,"op":"get_feature","device":1})"),
            R"({"ok":false,"reply":5})");
}

TEST_F(SimServerTest, FaultOptionsReachTheBoard) {
  ASSERT_TRUE(StartSim({"--fail-sends", "1", "--fail-closes", "1", "--unplug-after", "3"}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
  const QByteArray identify = R"(,"op":"set_feature","device":1,"data":"001d00000000000000"})";
  ASSERT_EQ(Exchange(client, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  EXPECT_EQ(Exchange(client, R"({"seq":2)" + identify), R"({"ok":false,"reply":2})");
  EXPECT_EQ(Exchange(client, R"({"seq":3)" + identify), R"({"ok":true,"reply":3})");
  EXPECT_EQ(Exchange(client, R"({"seq":4,"op":"close","device":1})"), R"({"ok":false,"reply":4})");
  // The third transfer unplugs the board: removal, and no return.
  ASSERT_EQ(Exchange(client, R"({"seq":5,"op":"open","device":1})"), R"({"ok":true,"reply":5})");
  Exchange(client, R"({"seq":6)" + identify);
  const auto removal = client.Next();
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)["event"], "removal");
  EXPECT_FALSE(client.Next(500)) << "an unplugged board does not come back by itself";
  EXPECT_NE(sim->Status().find("plugged=no"), std::string::npos);
}

// Faults of chosen boards: from the command line at start, and from standard input while the
// server runs; the other boards keep the faults every board got (here none).
TEST_F(SimServerTest, FaultsOfChosenBoardsFromTheCommandLineAndStandardInput) {
  ASSERT_TRUE(
      StartSim({"--boards", "3", "--fault", "2:fail-sends=1", "--fault=3:fail-receives=1"}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), (std::vector<qint64>{1, 2, 3}));
  int seq = 0;
  // "ok" of the reply to the request, or "none" when no reply to it came.
  const auto request = [&](const QByteArray& op, int device, const QByteArray& more = "") {
    client.Send(R"({"seq":)" + QByteArray::number(++seq) + R"(,"op":")" + op + R"(","device":)" +
                QByteArray::number(device) + more + "}");
    const auto reply = client.Next();
    if (!reply || (*reply)["reply"] != seq) return std::string("none");
    return std::string((*reply)["ok"].toBool() ? "ok" : "failed");
  };
  const QByteArray identify = R"(,"data":"001d00000000000000")";
  for (int device = 1; device <= 3; ++device) ASSERT_EQ(request("open", device), "ok");
  EXPECT_EQ(request("set_feature", 1, identify), "ok");
  EXPECT_EQ(request("set_feature", 2, identify), "failed") << "board 2's send fails";
  EXPECT_EQ(request("set_feature", 2, identify), "ok") << "once";
  EXPECT_EQ(request("set_feature", 3, identify), "ok");
  EXPECT_EQ(request("get_feature", 3), "failed") << "board 3's receive fails";
  EXPECT_NE(request("get_feature", 1), "failed");

  // Board 1 leaves the bus after its next transfer and stays off; the others go on.
  qsizetype from = qsizetype(sim->output().size());
  sim->Command("fault 1 unplug-after 1");
  ASSERT_TRUE(sim->WaitForOutput("kv318-sim: board 1: fault unplug-after=1", 5000, from));
  EXPECT_EQ(request("set_feature", 1, identify), "ok");
  const auto removal = client.Next();
  ASSERT_TRUE(removal);
  EXPECT_EQ(QJsonDocument(*removal).toJson(QJsonDocument::Compact),
            R"({"device":1,"event":"removal"})");
  EXPECT_EQ(request("set_feature", 3, identify), "ok");
  EXPECT_EQ(request("set_feature", 2, identify), "ok");
  EXPECT_FALSE(client.Next(300)) << "only board 1 left";

  sim->Command("fault 2 fail-sends 2");
  sim->Command("fault 2 clear");
  ASSERT_TRUE(sim->WaitForOutput("kv318-sim: board 2: faults cleared", 5000, from));
  EXPECT_EQ(request("set_feature", 2, identify), "ok");

  from = qsizetype(sim->output().size());
  for (const char* wrong : {"fault 4 silent 1", "fault 2 sideways 1", "fault 2 fail-write-page 224",
                            "fault 2 silent"}) {
    sim->Command(wrong);
  }
  for (const char* told :
       {"kv318-sim: no board 4 (boards 1 to 3)",
        "kv318-sim: not a fault: 2 sideways 1 (fault [BOARD] NAME VALUE, NAME "
        "one of latency-ms, fail-sends,",
        "kv318-sim: not a fault: 2 fail-write-page 224", "kv318-sim: not a fault: 2 silent ("}) {
    EXPECT_TRUE(sim->WaitForOutput(told, 5000, from)) << told << "\n" << sim->output();
  }
  EXPECT_EQ(request("set_feature", 2, identify), "ok") << "nothing changed by the wrong ones";
}

// A get_feature sent together with its set_feature names it in "after": the server carries it
// out only when that set was the request just before it and went. The board never sees a read
// whose set failed: with its earlier answer still pending, such a read would have succeeded.
TEST_F(SimServerTest, AGetAfterASetIsCarriedOutOnlyWhenThatSetWentJustBefore) {
  ASSERT_TRUE(StartSim());
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
  ASSERT_EQ(Exchange(client, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  // The replies to the lines sent in one write: "N ok" (with the device's 9 bytes when it is a
  // read) or "N failed", in the order they came.
  const auto send = [&client](const std::vector<QByteArray>& requests) {
    client.Send(requests.size() == 1 ? requests[0]
                                     : QByteArrayList(requests.begin(), requests.end()).join('\n'));
    std::vector<std::string> replies;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto line = client.Next();
      if (!line) break;
      const bool read = (*line)["data"].toString().size() == 18;
      replies.push_back(std::to_string((*line)["reply"].toInteger()) +
                        ((*line)["ok"].toBool() ? (read ? " read" : " ok") : " failed"));
    }
    return replies;
  };
  using Replies = std::vector<std::string>;
  const QByteArray set = R"({"seq":10,"op":"set_feature","device":1,"data":"001d00000000000000"})";
  const QByteArray get_after_set = R"({"seq":11,"op":"get_feature","device":1,"after":10})";

  EXPECT_EQ(send({set, get_after_set}), (Replies{"10 ok", "11 read"})) << "its set went";
  EXPECT_EQ(send({set, R"({"seq":11,"op":"get_feature","device":1,"after":9})"}),
            (Replies{"10 ok", "11 failed"}))
      << "after another set";
  EXPECT_EQ(send({set, R"({"seq":12,"op":"open","device":1})", get_after_set}),
            (Replies{"10 ok", "12 ok", "11 failed"}))
      << "a request between";
  EXPECT_EQ(send({set, R"({"seq":11,"op":"get_feature","device":1,"after":"10"})"}),
            (Replies{"10 ok", "11 failed"}))
      << "after that is no number";
  EXPECT_EQ(send({R"({"seq":11,"op":"get_feature","device":1})"}), (Replies{"11 read"}))
      << "a plain get reads the pending answer";

  // A set that fails leaves the board's earlier answer pending; the get after it is not carried
  // out, so the board's next read fault is still there for the next read.
  const qsizetype from = qsizetype(sim->output().size());
  sim->Command("fault fail-sends 1");
  sim->Command("fault fail-receives 1");
  ASSERT_TRUE(sim->WaitForOutput("kv318-sim: fault fail-receives=1", 5000, from));
  EXPECT_EQ(send({set, get_after_set}), (Replies{"10 failed", "11 failed"}));
  EXPECT_EQ(send({R"({"seq":13,"op":"get_feature","device":1})"}), (Replies{"13 failed"}))
      << "the read fault was left for this read";
  EXPECT_EQ(send({R"({"seq":14,"op":"get_feature","device":1})"}), (Replies{"14 read"}));
}

// The server's "ready" says that it knows "after".
TEST_F(SimServerTest, ReadySaysThatGetsAfterSetsAreKnown) {
  ASSERT_TRUE(StartSim());
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  std::optional<QJsonObject> line;
  while ((line = client.Next()) && (*line)["event"] != "ready") {
  }
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["conditional_get"], QJsonValue(true));
}

TEST_F(SimServerTest, StateSurvivesARestartOfTheServer) {
  const QString state = dir.filePath("board.state");
  ASSERT_TRUE(StartSim({"--state", state}));
  {
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_path));
    ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
    ASSERT_EQ(Exchange(client, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
    // Write 0x42 to address 5 of the non-volatile memory.
    ASSERT_EQ(
        Exchange(client, R"({"seq":2,"op":"set_feature","device":1,"data":"000e05420000000000"})"),
        R"({"ok":true,"reply":2})");
  }
  sim->Command("quit");
  ASSERT_TRUE(sim->process().waitForFinished(5000));
  EXPECT_EQ(sim->process().exitCode(), 0);
  EXPECT_FALSE(QFile::exists(socket_path));

  ASSERT_TRUE(StartSim({"--state", state}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
  ASSERT_EQ(Exchange(client, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  ASSERT_EQ(
      Exchange(client, R"({"seq":2,"op":"set_feature","device":1,"data":"00e00500000000000"})"),
      R"({"ok":false,"reply":2})");  // 17 digits are no report
  ASSERT_EQ(
      Exchange(client, R"({"seq":3,"op":"set_feature","device":1,"data":"00e005000000000000"})"),
      R"({"ok":true,"reply":3})");
  EXPECT_EQ(Exchange(client, R"({"seq":4,"op":"get_feature","device":1})"),
            R"({"data":"00e005420000000000","ok":true,"reply":4})");
}

TEST_F(SimServerTest, FirmwareFileFillsTheFlashAsStatusAndDumpShow) {
  std::vector<std::uint8_t> image(1000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 7 + 3);
  const QString bin = dir.filePath("app.bin");
  {
    QFile file(bin);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
  }
  QByteArray expected(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
  expected.append(QByteArray(sim::kFlashSize - qsizetype(image.size()), char(0xFF)));

  ASSERT_TRUE(StartSim({"--firmware", bin}));
  const std::string status = sim->Status();
  EXPECT_NE(status.find("mode=application device=1 plugged=yes"), std::string::npos) << status;
  const QByteArray hash = QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex();
  EXPECT_NE(status.find("flash=sha256:" + hash.toStdString()), std::string::npos) << status;

  const QString dump = dir.filePath("flash.dump");
  sim->Command("dump-flash " + dump.toStdString());
  ASSERT_TRUE(sim->WaitForOutput("flash written to"));
  QFile file(dump);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), expected);
}

TEST_F(SimServerTest, MakeCbinWritesTheModelsConversionAndExits) {
  std::vector<std::uint8_t> image(300);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(255 - i);
  const QString bin = dir.filePath("app.bin");
  const QString cbin = dir.filePath("app.cbin");
  {
    QFile file(bin);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
  }
  ASSERT_EQ(RunToEnd({"--make-cbin", bin, cbin}), 0);
  QFile file(cbin);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray written = file.readAll();
  const std::vector<std::uint8_t> expected = sim::MakeCbin(image);
  EXPECT_EQ(written,
            QByteArray(reinterpret_cast<const char*>(expected.data()), qsizetype(expected.size())));
  EXPECT_NE(RunToEnd({"--make-cbin", dir.filePath("missing.bin"), cbin}), 0);
}

// The .cbin of --make-cbin and the flash of dump-flash may go to a folder others can write to: a
// link planted at the name is replaced, never written through, so the file it points at stays.
TEST_F(SimServerTest, OutputFilesAreNeverWrittenThroughAPlantedLink) {
  const QString victim = dir.filePath("victim");
  {
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
  }
  const QString bin = dir.filePath("app.bin");
  {
    QFile file(bin);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(300, char(0x11)));
  }
  const QString cbin = dir.filePath("planted.cbin");
  const QString dump = dir.filePath("planted.dump");
  for (const QString& link : {cbin, dump}) {
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(link).constData()),
              0);
  }
  ASSERT_EQ(RunToEnd({"--make-cbin", bin, cbin}), 0);
  ASSERT_TRUE(StartSim({"--firmware", bin}));
  sim->Command("dump-flash " + dump.toStdString());
  ASSERT_TRUE(sim->WaitForOutput("flash written to"));

  QFile kept(victim);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
  EXPECT_FALSE(QFileInfo(cbin).isSymLink());
  EXPECT_EQ(QFileInfo(cbin).size(), 2 * sim::kPageSize);  // 300 bytes make two whole pages
  EXPECT_FALSE(QFileInfo(dump).isSymLink());
  EXPECT_EQ(QFileInfo(dump).size(), sim::kFlashSize);
}

// An image is read whole into memory: only a regular file that fits the flash is taken. A device
// would never end (/dev/zero), a FIFO would hang the start, a directory cannot be read at all.
TEST_F(SimServerTest, ImagesAreRegularFilesThatFitTheFlash) {
  const auto make = [&](const QString& name, qsizetype size) {
    QFile file(dir.filePath(name));
    if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(size, char(0x5A)));
    return file.fileName();
  };
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString cbin = dir.filePath("out.cbin");

  struct Case {
    QString image;
    const char* says;
  };
  const Case bad[] = {
      {dir.path(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {make("big.bin", sim::kFlashSize + 1), "larger than the flash"},
      {dir.filePath("missing.bin"), "cannot read"},
  };
  for (const Case& c : bad) {
    for (const QStringList& args : {QStringList{"--socket", socket_path, "--firmware", c.image},
                                    QStringList{"--make-cbin", c.image, cbin}}) {
      std::string output;
      EXPECT_EQ(RunToEnd(args, &output), 1) << args.join(' ').toStdString();
      EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
  }
  EXPECT_FALSE(QFile::exists(cbin));
  EXPECT_EQ(RunToEnd({"--make-cbin", make("full.bin", sim::kFlashSize), cbin}), 0);
  EXPECT_EQ(QFileInfo(cbin).size(), sim::kFlashSize);
}

// The state file is read whole at start, like an image: what is no regular file, or far larger
// than any state, is refused (and left alone) rather than read without end or waited on.
TEST_F(SimServerTest, StateFileThatIsNoRegularFileIsRefused) {
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString huge = dir.filePath("huge.state");
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(64 * 1024 * 1024));
  }
  for (const QString& state : {fifo, dir.path(), QString("/dev/zero"), huge}) {
    std::string output;
    EXPECT_EQ(RunToEnd({"--socket", socket_path, "--state", state}, &output), 1)
        << state.toStdString();
    EXPECT_NE(output.find("cannot load the state file"), std::string::npos) << output;
  }
  EXPECT_EQ(QFileInfo(huge).size(), 64 * 1024 * 1024);
}

TEST_F(SimServerTest, CommandLineMistakesAreRefused) {
  std::string output;
  EXPECT_EQ(RunToEnd({"--help"}, &output), 0);
  EXPECT_NE(output.find("--socket PATH"), std::string::npos);
  const QStringList bad[] = {
      {"--frobnicate"},
      {"--mode", "sleeping"},
      {"--app-version", "65536"},
      {"--app-version-at", "57343"},  // its second byte would be past the flash
      {"--unique", "-1"},
      {"--fail-erase-page", "224"},
      {"--latency-ms"},
      {"--make-cbin", "only-one"},
      {"--boards", "3", "--fault", "4:silent=1"},
      {"--fault", "1:fail-write-page=224"},
      {"--fault", "1:sideways=1"},
      {"--fault", "fail-sends=1"},
      {"--fault", "0:fail-sends=1"},
      {"--boards", "2", "--ports", "a"},
      {"--ports", "a,b"},
      {"--boards", "2", "--ports", "a,b\nforged"},
      // Names the programs would refuse to put into their logs, so the board would never show.
      {"--socket", socket_path, "--vendor", "www.kv318.example\n*** ОБНОВЛЕНИЕ - OK ***"},
      {"--socket", socket_path, "--product-app", QString(127, 'x')},
      {"--socket", socket_path, "--product-boot=KV318\x1b[2J"},
      {"--socket", socket_path, "--vendor", QString("kv318") + QChar(0x2028)},
  };
  for (const QStringList& args : bad) {
    EXPECT_EQ(RunToEnd(args, &output), 2) << args.join(' ').toStdString();
    EXPECT_NE(output.find("kv318-sim: "), std::string::npos) << output;
  }
}

// --version answers; --help names the protocol's document where it can be read (run from the
// build tree: the source tree's; an installed server names its installation's, which the
// packaging test checks).
TEST_F(SimServerTest, VersionAndTheDocumentHelpNames) {
  std::string output;
  EXPECT_EQ(RunToEnd({"--version"}, &output), 0);
  EXPECT_EQ(output, "kv318-sim " KV318_PROJECT_VERSION "\n");
  EXPECT_EQ(RunToEnd({"--help"}, &output), 0);
  const std::string intro = "The protocol:\n  ";
  const std::size_t at = output.find(intro);
  ASSERT_NE(at, std::string::npos) << output;
  const std::size_t start = at + intro.size();
  const std::string named = output.substr(start, output.find('\n', start) - start);
  EXPECT_TRUE(QFileInfo(QString::fromStdString(named)).isFile()) << named;
  EXPECT_TRUE(named.ends_with("/docs/virtual-device.md")) << named;
}

// Someone who can write to the trace's folder could plant a link there, to make the server
// truncate and fill a file of the user's choosing, or create one elsewhere.
TEST_F(SimServerTest, TraceFileThatIsALinkIsRefused) {
  const QString victim = dir.filePath("victim");
  {
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
  }
  struct Case {
    const char* what;
    QString target;
  };
  for (const Case& c : {Case{"to a file", victim}, Case{"to nothing yet", dir.filePath("new")}}) {
    SCOPED_TRACE(c.what);
    const QString link = dir.filePath("trace.log");
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(c.target, link));
    std::string output;
    EXPECT_EQ(RunToEnd({"--socket", socket_path, "--trace", link}, &output), 2);
    EXPECT_NE(output.find("symbolic link"), std::string::npos) << output;
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep me");
    EXPECT_FALSE(QFile::exists(dir.filePath("new")));
  }
}

TEST_F(SimServerTest, SocketIsPrivateAndALiveServerIsNotReplaced) {
  ASSERT_TRUE(StartSim());
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(socket_path).constData(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 077, 0u) << "only the owner may connect";

  std::string output;
  EXPECT_EQ(RunToEnd({"--socket", socket_path}, &output), 1);
  EXPECT_NE(output.find("another server is listening"), std::string::npos) << output;
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  EXPECT_EQ(client.Greeting(), std::vector<qint64>{1}) << "the first server still serves";

  // A file that is not a socket is never removed to make room.
  const QString plain = dir.filePath("plain");
  {
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
  }
  EXPECT_EQ(RunToEnd({"--socket", plain}, &output), 1);
  EXPECT_TRUE(QFile::exists(plain));
}

// A live server that is too busy to take one more connection at this moment (its backlog full:
// the probe's connect fails with EAGAIN) is still live; only a refused connection means stale.
TEST_F(SimServerTest, ALiveServerWithAFullBacklogIsNotReplaced) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(socket_path);
  ASSERT_LT(std::size_t(native.size()), sizeof address.sun_path);
  std::copy(native.begin(), native.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
  }
  ASSERT_LT(waiting.size(), 16u) << "the backlog never filled";
  struct stat before {};
  ASSERT_EQ(::lstat(native.constData(), &before), 0);

  std::string output;
  EXPECT_EQ(RunToEnd({"--socket", socket_path}, &output), 1);
  EXPECT_NE(output.find("another server is listening"), std::string::npos) << output;
  struct stat info {};
  EXPECT_EQ(::lstat(native.constData(), &info), 0);
  EXPECT_EQ(info.st_ino, before.st_ino) << "the live server's socket file was replaced";
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0) << "the live server no longer gets its clients";
  if (accepted >= 0) ::close(accepted);
  for (const int fd : waiting) ::close(fd);
  ::close(listener);
}

// Whoever started the server may stop reading its output (a pipe nobody drains). The server's
// log lines must then never stop it: it keeps serving, and SIGTERM still ends it.
TEST_F(SimServerTest, StandardOutputThatIsNeverReadDoesNotStopTheServer) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(out[0], F_SETPIPE_SZ, 4096);  // fills after a few dozen lines
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const QByteArray program = KV318_SIM_PROGRAM;
  const QByteArray socket_arg = QFile::encodeName(socket_path);
  char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>("--socket"),
                  const_cast<char*>(socket_arg.constData()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  const auto end = [&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };

  QByteArray seen;
  while (!seen.contains("listening on")) {
    pollfd ready{out[0], POLLIN, 0};
    char chunk[512];
    const ssize_t n = ::poll(&ready, 1, 5000) == 1 ? ::read(out[0], chunk, sizeof chunk) : 0;
    if (n <= 0) {
      end();
      FAIL() << "the server did not start: " << seen.toStdString();
    }
    seen.append(chunk, n);
  }
  // From here on nobody reads. Each connection makes two log lines; a connection the server has
  // no room for yet is tried again.
  const int capacity = ::fcntl(out[0], F_GETPIPE_SZ);
  int in_pipe = 0;
  const QDeadlineTimer deadline(5000);
  for (int made = 0; made < 300 && !deadline.hasExpired();) {
    const int fd = ConnectNow(socket_path);
    if (fd >= 0) ::close(fd);
    made += fd >= 0 ? 1 : 0;
    if (fd < 0) QThread::yieldCurrentThread();
  }
  // The server writes the lines of those connections as it gets to them.
  while (::ioctl(out[0], FIONREAD, &in_pipe) == 0 && in_pipe <= capacity - 100 &&
         !deadline.hasExpired()) {
    QThread::yieldCurrentThread();
  }
  EXPECT_GT(in_pipe, capacity - 100) << "standard output is not full yet";
  RawClient client;
  const bool connected = client.Connect(socket_path);
  EXPECT_TRUE(connected);
  if (connected) {
    EXPECT_EQ(client.Greeting(), std::vector<qint64>{1});
    EXPECT_EQ(Exchange(client, R"({"seq":1,"op":"open","device":1})"), R"({"ok":true,"reply":1})");
  }

  ::kill(pid, SIGTERM);
  pollfd exited{pidfd, POLLIN, 0};
  const bool ended = ::poll(&exited, 1, 5000) == 1;
  EXPECT_TRUE(ended) << "SIGTERM did not end the server";
  if (ended) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    end();
  }
  ::close(pidfd);
  ::close(out[0]);
}

TEST_F(SimServerTest, StaleSocketFileOfAServerThatDiedIsReplaced) {
  // A socket file nobody listens on any more, as a killed server leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(socket_path);
  ASSERT_LT(std::size_t(native.size()), sizeof address.sun_path);
  std::copy(native.begin(), native.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(QFile::exists(socket_path));

  ASSERT_TRUE(StartSim());
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  EXPECT_EQ(client.Greeting(), std::vector<qint64>{1});
}

// --- several boards --------------------------------------------------------------------------

// Opens `device` and asks it to identify itself (0x1D); the reply's bytes 5..8, the unique number,
// as 8 hex digits, or what came instead.
std::string UniqueNumberOf(RawClient& client, qint64 device, int& seq) {
  const QByteArray id = QByteArray::number(device);
  const auto request = [&](const QByteArray& rest) {
    return R"({"seq":)" + QByteArray::number(++seq) + R"(,"device":)" + id + rest;
  };
  const QByteArray opened = Exchange(client, request(R"(,"op":"open"})"));
  if (!opened.contains(R"("ok":true)")) return "open: " + opened.toStdString();
  const QByteArray sent =
      Exchange(client, request(R"(,"op":"set_feature","data":"001d00000000000000"})"));
  if (!sent.contains(R"("ok":true)")) return "set: " + sent.toStdString();
  client.Send(request(R"(,"op":"get_feature"})"));
  const auto reply = client.Next();
  if (!reply || !(*reply)["ok"].toBool()) return "get failed";
  const QString data = (*reply)["data"].toString();
  return data.startsWith("001d") ? data.right(8).toStdString() : "reply " + data.toStdString();
}

// One request to `device`, opened first; the compact reply.
QByteArray Request(RawClient& client, qint64 device, const QByteArray& op_and_data, int& seq) {
  const QByteArray id = QByteArray::number(device);
  Exchange(client,
           R"({"seq":)" + QByteArray::number(++seq) + R"(,"op":"open","device":)" + id + "}");
  return Exchange(client, R"({"seq":)" + QByteArray::number(++seq) + R"(,"device":)" + id + "," +
                              op_and_data + "}");
}

// Writes `value` to address 5 of the non-volatile memory of `device`.
bool WriteCell5(RawClient& client, qint64 device, int value, int& seq) {
  const QByteArray data =
      "000e05" + QByteArray::number(value, 16).rightJustified(2, '0') + "0000000000";
  return Request(client, device, R"("op":"set_feature","data":")" + data + '"', seq)
      .contains(R"("ok":true)");
}

// Address 5 of the non-volatile memory of `device`, as two hex digits, or what came instead.
std::string ReadCell5(RawClient& client, qint64 device, int& seq) {
  const QByteArray sent =
      Request(client, device, R"("op":"set_feature","data":"00e005000000000000")", seq);
  if (!sent.contains(R"("ok":true)")) return "set: " + sent.toStdString();
  client.Send(R"({"seq":)" + QByteArray::number(++seq) + R"(,"op":"get_feature","device":)" +
              QByteArray::number(device) + "}");
  const auto reply = client.Next();
  if (!reply || !(*reply)["ok"].toBool()) return "get failed";
  return (*reply)["data"].toString().mid(6, 2).toStdString();
}

// Each board is a device of its own: its own arrival and id, and its own unique number in the
// identify reply, counted up from --unique or taken from its list (where a number may repeat).
TEST_F(SimServerTest, SeveralBoardsArriveAsDevicesWithTheirOwnUniqueNumbers) {
  struct Case {
    QStringList args;
    std::vector<std::string> uniques;
  };
  const Case cases[] = {
      {{"--boards", "3", "--unique", "0x11223340"}, {"11223340", "11223341", "11223342"}},
      {{"--boards", "3", "--unique", "0x11,0x22,17"}, {"00000011", "00000022", "00000011"}},
      {{"--boards", "2"}, {"12345678", "12345679"}},
      {{"--unique", "0xfffffffe", "--boards", "2"}, {"fffffffe", "ffffffff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    ASSERT_TRUE(StartSim(c.args));
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_path));
    std::vector<qint64> expected_ids;
    for (std::size_t k = 1; k <= c.uniques.size(); ++k) expected_ids.push_back(qint64(k));
    ASSERT_EQ(client.Greeting(), expected_ids);
    int seq = 0;
    std::vector<std::string> uniques;
    for (qint64 id : expected_ids) uniques.push_back(UniqueNumberOf(client, id, seq));
    EXPECT_EQ(uniques, c.uniques);

    // One status line per board, each naming the board and its number.
    const qsizetype from = qsizetype(sim->output().size());
    sim->Command("status");
    for (std::size_t k = 1; k <= c.uniques.size(); ++k) {
      const std::string line = "status board=" + std::to_string(k) + " unique=0x" +
                               c.uniques[k - 1] + " mode=application device=" + std::to_string(k) +
                               " plugged=yes";
      EXPECT_TRUE(sim->WaitForOutput(line, 5000, from)) << sim->output();
    }
    sim->Stop();
  }
}

// A restart of one board (application to bootloader) takes only that board off the bus and back
// under a new id; the others keep their ids, their firmware and their memory. The trace names
// the board of each line.
TEST_F(SimServerTest, ARestartOfOneBoardLeavesTheOthersAlone) {
  const QString trace = dir.filePath("trace.txt");
  ASSERT_TRUE(StartSim(
      {"--boards", "3", "--unique", "0x100", "--replug-delay-ms", "50", "--trace", trace}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), (std::vector<qint64>{1, 2, 3}));
  int seq = 0;
  ASSERT_TRUE(WriteCell5(client, 1, 0x41, seq));
  ASSERT_TRUE(WriteCell5(client, 3, 0x43, seq));

  const QByteArray restart =
      Request(client, 2, R"("op":"set_feature","data":"00aa00000000000000")", seq);
  ASSERT_EQ(restart, R"({"ok":true,"reply":)" + QByteArray::number(seq) + "}");
  const auto removal = client.Next();
  ASSERT_TRUE(removal);
  EXPECT_EQ(QJsonDocument(*removal).toJson(QJsonDocument::Compact),
            R"({"device":2,"event":"removal"})");
  const auto arrival = client.Next();
  ASSERT_TRUE(arrival);
  EXPECT_EQ((*arrival)["event"], "arrival");
  EXPECT_EQ((*arrival)["device"], 4);
  EXPECT_EQ((*arrival)["product"], "KV318 Bootloader");
  EXPECT_FALSE(client.Next(300)) << "no other board came or went";

  EXPECT_EQ(UniqueNumberOf(client, 4, seq), "00000101");
  EXPECT_EQ(ReadCell5(client, 1, seq), "41");
  EXPECT_EQ(ReadCell5(client, 3, seq), "43");
  EXPECT_EQ(UniqueNumberOf(client, 1, seq), "00000100");
  EXPECT_EQ(UniqueNumberOf(client, 3, seq), "00000102");

  const qsizetype from = qsizetype(sim->output().size());
  sim->Command("status");
  for (const char* line :
       {"status board=1 unique=0x00000100 mode=application device=1 plugged=yes",
        "status board=2 unique=0x00000101 mode=bootloader device=4 plugged=yes",
        "status board=3 unique=0x00000102 mode=application device=3 plugged=yes"}) {
    EXPECT_TRUE(sim->WaitForOutput(line, 5000, from)) << line << "\n" << sim->output();
  }
  EXPECT_NE(sim->output().find("kv318-sim: board 2: removal device=2"), std::string::npos);
  EXPECT_NE(sim->output().find("kv318-sim: board 2: arrival device=4 product=\"KV318 Bootloader\""),
            std::string::npos)
      << sim->output();
  sim->Stop();

  QFile file(trace);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string text = file.readAll().toStdString();
  for (const char* what :
       {" board 1 arrival 1 KV318\n", " board 3 arrival 3 KV318\n",
        " board 1 set 000e05410000000000 ok\n", " board 2 set 00aa00000000000000 ok\n",
        " board 2 removal 2\n", " board 2 arrival 4 KV318 Bootloader\n",
        " board 3 get 00e005430000000000 ok\n"}) {
    EXPECT_NE(text.find(what), std::string::npos) << what << "\n" << text;
  }
}

// The stdin commands take a board's number; without one they mean board 1.
TEST_F(SimServerTest, StdinCommandsTakeABoardNumber) {
  // Board 3's flash and unique number come from its own state file, so that a dump shows whose
  // flash it is.
  const QString state = dir.filePath("boards.state");
  std::vector<std::uint8_t> pattern(sim::kFlashSize);
  {
    sim::VirtualKv318::Settings settings;
    settings.unique_number = 0xb0a2d003;
    sim::VirtualKv318 board(settings);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 13 + 1);
    std::copy(pattern.begin(), pattern.end(), board.flash().begin());
    ASSERT_TRUE(board.SaveState((state + ".3").toStdString()));
  }
  ASSERT_TRUE(StartSim({"--boards", "3", "--state", state}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), (std::vector<qint64>{1, 2, 3}));

  sim->Command("unplug 2");
  const auto removal = client.Next();
  ASSERT_TRUE(removal);
  EXPECT_EQ(QJsonDocument(*removal).toJson(QJsonDocument::Compact),
            R"({"device":2,"event":"removal"})");
  EXPECT_FALSE(client.Next(300)) << "only board 2 left";
  EXPECT_NE(sim->Status().find("board=1 "), std::string::npos);
  qsizetype from = qsizetype(sim->output().size());
  sim->Command("status 2");
  EXPECT_TRUE(
      sim->WaitForOutput("status board=2 unique=0x12345679 mode=application device=none "
                         "plugged=no",
                         5000, from))
      << sim->output();
  int seq = 0;
  EXPECT_EQ(UniqueNumberOf(client, 3, seq), "b0a2d003") << "board 3 is still there";

  sim->Command("plug 2");
  auto arrival = client.Next();
  ASSERT_TRUE(arrival);
  EXPECT_EQ((*arrival)["event"], "arrival");
  EXPECT_EQ((*arrival)["device"], 4);
  sim->Command("unplug");
  const auto first_gone = client.Next();
  ASSERT_TRUE(first_gone);
  EXPECT_EQ(QJsonDocument(*first_gone).toJson(QJsonDocument::Compact),
            R"({"device":1,"event":"removal"})");

  from = qsizetype(sim->output().size());
  for (const char* wrong : {"plug 4", "unplug 0", "status 9"}) sim->Command(wrong);
  sim->Command("plug x");
  for (const char* told : {"kv318-sim: no board 4 (boards 1 to 3)", "kv318-sim: no board 0",
                           "kv318-sim: no board 9", "kv318-sim: unknown command: plug x"}) {
    EXPECT_TRUE(sim->WaitForOutput(told, 5000, from)) << told << "\n" << sim->output();
  }
  EXPECT_FALSE(client.Next(300)) << "a wrong number moves no board";

  const QString dump3 = dir.filePath("board3.dump");
  const QString dump1 = dir.filePath("board1.dump");
  sim->Command("dump-flash 3 " + dump3.toStdString());
  ASSERT_TRUE(sim->WaitForOutput("flash of board 3 written to " + dump3.toStdString()));
  sim->Command("dump-flash " + dump1.toStdString());
  ASSERT_TRUE(sim->WaitForOutput("flash of board 1 written to " + dump1.toStdString()));
  QFile third(dump3), first(dump1);
  ASSERT_TRUE(third.open(QIODevice::ReadOnly));
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  const QByteArray expected(reinterpret_cast<const char*>(pattern.data()),
                            qsizetype(pattern.size()));
  EXPECT_EQ(third.readAll(), expected);
  const QByteArray board1 = first.readAll();
  EXPECT_EQ(board1.size(), sim::kFlashSize);
  EXPECT_NE(board1, expected);

  sim->Command("help");
  EXPECT_TRUE(sim->WaitForOutput("dump-flash [BOARD] FILE")) << sim->output();
}

// Every board's state persists: board 1 in the state file as one board keeps it, board k beside
// it in FILE.k. A one-board state file thus becomes board 1 of several, unchanged.
TEST_F(SimServerTest, StateOfEveryBoardSurvivesARestartOfTheServer) {
  const QString state = dir.filePath("rig.state");
  const auto quit = [&] {
    sim->Command("quit");
    ASSERT_TRUE(sim->process().waitForFinished(5000));
    EXPECT_EQ(sim->process().exitCode(), 0);
  };
  {
    ASSERT_TRUE(StartSim({"--state", state, "--unique", "0x500"}));
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_path));
    ASSERT_EQ(client.Greeting(), std::vector<qint64>{1});
    int seq = 0;
    ASSERT_TRUE(WriteCell5(client, 1, 0x51, seq));
    quit();
  }
  EXPECT_FALSE(QFile::exists(state + ".2"));
  {
    // Board 1 is the one board of before; 2 and 3 start fresh, counted from its unique number
    // only when --unique says so.
    ASSERT_TRUE(StartSim({"--state", state, "--boards", "3", "--unique", "0x500"}));
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_path));
    ASSERT_EQ(client.Greeting(), (std::vector<qint64>{1, 2, 3}));
    int seq = 0;
    EXPECT_EQ(ReadCell5(client, 1, seq), "51");
    EXPECT_EQ(ReadCell5(client, 2, seq), "ff");
    ASSERT_TRUE(WriteCell5(client, 2, 0x52, seq));
    ASSERT_TRUE(WriteCell5(client, 3, 0x53, seq));
    // Board 3 goes into its bootloader, and stays there.
    ASSERT_NE(Request(client, 3, R"("op":"set_feature","data":"00aa00000000000000")", seq), "");
    quit();
  }
  EXPECT_TRUE(QFile::exists(state + ".2"));
  EXPECT_TRUE(QFile::exists(state + ".3"));

  ASSERT_TRUE(StartSim({"--state", state, "--boards", "3"}));
  RawClient client;
  ASSERT_TRUE(client.Connect(socket_path));
  ASSERT_EQ(client.Greeting(), (std::vector<qint64>{1, 2, 3}));
  int seq = 0;
  EXPECT_EQ(ReadCell5(client, 1, seq), "51");
  EXPECT_EQ(ReadCell5(client, 2, seq), "52");
  std::vector<std::string> uniques;
  for (qint64 id : {1, 2, 3}) uniques.push_back(UniqueNumberOf(client, id, seq));
  EXPECT_EQ(uniques, (std::vector<std::string>{"00000500", "00000501", "00000502"}));
  const qsizetype from = qsizetype(sim->output().size());
  sim->Command("status 3");
  EXPECT_TRUE(sim->WaitForOutput("status board=3 unique=0x00000502 mode=bootloader", 5000, from))
      << sim->output();
  sim->Stop();

  // The one-board server still takes the file as it always did.
  ASSERT_TRUE(StartSim({"--state", state}));
  RawClient alone;
  ASSERT_TRUE(alone.Connect(socket_path));
  ASSERT_EQ(alone.Greeting(), std::vector<qint64>{1});
  seq = 0;
  EXPECT_EQ(ReadCell5(alone, 1, seq), "51");
}

TEST_F(SimServerTest, BoardCountsAndUniqueListsThatDoNotFitAreRefused) {
  const QStringList bad[] = {
      {"--boards", "0"},
      {"--boards", "128"},
      {"--boards", "two"},
      {"--unique", "0x11,0x22"},  // two numbers for one board
      {"--boards", "3", "--unique", "1,2"},
      {"--boards", "2", "--unique", "1,2,3"},
      {"--boards", "2", "--unique", "1,,2"},
      {"--boards", "2", "--unique", "1,2,"},
      {"--boards", "2", "--unique", "1,-2"},
      {"--boards", "2", "--unique", "1,0x100000000"},
      {"--boards", "2", "--unique", "0xffffffff"},  // board 2 would be beyond 32 bits
  };
  for (const QStringList& args : bad) {
    std::string output;
    EXPECT_EQ(RunToEnd(QStringList{"--socket", socket_path} + args, &output), 2)
        << args.join(' ').toStdString();
    EXPECT_NE(output.find("kv318-sim: "), std::string::npos) << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace kv318
