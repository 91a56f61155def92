// kv318-sim's request handling on arbitrary client lines: a fresh board and server per input, a
// client that sends the input and then one last request of its own. The server must neither
// crash nor drop the client, and must answer every line that carries a usable "seq" exactly
// once, in order, and no other line.
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/server/sim_server.h"
#include "sim/virtual_kv318.h"

namespace {

// A line's seq as the protocol defines it: a JSON number without a fraction, at most 2^53 or so.
std::optional<qint64> SeqOf(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonValue seq = document.object()["seq"];
  if (!seq.isDouble()) return std::nullopt;
  const double number = seq.toDouble();
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15) {
    return std::nullopt;
  }
  return static_cast<qint64>(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv318::testing::EnsureApplication("kv318_fuzz");
  static const bool quiet = [] {
    // The server tells its stdout of every connection; at thousands of inputs a second that is
    // only noise around the fuzzer's own lines, which go to stderr.
    return std::freopen("/dev/null", "w", stdout) != nullptr;
  }();
  (void)quiet;

  QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  // The last request is the client's own, so that it knows when everything was answered.
  input.append("\n{\"seq\":0,\"op\":\"close\",\"device\":0}\n");
  std::vector<qint64> expected;
  for (const QByteArray& line : input.split('\n')) {
    if (const std::optional<qint64> seq = SeqOf(line)) expected.push_back(*seq);
  }
  // A line with no end after it is not a request yet: split() also returns the rest after the
  // last '\n', which is empty here.

  kv318::sim::VirtualKv318 board(kv318::sim::VirtualKv318::Settings{});
  kv318::sim::SimServer::Config config;
  config.replug_delay_ms = 0;
  kv318::sim::SimServer server(board, config);
  const QString path = kv318::fuzz::ScratchDir().filePath("sim.sock");
  QString error;
  KV318_FUZZ_CHECK(server.Listen(path, error));

  QLocalSocket client;
  client.connectToServer(path);
  KV318_FUZZ_CHECK(client.waitForConnected(1000));
  KV318_FUZZ_CHECK(client.write(input) == input.size());
  client.flush();

  std::vector<qint64> replies;
  QByteArray received;
  const QDeadlineTimer deadline(5000);
  while (replies.size() < expected.size() && !deadline.hasExpired() &&
         client.state() == QLocalSocket::ConnectedState) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    received.append(client.readAll());
    qsizetype end;
    while ((end = received.indexOf('\n')) >= 0) {
      const QJsonObject message = QJsonDocument::fromJson(received.left(end)).object();
      received.remove(0, end + 1);
      if (!message.contains("reply")) continue;  // an event
      replies.push_back(static_cast<qint64>(message["reply"].toDouble()));
    }
  }
  KV318_FUZZ_CHECK(client.state() == QLocalSocket::ConnectedState);
  KV318_FUZZ_CHECK(replies == expected);

  client.abort();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  server.Shutdown();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return 0;
}
