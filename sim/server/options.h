#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/virtual_kv318.h"

namespace kv318::sim {

// The command line of kv318-sim. Board settings and faults given on the command line override
// what a state file holds; the `given_*` flags say which were given. Every board gets the same
// settings and faults but its own unique number, and then the faults given for it alone.
struct ServerOptions {
  std::string socket_path;  // empty: the default path in the user's runtime directory
  int boards = 1;
  VirtualKv318::Settings settings;  // its unique number is board 1's
  // One per board: counted up from --unique (or the default), or --unique's list.
  std::vector<std::uint32_t> unique_numbers;
  // --ports: the port of each board, carried in its arrivals; empty when not given (each board on
  // "virtual-N"). An empty item: that board's arrivals name no port.
  std::vector<std::string> ports;
  bool given_mode = false;
  bool given_app_version = false;
  bool given_boot_version = false;
  bool given_unique = false;
  Faults faults;
  // --fault BOARD:NAME=VALUE, in the order given: a fault of one board, on top of `faults`.
  struct BoardFault {
    int board;
    std::string name;
    std::string value;
  };
  std::vector<BoardFault> board_faults;
  int replug_delay_ms = 200;
  bool start_unplugged = false;
  std::string trace_path;
  std::string state_path;
  std::string firmware_path;
  // --make-cbin IN OUT: convert and exit instead of serving.
  std::string make_cbin_in;
  std::string make_cbin_out;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]. On a bad command line returns nothing and sets `error` to a one-line reason.
std::optional<ServerOptions> ParseServerOptions(const std::vector<std::string>& args,
                                                std::string& error);

// Sets one fault as its option does (NAME is the option without its dashes: "fail-write-page",
// "unplug-after", "latency-ms", ...): a page is added to the pages of its kind, a count or a
// latency replaces the one there was. False, with `faults` unchanged, for a name that is no fault
// option or a value it does not take.
bool SetFault(Faults& faults, const std::string& name, const std::string& value);
// The names SetFault takes, for messages: "latency-ms, fail-sends, ...".
std::string FaultNames();

// The help text printed by --help, naming the document of the protocol.
std::string ServerUsage(const std::string& protocol_document);

// The default socket path: $XDG_RUNTIME_DIR/kv318-sim.sock, or, where that is not set, a socket
// in /tmp/kv318-sim-UID/, a directory made private to the user (0700). Empty with `error` set
// when no private directory can be had.
std::string DefaultSocketPath(std::string& error);

}  // namespace kv318::sim
