#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/report.h"
#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"
#include "updater/firmware_image.h"

namespace kv318::updater::testing {

using kv318::testing::MakeReport;
using kv318::testing::ScriptedDevice;

// A bootloader of that group and firmware version, answering the two identifications of its
// attachment.
inline std::shared_ptr<ScriptedDevice> Bootloader(std::uint8_t group = '2',
                                                  std::uint16_t version = 2) {
  auto device = std::make_shared<ScriptedDevice>("www.kv318.example", "KV318 Bootloader");
  const auto low = static_cast<std::uint8_t>(version & 0xFF);
  const auto high = static_cast<std::uint8_t>(version >> 8);
  device->replies = {MakeReport({0x1D, group, low, high}), MakeReport({0x1D, group, low, high})};
  return device;
}

// The reply a healthy bootloader gives to a request.
inline Report GoodReply(const Report& request) {
  Report reply = request;
  switch (request[1]) {
    case 0xB0:
      break;  // echoes everything
    case 0xF1:
    case 0xF3:
      reply[4] = static_cast<std::uint8_t>(request[3] - request[2] + 1);
      break;
    case 0xBD:
    case 0xA0:
    case 0xAA:
      reply[2] = 1;
      break;
    default:
      reply[3] = 1;  // page commands: page echoed, status 1
  }
  return reply;
}

// Builds the device's reply queue and the requests that must reach it, exchange by exchange.
struct Script {
  std::vector<Report> sent;
  std::deque<std::optional<Report>> replies;

  // A command answered at the first try.
  Script& Ok(const Report& request) {
    sent.push_back(request);
    replies.push_back(GoodReply(request));
    return *this;
  }
  // A command whose `tries` replies all fail the check (status 0, or a changed data byte).
  Script& Bad(const Report& request, int tries = 3) {
    Report bad = GoodReply(request);
    if (request[1] == 0xB0) {
      bad[3] ^= 0xFF;
    } else if (request[1] == 0xBD) {
      bad[2] = 0;
    } else {
      bad[3] = 0;
    }
    for (int i = 0; i < tries; ++i) {
      sent.push_back(request);
      replies.push_back(bad);
    }
    return *this;
  }
  // One programming or verification page: 64 fills, the conversion for .cbin, write or check.
  Script& Page(const FirmwareImage& image, int page, bool cbin, bool verify,
               std::function<bool(const Report&)> fails = nullptr) {
    auto step = [&](const Report& request) {
      if (fails && fails(request)) {
        Bad(request, request[1] == 0xBD ? 1 : 3);
      } else {
        Ok(request);
      }
    };
    for (int offset = 0; offset < 256; offset += 4) {
      const int position = page * 256 + offset;
      step(MakeReport({0xB0, static_cast<std::uint8_t>(offset), image.ByteAt(position),
                       image.ByteAt(position + 1), image.ByteAt(position + 2),
                       image.ByteAt(position + 3)}));
    }
    if (cbin) step(MakeReport({0xBD}));
    const std::uint8_t code = verify ? 0xF5 : 0xF4;
    step(MakeReport({code, static_cast<std::uint8_t>(page)}));
    return *this;
  }
  Script& Pass(const FirmwareImage& image, bool cbin, bool verify) {
    if (cbin) Ok(MakeReport({0xC0, 0}));
    for (int page = 0; page <= image.LastPage(); ++page) Page(image, page, cbin, verify);
    return *this;
  }
};

// The whole update of `image`, answered by a healthy bootloader.
inline Script UpdateScript(const FirmwareImage& image, bool cbin) {
  Script script;
  script.Ok(MakeReport({0xF1, 0, 223})).Ok(MakeReport({0xF3, 0, 223}));
  script.Pass(image, cbin, false).Pass(image, cbin, true);
  script.Ok(MakeReport({0xA0}));
  return script;
}

}  // namespace kv318::updater::testing
